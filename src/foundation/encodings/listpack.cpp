// Listpack: see listpack.h for the blob layout.
//
// Element encodings (first byte selects; multi-byte fields little-endian):
//   FIRST BYTE           SIZE        DESCRIPTION
//   0xxxxxxx             1           unsigned integer 0..127
//   10xxxxxx             1+len       string, len 0..63 in the low 6 bits
//   110xxxxx yyyyyyyy    2           signed 13-bit integer (two's complement,
//                                    high 5 bits first, low 8 bits second)
//   1110xxxx yyyyyyyy    2+len       string, 12-bit len (high 4 bits first)
//   0xF0 + 4 bytes       5+len       string, 32-bit len
//   0xF1 + 2 bytes       3           signed 16-bit integer
//   0xF2 + 3 bytes       4           signed 24-bit integer
//   0xF3 + 4 bytes       5           signed 32-bit integer
//   0xF4 + 8 bytes       9           signed 64-bit integer
//   0xF5..0xFE                       invalid
//   0xFF                 1           terminator (not an element)
//
// Backlen: the size L of encoding plus data, in 1..5 bytes after the data.
// L is split in 7-bit groups, most significant group first with bit 7
// clear, every following byte with bit 7 set; the last byte holds the 7 low
// bits, so the field is read from right to left:
//   L < 128: 1 byte; L < 16383: 2; L < 2097151: 3; L <= 268435454: 4; else 5.
#include "foundation/encodings/listpack.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"

#define LP_ENCODING_INT 0
#define LP_ENCODING_STRING 1

#define LP_ENCODING_7BIT_UINT 0
#define LP_ENCODING_7BIT_UINT_MASK 0x80
#define LP_ENCODING_IS_7BIT_UINT(byte) (((byte)&LP_ENCODING_7BIT_UINT_MASK) == LP_ENCODING_7BIT_UINT)

#define LP_ENCODING_6BIT_STR 0x80
#define LP_ENCODING_6BIT_STR_MASK 0xC0
#define LP_ENCODING_IS_6BIT_STR(byte) (((byte)&LP_ENCODING_6BIT_STR_MASK) == LP_ENCODING_6BIT_STR)

#define LP_ENCODING_13BIT_INT 0xC0
#define LP_ENCODING_13BIT_INT_MASK 0xE0
#define LP_ENCODING_IS_13BIT_INT(byte) (((byte)&LP_ENCODING_13BIT_INT_MASK) == LP_ENCODING_13BIT_INT)

#define LP_ENCODING_12BIT_STR 0xE0
#define LP_ENCODING_12BIT_STR_MASK 0xF0
#define LP_ENCODING_IS_12BIT_STR(byte) (((byte)&LP_ENCODING_12BIT_STR_MASK) == LP_ENCODING_12BIT_STR)

#define LP_ENCODING_32BIT_STR 0xF0
#define LP_ENCODING_16BIT_INT 0xF1
#define LP_ENCODING_24BIT_INT 0xF2
#define LP_ENCODING_32BIT_INT 0xF3
#define LP_ENCODING_64BIT_INT 0xF4

#define LP_ENCODING_6BIT_STR_LEN(p) ((p)[0] & 0x3F)
#define LP_ENCODING_12BIT_STR_LEN(p) ((((uint32_t)(p)[0] & 0xF) << 8) | (uint32_t)(p)[1])
#define LP_ENCODING_32BIT_STR_LEN(p)                                                                         \
    ((uint32_t)(p)[1] | ((uint32_t)(p)[2] << 8) | ((uint32_t)(p)[3] << 16) | ((uint32_t)(p)[4] << 24))

// Header accessors.
static inline uint32_t lpGetTotalBytes(const unsigned char *lp) {
    return (uint32_t)lp[0] | ((uint32_t)lp[1] << 8) | ((uint32_t)lp[2] << 16) | ((uint32_t)lp[3] << 24);
}
static inline uint32_t lpGetNumElements(const unsigned char *lp) {
    return (uint32_t)lp[4] | ((uint32_t)lp[5] << 8);
}
static inline void lpSetTotalBytes(unsigned char *lp, uint32_t v) {
    lp[0] = v & 0xff;
    lp[1] = (v >> 8) & 0xff;
    lp[2] = (v >> 16) & 0xff;
    lp[3] = (v >> 24) & 0xff;
}
static inline void lpSetNumElements(unsigned char *lp, uint32_t v) {
    lp[4] = v & 0xff;
    lp[5] = (v >> 8) & 0xff;
}

// p must lie on an element or the terminator of lp.
#define ASSERT_INTEGRITY(lp, p) serverAssert((p) >= (lp) + LP_HDR_SIZE && (p) < (lp) + lpGetTotalBytes((lp)))
// The element at p, replaced_len bytes long, must end before the terminator.
#define ASSERT_INTEGRITY_LEN(lp, p, replaced_len)                                                            \
    serverAssert((p) >= (lp) + LP_HDR_SIZE && (p) + (replaced_len) < (lp) + lpGetTotalBytes((lp)))

unsigned char *lpNew(size_t capacity) {
    size_t size = capacity > LP_HDR_SIZE + 1 ? capacity : LP_HDR_SIZE + 1;
    unsigned char *lp = (unsigned char *)ztrymalloc(size);
    if (lp == NULL) return NULL;
    lpSetTotalBytes(lp, LP_HDR_SIZE + 1);
    lpSetNumElements(lp, 0);
    lp[LP_HDR_SIZE] = LP_EOF;
    return lp;
}

void lpFree(unsigned char *lp) { zfree(lp); }

unsigned char *lpShrinkToFit(unsigned char *lp) {
    size_t size = lpGetTotalBytes(lp);
    if (size < zmalloc_size(lp)) {
        unsigned char *shrunk = (unsigned char *)ztryrealloc(lp, size);
        if (shrunk) return shrunk;
    }
    return lp;
}

// Strict decimal parse: optional '-', no leading zeros, no "-0", no '+', no
// spaces, within int64. Returns 1 and *value on success.
static int lpStringToInt64(const unsigned char *s, unsigned long slen, int64_t *value) {
    const unsigned char *p = s;
    unsigned long plen = 0;
    int negative = 0;
    uint64_t v;

    if (slen == 0 || slen > 20) return 0; // 20 = length of INT64_MIN's text
    if (slen == 1 && p[0] == '0') {
        *value = 0;
        return 1;
    }
    if (p[0] == '-') {
        negative = 1;
        p++;
        plen++;
        if (plen == slen) return 0;
    }
    if (p[0] >= '1' && p[0] <= '9') {
        v = p[0] - '0';
        p++;
        plen++;
    } else {
        return 0;
    }
    while (plen < slen && p[0] >= '0' && p[0] <= '9') {
        uint64_t d = p[0] - '0';
        if (v > UINT64_MAX / 10) return 0;
        v *= 10;
        if (v > UINT64_MAX - d) return 0;
        v += d;
        p++;
        plen++;
    }
    if (plen < slen) return 0;

    if (negative) {
        if (v > (uint64_t)INT64_MAX + 1) return 0;
        *value = (int64_t)(0 - v); // modular negation; INT64_MIN included
    } else {
        if (v > (uint64_t)INT64_MAX) return 0;
        *value = (int64_t)v;
    }
    return 1;
}

// Chooses the encoding of ele. For an integer, its encoded form is written
// to intenc (9 bytes at most); *enclen gets the size of encoding plus data.
static int lpEncodeGetType(const unsigned char *ele, uint32_t size, unsigned char *intenc, uint64_t *enclen) {
    int64_t v;
    if (lpStringToInt64(ele, size, &v)) {
        uint64_t uv = (uint64_t)v; // two's complement bytes
        if (v >= 0 && v <= 127) {
            intenc[0] = (unsigned char)v;
            *enclen = 1;
        } else if (v >= -4096 && v <= 4095) {
            if (v < 0) uv = ((uint64_t)1 << 13) + v;
            intenc[0] = (unsigned char)((uv >> 8) | LP_ENCODING_13BIT_INT);
            intenc[1] = uv & 0xff;
            *enclen = 2;
        } else if (v >= -32768 && v <= 32767) {
            intenc[0] = LP_ENCODING_16BIT_INT;
            intenc[1] = uv & 0xff;
            intenc[2] = (uv >> 8) & 0xff;
            *enclen = 3;
        } else if (v >= -8388608 && v <= 8388607) {
            intenc[0] = LP_ENCODING_24BIT_INT;
            intenc[1] = uv & 0xff;
            intenc[2] = (uv >> 8) & 0xff;
            intenc[3] = (uv >> 16) & 0xff;
            *enclen = 4;
        } else if (v >= INT32_MIN && v <= INT32_MAX) {
            intenc[0] = LP_ENCODING_32BIT_INT;
            for (int i = 0; i < 4; i++) intenc[1 + i] = (uv >> (8 * i)) & 0xff;
            *enclen = 5;
        } else {
            intenc[0] = LP_ENCODING_64BIT_INT;
            for (int i = 0; i < 8; i++) intenc[1 + i] = (uv >> (8 * i)) & 0xff;
            *enclen = 9;
        }
        return LP_ENCODING_INT;
    }
    if (size < 64)
        *enclen = 1 + (uint64_t)size;
    else if (size < 4096)
        *enclen = 2 + (uint64_t)size;
    else
        *enclen = 5 + (uint64_t)size;
    return LP_ENCODING_STRING;
}

unsigned long lpEncodeBacklen(unsigned char *buf, uint64_t l) {
    if (l <= 127) {
        if (buf) buf[0] = (unsigned char)l;
        return 1;
    } else if (l < 16383) {
        if (buf) {
            buf[0] = (unsigned char)(l >> 7);
            buf[1] = (l & 127) | 128;
        }
        return 2;
    } else if (l < 2097151) {
        if (buf) {
            buf[0] = (unsigned char)(l >> 14);
            buf[1] = ((l >> 7) & 127) | 128;
            buf[2] = (l & 127) | 128;
        }
        return 3;
    } else if (l < 268435455) {
        if (buf) {
            buf[0] = (unsigned char)(l >> 21);
            buf[1] = ((l >> 14) & 127) | 128;
            buf[2] = ((l >> 7) & 127) | 128;
            buf[3] = (l & 127) | 128;
        }
        return 4;
    } else {
        if (buf) {
            buf[0] = (unsigned char)((l >> 28) & 127);
            buf[1] = ((l >> 21) & 127) | 128;
            buf[2] = ((l >> 14) & 127) | 128;
            buf[3] = ((l >> 7) & 127) | 128;
            buf[4] = (l & 127) | 128;
        }
        return 5;
    }
}

uint64_t lpDecodeBacklen(unsigned char *p) {
    uint64_t val = 0;
    unsigned shift = 0;
    for (;;) {
        val |= (uint64_t)(p[0] & 127) << shift;
        if (!(p[0] & 128)) break;
        shift += 7;
        if (shift > 28) return UINT64_MAX; // five bytes and still not ended
        p--;
    }
    return val;
}

// Writes a string element's encoding and data.
static void lpEncodeString(unsigned char *buf, const unsigned char *s, uint32_t len) {
    if (len < 64) {
        buf[0] = (unsigned char)(len | LP_ENCODING_6BIT_STR);
        memcpy(buf + 1, s, len);
    } else if (len < 4096) {
        buf[0] = (unsigned char)((len >> 8) | LP_ENCODING_12BIT_STR);
        buf[1] = len & 0xff;
        memcpy(buf + 2, s, len);
    } else {
        buf[0] = LP_ENCODING_32BIT_STR;
        buf[1] = len & 0xff;
        buf[2] = (len >> 8) & 0xff;
        buf[3] = (len >> 16) & 0xff;
        buf[4] = (len >> 24) & 0xff;
        memcpy(buf + 5, s, len);
    }
}

// Size of encoding plus data of the element at p (1 for the terminator),
// 0 for an invalid first byte. Reads as many bytes as
// lpCurrentEncodedSizeBytes says.
static uint64_t lpCurrentEncodedSizeUnsafe(const unsigned char *p) {
    if (LP_ENCODING_IS_7BIT_UINT(p[0])) return 1;
    if (LP_ENCODING_IS_6BIT_STR(p[0])) return 1 + (uint64_t)LP_ENCODING_6BIT_STR_LEN(p);
    if (LP_ENCODING_IS_13BIT_INT(p[0])) return 2;
    if (LP_ENCODING_IS_12BIT_STR(p[0])) return 2 + (uint64_t)LP_ENCODING_12BIT_STR_LEN(p);
    switch (p[0]) {
        case LP_ENCODING_16BIT_INT: return 3;
        case LP_ENCODING_24BIT_INT: return 4;
        case LP_ENCODING_32BIT_INT: return 5;
        case LP_ENCODING_64BIT_INT: return 9;
        case LP_ENCODING_32BIT_STR: return 5 + (uint64_t)LP_ENCODING_32BIT_STR_LEN(p);
        case LP_EOF: return 1;
        default: return 0;
    }
}

// Bytes of the element at p that must be readable to know its size; 0 for
// an invalid first byte.
static unsigned lpCurrentEncodedSizeBytes(unsigned char first) {
    if (LP_ENCODING_IS_7BIT_UINT(first)) return 1;
    if (LP_ENCODING_IS_6BIT_STR(first)) return 1;
    if (LP_ENCODING_IS_13BIT_INT(first)) return 1;
    if (LP_ENCODING_IS_12BIT_STR(first)) return 2;
    if (first == LP_ENCODING_32BIT_STR) return 5;
    if (first >= LP_ENCODING_16BIT_INT && first <= LP_ENCODING_64BIT_INT) return 1;
    if (first == LP_EOF) return 1;
    return 0;
}

// Position after the (already checked) element at p.
static unsigned char *lpSkip(unsigned char *p) {
    uint64_t entrylen = lpCurrentEncodedSizeUnsafe(p);
    entrylen += lpEncodeBacklen(NULL, entrylen);
    return p + entrylen;
}

int lpValidateNext(unsigned char *lp, unsigned char **pp, size_t lpbytes) {
    unsigned char *p = *pp;
    if (p == NULL) return 0;
    if (lpbytes < LP_HDR_SIZE + 1) return 0;

    // Bounds are checked on integer offsets so that no pointer is ever
    // formed outside the blob.
    uintptr_t base = (uintptr_t)lp, pos = (uintptr_t)p;
    if (pos < base) return 0;
    size_t off = pos - base;
    if (off < LP_HDR_SIZE || off > lpbytes - 1) return 0;

    if (p[0] == LP_EOF) {
        *pp = NULL;
        return 1;
    }

    // The bytes that tell the element's size must be inside the blob.
    unsigned lenbytes = lpCurrentEncodedSizeBytes(p[0]);
    if (!lenbytes) return 0;
    if (off + lenbytes - 1 > lpbytes - 1) return 0;

    // So must the whole element with its backlen; the next position may be
    // the terminator at most.
    uint64_t entrylen = lpCurrentEncodedSizeUnsafe(p);
    uint64_t backlen_width = lpEncodeBacklen(NULL, entrylen);
    uint64_t total = entrylen + backlen_width;
    if (total > lpbytes - 1 - off) return 0;

    // The backlen, read from the element's last byte leftwards (at most five
    // bytes, all at or after lp + 3 since the element is 2 bytes or more),
    // must give the encoding size.
    if (lpDecodeBacklen(p + total - 1) != entrylen) return 0;

    *pp = p + total;
    return 1;
}

// Ends the process when the element at p is malformed.
static void lpAssertValidEntry(unsigned char *lp, size_t lpbytes, unsigned char *p) {
    serverAssert(lpValidateNext(lp, &p, lpbytes));
}

unsigned char *lpValidateFirst(unsigned char *lp) {
    unsigned char *p = lp + LP_HDR_SIZE;
    if (p[0] == LP_EOF) return NULL;
    return p;
}

unsigned char *lpInsert(unsigned char *lp, unsigned char *ele, uint32_t size, unsigned char *p, int where,
                        unsigned char **newp) {
    unsigned char intenc[9];
    unsigned char backlen[5];
    uint64_t enclen = 0;
    int enctype = LP_ENCODING_STRING;

    // A NULL element is a deletion: a replacement by nothing.
    if (ele == NULL) where = LP_REPLACE;

    // Inserting after an element is inserting before the next one.
    if (where == LP_AFTER) {
        p = lpSkip(p);
        where = LP_BEFORE;
        ASSERT_INTEGRITY(lp, p);
    }

    // Offset of p: the blob may move.
    size_t poff = p - lp;

    if (ele) enctype = lpEncodeGetType(ele, size, intenc, &enclen);
    unsigned long backlen_size = ele ? lpEncodeBacklen(backlen, enclen) : 0;
    uint64_t old_listpack_bytes = lpGetTotalBytes(lp);
    uint64_t replaced_len = 0;
    if (where == LP_REPLACE) {
        replaced_len = lpCurrentEncodedSizeUnsafe(p);
        replaced_len += lpEncodeBacklen(NULL, replaced_len);
        ASSERT_INTEGRITY_LEN(lp, p, replaced_len);
    }

    uint64_t new_listpack_bytes = old_listpack_bytes + enclen + backlen_size - replaced_len;
    if (new_listpack_bytes > UINT32_MAX) return NULL;

    // Grow first (reusing slack in the allocation), move the tail, shrink
    // last: the moved bytes are always inside the block.
    unsigned char *dst = lp + poff;
    if (new_listpack_bytes > old_listpack_bytes && new_listpack_bytes > zmalloc_size(lp)) {
        unsigned char *grown = (unsigned char *)ztryrealloc(lp, new_listpack_bytes);
        if (grown == NULL) return NULL;
        lp = grown;
        dst = lp + poff;
    }

    if (where == LP_BEFORE) {
        memmove(dst + enclen + backlen_size, dst, old_listpack_bytes - poff);
    } else { // LP_REPLACE
        uint64_t newlen = enclen + backlen_size;
        memmove(dst + newlen, dst + replaced_len, old_listpack_bytes - poff - replaced_len);
    }

    if (new_listpack_bytes < old_listpack_bytes) {
        unsigned char *shrunk = (unsigned char *)ztryrealloc(lp, new_listpack_bytes);
        // A failed shrink keeps the larger block, which stays valid.
        if (shrunk) lp = shrunk;
        dst = lp + poff;
    }

    if (newp) {
        *newp = dst;
        // After a deletion dst is the following element, or the end.
        if (!ele && dst[0] == LP_EOF) *newp = NULL;
    }
    if (ele) {
        if (enctype == LP_ENCODING_INT)
            memcpy(dst, intenc, enclen);
        else
            lpEncodeString(dst, ele, size);
        dst += enclen;
        memcpy(dst, backlen, backlen_size);
    }

    // A replacement by an element keeps the count; unknown stays unknown.
    if (where != LP_REPLACE || ele == NULL) {
        uint32_t num_elements = lpGetNumElements(lp);
        if (num_elements != LP_HDR_NUMELE_UNKNOWN) {
            if (ele)
                lpSetNumElements(lp, num_elements + 1);
            else
                lpSetNumElements(lp, num_elements - 1);
        }
    }
    lpSetTotalBytes(lp, (uint32_t)new_listpack_bytes);
    return lp;
}

unsigned char *lpAppend(unsigned char *lp, unsigned char *ele, uint32_t size) {
    uint64_t listpack_bytes = lpGetTotalBytes(lp);
    unsigned char *eofptr = lp + listpack_bytes - 1;
    return lpInsert(lp, ele, size, eofptr, LP_BEFORE, NULL);
}

unsigned char *lpDelete(unsigned char *lp, unsigned char *p, unsigned char **newp) {
    return lpInsert(lp, NULL, 0, p, LP_REPLACE, newp);
}

uint32_t lpBytes(unsigned char *lp) { return lpGetTotalBytes(lp); }

unsigned char *lpFirst(unsigned char *lp) {
    unsigned char *p = lp + LP_HDR_SIZE;
    if (p[0] == LP_EOF) return NULL;
    lpAssertValidEntry(lp, lpGetTotalBytes(lp), p);
    return p;
}

unsigned char *lpNext(unsigned char *lp, unsigned char *p) {
    serverAssert(p);
    p = lpSkip(p);
    if (p[0] == LP_EOF) return NULL;
    lpAssertValidEntry(lp, lpGetTotalBytes(lp), p);
    return p;
}

unsigned char *lpPrev(unsigned char *lp, unsigned char *p) {
    serverAssert(p);
    uintptr_t off = (uintptr_t)p - (uintptr_t)lp;
    if (off == LP_HDR_SIZE) return NULL;
    uint32_t lpbytes = lpGetTotalBytes(lp);
    serverAssert(off > LP_HDR_SIZE && off < lpbytes);
    // The backlen of the previous element ends just before p.
    uint64_t prevlen = lpDecodeBacklen(p - 1);
    uint64_t step = prevlen == UINT64_MAX ? UINT64_MAX : prevlen + lpEncodeBacklen(NULL, prevlen);
    // A step reaching into the header cannot land on an element; keep the
    // pointer inside the blob and let the element check fail there.
    unsigned char *prev = step <= off - LP_HDR_SIZE ? p - step : lp;
    lpAssertValidEntry(lp, lpbytes, prev);
    return prev;
}

unsigned char *lpLast(unsigned char *lp) {
    unsigned char *p = lp + lpGetTotalBytes(lp) - 1; // the terminator
    return lpPrev(lp, p);
}

unsigned long lpLength(unsigned char *lp) {
    uint32_t numele = lpGetNumElements(lp);
    if (numele != LP_HDR_NUMELE_UNKNOWN) return numele;

    unsigned long count = 0;
    unsigned char *p = lpFirst(lp);
    while (p) {
        count++;
        p = lpNext(lp, p);
    }
    if (count < LP_HDR_NUMELE_UNKNOWN) lpSetNumElements(lp, (uint32_t)count);
    return count;
}

unsigned char *lpGet(unsigned char *p, int64_t *count, unsigned char *intbuf) {
    int64_t val;
    uint64_t uval, negstart, negmax;

    serverAssert(p);
    if (LP_ENCODING_IS_7BIT_UINT(p[0])) {
        negstart = UINT64_MAX; // never negative
        negmax = 127;
        uval = p[0] & 0x7f;
    } else if (LP_ENCODING_IS_6BIT_STR(p[0])) {
        *count = LP_ENCODING_6BIT_STR_LEN(p);
        return p + 1;
    } else if (LP_ENCODING_IS_13BIT_INT(p[0])) {
        uval = ((uint64_t)(p[0] & 0x1f) << 8) | p[1];
        negstart = (uint64_t)1 << 12;
        negmax = 8191;
    } else if (p[0] == LP_ENCODING_16BIT_INT) {
        uval = (uint64_t)p[1] | ((uint64_t)p[2] << 8);
        negstart = (uint64_t)1 << 15;
        negmax = UINT16_MAX;
    } else if (p[0] == LP_ENCODING_24BIT_INT) {
        uval = (uint64_t)p[1] | ((uint64_t)p[2] << 8) | ((uint64_t)p[3] << 16);
        negstart = (uint64_t)1 << 23;
        negmax = UINT32_MAX >> 8;
    } else if (p[0] == LP_ENCODING_32BIT_INT) {
        uval = (uint64_t)p[1] | ((uint64_t)p[2] << 8) | ((uint64_t)p[3] << 16) | ((uint64_t)p[4] << 24);
        negstart = (uint64_t)1 << 31;
        negmax = UINT32_MAX;
    } else if (p[0] == LP_ENCODING_64BIT_INT) {
        uval = 0;
        for (int i = 7; i >= 0; i--) uval = (uval << 8) | p[1 + i];
        negstart = UINT64_MAX; // the value is taken as is below
        negmax = 0;
    } else if (LP_ENCODING_IS_12BIT_STR(p[0])) {
        *count = LP_ENCODING_12BIT_STR_LEN(p);
        return p + 2;
    } else if (p[0] == LP_ENCODING_32BIT_STR) {
        *count = LP_ENCODING_32BIT_STR_LEN(p);
        return p + 5;
    } else {
        // Neither an element nor readable as one: reading it as data would
        // hand a made-up value to the caller.
        serverPanic("Invalid listpack element encoding 0x%02x", p[0]);
    }

    // Two's complement at the form's width.
    if (uval >= negstart) {
        uval = negmax - uval;
        val = (int64_t)uval;
        val = -val - 1;
    } else {
        val = (int64_t)uval;
    }

    if (intbuf) {
        *count = snprintf((char *)intbuf, LP_INTBUF_SIZE, "%lld", (long long)val);
        return intbuf;
    }
    *count = val;
    return NULL;
}

unsigned char *lpSeek(unsigned char *lp, long index) {
    int forward = 1;
    uint32_t numele = lpGetNumElements(lp);

    if (numele != LP_HDR_NUMELE_UNKNOWN) {
        if (index < 0) index = (long)numele + index;
        if (index < 0) return NULL;
        if (index >= (long)numele) return NULL;
        // Walk from whichever end is nearer.
        if (index > (long)(numele / 2)) {
            forward = 0;
            index -= (long)numele; // now negative, -1 is the last
        }
    } else {
        if (index < 0) forward = 0;
    }

    unsigned char *ele;
    if (forward) {
        ele = lpFirst(lp);
        while (index > 0 && ele) {
            ele = lpNext(lp, ele);
            index--;
        }
    } else {
        ele = lpLast(lp);
        while (index < -1 && ele) {
            ele = lpPrev(lp, ele);
            index++;
        }
    }
    return ele;
}

int lpValidateIntegrity(unsigned char *lp, size_t size, int deep) {
    // The header must be there before it is read.
    if (size < LP_HDR_SIZE + 1) return 0;

    size_t bytes = lpGetTotalBytes(lp);
    if (bytes != size) return 0;
    if (lp[size - 1] != LP_EOF) return 0;
    if (!deep) return 1;

    uint32_t count = 0;
    unsigned char *p = lp + LP_HDR_SIZE;
    while (p && p[0] != LP_EOF) {
        if (!lpValidateNext(lp, &p, bytes)) return 0;
        count++;
    }

    // The walk must end exactly at the last byte.
    if (p != lp + size - 1) return 0;

    uint32_t numele = lpGetNumElements(lp);
    if (numele != LP_HDR_NUMELE_UNKNOWN && numele != count) return 0;
    return 1;
}
