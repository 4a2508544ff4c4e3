// Minimal error-reply bodies used until the client output path exists. They
// record the error line rather than sending it anywhere.

#include "server/reply_stubs.h"

#include <cstdarg>
#include <cstring>

// Holds a single error line, whichever client it was meant for; each new error overwrites the
// last. The string is created on first use and then reused.
static sds lastError = NULL;

static void recordError(const char *s, size_t len) {
    if (lastError == NULL) lastError = sdsempty();
    sdsclear(lastError);
    // Empty text gets the prefix too, and s[0] is not read then.
    if (!len || s[0] != '-') lastError = sdscatlen(lastError, "-ERR ", 5);
    lastError = sdscatlen(lastError, s, len);
    lastError = sdscatlen(lastError, "\r\n", 2);
}

void addReplyError(client *c, const char *err) {
    recordError(err, strlen(err));
}

void addReplyErrorFormat(client *c, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    size_t len = sdslen(s);
    while (len > 0 && (s[len - 1] == '\r' || s[len - 1] == '\n')) len--;
    // Trailing line ends are cut before the mapping, so they don't turn into spaces.
    if (len != sdslen(s)) sdsIncrLen(s, -(ssize_t)(sdslen(s) - len));
    s = sdsmapchars(s, "\r\n", "  ", 2);
    recordError(s, sdslen(s));
    sdsfree(s);
}

void addReplyErrorObject(client *c, robj *err) {
    if (lastError == NULL) lastError = sdsempty();
    sdsclear(lastError);
    // Copied as it is, since the object already carries its prefix and line end.
    lastError = sdscatsds(lastError, (sds)err->ptr);
}

const char *replyStubLastError(void) {
    // The pointer holds only until the next error or clear.
    return lastError ? lastError : "";
}

void replyStubClear(void) {
    if (lastError) sdsclear(lastError);
}
