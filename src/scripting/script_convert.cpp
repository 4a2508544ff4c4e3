// Conversions between replies and script values: a reply in the KWP wire
// text becomes one interpreter value (kwpToLuaType), and the value a script
// returns becomes a reply in the calling client's protocol
// (luaReplyToKeldoReply; luaReplyToKeldoReplyInTime under the script's time
// limit). Errors and statuses travel as tables with a string field `err` or
// `ok`.
//
// The reply text handed to kwpToLuaType was produced by the server itself
// into the script client's buffers: it is complete, NUL-terminated, and
// every header line ends with CR LF.

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/rax.h"
#include "foundation/util.h"
#include "scripting/script_internal.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

// Longest double text parsed; longer ones convert to 0.
#define KWP_DOUBLE_MAX_LEN 5120

// ---------------------------------------------------------------------------
// Reply text -> interpreter value.

// The number of a header line starting at reply (its type byte first);
// *next gets the position after the header's CR LF.
static long long headerNumber(char *reply, char **next) {
    char *cr = strchr(reply + 1, '\r');
    long long value = 0;
    string2ll(reply + 1, (size_t)(cr - reply - 1), &value);
    *next = cr + 2;
    return value;
}

static void ensureStack(lua_State *lua, int room) {
    if (!lua_checkstack(lua, room)) serverPanic("lua stack limit reach when parsing keldo.call reply");
}

// Pushes {field = the text of the line after the type byte}.
static char *pushLineTable(lua_State *lua, char *reply, const char *field) {
    char *cr = strchr(reply + 1, '\r');
    lua_newtable(lua);
    lua_pushstring(lua, field);
    lua_pushlstring(lua, reply + 1, (size_t)(cr - reply - 1));
    lua_settable(lua, -3);
    return cr + 2;
}

static char *pushAggregate(lua_State *lua, char *reply) {
    char *p;
    long long count = headerNumber(reply, &p);
    if (count == -1) {
        lua_pushboolean(lua, 0);
        return p;
    }
    lua_newtable(lua);
    for (long long j = 0; j < count; j++) {
        lua_pushnumber(lua, (lua_Number)(j + 1));
        p = kwpToLuaType(lua, p);
        lua_settable(lua, -3);
    }
    return p;
}

// {map = {k = v, ...}} or {set = {member = true, ...}}.
static char *pushWrapped(lua_State *lua, char *reply, int is_map) {
    char *p;
    long long count = headerNumber(reply, &p);
    lua_newtable(lua);
    lua_pushstring(lua, is_map ? "map" : "set");
    lua_newtable(lua);
    for (long long j = 0; j < count; j++) {
        p = kwpToLuaType(lua, p);
        if (is_map) {
            p = kwpToLuaType(lua, p);
        } else {
            ensureStack(lua, 1);
            lua_pushboolean(lua, 1);
        }
        // A nil key cannot be stored: the pair is dropped.
        if (lua_isnil(lua, -2)) {
            lua_pop(lua, 2);
            continue;
        }
        lua_settable(lua, -3);
    }
    lua_settable(lua, -3);
    return p;
}

static char *pushDouble(lua_State *lua, char *reply) {
    char *cr = strchr(reply + 1, '\r');
    size_t len = (size_t)(cr - reply - 1);
    double d = 0;
    if (len <= KWP_DOUBLE_MAX_LEN) {
        char buf[KWP_DOUBLE_MAX_LEN + 1];
        memcpy(buf, reply + 1, len);
        buf[len] = '\0';
        d = strtod(buf, NULL);
    }
    lua_newtable(lua);
    lua_pushstring(lua, "double");
    lua_pushnumber(lua, d);
    lua_settable(lua, -3);
    return cr + 2;
}

// A length-prefixed payload ("$", "=", "!"): its bytes and the position
// after them; NULL bytes for the length -1.
static char *bulkPayload(char *reply, const char **bytes, size_t *len) {
    char *p;
    long long n = headerNumber(reply, &p);
    if (n < 0) {
        *bytes = NULL;
        *len = 0;
        return p;
    }
    *bytes = p;
    *len = (size_t)n;
    return p + n + 2;
}

char *kwpToLuaType(lua_State *lua, char *reply) {
    ensureStack(lua, 5);
    const char *bytes;
    size_t len;
    char *p;
    switch (*reply) {
        case ':': lua_pushnumber(lua, (lua_Number)headerNumber(reply, &p)); return p;
        case '$':
            p = bulkPayload(reply, &bytes, &len);
            if (bytes)
                lua_pushlstring(lua, bytes, len);
            else
                lua_pushboolean(lua, 0);
            return p;
        case '+': return pushLineTable(lua, reply, "ok");
        case '-': return pushLineTable(lua, reply, "err");
        case '*': return pushAggregate(lua, reply);
        case '%': return pushWrapped(lua, reply, 1);
        case '~': return pushWrapped(lua, reply, 0);
        case '_': lua_pushnil(lua); return strchr(reply, '\r') + 2;
        case '#': lua_pushboolean(lua, reply[1] == 't'); return strchr(reply, '\r') + 2;
        case ',': return pushDouble(lua, reply);

        // The remaining protocol-3 kinds have no script form of their own.
        // Verbatim text: its payload without the "txt:" format prefix.
        case '=':
            p = bulkPayload(reply, &bytes, &len);
            if (bytes && len >= 4) {
                lua_pushlstring(lua, bytes + 4, len - 4);
            } else if (bytes) {
                lua_pushlstring(lua, bytes, len);
            } else {
                lua_pushboolean(lua, 0);
            }
            return p;
        // Big number: its digits as a string.
        case '(': {
            char *cr = strchr(reply + 1, '\r');
            lua_pushlstring(lua, reply + 1, (size_t)(cr - reply - 1));
            return cr + 2;
        }
        // Blob error: an error table.
        case '!':
            p = bulkPayload(reply, &bytes, &len);
            lua_newtable(lua);
            lua_pushstring(lua, "err");
            lua_pushlstring(lua, bytes ? bytes : "", len);
            lua_settable(lua, -3);
            return p;
        // Push data: like an array.
        case '>': return pushAggregate(lua, reply);
        // Attributes describe the reply that follows: skipped.
        case '|': {
            long long count = headerNumber(reply, &p);
            for (long long j = 0; j < count * 2; j++) {
                p = kwpToLuaType(lua, p);
                lua_pop(lua, 1);
            }
            return kwpToLuaType(lua, p);
        }
        default: {
            // Unknown: nil, and on to the next line.
            lua_pushnil(lua);
            char *cr = strchr(reply, '\r');
            return cr ? cr + 2 : reply + strlen(reply);
        }
    }
}

// ---------------------------------------------------------------------------
// Interpreter value -> reply.

// The time limit of a conversion (luaReplyToKeldoReplyInTime): a value, or
// kConvertBytes bytes of a string, an error or a status text, is one unit;
// every `period` units `check` runs, and once it asked to stop every value
// still to convert is popped unconverted. check is NULL outside such a
// conversion. `errors` counts the error replies it added and counted, per
// code (code -> count), to take them back with the replies (made at the
// first; without memory for it they stay counted).
static const size_t kConvertBytes = 64;
static struct {
    int (*check)(void);
    long period;
    long left; // units until the next check
    int stopped;
    rax *errors;
} conversion;

// Charges the bytes of a text the conversion copied.
static inline void conversionCharge(size_t len) {
    if (conversion.check) conversion.left -= (long)(len / kConvertBytes);
}

// Adds text (formatted already, the caller's) as an error reply, as
// addReplyErrorFormat does; a counted one is remembered by its code while
// the conversion may still be taken back.
static void addConvertedError(client *c, sds text) {
    if (!addReplyErrorText(c, text) || conversion.check == NULL) return;
    if (conversion.errors == NULL && (conversion.errors = raxNew()) == NULL) return;
    size_t codelen;
    const char *code = errorReplyCode(text, sdslen(text), &codelen);
    void *count = raxFind(conversion.errors, (unsigned char *)code, codelen);
    if (count == raxNotFound) count = NULL;
    raxInsert(conversion.errors, (unsigned char *)code, codelen, (void *)((uintptr_t)count + 1), NULL);
}

// Counts one value; true when the conversion stops. (A string's bytes are
// counted where it is converted.)
static inline bool conversionStops(void) {
    if (conversion.check == NULL) return false;
    if (--conversion.left <= 0) {
        conversion.left = conversion.period;
        if (!conversion.stopped && conversion.check()) conversion.stopped = 1;
    }
    return conversion.stopped;
}

// Reads t[field] of the table on top of the stack without metamethods and
// leaves it on the stack; returns its type.
static int rawField(lua_State *lua, const char *field) {
    lua_pushstring(lua, field);
    lua_rawget(lua, -2);
    return lua_type(lua, -1);
}

// A number as a 64-bit integer, truncated toward zero; values beyond the
// range saturate and NaN gives 0.
static long long numberToLongLong(lua_Number n) {
    if (std::isnan(n)) return 0;
    if (n >= 9223372036854775807.0) return LLONG_MAX;
    if (n <= -9223372036854775808.0) return LLONG_MIN;
    return (long long)n;
}

static void tableToReply(client *c, lua_State *lua) {
    if (rawField(lua, "err") == LUA_TSTRING) {
        // The text's first word is the error code.
        size_t len;
        sds text = sdscat(sdsnewlen("-", 1), lua_tolstring(lua, -1, &len));
        addConvertedError(c, text);
        conversionCharge(len);
        sdsfree(text);
        lua_pop(lua, 1);
        return;
    }
    lua_pop(lua, 1);

    if (rawField(lua, "ok") == LUA_TSTRING) {
        size_t len;
        const char *ok = lua_tolstring(lua, -1, &len);
        sds status = sdsnewlen(ok, len);
        sdsmapchars(status, "\r\n", "  ", 2);
        addReplyStatusLength(c, status, sdslen(status));
        conversionCharge(len);
        sdsfree(status);
        lua_pop(lua, 1);
        return;
    }
    lua_pop(lua, 1);

    if (rawField(lua, "double") == LUA_TNUMBER) {
        addReplyDouble(c, lua_tonumber(lua, -1));
        lua_pop(lua, 1);
        return;
    }
    lua_pop(lua, 1);

    if (rawField(lua, "map") == LUA_TTABLE) {
        long len = 0;
        void *deferred = addReplyDeferredLen(c);
        lua_pushnil(lua);
        while (lua_next(lua, -2)) {
            lua_pushvalue(lua, -2); // a copy of the key: the original stays for lua_next
            luaReplyToKeldoReply(c, lua);
            luaReplyToKeldoReply(c, lua);
            len++;
            if (conversion.stopped) {
                lua_pop(lua, 1); // the key
                break;
            }
        }
        setDeferredMapLen(c, deferred, len);
        lua_pop(lua, 1);
        return;
    }
    lua_pop(lua, 1);

    if (rawField(lua, "set") == LUA_TTABLE) {
        long len = 0;
        void *deferred = addReplyDeferredLen(c);
        lua_pushnil(lua);
        while (lua_next(lua, -2)) {
            lua_pop(lua, 1); // the value is ignored
            lua_pushvalue(lua, -1);
            luaReplyToKeldoReply(c, lua);
            len++;
            if (conversion.stopped) {
                lua_pop(lua, 1); // the key
                break;
            }
        }
        setDeferredSetLen(c, deferred, len);
        lua_pop(lua, 1);
        return;
    }
    lua_pop(lua, 1);

    long len = 0;
    void *deferred = addReplyDeferredLen(c);
    for (int j = 1;; j++) {
        lua_rawgeti(lua, -1, j);
        if (lua_isnil(lua, -1)) {
            lua_pop(lua, 1);
            break;
        }
        luaReplyToKeldoReply(c, lua);
        len++;
        if (conversion.stopped) break;
    }
    setDeferredArrayLen(c, deferred, len);
}

void luaReplyToKeldoReply(client *c, lua_State *lua) {
    if (conversionStops()) {
        lua_pop(lua, 1);
        return;
    }
    if (!lua_checkstack(lua, 4)) {
        sds text = sdsnew("reached lua stack limit");
        addConvertedError(c, text);
        sdsfree(text);
        lua_pop(lua, 1);
        return;
    }
    switch (lua_type(lua, -1)) {
        case LUA_TSTRING: {
            size_t len;
            const char *s = lua_tolstring(lua, -1, &len);
            addReplyBulkCBuffer(c, s, len);
            conversionCharge(len);
            break;
        }
        case LUA_TBOOLEAN:
            if (server.lua_client->kwp == 2) {
                if (lua_toboolean(lua, -1))
                    addReply(c, shared.cone);
                else
                    addReplyNull(c);
            } else {
                addReplyBool(c, lua_toboolean(lua, -1));
            }
            break;
        case LUA_TNUMBER: addReplyLongLong(c, numberToLongLong(lua_tonumber(lua, -1))); break;
        case LUA_TTABLE: tableToReply(c, lua); break;
        default: addReplyNull(c); break;
    }
    lua_pop(lua, 1);
}

// A position in a client's output: discardRepliesAfterMark takes back every
// byte added after it, deferred lengths included, and the error texts kept
// on the client for counting later. Between the two nothing of the output is
// written to the connection (the caller of a busy script is protected) and
// nothing before the mark changes.
struct ReplyMark {
    int bufpos;
    unsigned long blocks;
    size_t tail_used;
    unsigned long deferred_errors;
};

static void markClientReply(client *c, ReplyMark *mark) {
    listNode *ln = listLast(c->reply);
    clientReplyBlock *tail = ln ? (clientReplyBlock *)listNodeValue(ln) : NULL;
    mark->bufpos = c->bufpos;
    mark->blocks = listLength(c->reply);
    mark->tail_used = tail ? tail->used : 0;
    mark->deferred_errors = c->deferred_reply_errors ? listLength(c->deferred_reply_errors) : 0;
}

static void discardRepliesAfterMark(client *c, const ReplyMark *mark) {
    // Blocks and placeholders added since; then the bytes the last block
    // took (a deferred length may have gone there; trimming may have shrunk
    // it to what it held at the mark, never below).
    while (listLength(c->reply) > mark->blocks) {
        listNode *ln = listLast(c->reply);
        clientReplyBlock *block = (clientReplyBlock *)listNodeValue(ln);
        if (block) c->reply_bytes -= block->size;
        listDelNode(c->reply, ln);
    }
    listNode *ln = listLast(c->reply);
    clientReplyBlock *tail = ln ? (clientReplyBlock *)listNodeValue(ln) : NULL;
    if (tail) tail->used = mark->tail_used;
    c->bufpos = mark->bufpos;
    while (c->deferred_reply_errors && listLength(c->deferred_reply_errors) > mark->deferred_errors)
        listDelNode(c->deferred_reply_errors, listLast(c->deferred_reply_errors));
}

// Takes back the error replies of a conversion that were counted.
static void uncountConvertedErrors(rax *errors) {
    raxIterator ri;
    raxStart(&ri, errors);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) uncountErrorReplies((const char *)ri.key, ri.key_len, (long long)(uintptr_t)ri.data);
    raxStop(&ri);
}

int luaReplyToKeldoReplyInTime(client *c, lua_State *lua, int (*check)(void), long period) {
    ReplyMark mark;
    markClientReply(c, &mark);
    conversion.check = check;
    conversion.period = period;
    conversion.left = period;
    conversion.stopped = 0;
    conversion.errors = NULL;
    luaReplyToKeldoReply(c, lua);
    int stopped = conversion.stopped;
    rax *errors = conversion.errors;
    conversion.check = NULL;
    conversion.stopped = 0;
    conversion.errors = NULL;
    if (stopped) discardRepliesAfterMark(c, &mark);
    if (errors) {
        if (stopped) uncountConvertedErrors(errors);
        raxFree(errors);
    }
    return !stopped;
}

// ---------------------------------------------------------------------------
// Error tables.

void luaPushError(lua_State *lua, const char *msg) {
    if (ldb.active && ldb.step) ldbLog(sdscatprintf(sdsempty(), "<error> %s", msg));

    lua_Debug dbg;
    lua_newtable(lua);
    lua_pushstring(lua, "err");
    // Level 1 is the script code that called into the API.
    if (lua_getstack(lua, 1, &dbg) && lua_getinfo(lua, "nSl", &dbg)) {
        sds text = sdscatprintf(sdsempty(), "%s: %d: %s", dbg.source, dbg.currentline, msg);
        lua_pushlstring(lua, text, sdslen(text));
        sdsfree(text);
    } else {
        lua_pushstring(lua, msg);
    }
    lua_settable(lua, -3);
}

int luaRaiseError(lua_State *lua) {
    lua_pushstring(lua, "err");
    lua_gettable(lua, -2);
    return lua_error(lua);
}
