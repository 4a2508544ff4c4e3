#pragma once
// Client connections: the client lifecycle, request parsing, the reply API,
// the write path and threaded I/O.
//
// Threads: everything runs on the main thread except where a function says
// an I/O thread may call it (only for the clients of its own batch).

#include <cstdarg>

#include "foundation/sds.h"
#include "server/net/client.h"
#include "server/objects/object.h"

struct aeEventLoop;
struct connection;

// ===========================================================================
// Client record and connection lifecycle.

// New client. With a connection: non-blocking, TCP_NODELAY, keep-alive when
// configured, readQueryFromClient installed, linked into the client list and
// index. conn NULL makes a fake client (not linked). Never NULL.
client *createClient(struct connection *conn);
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
// freeClient on every replica.
void disconnectSlaves(void);
// Largest reply-list length and query-buffer length over all clients.
void getClientsLargestBuffers(unsigned long *longest_output_list, unsigned long *biggest_input_buffer);
// Usable allocation size of a whole sds (header included).
size_t sdsZmallocSize(sds s);
// REQUIRES: o is a string object.
size_t getStringObjectSdsUsedMemory(robj *o);
size_t getStringObjectLen(robj *o);
// One line describing the client for log messages (the CLIENT LIST line when
// that formatter is linked in). Caller frees the sds.
sds clientLogDescription(client *c);

// Accept handlers registered on the listeners.
void acceptTcpHandler(struct aeEventLoop *el, int fd, void *privdata, int mask);
void acceptTLSHandler(struct aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(struct aeEventLoop *el, int fd, void *privdata, int mask);
void acceptCommonHandler(struct connection *conn, int flags);
void clientAcceptHandler(struct connection *conn);

// ===========================================================================
// Request parsing.

// The connection read handler. May run on an I/O thread.
void readQueryFromClient(struct connection *conn);
// 1 when the read was queued for the I/O threads.
int postponeClientRead(client *c);
// Parses and runs every complete command in the query buffer. On an I/O
// thread it stops at the first parsed command (CLIENT_PENDING_COMMAND).
void processInputBuffer(client *c);
// C_OK when argv holds one whole command (argc may be 0); C_ERR when more
// bytes are needed or after a protocol error.
int processInlineBuffer(client *c);
int processMultibulkBuffer(client *c);
// Logs (when verbose) and marks the client to close after its reply.
void setProtocolError(const char *errstr, client *c);
// C_ERR when the client was freed while the command ran.
int processCommandAndResetClient(client *c);
// Runs a command an I/O thread parsed; C_OK when there is none.
int processPendingCommandsAndResetClient(client *c);
void commandProcessed(client *c);
// Releases the arguments and readies the parser for the next command.
void resetClient(client *c);
void freeClientArgv(client *c);
void rewriteClientCommandVector(client *c, int argc, ...);
// Takes over the array and its references.
void replaceClientCommandVector(client *c, int argc, robj **argv);
void rewriteClientCommandArgument(client *c, int i, robj *newval);
void redactClientCommandArgument(client *c, int argc);
void freeClientOriginalArgv(client *c);
// POST and "host:": no reply, the connection is closed.
void postCommand(client *c);

// Set while the main loop serves events during a long blocking operation.
extern int ProcessingEventsWhileBlocked;

// ===========================================================================
// Reply API. Every form returns quietly when the client refuses replies.

int prepareClientToWrite(client *c);
void clientInstallWriteHandler(client *c);
int clientHasPendingReplies(client *c);
void _addReplyToBufferOrList(client *c, const char *s, size_t len);

void addReply(client *c, robj *obj);
// Appends and frees s (also when the reply is refused).
void addReplySds(client *c, sds s);
void addReplyProto(client *c, const char *s, size_t len);
void addReplyStatus(client *c, const char *status);
void addReplyStatusLength(client *c, const char *s, size_t len);
void addReplyStatusFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "-ERR " first unless the text starts with '-'; no error accounting.
void addReplyErrorLength(client *c, const char *s, long len);
void addReplyError(client *c, const char *err);
// Frees err.
void addReplyErrorSds(client *c, sds err);
// A ready "-...\r\n" error object.
void addReplyErrorObject(client *c, robj *err);
// Trailing CR/LF trimmed, inner CR/LF become spaces.
void addReplyErrorFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void addReplyLongLong(client *c, long long ll);
void addReplyLongLongWithPrefix(client *c, long long ll, char prefix);
void addReplyAggregateLen(client *c, long length, int prefix);
void addReplyArrayLen(client *c, long length);
void addReplyMapLen(client *c, long length);
void addReplySetLen(client *c, long length);
void addReplyAttributeLen(client *c, long length);
void addReplyPushLen(client *c, long length);
void addReplyNull(client *c);
void addReplyNullArray(client *c);
void addReplyBool(client *c, int b);
void addReplyBulk(client *c, robj *obj);
void addReplyBulkLen(client *c, robj *obj);
void addReplyBulkCBuffer(client *c, const void *p, size_t len);
// NULL gives the null reply.
void addReplyBulkCString(client *c, const char *s);
// Frees s.
void addReplyBulkSds(client *c, sds s);
void addReplyBulkLongLong(client *c, long long ll);
void addReplyDouble(client *c, double d);
void addReplyHumanLongDouble(client *c, long double d);
void addReplyBigNum(client *c, const char *num, size_t len);
// ext: up to 3 characters, missing ones become spaces.
void addReplyVerbatim(client *c, const char *s, size_t len, const char *ext);
// Placeholder node for a length known later; NULL when refused.
void *addReplyDeferredLen(client *c);
void setDeferredReply(client *c, void *node, const char *s, size_t length);
void setDeferredAggregateLen(client *c, void *node, long length, char prefix);
void setDeferredArrayLen(client *c, void *node, long length);
void setDeferredMapLen(client *c, void *node, long length);
void setDeferredSetLen(client *c, void *node, long length);
void setDeferredAttributeLen(client *c, void *node, long length);
void setDeferredPushLen(client *c, void *node, long length);
// Formats "$%d\r\n%s\r\n" with s into the placeholder and frees s.
void setDeferredReplyBulkSds(client *c, void *node, sds s);
void trimReplyUnusedTailSpace(client *c);
// NULL-terminated help lines.
void addReplyHelp(client *c, const char **help);
void addReplySubcommandSyntaxError(client *c);
// Moves the output of src (a fake client) to dst.
void addReplyFromClient(client *dst, client *src);
void copyClientOutputBuffer(client *dst, client *src);
// Counts the error texts of a list (sds values) as error replies of c.
void deferredAfterErrorReply(client *c, struct list *errors);
void afterErrorReply(client *c, const char *s, size_t len);
unsigned long getClientOutputBufferMemoryUsage(client *c);
int checkClientOutputBufferLimits(client *c);
// 1 when the client was closed (async) or freed for being over its limits.
int closeClientOnOutputBufferLimitReached(client *c, int async);

// Distinct error codes kept in server.errors; codes beyond are only counted
// in the totals.
#define ERROR_STATS_NUMBER 128

// ===========================================================================
// Write path and threaded I/O.

// C_ERR when the client was scheduled to be freed. May run on an I/O thread.
int writeToClient(client *c, int handler_installed);
// The connection write handler.
void sendReplyToClient(struct connection *conn);
// Writes out every client queued for writing; returns how many were queued.
int handleClientsWithPendingWrites(void);
int handleClientsWithPendingWritesUsingThreads(void);
int handleClientsWithPendingReadsUsingThreads(void);
void initThreadedIO(void);
void startThreadedIO(void);
void stopThreadedIO(void);
int stopThreadedIOIfNeeded(void);
void killIOThreads(void);
void flushSlavesOutputBuffers(void);
void processEventsWhileBlocked(void);
// 1 on an I/O thread other than the main one.
int inIOThread(void);
