// The script module kpack: MessagePack encoding and decoding of interpreter
// values (kpack.pack, kpack.unpack, kpack.unpack_one, kpack.unpack_limit).
//
// The encoder writes nil, booleans, integers, float 32/64, str, array and
// map; the decoder reads those and refuses bin and ext. Numbers and lengths
// are big-endian. Tables nested 16 deep are written as nil.
//
// Every value encoded or decoded counts against the interpreter's count
// hook (the script time limit) as an instruction would: a table shared by
// many others encodes once per reference, and one header can ask for four
// billion elements, so both can run long inside this C code.
//
// Errors raise through longjmp: nothing with a destructor lives here. The
// encode buffer is a userdata with a finalizer, so an error in the middle of
// an encoding leaves nothing behind.

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "scripting/lua.h"
#include "scripting/scripting.h"

namespace {

const int kMaxNesting = 16;
const char kBufferMeta[] = "kpack.buffer";
// Values counted before each charge of the count hook.
const int kWorkBatch = 256;

// Counts one value; every kWorkBatch values the count hook is charged (it
// may raise).
inline void countValue(lua_State *L, int *budget) {
    if (--*budget == 0) {
        *budget = kWorkBatch;
        lua_chargehook(L, kWorkBatch);
    }
}

// The encode buffer: memory from the interpreter's allocator.
struct mp_buf {
    lua_State *L;
    unsigned char *data;
    size_t len;  // bytes used
    size_t free; // bytes allocated beyond len
    int budget;  // values until the next charge of the count hook
};

void *mpRealloc(lua_State *L, void *target, size_t osize, size_t nsize) {
    void *ud;
    lua_Alloc alloc = lua_getallocf(L, &ud);
    return alloc(ud, target, osize, nsize);
}

void mpBufFree(mp_buf *buf) {
    if (buf->data) mpRealloc(buf->L, buf->data, buf->len + buf->free, 0);
    buf->data = NULL;
    buf->len = buf->free = 0;
}

int mpBufGc(lua_State *L) {
    mpBufFree((mp_buf *)lua_touserdata(L, 1));
    return 0;
}

// A new empty buffer, left on top of the stack.
mp_buf *mpBufNew(lua_State *L) {
    mp_buf *buf = (mp_buf *)lua_newuserdata(L, sizeof(mp_buf));
    buf->L = L;
    buf->data = NULL;
    buf->len = buf->free = 0;
    buf->budget = kWorkBatch;
    if (luaL_newmetatable(L, kBufferMeta)) {
        lua_pushcfunction(L, mpBufGc);
        lua_setfield(L, -2, "__gc");
    }
    lua_setmetatable(L, -2);
    return buf;
}

void mpBufAppend(mp_buf *buf, const unsigned char *s, size_t len) {
    if (buf->free < len) {
        size_t newsize;
        if (__builtin_add_overflow(buf->len, len, &newsize) || __builtin_mul_overflow(newsize, 2, &newsize))
            abort(); // no string can be this long
        void *data = mpRealloc(buf->L, buf->data, buf->len + buf->free, newsize);
        // The interpreter's own memory error, as for any other failed
        // allocation of the script (the host then gives memory back).
        if (data == NULL) lua_memerror(buf->L);
        buf->data = (unsigned char *)data;
        buf->free = newsize - buf->len;
    }
    memcpy(buf->data + buf->len, s, len);
    buf->len += len;
    buf->free -= len;
}

void putBigEndian(unsigned char *out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) out[i] = (unsigned char)(v >> (8 * (bytes - 1 - i)));
}

// A type byte followed by bytes big-endian bytes of v.
void mpAppendTyped(mp_buf *buf, unsigned char type, uint64_t v, int bytes) {
    unsigned char b[9];
    b[0] = type;
    putBigEndian(b + 1, v, bytes);
    mpBufAppend(buf, b, (size_t)bytes + 1);
}

void mpEncodeBytes(mp_buf *buf, const unsigned char *s, size_t len) {
    if (len < 32) {
        unsigned char hdr = (unsigned char)(0xa0 | len);
        mpBufAppend(buf, &hdr, 1);
    } else if (len <= 0xff) {
        mpAppendTyped(buf, 0xd9, len, 1);
    } else if (len <= 0xffff) {
        mpAppendTyped(buf, 0xda, len, 2);
    } else {
        mpAppendTyped(buf, 0xdb, len, 4);
    }
    mpBufAppend(buf, s, len);
}

void mpEncodeInt(mp_buf *buf, int64_t v) {
    if (v >= 0) {
        uint64_t u = (uint64_t)v;
        if (u <= 127) {
            unsigned char b = (unsigned char)u;
            mpBufAppend(buf, &b, 1);
        } else if (u <= 0xff) {
            mpAppendTyped(buf, 0xcc, u, 1);
        } else if (u <= 0xffff) {
            mpAppendTyped(buf, 0xcd, u, 2);
        } else if (u <= 0xffffffffULL) {
            mpAppendTyped(buf, 0xce, u, 4);
        } else {
            mpAppendTyped(buf, 0xcf, u, 8);
        }
    } else {
        if (v >= -32) {
            unsigned char b = (unsigned char)(uint8_t)(int8_t)v;
            mpBufAppend(buf, &b, 1);
        } else if (v >= -128) {
            mpAppendTyped(buf, 0xd0, (uint64_t)v, 1);
        } else if (v >= -32768) {
            mpAppendTyped(buf, 0xd1, (uint64_t)v, 2);
        } else if (v >= -2147483648LL) {
            mpAppendTyped(buf, 0xd2, (uint64_t)v, 4);
        } else {
            mpAppendTyped(buf, 0xd3, (uint64_t)v, 8);
        }
    }
}

void mpEncodeDouble(mp_buf *buf, double d) {
    float f = (float)d;
    if ((double)f == d) {
        uint32_t bits;
        memcpy(&bits, &f, sizeof(bits));
        mpAppendTyped(buf, 0xca, bits, 4);
    } else {
        uint64_t bits;
        memcpy(&bits, &d, sizeof(bits));
        mpAppendTyped(buf, 0xcb, bits, 8);
    }
}

void mpEncodeHeader(mp_buf *buf, size_t n, unsigned char fix, unsigned char t16, unsigned char t32) {
    if (n <= 15) {
        unsigned char b = (unsigned char)(fix | n);
        mpBufAppend(buf, &b, 1);
    } else if (n <= 0xffff) {
        mpAppendTyped(buf, t16, n, 2);
    } else {
        mpAppendTyped(buf, t32, n, 4);
    }
}

void mpEncodeValue(lua_State *L, mp_buf *buf, int level);

// True when every key is a positive whole number fitting 32 bits and the
// largest key equals the number of keys (no holes). The table is on top.
bool tableIsArray(lua_State *L) {
    double count = 0, max = 0;
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pop(L, 1); // the value
        if (lua_type(L, -1) != LUA_TNUMBER) {
            lua_pop(L, 1);
            return false;
        }
        double n = lua_tonumber(L, -1);
        if (!(n > 0 && n <= INT_MAX && n == (double)(int32_t)n)) {
            lua_pop(L, 1);
            return false;
        }
        if (n > max) max = n;
        count++;
    }
    return max == count;
}

void mpEncodeTable(lua_State *L, mp_buf *buf, int level) {
    if (tableIsArray(L)) {
        size_t n = lua_objlen(L, -1);
        mpEncodeHeader(buf, n, 0x90, 0xdc, 0xdd);
        luaL_checkstack(L, 1, "in function mp_encode_lua_table_as_array");
        for (size_t j = 1; j <= n; j++) {
            lua_pushnumber(L, (lua_Number)j);
            lua_gettable(L, -2);
            mpEncodeValue(L, buf, level + 1);
        }
        return;
    }
    luaL_checkstack(L, 3, "in function mp_encode_lua_table_as_map");
    size_t len = 0;
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pop(L, 1);
        len++;
    }
    mpEncodeHeader(buf, len, 0x80, 0xde, 0xdf);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        lua_pushvalue(L, -2);             // a copy of the key, consumed below
        mpEncodeValue(L, buf, level + 1); // the key
        mpEncodeValue(L, buf, level + 1); // the value; the key stays for lua_next
    }
}

// Encodes the value on top of the stack and pops it.
void mpEncodeValue(lua_State *L, mp_buf *buf, int level) {
    static const unsigned char kNil = 0xc0, kFalse = 0xc2, kTrue = 0xc3;
    countValue(L, &buf->budget);
    switch (lua_type(L, -1)) {
        case LUA_TSTRING: {
            size_t len;
            const char *s = lua_tolstring(L, -1, &len);
            mpEncodeBytes(buf, (const unsigned char *)s, len);
            break;
        }
        case LUA_TBOOLEAN: mpBufAppend(buf, lua_toboolean(L, -1) ? &kTrue : &kFalse, 1); break;
        case LUA_TNUMBER: {
            double n = lua_tonumber(L, -1);
            // Whole numbers within 64 bits take the integer forms.
            if (std::isfinite(n) && n >= -9223372036854775808.0 && n < 9223372036854775808.0 &&
                n == (double)(int64_t)n)
                mpEncodeInt(buf, (int64_t)n);
            else
                mpEncodeDouble(buf, n);
            break;
        }
        case LUA_TTABLE:
            if (level == kMaxNesting)
                mpBufAppend(buf, &kNil, 1);
            else
                mpEncodeTable(L, buf, level);
            break;
        default: mpBufAppend(buf, &kNil, 1); break;
    }
    lua_pop(L, 1);
}

int mpPack(lua_State *L) {
    int nargs = lua_gettop(L);
    if (nargs == 0) return luaL_argerror(L, 0, "MessagePack pack needs input.");
    if (!lua_checkstack(L, nargs)) return luaL_argerror(L, 0, "Too many arguments for MessagePack pack.");
    mp_buf *buf = mpBufNew(L); // at nargs + 1, below the pieces
    for (int i = 1; i <= nargs; i++) {
        luaL_checkstack(L, 1, "in function mp_check");
        lua_pushvalue(L, i);
        mpEncodeValue(L, buf, 0);
        lua_pushlstring(L, (const char *)buf->data, buf->len);
        // Emptied, its memory kept for the next argument.
        buf->free += buf->len;
        buf->len = 0;
    }
    mpBufFree(buf); // the userdata itself is collected later
    lua_concat(L, nargs);
    return 1;
}

// The decode cursor.
struct mp_cur {
    const unsigned char *p;
    size_t left;
    int err;    // 0 none, 1 missing bytes, 2 bad format
    int budget; // values until the next charge of the count hook
};
const int kErrMissing = 1, kErrFormat = 2;

uint64_t getBigEndian(const unsigned char *p, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | p[i];
    return v;
}

// True when n bytes remain; else marks the cursor.
bool need(mp_cur *c, size_t n) {
    if (c->left < n) {
        c->err = kErrMissing;
        return false;
    }
    return true;
}

void consume(mp_cur *c, size_t n) {
    c->p += n;
    c->left -= n;
}

void mpDecodeValue(lua_State *L, mp_cur *c);

void mpDecodeArray(lua_State *L, mp_cur *c, uint64_t n) {
    lua_newtable(L); // no pre-sizing: the count is not trusted
    for (uint64_t i = 1; i <= n; i++) {
        lua_pushnumber(L, (lua_Number)i);
        mpDecodeValue(L, c);
        if (c->err) {
            lua_pop(L, 1);
            return;
        }
        lua_settable(L, -3);
    }
}

void mpDecodeMap(lua_State *L, mp_cur *c, uint64_t n) {
    lua_newtable(L);
    for (uint64_t i = 0; i < n; i++) {
        mpDecodeValue(L, c);
        if (c->err) return;
        mpDecodeValue(L, c);
        if (c->err) {
            lua_pop(L, 1);
            return;
        }
        lua_settable(L, -3);
    }
}

void mpDecodeString(lua_State *L, mp_cur *c, size_t header, size_t len) {
    if (!need(c, header + len)) return;
    lua_pushlstring(L, (const char *)c->p + header, len);
    consume(c, header + len);
}

// Decodes one value at the cursor and pushes it; on error pushes nothing
// (or a partial table) and sets c->err.
void mpDecodeValue(lua_State *L, mp_cur *c) {
    countValue(L, &c->budget);
    if (c->left == 0) {
        c->err = kErrMissing;
        return;
    }
    luaL_checkstack(L, 1, "too many return values at once; use unpack_one or unpack_limit instead.");
    unsigned char t = c->p[0];
    if (t <= 0x7f) {
        lua_pushnumber(L, t);
        consume(c, 1);
    } else if (t <= 0x8f) {
        consume(c, 1);
        mpDecodeMap(L, c, t & 0x0f);
    } else if (t <= 0x9f) {
        consume(c, 1);
        mpDecodeArray(L, c, t & 0x0f);
    } else if (t <= 0xbf) {
        mpDecodeString(L, c, 1, t & 0x1f);
    } else if (t >= 0xe0) {
        lua_pushnumber(L, (int8_t)t);
        consume(c, 1);
    } else {
        switch (t) {
            case 0xc0:
                lua_pushnil(L);
                consume(c, 1);
                break;
            case 0xc2:
            case 0xc3:
                lua_pushboolean(L, t == 0xc3);
                consume(c, 1);
                break;
            case 0xca: {
                if (!need(c, 5)) return;
                uint32_t bits = (uint32_t)getBigEndian(c->p + 1, 4);
                float f;
                memcpy(&f, &bits, sizeof(f));
                lua_pushnumber(L, f);
                consume(c, 5);
                break;
            }
            case 0xcb: {
                if (!need(c, 9)) return;
                uint64_t bits = getBigEndian(c->p + 1, 8);
                double d;
                memcpy(&d, &bits, sizeof(d));
                lua_pushnumber(L, d);
                consume(c, 9);
                break;
            }
            case 0xcc:
            case 0xcd:
            case 0xce: {
                int bytes = t == 0xcc ? 1 : t == 0xcd ? 2 : 4;
                if (!need(c, 1 + (size_t)bytes)) return;
                lua_pushnumber(L, (lua_Number)getBigEndian(c->p + 1, bytes));
                consume(c, 1 + (size_t)bytes);
                break;
            }
            case 0xcf:
            case 0xd3: {
                if (!need(c, 9)) return;
                lua_pushnumber(L, (lua_Number)(int64_t)getBigEndian(c->p + 1, 8));
                consume(c, 9);
                break;
            }
            case 0xd0:
                if (!need(c, 2)) return;
                lua_pushnumber(L, (int8_t)c->p[1]);
                consume(c, 2);
                break;
            case 0xd1:
                if (!need(c, 3)) return;
                lua_pushnumber(L, (int16_t)getBigEndian(c->p + 1, 2));
                consume(c, 3);
                break;
            case 0xd2:
                if (!need(c, 5)) return;
                lua_pushnumber(L, (int32_t)getBigEndian(c->p + 1, 4));
                consume(c, 5);
                break;
            case 0xd9:
                if (!need(c, 2)) return;
                mpDecodeString(L, c, 2, c->p[1]);
                break;
            case 0xda:
                if (!need(c, 3)) return;
                mpDecodeString(L, c, 3, getBigEndian(c->p + 1, 2));
                break;
            case 0xdb: {
                // The header is consumed first, then the length is required.
                if (!need(c, 5)) return;
                size_t len = getBigEndian(c->p + 1, 4);
                consume(c, 5);
                mpDecodeString(L, c, 0, len);
                break;
            }
            case 0xdc:
            case 0xdd: {
                int bytes = t == 0xdc ? 2 : 4;
                if (!need(c, 1 + (size_t)bytes)) return;
                uint64_t n = getBigEndian(c->p + 1, bytes);
                consume(c, 1 + (size_t)bytes);
                mpDecodeArray(L, c, n);
                break;
            }
            case 0xde:
            case 0xdf: {
                int bytes = t == 0xde ? 2 : 4;
                if (!need(c, 1 + (size_t)bytes)) return;
                uint64_t n = getBigEndian(c->p + 1, bytes);
                consume(c, 1 + (size_t)bytes);
                mpDecodeMap(L, c, n);
                break;
            }
            default: c->err = kErrFormat; break;
        }
    }
}

int mpUnpackFull(lua_State *L, lua_Integer limit, lua_Integer offset) {
    luaL_checktype(L, 1, LUA_TSTRING);
    size_t len;
    const char *s = lua_tolstring(L, 1, &len);
    if (offset < 0 || limit < 0)
        return luaL_error(L, "Invalid request to unpack with offset of %d and limit of %d.", (int)offset,
                          (int)limit);
    if ((size_t)offset > len)
        return luaL_error(L, "Start offset %d greater than input length %d.", (int)offset, (int)len);
    bool decode_all = limit == 0 && offset == 0;
    if (decode_all) limit = INT_MAX;

    mp_cur c = {(const unsigned char *)s + offset, len - (size_t)offset, 0, kWorkBatch};
    int count;
    for (count = 0; c.left > 0 && count < limit; count++) {
        mpDecodeValue(L, &c);
        if (c.err == kErrFormat) return luaL_error(L, "Bad data format in input.");
        if (c.err == kErrMissing) return luaL_error(L, "Missing bytes in input.");
    }
    if (decode_all) return count;
    lua_Integer next = c.left == 0 ? -1 : (lua_Integer)(len - c.left);
    luaL_checkstack(L, 1, "in function mpUnpackFull");
    lua_pushinteger(L, next);
    lua_insert(L, -(count + 1)); // the offset goes before the values
    return count + 1;
}

int mpUnpack(lua_State *L) { return mpUnpackFull(L, 0, 0); }

int mpUnpackOne(lua_State *L) {
    lua_Integer offset = luaL_optinteger(L, 2, 0);
    lua_settop(L, 1);
    return mpUnpackFull(L, 1, offset);
}

int mpUnpackLimit(lua_State *L) {
    lua_Integer limit = luaL_checkinteger(L, 2);
    lua_Integer offset = luaL_optinteger(L, 3, 0);
    lua_settop(L, 1);
    return mpUnpackFull(L, limit, offset);
}

const luaL_Reg kKpackFunctions[] = {{"pack", mpPack},
                                    {"unpack", mpUnpack},
                                    {"unpack_one", mpUnpackOne},
                                    {"unpack_limit", mpUnpackLimit},
                                    {NULL, NULL}};

} // namespace

int luaopen_kpack(lua_State *L) {
    lua_newtable(L);
    luaL_register(L, NULL, kKpackFunctions);
    lua_pushliteral(L, "kpack");
    lua_setfield(L, -2, "_NAME");
    lua_pushliteral(L, "1.0");
    lua_setfield(L, -2, "_VERSION");
    lua_pushliteral(L, "Part of the Keldo server");
    lua_setfield(L, -2, "_COPYRIGHT");
    lua_pushliteral(L, "MessagePack encoding and decoding of script values");
    lua_setfield(L, -2, "_DESCRIPTION");
    lua_pushvalue(L, -1);
    lua_setglobal(L, "kpack");
    return 1;
}
