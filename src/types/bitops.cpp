// Bit operations on string values: SETBIT, GETBIT, BITCOUNT, BITPOS, BITOP,
// BITFIELD and BITFIELD_RO, and the kernels they scan strings with.

#include "types/bitops.h"

#include <climits>
#include <cstring>
#include <strings.h>

#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/commands/cmdopts.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// Kernels.

size_t bitmapPopcount(const void *s, long count) {
    static const unsigned char bitsinbyte[256] = {
        0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        1, 2, 2, 3, 2, 3, 3, 4, 2, 3, 3, 4, 3, 4, 4, 5, 2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        2, 3, 3, 4, 3, 4, 4, 5, 3, 4, 4, 5, 4, 5, 5, 6, 3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7,
        3, 4, 4, 5, 4, 5, 5, 6, 4, 5, 5, 6, 5, 6, 6, 7, 4, 5, 5, 6, 5, 6, 6, 7, 5, 6, 6, 7, 6, 7, 7, 8};
    const unsigned char *p = (const unsigned char *)s;
    // Counts the one bits in three stretches: single bytes through the table until p is 4-byte
    // aligned, then 28-byte steps, then the tail through the table again. The bytes are summed
    // independently, so byte order does not matter.
    size_t bits = 0;

    // Byte at a time up to a 4-byte boundary.
    while (((uintptr_t)p & 3) && count) {
        bits += bitsinbyte[*p++];
        count--;
    }
    // Then seven aligned 32-bit words per step.
    const uint32_t *w = (const uint32_t *)p;
    // 28 bytes are seven 4-byte words. The loop leaves 0 to 27 bytes for the table loop below, and
    // w is read only while a full step remains.
    while (count >= 28) {
        for (int k = 0; k < 7; k++) {
            uint32_t v = w[k];
            // Turns each pair of bits into the count of its ones: 11 becomes 3 - 1 = 2, 10 becomes
            // 2 - 1 = 1, and 01 stays 1.
            v = v - ((v >> 1) & 0x55555555);
            // Adds neighbouring pairs, so that each 4-bit group holds a count of 0 to 4.
            v = (v & 0x33333333) + ((v >> 2) & 0x33333333);
            // Folds the groups into per-byte counts of 0 to 8. The multiplication then sums the
            // four bytes into the top byte, which the shift extracts. For 0xFFFFFFFF the bytes are
            // 0x08080808 and the top byte becomes 0x20, which is 32; a sum of at most 32 cannot
            // overflow that byte.
            bits += ((((v + (v >> 4)) & 0x0F0F0F0F) * 0x01010101) >> 24);
        }
        w += 7;
        count -= 28;
    }
    p = (const unsigned char *)w;
    while (count--) bits += bitsinbyte[*p++];
    return bits;
}

// Returns the position, counted from the top bit of s[0], of the first bit equal to bit. A search
// for 1 gives -1 when there is none. A search for 0 in bytes that are all ones gives count * 8,
// the first position past the end, and callers have to tell that case apart. For the bytes FF F0
// and bit 0 the result is 12.
long long keldoBitpos(const void *s, unsigned long count, int bit) {
    const unsigned char *c = (const unsigned char *)s;
    // The byte value that cannot contain the wanted bit: 0 when looking for a 1, 255 when looking
    // for a 0.
    const unsigned char skipbyte = bit ? 0 : UCHAR_MAX;
    long long pos = 0;
    int found = 0;

    // Whole bytes that cannot hold the bit, up to an 8-byte boundary.
    while (((uintptr_t)c & 7) && count) {
        if (*c != skipbyte) {
            // c may still be unaligned here, so the flag also keeps the aligned 64-bit loop below
            // from running on it.
            found = 1;
            break;
        }
        c++;
        count--;
        pos += 8;
    }
    // Then whole aligned words.
    if (!found) {
        // All eight bytes of the word are equal, so the comparison gives the same answer on either
        // byte order.
        const uint64_t skipword = bit ? 0 : UINT64_MAX;
        const uint64_t *l = (const uint64_t *)c;
        // The size test comes first, so a word is loaded only when eight bytes remain.
        while (count >= sizeof(*l) && *l == skipword) {
            l++;
            count -= sizeof(*l);
            pos += sizeof(*l) * 8;
        }
        c = (const unsigned char *)l;
    }

    // The next up to 8 bytes as a big-endian word, zero-padded.
    uint64_t word = 0;
    // Building the word byte by byte puts the first string bit in the top bit on any machine. Once
    // count reaches 0, zeros are shifted in for the absent bytes.
    for (int j = 0; j < 8; j++) {
        word <<= 8;
        if (count) {
            word |= *c++;
            count--;
        }
    }
    // The word can be zero here only when fewer than eight bytes were left and they hold no 1. Had
    // a scan above stopped at a non-zero byte or word, that 1 would be in word.
    if (bit == 1 && word == 0) return -1;
    for (uint64_t one = 1ULL << 63; one; one >>= 1) {
        if (((word & one) != 0) == (bit != 0)) return pos;
        pos++;
    }
    // Not reached: a search for 1 has a non-zero word by now, and a search for 0 has either a byte
    // that is not 255 or zero padding in it.
    serverPanic("End of keldoBitpos() reached.");
}

// Reads bits starting at offset, most significant first, where offset 0 is the top bit of p[0].
// With the bytes 12 34 (hex), offset 4 and 8 bits, the result is 0x23. There is no bounds check,
// so the caller must make sure that every byte the field touches exists.
uint64_t getUnsignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits) {
    uint64_t value = 0;
    for (uint64_t j = 0; j < bits; j++, offset++) {
        uint64_t bitval = (p[offset >> 3] >> (7 - (offset & 7))) & 1;
        value = (value << 1) | bitval;
    }
    return value;
}

int64_t getSignedBitfield(const unsigned char *p, uint64_t offset, uint64_t bits) {
    uint64_t value = getUnsignedBitfield(p, offset, bits);
    // Extends the sign by filling the bits above the field when its top bit is set. A 4-bit 1110
    // reads as 14 and becomes -2. The width test comes first because shifting a 64-bit value by 64
    // is undefined.
    if (bits < 64 && (value & (1ULL << (bits - 1)))) value |= UINT64_MAX << bits;
    return (int64_t)value;
}

// Stores the low bits of value, highest first, at the same positions getUnsignedBitfield reads.
// Higher bits of value are ignored, and the mask leaves neighbouring bits of shared bytes
// unchanged. The bytes must already exist.
void setUnsignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, uint64_t value) {
    for (uint64_t j = 0; j < bits; j++, offset++) {
        uint64_t bitval = (value >> (bits - 1 - j)) & 1;
        unsigned char mask = (unsigned char)(1 << (7 - (offset & 7)));
        if (bitval)
            p[offset >> 3] |= mask;
        else
            p[offset >> 3] &= (unsigned char)~mask;
    }
}

void setSignedBitfield(unsigned char *p, uint64_t offset, uint64_t bits, int64_t value) {
    // The low bits of the two's complement pattern are the field itself: -2 in 4 bits is stored as
    // 1110, which getSignedBitfield reads back as -2.
    setUnsignedBitfield(p, offset, bits, (uint64_t)value);
}

// Both tests compute value + incr exactly in 128 bits, so no operand
// combination (a SET value far outside the field included) overflows.
int checkUnsignedBitfieldOverflow(uint64_t value, int64_t incr, uint64_t bits, int owtype, uint64_t *limit) {
    // 64 bits need their own case, since 1ULL << 64 is undefined. For 8 bits the maximum is 255.
    uint64_t max = bits == 64 ? UINT64_MAX : (1ULL << bits) - 1;
    __int128 sum = (__int128)value + incr;
    int dir = 0;
    if (value > max || sum > (__int128)max)
        dir = 1;
    else if (sum < 0)
        dir = -1;
    // Without overflow *limit is left untouched, so callers keep the sum they computed themselves.
    if (dir == 0) return 0;
    if (limit) {
        if (owtype == BFOVERFLOW_WRAP) {
            // Wrapping keeps the low bits of the sum: for 8 bits, 250 + 10 = 260 becomes 4.
            uint64_t res = value + (uint64_t)incr;
            if (bits < 64) res &= ~(UINT64_MAX << bits);
            *limit = res;
            // Wrapping reports 1 for both directions, so a non-zero result means "use *limit" and
            // not that the value was too large.
            return 1;
        }
        // A negative SET value arrives here as a huge unsigned number and so counts as too large:
        // -1 into a u8 saturates to 255, not 0. With BFOVERFLOW_FAIL nothing is written to *limit
        // and the non-zero return is the signal.
        if (owtype == BFOVERFLOW_SAT) *limit = dir > 0 ? max : 0;
    }
    return dir;
}

int checkSignedBitfieldOverflow(int64_t value, int64_t incr, uint64_t bits, int owtype, int64_t *limit) {
    // For 8 bits this gives max 127 and min -128; for 1 bit, 0 and -1. Deriving min as -max - 1
    // reaches INT64_MIN without a signed overflow.
    int64_t max = bits == 64 ? INT64_MAX : (int64_t)((1ULL << (bits - 1)) - 1);
    int64_t min = -max - 1;
    __int128 sum = (__int128)value + incr;
    int dir = 0;
    if (sum > max)
        dir = 1;
    else if (sum < min)
        dir = -1;
    if (dir == 0) return 0;
    if (limit) {
        if (owtype == BFOVERFLOW_WRAP) {
            // The sum is made in unsigned arithmetic, where wrapping is defined. The field's top
            // bit then decides how the upper bits are filled: for 8 bits, 127 + 1 gives 128, whose
            // bit 7 is set, so the result is -128, while -128 - 1 has bit 7 clear and becomes 127.
            uint64_t res = (uint64_t)value + (uint64_t)incr;
            if (bits < 64) {
                uint64_t mask = UINT64_MAX << bits;
                if (res & (1ULL << (bits - 1)))
                    res |= mask;
                else
                    res &= ~mask;
            }
            *limit = (int64_t)res;
            return 1;
        }
        // Saturation goes to the end the sum passed: with 8 bits, 100 + 100 gives 127 and -100 -
        // 100 gives -128.
        if (owtype == BFOVERFLOW_SAT) *limit = dir > 0 ? max : min;
    }
    return dir;
}

// Gives the text of a string object without changing the object. The result points either into
// llbuf or into the object itself, so it must not be written to and is good only as long as both
// of them are.
const unsigned char *getObjectReadOnlyString(robj *o, long *len, char *llbuf) {
    serverAssert(o->type == OBJ_STRING);
    // An integer-encoded value keeps the number in the pointer field itself, so its decimal text
    // has to be produced in llbuf first.
    if (o->encoding == OBJ_ENCODING_INT) {
        *len = ll2string(llbuf, LONG_STR_SIZE, (long)o->ptr);
        return (const unsigned char *)llbuf;
    }
    *len = (long)sdslen((sds)o->ptr);
    return (const unsigned char *)o->ptr;
}

// ---------------------------------------------------------------------------
// Argument parsing and the string a bit command works on.

// Parses a bit offset. With hash set and bits > 0, "#N" means N * bits.
// C_ERR after replying when the text is no integer, the product leaves 64
// bits, the offset is negative or its byte lies beyond proto-max-bulk-len.
static int getBitOffsetFromArgument(client *c, robj *o, uint64_t *offset, int hash, int bits) {
    static const char *err = "bit offset is not an integer or out of range";
    const char *p = (const char *)o->ptr;
    size_t plen = sdslen((sds)o->ptr);
    long long loffset;
    // The length is tested before p[0] is looked at. SETBIT and GETBIT pass 0 for hash and bits,
    // so a "#" in their offset is left in place for the number parser.
    int usehash = hash && bits > 0 && plen > 0 && p[0] == '#';

    // The order matters: loffset is read only after parsing succeeded, and range tests see the
    // multiplied value. "#3" with a width of 8 gives 24, and "#-1" gives -8, which is refused.
    // With a limit of 1000 bytes, offset 7999 (byte 999) passes and 8000 does not.
    if (!string2ll(p + usehash, plen - usehash, &loffset) ||
        (usehash && __builtin_mul_overflow(loffset, (long long)bits, &loffset)) || loffset < 0 ||
        (loffset >> 3) >= server.proto_max_bulk_len) {
        addReplyError(c, err);
        return C_ERR;
    }
    *offset = (uint64_t)loffset;
    return C_OK;
}

// Parses a field type: "i" or "u" and the width (i1..i64, u1..u63).
static int getBitfieldTypeFromArgument(client *c, robj *o, int *sign, int *bits) {
    const char *p = (const char *)o->ptr;
    size_t plen = sdslen((sds)o->ptr);
    long long llbits;
    if (plen >= 1 && (p[0] == 'i' || p[0] == 'u')) {
        *sign = p[0] == 'i';
        // Unsigned fields stop at 63 bits because their values are sent as signed 64-bit integers,
        // which hold any u63 but not every u64.
        if (string2ll(p + 1, plen - 1, &llbits) && llbits >= 1 && llbits <= (*sign ? 64 : 63)) {
            *bits = (int)llbits;
            return C_OK;
        }
    }
    addReplyError(c,
                  "Invalid bitfield type. Use something like i16 u8. Note that u64 is not supported but i64 "
                  "is.");
    return C_ERR;
}

// The string under argv[1] for a write reaching bit maxbit: created with
// zeros when missing, else unshared and grown with zeros. NULL after
// replying WRONGTYPE.
static robj *lookupStringForBitCommand(client *c, uint64_t maxbit) {
    // Index of the last byte needed, hence the byte + 1 sizes below: bit 8 lies in byte 1 and
    // needs a string of 2 bytes.
    size_t byte = maxbit >> 3;
    robj *o = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, o, OBJ_STRING)) return NULL;
    if (o == NULL) {
        o = createObject(OBJ_STRING, sdsnewlen(NULL, byte + 1));
        dbAdd(c->db, c->argv[1], o);
    } else {
        // The callers change the bytes in place, so the object must not be shared and must hold a
        // plain string. They have to go on with the returned object, not the one looked up.
        o = dbUnshareStringValue(c->db, c->argv[1], o);
        // Growing may move the string, so the pointer is stored back. A string that is already
        // long enough keeps its length.
        o->ptr = sdsgrowzero((sds)o->ptr, byte + 1);
    }
    return o;
}

// Normalises a byte range [*start, *end] of a string of n bytes the way
// BITCOUNT and BITPOS read it.
static void normaliseRange(long *start, long *end, long n) {
    // Negative indexes count from the end: with n = 10, -3 and -1 become 7 and 9. start is not
    // capped at n, so an out-of-range or empty range shows up as start > end, which callers must
    // test before using it. For n = 0, end becomes -1.
    if (*start < 0) *start = n + *start;
    if (*end < 0) *end = n + *end;
    if (*start < 0) *start = 0;
    if (*end < 0) *end = 0;
    if (*end >= n) *end = n - 1;
}

// ---------------------------------------------------------------------------
// Single bits, counting and searching.

void setbitCommand(client *c) {
    static const char *err = "bit is not an integer or out of range";
    uint64_t bitoffset;
    long on;

    // Both arguments are checked before the lookup, because the lookup creates or grows the string
    // and a rejected command must leave the key alone.
    if (getBitOffsetFromArgument(c, c->argv[2], &bitoffset, 0, 0) != C_OK) return;
    if (getLongFromObjectOrReply(c, c->argv[3], &on, err) != C_OK) return;
    if (on != 0 && on != 1) {
        addReplyError(c, err);
        return;
    }

    // This also happens when the bit written is 0, so SETBIT with 0 on a missing key still creates
    // a zero-filled string.
    robj *o = lookupStringForBitCommand(c, bitoffset);
    if (o == NULL) return;

    unsigned char *bytes = (unsigned char *)o->ptr;
    size_t byte = bitoffset >> 3;
    // Offsets count from the top bit of each byte: offset 10 is byte 1, shift 5.
    int bit = 7 - (int)(bitoffset & 7);
    // The old bit is the reply, so it is taken before the byte is overwritten.
    int bitval = (bytes[byte] >> bit) & 1;
    bytes[byte] = (unsigned char)((bytes[byte] & ~(1 << bit)) | ((on & 1) << bit));

    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_STRING, "setbit", c->argv[1], c->db->id);
    server.dirty++;
    addReply(c, bitval ? shared.cone : shared.czero);
}

void getbitCommand(client *c) {
    uint64_t bitoffset;
    char llbuf[LONG_STR_SIZE];
    long len;

    if (getBitOffsetFromArgument(c, c->argv[2], &bitoffset, 0, 0) != C_OK) return;
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == NULL || checkType(c, o, OBJ_STRING)) return;

    // bytes may point into llbuf, so the buffer has to live until the bit has been read.
    const unsigned char *bytes = getObjectReadOnlyString(o, &len, llbuf);
    size_t byte = bitoffset >> 3;
    int bitval = 0;
    // Offsets past the end read as 0, and the string is not grown.
    if (byte < (size_t)len) bitval = (bytes[byte] >> (7 - (bitoffset & 7))) & 1;
    addReply(c, bitval ? shared.cone : shared.czero);
}

void bitcountCommand(client *c) {
    char llbuf[LONG_STR_SIZE];
    long start, end, strlen;

    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == NULL || checkType(c, o, OBJ_STRING)) return;
    const unsigned char *p = getObjectReadOnlyString(o, &strlen, llbuf);

    if (c->argc == 4) {
        if (getLongFromObjectOrReply(c, c->argv[2], &start, NULL) != C_OK) return;
        if (getLongFromObjectOrReply(c, c->argv[3], &end, NULL) != C_OK) return;
        // Must be tested before normalising, which clamps both ends to 0 and could make a reversed
        // range look valid. With a 1-byte string, -1 -5 would become 0 0 and count the first byte.
        if (start < 0 && end < 0 && start > end) {
            addReply(c, shared.czero);
            return;
        }
        normaliseRange(&start, &end, strlen);
    } else if (c->argc == 2) {
        start = 0;
        // For an empty string end is -1, so the start > end test below answers 0 without calling
        // the kernel.
        end = strlen - 1;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    if (start > end)
        addReply(c, shared.czero);
    else
        addReplyLongLong(c, (long long)bitmapPopcount(p + start, end - start + 1));
}

void bitposCommand(client *c) {
    char llbuf[LONG_STR_SIZE];
    long bit, start, end, strlen;
    // Tells an explicit end from the default one, which matters only when searching for 0 in bytes
    // that are all ones.
    int end_given = 0;

    if (getLongFromObjectOrReply(c, c->argv[2], &bit, NULL) != C_OK) return;
    if (bit != 0 && bit != 1) {
        addReplyError(c, "The bit argument must be 1 or 0.");
        return;
    }

    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o == NULL) {
        // A missing key counts as endless zeros: the first 0 is at position 0 and there is no 1.
        addReplyLongLong(c, bit ? -1 : 0);
        return;
    }
    if (checkType(c, o, OBJ_STRING)) return;
    const unsigned char *p = getObjectReadOnlyString(o, &strlen, llbuf);

    if (c->argc == 4 || c->argc == 5) {
        if (getLongFromObjectOrReply(c, c->argv[3], &start, NULL) != C_OK) return;
        if (c->argc == 5) {
            if (getLongFromObjectOrReply(c, c->argv[4], &end, NULL) != C_OK) return;
            end_given = 1;
        } else {
            end = strlen - 1;
        }
        normaliseRange(&start, &end, strlen);
    } else if (c->argc == 3) {
        start = 0;
        end = strlen - 1;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    // An existing empty string also ends up here, so it answers -1 for either bit, unlike a
    // missing key.
    if (start > end) {
        addReplyLongLong(c, -1);
        return;
    }
    // keldoBitpos counts from p + start. For the bytes FF FF and bit 0 it returns 16. Without an
    // explicit end that is the reply, as if zeros followed the string; with an explicit end it
    // equals bytes * 8 and is turned into -1.
    long bytes = end - start + 1;
    long long pos = keldoBitpos(p + start, (unsigned long)bytes, (int)bit);
    // A range given in full that holds no 0 has no answer: the 0 found is
    // the padding past its end.
    if (end_given && bit == 0 && pos == (long long)bytes * 8) {
        addReplyLongLong(c, -1);
        return;
    }
    // Makes the position relative to the whole string again: bit 3 of a range starting at byte 2
    // is bit 19. The -1 for "not found" must not be shifted.
    if (pos != -1) pos += (long long)start * 8;
    addReplyLongLong(c, pos);
}

// ---------------------------------------------------------------------------
// BITOP.

#define BITOP_AND 0
#define BITOP_OR 1
#define BITOP_XOR 2
#define BITOP_NOT 3

// Copying with memcpy allows any alignment. Loads and stores use the same byte order and the
// operations are purely bitwise, so the order does not affect the result.
static uint64_t load64(const unsigned char *p) {
    uint64_t v;
    memcpy(&v, p, sizeof(v));
    return v;
}

static void store64(unsigned char *p, uint64_t v) { memcpy(p, &v, sizeof(v)); }

void bitopCommand(client *c) {
    const char *opname = (const char *)c->argv[1]->ptr;
    robj *targetkey = c->argv[2];
    int op;

    if (!strcasecmp(opname, "and"))
        op = BITOP_AND;
    else if (!strcasecmp(opname, "or"))
        op = BITOP_OR;
    else if (!strcasecmp(opname, "xor"))
        op = BITOP_XOR;
    else if (!strcasecmp(opname, "not"))
        op = BITOP_NOT;
    else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // Four arguments are the command, the operation, the target and one source.
    if (op == BITOP_NOT && c->argc != 4) {
        addReplyError(c, "BITOP NOT must be called with a single source key.");
        return;
    }

    // Read every source: missing keys are empty strings.
    long numkeys = c->argc - 3;
    // Three arrays indexed by source: the text, its length and the object reference that keeps the
    // text alive. They are freed on the error return as well as at the end.
    const unsigned char **src = (const unsigned char **)zmalloc(sizeof(unsigned char *) * numkeys);
    unsigned long *len = (unsigned long *)zmalloc(sizeof(long) * numkeys);
    robj **objects = (robj **)zmalloc(sizeof(robj *) * numkeys);
    unsigned long maxlen = 0, minlen = 0;
    for (long j = 0; j < numkeys; j++) {
        robj *o = lookupKeyRead(c->db, c->argv[j + 3]);
        if (o == NULL) {
            objects[j] = NULL;
            src[j] = NULL;
            len[j] = 0;
            // Once 0, minlen stays 0, as no later unsigned length is smaller. That keeps the block
            // loop, which does not check lengths, from touching the NULL source.
            minlen = 0;
            continue;
        }
        if (checkType(c, o, OBJ_STRING)) {
            // Source j has not been stored yet, so only the references taken for the sources
            // before it are given back.
            for (long k = 0; k < j; k++) {
                if (objects[k]) decrRefCount(objects[k]);
            }
            zfree(src);
            zfree(len);
            zfree(objects);
            return;
        }
        // Yields a string-encoded object even for integer values, with a reference that has to be
        // released once its text is no longer needed.
        objects[j] = getDecodedObject(o);
        src[j] = (const unsigned char *)objects[j]->ptr;
        len[j] = sdslen((sds)objects[j]->ptr);
        if (len[j] > maxlen) maxlen = len[j];
        if (j == 0 || len[j] < minlen) minlen = len[j];
    }

    // Stays NULL when every source is missing or empty, which later means that the target is
    // deleted instead of set.
    unsigned char *res = NULL;
    if (maxlen) {
        res = (unsigned char *)sdsnewlen(NULL, maxlen);
        unsigned long j = 0;

        // Whole 32-byte blocks that every source has, as 64-bit words.
        if (minlen >= 32 && numkeys <= 16) {
            // The first source is copied into the result, and each block is then loaded from there
            // and combined with sources 1 onwards. This copy covers minlen bytes, but j advances
            // only over whole blocks: with minlen 70 the byte loop restarts at 64 and recomputes
            // the last 6.
            memcpy(res, src[0], minlen);
            for (; j + 32 <= minlen; j += 32) {
                uint64_t w[4];
                for (int k = 0; k < 4; k++) w[k] = load64(res + j + 8 * k);
                if (op == BITOP_NOT) {
                    for (int k = 0; k < 4; k++) w[k] = ~w[k];
                } else {
                    for (long i = 1; i < numkeys; i++) {
                        for (int k = 0; k < 4; k++) {
                            uint64_t v = load64(src[i] + j + 8 * k);
                            if (op == BITOP_AND)
                                w[k] &= v;
                            else if (op == BITOP_OR)
                                w[k] |= v;
                            else
                                w[k] ^= v;
                        }
                    }
                }
                for (int k = 0; k < 4; k++) store64(res + j + 8 * k, w[k]);
            }
        }

        // The rest a byte at a time; bytes past a source's end read as 0.
        for (; j < maxlen; j++) {
            // The length test comes before the access, which also covers missing sources, whose
            // length is 0 and pointer NULL.
            unsigned char output = (len[0] <= j) ? 0 : src[0][j];
            if (op == BITOP_NOT) output = (unsigned char)~output;
            for (long i = 1; i < numkeys; i++) {
                int skip = 0;
                unsigned char byte = (len[i] <= j) ? 0 : src[i][j];
                switch (op) {
                    case BITOP_AND:
                        output &= byte;
                        // Once an AND byte is 0 or an OR byte is 0xff, further sources cannot
                        // change it, so the rest are skipped. XOR has no such fixed value.
                        skip = (output == 0);
                        break;
                    case BITOP_OR:
                        output |= byte;
                        skip = (output == 0xff);
                        break;
                    case BITOP_XOR: output ^= byte; break;
                }
                if (skip) break;
            }
            res[j] = output;
        }
    }
    // The texts are no longer needed, and res is a separate string, so the target key may be one
    // of the sources.
    for (long j = 0; j < numkeys; j++) {
        if (objects[j]) decrRefCount(objects[j]);
    }
    zfree(src);
    zfree(len);
    zfree(objects);

    if (res) {
        robj *o = createObject(OBJ_STRING, res);
        setKey(c, c->db, targetkey, o);
        notifyKeyspaceEvent(NOTIFY_STRING, "set", targetkey, c->db->id);
        decrRefCount(o);
        server.dirty++;
    } else if (dbDelete(c->db, targetkey)) {
        signalModifiedKey(c, c->db, targetkey);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", targetkey, c->db->id);
        server.dirty++;
    }
    // The reply is the length of the longest source, which is also the length stored at the
    // target, or 0 when the target was removed.
    addReplyLongLong(c, (long long)maxlen);
}

// ---------------------------------------------------------------------------
// BITFIELD and BITFIELD_RO.

#define BITFIELDOP_GET 0
#define BITFIELDOP_SET 1
#define BITFIELDOP_INCRBY 2

#define BITFIELD_FLAG_NONE 0
#define BITFIELD_FLAG_READONLY (1 << 0)

// One parsed operation.
struct bitfieldOp {
    uint64_t offset; // in bits
    int64_t i64;     // the SET value or the INCRBY increment
    int opcode;      // BITFIELDOP_*
    int owtype;      // BFOVERFLOW_* in force for this operation
    int bits;        // 1..64
    int sign;        // 1 signed, 0 unsigned
};

// The subcommand words and the values each needs after it.
enum : uint64_t { BF_GET = 1 << 0, BF_SET = 1 << 1, BF_INCRBY = 1 << 2, BF_OVERFLOW = 1 << 3 };
static const cmdOption bitfieldWords[] = {
    {"GET", BF_GET, 0, 2},
    {"SET", BF_SET, 0, 3},
    {"INCRBY", BF_INCRBY, 0, 3},
    {"OVERFLOW", BF_OVERFLOW, 0, 1},
};

// Works in two passes: all operations are parsed into ops first, then the key is looked up once
// and they run in order. An argument error therefore comes before any change to the key and before
// the array reply has begun. Each return after parsing starts has to free ops.
static void bitfieldGeneric(client *c, int flags) {
    bitfieldOp *ops = NULL;
    size_t numops = 0;
    // The mode applies to the operations that follow an OVERFLOW word, until the next such word.
    int owtype = BFOVERFLOW_WRAP;
    int readonly = 1;
    uint64_t highest_write_offset = 0;

    for (int j = 2; j < c->argc; j++) {
        const cmdOption *w =
            cmdOptionFind(bitfieldWords, sizeof(bitfieldWords) / sizeof(bitfieldWords[0]), c->argv[j]);
        if (w == NULL || c->argc - j - 1 < w->nargs) {
            zfree(ops);
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        if (w->flag == BF_OVERFLOW) {
            const char *owtypename = (const char *)c->argv[j + 1]->ptr;
            j++;
            if (!strcasecmp(owtypename, "wrap"))
                owtype = BFOVERFLOW_WRAP;
            else if (!strcasecmp(owtypename, "sat"))
                owtype = BFOVERFLOW_SAT;
            else if (!strcasecmp(owtypename, "fail"))
                owtype = BFOVERFLOW_FAIL;
            else {
                addReplyError(c, "Invalid OVERFLOW type specified");
                zfree(ops);
                return;
            }
            continue;
        }

        int sign = 0, bits = 0;
        uint64_t bitoffset;
        long long i64 = 0;
        // The type is parsed first because its width is needed for "#N" offsets. argv[j + 3] is
        // read only for SET and INCRBY, for which the count test above required three values.
        if (getBitfieldTypeFromArgument(c, c->argv[j + 1], &sign, &bits) != C_OK ||
            getBitOffsetFromArgument(c, c->argv[j + 2], &bitoffset, 1, bits) != C_OK ||
            (w->flag != BF_GET && getLongLongFromObjectOrReply(c, c->argv[j + 3], &i64, NULL) != C_OK)) {
            zfree(ops);
            return;
        }
        if (w->flag != BF_GET) {
            readonly = 0;
            // Tracks the last bit of any write, so the string is grown just once: a u8 at offset
            // 20 ends at bit 27, which needs 4 bytes.
            if (highest_write_offset < bitoffset + bits - 1) highest_write_offset = bitoffset + bits - 1;
        }

        ops = (bitfieldOp *)zrealloc(ops, sizeof(*ops) * (numops + 1));
        // Taken after zrealloc, since the array may have moved.
        bitfieldOp *op = &ops[numops++];
        op->offset = bitoffset;
        op->i64 = i64;
        op->opcode = w->flag == BF_GET   ? BITFIELDOP_GET
                     : w->flag == BF_SET ? BITFIELDOP_SET
                                         : BITFIELDOP_INCRBY;
        op->owtype = owtype;
        op->bits = bits;
        op->sign = sign;
        // Leaves j on the last value of this operation; the loop's own increment moves to the next
        // word.
        j += w->nargs;
    }

    robj *o;
    if (readonly) {
        // Reads of a missing key see zeros.
        o = lookupKeyRead(c->db, c->argv[1]);
        if (o != NULL && checkType(c, o, OBJ_STRING)) {
            zfree(ops);
            return;
        }
    } else {
        // Tested before the write lookup, which would otherwise create or grow the key for a
        // command that must not write.
        if (flags & BITFIELD_FLAG_READONLY) {
            zfree(ops);
            addReplyError(c, "BITFIELD_RO only supports the GET subcommand");
            return;
        }
        if ((o = lookupStringForBitCommand(c, highest_write_offset)) == NULL) {
            zfree(ops);
            return;
        }
    }

    addReplyArrayLen(c, (long)numops);
    int changes = 0;
    for (size_t j = 0; j < numops; j++) {
        bitfieldOp *op = &ops[j];
        if (op->opcode == BITFIELDOP_GET) {
            // A 9-byte window holds any field of up to 64 bits at any bit
            // position, and reads past the string's end as zeros.
            unsigned char buf[9] = {0};
            char llbuf[LONG_STR_SIZE];
            long strlen = 0;
            // o can be NULL only when all operations are reads. The text is fetched anew for each
            // GET, so a GET after a SET in the same command sees the new bits.
            const unsigned char *src = o ? getObjectReadOnlyString(o, &strlen, llbuf) : NULL;
            // The window starts at the field's first byte, leaving a shift of 0 to 7. Offset 13
            // with 64 bits starts at byte 1 with shift 5 and uses 69 of the 72 bits.
            uint64_t byte = op->offset >> 3;
            for (uint64_t i = 0; i < 9 && byte + i < (uint64_t)strlen; i++) buf[i] = src[byte + i];
            if (op->sign)
                addReplyLongLong(c, getSignedBitfield(buf, op->offset & 7, op->bits));
            else
                addReplyLongLong(c, (long long)getUnsignedBitfield(buf, op->offset & 7, op->bits));
            continue;
        }

        // A write operation means o came from lookupStringForBitCommand, so it is non-NULL and
        // long enough for every write in ops.
        unsigned char *bytes = (unsigned char *)o->ptr;
        int overflow;
        if (op->sign) {
            int64_t oldval = getSignedBitfield(bytes, op->offset, op->bits);
            int64_t newval, wrapped = 0;
            if (op->opcode == BITFIELDOP_SET) {
                newval = op->i64;
                overflow = checkSignedBitfieldOverflow(op->i64, 0, op->bits, op->owtype, &wrapped);
            } else {
                // Added as unsigned numbers because a signed overflow would be undefined. If the
                // sum leaves the field's range, the value from the check replaces it below.
                newval = (int64_t)((uint64_t)oldval + (uint64_t)op->i64);
                overflow = checkSignedBitfieldOverflow(oldval, op->i64, op->bits, op->owtype, &wrapped);
            }
            // For an i8 holding 100 and INCRBY 100, wrapping gives -56 and saturation 127. In the
            // fail mode newval becomes 0 but is never stored: the reply is null and the field
            // keeps 100.
            if (overflow) newval = wrapped;
            if (!(overflow && op->owtype == BFOVERFLOW_FAIL)) {
                setSignedBitfield(bytes, op->offset, op->bits, newval);
                // SET answers with the previous value, INCRBY with the new one.
                addReplyLongLong(c, op->opcode == BITFIELDOP_SET ? oldval : newval);
            } else {
                addReplyNull(c);
            }
        } else {
            uint64_t oldval = getUnsignedBitfield(bytes, op->offset, op->bits);
            uint64_t newval, wrapped = 0;
            if (op->opcode == BITFIELDOP_SET) {
                // A negative value becomes a huge unsigned one, which the check below reports as
                // overflow, since unsigned fields have at most 63 bits.
                newval = (uint64_t)op->i64;
                overflow =
                    checkUnsignedBitfieldOverflow((uint64_t)op->i64, 0, op->bits, op->owtype, &wrapped);
            } else {
                newval = oldval + (uint64_t)op->i64;
                overflow = checkUnsignedBitfieldOverflow(oldval, op->i64, op->bits, op->owtype, &wrapped);
            }
            if (overflow) newval = wrapped;
            if (!(overflow && op->owtype == BFOVERFLOW_FAIL)) {
                setUnsignedBitfield(bytes, op->offset, op->bits, newval);
                addReplyLongLong(c, (long long)(op->opcode == BITFIELDOP_SET ? oldval : newval));
            } else {
                addReplyNull(c);
            }
        }
        // Also counted when the fail mode left the field alone; the string may still have been
        // created or grown by the lookup.
        changes++;
    }

    // One signal and one event cover the whole command, while the change counter rises by the
    // number of write operations.
    if (changes) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_STRING, "setbit", c->argv[1], c->db->id);
        server.dirty += changes;
    }
    zfree(ops);
}

void bitfieldCommand(client *c) { bitfieldGeneric(c, BITFIELD_FLAG_NONE); }

void bitfieldRoCommand(client *c) { bitfieldGeneric(c, BITFIELD_FLAG_READONLY); }
