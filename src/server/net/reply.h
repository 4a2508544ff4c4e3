#pragma once
// The reply API: every reply form of KWP2 and KWP3 appended to a client's
// output buffers, deferred lengths, error accounting and the output-buffer
// limits.
//
// Main thread only, except where a function says otherwise.

#include <cstddef>

#include "foundation/sds.h"
#include "server/net/client.h"
#include "server/objects/object.h"

struct list;

int prepareClientToWrite(client *c);
void clientInstallWriteHandler(client *c);
// 1 while output waits in the static buffer or the reply list.
static inline int clientHasPendingReplies(client *c) { return c->bufpos || listLength(c->reply); }
void _addReplyToBufferOrList(client *c, const char *s, size_t len);

void addReply(client *c, robj *obj);
// Appends and frees s (also when the reply is refused).
void addReplySds(client *c, sds s);
void addReplyProto(client *c, const char *s, size_t len);
void addReplyStatus(client *c, const char *status);
void addReplyStatusLength(client *c, const char *s, size_t len);
void addReplyStatusFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// "-ERR " first unless the text starts with '-'; no error accounting. Every
// error reply goes through here: CR and LF in the text are sent as spaces.
void addReplyErrorLength(client *c, const char *s, long len);
void addReplyError(client *c, const char *err);
// Frees err.
void addReplyErrorSds(client *c, sds err);
// A ready "-...\r\n" error object.
void addReplyErrorObject(client *c, robj *err);
// Trailing CR/LF trimmed (inner ones are sent as spaces).
void addReplyErrorFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The same for a text formatted already: s loses its trailing CR/LF in
// place and stays the caller's. Returns what afterErrorReply returns.
int addReplyErrorText(client *c, sds s);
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
// Counts an error reply of text s (the statistics of the server and of its
// code) and returns 1; for a module's client, or on an I/O thread, keeps the
// text on c to be counted later and returns 0.
int afterErrorReply(client *c, const char *s, size_t len);
// The code an error text is counted under: the word after its leading '-',
// ended by a space, CR or LF within the first 32 bytes; else "ERR".
const char *errorReplyCode(const char *s, size_t len, size_t *codelen);
// Takes back n error replies that afterErrorReply counted under code (for
// replies that were taken back before they were sent).
void uncountErrorReplies(const char *code, size_t codelen, long long n);
unsigned long getClientOutputBufferMemoryUsage(client *c);
int checkClientOutputBufferLimits(client *c);
// 1 when the client was closed (async) or freed for being over its limits.
int closeClientOnOutputBufferLimitReached(client *c, int async);

// Distinct error codes kept in server.errors; codes beyond are only counted
// in the totals.
#define ERROR_STATS_NUMBER 128
