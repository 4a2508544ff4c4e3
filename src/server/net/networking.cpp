// Client records: creation, the accept path of the listeners (client limit
// and protected mode), linking, lookup by id, freeing at once or from the
// main loop, protection, cached addresses and client classes.

#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <strings.h>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/io/anet.h"
#include "foundation/io/connection.h"
#include "foundation/dict.h"
#include "foundation/encodings/endianconv.h"
#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "cluster/cluster.h"
#include "modules/module.h"
#include "persistence/ksf.h"
#include "persistence/replication.h"
#include "server/objects/dicttypes.h"
#include "server/acl/acl.h"
#include "server/commands/dispatch.h"
#include "server/commands/multi.h"
#include "server/net/blocked.h"
#include "server/net/clientcmd.h"
#include "server/net/pubsub.h"
#include "server/net/tracking.h"
#include "server/objects/sharedobjects.h"

// Creates client records, takes new connections through the client limit and protected mode, and
// frees the records again. A listener's handler accepts a descriptor and wraps it in a connection;
// acceptCommonHandler then creates and links the client, and clientAcceptHandler finishes or
// refuses it. Linked clients live both in server.clients and in an index by id, and unlinkClient
// removes them from the two together. Freeing is immediate through freeClient or queued by
// freeClientAsync on server.clients_to_close, which freeClientsInAsyncFreeQueue drains. A
// protected client stays queued until its protection ends.
#define MAX_ACCEPTS_PER_CALL 1000

// Guards clients_to_close while I/O threads may append to it.
static std::mutex async_free_queue_mutex;

// The header and the old->size bytes behind it form one allocation, so a single copy of both
// lengths gives an independent block.
static void *dupClientReplyValue(void *o) {
    clientReplyBlock *old = (clientReplyBlock *)o;
    clientReplyBlock *buf = (clientReplyBlock *)zmalloc(sizeof(clientReplyBlock) + old->size);
    memcpy(buf, o, sizeof(clientReplyBlock) + old->size);
    return buf;
}

static void freeClientReplyValue(void *o) { zfree(o); }

// Open means that a client needs no credentials: the default user has no password and is enabled.
static int defaultUserIsOpen(void) {
    // Before ACLInit (tools, unit tests) no user restricts anything.
    if (DefaultUser == NULL) return 1;
    return (DefaultUser->flags & USER_FLAG_NOPASS) && !(DefaultUser->flags & USER_FLAG_DISABLED);
}

// Looks at the default user's present state, so an unauthenticated client stops needing a login as
// soon as that user becomes open.
int authRequired(client *c) { return !c->authenticated && !defaultUserIsOpen(); }

// Any configured bind address turns the check off, whatever the default user's password state.
// Unlike defaultUserIsOpen, it ignores whether that user is disabled.
int protectedModeRefusesRemotePeers(void) {
    if (!server.protected_mode || server.bindaddr_count != 0) return 0;
    // Before ACLInit (tools, unit tests) there is no password either.
    return DefaultUser == NULL || (DefaultUser->flags & USER_FLAG_NOPASS);
}

// Every field of a new client but those settleClient fills; reads no state
// the main thread changes (the id counter is atomic, the database array and
// the default user's record stay where start-up put them).
static client *allocClient(connection *conn) {
    // The memory is not zeroed, so a field added to client must be set here or in settleClient, or
    // it starts with garbage.
    client *c = (client *)zmalloc(sizeof(client));

    if (conn) {
        connNonBlock(conn);
        connEnableTcpNoDelay(conn);
        if (server.tcpkeepalive) connKeepAlive(conn, server.tcpkeepalive);
        connSetReadHandler(conn, readQueryFromClient);
        // Lets a connection callback find its client; clientAcceptHandler depends on it.
        connSetPrivateData(conn, c);
    }

    // The atomic increment gives each client a different id even when several threads create
    // clients.
    c->id = server.next_client_id.fetch_add(1);
    c->conn = conn;
    c->kwp = 2;
    c->db = server.db; // database 0
    c->name = NULL;
    c->querybuf = sdsempty();
    c->qb_pos = 0;
    c->pending_querybuf = sdsempty();
    c->querybuf_peak = 0;
    c->argc = 0;
    c->argv = NULL;
    c->argv_cap = 0;
    c->original_argc = 0;
    c->original_argv = NULL;
    c->argv_len_sum = 0;
    c->cmd = c->lastcmd = NULL;
    c->cmd_name_cache = NULL;
    c->cmd_cache = NULL;
    c->cmd_cache_version = 0;
    for (int j = 0; j < CLIENT_ARG_SPARES; j++) c->arg_spare[j] = NULL;
    c->user = DefaultUser;
    c->reqtype = 0;
    c->multibulklen = 0;
    c->bulklen = -1;
    c->reply = listCreate();
    // The reply list owns its blocks: releasing the list in freeClient frees them through this
    // callback.
    c->reply->free = freeClientReplyValue;
    c->reply->dup = dupClientReplyValue;
    c->reply_bytes = 0;
    c->deferred_reply_errors = NULL;
    c->sentlen = 0;
    c->ctime = c->lastinteraction = 0;
    c->duration = 0;
    c->obuf_soft_limit_reached_time = 0;
    c->flags = 0;
    c->authenticated = 0;

    c->replstate = REPL_STATE_NONE;
    c->repl_put_online_on_ack = 0;
    // -1 stands for no file, because 0 is a valid descriptor; freeClient closes anything else for
    // a replica in the bulk-sending state.
    c->repldbfd = -1;
    c->repldboff = 0;
    c->repldbsize = 0;
    c->replpreamble = NULL;
    c->read_reploff = 0;
    c->reploff = 0;
    c->repl_ack_off = 0;
    c->repl_ack_time = 0;
    c->repl_last_partial_write = 0;
    c->psync_initial_offset = 0;
    memset(c->replid, 0, sizeof(c->replid));
    c->slave_listening_port = 0;
    c->slave_addr = NULL;
    c->slave_capa = 0;

    memset(&c->mstate, 0, sizeof(c->mstate));
    c->btype = 0;
    memset(&c->bpop, 0, sizeof(c->bpop));
    c->bpop.keys = dictCreate(&objectKeyHeapValueDictType, NULL);
    c->woff = 0;
    c->watched_keys = listCreate();
    c->pubsub_channels = dictCreate(&objectSetDictType, NULL);
    c->pubsub_patterns = listCreate();
    c->pubsub_patterns->free = decrRefCountVoid;
    c->pubsub_patterns->match = listMatchObjects;
    c->peerid = NULL;
    c->sockname = NULL;
    // NULL marks a client that is not in server.clients. unlinkClient relies on this to leave the
    // list and the index alone.
    c->client_list_node = NULL;
    c->paused_list_node = NULL;
    c->auth_callback = NULL;
    c->auth_callback_privdata = NULL;
    c->auth_module = NULL;
    c->client_tracking_redirection = 0;
    c->client_tracking_prefixes = NULL;
    // Zero bytes under the normal class: a client freed before its usage is first measured then
    // subtracts nothing from the class totals.
    c->client_cron_last_memory_usage = 0;
    c->client_cron_last_memory_type = CLIENT_TYPE_NORMAL;
    c->bufpos = 0;
    return c;
}

// Fills the fields that depend on the main thread's clock and default user. Until it runs, a
// client from createUnsettledClient has zero times and counts as unauthenticated.
void settleClient(client *c) {
    c->ctime = c->lastinteraction = server.unixtime;
    c->authenticated = defaultUserIsOpen();
}

// A client without a connection is not linked, so it appears neither in server.clients nor in
// lookups by id, and does not count towards maxclients.
client *createClient(connection *conn) {
    client *c = allocClient(conn);
    settleClient(c);
    if (conn) linkClient(c);
    return c;
}

client *createUnsettledClient(void) { return allocClient(NULL); }

void linkClient(client *c) {
    listAddNodeTail(server.clients, c);
    // Keeping the node lets unlinkClient delete the client without searching the list.
    c->client_list_node = listLast(server.clients);
    // The index key is the id in big-endian order, so that the index
    // iterates in id order.
    uint64_t key = htonu64(c->id);
    // In little-endian bytes, 256 (00 01 ...) would sort before 1 (01 00 ...); in big-endian order
    // 1 comes first.
    raxInsert(server.clients_index, (unsigned char *)&key, sizeof(key), c, NULL);
}

// Must convert the id just as linkClient does, or no key would match. Gives NULL for an unknown id
// and for clients that were never linked.
client *lookupClientByID(uint64_t id) {
    id = htonu64(id);
    void *c = raxFind(server.clients_index, (unsigned char *)&id, sizeof(id));
    // raxNotFound is a separate marker, because a rax key may hold NULL as its value.
    return c == raxNotFound ? NULL : (client *)c;
}

// ---------------------------------------------------------------------------
// Addresses.

int formatClientAddress(client *c, char *buf, size_t buf_len, int local) {
    // A Unix socket peer has no IP address or port, so the socket's path with port 0 stands for
    // both ends, whatever local says.
    if (c->flags & CLIENT_UNIX_SOCKET) {
        snprintf(buf, buf_len, "%s:0", server.unixsocket ? server.unixsocket : "");
        return 0;
    }
    return connFormatFdAddr(c->conn, buf, buf_len, local ? FD_TO_SOCK_NAME : FD_TO_PEER_NAME);
}

// Formats the address on first use and keeps it in the client, so later calls make no system call
// and still work after the connection has closed. The client owns the string and freeClient
// releases it; callers must not free it.
char *getClientPeerId(client *c) {
    if (c->peerid == NULL) {
        char buf[NET_ADDR_STR_LEN];
        formatClientAddress(c, buf, sizeof(buf), 0);
        c->peerid = sdsnew(buf);
    }
    return c->peerid;
}

// Cached and owned in the same way as the peer id, but for the local end of the connection.
char *getClientLocalAddress(client *c) {
    if (c->sockname == NULL) {
        char buf[NET_ADDR_STR_LEN];
        formatClientAddress(c, buf, sizeof(buf), 1);
        c->sockname = sdsnew(buf);
    }
    return c->sockname;
}

// Builds a new string on each call, which the caller has to free.
sds clientLogDescription(client *c) { return catClientInfoString(sdsempty(), c); }

// ---------------------------------------------------------------------------
// Client classes.

int getClientType(client *c) {
    // The order of the tests decides the class. A master is recognised first, and a monitor, which
    // carries the replica flag too, falls through to the pubsub or normal class.
    if (c->flags & CLIENT_MASTER) return CLIENT_TYPE_MASTER;
    if ((c->flags & CLIENT_SLAVE) && !(c->flags & CLIENT_MONITOR)) return CLIENT_TYPE_SLAVE;
    if (c->flags & CLIENT_PUBSUB) return CLIENT_TYPE_PUBSUB;
    return CLIENT_TYPE_NORMAL;
}

// Ignores case and accepts both "slave" and "replica" for the same class; -1 means an unknown
// name.
int getClientTypeByName(const char *name) {
    if (!strcasecmp(name, "normal")) return CLIENT_TYPE_NORMAL;
    if (!strcasecmp(name, "slave")) return CLIENT_TYPE_SLAVE;
    if (!strcasecmp(name, "replica")) return CLIENT_TYPE_SLAVE;
    if (!strcasecmp(name, "pubsub")) return CLIENT_TYPE_PUBSUB;
    if (!strcasecmp(name, "master")) return CLIENT_TYPE_MASTER;
    return -1;
}

// Returns static strings. The replica class comes back as "slave" even when it was looked up as
// "replica"; an unknown class gives NULL.
const char *getClientTypeName(int klass) {
    switch (klass) {
        case CLIENT_TYPE_NORMAL: return "normal";
        case CLIENT_TYPE_SLAVE: return "slave";
        case CLIENT_TYPE_PUBSUB: return "pubsub";
        case CLIENT_TYPE_MASTER: return "master";
        default: return NULL;
    }
}

// ---------------------------------------------------------------------------
// Accepting connections.

void clientAcceptHandler(connection *conn) {
    client *c = (client *)connGetPrivateData(conn);

    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_WARNING, "Error accepting a client connection: %s", connGetLastError(conn));
        // Deferred, because this runs as a callback of the connection, which has to outlive the
        // call.
        freeClientAsync(c);
        return;
    }

    // Protected mode: without a bind address and without a password only
    // loopback peers are served.
    if (protectedModeRefusesRemotePeers() && !(c->flags & CLIENT_UNIX_SOCKET)) {
        // The extra zeroed byte lies beyond the size passed on, so the text stays terminated even
        // if the whole buffer is filled.
        char cip[NET_IP_STR_LEN + 1] = {0};
        connPeerToString(conn, cip, sizeof(cip) - 1, NULL);
        if (strcmp(cip, "127.0.0.1") && strcmp(cip, "::1")) {
            const char *err = "-DENIED Keldo is running in protected mode because protected "
                              "mode is enabled, no bind address was specified, no "
                              "authentication password is requested to clients. In this mode "
                              "connections are only accepted from the loopback interface. "
                              "If you want to connect from external computers to Keldo you "
                              "may adopt one of the following solutions: "
                              "1) Just disable protected mode sending the command "
                              "'CONFIG SET protected-mode no' from the loopback interface "
                              "by connecting to Keldo from the same host the server is "
                              "running, however MAKE SURE Keldo is not publicly accessible "
                              "from internet if you do so. Use CONFIG REWRITE to make this "
                              "change permanent. "
                              "2) Alternatively you can just disable the protected mode by "
                              "editing the Keldo configuration file, and setting the protected "
                              "mode option to 'no', and then restarting the server. "
                              "3) If you started the server manually just for testing, restart "
                              "it with the '--protected-mode no' option. "
                              "4) Setup a bind address or an authentication password. "
                              "NOTE: You only need to do one of the above things in order for "
                              "the server to start accepting connections from the outside.\r\n";
            if (connWrite(c->conn, err, strlen(err)) == -1) {
                // Nothing to do: the connection is closed either way.
            }
            // A peer refused here counts as rejected and returns before it reaches the connection
            // counter.
            server.stat_rejected_conn++;
            freeClientAsync(c);
            return;
        }
    }

    server.stat_numconnections++;
    // Sub-event 0 reports the connected client; freeClient reports the disconnection with 1.
    moduleFireServerEvent(KELDOMODULE_EVENT_CLIENT_CHANGE, 0, c);
}

// Takes over conn. Until createClient runs, each refusal closes the connection directly; after
// that the client owns it and has to be freed instead.
void acceptCommonHandler(connection *conn, int flags) {
    client *c;
    char conninfo[100];

    if (connGetState(conn) != CONN_STATE_ACCEPTING) {
        serverLog(LL_VERBOSE, "Accepted client connection in error state: %s (conn: %s)",
                  connGetLastError(conn), connGetInfo(conn, conninfo, sizeof(conninfo)));
        connClose(conn);
        return;
    }

    // The client limit counts clients and cluster-bus links together.
    unsigned long cluster_links = server.cluster_enabled ? (unsigned long)getClusterConnectionsCount() : 0;
    // With maxclients at 100, 98 clients and 2 cluster links make 100, so the next connection is
    // refused.
    if (listLength(server.clients) + cluster_links >= server.maxclients) {
        const char *err = server.cluster_enabled
                              ? "-ERR max number of clients + cluster connections reached\r\n"
                              : "-ERR max number of clients reached\r\n";
        // Best effort: the connection is closed whatever the write does.
        if (connWrite(conn, err, strlen(err)) == -1) {}
        server.stat_rejected_conn++;
        connClose(conn);
        return;
    }

    // The client is linked before the accept completes, so connections still being set up count
    // towards the limit.
    c = createClient(conn);
    if (c == NULL) {
        serverLog(LL_WARNING, "Error registering fd event for the new client: %s (conn: %s)",
                  connGetLastError(conn), connGetInfo(conn, conninfo, sizeof(conninfo)));
        connClose(conn);
        return;
    }

    // Must come before connAccept, whose handler tests CLIENT_UNIX_SOCKET to exempt local peers
    // from protected mode.
    c->flags |= (uint64_t)flags;

    if (connAccept(conn, clientAcceptHandler) == C_ERR) {
        if (connGetState(conn) == CONN_STATE_ERROR)
            serverLog(LL_WARNING, "Error accepting a client connection: %s (conn: %s)",
                      connGetLastError(conn), connGetInfo(conn, conninfo, sizeof(conninfo)));
        // Freeing the client also closes the connection through unlinkClient, which is why the
        // error is logged first.
        freeClient((client *)connGetPrivateData(conn));
        return;
    }
}

// Accepts the waiting connections of a TCP listener, at most
// MAX_ACCEPTS_PER_CALL. create wraps each descriptor; a descriptor it
// refuses (NULL) is closed.
static void acceptTcpConnections(int fd, connection *(*create)(int cfd)) {
    // The cap returns control to the event loop during a flood of connections; those not yet
    // accepted wait in the kernel's queue.
    int cport, cfd, max = MAX_ACCEPTS_PER_CALL;
    char cip[NET_IP_STR_LEN];
    while (max--) {
        cfd = anetTcpAccept(server.neterr, fd, cip, sizeof(cip), &cport);
        if (cfd == ANET_ERR) {
            // EWOULDBLOCK just means that the queue is empty, the normal end of the loop. Other
            // errors are logged and end this round as well.
            if (errno != EWOULDBLOCK) serverLog(LL_WARNING, "Accepting client connection: %s", server.neterr);
            return;
        }
        anetCloexec(cfd);
        serverLog(LL_VERBOSE, "Accepted %s:%d", cip, cport);
        connection *conn = create(cfd);
        if (conn == NULL) {
            // No connection object took the descriptor, so it has to be closed here or it would
            // leak.
            close(cfd);
            continue;
        }
        acceptCommonHandler(conn, 0);
    }
}

void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    acceptTcpConnections(fd, connCreateAcceptedSocket);
}

void acceptTLSHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    // No TLS connection is ever created: a TLS listener is never opened, and
    // a descriptor that shows up here is refused.
    acceptTcpConnections(fd, [](int cfd) { return connCreateAcceptedTLS(cfd, 0); });
}

void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    int cfd, max = MAX_ACCEPTS_PER_CALL;
    while (max--) {
        cfd = anetUnixAccept(server.neterr, fd);
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK) serverLog(LL_WARNING, "Accepting client connection: %s", server.neterr);
            return;
        }
        anetCloexec(cfd);
        serverLog(LL_VERBOSE, "Accepted connection to %s", server.unixsocket);
        // The flag exempts the client from protected mode and makes formatClientAddress use the
        // socket path.
        acceptCommonHandler(connCreateAcceptedSocket(cfd), CLIENT_UNIX_SOCKET);
    }
}

// ---------------------------------------------------------------------------
// Freeing.

static void removeFromList(list *l, client *c) {
    listNode *ln = listSearchKey(l, c);
    serverAssert(ln != NULL);
    listDelNode(l, ln);
}

// Takes the client out of the global structures and closes its connection, but leaves the record
// allocated. Each flag is cleared along with its list entry, so a second call does nothing for
// that list.
void unlinkClient(client *c) {
    // Otherwise code that looks at the current client later would follow a pointer to freed
    // memory.
    if (server.current_client == c) server.current_client = NULL;

    if (c->conn) {
        // A client can have a connection without being linked, for example one created unsettled,
        // so the node is tested separately.
        if (c->client_list_node) {
            uint64_t key = htonu64(c->id);
            raxRemove(server.clients_index, (unsigned char *)&key, sizeof(key), NULL);
            listDelNode(server.clients, c->client_list_node);
            c->client_list_node = NULL;
        }
        connClose(c->conn);
        c->conn = NULL;
    }

    if (c->flags & CLIENT_PENDING_WRITE) {
        // The list node is part of the client record, so it is detached rather than freed. It has
        // to leave the list before the record is released.
        listUnlinkNode(server.clients_pending_write, &c->pending_write_node);
        c->flags &= ~CLIENT_PENDING_WRITE;
    }
    if (c->flags & CLIENT_PENDING_READ) {
        listUnlinkNode(server.clients_pending_read, &c->pending_read_node);
        c->flags &= ~CLIENT_PENDING_READ;
    }
    if (c->flags & CLIENT_UNBLOCKED) {
        removeFromList(server.unblocked_clients, c);
        c->flags &= ~CLIENT_UNBLOCKED;
    }
    if (c->flags & CLIENT_TRACKING) disableTracking(c);
}

// Has three outcomes: a protected client is only queued, a healthy master link is kept as the
// cached master, and any other client is released for good. Callers should not use the pointer
// afterwards in any case.
void freeClient(client *c) {
    if (c->flags & CLIENT_PROTECTED) {
        freeClientAsync(c);
        return;
    }

    if (c->conn) {
        // Fired while the connection and all fields are still in place, so that listeners can
        // inspect the client.
        moduleFireServerEvent(KELDOMODULE_EVENT_CLIENT_CHANGE, 1, c);
        if (c->auth_callback) {
            // The callback receives the id rather than the pointer, as the client is about to go.
            // Clearing the fields makes sure it runs only once.
            c->auth_callback(c->id, c->auth_callback_privdata);
            c->auth_callback = NULL;
            c->auth_callback_privdata = NULL;
            c->auth_module = NULL;
        }
    }

    if (c->flags & CLIENT_CLOSE_ASAP) {
        std::lock_guard<std::mutex> guard(async_free_queue_mutex);
        // A queued client must leave the queue before its memory goes, or the next drain would
        // reach a freed record. The drain clears the flag beforehand and removes the entry itself.
        removeFromList(server.clients_to_close, c);
    }

    // Our master link survives as the cached master unless it is broken.
    if (server.master && (c->flags & CLIENT_MASTER)) {
        serverLog(LL_WARNING, "Connection with master lost.");
        // A master that broke the protocol or is blocked is not worth resuming, so it falls
        // through and is freed like other clients.
        if (!(c->flags & (CLIENT_PROTOCOL_ERROR | CLIENT_BLOCKED))) {
            // The cached client will be used again, so it must not look as if it were still
            // waiting to be closed.
            c->flags &= ~(CLIENT_CLOSE_ASAP | CLIENT_CLOSE_AFTER_REPLY);
            replicationCacheMaster(c);
            return;
        }
    }

    if ((c->flags & CLIENT_SLAVE) && !(c->flags & (CLIENT_MASTER | CLIENT_MONITOR))) {
        serverLog(LL_WARNING, "Connection with replica %s lost.", replicationGetSlaveName(c));
        // A replica fed by a diskless transfer leaves it before its
        // connection is closed.
        if (c->replstate == SLAVE_STATE_WAIT_BGSAVE_END && c->conn) ksfPipeForgetConn(c->conn);
    }

    sdsfree(c->querybuf);
    sdsfree(c->pending_querybuf);
    c->querybuf = NULL;
    if (c->flags & CLIENT_BLOCKED) unblockClient(c);
    dictRelease(c->bpop.keys);
    // The unwatch and unsubscribe calls run while the client's own containers still exist;
    // releasing those first would leave the calls nothing valid to work on.
    unwatchAllKeys(c);
    listRelease(c->watched_keys);
    pubsubUnsubscribeAllChannels(c, 0);
    pubsubUnsubscribeAllPatterns(c, 0);
    dictRelease(c->pubsub_channels);
    listRelease(c->pubsub_patterns);
    listRelease(c->reply);
    freeClientArgv(c);
    freeClientOriginalArgv(c);
    if (c->deferred_reply_errors) listRelease(c->deferred_reply_errors);

    // From here on c->conn is NULL and the client is off the shared lists, apart from the replica
    // or monitor list handled next.
    unlinkClient(c);

    if (c->flags & CLIENT_SLAVE) {
        // Only a replica in the middle of a bulk transfer has a snapshot file and preamble to
        // release.
        if (c->replstate == SLAVE_STATE_SEND_BULK) {
            if (c->repldbfd != -1) close(c->repldbfd);
            if (c->replpreamble) sdsfree(c->replpreamble);
        }
        // Monitors carry the replica flag too but are kept in a list of their own.
        list *l = (c->flags & CLIENT_MONITOR) ? server.monitors : server.slaves;
        removeFromList(l, c);
        if (!(c->flags & CLIENT_MONITOR) && listLength(server.slaves) == 0)
            server.repl_no_slaves_since = server.unixtime;
        // Runs after the removal, so the departing replica is no longer in the list.
        refreshGoodSlavesCount();
        if (c->replstate == SLAVE_STATE_ONLINE)
            moduleFireServerEvent(KELDOMODULE_EVENT_REPLICA_CHANGE, 1, NULL);
    }

    if (c->flags & CLIENT_MASTER) replicationHandleMasterDisconnection();

    // Takes back exactly what was last recorded for this client, under the class recorded with it.
    // The client's present class may differ and would unbalance the totals.
    server.stat_clients_type_memory[c->client_cron_last_memory_type] -= c->client_cron_last_memory_usage;

    if (c->name) decrRefCount(c->name);
    if (c->cmd_name_cache) decrRefCount(c->cmd_name_cache);
    // Spare argument slots may be empty; each filled one holds a reference.
    for (int j = 0; j < CLIENT_ARG_SPARES; j++)
        if (c->arg_spare[j]) decrRefCount(c->arg_spare[j]);
    zfree(c->argv);
    c->argv = NULL;
    c->argv_cap = 0;
    freeClientMultiState(c);
    sdsfree(c->peerid);
    sdsfree(c->sockname);
    sdsfree(c->slave_addr);
    zfree(c);
}

void freeClientAsync(client *c) {
    // The flag doubles as a mark of queue membership, so repeated calls add the client only once.
    // Script clients are never queued.
    if (c->flags & (CLIENT_CLOSE_ASAP | CLIENT_SCRIPT)) return;
    c->flags |= CLIENT_CLOSE_ASAP;
    // Without extra I/O threads no other thread appends to the queue, so the lock is skipped.
    if (server.io_threads_num <= 1) {
        listAddNodeTail(server.clients_to_close, c);
        return;
    }
    std::lock_guard<std::mutex> guard(async_free_queue_mutex);
    listAddNodeTail(server.clients_to_close, c);
}

// Returns how many queued clients it handled. It goes through the queue once and does not wait for
// protected ones.
int freeClientsInAsyncFreeQueue(void) {
    int freed = 0;
    listIter li;
    listNode *ln;

    listRewind(server.clients_to_close, &li);
    while ((ln = listNext(&li)) != NULL) {
        client *c = (client *)listNodeValue(ln);
        // Stays queued with its flag set, so a later call frees it once the protection is lifted.
        if (c->flags & CLIENT_PROTECTED) continue;
        // Clearing the flag stops freeClient from deleting this queue node itself, which would
        // leave the listDelNode below with a freed node.
        c->flags &= ~CLIENT_CLOSE_ASAP;
        freeClient(c);
        listDelNode(server.clients_to_close, ln);
        freed++;
    }
    return freed;
}

// ---------------------------------------------------------------------------
// Protection.

void protectClient(client *c) {
    c->flags |= CLIENT_PROTECTED;
    if (c->conn) {
        connSetReadHandler(c->conn, NULL);
        connSetWriteHandler(c->conn, NULL);
    }
}

void unprotectClient(client *c) {
    if (c->flags & CLIENT_PROTECTED) {
        c->flags &= ~CLIENT_PROTECTED;
        if (c->conn) {
            connSetReadHandler(c->conn, readQueryFromClient);
            // Replies may have piled up while no write handler was set; without this they would
            // wait until something else triggered a write.
            if (clientHasPendingReplies(c)) clientInstallWriteHandler(c);
        }
    }
}

// ---------------------------------------------------------------------------
// Replicas and buffer statistics.

void disconnectSlaves(void) {
    listIter li;
    listNode *ln;
    listRewind(server.slaves, &li);
    // listNext has already stored the following node when it returns, so freeClient may remove the
    // current one from server.slaves.
    while ((ln = listNext(&li))) {
        client *c = (client *)listNodeValue(ln);
        // The master's client, live or cached, is never freed as a replica.
        if (c == server.master || c == server.cached_master) continue;
        freeClient(c);
    }
}

// The two maxima are independent and may come from different clients; both are 0 without clients.
// Output is counted in list blocks, input in bytes.
void getClientsLargestBuffers(unsigned long *longest_output_list, unsigned long *biggest_input_buffer) {
    unsigned long lol = 0, bib = 0;
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != NULL) {
        client *c = (client *)listNodeValue(ln);
        if (listLength(c->reply) > lol) lol = listLength(c->reply);
        // Measures the text in use, not the space allocated for the buffer.
        if (sdslen(c->querybuf) > bib) bib = sdslen(c->querybuf);
    }
    *longest_output_list = lol;
    *biggest_input_buffer = bib;
}

// An sds pointer points behind its header, while zmalloc_size needs the start of the allocated
// block, so the pointer is converted first.
size_t sdsZmallocSize(sds s) {
    void *sh = sdsAllocPtr(s);
    return zmalloc_size(sh);
}

size_t getStringObjectSdsUsedMemory(robj *o) {
    serverAssertWithInfo(NULL, o, o->type == OBJ_STRING);
    switch (o->encoding) {
        // A raw string has its own allocation, and only that is counted, not the object's record.
        case OBJ_ENCODING_RAW: return sdsZmallocSize((sds)o->ptr);
        // From the text's header to the end of the block (a hosted
        // object's entry and key come before it).
        case OBJ_ENCODING_EMBSTR:
            // In a 64-byte block whose text starts at offset 19, with a 3-byte header, the text's
            // share is 64 - (19 - 3) = 48 bytes, including unused space at the end.
            return zmalloc_size(o) - ((char *)o->ptr - sizeof(struct sdshdr8) - (char *)o);
        default: return 0;
    }
}

// Gives the length of the text itself, without header or spare space. An encoding that holds no
// sds, such as an integer, yields 0 rather than its number of digits.
size_t getStringObjectLen(robj *o) {
    serverAssertWithInfo(NULL, o, o->type == OBJ_STRING);
    switch (o->encoding) {
        case OBJ_ENCODING_RAW:
        case OBJ_ENCODING_EMBSTR: return sdslen((sds)o->ptr);
        default: return 0;
    }
}
