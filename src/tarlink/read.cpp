// The reply reader: an incremental parser of replies of both protocol
// versions.
//
// Wire items (every line ends with CR LF):
//   '$' <len> CRLF <len bytes> CRLF   bulk string ("$-1" is nil)
//   '=' <len> CRLF <3-byte type> ':' <len-4 bytes> CRLF   verbatim string
//   '*' '%' '~' '>' <count> CRLF <items>   array, map (count pairs), set, push
//   ':' <integer>  '_'  '+' <status>  '-' <error>  ',' <double>  '#' t|f
#include "tarlink/read.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "tarlink/alloc.h"

namespace {

// The task stack grows by this many tasks at a time.
constexpr int kTaskGrowth = 9;
// Consumed input is dropped once at least this much was consumed.
constexpr size_t kCompactAfter = 1024;
// Size of the copy of a double line (longer lines are refused).
constexpr size_t kDoubleBuf = 326;

// Text longer than the 127 characters that fit in errstr is cut, so errstr stays NUL-terminated
// whatever the length.
void copyError(keldoReader *r, const char *str) {
    size_t len = strlen(str);
    len = len < (sizeof(r->errstr) - 1) ? len : (sizeof(r->errstr) - 1);
    memcpy(r->errstr, str, len);
    r->errstr[len] = '\0';
}

// Writes the double-quoted C form of one byte into out (at least 8 bytes).
void quotedByte(char *out, unsigned char byte) {
    // The longest form, a quoted \x1b, takes 6 characters plus the NUL, which fits the 8 bytes the
    // caller provides.
    switch (byte) {
        case '\\':
        case '"': snprintf(out, 8, "\"\\%c\"", byte); break;
        case '\n': snprintf(out, 8, "\"\\n\""); break;
        case '\r': snprintf(out, 8, "\"\\r\""); break;
        case '\t': snprintf(out, 8, "\"\\t\""); break;
        case '\a': snprintf(out, 8, "\"\\a\""); break;
        case '\b': snprintf(out, 8, "\"\\b\""); break;
        default:
            if (isprint(byte))
                snprintf(out, 8, "\"%c\"", byte);
            else
                snprintf(out, 8, "\"\\x%02x\"", byte);
            break;
    }
}

// The quoted byte goes into a local buffer because __keldoReaderSetError releases the receive
// buffer before it copies the message.
void badTypeByte(keldoReader *r, unsigned char byte) {
    char cbuf[8], sbuf[128];
    quotedByte(cbuf, byte);
    snprintf(sbuf, sizeof(sbuf), "Protocol error, got %s as reply type byte", cbuf);
    __keldoReaderSetError(r, KELDO_ERR_PROTOCOL, sbuf);
}

// Strict integer text: one digit, or an optional '-' then a digit 1-9 and
// digits; within the signed 64-bit range.
bool strictLongLong(const char *s, size_t len, long long *value) {
    if (len == 0) return false;
    // A single digit is handled apart because this is the only place where a leading 0 is
    // accepted; a lone "-" fails here too.
    if (len == 1) {
        if (s[0] < '0' || s[0] > '9') return false;
        *value = s[0] - '0';
        return true;
    }
    size_t i = 0;
    bool negative = false;
    if (s[0] == '-') {
        negative = true;
        i = 1;
    }
    // Refuses "-0", "007" and "+5". After a '-', s[1] exists because len is at least 2 here.
    if (s[i] < '1' || s[i] > '9') return false;
    unsigned long long v = 0;
    for (; i < len; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        // The magnitude is built unsigned, so the 64-bit limits can be checked after the loop; a
        // number too long even for unsigned 64 bits stops here.
        if (__builtin_mul_overflow(v, 10ULL, &v) ||
            __builtin_add_overflow(v, (unsigned long long)(s[i] - '0'), &v))
            return false;
    }
    if (negative) {
        // The negative range reaches one further than the positive one: magnitude
        // 9223372036854775808 is valid only with a '-'. Subtracting from 0ULL wraps to the right
        // bit pattern without a signed overflow.
        if (v > (unsigned long long)LLONG_MAX + 1) return false;
        *value = (long long)(0ULL - v);
    } else {
        if (v > (unsigned long long)LLONG_MAX) return false;
        *value = (long long)v;
    }
    return true;
}

// Finds the next line at pos: returns its start and sets *len, or NULL when
// its CR LF has not arrived yet. A CR not followed by LF belongs to the line.
char *seekLine(keldoReader *r, size_t *len) {
    char *start = r->buf + r->pos;
    size_t avail = r->len - r->pos;
    char *p = start;
    size_t left = avail;
    // The last buffered byte is left out of the search, so cr[1] is always inside the received
    // data; a CR at the very end waits for more input.
    while (left > 1) {
        char *cr = (char *)memchr(p, '\r', left - 1);
        if (cr == nullptr) return nullptr;
        if (cr[1] == '\n') {
            *len = (size_t)(cr - start);
            return start;
        }
        // Skips a lone CR and searches on. For "a\rb\r\n" the first hit is at 1 with 5 bytes left,
        // leaving 3; the second hit is followed by LF, and the line length is 3.
        left -= (size_t)(cr - p) + 1;
        p = cr + 1;
    }
    return nullptr;
}

// Makes task idx ready for a new item.
void resetTask(keldoReader *r, int idx, int itemidx, keldoReadTask *parent) {
    keldoReadTask *t = r->task[idx];
    // Type -1 makes processItem read a type byte first. The parent link is how a builder finds the
    // aggregate that its new object belongs to.
    t->type = -1;
    t->elements = -1;
    t->idx = itemidx;
    t->obj = nullptr;
    t->parent = parent;
    t->privdata = r->privdata;
}

// The current item is complete: advance to the next element of its parent,
// closing every aggregate that is now complete.
void moveToNextTask(keldoReader *r) {
    while (r->ridx >= 0) {
        // The top-level item is complete; ridx -1 ends the loop in keldoReaderGetReply and marks
        // the reply as ready.
        if (r->ridx == 0) {
            r->ridx = -1;
            return;
        }
        keldoReadTask *cur = r->task[r->ridx];
        keldoReadTask *prv = r->task[r->ridx - 1];
        // The last element also completes its parent, so the loop goes up one level and tests
        // again. In an array of 2 whose second element is an array of 1, finishing the inner
        // element closes both arrays in one call.
        if (cur->idx == prv->elements - 1) {
            r->ridx--;
        } else {
            // The slot is reused for the next sibling; parent and privdata stay as they are.
            cur->type = -1;
            cur->elements = -1;
            cur->idx++;
            return;
        }
    }
}

// Object for an item whose builder is missing: the type code itself.
void *typeAsObject(int type) { return (void *)(uintptr_t)type; }

// Returns 1 when the item was read, 0 when more bytes are needed, -1 on error.
int processLineItem(keldoReader *r) {
    keldoReadTask *cur = r->task[r->ridx];
    size_t len;
    char *p = seekLine(r, &len);
    // Nothing has been consumed beyond the type byte, which is remembered in cur->type, so the
    // next call starts again at the same position.
    if (p == nullptr) return 0;
    void *obj = nullptr;
    switch (cur->type) {
        case KELDO_REPLY_INTEGER:
            if (r->fn && r->fn->createInteger) {
                long long v;
                if (!strictLongLong(p, len, &v)) {
                    __keldoReaderSetError(r, KELDO_ERR_PROTOCOL, "Bad integer value");
                    return -1;
                }
                obj = r->fn->createInteger(cur, v);
            } else {
                obj = typeAsObject(KELDO_REPLY_INTEGER);
            }
            break;
        case KELDO_REPLY_DOUBLE:
            if (r->fn && r->fn->createDouble) {
                char buf[kDoubleBuf];
                double d;
                // One byte is kept for the NUL, so the longest accepted line has 325 characters.
                if (len >= kDoubleBuf) {
                    __keldoReaderSetError(r, KELDO_ERR_PROTOCOL, "Double value is too large");
                    return -1;
                }
                // The line in the receive buffer ends with CR, not NUL, while strcasecmp and
                // strtod need a terminated string.
                memcpy(buf, p, len);
                buf[len] = '\0';
                if (strcasecmp(buf, "inf") == 0) {
                    d = INFINITY;
                } else if (strcasecmp(buf, "-inf") == 0) {
                    d = -INFINITY;
                } else {
                    char *eptr;
                    d = strtod(buf, &eptr);
                    // strtod must have used the whole line: "1.5x" stops at the x and is refused,
                    // as are an empty line and NaN.
                    if (buf[0] == '\0' || eptr != &buf[len] || std::isnan(d)) {
                        __keldoReaderSetError(r, KELDO_ERR_PROTOCOL, "Bad double value");
                        return -1;
                    }
                }
                // buf lives only in this block, so a builder that keeps the text must copy it.
                obj = r->fn->createDouble(cur, d, buf, len);
            } else {
                obj = typeAsObject(KELDO_REPLY_DOUBLE);
            }
            break;
        case KELDO_REPLY_NIL:
            obj = (r->fn && r->fn->createNil) ? r->fn->createNil(cur) : typeAsObject(KELDO_REPLY_NIL);
            break;
        case KELDO_REPLY_BOOL: {
            // Only the first character counts; a line that does not start with t or T, even an
            // empty one, reads as false.
            int truth = len > 0 && (p[0] == 't' || p[0] == 'T');
            obj =
                (r->fn && r->fn->createBool) ? r->fn->createBool(cur, truth) : typeAsObject(KELDO_REPLY_BOOL);
            break;
        }
        default: // STATUS, ERROR
            // p points into the receive buffer and is not NUL-terminated; the builder has to
            // respect len and copy what it keeps.
            obj = (r->fn && r->fn->createString) ? r->fn->createString(cur, p, len) : typeAsObject(cur->type);
            break;
    }
    // NULL can only come from a builder, since the type codes used as stand-alone objects are
    // nonzero.
    if (obj == nullptr) {
        __keldoReaderSetErrorOOM(r);
        return -1;
    }
    // Skips the line and its CR LF. Only the top-level object is recorded in the reader; nested
    // ones were attached to their parent by the builder.
    r->pos += len + 2;
    if (r->ridx == 0) r->reply = obj;
    moveToNextTask(r);
    return 1;
}

// Reads header and payload in one step. While the payload is incomplete pos stays on the header,
// which is parsed again on the next call. Returns as processLineItem does.
int processBulkItem(keldoReader *r) {
    keldoReadTask *cur = r->task[r->ridx];
    size_t hlen;
    char *p = seekLine(r, &hlen);
    if (p == nullptr) return 0;
    long long n;
    if (!strictLongLong(p, hlen, &n)) {
        __keldoReaderSetError(r, KELDO_ERR_PROTOCOL, "Bad bulk string length");
        return -1;
    }
    if (n < -1) {
        __keldoReaderSetError(r, KELDO_ERR_PROTOCOL, "Bulk string length out of range");
        return -1;
    }
    void *obj;
    size_t consumed;
    if (n == -1) {
        obj = (r->fn && r->fn->createNil) ? r->fn->createNil(cur) : typeAsObject(KELDO_REPLY_NIL);
        consumed = hlen + 2;
    } else {
        // Header, CR LF, payload, CR LF must all be buffered.
        size_t avail = r->len - r->pos;
        size_t payload = (size_t)n;
        // Comparing payload with avail first keeps the unsigned subtraction from wrapping, and no
        // sum with a huge announced length is formed. For "5\r\nhello\r\n" hlen is 1 and avail 10,
        // so 10 - 5 = 5 just meets hlen + 4.
        if (payload > avail || avail - payload < hlen + 4) return 0;
        consumed = hlen + 2 + payload + 2;
        char *data = p + hlen + 2;
        // The announced length includes the three type bytes and the colon. The length test must
        // come before data[3], and createStringObject relies on both when it subtracts 4.
        if (cur->type == KELDO_REPLY_VERB && (payload < 4 || data[3] != ':')) {
            __keldoReaderSetError(
                r, KELDO_ERR_PROTOCOL,
                "Verbatim string 4 bytes of content type are missing or incorrectly encoded.");
            return -1;
        }
        obj = (r->fn && r->fn->createString) ? r->fn->createString(cur, data, payload)
                                             : typeAsObject(cur->type);
    }
    if (obj == nullptr) {
        __keldoReaderSetErrorOOM(r);
        return -1;
    }
    r->pos += consumed;
    if (r->ridx == 0) r->reply = obj;
    moveToNextTask(r);
    return 1;
}

// Only the pointer array may move; the tasks themselves stay where they are, so parent links
// remain valid across a growth.
bool growTaskStack(keldoReader *r) {
    int newtasks = r->tasks + kTaskGrowth;
    auto **aux = (keldoReadTask **)tl_realloc(r->task, sizeof(*r->task) * newtasks);
    if (aux == nullptr) return false;
    r->task = aux;
    // tasks is raised only after a slot was filled or a failure left it out, so keldoReaderFree
    // can release the stack after a partial growth.
    for (; r->tasks < newtasks; r->tasks++) {
        r->task[r->tasks] = (keldoReadTask *)tl_calloc(1, sizeof(**r->task));
        if (r->task[r->tasks] == nullptr) return false;
    }
    return true;
}

int processAggregateItem(keldoReader *r) {
    // Makes sure that slot ridx + 1 exists before an element level is entered below. With 9 tasks
    // the stack grows when ridx reaches 8.
    if (r->ridx == r->tasks - 1 && !growTaskStack(r)) {
        __keldoReaderSetErrorOOM(r);
        return -1;
    }
    keldoReadTask *cur = r->task[r->ridx];
    size_t len;
    char *p = seekLine(r, &len);
    if (p == nullptr) return 0;
    long long elements;
    if (!strictLongLong(p, len, &elements)) {
        __keldoReaderSetError(r, KELDO_ERR_PROTOCOL, "Bad multi-bulk length");
        return -1;
    }
    // The limit applies to the announced count, which for a map means pairs. The LLONG_MAX / 2
    // bound keeps the later doubling from overflowing.
    if (elements < -1 || (r->maxelements > 0 && elements > r->maxelements) ||
        (cur->type == KELDO_REPLY_MAP && elements > LLONG_MAX / 2)) {
        __keldoReaderSetError(r, KELDO_ERR_PROTOCOL, "Multi-bulk length out of range");
        return -1;
    }
    // Unlike a bulk string, an aggregate consumes its header at once; from here on the task stack,
    // not the buffer, remembers how far the reply has got.
    r->pos += len + 2;
    void *obj;
    if (elements == -1) {
        obj = (r->fn && r->fn->createNil) ? r->fn->createNil(cur) : typeAsObject(KELDO_REPLY_NIL);
        if (obj == nullptr) {
            __keldoReaderSetErrorOOM(r);
            return -1;
        }
        if (r->ridx == 0) r->reply = obj;
        moveToNextTask(r);
        return 1;
    }
    // A map's keys and values are elements of their own.
    if (cur->type == KELDO_REPLY_MAP) elements *= 2;
    obj = (r->fn && r->fn->createArray) ? r->fn->createArray(cur, (size_t)elements) : typeAsObject(cur->type);
    if (obj == nullptr) {
        __keldoReaderSetErrorOOM(r);
        return -1;
    }
    // The root is recorded before its elements arrive, so that an error or keldoReaderFree halfway
    // through releases the partly built reply.
    if (r->ridx == 0) r->reply = obj;
    // The count and object must be in cur before an element is built, because the builder reads
    // them through its parent link. A "%3" header gives 6 elements here.
    if (elements > 0) {
        cur->elements = elements;
        cur->obj = obj;
        r->ridx++;
        resetTask(r, r->ridx, 0, cur);
    } else {
        // An empty aggregate has no elements to wait for and is complete at once.
        moveToNextTask(r);
    }
    return 1;
}

// Reads one item of the current task: 1 read, 0 more bytes needed, -1 error.
int processItem(keldoReader *r) {
    keldoReadTask *cur = r->task[r->ridx];
    // The type byte is consumed once; on a retry after partial input the stored type is used
    // instead.
    if (cur->type < 0) {
        if (r->pos >= r->len) return 0;
        unsigned char byte = (unsigned char)r->buf[r->pos];
        switch (byte) {
            case '$': cur->type = KELDO_REPLY_STRING; break;
            case '*': cur->type = KELDO_REPLY_ARRAY; break;
            case ':': cur->type = KELDO_REPLY_INTEGER; break;
            case '_': cur->type = KELDO_REPLY_NIL; break;
            case '+': cur->type = KELDO_REPLY_STATUS; break;
            case '-': cur->type = KELDO_REPLY_ERROR; break;
            case ',': cur->type = KELDO_REPLY_DOUBLE; break;
            case '#': cur->type = KELDO_REPLY_BOOL; break;
            case '%': cur->type = KELDO_REPLY_MAP; break;
            case '~': cur->type = KELDO_REPLY_SET; break;
            case '>': cur->type = KELDO_REPLY_PUSH; break;
            case '=': cur->type = KELDO_REPLY_VERB; break;
            default: badTypeByte(r, byte); return -1;
        }
        r->pos++;
    }
    switch (cur->type) {
        case KELDO_REPLY_STRING:
        case KELDO_REPLY_VERB: return processBulkItem(r);
        case KELDO_REPLY_ARRAY:
        case KELDO_REPLY_MAP:
        case KELDO_REPLY_SET:
        case KELDO_REPLY_PUSH: return processAggregateItem(r);
        default: return processLineItem(r);
    }
}

} // namespace

// Leaves the reader failed for good: err makes later feeds and reads return KELDO_ERR. The buffer
// is freed before the message is copied, so str must not point into it, and callers must not use
// line pointers afterwards.
void __keldoReaderSetError(keldoReader *r, int type, const char *str) {
    if (r->reply != nullptr && r->fn && r->fn->freeObject) r->fn->freeObject(r->reply);
    r->reply = nullptr;
    tl_sdsfree(r->buf);
    r->buf = nullptr;
    r->pos = r->len = 0;
    r->ridx = -1;
    r->err = type;
    copyError(r, str);
}

void __keldoReaderSetErrorOOM(keldoReader *r) { __keldoReaderSetError(r, KELDO_ERR_OOM, "Out of memory"); }

keldoReader *keldoReaderCreateWithFunctions(keldoReplyObjectFunctions *fn) {
    // Zeroed memory lets the oom path hand a half-built reader to keldoReaderFree.
    auto *r = (keldoReader *)tl_calloc(1, sizeof(keldoReader));
    if (r == nullptr) return nullptr;
    r->buf = tl_sdsempty();
    if (r->buf == nullptr) goto oom;
    r->task = (keldoReadTask **)tl_calloc(kTaskGrowth, sizeof(*r->task));
    if (r->task == nullptr) goto oom;
    for (; r->tasks < kTaskGrowth; r->tasks++) {
        r->task[r->tasks] = (keldoReadTask *)tl_calloc(1, sizeof(**r->task));
        if (r->task[r->tasks] == nullptr) goto oom;
    }
    // The table is kept by pointer, not copied, so it must outlive the reader.
    r->fn = fn;
    r->maxbuf = KELDO_READER_MAX_BUF;
    r->maxelements = KELDO_READER_MAX_ARRAY_ELEMENTS;
    // Zero would mean a top-level reply in progress; -1 makes the first keldoReaderGetReply set up
    // task 0.
    r->ridx = -1;
    return r;
oom:
    keldoReaderFree(r);
    return nullptr;
}

void keldoReaderFree(keldoReader *r) {
    if (r == nullptr) return;
    if (r->reply != nullptr && r->fn && r->fn->freeObject) r->fn->freeObject(r->reply);
    if (r->task) {
        // A failed growth may leave the last slots unset; they are NULL or valid.
        for (int i = 0; i < r->tasks; i++) tl_free(r->task[i]);
        tl_free(r->task);
    }
    tl_sdsfree(r->buf);
    tl_free(r);
}

int keldoReaderFeed(keldoReader *r, const char *buf, size_t len) {
    if (r->err) return KELDO_ERR;
    if (buf == nullptr || len < 1) return KELDO_OK;
    // Give back an idle buffer with too much spare room.
    if (r->len == 0 && r->maxbuf != 0 && tl_sdsavail(r->buf) > r->maxbuf) {
        // The replacement is made before the old buffer is released, so a failed allocation still
        // leaves a valid buffer for the error path to free.
        tl_sds empty = tl_sdsempty();
        if (empty == nullptr) {
            __keldoReaderSetErrorOOM(r);
            return KELDO_ERR;
        }
        tl_sdsfree(r->buf);
        r->buf = empty;
        r->pos = 0;
    }
    // Appending may give back a different buffer, which is why the reader keeps its position as an
    // offset and not as a pointer.
    tl_sds newbuf = tl_sdscatlen(r->buf, buf, len);
    if (newbuf == nullptr) {
        __keldoReaderSetErrorOOM(r);
        return KELDO_ERR;
    }
    r->buf = newbuf;
    r->len = tl_sdslen(r->buf);
    return KELDO_OK;
}

int keldoReaderGetReply(keldoReader *r, void **reply) {
    if (reply != nullptr) *reply = nullptr;
    if (r->err) return KELDO_ERR;
    if (r->len == 0) return KELDO_OK;
    // Starts a new reply only when idle; otherwise the task stack of the unfinished one is picked
    // up where the last call stopped.
    if (r->ridx == -1) {
        resetTask(r, 0, -1, nullptr);
        r->ridx = 0;
    }
    // Stops when a reply is complete, when input runs short or on an error. Further replies
    // already buffered stay there for the next calls.
    while (r->ridx >= 0) {
        if (processItem(r) <= 0) break;
    }
    if (r->err) return KELDO_ERR;
    // Waiting for 1024 consumed bytes avoids moving the rest after each small reply. With pos 1500
    // and len 1600, 100 bytes remain and pos restarts at 0. This is fine in mid-reply too, as
    // tasks hold no buffer pointers.
    if (r->pos >= kCompactAfter) {
        tl_sdsrange(r->buf, (ssize_t)r->pos, -1);
        r->pos = 0;
        r->len = tl_sdslen(r->buf);
    }
    // Errors have returned above, so -1 here means a complete reply. A caller that passes no reply
    // pointer has it released instead.
    if (r->ridx == -1) {
        if (reply != nullptr) {
            *reply = r->reply;
        } else if (r->reply != nullptr && r->fn && r->fn->freeObject) {
            r->fn->freeObject(r->reply);
        }
        // The reader gives up ownership; otherwise a later error or keldoReaderFree would release
        // the object a second time.
        r->reply = nullptr;
    }
    return KELDO_OK;
}
