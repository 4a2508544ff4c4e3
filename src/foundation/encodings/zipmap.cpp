// Zipmap: a legacy string-to-string map in one blob.
//
// Blob layout:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1     count: number of pairs when < 254; 254 = unknown (walk)
//   1       ...   entries, back to back
//   last    1     end marker 0xFF (where a key length would start)
//
// Entry layout:
//
//   OFFSET  SIZE  DESCRIPTION
//   0       1|5   key length: one byte 0..253, or 0xFE then uint32 LE
//   ..      klen  key bytes
//   ..      1|5   value length (same form)
//   ..      1     free: spare bytes after the value (0..3 when written here;
//                 any 0..255 is skipped when reading)
//   ..      vlen  value bytes
//   ..      free  spare bytes
//
// The width of a length field is decided by its first byte alone, so a
// 5-byte form holding a small length is read consistently everywhere.
#include "foundation/encodings/zipmap.h"

#include "foundation/encodings/endianconv.h"
#include "foundation/zmalloc.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned char ZIPMAP_BIGLEN = 254;
constexpr unsigned char ZIPMAP_END = 255;
// An updated entry keeps at most this many spare bytes minus one; with more
// the blob is shrunk instead.
constexpr unsigned int ZIPMAP_VALUE_MAX_FREE = 4;

inline unsigned int lenFieldSize(const unsigned char *p) { return p[0] < ZIPMAP_BIGLEN ? 1 : 5; }

inline unsigned int decodeLength(const unsigned char *p) {
    if (p[0] < ZIPMAP_BIGLEN) return p[0];
    return loadLE32(p + 1);
}

// Writes len at p (NULL: just measure); returns the field size.
unsigned int encodeLength(unsigned char *p, unsigned int len) {
    if (len < ZIPMAP_BIGLEN) {
        if (p != nullptr) p[0] = (unsigned char)len;
        return 1;
    }
    if (p != nullptr) {
        p[0] = ZIPMAP_BIGLEN;
        storeLE32(p + 1, len);
    }
    return 5;
}

// Bytes of a key: its length field and the key.
inline size_t rawKeyLength(const unsigned char *p) { return lenFieldSize(p) + (size_t)decodeLength(p); }

// Bytes of a value: length field, free byte, value and spare bytes.
inline size_t rawValueLength(const unsigned char *p) {
    unsigned int field = lenFieldSize(p);
    return field + 1 + (size_t)p[field] + decodeLength(p);
}

inline size_t rawEntryLength(const unsigned char *p) {
    size_t k = rawKeyLength(p);
    return k + rawValueLength(p + k);
}

// Bytes a fresh entry for this pair needs (no spare bytes).
size_t requiredLength(unsigned int klen, unsigned int vlen) {
    size_t l = (size_t)klen + vlen + 3;
    if (klen >= ZIPMAP_BIGLEN) l += 4;
    if (vlen >= ZIPMAP_BIGLEN) l += 4;
    return l;
}

// The entry whose key equals key (NULL when absent or key is NULL). With
// totlen, the walk goes on to the end and stores the blob's total size.
unsigned char *lookupRaw(unsigned char *zm, const unsigned char *key, unsigned int klen, size_t *totlen) {
    unsigned char *p = zm + 1, *found = nullptr;
    while (p[0] != ZIPMAP_END) {
        unsigned int l = decodeLength(p);
        unsigned int field = lenFieldSize(p);
        if (key != nullptr && found == nullptr && l == klen && memcmp(p + field, key, l) == 0) {
            if (totlen == nullptr) return p;
            found = p;
        }
        p += field + (size_t)l;
        p += rawValueLength(p);
    }
    if (totlen != nullptr) *totlen = (size_t)(p - zm) + 1;
    return found;
}

unsigned char *resize(unsigned char *zm, size_t len) {
    zm = (unsigned char *)zrealloc(zm, len);
    zm[len - 1] = ZIPMAP_END;
    return zm;
}

} // namespace

unsigned char *zipmapNew(void) {
    unsigned char *zm = (unsigned char *)zmalloc(2);
    zm[0] = 0;
    zm[1] = ZIPMAP_END;
    return zm;
}

unsigned char *zipmapSet(unsigned char *zm, unsigned char *key, unsigned int klen, unsigned char *val,
                         unsigned int vlen, int *update) {
    size_t reqlen = requiredLength(klen, vlen);
    size_t zmlen, freelen;
    if (update != nullptr) *update = 0;
    unsigned char *p = lookupRaw(zm, key, klen, &zmlen);
    if (p == nullptr) {
        // New key: the entry goes where the end marker was.
        zm = resize(zm, zmlen + reqlen);
        p = zm + zmlen - 1;
        zmlen += reqlen;
        freelen = reqlen;
        if (zm[0] < ZIPMAP_BIGLEN) zm[0]++;
    } else {
        if (update != nullptr) *update = 1;
        freelen = rawEntryLength(p);
        if (freelen < reqlen) {
            // Grow, moving the following entries up.
            size_t offset = (size_t)(p - zm);
            zm = resize(zm, zmlen - freelen + reqlen);
            p = zm + offset;
            memmove(p + reqlen, p + freelen, zmlen - (offset + freelen + 1));
            zmlen = zmlen - freelen + reqlen;
            freelen = reqlen;
        }
    }

    // Too much room left over: move the rest down and shrink.
    size_t empty = freelen - reqlen;
    unsigned char vempty;
    if (empty >= ZIPMAP_VALUE_MAX_FREE) {
        size_t offset = (size_t)(p - zm);
        memmove(p + reqlen, p + freelen, zmlen - (offset + freelen + 1));
        zmlen -= empty;
        zm = resize(zm, zmlen);
        p = zm + offset;
        vempty = 0;
    } else {
        vempty = (unsigned char)empty;
    }

    p += encodeLength(p, klen);
    memcpy(p, key, klen);
    p += klen;
    p += encodeLength(p, vlen);
    *p++ = vempty;
    memcpy(p, val, vlen);
    return zm;
}

unsigned char *zipmapDel(unsigned char *zm, unsigned char *key, unsigned int klen, int *deleted) {
    size_t zmlen;
    unsigned char *p = lookupRaw(zm, key, klen, &zmlen);
    if (p == nullptr) {
        if (deleted != nullptr) *deleted = 0;
        return zm;
    }
    size_t freelen = rawEntryLength(p);
    size_t offset = (size_t)(p - zm);
    memmove(p, p + freelen, zmlen - (offset + freelen + 1));
    zm = resize(zm, zmlen - freelen);
    if (zm[0] < ZIPMAP_BIGLEN) zm[0]--;
    if (deleted != nullptr) *deleted = 1;
    return zm;
}

unsigned char *zipmapRewind(unsigned char *zm) { return zm + 1; }

unsigned char *zipmapNext(unsigned char *zm, unsigned char **key, unsigned int *klen, unsigned char **value,
                          unsigned int *vlen) {
    if (zm[0] == ZIPMAP_END) return nullptr;
    if (key != nullptr) *key = zm + lenFieldSize(zm);
    if (klen != nullptr) *klen = decodeLength(zm);
    zm += rawKeyLength(zm);
    if (value != nullptr) *value = zm + lenFieldSize(zm) + 1;
    if (vlen != nullptr) *vlen = decodeLength(zm);
    zm += rawValueLength(zm);
    return zm;
}

int zipmapGet(unsigned char *zm, unsigned char *key, unsigned int klen, unsigned char **value,
              unsigned int *vlen) {
    unsigned char *p = lookupRaw(zm, key, klen, nullptr);
    if (p == nullptr) return 0;
    p += rawKeyLength(p);
    if (vlen != nullptr) *vlen = decodeLength(p);
    if (value != nullptr) *value = p + lenFieldSize(p) + 1;
    return 1;
}

int zipmapExists(unsigned char *zm, unsigned char *key, unsigned int klen) {
    return lookupRaw(zm, key, klen, nullptr) != nullptr;
}

unsigned int zipmapLen(unsigned char *zm) {
    if (zm[0] < ZIPMAP_BIGLEN) return zm[0];
    unsigned int len = 0;
    unsigned char *p = zipmapRewind(zm);
    while ((p = zipmapNext(p, nullptr, nullptr, nullptr, nullptr)) != nullptr) len++;
    if (len < ZIPMAP_BIGLEN) zm[0] = (unsigned char)len;
    return len;
}

size_t zipmapBlobLen(unsigned char *zm) {
    size_t totlen;
    lookupRaw(zm, nullptr, 0, &totlen);
    return totlen;
}

int zipmapValidateIntegrity(unsigned char *zm, size_t size, int deep) {
    if (size < 2) return 0;
    if (zm[size - 1] != ZIPMAP_END) return 0;
    if (!deep) return 1;

    // Offsets only, each checked before it is used, so that no length in
    // the blob can form a pointer outside it. "In range" means between the
    // first entry byte after the count and the end marker, inclusive.
    const size_t last = size - 1;
    auto inRange = [&](size_t o) { return o >= 2 && o <= last; };
    size_t off = 1;
    size_t count = 0;
    while (zm[off] != ZIPMAP_END) {
        // Key length field, then the key.
        size_t field = lenFieldSize(zm + off);
        if (!inRange(off + field)) return 0;
        size_t l = decodeLength(zm + off);
        off += field;
        if (l > last - off) return 0;
        off += l;
        if (!inRange(off)) return 0;
        // Value length field and the free byte, then value and spare bytes.
        field = lenFieldSize(zm + off);
        if (!inRange(off + field + 1)) return 0;
        l = decodeLength(zm + off);
        size_t freeBytes = zm[off + field];
        off += field + 1;
        if (l > last - off || freeBytes > last - off - l) return 0;
        off += l + freeBytes;
        if (!inRange(off)) return 0;
        count++;
    }
    // An empty zipmap is never valid in a blob.
    if (count == 0) return 0;
    if (zm[0] != ZIPMAP_BIGLEN && zm[0] != count) return 0;
    return 1;
}
