#pragma once
// Dynamic, binary-safe strings.
//
// An sds is a plain char pointer to the first byte of the text, so it can be
// handed to anything that wants a NUL-terminated C string. A header stored
// just before the text holds the length and the allocated room, so the text
// may contain zero bytes and appends are amortised. The byte right before the
// text is the flags byte; its low three bits give the header form:
//
//   form      type  fields before the text        header  length range
//   sdshdr5   0     flags (length in bits 3..7)    1       0 .. 31
//   sdshdr8   1     len u8, alloc u8, flags        3       0 .. 255
//   sdshdr16  2     len u16, alloc u16, flags      5       0 .. 65535
//   sdshdr32  3     len u32, alloc u32, flags      9       0 .. 2^32-1
//   sdshdr64  4     len u64, alloc u64, flags      17      larger
//
// `alloc` is the room for text, excluding the header and the terminating NUL
// (which always follows the text and is not counted in `len`). The 5-bit
// form has no room field: its room equals its length.
//
// Every operation that may reallocate returns the (possibly moved) string;
// the caller must replace its old pointer with the result. sdsfree accepts
// NULL. Broken preconditions abort through the C library's assert().

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

// Strings at or above this size grow by this much instead of doubling.
#define SDS_MAX_PREALLOC (1024 * 1024)
// Buffer size that holds any 64-bit integer's decimal text and its NUL.
#define SDS_LLSTR_SIZE 21

// Passed as the source buffer of a creation: leave the new bytes uninitialised.
extern const char *SDS_NOINIT;

typedef char *sds;

// The five header forms. Packed: the flags byte is always s[-1].
struct __attribute__((__packed__)) sdshdr5 {
    unsigned char flags; /* 3 lsb of type, 5 msb of string length */
    char buf[];
};
struct __attribute__((__packed__)) sdshdr8 {
    uint8_t len;
    uint8_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr16 {
    uint16_t len;
    uint16_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr32 {
    uint32_t len;
    uint32_t alloc;
    unsigned char flags;
    char buf[];
};
struct __attribute__((__packed__)) sdshdr64 {
    uint64_t len;
    uint64_t alloc;
    unsigned char flags;
    char buf[];
};

#define SDS_TYPE_5 0
#define SDS_TYPE_8 1
#define SDS_TYPE_16 2
#define SDS_TYPE_32 3
#define SDS_TYPE_64 4
#define SDS_TYPE_MASK 7
#define SDS_TYPE_BITS 3
#define SDS_HDR_VAR(T, s) struct sdshdr##T *sh = (struct sdshdr##T *)((s) - (sizeof(struct sdshdr##T)))
#define SDS_HDR(T, s) ((struct sdshdr##T *)((s) - (sizeof(struct sdshdr##T))))
#define SDS_TYPE_5_LEN(f) ((f) >> SDS_TYPE_BITS)

// Writes an sds with an 8-bit header (alloc == len), len bytes of init and
// the NUL at `at`, inside a block the caller owns (a table entry holding
// its key, a value sharing its entry's block); returns the byte after the
// NUL. REQUIRES: len <= 255, room for sizeof(struct sdshdr8) + len + 1.
static inline char *sdsWriteInPlace8(void *at, const char *init, size_t len) {
    struct sdshdr8 *sh = (struct sdshdr8 *)at;
    sh->len = (uint8_t)len;
    sh->alloc = (uint8_t)len;
    sh->flags = SDS_TYPE_8;
    memcpy(sh->buf, init, len);
    sh->buf[len] = '\0';
    return sh->buf + len + 1;
}

// Number of text bytes.
static inline size_t sdslen(const sds s) {
    unsigned char flags = s[-1];
    // The 8-bit header before the others: the form of nearly every key,
    // argument and small value, read without the jump of the switch.
    if (__builtin_expect((flags & SDS_TYPE_MASK) == SDS_TYPE_8, 1)) return SDS_HDR(8, s)->len;
    // Then the 16-bit one: the form of a client's query buffer.
    if ((flags & SDS_TYPE_MASK) == SDS_TYPE_16) return SDS_HDR(16, s)->len;
    switch (flags & SDS_TYPE_MASK) {
        case SDS_TYPE_5: return SDS_TYPE_5_LEN(flags);
        case SDS_TYPE_8: return SDS_HDR(8, s)->len;
        case SDS_TYPE_16: return SDS_HDR(16, s)->len;
        case SDS_TYPE_32: return SDS_HDR(32, s)->len;
        case SDS_TYPE_64: return SDS_HDR(64, s)->len;
    }
    return 0;
}

// Spare room: bytes that can be appended without reallocating (0 for the 5-bit form).
static inline size_t sdsavail(const sds s) {
    unsigned char flags = s[-1];
    if ((flags & SDS_TYPE_MASK) == SDS_TYPE_16) return SDS_HDR(16, s)->alloc - SDS_HDR(16, s)->len;
    switch (flags & SDS_TYPE_MASK) {
        case SDS_TYPE_5: return 0;
        case SDS_TYPE_8: return SDS_HDR(8, s)->alloc - SDS_HDR(8, s)->len;
        case SDS_TYPE_16: return SDS_HDR(16, s)->alloc - SDS_HDR(16, s)->len;
        case SDS_TYPE_32: return SDS_HDR(32, s)->alloc - SDS_HDR(32, s)->len;
        case SDS_TYPE_64: return SDS_HDR(64, s)->alloc - SDS_HDR(64, s)->len;
    }
    return 0;
}

// Sets the length field only (the caller writes the NUL).
static inline void sdssetlen(sds s, size_t newlen) {
    unsigned char flags = s[-1];
    if ((flags & SDS_TYPE_MASK) == SDS_TYPE_16) {
        SDS_HDR(16, s)->len = (uint16_t)newlen;
        return;
    }
    switch (flags & SDS_TYPE_MASK) {
        case SDS_TYPE_5: {
            unsigned char *fp = ((unsigned char *)s) - 1;
            *fp = (unsigned char)(SDS_TYPE_5 | (newlen << SDS_TYPE_BITS));
        } break;
        case SDS_TYPE_8: SDS_HDR(8, s)->len = (uint8_t)newlen; break;
        case SDS_TYPE_16: SDS_HDR(16, s)->len = (uint16_t)newlen; break;
        case SDS_TYPE_32: SDS_HDR(32, s)->len = (uint32_t)newlen; break;
        case SDS_TYPE_64: SDS_HDR(64, s)->len = (uint64_t)newlen; break;
    }
}

// Adds inc to the length field only.
static inline void sdsinclen(sds s, size_t inc) {
    unsigned char flags = s[-1];
    switch (flags & SDS_TYPE_MASK) {
        case SDS_TYPE_5: {
            unsigned char *fp = ((unsigned char *)s) - 1;
            unsigned char newlen = (unsigned char)(SDS_TYPE_5_LEN(flags) + inc);
            *fp = (unsigned char)(SDS_TYPE_5 | (newlen << SDS_TYPE_BITS));
        } break;
        case SDS_TYPE_8: SDS_HDR(8, s)->len += (uint8_t)inc; break;
        case SDS_TYPE_16: SDS_HDR(16, s)->len += (uint16_t)inc; break;
        case SDS_TYPE_32: SDS_HDR(32, s)->len += (uint32_t)inc; break;
        case SDS_TYPE_64: SDS_HDR(64, s)->len += (uint64_t)inc; break;
    }
}

// Room for text: sdsavail() + sdslen().
static inline size_t sdsalloc(const sds s) {
    unsigned char flags = s[-1];
    if (__builtin_expect((flags & SDS_TYPE_MASK) == SDS_TYPE_8, 1)) return SDS_HDR(8, s)->alloc;
    switch (flags & SDS_TYPE_MASK) {
        case SDS_TYPE_5: return SDS_TYPE_5_LEN(flags);
        case SDS_TYPE_8: return SDS_HDR(8, s)->alloc;
        case SDS_TYPE_16: return SDS_HDR(16, s)->alloc;
        case SDS_TYPE_32: return SDS_HDR(32, s)->alloc;
        case SDS_TYPE_64: return SDS_HDR(64, s)->alloc;
    }
    return 0;
}

// Sets the room field (no effect on the 5-bit form).
static inline void sdssetalloc(sds s, size_t newlen) {
    unsigned char flags = s[-1];
    switch (flags & SDS_TYPE_MASK) {
        case SDS_TYPE_5: break;
        case SDS_TYPE_8: SDS_HDR(8, s)->alloc = (uint8_t)newlen; break;
        case SDS_TYPE_16: SDS_HDR(16, s)->alloc = (uint16_t)newlen; break;
        case SDS_TYPE_32: SDS_HDR(32, s)->alloc = (uint32_t)newlen; break;
        case SDS_TYPE_64: SDS_HDR(64, s)->alloc = (uint64_t)newlen; break;
    }
}

// Size in bytes of the header of the given form (SDS_TYPE_*).
static inline int sdsHdrSize(char type) {
    switch (type & SDS_TYPE_MASK) {
        case SDS_TYPE_5: return sizeof(struct sdshdr5);
        case SDS_TYPE_8: return sizeof(struct sdshdr8);
        case SDS_TYPE_16: return sizeof(struct sdshdr16);
        case SDS_TYPE_32: return sizeof(struct sdshdr32);
        case SDS_TYPE_64: return sizeof(struct sdshdr64);
    }
    return 0;
}

// ---- Creation and release -------------------------------------------------

// The one creator: form chosen by length (8-bit for length 0). init NULL
// zero-fills, SDS_NOINIT leaves the bytes uninitialised, else initlen bytes
// are copied. trymalloc: return NULL on failure instead of calling the
// out-of-memory hook.
sds _sdsnewlen(const void *init, size_t initlen, int trymalloc);
// New string of initlen bytes from init (see _sdsnewlen).
sds sdsnewlen(const void *init, size_t initlen);
// Like sdsnewlen, but returns NULL on allocation failure.
sds sdstrynewlen(const void *init, size_t initlen);
// New string from a C string; NULL gives an empty string.
sds sdsnew(const char *init);
// Empty string with the 8-bit header.
sds sdsempty(void);
// Copy of s (form follows the length).
sds sdsdup(const sds s);
// Frees s; NULL is allowed.
void sdsfree(sds s);
// Decimal text of value.
sds sdsfromlonglong(long long value);
// Start of the allocated block (the header).
void *sdsAllocPtr(const sds s);
// Total bytes of the block: header + room + 1.
size_t sdsAllocSize(sds s);

// ---- Length and room management -------------------------------------------

// Sets the length to strlen() of the text.
void sdsupdatelen(sds s);
// Length 0; keeps the allocation. (Inline: the query buffer is cleared
// after every batch.)
static inline void sdsclear(sds s) {
    sdssetlen(s, 0);
    s[0] = '\0';
}
// Guarantees at least addlen bytes of spare room (greedy: doubles below
// SDS_MAX_PREALLOC, else adds SDS_MAX_PREALLOC). Never leaves the 5-bit form.
sds sdsMakeRoomFor(sds s, size_t addlen);
// Reallocates to exactly the current length. would_regrow avoids the 5-bit form.
sds sdsRemoveFreeSpace(sds s, int would_regrow);
// Reallocates to exactly size bytes of room, truncating when shorter.
sds sdsResize(sds s, size_t size, int would_regrow);
// Adjusts the length by incr after the caller wrote into the spare room (or
// drops -incr bytes), and writes the NUL. Asserts that the result fits.
void sdsIncrLen(sds s, ssize_t incr);
// Grows to len bytes, zero-filling the new bytes.
sds sdsgrowzero(sds s, size_t len);

// ---- Appending and copying ------------------------------------------------

sds sdscatlen(sds s, const void *t, size_t len);
sds sdscat(sds s, const char *t);
sds sdscatsds(sds s, const sds t);
// Replace the content with len bytes of t.
sds sdscpylen(sds s, const char *t, size_t len);
sds sdscpy(sds s, const char *t);
// Append C-library formatted text. NULL when formatting fails (s is not freed).
sds sdscatvprintf(sds s, const char *fmt, va_list ap);
sds sdscatprintf(sds s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Fast append: %s C string, %S sds, %i int, %I long long, %u unsigned int,
// %U unsigned long long; '%' followed by any other byte appends that byte.
sds sdscatfmt(sds s, char const *fmt, ...);
// Append the quoted, escaped form of len bytes of p (readable by sdssplitargs).
sds sdscatrepr(sds s, const char *p, size_t len);
// Decimal text and NUL into s (at least SDS_LLSTR_SIZE bytes); returns the length.
int sdsll2str(char *s, long long value);
int sdsull2str(char *s, unsigned long long v);

// ---- In-place editing -----------------------------------------------------

// Removes from both ends every byte found in the C string cset.
sds sdstrim(sds s, const char *cset);
// Keeps len bytes from start.
void sdssubstr(sds s, size_t start, size_t len);
// Keeps the inclusive range start..end; negative indexes count from the end.
void sdsrange(sds s, ssize_t start, ssize_t end);
void sdstolower(sds s);
void sdstoupper(sds s);
// Replaces each byte equal to from[i] by to[i] (first match wins).
sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen);
// memcmp over the shorter length, then the shorter string is smaller.
int sdscmp(const sds s1, const sds s2);

// ---- Splitting, joining and templates -------------------------------------

// Splits len bytes of s on the separator; NULL on bad arguments or
// allocation failure. A trailing separator yields an empty final element.
sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count);
// Frees count strings and the array; NULL is allowed.
void sdsfreesplitres(sds *tokens, int count);
// Shell-like splitting with "..." (escapes, \xHH) and '...' quoting. NULL
// only on a quoting error; a blank line gives an empty, non-NULL array.
sds *sdssplitargs(const char *line, int *argc);
sds sdsjoin(char **argv, int argc, char *sep);
sds sdsjoinsds(sds *argv, int argc, const char *sep, size_t seplen);

// Returns the value of the named variable as a new string, or NULL when unknown.
typedef sds (*sdstemplate_callback_t)(const sds variable, void *arg);
// Expands {name} through the callback; "{{" is a literal '{'. NULL on error.
sds sdstemplate(const char *t, sdstemplate_callback_t cb_func, void *cb_arg);

// The allocator the strings use, for users of this library.
void *sds_malloc(size_t size);
void *sds_realloc(void *ptr, size_t size);
void sds_free(void *ptr);
