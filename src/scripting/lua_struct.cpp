// The script module struct: numbers and strings to and from fixed byte
// layouts described by a format string (struct.pack, struct.unpack,
// struct.size).
//
// | option  | meaning                                          | bytes          |
// |---------|--------------------------------------------------|----------------|
// | b / B   | signed / unsigned integer                        | 1              |
// | h / H   | signed / unsigned integer                        | 2              |
// | l / L   | signed / unsigned integer                        | 8              |
// | T       | unsigned integer                                 | 8              |
// | i / I n | signed / unsigned integer of n bytes             | n (4, max 32)  |
// | f / d   | float / double                                   | 4 / 8          |
// | x       | one zero byte                                    | 1              |
// | c n     | n bytes of a string (c0: see pack and unpack)    | n (default 1)  |
// | s       | zero-terminated string                           | variable       |
// | < / >   | little-endian / big-endian from here on          | 0              |
// | ! n     | maximum alignment n (default 8, a power of 2)    | 0              |
// | space   | ignored                                          | 0              |
//
// Errors raise through longjmp: nothing with a destructor lives here.

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "scripting/lua.h"
#include "scripting/scripting.h"

namespace {

const int kMaxIntSize = 32;

struct FormatState {
    bool little; // byte order of the integers and floats
    int align;   // maximum alignment
};

bool isDigit(int c) { return c >= '0' && c <= '9'; }

bool machineIsLittle() {
    const uint16_t one = 1;
    return *(const unsigned char *)&one == 1;
}

// A decimal count after an option, or df when there is none.
int getNum(lua_State *L, const char **fmt, int df) {
    if (!isDigit(**fmt)) return df;
    int a = 0;
    do {
        int digit = *((*fmt)++) - '0';
        if (a > (INT_MAX - digit) / 10) luaL_error(L, "integral size overflow");
        a = a * 10 + digit;
    } while (isDigit(**fmt));
    return a;
}

// The size of option opt; reads its count from *fmt.
size_t optSize(lua_State *L, int opt, const char **fmt) {
    switch (opt) {
        case 'B':
        case 'b': return 1;
        case 'H':
        case 'h': return 2;
        case 'L':
        case 'l':
        case 'T': return 8;
        case 'f': return sizeof(float);
        case 'd': return sizeof(double);
        case 'x': return 1;
        case 'c': return (size_t)getNum(L, fmt, 1);
        case 'i':
        case 'I': {
            int sz = getNum(L, fmt, 4);
            if (sz > kMaxIntSize)
                luaL_error(L, "integral size %d is larger than limit of %d", sz, kMaxIntSize);
            return (size_t)sz;
        }
        default: return 0;
    }
}

// Bytes of padding before an option of the given size at position len.
size_t gap(const FormatState *h, int opt, size_t size, size_t len) {
    if (opt == 'c' || size == 0) return 0;
    size_t m = size < (size_t)h->align ? size : (size_t)h->align;
    if (m <= 1) return 0;
    return (m - (len & (m - 1))) & (m - 1);
}

// The options that only change the state; anything else is an error.
void controlOptions(lua_State *L, int opt, const char **fmt, FormatState *h) {
    switch (opt) {
        case ' ': return;
        case '>': h->little = false; return;
        case '<': h->little = true; return;
        case '!': {
            int a = getNum(L, fmt, 8);
            if (a <= 0 || (a & (a - 1)) != 0) luaL_error(L, "alignment %d is not a power of 2", a);
            h->align = a;
            return;
        }
        default: {
            const char *msg = lua_pushfstring(L, "invalid format option '%c'", opt);
            luaL_argerror(L, 1, msg);
        }
    }
}

void putInteger(lua_State *L, luaL_Buffer *b, int arg, bool little, size_t size) {
    lua_Number n = luaL_checknumber(L, arg);
    // Negative numbers as 64-bit signed, others as 64-bit unsigned; the
    // fraction is cut and values beyond the range saturate.
    uint64_t value;
    if (std::isnan(n))
        value = 0;
    else if (n < 0)
        value = n <= -9223372036854775808.0 ? (uint64_t)INT64_MIN : (uint64_t)(int64_t)n;
    else
        value = n >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)n;
    char buff[kMaxIntSize];
    for (size_t i = 0; i < size; i++) {
        unsigned char byte = i < 8 ? (unsigned char)(value >> (8 * i)) : 0;
        buff[little ? i : size - 1 - i] = (char)byte;
    }
    luaL_addlstring(b, buff, size);
}

// Copies size bytes, reversed when the wanted order is not the machine's.
void copyWithEndian(char *dest, const char *src, size_t size, bool little) {
    if (little == machineIsLittle()) {
        memcpy(dest, src, size);
    } else {
        for (size_t i = 0; i < size; i++) dest[i] = src[size - 1 - i];
    }
}

int bPack(lua_State *L) {
    luaL_Buffer b;
    const char *fmt = luaL_checkstring(L, 1);
    FormatState h = {machineIsLittle(), 1};
    int arg = 2;
    size_t totalsize = 0;
    lua_pushnil(L); // mark to separate arguments from the buffer
    luaL_buffinit(L, &b);
    while (*fmt != '\0') {
        int opt = *fmt++;
        size_t size = optSize(L, opt, &fmt);
        size_t toalign = gap(&h, opt, size, totalsize);
        totalsize += toalign;
        while (toalign-- > 0) luaL_addchar(&b, '\0');
        switch (opt) {
            case 'b':
            case 'B':
            case 'h':
            case 'H':
            case 'l':
            case 'L':
            case 'T':
            case 'i':
            case 'I': putInteger(L, &b, arg++, h.little, size); break;
            case 'x': luaL_addchar(&b, '\0'); break;
            case 'f': {
                float f = (float)luaL_checknumber(L, arg++);
                char buff[sizeof(f)];
                copyWithEndian(buff, (const char *)&f, sizeof(f), h.little);
                luaL_addlstring(&b, buff, sizeof(f));
                break;
            }
            case 'd': {
                double d = luaL_checknumber(L, arg++);
                char buff[sizeof(d)];
                copyWithEndian(buff, (const char *)&d, sizeof(d), h.little);
                luaL_addlstring(&b, buff, sizeof(d));
                break;
            }
            case 'c':
            case 's': {
                size_t l;
                const char *s = luaL_checklstring(L, arg, &l);
                if (size == 0) size = l;
                luaL_argcheck(L, l >= size, arg, "string too short");
                luaL_addlstring(&b, s, size);
                if (opt == 's') {
                    luaL_addchar(&b, '\0');
                    size++;
                }
                arg++;
                break;
            }
            default: controlOptions(L, opt, &fmt, &h);
        }
        totalsize += size;
    }
    luaL_pushresult(&b);
    return 1;
}

lua_Number getInteger(const char *buff, bool little, bool is_signed, size_t size) {
    uint64_t acc = 0;
    if (little) {
        for (size_t i = size; i-- > 0;) acc = (acc << 8) | (unsigned char)buff[i];
    } else {
        for (size_t i = 0; i < size; i++) acc = (acc << 8) | (unsigned char)buff[i];
    }
    if (!is_signed) return (lua_Number)acc;
    if (size < 8 && size > 0) {
        uint64_t sign = (uint64_t)1 << (size * 8 - 1);
        if (acc & sign) acc |= ~(uint64_t)0 << (size * 8); // extend the sign
    }
    // Eight or more bytes: the low 64 bits as a signed value.
    return (lua_Number)(int64_t)acc;
}

int bUnpack(lua_State *L) {
    FormatState h = {machineIsLittle(), 1};
    const char *fmt = luaL_checkstring(L, 1);
    size_t ld;
    const char *data = luaL_checklstring(L, 2, &ld);
    lua_Integer offset = luaL_optinteger(L, 3, 1);
    luaL_argcheck(L, offset > 0, 3, "offset must be 1 or greater");
    size_t pos = (size_t)offset - 1;
    int n = 0; // results pushed
    while (*fmt) {
        int opt = *fmt++;
        size_t size = optSize(L, opt, &fmt);
        pos += gap(&h, opt, size, pos);
        luaL_argcheck(L, size <= ld && pos <= ld - size, 2, "data string too short");
        luaL_checkstack(L, 2, "too many results");
        switch (opt) {
            case 'b':
            case 'B':
            case 'h':
            case 'H':
            case 'l':
            case 'L':
            case 'T':
            case 'i':
            case 'I': {
                bool is_signed = opt >= 'a' && opt <= 'z';
                lua_pushnumber(L, getInteger(data + pos, h.little, is_signed, size));
                n++;
                break;
            }
            case 'x': break;
            case 'f': {
                float f;
                copyWithEndian((char *)&f, data + pos, size, h.little);
                lua_pushnumber(L, f);
                n++;
                break;
            }
            case 'd': {
                double d;
                copyWithEndian((char *)&d, data + pos, size, h.little);
                lua_pushnumber(L, d);
                n++;
                break;
            }
            case 'c': {
                if (size == 0) {
                    if (n == 0 || !lua_isnumber(L, -1)) luaL_error(L, "format 'c0' needs a previous size");
                    lua_Number len = lua_tonumber(L, -1);
                    lua_pop(L, 1);
                    n--;
                    // Checked as a number first: a negative or huge length
                    // never becomes a size.
                    luaL_argcheck(L, len >= 0 && len <= (lua_Number)ld, 2, "data string too short");
                    size = (size_t)len;
                    luaL_argcheck(L, size <= ld && pos <= ld - size, 2, "data string too short");
                }
                lua_pushlstring(L, data + pos, size);
                n++;
                break;
            }
            case 's': {
                const char *e = (const char *)memchr(data + pos, '\0', ld - pos);
                if (e == NULL) luaL_error(L, "unfinished string in data");
                size = (size_t)(e - (data + pos));
                lua_pushlstring(L, data + pos, size);
                n++;
                size++; // the zero byte
                break;
            }
            default: controlOptions(L, opt, &fmt, &h);
        }
        pos += size;
    }
    lua_pushinteger(L, (lua_Integer)pos + 1);
    return n + 1;
}

int bSize(lua_State *L) {
    FormatState h = {machineIsLittle(), 1};
    const char *fmt = luaL_checkstring(L, 1);
    size_t pos = 0;
    while (*fmt) {
        int opt = *fmt++;
        size_t size = optSize(L, opt, &fmt);
        pos += gap(&h, opt, size, pos);
        if (opt == 's')
            luaL_argerror(L, 1, "option 's' has no fixed size");
        else if (opt == 'c' && size == 0)
            luaL_argerror(L, 1, "option 'c0' has no fixed size");
        if (!((opt >= 'a' && opt <= 'z') || (opt >= 'A' && opt <= 'Z') || isDigit(opt)))
            controlOptions(L, opt, &fmt, &h);
        pos += size;
    }
    lua_pushinteger(L, (lua_Integer)pos);
    return 1;
}

const luaL_Reg kStructFunctions[] = {{"pack", bPack}, {"unpack", bUnpack}, {"size", bSize}, {NULL, NULL}};

} // namespace

int luaopen_struct(lua_State *L) {
    luaL_register(L, "struct", kStructFunctions);
    return 1;
}
