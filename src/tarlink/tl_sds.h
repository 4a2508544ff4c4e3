#pragma once
// The client library's own dynamic strings (tl_ strings).
//
// A tl_sds points at NUL-terminated, binary-safe text preceded by a packed
// header that holds the length and the allocated room. The byte just before
// the text is the flags byte; its low three bits give the header type.
//
//   type        OFFSET(from header start)/SIZE  DESCRIPTION
//   5  (code 0) 0/1   flags: length << 3 | 0 (lengths 0..31, no room field)
//   8  (code 1) 0/1 len, 1/1 alloc, 2/1 flags
//   16 (code 2) 0/2 len, 2/2 alloc, 4/1 flags
//   32 (code 3) 0/4 len, 4/4 alloc, 8/1 flags
//   64 (code 4) 0/8 len, 8/8 alloc, 16/1 flags
//   then the text (len bytes), one NUL, and alloc - len spare bytes.
//
// Header choice for a length L: type 5 up to 31, type 8 up to 254, type 16
// up to 65534, type 32 up to 4294967294, type 64 beyond. `alloc` is exactly
// the room asked for. All memory comes from the library's allocator table;
// every allocating function returns NULL when memory runs out and never ends
// the process. tl_ strings and the server's sds strings never mix.

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef char *tl_sds;

struct __attribute__((__packed__)) tl_sdshdr5 {
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) tl_sdshdr8 {
    uint8_t len;
    uint8_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) tl_sdshdr16 {
    uint16_t len;
    uint16_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) tl_sdshdr32 {
    uint32_t len;
    uint32_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) tl_sdshdr64 {
    uint64_t len;
    uint64_t alloc;
    unsigned char flags;
    char buf[];
};

#define TL_SDS_TYPE_5 0
#define TL_SDS_TYPE_8 1
#define TL_SDS_TYPE_16 2
#define TL_SDS_TYPE_32 3
#define TL_SDS_TYPE_64 4
#define TL_SDS_TYPE_MASK 7
#define TL_SDS_TYPE_BITS 3
#define TL_SDS_HDR(T, s) ((struct tl_sdshdr##T *)((s) - (sizeof(struct tl_sdshdr##T))))
#define TL_SDS_TYPE_5_LEN(f) ((f) >> TL_SDS_TYPE_BITS)

// Header type code of a string.
static inline int tl_sdstype(const tl_sds s) { return ((unsigned char)s[-1]) & TL_SDS_TYPE_MASK; }

// Number of text bytes.
static inline size_t tl_sdslen(const tl_sds s) {
    unsigned char flags = s[-1];
    switch (flags & TL_SDS_TYPE_MASK) {
        case TL_SDS_TYPE_5: return TL_SDS_TYPE_5_LEN(flags);
        case TL_SDS_TYPE_8: return TL_SDS_HDR(8, s)->len;
        case TL_SDS_TYPE_16: return TL_SDS_HDR(16, s)->len;
        case TL_SDS_TYPE_32: return TL_SDS_HDR(32, s)->len;
        case TL_SDS_TYPE_64: return TL_SDS_HDR(64, s)->len;
    }
    return 0;
}

// Spare room: allocated room minus length (0 for the 5-bit header).
static inline size_t tl_sdsavail(const tl_sds s) {
    unsigned char flags = s[-1];
    switch (flags & TL_SDS_TYPE_MASK) {
        case TL_SDS_TYPE_8: return TL_SDS_HDR(8, s)->alloc - TL_SDS_HDR(8, s)->len;
        case TL_SDS_TYPE_16: return TL_SDS_HDR(16, s)->alloc - TL_SDS_HDR(16, s)->len;
        case TL_SDS_TYPE_32: return TL_SDS_HDR(32, s)->alloc - TL_SDS_HDR(32, s)->len;
        case TL_SDS_TYPE_64: return TL_SDS_HDR(64, s)->alloc - TL_SDS_HDR(64, s)->len;
    }
    return 0;
}

// Sets the length field (the caller writes the NUL).
static inline void tl_sdssetlen(tl_sds s, size_t newlen) {
    unsigned char flags = s[-1];
    switch (flags & TL_SDS_TYPE_MASK) {
        case TL_SDS_TYPE_5: {
            unsigned char *fp = ((unsigned char *)s) - 1;
            *fp = (unsigned char)(TL_SDS_TYPE_5 | (newlen << TL_SDS_TYPE_BITS));
            break;
        }
        case TL_SDS_TYPE_8: TL_SDS_HDR(8, s)->len = (uint8_t)newlen; break;
        case TL_SDS_TYPE_16: TL_SDS_HDR(16, s)->len = (uint16_t)newlen; break;
        case TL_SDS_TYPE_32: TL_SDS_HDR(32, s)->len = (uint32_t)newlen; break;
        case TL_SDS_TYPE_64: TL_SDS_HDR(64, s)->len = (uint64_t)newlen; break;
    }
}

// Adds inc to the length field.
static inline void tl_sdsinclen(tl_sds s, size_t inc) { tl_sdssetlen(s, tl_sdslen(s) + inc); }

// Allocated room for text (the length for the 5-bit header).
static inline size_t tl_sdsalloc(const tl_sds s) {
    unsigned char flags = s[-1];
    switch (flags & TL_SDS_TYPE_MASK) {
        case TL_SDS_TYPE_5: return TL_SDS_TYPE_5_LEN(flags);
        case TL_SDS_TYPE_8: return TL_SDS_HDR(8, s)->alloc;
        case TL_SDS_TYPE_16: return TL_SDS_HDR(16, s)->alloc;
        case TL_SDS_TYPE_32: return TL_SDS_HDR(32, s)->alloc;
        case TL_SDS_TYPE_64: return TL_SDS_HDR(64, s)->alloc;
    }
    return 0;
}

// Sets the room field (nothing for the 5-bit header).
static inline void tl_sdssetalloc(tl_sds s, size_t newlen) {
    unsigned char flags = s[-1];
    switch (flags & TL_SDS_TYPE_MASK) {
        case TL_SDS_TYPE_8: TL_SDS_HDR(8, s)->alloc = (uint8_t)newlen; break;
        case TL_SDS_TYPE_16: TL_SDS_HDR(16, s)->alloc = (uint16_t)newlen; break;
        case TL_SDS_TYPE_32: TL_SDS_HDR(32, s)->alloc = (uint32_t)newlen; break;
        case TL_SDS_TYPE_64: TL_SDS_HDR(64, s)->alloc = (uint64_t)newlen; break;
    }
}

// New string of initlen bytes copied from init, or zero-filled when init is
// NULL. NULL when memory runs out.
tl_sds tl_sdsnewlen(const void *init, size_t initlen);
// New empty string (type-8 header, room 0).
tl_sds tl_sdsempty(void);
// New string from a C string; NULL gives an empty string.
tl_sds tl_sdsnew(const char *init);
// Copy of s.
tl_sds tl_sdsdup(const tl_sds s);
// Releases s; NULL is allowed.
void tl_sdsfree(tl_sds s);
// Grows s to len bytes, the new bytes zero. NULL on failure.
tl_sds tl_sdsgrowzero(tl_sds s, size_t len);
// Appends len bytes. NULL on failure (s stays valid).
tl_sds tl_sdscatlen(tl_sds s, const void *t, size_t len);
// Appends a C string.
tl_sds tl_sdscat(tl_sds s, const char *t);
// Appends another tl_ string.
tl_sds tl_sdscatsds(tl_sds s, const tl_sds t);
// Replaces the content with len bytes.
tl_sds tl_sdscpylen(tl_sds s, const char *t, size_t len);
// Replaces the content with a C string.
tl_sds tl_sdscpy(tl_sds s, const char *t);
// Appends printf-formatted text (up to its first NUL). NULL on failure.
tl_sds tl_sdscatvprintf(tl_sds s, const char *fmt, va_list ap);
tl_sds tl_sdscatprintf(tl_sds s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends with the directives %s %S %i %I %u %U (any other byte after % is
// copied itself).
tl_sds tl_sdscatfmt(tl_sds s, char const *fmt, ...);
// Removes every byte of cset from both ends.
tl_sds tl_sdstrim(tl_sds s, const char *cset);
// Keeps bytes start..end inclusive (negative indexes count from the end).
// -1 (and no change) when the length exceeds the largest signed size, else 0.
int tl_sdsrange(tl_sds s, ssize_t start, ssize_t end);
// Sets the length to strlen of the text.
void tl_sdsupdatelen(tl_sds s);
// Empties s in place.
void tl_sdsclear(tl_sds s);
// memcmp over the common length, then the difference of the lengths.
int tl_sdscmp(const tl_sds s1, const tl_sds s2);
// Splits s on sep into a new array of strings; *count gets the number.
// NULL for a negative length, a separator shorter than 1 byte or no memory.
tl_sds *tl_sdssplitlen(const char *s, int len, const char *sep, int seplen, int *count);
// Releases a split result; NULL is allowed.
void tl_sdsfreesplitres(tl_sds *tokens, int count);
void tl_sdstolower(tl_sds s);
void tl_sdstoupper(tl_sds s);
// New string with the decimal text of value.
tl_sds tl_sdsfromlonglong(long long value);
// Appends the double-quoted, escaped form of len bytes.
tl_sds tl_sdscatrepr(tl_sds s, const char *p, size_t len);
// Splits a line into arguments with shell-like quoting; NULL on a quoting
// error or no memory; an empty line gives an empty, non-NULL array.
tl_sds *tl_sdssplitargs(const char *line, int *argc);
// Replaces each byte found in from[i] by to[i].
tl_sds tl_sdsmapchars(tl_sds s, const char *from, const char *to, size_t setlen);
// Joins C strings (or tl_ strings) with a separator.
tl_sds tl_sdsjoin(char **argv, int argc, char *sep);
tl_sds tl_sdsjoinsds(tl_sds *argv, int argc, const char *sep, size_t seplen);

// Writes the decimal text of v and a NUL into s (at least 21 bytes) and
// returns the text length.
int tl_sdsll2str(char *s, long long v);
int tl_sdsull2str(char *s, unsigned long long v);

// Ensures at least addlen bytes of spare room. NULL on failure, with the old
// string still valid.
tl_sds tl_sdsMakeRoomFor(tl_sds s, size_t addlen);
// Adjusts the length after writing into the spare room (or drops bytes for a
// negative incr) and writes the NUL. Bounds are asserted.
void tl_sdsIncrLen(tl_sds s, int incr);
// Reallocates to exactly the length, with the smallest header that fits.
tl_sds tl_sdsRemoveFreeSpace(tl_sds s);
// Header + room + 1.
size_t tl_sdsAllocSize(tl_sds s);
// Start of the allocation (the header).
void *tl_sdsAllocPtr(tl_sds s);

// The library's allocator, for users of the strings.
void *tl_sds_malloc(size_t size);
void *tl_sds_realloc(void *ptr, size_t size);
void tl_sds_free(void *ptr);
