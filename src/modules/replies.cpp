// Module strings (the server's string objects) and replies to the client of
// a context.

#include <cstdarg>
#include <cstring>

#include "foundation/util.h"
#include "modules/moduleint.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// Strings.

static KeldoModuleString *autoString(KeldoModuleCtx *ctx, robj *o) {
    // With a context the reference goes to its auto-memory queue; with a NULL context the caller
    // alone must release the string.
    if (ctx) moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_STRING, o);
    return o;
}

KeldoModuleString *moduleApiCreateString(KeldoModuleCtx *ctx, const char *ptr, size_t len) {
    return autoString(ctx, createStringObject(ptr, len));
}

KeldoModuleString *moduleApiCreateStringPrintf(KeldoModuleCtx *ctx, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    // sdscatvprintf may move the string while growing it, so only its result is used; the new
    // object then takes that sds over.
    sds s = sdscatvprintf(sdsempty(), fmt, ap);
    va_end(ap);
    return autoString(ctx, createObject(OBJ_STRING, s));
}

KeldoModuleString *moduleApiCreateStringFromLongLong(KeldoModuleCtx *ctx, long long ll) {
    char buf[LONG_STR_SIZE];
    size_t len = (size_t)ll2string(buf, sizeof(buf), ll);
    // The digits are formatted in a stack buffer, and moduleApiCreateString copies them, so
    // nothing points at buf after the return.
    return moduleApiCreateString(ctx, buf, len);
}

KeldoModuleString *moduleApiCreateStringFromDouble(KeldoModuleCtx *ctx, double d) {
    char buf[MAX_D2STRING_CHARS];
    size_t len = (size_t)d2string(buf, sizeof(buf), d);
    return moduleApiCreateString(ctx, buf, len);
}

KeldoModuleString *moduleApiCreateStringFromLongDouble(KeldoModuleCtx *ctx, long double ld,
                                                       int humanfriendly) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    size_t len = (size_t)ld2string(buf, sizeof(buf), ld, humanfriendly ? LD_STR_HUMAN : LD_STR_AUTO);
    return moduleApiCreateString(ctx, buf, len);
}

// Yields a separate object, so appending to the copy leaves str unchanged, unlike with
// moduleApiHoldString, which may return str itself.
KeldoModuleString *moduleApiCreateStringFromString(KeldoModuleCtx *ctx, const KeldoModuleString *str) {
    return autoString(ctx, dupStringObject(str));
}

KeldoModuleString *moduleApiCreateStringFromStreamID(KeldoModuleCtx *ctx, const KeldoModuleStreamID *id) {
    // ms 5 and seq 3 give "5-3", a form moduleApiStringToStreamID reads back.
    sds s = sdscatfmt(sdsempty(), "%U-%U", (unsigned long long)id->ms, (unsigned long long)id->seq);
    return autoString(ctx, createObject(OBJ_STRING, s));
}

void moduleApiFreeString(KeldoModuleCtx *ctx, KeldoModuleString *str) {
    // This may free the object, so the call after it may use str only as a pointer value to match,
    // never read through it.
    decrRefCount(str);
    if (ctx) moduleAutoMemoryFreed(ctx, KELDOMODULE_AM_STRING, str);
}

// Either way the module ends up with one reference to release itself: one taken over from the
// queue, with the count unchanged, or a new one when the queue did not hold the string.
void moduleApiRetainString(KeldoModuleCtx *ctx, KeldoModuleString *str) {
    // The reference auto memory would have dropped now belongs to the module.
    if (ctx == NULL || !moduleAutoMemoryFreed(ctx, KELDOMODULE_AM_STRING, str)) incrRefCount(str);
}

// The result can be another object than str, so the caller must go on with the returned pointer.
// With a context the reference is put in auto memory; without one the caller releases it.
KeldoModuleString *moduleApiHoldString(KeldoModuleCtx *ctx, KeldoModuleString *str) {
    robj *held;
    // A string on somebody's stack cannot outlive its frame through a reference, so it is copied.
    if (str->refcount == OBJ_STATIC_REFCOUNT) {
        held = dupStringObject(str);
    } else {
        incrRefCount(str);
        held = str;
    }
    if (ctx) moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_STRING, held);
    return held;
}

static const char nullStringText[] = "(NULL string reply referenced in module)";

// A NULL string yields a fixed text and its length, so callers always receive a readable pointer.
// Otherwise the pointer leads into the string's own buffer: it must not be freed, and
// moduleApiStringAppendBuffer may invalidate it by moving that buffer.
const char *moduleApiStringPtrLen(const KeldoModuleString *str, size_t *len) {
    if (str == NULL) {
        if (len) *len = strlen(nullStringText);
        return nullStringText;
    }
    // Every module string is sds-encoded: the creators above make raw or
    // embedded strings, and so does the request parser.
    const robj *o = str;
    // For an integer-encoded object ptr would be the number itself, not an address, so it must not
    // get past this point.
    serverAssert(sdsEncodedObject(o));
    if (len) *len = sdslen((sds)o->ptr);
    return (const char *)o->ptr;
}

int moduleApiStringToLongLong(const KeldoModuleString *str, long long *ll) {
    size_t len;
    const char *p = moduleApiStringPtrLen(str, &len);
    return string2ll(p, len, ll) ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

int moduleApiStringToDouble(const KeldoModuleString *str, double *d) {
    return getDoubleFromObject(str, d) == C_OK ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

int moduleApiStringToLongDouble(const KeldoModuleString *str, long double *ld) {
    size_t len;
    const char *p = moduleApiStringPtrLen(str, &len);
    return string2ld(p, len, ld) ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

// "-" is the smallest id, "+" the largest, "<ms>" or "<ms>-<seq>" the rest.
int moduleApiStringToStreamID(const KeldoModuleString *str, KeldoModuleStreamID *id) {
    size_t len;
    const char *p = moduleApiStringPtrLen(str, &len);
    if (len == 1 && (p[0] == '-' || p[0] == '+')) {
        // Both halves take the same extreme: "-" becomes 0-0, and "+" sets ms and seq to
        // 18446744073709551615 each.
        id->ms = id->seq = p[0] == '-' ? 0 : UINT64_MAX;
        return KELDOMODULE_OK;
    }
    char buf[128];
    // The parsing below needs a terminated string it can cut, hence the copy. Text of 127 bytes is
    // the longest that fits with its terminator.
    if (len == 0 || len >= sizeof(buf)) return KELDOMODULE_ERR;
    memcpy(buf, p, len);
    buf[len] = '\0';
    unsigned long long ms, seq = 0;
    // The first dash splits the text in place: "5-3" becomes "5" and "3", while "5" alone keeps
    // seq at 0.
    char *dash = strchr(buf, '-');
    if (dash) *dash = '\0';
    if (!string2ull(buf, &ms)) return KELDOMODULE_ERR;
    if (dash && !string2ull(dash + 1, &seq)) return KELDOMODULE_ERR;
    // Written only after both numbers parsed, so a refused text leaves *id as it was.
    id->ms = ms;
    id->seq = seq;
    return KELDOMODULE_OK;
}

int moduleApiStringCompare(KeldoModuleString *a, KeldoModuleString *b) { return compareStringObjects(a, b); }

int moduleApiStringAppendBuffer(KeldoModuleCtx *ctx, KeldoModuleString *str, const char *buf, size_t len) {
    (void)ctx;
    // Changing a string in place would show in every other holder's copy, so only a string with
    // exactly one reference is accepted. A string created with auto memory still has a single
    // reference and qualifies.
    if (str->refcount != 1) {
        serverLog(LL_WARNING, "Module attempted to use an in-place string modify operation with a string "
                              "referenced multiple times. Please check the code for API usage correctness.");
        return KELDOMODULE_ERR;
    }
    // sdscatlen needs a separately allocated sds. An integer encoding keeps the number in the
    // pointer itself, so it is first written out as digits.
    if (str->encoding == OBJ_ENCODING_INT) {
        char numbuf[LONG_STR_SIZE];
        int n = ll2string(numbuf, sizeof(numbuf), (long long)(intptr_t)str->ptr);
        str->ptr = sdsnewlen(numbuf, (size_t)n);
        str->encoding = OBJ_ENCODING_RAW;
    } else if (str->encoding == OBJ_ENCODING_EMBSTR) {
        // An embedded string lies in the same allocation as its object and cannot be resized
        // alone. The text is copied out, and the old bytes are not freed separately because they
        // go with the object.
        str->ptr = sdsnewlen(str->ptr, sdslen((sds)str->ptr));
        str->encoding = OBJ_ENCODING_RAW;
    }
    // Appending may move the buffer, so the pointer has to be stored again.
    str->ptr = sdscatlen((sds)str->ptr, buf, len);
    return KELDOMODULE_OK;
}

// ---------------------------------------------------------------------------
// Replies.

client *moduleGetReplyClient(KeldoModuleCtx *ctx) {
    // A thread-safe context replies into the blocked client's separate reply client. With no
    // blocked client the result is NULL, and the reply functions below then write nothing yet
    // still return OK.
    if (ctx->flags & KELDOMODULE_CTX_THREAD_SAFE)
        return ctx->blocked_client ? ctx->blocked_client->reply_client : NULL;
    return ctx->client;
}

int moduleApiWrongArity(KeldoModuleCtx *ctx) {
    addReplyErrorFormat(ctx->client, "wrong number of arguments for '%s' command",
                        (const char *)ctx->client->argv[0]->ptr);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithLongLong(KeldoModuleCtx *ctx, long long ll) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReplyLongLong(c, ll);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithError(KeldoModuleCtx *ctx, const char *err) {
    client *c = moduleGetReplyClient(ctx);
    // The dash is added here, so err starts with its error code: "ERR bad value" is passed on as
    // "-ERR bad value".
    if (c) addReplyErrorFormat(c, "-%s", err);
    return KELDOMODULE_OK;
}

// A CR or LF inside would end the line early and inject the rest as
// another reply: they go out as spaces.
int moduleApiReplyWithSimpleString(KeldoModuleCtx *ctx, const char *msg) {
    client *c = moduleGetReplyClient(ctx);
    if (c == NULL) return KELDOMODULE_OK;
    size_t len = strlen(msg);
    sds line = sdsnewlen("+", 1);
    line = sdscatlen(line, msg, len);
    // Starts after the "+" and runs before the closing CR LF is appended, since that terminator
    // would otherwise be blanked too. A message of "a", CR, LF, "b" goes out as "+a", two spaces
    // and "b".
    for (size_t j = 1; j < sdslen(line); j++)
        if (line[j] == '\r' || line[j] == '\n') line[j] = ' ';
    line = sdscatlen(line, "\r\n", 2);
    addReplyProto(c, line, sdslen(line));
    sdsfree(line);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithArray(KeldoModuleCtx *ctx, long len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == NULL) return KELDOMODULE_OK;
    if (len == KELDOMODULE_POSTPONED_ARRAY_LEN) {
        // Postponed headers form a stack in the context: each one is pushed here and popped by
        // moduleApiReplySetArrayLength. The array grows by one slot per open header.
        ctx->postponed_arrays = (void **)zrealloc(ctx->postponed_arrays,
                                                  sizeof(void *) * (size_t)(ctx->postponed_arrays_count + 1));
        ctx->postponed_arrays[ctx->postponed_arrays_count] = addReplyDeferredLen(c);
        ctx->postponed_arrays_count++;
    } else {
        addReplyArrayLen(c, len);
    }
    return KELDOMODULE_OK;
}

void moduleApiReplySetArrayLength(KeldoModuleCtx *ctx, long len) {
    client *c = moduleGetReplyClient(ctx);
    if (c == NULL) return;
    // Without an open header there is nothing to fill in, so the call is logged and the reply
    // stays as it was.
    if (ctx->postponed_arrays_count == 0) {
        serverLog(
            LL_WARNING,
            "API misuse detected in module %s: KeldoModule_ReplySetArrayLength() called without previous "
            "KeldoModule_ReplyWithArray(ctx,KELDOMODULE_POSTPONED_ARRAY_LEN) call.",
            ctx->module ? ctx->module->name : "(unknown)");
        return;
    }
    // The innermost open array is closed first. With an outer and an inner postponed array, the
    // first call sets the inner length and the second the outer.
    ctx->postponed_arrays_count--;
    setDeferredArrayLen(c, ctx->postponed_arrays[ctx->postponed_arrays_count], len);
    if (ctx->postponed_arrays_count == 0) {
        zfree(ctx->postponed_arrays);
        // Reset to NULL so that the next postponed array starts a fresh allocation in zrealloc.
        ctx->postponed_arrays = NULL;
    }
}

int moduleApiReplyWithNullArray(KeldoModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReplyNullArray(c);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithEmptyArray(KeldoModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReply(c, shared.emptyarray);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithStringBuffer(KeldoModuleCtx *ctx, const char *buf, size_t len) {
    client *c = moduleGetReplyClient(ctx);
    // The explicit length lets the buffer hold zero bytes, which moduleApiReplyWithCString cannot
    // carry, as its text ends at the first one.
    if (c) addReplyBulkCBuffer(c, buf, len);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithCString(KeldoModuleCtx *ctx, const char *buf) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReplyBulkCString(c, buf);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithString(KeldoModuleCtx *ctx, KeldoModuleString *str) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReplyBulk(c, str);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithEmptyString(KeldoModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReply(c, shared.emptybulk);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithVerbatimString(KeldoModuleCtx *ctx, const char *buf, size_t len) {
    client *c = moduleGetReplyClient(ctx);
    // The three letters are the format marker of a verbatim string, here plain text.
    if (c) addReplyVerbatim(c, buf, len, "txt");
    return KELDOMODULE_OK;
}

int moduleApiReplyWithNull(KeldoModuleCtx *ctx) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReplyNull(c);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithDouble(KeldoModuleCtx *ctx, double d) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReplyDouble(c, d);
    return KELDOMODULE_OK;
}

int moduleApiReplyWithLongDouble(KeldoModuleCtx *ctx, long double ld) {
    client *c = moduleGetReplyClient(ctx);
    if (c) addReplyHumanLongDouble(c, ld);
    return KELDOMODULE_OK;
}
