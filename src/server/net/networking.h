#pragma once
// Client connections: creating, linking, looking up and freeing clients, the
// accept path of the listeners, cached addresses and client classes.
// Request parsing, replies and the write path have their own headers
// (request.h, reply.h, iothreads.h).
//
// Threads: everything runs on the main thread except where a function says
// an I/O thread may call it (only for the clients of its own batch).

#include "foundation/sds.h"
#include "server/net/client.h"
#include "server/objects/object.h"

struct aeEventLoop;
struct connection;

// New client. With a connection: non-blocking, TCP_NODELAY, keep-alive when
// configured, readQueryFromClient installed, linked into the client list and
// index. conn NULL makes a fake client (not linked). Never NULL.
client *createClient(struct connection *conn);
// A fake client made on a thread that may not read what the main thread
// writes (a module thread without the module lock): as createClient(NULL),
// except the fields that come from such state (creation and interaction
// time from the cached clock, `authenticated` from the default user), which
// stay 0 until settleClient fills them on a thread that may read that state.
client *createUnsettledClient(void);
void settleClient(client *c);
// Appends to server.clients and indexes the id.
void linkClient(client *c);
// Client by id, or NULL.
client *lookupClientByID(uint64_t id);
// Releases everything the client owns and the record. A protected client is
// only queued for asynchronous freeing.
void freeClient(client *c);
// Queues the client for freeing from the main loop (once; never the script
// client). Callable from I/O threads.
void freeClientAsync(client *c);
// Frees the queued clients that are not protected; returns how many.
int freeClientsInAsyncFreeQueue(void);
// Closes the connection and removes the client from every server list.
void unlinkClient(client *c);
// Keeps a client alive while other code holds it: no handlers, no sync free.
void protectClient(client *c);
void unprotectClient(client *c);
// Cached "ip:port" of the peer / the local end ("path:0" for Unix sockets).
// The sds belongs to the client.
char *getClientPeerId(client *c);
char *getClientLocalAddress(client *c);
// The same text written into buf (at most buf_len bytes, NUL included).
int formatClientAddress(client *c, char *buf, size_t buf_len, int local);
// CLIENT_TYPE_MASTER, _SLAVE, _PUBSUB or _NORMAL.
int getClientType(client *c);
// Client class by name: "normal" 0, "slave"/"replica" 1, "pubsub" 2,
// "master" 3 (case-insensitive); -1 for anything else.
int getClientTypeByName(const char *name);
// NULL for a class above 3.
const char *getClientTypeName(int klass);
// 1 when the client must authenticate before running commands.
int authRequired(client *c);
// 1 when protected mode keeps TCP peers other than the loopback addresses
// out (of the client port and of the cluster bus): protected-mode is on, no
// bind address is configured and the default user needs no password. A
// disabled password-free default user counts too: it is not a password, and
// other password-free users stay reachable through AUTH.
int protectedModeRefusesRemotePeers(void);
// freeClient on every replica.
void disconnectSlaves(void);
// Largest reply-list length and query-buffer length over all clients.
void getClientsLargestBuffers(unsigned long *longest_output_list, unsigned long *biggest_input_buffer);
// Usable allocation size of a whole sds (header included).
size_t sdsZmallocSize(sds s);
// REQUIRES: o is a string object.
size_t getStringObjectSdsUsedMemory(robj *o);
size_t getStringObjectLen(robj *o);
// One line describing the client for log messages: its CLIENT LIST line.
// Caller frees the sds.
sds clientLogDescription(client *c);

// Accept handlers registered on the listeners.
void acceptTcpHandler(struct aeEventLoop *el, int fd, void *privdata, int mask);
void acceptTLSHandler(struct aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(struct aeEventLoop *el, int fd, void *privdata, int mask);
void acceptCommonHandler(struct connection *conn, int flags);
void clientAcceptHandler(struct connection *conn);
// Releases the arguments of the current command (inline: every request
// ends here; an argument something else still holds, such as the cached
// command name, only loses a reference).
static inline void freeClientArgv(client *c) {
    for (int j = 0; j < c->argc; j++) {
        robj *o = c->argv[j];
        if (o == NULL) continue;
        if (o->refcount > 1 && o->refcount < OBJ_FIRST_SPECIAL_REFCOUNT)
            o->refcount--;
        else
            decrRefCount(o);
    }
    c->argc = 0;
    c->cmd = NULL;
    c->argv_len_sum = 0;
}
