// Cluster start-up, the bus listeners and the links between nodes: framing
// of incoming messages and queueing of outgoing ones.

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cluster/cluster_internal.h"
#include "foundation/zmalloc.h"
#include "server/net/listeners.h"
#include "server/net/networking.h"
#include "server/process/ldbchild.h"

// Brings the node onto the cluster bus and moves messages over its links. Accepted connections get
// a link with no node, while clusterConnectNode opens a link tied to a known one; both then feed
// clusterReadHandler, which collects exactly one message at a time and hands it to
// clusterProcessPacket. Outgoing messages are appended to the link's send buffer and drained by
// clusterWriteHandler when the socket is writable. A link owns its connection and both buffers, so
// once freeClusterLink has run, a handler must return without touching any of them.
#define CLUSTER_MAX_ACCEPTS_PER_CALL 1000
// Starting size of a link's receive buffer, and the size it returns to after a larger message has
// been processed.
#define RCVBUF_INIT_LEN 1024

// ---------------------------------------------------------------------------
// Start-up.

static void clusterAcceptHandler(aeEventLoop *el, int fd, void *privdata, int mask);

// An announced value of 0 means none is configured, and the listening port is used. With port 6379
// and an increment of 10000 the bus port becomes 16379. The second output is set to 0 in every
// case.
static void clusterDeriveAnnouncedPorts(int *announced_port, int *announced_pport, int *announced_cport) {
    *announced_port = server.cluster_announce_port ? server.cluster_announce_port : server.port;
    *announced_pport = 0;
    *announced_cport =
        server.cluster_announce_bus_port ? server.cluster_announce_bus_port : server.port + CLUSTER_PORT_INCR;
}

// Runs once at start-up, and a failing step ends the process. The state must exist before the
// configuration is loaded into it, and myself must be set before its ports are filled in.
void clusterInit(void) {
    server.cluster = clusterCreateState();

    // The lock comes before the first read or write of the file, so two servers can't work with
    // the same configuration.
    if (clusterLockConfig(server.cluster_configfile) == C_ERR) exit(1);

    // Without a loaded configuration the node creates a new identity as a master and saves it at
    // once, so that a restart finds the same name.
    if (clusterLoadConfig(server.cluster_configfile) == C_ERR) {
        myself = createClusterNode(NULL, CLUSTER_NODE_MYSELF | CLUSTER_NODE_MASTER);
        serverLog(LL_NOTICE, "No cluster configuration found, I'm %.40s", myself->name);
        clusterAddNode(myself);
        clusterSaveConfigOrDie(1);
    }

    // The bus port must fit in 16 bits too: 55535 gives 65535 and passes, 55536 stops the server.
    if (server.port > (65535 - CLUSTER_PORT_INCR)) {
        serverLog(LL_WARNING, "Keldo port number too high. Cluster communication port is 10,000 port numbers "
                              "higher than your Keldo port. Your Keldo port number must be 55535 or less.");
        exit(1);
    }
    if (listenToPort(server.port + CLUSTER_PORT_INCR, &server.cfd) == C_ERR) {
        serverLog(LL_WARNING, "Failed listening on port %u (cluster), aborting.", (unsigned)server.port);
        exit(1);
    }
    if (createSocketAcceptHandler(&server.cfd, clusterAcceptHandler) != C_OK)
        serverPanic("Unrecoverable error creating Keldo Cluster socket accept handler.");

    // The slot-to-key index lives with database 0 and starts empty there.

    clusterDeriveAnnouncedPorts(&myself->port, &myself->pport, &myself->cport);
    // These fields start with nothing in progress. The offset is -1 because 0 could be taken for a
    // real one.
    CLUSTER_STATE->mf_end = 0;
    CLUSTER_STATE->mf_slave = NULL;
    CLUSTER_STATE->mf_master_offset = -1;
    CLUSTER_STATE->mf_can_start = 0;
    clusterUpdateMyselfFlags();
}

// An estimate from the node table, not a count of open sockets: two links per peer, one opened by
// each side, with the own node left out. Six known nodes give 10.
int getClusterConnectionsCount(void) {
    if (!server.cluster_enabled || !server.cluster) return 0;
    return ((int)dictSize(CLUSTER_STATE->nodes) - 1) * 2;
}

// ---------------------------------------------------------------------------
// Links.

clusterLink *createClusterLink(clusterNode *node) {
    // Sets the link's pointer to the node but not the node's pointer back; clusterConnectNode does
    // that once connecting has started. The caller also attaches the connection.
    clusterLink *link = (clusterLink *)zmalloc(sizeof(*link));
    link->ctime = mstime();
    link->sndbuf = sdsempty();
    link->rcvbuf_alloc = RCVBUF_INIT_LEN;
    link->rcvbuf = (unsigned char *)zmalloc(link->rcvbuf_alloc);
    link->rcvbuf_len = 0;
    link->node = node;
    link->conn = NULL;
    return link;
}

void freeClusterLink(clusterLink *link) {
    if (link->conn) {
        connClose(link->conn);
        link->conn = NULL;
    }
    sdsfree(link->sndbuf);
    zfree(link->rcvbuf);
    // Clears the node's pointer back, so that the node never refers to freed memory and counts as
    // unconnected.
    if (link->node) link->node->link = NULL;
    zfree(link);
}

// Protected mode covers the bus as it covers clients: without a bind address
// and without a password only loopback peers may join.
static int busPeerRefused(connection *conn) {
    if (!protectedModeRefusesRemotePeers()) return 0;
    char ip[NET_IP_STR_LEN] = {0};
    if (connPeerToString(conn, ip, sizeof(ip), NULL) == -1) return 1;
    return strcmp(ip, "127.0.0.1") != 0 && strcmp(ip, "::1") != 0;
}

static void clusterConnAcceptHandler(connection *conn) {
    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_VERBOSE, "Error accepting cluster node connection: %s", connGetLastError(conn));
        // No link exists yet, so the connection is closed directly.
        connClose(conn);
        return;
    }
    // The peer is not known at this point. The NULL node is what later makes clusterReadHandler
    // check the sender before it buffers a large message.
    clusterLink *link = createClusterLink(NULL);
    link->conn = conn;
    connSetPrivateData(conn, link);
    connSetReadHandler(conn, clusterReadHandler);
}

static void clusterAcceptHandler(aeEventLoop *el, int fd, void *privdata, int mask) {
    (void)el;
    (void)privdata;
    (void)mask;
    int cport, cfd;
    int max = CLUSTER_MAX_ACCEPTS_PER_CALL;
    char cip[NET_IP_STR_LEN];

    // Links wait in the listen queue while a master loads its dataset.
    if (server.masterhost == NULL && server.loading) return;

    // The limit keeps a burst of connections from holding up the event loop; the remaining ones
    // stay in the listen queue for a later call.
    while (max--) {
        cfd = anetTcpAccept(server.neterr, fd, cip, sizeof(cip), &cport);
        // EWOULDBLOCK is the normal end of the loop, meaning the queue is empty, and is not
        // logged.
        if (cfd == ANET_ERR) {
            if (errno != EWOULDBLOCK)
                serverLog(LL_VERBOSE, "Error accepting cluster node: %s", server.neterr);
            return;
        }
        // Keeps the socket from being inherited by programs the server executes.
        anetCloexec(cfd);
        connection *conn = connCreateAcceptedSocket(cfd);
        if (connGetState(conn) != CONN_STATE_ACCEPTING) {
            serverLog(LL_VERBOSE, "Error creating an accepting connection for cluster node: %s",
                      connGetLastError(conn));
            connClose(conn);
            return;
        }
        if (busPeerRefused(conn)) {
            serverLog(LL_VERBOSE, "Refused cluster bus connection from %s:%d in protected mode", cip, cport);
            connClose(conn);
            // One refused peer doesn't stop the loop; others waiting behind it are still accepted.
            continue;
        }
        connNonBlock(conn);
        connEnableTcpNoDelay(conn);
        // A node timeout of 15000 is reduced to 15 before the factor 2 is applied. The result is
        // kept in a wider type and capped, as the keepalive call takes an int.
        long long keepalive = clusterPeriodMul(server.cluster_node_timeout / 1000, 2);
        connKeepAlive(conn, keepalive > INT_MAX ? INT_MAX : (int)keepalive);
        serverLog(LL_VERBOSE, "Accepting cluster node connection from %s:%d", cip, cport);
        if (connAccept(conn, clusterConnAcceptHandler) == C_ERR) {
            if (connGetState(conn) == CONN_STATE_ERROR)
                serverLog(LL_VERBOSE, "Error accepting cluster node connection: %s", connGetLastError(conn));
            connClose(conn);
            return;
        }
    }
}

// Runs when a connect started by clusterConnectNode ends, well or badly, so link->node is set
// here.
static void clusterLinkConnectHandler(connection *conn) {
    clusterLink *link = (clusterLink *)connGetPrivateData(conn);
    clusterNode *node = link->node;

    if (connGetState(conn) != CONN_STATE_CONNECTED) {
        serverLog(LL_VERBOSE, "Connection with Node %.40s at %s:%d failed: %s", node->name, node->ip,
                  node->cport, connGetLastError(conn));
        freeClusterLink(link);
        return;
    }
    connSetReadHandler(conn, clusterReadHandler);
    // A reconnect does not restart the failure timer.
    long long old_ping_sent = node->ping_sent;
    // The flag picks the first message's type, so it may be cleared only after this call.
    clusterSendPing(link, node->flags & CLUSTER_NODE_MEET ? CLUSTERMSG_TYPE_MEET : CLUSTERMSG_TYPE_PING);
    // With an unanswered ping from time 5000 and a reconnect at 9000, the wait is still measured
    // from 5000. When nothing was outstanding, the value left by the send stays.
    if (old_ping_sent) node->ping_sent = old_ping_sent;
    node->flags &= ~CLUSTER_NODE_MEET;
    serverLog(LL_DEBUG, "Connecting with Node %.40s at %s:%d", node->name, node->ip, node->cport);
}

void clusterConnectNode(clusterNode *node) {
    clusterLink *link = createClusterLink(node);
    link->conn = connCreateSocket();
    connSetPrivateData(link->conn, link);
    // Outgoing links leave from the first bind address, so peers see the address the node listens
    // on. A leading '-' is a configuration marker and not part of the address.
    const char *src = server.bindaddr_count ? server.bindaddr[0] : NULL;
    if (src && *src == '-') src++;
    if (connConnect(link->conn, node->ip, node->cport, src, clusterLinkConnectHandler) == -1) {
        // Counts as a PING that got no answer: failure detection starts.
        if (node->ping_sent == 0) node->ping_sent = mstime();
        serverLog(LL_DEBUG, "Unable to connect to Cluster Node [%s]:%d -> %s", node->ip, node->cport,
                  connGetLastError(link->conn));
        // The link was not yet stored in the node, so no other code has seen it.
        freeClusterLink(link);
        return;
    }
    // Stored while the connect may still be under way; if it fails later,
    // clusterLinkConnectHandler frees the link and this pointer is reset.
    node->link = link;
}

// ---------------------------------------------------------------------------
// Reading: frames the byte stream into whole messages.

// The longest message the framing reads for this header; a longer one drops
// the link. Called once the first 16 bytes are there. A length that is wrong
// for the type is no framing error: processing counts that message and drops
// it, and the link stays. The bound only keeps the buffer from growing
// without limit: a type with body lengths of its own as far as those bodies
// may reach, every other type as far as the longest gossip message.
static uint64_t maxMessageLength(const unsigned char *hdr) {
    using namespace clustermsg;
    // The sums are 64-bit because two bodies at the configured limit may exceed what 32 bits hold,
    // and a wrapped bound would reject valid messages.
    uint16_t type = clusterGet16(hdr + kType);
    switch (type) {
        case CLUSTERMSG_TYPE_PUBLISH:
            return (uint64_t)kPublishFixed + 2 * (uint64_t)server.proto_max_bulk_len;
        case CLUSTERMSG_TYPE_MODULE: return (uint64_t)kModuleFixed + (uint64_t)server.proto_max_bulk_len;
        default: return (uint64_t)kHeaderSize + (uint64_t)kGossipSize * kMaxGossip;
    }
}

// Frees the link, so the caller must return right after it.
static void badFrame(clusterLink *link) {
    serverLog(LL_WARNING, "Bad message length or signature received from Cluster bus.");
    freeClusterLink(link);
}

// Reads in steps that stop at 8 bytes, 16 bytes, kReadChunk and the message's end, so each check
// sees the fields it needs before more is buffered. No read crosses into the next message. The
// loop runs until the socket has no more data or the link is gone.
void clusterReadHandler(connection *conn) {
    using namespace clustermsg;
    unsigned char buf[kReadChunk];
    clusterLink *link = (clusterLink *)connGetPrivateData(conn);

    for (;;) {
        size_t rcvbuflen = link->rcvbuf_len;
        size_t readlen;
        // The first 8 bytes hold the signature and the total length, without which the size of the
        // next read is unknown.
        if (rcvbuflen < 8) {
            readlen = 8 - rcvbuflen;
        } else {
            uint32_t totlen = clusterGet32(link->rcvbuf + kTotlen);
            // The reads above stop at exactly 8 bytes, so this runs once per message. Rejecting
            // lengths below the header size also keeps the unsigned subtraction for readlen from
            // wrapping.
            if (rcvbuflen == 8) {
                if (memcmp(link->rcvbuf, "KCmb", 4) != 0 || totlen < kHeaderSize) {
                    badFrame(link);
                    return;
                }
            }
            // The type is known after 16 bytes: its messages stay under
            // their cap.
            if (rcvbuflen >= 16 && (uint64_t)totlen > maxMessageLength(link->rcvbuf)) {
                badFrame(link);
                return;
            }
            // Past the first chunk only a known sender (or the node this
            // outgoing link was opened to) gets a larger buffer.
            if (rcvbuflen == kReadChunk && totlen > kAnySenderMax && link->node == NULL) {
                // Accepted links have no node, so the sender's name is taken from the buffered
                // header. An unknown sender, or one still in handshake, loses the link before the
                // buffer grows further.
                clusterNode *sender = clusterLookupNode((const char *)link->rcvbuf + kSender);
                if (sender == NULL || nodeInHandshake(sender)) {
                    badFrame(link);
                    return;
                }
            }
            // Starts from what the message still lacks and then cuts it at the next boundary. With
            // 8 bytes held and a total of 5000, 4992 is cut to 8, so that the type is checked at
            // 16.
            readlen = totlen - rcvbuflen;
            if (rcvbuflen < 16 && readlen > 16 - rcvbuflen) readlen = 16 - rcvbuflen;
            if (rcvbuflen < kReadChunk && readlen > kReadChunk - rcvbuflen) readlen = kReadChunk - rcvbuflen;
            if (readlen > sizeof(buf)) readlen = sizeof(buf);
        }

        ssize_t nread = connRead(conn, buf, readlen);
        // The partial message stays in rcvbuf, and the next readable event goes on from
        // rcvbuf_len.
        if (nread == -1 && connGetState(conn) == CONN_STATE_CONNECTED) return; // no data now
        if (nread <= 0) {
            serverLog(LL_DEBUG, "I/O error reading from node link: %s",
                      (nread == 0) ? "connection closed" : connGetLastError(conn));
            freeClusterLink(link);
            return;
        }

        size_t unused = link->rcvbuf_alloc - link->rcvbuf_len;
        // Memory follows the bytes received, not the length the sender claims. With 16 bytes held
        // and 2000 arriving, 2016 are required and 4032 allocated; from 1 MB on, the slack is a
        // fixed 1 MB instead of doubling.
        if ((size_t)nread > unused) {
            size_t required = link->rcvbuf_len + (size_t)nread;
            link->rcvbuf_alloc = required < (1 << 20) ? required * 2 : required + (1 << 20);
            link->rcvbuf = (unsigned char *)zrealloc(link->rcvbuf, link->rcvbuf_alloc);
        }
        memcpy(link->rcvbuf + link->rcvbuf_len, buf, (size_t)nread);
        link->rcvbuf_len += (size_t)nread;

        // Equality is enough because no read goes past the announced length.
        if (link->rcvbuf_len >= 8 && link->rcvbuf_len == clusterGet32(link->rcvbuf + kTotlen)) {
            if (clusterProcessPacket(link)) {
                // Gives the memory back after a big message, so that an idle link doesn't keep it.
                if (link->rcvbuf_alloc > RCVBUF_INIT_LEN) {
                    zfree(link->rcvbuf);
                    link->rcvbuf_alloc = RCVBUF_INIT_LEN;
                    link->rcvbuf = (unsigned char *)zmalloc(link->rcvbuf_alloc);
                }
                // The link lives on, and the loop starts on the next message within the same call.
                link->rcvbuf_len = 0;
            } else {
                return; // the link was freed
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Writing.

static void clusterWriteHandler(connection *conn) {
    clusterLink *link = (clusterLink *)connGetPrivateData(conn);
    // One write per event; what the socket doesn't take waits for the next one.
    ssize_t nwritten = connWrite(conn, link->sndbuf, sdslen(link->sndbuf));
    if (nwritten <= 0) {
        serverLog(LL_DEBUG, "I/O error writing to node link: %s",
                  (nwritten == -1) ? connGetLastError(conn) : "short write");
        freeClusterLink(link);
        return;
    }
    // Drops the bytes already sent: after 1200 of 3000 are written, the last 1800 move to the
    // front.
    sdsrange(link->sndbuf, nwritten, -1);
    // An idle socket is nearly always writable, so a handler left in place would fire on each pass
    // of the event loop.
    if (sdslen(link->sndbuf) == 0) connSetWriteHandler(link->conn, NULL);
}

// Only queues the message; errors show up later in clusterWriteHandler. The bytes are copied, so
// the caller keeps its buffer and may reuse or free it.
void clusterSendMessage(clusterLink *link, unsigned char *msg, size_t msglen) {
    if (link->conn == NULL) return;
    // The links are the server's: a forked debugging session sends nothing.
    if (inLdbChild()) return;
    // A non-empty buffer already has its handler, so this test must come before the append. The
    // barrier keeps the write from following a read in the same event loop pass, which leaves room
    // for clusterBeforeSleep to save the configuration before the message goes out.
    if (sdslen(link->sndbuf) == 0 && msglen != 0)
        connSetWriteHandlerWithBarrier(link->conn, clusterWriteHandler, 1);
    link->sndbuf = sdscatlen(link->sndbuf, msg, msglen);
    uint16_t type = clusterGet16(msg + clustermsg::kType);
    // The bound protects the counter array from an unknown type. Messages are counted when queued,
    // not when written.
    if (type < CLUSTERMSG_TYPE_COUNT) CLUSTER_STATE->stats_bus_messages_sent[type]++;
}

// Sends the same bytes to each peer with a link. The own node and nodes in handshake are skipped,
// and a peer without a link misses the message, as nothing is kept for later.
void clusterBroadcastMessage(unsigned char *msg, size_t msglen) {
    dictIterator *di = dictGetSafeIterator(CLUSTER_STATE->nodes);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        clusterNode *node = (clusterNode *)dictGetVal(de);
        if (!node->link) continue;
        if (node->flags & (CLUSTER_NODE_MYSELF | CLUSTER_NODE_HANDSHAKE)) continue;
        clusterSendMessage(node->link, msg, msglen);
    }
    dictReleaseIterator(di);
}
