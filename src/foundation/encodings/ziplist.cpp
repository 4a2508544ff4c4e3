// Ziplist: one contiguous blob of entries, each a byte string or an integer.
//
// Blob layout (multi-byte integers little-endian unless noted):
//
//   OFFSET        SIZE  DESCRIPTION
//   0             4     zlbytes: total blob size, header and end byte included
//   4             4     zltail: offset of the last entry's first byte
//                       (10 when empty: the end byte)
//   8             2     zllen: entry count; 65535 = too many, walk to count
//   10            ...   entries, back to back
//   zlbytes-1     1     end byte 0xFF
//
// Entry layout:
//
//   OFFSET        SIZE  DESCRIPTION
//   0             1|5   prevlen: size of the previous entry (0 for the first).
//                       First byte < 254: that byte is the size. First byte
//                       0xFE: the size follows as uint32 LE. (0xFF is never
//                       a prevlen: it is the end byte.)
//   prevlensize   1|2|5 encoding, classified by its first byte:
//                         00xxxxxx          string, length = low 6 bits
//                         01xxxxxx yyyyyyyy string, 14-bit length BIG-endian
//                         10xxxxxx + 4      string, 32-bit length BIG-endian
//                                           (written as exactly 0x80)
//                         0xC0 int16, 0xD0 int32, 0xE0 int64, 0xF0 int24,
//                         0xFE int8 (data follows, little-endian)
//                         0xF1..0xFD        immediate 0..12, no data
//                         anything else     invalid
//   headersize    len   data: string bytes or integer
#include "foundation/encodings/ziplist.h"

#include "foundation/encodings/endianconv.h"
#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned char ZIP_END = 0xFF;
constexpr unsigned int ZIP_BIG_PREVLEN = 254;

constexpr unsigned char ZIP_STR_MASK = 0xC0;
constexpr unsigned char ZIP_STR_06B = 0x00;
constexpr unsigned char ZIP_STR_14B = 0x40;
constexpr unsigned char ZIP_STR_32B = 0x80;
constexpr unsigned char ZIP_INT_16B = 0xC0;
constexpr unsigned char ZIP_INT_32B = 0xD0;
constexpr unsigned char ZIP_INT_64B = 0xE0;
constexpr unsigned char ZIP_INT_24B = 0xF0;
constexpr unsigned char ZIP_INT_8B = 0xFE;
constexpr unsigned char ZIP_INT_IMM_MIN = 0xF1;
constexpr unsigned char ZIP_INT_IMM_MAX = 0xFD;

constexpr int64_t INT24_MAX_ = 0x7FFFFF;
constexpr int64_t INT24_MIN_ = -INT24_MAX_ - 1;

constexpr size_t SIZE_SAFETY_LIMIT = 1u << 30;
// Marks, inside ziplistFind, a search value that is not an integer.
constexpr unsigned char ENC_NOT_INTEGER = 0xFF;

inline bool isStrEncoding(unsigned char enc) { return (enc & ZIP_STR_MASK) < ZIP_STR_MASK; }

// ---- little-endian header fields ----

inline uint32_t zlBytes(const unsigned char *zl) { return loadLE32(zl); }
inline uint32_t zlTail(const unsigned char *zl) { return loadLE32(zl + 4); }
inline uint16_t zlLenField(const unsigned char *zl) { return loadLE16(zl + 8); }
inline void setZlBytes(unsigned char *zl, uint32_t v) { storeLE32(zl, v); }
inline void setZlTail(unsigned char *zl, uint32_t v) { storeLE32(zl + 4, v); }
inline void setZlLen(unsigned char *zl, uint16_t v) { storeLE16(zl + 8, v); }
inline unsigned char *zlHead(unsigned char *zl) { return zl + ZIPLIST_HEADER_SIZE; }
inline unsigned char *zlTailPtr(unsigned char *zl) { return zl + zlTail(zl); }

// Adds incr to zllen unless the count is saturated.
void zipIncrLength(unsigned char *zl, int incr) {
    uint16_t len = zlLenField(zl);
    if (len < UINT16_MAX) setZlLen(zl, (uint16_t)(len + incr));
}

// ---- prevlen field ----

inline unsigned int prevLenSize(const unsigned char *p) { return p[0] < ZIP_BIG_PREVLEN ? 1 : 5; }
inline unsigned int prevLenValue(const unsigned char *p) {
    return p[0] < ZIP_BIG_PREVLEN ? p[0] : loadLE32(p + 1);
}

// Writes len in the 5-byte form at p (NULL: just measure).
unsigned int zipStorePrevEntryLengthLarge(unsigned char *p, unsigned int len) {
    if (p != nullptr) {
        p[0] = ZIP_BIG_PREVLEN;
        storeLE32(p + 1, len);
    }
    return 5;
}

// Writes len in the shortest form at p (NULL: just measure).
unsigned int zipStorePrevEntryLength(unsigned char *p, unsigned int len) {
    if (len >= ZIP_BIG_PREVLEN) return zipStorePrevEntryLengthLarge(p, len);
    if (p != nullptr) p[0] = (unsigned char)len;
    return 1;
}

// ---- encoding field ----

unsigned int zipIntSize(unsigned char encoding) {
    switch (encoding) {
        case ZIP_INT_8B: return 1;
        case ZIP_INT_16B: return 2;
        case ZIP_INT_24B: return 3;
        case ZIP_INT_32B: return 4;
        case ZIP_INT_64B: return 8;
        default: break;
    }
    if (encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX) return 0;
    serverPanic("Invalid integer encoding 0x%02X", encoding);
}

// Writes the encoding field for a value of the given encoding (for strings
// the length decides the form) at p, or just measures it when p is NULL.
unsigned int zipStoreEntryEncoding(unsigned char *p, unsigned char encoding, unsigned int rawlen) {
    unsigned char buf[5];
    unsigned int len;
    if (isStrEncoding(encoding)) {
        if (rawlen <= 0x3f) {
            len = 1;
            buf[0] = (unsigned char)(ZIP_STR_06B | rawlen);
        } else if (rawlen <= 0x3fff) {
            len = 2;
            buf[0] = (unsigned char)(ZIP_STR_14B | (rawlen >> 8));
            buf[1] = (unsigned char)rawlen;
        } else {
            len = 5;
            buf[0] = ZIP_STR_32B;
            buf[1] = (unsigned char)(rawlen >> 24);
            buf[2] = (unsigned char)(rawlen >> 16);
            buf[3] = (unsigned char)(rawlen >> 8);
            buf[4] = (unsigned char)rawlen;
        }
    } else {
        len = 1;
        buf[0] = encoding;
    }
    if (p != nullptr) memcpy(p, buf, len);
    return len;
}

// Size of the encoding field from its first byte alone; 0 for an invalid one.
unsigned int encodingFieldSize(unsigned char b) {
    if (b < ZIP_STR_MASK) {
        switch (b & ZIP_STR_MASK) {
            case ZIP_STR_06B: return 1;
            case ZIP_STR_14B: return 2;
            default: return 5;
        }
    }
    switch (b) {
        case ZIP_INT_8B:
        case ZIP_INT_16B:
        case ZIP_INT_24B:
        case ZIP_INT_32B:
        case ZIP_INT_64B: return 1;
        default: break;
    }
    if (b >= ZIP_INT_IMM_MIN && b <= ZIP_INT_IMM_MAX) return 1;
    return 0;
}

// Decodes the encoding field at p, whose first byte has already been
// classified as valid with encodingFieldSize (all its bytes readable).
void decodeEncoding(const unsigned char *p, unsigned char *encoding, unsigned int *len) {
    unsigned char b = p[0];
    if (b < ZIP_STR_MASK) {
        *encoding = b & ZIP_STR_MASK;
        if (*encoding == ZIP_STR_06B) {
            *len = b & 0x3f;
        } else if (*encoding == ZIP_STR_14B) {
            *len = ((unsigned int)(b & 0x3f) << 8) | p[1];
        } else {
            *len = ((uint32_t)p[1] << 24) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 8) | (uint32_t)p[4];
        }
        return;
    }
    *encoding = b;
    *len = zipIntSize(b);
}

// ---- integers ----

// When entry (1..31 bytes) is a canonical 64-bit decimal, stores its value
// and the smallest integer encoding and returns 1.
int zipTryEncoding(const unsigned char *entry, unsigned int entrylen, long long *v, unsigned char *encoding) {
    long long value;
    if (entrylen >= 32 || entrylen == 0) return 0;
    if (!string2ll((const char *)entry, entrylen, &value)) return 0;
    if (value >= 0 && value <= 12) {
        *encoding = (unsigned char)(ZIP_INT_IMM_MIN + value);
    } else if (value >= INT8_MIN && value <= INT8_MAX) {
        *encoding = ZIP_INT_8B;
    } else if (value >= INT16_MIN && value <= INT16_MAX) {
        *encoding = ZIP_INT_16B;
    } else if (value >= INT24_MIN_ && value <= INT24_MAX_) {
        *encoding = ZIP_INT_24B;
    } else if (value >= INT32_MIN && value <= INT32_MAX) {
        *encoding = ZIP_INT_32B;
    } else {
        *encoding = ZIP_INT_64B;
    }
    *v = value;
    return 1;
}

// Stores value little-endian in the width of its encoding (nothing for an
// immediate: the value is in the encoding).
void zipSaveInteger(unsigned char *p, int64_t value, unsigned char encoding) {
    uint64_t u = (uint64_t)value;
    unsigned int width = zipIntSize(encoding);
    for (unsigned int i = 0; i < width; i++) p[i] = (unsigned char)(u >> (8 * i));
}

int64_t zipLoadInteger(const unsigned char *p, unsigned char encoding) {
    switch (encoding) {
        case ZIP_INT_8B: return (int8_t)p[0];
        case ZIP_INT_16B: return (int16_t)loadLE16(p);
        case ZIP_INT_24B: {
            // The three bytes go to the top of a 32-bit word; the arithmetic
            // shift back brings the sign of the third byte along.
            uint32_t u = ((uint32_t)p[0] << 8) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 24);
            return (int32_t)u >> 8;
        }
        case ZIP_INT_32B: return (int32_t)loadLE32(p);
        case ZIP_INT_64B: {
            uint64_t u = 0;
            for (int i = 7; i >= 0; i--) u = (u << 8) | p[i];
            return (int64_t)u;
        }
        default:
            if (encoding >= ZIP_INT_IMM_MIN && encoding <= ZIP_INT_IMM_MAX) return (encoding & 0x0F) - 1;
            serverAssert(NULL);
    }
}

// Size of the encoding field and data of an entry holding s, which is stored
// as an integer when it is a canonical one: *encoding and *value receive its
// encoding (0, a string encoding, otherwise) and value.
size_t zipEntryBodySize(unsigned char *s, unsigned int slen, long long *value, unsigned char *encoding) {
    *encoding = 0;
    size_t datalen = zipTryEncoding(s, slen, value, encoding) ? zipIntSize(*encoding) : slen;
    return datalen + zipStoreEntryEncoding(nullptr, *encoding, slen);
}

// Writes the encoding field and data measured by zipEntryBodySize at w.
void zipWriteEntryBody(unsigned char *w, unsigned char *s, unsigned int slen, long long value,
                       unsigned char encoding) {
    w += zipStoreEntryEncoding(w, encoding, slen);
    if (isStrEncoding(encoding))
        memcpy(w, s, slen);
    else
        zipSaveInteger(w, value, encoding);
}

// Decodes the header of the entry at p, all of whose bytes must be readable;
// false when the encoding byte is invalid.
bool zipDecodeHeader(unsigned char *p, zlentry *e) {
    e->prevrawlensize = prevLenSize(p);
    e->prevrawlen = prevLenValue(p);
    e->lensize = encodingFieldSize(p[e->prevrawlensize]);
    if (e->lensize == 0) return false;
    decodeEncoding(p + e->prevrawlensize, &e->encoding, &e->len);
    e->headersize = e->prevrawlensize + e->lensize;
    e->p = p;
    return true;
}

// Decodes the entry at p without bounds checks; only for blobs whose entries
// were already checked (or written by us).
void zipEntry(unsigned char *p, zlentry *e) { serverAssert(zipDecodeHeader(p, e)); }

// Size of the entry at p (checked against the blob).
unsigned int zipRawEntryLengthSafe(unsigned char *zl, size_t zlbytes, unsigned char *p) {
    zlentry e;
    serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 0));
    return e.headersize + e.len;
}

// Bytes the prevlen field at p must grow (+4), shrink (-4) or not (0) by to
// hold len.
int zipPrevLenByteDiff(unsigned char *p, unsigned int len) {
    return (int)zipStorePrevEntryLength(nullptr, len) - (int)prevLenSize(p);
}

unsigned char *ziplistResize(unsigned char *zl, size_t len) {
    serverAssert(len < UINT32_MAX);
    zl = (unsigned char *)zrealloc(zl, len);
    setZlBytes(zl, (uint32_t)len);
    zl[len - 1] = ZIP_END;
    return zl;
}

// Makes every prevlen after the entry at p able to hold its predecessor's
// size. Fields only ever widen (1 byte to 5); the widened entries form one
// contiguous run, so the blob is resized once and the run is rewritten from
// its last entry to its first.
unsigned char *ziplistCascadeUpdate(unsigned char *zl, unsigned char *p) {
    if (p[0] == ZIP_END) return zl;
    const unsigned int delta = 4;
    size_t curlen = zlBytes(zl);
    zlentry cur;
    serverAssert(zipEntrySafe(zl, curlen, p, &cur, 0));
    unsigned int firstentrylen = cur.headersize + cur.len;
    unsigned int prevlen = firstentrylen;
    size_t off = (size_t)(p - zl) + firstentrylen;
    size_t lastWidenedOff = 0; // first byte of the last entry that widens
    size_t runEnd = 0;         // offset just past it, before widening
    size_t widened = 0;

    while (zl[off] != ZIP_END) {
        p = zl + off;
        serverAssert(zipEntrySafe(zl, curlen, p, &cur, 0));
        if (cur.prevrawlen == prevlen) break;
        unsigned int need = zipStorePrevEntryLength(nullptr, prevlen);
        if (cur.prevrawlensize >= need) {
            if (cur.prevrawlensize == need)
                zipStorePrevEntryLength(zl + off, prevlen);
            else
                zipStorePrevEntryLengthLarge(zl + off, prevlen);
            break;
        }
        serverAssert(cur.prevrawlen == 0 || cur.prevrawlen + delta == prevlen);
        unsigned int rawlen = cur.headersize + cur.len;
        prevlen = rawlen + delta;
        lastWidenedOff = off;
        off += rawlen;
        runEnd = off;
        widened++;
    }
    if (widened == 0) return zl;

    size_t extra = widened * delta;
    size_t tail = zlTail(zl);
    if (tail == lastWidenedOff)
        tail += extra - delta;
    else
        tail += extra;

    zl = ziplistResize(zl, curlen + extra);
    setZlTail(zl, (uint32_t)tail);
    // Everything after the run moves up as one block.
    memmove(zl + runEnd + extra, zl + runEnd, curlen - runEnd - 1);

    // Rewrite the run back to front. Entry k of the run (0-based) lands at
    // its old offset + 4k; its new prevlen is its predecessor's new size,
    // which is the old size + 4 (read from its own old prevlen) for all but
    // the first, whose predecessor did not change.
    size_t dstEnd = runEnd + extra;
    size_t src = lastWidenedOff;
    for (size_t k = widened; k-- > 0;) {
        zlentry e;
        zipEntry(zl + src, &e);
        unsigned int rawlen = e.headersize + e.len;
        unsigned int newprev = (k == 0) ? firstentrylen : e.prevrawlen + delta;
        size_t dst = dstEnd - (rawlen + delta);
        memmove(zl + dst + 5, zl + src + 1, rawlen - 1);
        zipStorePrevEntryLengthLarge(zl + dst, newprev);
        dstEnd = dst;
        if (k > 0) src -= e.prevrawlen;
    }
    return zl;
}

// Deletes up to num entries starting at p.
unsigned char *ziplistDeleteAt(unsigned char *zl, unsigned char *p, unsigned int num) {
    size_t zlbytes = zlBytes(zl);
    zlentry first, e;
    zipEntry(p, &first);
    unsigned int deleted = 0;
    for (unsigned int i = 0; p[0] != ZIP_END && i < num; i++) {
        serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 0));
        p += e.headersize + e.len;
        deleted++;
    }
    serverAssert(p >= first.p);
    size_t totlen = (size_t)(p - first.p);
    if (totlen == 0) return zl;

    int nextdiff = 0;
    size_t set_tail;
    if (p[0] != ZIP_END) {
        // The entry now following takes over the first deleted entry's
        // prevlen; its start moves so that the field has exactly the width
        // that value needs.
        nextdiff = zipPrevLenByteDiff(p, first.prevrawlen);
        p -= nextdiff;
        serverAssert(p >= first.p && p < zl + zlbytes - 1);
        zipStorePrevEntryLength(p, first.prevrawlen);
        set_tail = zlTail(zl) - totlen;
        zlentry tail;
        serverAssert(zipEntrySafe(zl, zlbytes, p, &tail, 1));
        if (p[tail.headersize + tail.len] != ZIP_END) set_tail += nextdiff;
        size_t tomove = zlbytes - (size_t)(p - zl) - 1;
        memmove(first.p, p, tomove);
    } else {
        // The run reached the end: the entry before it becomes the tail.
        set_tail = (size_t)(first.p - zl) - first.prevrawlen;
    }

    size_t offset = (size_t)(first.p - zl);
    zlbytes = zlbytes - totlen + nextdiff;
    zl = ziplistResize(zl, zlbytes);
    zipIncrLength(zl, -(int)deleted);
    serverAssert(set_tail <= zlbytes - ZIPLIST_END_SIZE);
    setZlTail(zl, (uint32_t)set_tail);
    if (nextdiff != 0) zl = ziplistCascadeUpdate(zl, zl + offset);
    return zl;
}

// Inserts s so that it occupies position p.
unsigned char *ziplistInsertAt(unsigned char *zl, unsigned char *p, unsigned char *s, unsigned int slen) {
    size_t curlen = zlBytes(zl);
    unsigned int prevlen = 0;
    if (p[0] != ZIP_END) {
        prevlen = prevLenValue(p);
    } else {
        unsigned char *ptail = zlTailPtr(zl);
        if (ptail[0] != ZIP_END) prevlen = zipRawEntryLengthSafe(zl, curlen, ptail);
    }

    long long value = 0;
    unsigned char encoding;
    size_t reqlen = zipStorePrevEntryLength(nullptr, prevlen) + zipEntryBodySize(s, slen, &value, &encoding);

    int nextdiff = 0;
    bool forcelarge = false;
    if (p[0] != ZIP_END) {
        nextdiff = zipPrevLenByteDiff(p, (unsigned int)(reqlen < UINT32_MAX ? reqlen : UINT32_MAX));
        // A tiny new entry before a 5-byte prevlen: keep that field wide
        // rather than shrink the next entry.
        if (nextdiff == -4 && reqlen < 4) {
            nextdiff = 0;
            forcelarge = true;
        }
    }

    size_t offset = (size_t)(p - zl);
    bool atEnd = p[0] == ZIP_END;
    size_t newlen = curlen + reqlen + nextdiff;
    zl = ziplistResize(zl, newlen);
    p = zl + offset;

    if (!atEnd) {
        // Make room: the following entries move up, their first prevlen
        // field taking its new width.
        memmove(p + reqlen, p - nextdiff, curlen - offset - 1 + nextdiff);
        if (forcelarge)
            zipStorePrevEntryLengthLarge(p + reqlen, (unsigned int)reqlen);
        else
            zipStorePrevEntryLength(p + reqlen, (unsigned int)reqlen);
        size_t newTail = zlTail(zl) + reqlen;
        zlentry tail;
        serverAssert(zipEntrySafe(zl, newlen, p + reqlen, &tail, 1));
        if (p[reqlen + tail.headersize + tail.len] != ZIP_END) newTail += nextdiff;
        setZlTail(zl, (uint32_t)newTail);
    } else {
        setZlTail(zl, (uint32_t)offset);
    }

    // Write the new entry.
    zipWriteEntryBody(p + zipStorePrevEntryLength(p, prevlen), s, slen, value, encoding);
    zipIncrLength(zl, 1);

    if (nextdiff != 0) zl = ziplistCascadeUpdate(zl, zl + offset + reqlen);
    return zl;
}

} // namespace

int zipEntrySafe(unsigned char *zl, size_t zlbytes, unsigned char *p, zlentry *e, int validate_prevlen) {
    // Everything is done on offsets so that hostile lengths can never form
    // an out-of-range pointer.
    const size_t first = ZIPLIST_HEADER_SIZE;
    if (zlbytes < ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE) return 0;
    const size_t last = zlbytes - 1;
    if (p < zl) return 0;
    size_t off = (size_t)(p - zl);
    auto outOfRange = [&](size_t o) { return o < first || o > last; };

    // The header fields take at most 10 bytes: away from the blob's edges
    // they certainly lie inside it, near one each byte is checked first.
    if (!(off >= first && off + 10 < last)) {
        if (outOfRange(off)) return 0;
        unsigned int prevlensize = prevLenSize(p);
        if (outOfRange(off + prevlensize)) return 0; // the encoding byte
        unsigned int lensize = encodingFieldSize(p[prevlensize]);
        if (lensize == 0) return 0;
        // The first byte after the encoding field (so the whole field is in).
        if (outOfRange(off + prevlensize + lensize)) return 0;
    }
    if (!zipDecodeHeader(p, e)) return 0;
    if (outOfRange(off + (size_t)e->headersize + (size_t)e->len)) return 0;
    if (validate_prevlen && (e->prevrawlen > off || outOfRange(off - e->prevrawlen))) return 0;
    return 1;
}

unsigned char *ziplistNew(void) {
    size_t bytes = ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE;
    unsigned char *zl = (unsigned char *)zmalloc(bytes);
    setZlBytes(zl, (uint32_t)bytes);
    setZlTail(zl, ZIPLIST_HEADER_SIZE);
    setZlLen(zl, 0);
    zl[bytes - 1] = ZIP_END;
    return zl;
}

unsigned char *ziplistMerge(unsigned char **first, unsigned char **second) {
    if (first == nullptr || *first == nullptr || second == nullptr || *second == nullptr) return nullptr;
    if (*first == *second) return nullptr;

    size_t firstBytes = zlBytes(*first);
    size_t firstLen = ziplistLen(*first);
    size_t firstTail = zlTail(*first);
    size_t secondBytes = zlBytes(*second);
    size_t secondLen = ziplistLen(*second);
    size_t secondTail = zlTail(*second);

    bool append = firstLen >= secondLen;
    unsigned char *target = append ? *first : *second;
    unsigned char *source = append ? *second : *first;

    size_t zlbytes = firstBytes + secondBytes - ZIPLIST_HEADER_SIZE - ZIPLIST_END_SIZE;
    serverAssert(zlbytes < UINT32_MAX);
    size_t zllength = firstLen + secondLen;
    if (zllength > UINT16_MAX) zllength = UINT16_MAX;

    target = (unsigned char *)zrealloc(target, zlbytes);
    if (append) {
        // Second's entries and end byte go over first's end byte.
        memcpy(target + firstBytes - ZIPLIST_END_SIZE, source + ZIPLIST_HEADER_SIZE,
               secondBytes - ZIPLIST_HEADER_SIZE);
    } else {
        // Second's entries move up; first's header and entries go in front.
        memmove(target + firstBytes - ZIPLIST_END_SIZE, target + ZIPLIST_HEADER_SIZE,
                secondBytes - ZIPLIST_HEADER_SIZE);
        memcpy(target, source, firstBytes - ZIPLIST_END_SIZE);
    }
    setZlBytes(target, (uint32_t)zlbytes);
    setZlLen(target, (uint16_t)zllength);
    // The tail is second's tail shifted past first's entries, unless second
    // has no entries, in which case first's tail stays the tail.
    size_t tail =
        secondLen > 0 ? firstBytes - ZIPLIST_END_SIZE + secondTail - ZIPLIST_HEADER_SIZE : firstTail;
    setZlTail(target, (uint32_t)tail);

    // Fix the prevlen of second's first entry at the seam.
    target = ziplistCascadeUpdate(target, target + firstTail);

    zfree(source);
    if (append) {
        *second = nullptr;
        *first = target;
    } else {
        *first = nullptr;
        *second = target;
    }
    return target;
}

unsigned char *ziplistPush(unsigned char *zl, unsigned char *s, unsigned int slen, int where) {
    unsigned char *p = (where == ZIPLIST_HEAD) ? zlHead(zl) : zl + zlBytes(zl) - ZIPLIST_END_SIZE;
    return ziplistInsertAt(zl, p, s, slen);
}

unsigned char *ziplistIndex(unsigned char *zl, int index) {
    size_t zlbytes = zlBytes(zl);
    unsigned char *p;
    zlentry e;
    if (index < 0) {
        long long steps = -(long long)index - 1;
        p = zlTailPtr(zl);
        if (p[0] == ZIP_END) return nullptr;
        while (steps-- > 0) {
            unsigned int prevlensize = prevLenSize(p);
            serverAssert(p + prevlensize < zl + zlbytes - ZIPLIST_END_SIZE);
            unsigned int prevlen = prevLenValue(p);
            if (prevlen == 0) return nullptr; // passed the head
            serverAssert(prevlen <= (size_t)(p - zl));
            p -= prevlen;
            serverAssert(p >= zl + ZIPLIST_HEADER_SIZE && p < zl + zlbytes - ZIPLIST_END_SIZE);
        }
    } else {
        p = zlHead(zl);
        while (index-- > 0) {
            if (p[0] == ZIP_END) return nullptr;
            serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 0));
            p += e.headersize + e.len;
        }
        if (p[0] == ZIP_END) return nullptr;
    }
    serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
    return p;
}

unsigned char *ziplistNext(unsigned char *zl, unsigned char *p) {
    if (p[0] == ZIP_END) return nullptr;
    size_t zlbytes = zlBytes(zl);
    p += zipRawEntryLengthSafe(zl, zlbytes, p);
    if (p[0] == ZIP_END) return nullptr;
    zlentry e;
    serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
    return p;
}

unsigned char *ziplistPrev(unsigned char *zl, unsigned char *p) {
    if (p[0] == ZIP_END) {
        p = zlTailPtr(zl);
        return p[0] == ZIP_END ? nullptr : p;
    }
    if (p == zlHead(zl)) return nullptr;
    unsigned int prevlen = prevLenValue(p);
    serverAssert(prevlen > 0);
    serverAssert(prevlen <= (size_t)(p - zl));
    p -= prevlen;
    zlentry e;
    size_t zlbytes = zlBytes(zl);
    serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
    return p;
}

unsigned int ziplistGet(unsigned char *p, unsigned char **sval, unsigned int *slen, long long *lval) {
    if (p == nullptr || p[0] == ZIP_END) return 0;
    if (sval != nullptr) *sval = nullptr;
    zlentry e;
    zipEntry(p, &e);
    if (isStrEncoding(e.encoding)) {
        if (sval != nullptr) *sval = p + e.headersize;
        if (slen != nullptr) *slen = e.len;
    } else if (lval != nullptr) {
        *lval = zipLoadInteger(p + e.headersize, e.encoding);
    }
    return 1;
}

unsigned char *ziplistInsert(unsigned char *zl, unsigned char *p, unsigned char *s, unsigned int slen) {
    return ziplistInsertAt(zl, p, s, slen);
}

unsigned char *ziplistDelete(unsigned char *zl, unsigned char **p) {
    size_t offset = (size_t)(*p - zl);
    zl = ziplistDeleteAt(zl, *p, 1);
    *p = zl + offset;
    return zl;
}

unsigned char *ziplistDeleteRange(unsigned char *zl, int index, unsigned int num) {
    unsigned char *p = ziplistIndex(zl, index);
    return p == nullptr ? zl : ziplistDeleteAt(zl, p, num);
}

unsigned char *ziplistReplace(unsigned char *zl, unsigned char *p, unsigned char *s, unsigned int slen) {
    zlentry e;
    size_t zlbytes = zlBytes(zl);
    serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 0));
    long long value = 0;
    unsigned char encoding;
    size_t reqlen = zipEntryBodySize(s, slen, &value, &encoding);
    if (reqlen == (size_t)e.lensize + e.len) {
        zipWriteEntryBody(p + e.prevrawlensize, s, slen, value, encoding);
        return zl;
    }
    zl = ziplistDelete(zl, &p);
    return ziplistInsertAt(zl, p, s, slen);
}

unsigned int ziplistCompare(unsigned char *p, unsigned char *s, unsigned int slen) {
    if (p[0] == ZIP_END) return 0;
    zlentry e;
    zipEntry(p, &e);
    if (isStrEncoding(e.encoding)) return e.len == slen && memcmp(p + e.headersize, s, slen) == 0;
    long long sval;
    unsigned char sencoding;
    if (!zipTryEncoding(s, slen, &sval, &sencoding)) return 0;
    return zipLoadInteger(p + e.headersize, e.encoding) == sval;
}

unsigned char *ziplistFind(unsigned char *zl, unsigned char *p, unsigned char *vstr, unsigned int vlen,
                           unsigned int skip) {
    size_t zlbytes = zlBytes(zl);
    unsigned int skipcnt = 0;
    unsigned char vencoding = 0; // 0: not converted yet
    long long vll = 0;
    while (p[0] != ZIP_END) {
        zlentry e;
        serverAssert(zipEntrySafe(zl, zlbytes, p, &e, 1));
        unsigned char *q = p + e.headersize;
        if (skipcnt == 0) {
            if (isStrEncoding(e.encoding)) {
                if (e.len == vlen && memcmp(q, vstr, vlen) == 0) return p;
            } else {
                if (vencoding == 0 && !zipTryEncoding(vstr, vlen, &vll, &vencoding))
                    vencoding = ENC_NOT_INTEGER;
                if (vencoding != ENC_NOT_INTEGER && zipLoadInteger(q, e.encoding) == vll) return p;
            }
            skipcnt = skip;
        } else {
            skipcnt--;
        }
        p = q + e.len;
    }
    return nullptr;
}

unsigned int ziplistLen(unsigned char *zl) {
    unsigned int len = zlLenField(zl);
    if (len < UINT16_MAX) return len;
    size_t zlbytes = zlBytes(zl);
    len = 0;
    unsigned char *p = zlHead(zl);
    while (p[0] != ZIP_END) {
        p += zipRawEntryLengthSafe(zl, zlbytes, p);
        len++;
    }
    if (len < UINT16_MAX) setZlLen(zl, (uint16_t)len);
    return len;
}

size_t ziplistBlobLen(unsigned char *zl) { return zlBytes(zl); }

void ziplistRepr(unsigned char *zl) {
    size_t zlbytes = zlBytes(zl);
    printf("{total bytes %u} {num entries %u}\n{tail offset %u}\n", zlBytes(zl), (unsigned)zlLenField(zl),
           zlTail(zl));
    unsigned char *p = zlHead(zl);
    int index = 0;
    while (p[0] != ZIP_END) {
        zlentry entry;
        serverAssert(zipEntrySafe(zl, zlbytes, p, &entry, 1));
        printf("{\n"
               "\taddr 0x%08lx,\n"
               "\tindex %2d,\n"
               "\toffset %5lu,\n"
               "\thdr+entry len: %5u,\n"
               "\thdr len%2u,\n"
               "\tprevrawlen: %5u,\n"
               "\tprevrawlensize: %2u,\n"
               "\tpayload %5u\n",
               (unsigned long)(uintptr_t)p, index, (unsigned long)(p - zl), entry.headersize + entry.len,
               entry.headersize, entry.prevrawlen, entry.prevrawlensize, entry.len);
        printf("\tbytes: ");
        for (unsigned int i = 0; i < entry.headersize + entry.len; i++) printf("%02x|", p[i]);
        printf("\n");
        unsigned char *data = p + entry.headersize;
        if (isStrEncoding(entry.encoding)) {
            printf("\t[str]");
            if (entry.len > 40) {
                if (fwrite(data, 40, 1, stdout) == 0) perror("fwrite");
                printf("...");
            } else if (entry.len && fwrite(data, entry.len, 1, stdout) == 0) {
                perror("fwrite");
            }
        } else {
            printf("\t[int]%lld", (long long)zipLoadInteger(data, entry.encoding));
        }
        printf("\n}\n");
        p += entry.headersize + entry.len;
        index++;
    }
    printf("{end}\n\n");
}

int ziplistValidateIntegrity(unsigned char *zl, size_t size, int deep, ziplistValidateEntryCB entry_cb,
                             void *cb_userdata) {
    // The header and end byte must be readable before anything else.
    if (size < ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE) return 0;
    if (zlBytes(zl) != size) return 0;
    if (zl[size - 1] != ZIP_END) return 0;
    if (zlTail(zl) > size - ZIPLIST_END_SIZE) return 0;
    if (!deep) return 1;

    unsigned int count = 0;
    unsigned int prevRawSize = 0;
    size_t off = ZIPLIST_HEADER_SIZE;
    size_t lastEntryOff = 0;
    bool any = false;
    while (zl[off] != ZIP_END) {
        zlentry e;
        if (!zipEntrySafe(zl, size, zl + off, &e, 1)) return 0;
        if (e.prevrawlen != prevRawSize) return 0;
        if (entry_cb != nullptr && !entry_cb(zl + off, cb_userdata)) return 0;
        prevRawSize = e.headersize + e.len;
        lastEntryOff = off;
        any = true;
        off += prevRawSize; // zipEntrySafe guarantees off stays <= size - 1
        count++;
    }
    if (off != size - ZIPLIST_END_SIZE) return 0;
    // zltail must name the last entry; with no entries, the end byte (any
    // other value would make the next tail access read header bytes as an
    // entry).
    if (zlTail(zl) != (any ? lastEntryOff : ZIPLIST_HEADER_SIZE)) return 0;
    uint16_t header = zlLenField(zl);
    if (header != UINT16_MAX && header != count) return 0;
    return 1;
}

int ziplistCountEntries(unsigned char *zl, unsigned int limit, unsigned int *count) {
    size_t zlbytes = zlBytes(zl);
    unsigned char *p = zlHead(zl);
    unsigned int n = 0;
    while (n < limit && p[0] != ZIP_END) {
        zlentry e;
        if (!zipEntrySafe(zl, zlbytes, p, &e, 0)) return 0;
        p += e.headersize + e.len; // zipEntrySafe keeps this at or before the end byte
        n++;
    }
    *count = n;
    return 1;
}

void ziplistRandomPair(unsigned char *zl, unsigned long total_count, ziplistEntry *key, ziplistEntry *val) {
    int ret;
    serverAssert(total_count);
    int r = (int)((unsigned long)rand() % total_count) * 2;
    unsigned char *p = ziplistIndex(zl, r);
    ret = ziplistGet(p, &key->sval, &key->slen, &key->lval);
    serverAssert(ret != 0);
    if (val == nullptr) return;
    p = ziplistNext(zl, p);
    ret = ziplistGet(p, &val->sval, &val->slen, &val->lval);
    serverAssert(ret != 0);
}

namespace {
struct RandomPick {
    unsigned int index; // entry index of the picked key
    unsigned int order; // draw number: the output slot
};
int pickCompare(const void *a, const void *b) {
    unsigned int ia = ((const RandomPick *)a)->index, ib = ((const RandomPick *)b)->index;
    return ia < ib ? -1 : (ia > ib ? 1 : 0);
}
} // namespace

void ziplistRandomPairs(unsigned char *zl, unsigned int count, ziplistEntry *keys, ziplistEntry *vals) {
    unsigned int total_size = ziplistLen(zl) / 2;
    serverAssert(total_size);
    if (count == 0) return;
    RandomPick *picks = (RandomPick *)zmalloc(sizeof(RandomPick) * count);
    for (unsigned int i = 0; i < count; i++) {
        picks[i].index = ((unsigned int)rand() % total_size) * 2;
        picks[i].order = i;
    }
    qsort(picks, count, sizeof(RandomPick), pickCompare);

    unsigned char *p = ziplistIndex(zl, 0);
    unsigned int zipindex = 0, pickindex = 0;
    while (pickindex < count && p != nullptr) {
        unsigned char *key, *value;
        unsigned int klen = 0, vlen = 0;
        long long klval = 0, vlval = 0;
        serverAssert(ziplistGet(p, &key, &klen, &klval));
        p = ziplistNext(zl, p);
        serverAssert(ziplistGet(p, &value, &vlen, &vlval));
        while (pickindex < count && zipindex == picks[pickindex].index) {
            unsigned int slot = picks[pickindex].order;
            keys[slot] = ziplistEntry{key, klen, klval};
            if (vals != nullptr) vals[slot] = ziplistEntry{value, vlen, vlval};
            pickindex++;
        }
        zipindex += 2;
        p = ziplistNext(zl, p);
    }
    // Every pick lies below the pair count of the header; a ziplist that
    // ends before that leaves picks without a pair to hand out.
    serverAssert(pickindex == count);
    zfree(picks);
}

unsigned int ziplistRandomPairsUnique(unsigned char *zl, unsigned int count, ziplistEntry *keys,
                                      ziplistEntry *vals) {
    unsigned int total_size = ziplistLen(zl) / 2;
    if (count > total_size) count = total_size;
    unsigned char *p = ziplistIndex(zl, 0);
    unsigned int index = 0, picked = 0, remaining = count;
    while (picked < count && p != nullptr) {
        unsigned char *key, *value;
        unsigned int klen = 0, vlen = 0;
        long long klval = 0, vlval = 0;
        serverAssert(ziplistGet(p, &key, &klen, &klval));
        p = ziplistNext(zl, p);
        serverAssert(p);
        serverAssert(ziplistGet(p, &value, &vlen, &vlval));
        double threshold = (double)remaining / (total_size - index);
        if ((double)rand() / 2147483647.0 <= threshold) {
            keys[picked] = ziplistEntry{key, klen, klval};
            if (vals != nullptr) vals[picked] = ziplistEntry{value, vlen, vlval};
            picked++;
            remaining--;
        }
        p = ziplistNext(zl, p);
        index++;
    }
    return picked;
}

int ziplistSafeToAdd(unsigned char *zl, size_t add) {
    size_t len = zl != nullptr ? zlBytes(zl) : 0;
    size_t total;
    if (__builtin_add_overflow(len, add, &total)) return 0;
    return total <= SIZE_SAFETY_LIMIT;
}
