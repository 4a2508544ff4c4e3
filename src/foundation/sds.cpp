// Dynamic, binary-safe strings: creation, growth, editing, formatting and
// splitting. Consistency checks use the C library's assert() on purpose: the
// string library depends on nothing of the server but the allocator.

#include "foundation/sds.h"

#include <cassert>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/sdsalloc.h"

// Builds, grows, edits, formats and splits strings that are plain char pointers with a packed
// header just before the text. New strings come from _sdsnewlen, which picks a header form by
// length. Appends go through sdsMakeRoomFor, which may move the block and change the form, so
// callers must carry on with the returned pointer. The flags byte at s[-1] is what the length and
// room accessors read to find the other fields, so it has to be correct before they run. Each edit
// leaves the length field and the terminating NUL in step.
const char *SDS_NOINIT = "SDS_NOINIT";

// Largest room a header form can record.
static inline size_t sdsTypeMaxSize(char type) {
    // Room is capped to these values before it is stored, because the room field of a narrow form
    // would otherwise wrap.
    if (type == SDS_TYPE_5) return (1 << 5) - 1;
    if (type == SDS_TYPE_8) return (1 << 8) - 1;
    if (type == SDS_TYPE_16) return (1 << 16) - 1;
    if (type == SDS_TYPE_32) return 0xffffffffULL;
    return SIZE_MAX;
}

// Smallest header form whose length field holds string_size.
static inline char sdsReqType(size_t string_size) {
    // The bounds are exclusive: 31 bytes still fit the 5-bit form, 32 need the 8-bit one, and 256
    // need the 16-bit one.
    if (string_size < 1 << 5) return SDS_TYPE_5;
    if (string_size < 1 << 8) return SDS_TYPE_8;
    if (string_size < 1 << 16) return SDS_TYPE_16;
    if (string_size < 1ULL << 32) return SDS_TYPE_32;
    return SDS_TYPE_64;
}

// Writes flags, length and room of a freshly allocated block.
static inline void sdsInitHeader(sds s, char type, size_t len, size_t room) {
    // The flags byte sits directly before the text in every form, so it can be written without
    // knowing the header size.
    unsigned char *fp = ((unsigned char *)s) - 1;
    switch (type) {
        // Length and type share one byte: a 5-byte text gives 5 << 3 | 0 = 40. The room argument
        // is dropped, as this form has nowhere to keep it.
        case SDS_TYPE_5: *fp = (unsigned char)(type | (len << SDS_TYPE_BITS)); break;
        case SDS_TYPE_8: {
            SDS_HDR_VAR(8, s);
            sh->len = (uint8_t)len;
            sh->alloc = (uint8_t)room;
            *fp = type;
        } break;
        case SDS_TYPE_16: {
            SDS_HDR_VAR(16, s);
            sh->len = (uint16_t)len;
            sh->alloc = (uint16_t)room;
            *fp = type;
        } break;
        case SDS_TYPE_32: {
            SDS_HDR_VAR(32, s);
            sh->len = (uint32_t)len;
            sh->alloc = (uint32_t)room;
            *fp = type;
        } break;
        case SDS_TYPE_64: {
            SDS_HDR_VAR(64, s);
            sh->len = len;
            sh->alloc = room;
            *fp = type;
        } break;
    }
}

// Allocates header, text and NUL as one block, then returns a pointer just past the header. The
// room recorded is what the allocator reports as usable, which can exceed initlen, so early
// appends may need no reallocation.
sds _sdsnewlen(const void *init, size_t initlen, int trymalloc) {
    char type = sdsReqType(initlen);
    // An empty string is usually created to be appended to: the 5-bit form
    // could not record spare room.
    if (type == SDS_TYPE_5 && initlen == 0) type = SDS_TYPE_8;
    int hdrlen = sdsHdrSize(type);
    size_t usable;

    // The sum must not wrap, or the block would be far smaller than the text copied into it.
    assert(initlen + hdrlen + 1 > initlen); /* Catch size_t overflow */
    void *sh = trymalloc ? s_trymalloc_usable(hdrlen + initlen + 1, &usable)
                         : s_malloc_usable(hdrlen + initlen + 1, &usable);
    if (sh == NULL) return NULL;
    // This compares the pointer, not the text, so only the SDS_NOINIT variable itself selects
    // uninitialised bytes. Clearing init also makes the copy below skip.
    if (init == SDS_NOINIT)
        init = NULL;
    else if (!init)
        memset(sh, 0, hdrlen + initlen + 1);
    sds s = (char *)sh + hdrlen;
    // From here usable means room for text, without header and NUL. The cap matters: if a 250-byte
    // string got a 320-byte block, the room would be 320 - 3 - 1 = 316, which cast to 8 bits would
    // read as 60, less than the length. It is stored as 255 instead.
    usable = usable - hdrlen - 1;
    if (usable > sdsTypeMaxSize(type)) usable = sdsTypeMaxSize(type);
    sdsInitHeader(s, type, initlen, usable);
    if (initlen && init) memcpy(s, init, initlen);
    s[initlen] = '\0';
    return s;
}

sds sdsnewlen(const void *init, size_t initlen) { return _sdsnewlen(init, initlen, 0); }

sds sdstrynewlen(const void *init, size_t initlen) { return _sdsnewlen(init, initlen, 1); }

sds sdsempty(void) { return sdsnewlen("", 0); }

// The length comes from strlen, so the copy ends at the first zero byte; binary data has to go
// through sdsnewlen.
sds sdsnew(const char *init) {
    size_t initlen = (init == NULL) ? 0 : strlen(init);
    return sdsnewlen(init, initlen);
}

// Copies the text by its recorded length, zero bytes included, but not the spare room of s.
sds sdsdup(const sds s) { return sdsnewlen(s, sdslen(s)); }

void sdsfree(sds s) {
    if (s == NULL) return;
    // The allocator must get the start of the block, not s, and the header size in the flags byte
    // tells how far back that is. A string embedded in a larger block by sdsWriteInPlace8 is
    // released with that block, not here.
    s_free((char *)s - sdsHdrSize(s[-1]));
}

// For use after the text was cut by writing a NUL into it. Since strlen stops at the first zero
// byte, binary content would be shortened.
void sdsupdatelen(sds s) { sdssetlen(s, strlen(s)); }

// Only the room changes; the length stays the same. Example: length 10 and addlen 20 with no spare
// room need 30 bytes, doubled to 60, so an 8-bit header and a block of 3 + 60 + 1 = 64 bytes are
// requested.
sds sdsMakeRoomFor(sds s, size_t addlen) {
    size_t avail = sdsavail(s);
    if (avail >= addlen) return s;

    size_t len = sdslen(s);
    char oldtype = s[-1] & SDS_TYPE_MASK;
    void *sh = (char *)s - sdsHdrSize(oldtype);
    size_t reqlen, newlen, usable;
    // reqlen keeps the bare need while newlen takes on the extra growth, so the later overflow
    // check can compare the padded block size with what is really required.
    reqlen = newlen = (len + addlen);
    // An addlen of 0 has already returned above, so the sum is strictly larger unless it wrapped.
    assert(newlen > len); /* Catch size_t overflow */
    if (newlen < SDS_MAX_PREALLOC)
        newlen *= 2;
    else
        newlen += SDS_MAX_PREALLOC;

    // The form is chosen from the padded size, not the needed one, so that the room field can hold
    // the new room as well as the length.
    char type = sdsReqType(newlen);
    // A string that grows will grow again: never use the 5-bit form here.
    if (type == SDS_TYPE_5) type = SDS_TYPE_8;

    int hdrlen = sdsHdrSize(type);
    assert(hdrlen + newlen + 1 > reqlen); /* Catch size_t overflow */
    void *newsh;
    // With an unchanged form the text stays at the same offset in the block, so a realloc carries
    // header, text and NUL along together.
    if (oldtype == type) {
        newsh = s_realloc_usable(sh, hdrlen + newlen + 1, &usable);
        if (newsh == NULL) return NULL;
        s = (char *)newsh + hdrlen;
    } else {
        // The header size changes: the text must move, so a realloc buys nothing.
        newsh = s_malloc_usable(hdrlen + newlen + 1, &usable);
        if (newsh == NULL) return NULL;
        // Copies len + 1 bytes to bring the NUL along. The old block is freed only after this, so
        // a failed allocation above leaves s intact.
        memcpy((char *)newsh + hdrlen, s, len + 1);
        s_free(sh);
        s = (char *)newsh + hdrlen;
        // The type must be set before sdssetlen, which reads the flags byte to find the length
        // field; in the new block that byte is still uninitialised.
        s[-1] = type;
        sdssetlen(s, len);
    }
    // The block may be larger than requested; the surplus is recorded as room, up to what this
    // form can express.
    usable = usable - hdrlen - 1;
    if (usable > sdsTypeMaxSize(type)) usable = sdsTypeMaxSize(type);
    sdssetalloc(s, usable);
    return s;
}

sds sdsRemoveFreeSpace(sds s, int would_regrow) { return sdsResize(s, sdslen(s), would_regrow); }

// Unlike sdsMakeRoomFor, this adds no padding: the room becomes exactly size. Text beyond size is
// cut off, and growing leaves the length alone.
sds sdsResize(sds s, size_t size, int would_regrow) {
    void *sh, *newsh;
    char type, oldtype = s[-1] & SDS_TYPE_MASK;
    int hdrlen, oldhdrlen = sdsHdrSize(oldtype);
    size_t len = sdslen(s);
    sh = (char *)s - oldhdrlen;

    if (sdsalloc(s) == size) return s;

    if (size < len) len = size;

    type = sdsReqType(size);
    if (would_regrow && type == SDS_TYPE_5) type = SDS_TYPE_8;
    hdrlen = sdsHdrSize(type);

    // Keep the old header when the form is the same, or when shrinking into
    // a form wider than 8 bits (a few header bytes are not worth a copy).
    if (oldtype == type || (type < oldtype && type > SDS_TYPE_8)) {
        // The kept header may be wider than size needs, so its own length goes into the block
        // size. Example: a 32-bit string resized to 1000 bytes keeps its 9-byte header, while
        // resizing it to 100 takes the copying branch and gets the 3-byte one.
        newsh = s_realloc(sh, oldhdrlen + size + 1);
        if (newsh == NULL) return NULL;
        s = (char *)newsh + oldhdrlen;
    } else {
        newsh = s_malloc(hdrlen + size + 1);
        if (newsh == NULL) return NULL;
        memcpy((char *)newsh + hdrlen, s, len);
        s_free(sh);
        s = (char *)newsh + hdrlen;
        s[-1] = type;
    }
    // Needed in both branches: the copy leaves out the NUL, and a shrinking realloc may have cut
    // it off.
    s[len] = '\0';
    sdssetlen(s, len);
    sdssetalloc(s, size);
    return s;
}

size_t sdsAllocSize(sds s) {
    size_t alloc = sdsalloc(s);
    return sdsHdrSize(s[-1]) + alloc + 1;
}

// The result changes whenever the string is reallocated, so it must not be kept across calls that
// may grow or shrink s.
void *sdsAllocPtr(const sds s) { return (void *)(s - sdsHdrSize(s[-1])); }

// Completes a direct write into the spare room: reserve with sdsMakeRoomFor, write at s +
// sdslen(s), then pass the number of bytes written. No text is touched except for the NUL at the
// new end.
void sdsIncrLen(sds s, ssize_t incr) {
    unsigned char flags = s[-1];
    size_t len;
    switch (flags & SDS_TYPE_MASK) {
        case SDS_TYPE_5: {
            unsigned char *fp = ((unsigned char *)s) - 1;
            unsigned char oldlen = SDS_TYPE_5_LEN(flags);
            // A zero increment is accepted as a no-op.
            if (incr != 0)
                assert((incr > 0 && oldlen + incr < 32) || (incr < 0 && oldlen >= (unsigned int)(-incr)));
            *fp = SDS_TYPE_5 | ((oldlen + incr) << SDS_TYPE_BITS);
            len = oldlen + incr;
            break;
        }
        case SDS_TYPE_8: {
            SDS_HDR_VAR(8, s);
            // Growth is checked against the spare room and shrinking against the length, so the
            // length can neither pass the room nor drop below zero.
            assert((incr >= 0 && sh->alloc - sh->len >= incr) ||
                   (incr < 0 && sh->len >= (unsigned int)(-incr)));
            len = (sh->len += incr);
            break;
        }
        case SDS_TYPE_16: {
            SDS_HDR_VAR(16, s);
            assert((incr >= 0 && sh->alloc - sh->len >= incr) ||
                   (incr < 0 && sh->len >= (unsigned int)(-incr)));
            len = (sh->len += incr);
            break;
        }
        case SDS_TYPE_32: {
            SDS_HDR_VAR(32, s);
            assert((incr >= 0 && sh->alloc - sh->len >= (unsigned int)incr) ||
                   (incr < 0 && sh->len >= (unsigned int)(-incr)));
            len = (sh->len += incr);
            break;
        }
        case SDS_TYPE_64: {
            SDS_HDR_VAR(64, s);
            assert((incr >= 0 && sh->alloc - sh->len >= (uint64_t)incr) ||
                   (incr < 0 && sh->len >= (uint64_t)(-incr)));
            len = (sh->len += incr);
            break;
        }
        default: len = 0; /* unreachable */
    }
    s[len] = '\0';
}

sds sdsgrowzero(sds s, size_t len) {
    size_t curlen = sdslen(s);

    // A smaller or equal len is a no-op; this function does not truncate.
    if (len <= curlen) return s;
    s = sdsMakeRoomFor(s, len - curlen);
    if (s == NULL) return NULL;

    // Zero the new bytes and the terminator position.
    memset(s + curlen, 0, (len - curlen + 1));
    sdssetlen(s, len);
    return s;
}

// The other append functions that copy a whole buffer end up here. t must not point into s:
// growing may release the old block before the copy reads from it.
sds sdscatlen(sds s, const void *t, size_t len) {
    // Read before growing, as it is the offset where the new bytes go, counted from the start of
    // the possibly moved string.
    size_t curlen = sdslen(s);

    s = sdsMakeRoomFor(s, len);
    if (s == NULL) return NULL;
    memcpy(s + curlen, t, len);
    sdssetlen(s, curlen + len);
    s[curlen + len] = '\0';
    return s;
}

sds sdscat(sds s, const char *t) { return sdscatlen(s, t, strlen(t)); }

sds sdscatsds(sds s, const sds t) { return sdscatlen(s, t, sdslen(t)); }

sds sdscpylen(sds s, const char *t, size_t len) {
    // Compares with the whole room, not the spare part, because the old text is overwritten. When
    // room is short, len exceeds the current length too, so the subtraction cannot wrap.
    if (sdsalloc(s) < len) {
        s = sdsMakeRoomFor(s, len - sdslen(s));
        if (s == NULL) return NULL;
    }
    memcpy(s, t, len);
    s[len] = '\0';
    sdssetlen(s, len);
    return s;
}

sds sdscpy(sds s, const char *t) { return sdscpylen(s, t, strlen(t)); }

// Two-digit lookup table: "00" .. "99".
static const char sdsDigitPairs[201] = "0001020304050607080910111213141516171819"
                                       "2021222324252627282930313233343536373839"
                                       "4041424344454647484950515253545556575859"
                                       "6061626364656667686970717273747576777879"
                                       "8081828384858687888990919293949596979899";

// Writes backwards from the end, so the digit count must be known first. For 12345, len is 5: the
// loop writes 45 at positions 3 and 4, then 23 at 1 and 2, and leaves v = 1 for position 0.
int sdsull2str(char *s, unsigned long long v) {
    // Count digits first, then write them from the end two at a time.
    int len = 1;
    for (unsigned long long t = v; t >= 10; t /= 10) len++;
    char *p = s + len;
    *p-- = '\0';
    while (v >= 100) {
        unsigned idx = (unsigned)(v % 100) * 2;
        v /= 100;
        *p-- = sdsDigitPairs[idx + 1];
        *p-- = sdsDigitPairs[idx];
    }
    // One or two digits remain. Testing for a single digit avoids a leading zero and also handles
    // v = 0, which gives "0".
    if (v < 10) {
        *p = (char)('0' + v);
    } else {
        unsigned idx = (unsigned)v * 2;
        *p-- = sdsDigitPairs[idx + 1];
        *p = sdsDigitPairs[idx];
    }
    return len;
}

int sdsll2str(char *s, long long value) {
    if (value < 0) {
        // Negate in unsigned arithmetic so LLONG_MIN is safe.
        unsigned long long v = 0ULL - (unsigned long long)value;
        *s = '-';
        // The added 1 counts the minus sign: -5 returns 2.
        return sdsull2str(s + 1, v) + 1;
    }
    return sdsull2str(s, (unsigned long long)value);
}

sds sdsfromlonglong(long long value) {
    // The longest text is that of LLONG_MIN: a sign, 19 digits and the NUL, 21 bytes in all.
    char buf[SDS_LLSTR_SIZE];
    int len = sdsll2str(buf, value);
    return sdsnewlen(buf, len);
}

// Formats into a separate buffer first and appends afterwards, so arguments may point into s
// itself. At most two formatting passes run: the first also measures the output.
sds sdscatvprintf(sds s, const char *fmt, va_list ap) {
    va_list cpy;
    char staticbuf[1024], *buf = staticbuf, *t;
    size_t buflen = strlen(fmt) * 2;
    int bufstrlen;

    // Try the stack buffer first; a long format probably needs more.
    if (buflen > sizeof(staticbuf)) {
        buf = (char *)s_malloc(buflen);
        if (buf == NULL) return NULL;
    } else {
        buflen = sizeof(staticbuf);
    }

    // vsnprintf consumes its va_list, so each pass works on a fresh copy and ap stays usable for
    // the second one.
    va_copy(cpy, ap);
    bufstrlen = vsnprintf(buf, buflen, fmt, cpy);
    va_end(cpy);
    if (bufstrlen < 0) {
        if (buf != staticbuf) s_free(buf);
        return NULL;
    }
    // The returned count leaves out the NUL, so a count equal to buflen already means truncation:
    // 1024 characters do not fit 1024 bytes. The count is then exact, and the second buffer needs
    // just one byte more.
    if ((size_t)bufstrlen >= buflen) {
        if (buf != staticbuf) s_free(buf);
        buflen = (size_t)bufstrlen + 1;
        buf = (char *)s_malloc(buflen);
        if (buf == NULL) return NULL;
        va_copy(cpy, ap);
        vsnprintf(buf, buflen, fmt, cpy);
        va_end(cpy);
    }

    t = sdscatlen(s, buf, bufstrlen);
    if (buf != staticbuf) s_free(buf);
    return t;
}

sds sdscatprintf(sds s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *t = sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return t;
}

// Appends len bytes of str, growing only when the spare room is too small.
// The NUL is not written.
static inline sds sdsfmtAppend(sds s, size_t *i, const char *str, size_t len) {
    if (sdsavail(s) < len) {
        s = sdsMakeRoomFor(s, len);
        if (s == NULL) return NULL;
    }
    memcpy(s + *i, str, len);
    // Updating the length at once keeps sdsavail correct for the next append; the offset *i moves
    // along with it.
    sdsinclen(s, len);
    *i += len;
    return s;
}

// Walks the format once and writes straight into s, with i always equal to the current length.
// Because s may move before an argument is read, string arguments must not point into s.
sds sdscatfmt(sds s, char const *fmt, ...) {
    size_t initlen = sdslen(s);
    const char *f = fmt;
    size_t i;
    va_list ap;

    // Most formats expand to about twice their size: make that room once.
    s = sdsMakeRoomFor(s, strlen(fmt) * 2);
    if (s == NULL) return NULL;
    va_start(ap, fmt);
    i = initlen;
    while (*f) {
        char next;
        char numbuf[SDS_LLSTR_SIZE];
        size_t l;

        if (*f == '%') {
            next = *(f + 1);
            if (next == '\0') break; /* a lone trailing '%' appends nothing */
            f++;
            switch (next) {
                case 's':
                case 'S': {
                    char *str = va_arg(ap, char *);
                    // %S takes its length from the header, so zero bytes are kept, while %s stops
                    // at the first one.
                    l = (next == 's') ? strlen(str) : sdslen(str);
                    s = sdsfmtAppend(s, &i, str, l);
                } break;
                case 'i':
                case 'I': {
                    long long num = (next == 'i') ? va_arg(ap, int) : va_arg(ap, long long);
                    l = sdsll2str(numbuf, num);
                    s = sdsfmtAppend(s, &i, numbuf, l);
                } break;
                case 'u':
                case 'U': {
                    unsigned long long unum =
                        (next == 'u') ? va_arg(ap, unsigned int) : va_arg(ap, unsigned long long);
                    l = sdsull2str(numbuf, unum);
                    s = sdsfmtAppend(s, &i, numbuf, l);
                } break;
                default: /* "%%" and any other byte: the byte itself */ s = sdsfmtAppend(s, &i, f, 1); break;
            }
        } else {
            s = sdsfmtAppend(s, &i, f, 1);
        }
        if (s == NULL) break;
        f++;
    }
    va_end(ap);

    // The appends above leave the text unterminated, so one NUL is written here for the whole
    // call.
    if (s != NULL) s[i] = '\0';
    return s;
}

sds sdstrim(sds s, const char *cset) {
    char *end, *sp, *ep;
    size_t len;

    sp = s;
    // For an empty string end lies before sp, so neither loop runs and the length comes out as 0.
    // Otherwise, "  ab " trimmed of blanks gives sp at index 2, ep at 3 and a length of 2.
    ep = end = s + sdslen(s) - 1;
    while (sp <= end && strchr(cset, *sp)) sp++;
    while (ep > sp && strchr(cset, *ep)) ep--;
    len = (ep - sp) + 1;
    if (sp > ep) len = 0;
    // Source and destination may overlap, hence memmove. The block keeps its size, and the trimmed
    // bytes become spare room.
    if (s != sp) memmove(s, sp, len);
    s[len] = '\0';
    sdssetlen(s, len);
    return s;
}

void sdssubstr(sds s, size_t start, size_t len) {
    size_t oldlen = sdslen(s);
    // A start at or past the end empties the string, which also keeps the subtraction below from
    // wrapping.
    if (start >= oldlen) start = len = 0;
    // Clips by subtracting rather than testing start + len, which could overflow. With 5 bytes,
    // start 3 and len 10, two bytes remain.
    if (len > oldlen - start) len = oldlen - start;

    if (len) memmove(s, s + start, len);
    s[len] = 0;
    sdssetlen(s, len);
}

void sdsrange(sds s, ssize_t start, ssize_t end) {
    size_t newlen, len = sdslen(s);
    if (len == 0) return;
    // Negative indexes become offsets from the front: for "hello", -3..-1 turns into 2..4 and
    // keeps "llo". An end past the text is clipped by sdssubstr.
    if (start < 0) start = len + start;
    if (end < 0) end = len + end;
    // Unsigned arithmetic: end - start + 1 may not fit a signed size.
    newlen = (start > end) ? 0 : (size_t)end - (size_t)start + 1;
    // A start that is still negative becomes huge and yields an empty string.
    sdssubstr(s, (size_t)start, newlen);
}

void sdstolower(sds s) {
    size_t len = sdslen(s);
    // The cast to unsigned char is required: tolower is undefined for negative values other than
    // EOF, which bytes above 127 would give where char is signed.
    for (size_t j = 0; j < len; j++) s[j] = (char)tolower((unsigned char)s[j]);
}

void sdstoupper(sds s) {
    size_t len = sdslen(s);
    for (size_t j = 0; j < len; j++) s[j] = (char)toupper((unsigned char)s[j]);
}

int sdscmp(const sds s1, const sds s2) {
    size_t l1 = sdslen(s1), l2 = sdslen(s2);
    size_t minlen = (l1 < l2) ? l1 : l2;
    int cmp = memcmp(s1, s2, minlen);
    // With an equal common part the length decides, so "ab" sorts before "abc". Otherwise memcmp's
    // own value is returned, of which only the sign has meaning.
    if (cmp == 0) return l1 > l2 ? 1 : (l1 < l2 ? -1 : 0);
    return cmp;
}

// Scans for separators and copies the text between them into new strings. "a,b," gives "a", "b"
// and "". The caller owns the array and its strings and releases both with sdsfreesplitres.
sds *sdssplitlen(const char *s, ssize_t len, const char *sep, int seplen, int *count) {
    int elements = 0, slots = 5;
    long start = 0, j;
    sds *tokens;

    if (seplen < 1 || len < 0) return NULL;

    tokens = (sds *)s_malloc(sizeof(sds) * slots);
    if (tokens == NULL) return NULL;

    if (len == 0) {
        *count = 0;
        return tokens;
    }
    // The bound stops where a full separator no longer fits, so memcmp stays within s. If the text
    // is shorter than the separator, the loop is skipped and the whole text becomes one element.
    for (j = 0; j < (len - (seplen - 1)); j++) {
        // Keep room for this element and the final one.
        if (slots < elements + 2) {
            sds *newtokens;
            slots *= 2;
            newtokens = (sds *)s_realloc(tokens, sizeof(sds) * slots);
            if (newtokens == NULL) goto cleanup;
            tokens = newtokens;
        }
        if (seplen == 1 ? (s[j] == sep[0]) : (memcmp(s + j, sep, seplen) == 0)) {
            tokens[elements] = sdsnewlen(s + start, j - start);
            if (tokens[elements] == NULL) goto cleanup;
            elements++;
            start = j + seplen;
            // The loop's own j++ adds the last step, so scanning resumes at start and separators
            // cannot overlap.
            j = j + seplen - 1; /* skip the separator */
        }
    }
    // The rest after the last separator is always an element.
    tokens[elements] = sdsnewlen(s + start, len - start);
    if (tokens[elements] == NULL) goto cleanup;
    elements++;
    *count = elements;
    return tokens;

cleanup:
    // elements counts only the strings created so far, so the slot that failed is not freed.
    for (int i = 0; i < elements; i++) sdsfree(tokens[i]);
    s_free(tokens);
    *count = 0;
    return NULL;
}

void sdsfreesplitres(sds *tokens, int count) {
    if (!tokens) return;
    while (count--) sdsfree(tokens[count]);
    s_free(tokens);
}

// The output is printable ASCII whatever the input holds, and len rather than a NUL ends the loop,
// so a zero byte comes out as \x00.
sds sdscatrepr(sds s, const char *p, size_t len) {
    static const char hexdigits[] = "0123456789abcdef";
    s = sdscatlen(s, "\"", 1);
    while (len--) {
        char esc[4];
        switch (*p) {
            case '\\':
            case '"':
                esc[0] = '\\';
                esc[1] = *p;
                s = sdscatlen(s, esc, 2);
                break;
            case '\n': s = sdscatlen(s, "\\n", 2); break;
            case '\r': s = sdscatlen(s, "\\r", 2); break;
            case '\t': s = sdscatlen(s, "\\t", 2); break;
            case '\a': s = sdscatlen(s, "\\a", 2); break;
            case '\b': s = sdscatlen(s, "\\b", 2); break;
            default:
                // Bytes from 0x80 up fail this test whether char is signed (negative) or unsigned
                // (above 0x7e), so they are written in hex.
                if (*p >= 0x20 && *p <= 0x7e) {
                    s = sdscatlen(s, p, 1);
                } else {
                    // Any other byte as \xHH with lower-case hex digits.
                    unsigned char c = (unsigned char)*p;
                    esc[0] = '\\';
                    esc[1] = 'x';
                    esc[2] = hexdigits[c >> 4];
                    esc[3] = hexdigits[c & 15];
                    s = sdscatlen(s, esc, 4);
                }
                break;
        }
        p++;
    }
    return sdscatlen(s, "\"", 1);
}

static int is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The final 0 also stands for bytes that are not hex digits, so callers check with is_hex_digit
// first.
static int hex_digit_to_int(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// Each round of the outer loop skips blanks and collects one argument in current, then hands it to
// vector. The caller owns the array and the strings, and *argc gives their number.
sds *sdssplitargs(const char *line, int *argc) {
    const char *p = line;
    char *current = NULL;
    char **vector = NULL;

    *argc = 0;
    while (1) {
        // Skip blanks.
        while (*p && isspace((unsigned char)*p)) p++;
        if (*p) {
            int inq = 0;  /* inside "double quotes" */
            int insq = 0; /* inside 'single quotes' */
            int done = 0;

            if (current == NULL) current = sdsempty();
            while (!done) {
                if (inq) {
                    // The tests run left to right and stop at the NUL, so nothing past the end of
                    // line is read. Without two hex digits the next branch applies, and \xzz
                    // becomes the text xzz.
                    if (*p == '\\' && *(p + 1) == 'x' && is_hex_digit(*(p + 2)) && is_hex_digit(*(p + 3))) {
                        unsigned char byte =
                            (unsigned char)(hex_digit_to_int(*(p + 2)) * 16 + hex_digit_to_int(*(p + 3)));
                        current = sdscatlen(current, (char *)&byte, 1);
                        // Skips three of the four bytes of \xHH; the shared step at the end of the
                        // loop takes the fourth.
                        p += 3;
                    } else if (*p == '\\' && *(p + 1)) {
                        char c;
                        p++;
                        switch (*p) {
                            case 'n': c = '\n'; break;
                            case 'r': c = '\r'; break;
                            case 't': c = '\t'; break;
                            case 'b': c = '\b'; break;
                            case 'a': c = '\a'; break;
                            default: c = *p; break;
                        }
                        current = sdscatlen(current, &c, 1);
                    } else if (*p == '"') {
                        // A closing quote must be followed by a blank or the end.
                        if (*(p + 1) && !isspace((unsigned char)*(p + 1))) goto err;
                        done = 1;
                    } else if (!*p) {
                        goto err; /* unterminated quotes */
                    } else {
                        current = sdscatlen(current, p, 1);
                    }
                } else if (insq) {
                    // Inside single quotes \' is the only escape; any other backslash is kept as
                    // an ordinary byte.
                    if (*p == '\\' && *(p + 1) == '\'') {
                        p++;
                        current = sdscatlen(current, "'", 1);
                    } else if (*p == '\'') {
                        if (*(p + 1) && !isspace((unsigned char)*(p + 1))) goto err;
                        done = 1;
                    } else if (!*p) {
                        goto err; /* unterminated quotes */
                    } else {
                        current = sdscatlen(current, p, 1);
                    }
                } else {
                    // A quote may open in the middle of an argument, as it only switches the mode:
                    // a"b c" gives the single argument ab c.
                    switch (*p) {
                        case ' ':
                        case '\n':
                        case '\r':
                        case '\t':
                        case '\0': done = 1; break;
                        case '"': inq = 1; break;
                        case '\'': insq = 1; break;
                        default: current = sdscatlen(current, p, 1); break;
                    }
                }
                // Not stepping over the NUL lets the outer loop see the end of the line and
                // return.
                if (*p) p++;
            }
            // Add the argument to the vector, one slot at a time.
            vector = (char **)s_realloc(vector, ((*argc) + 1) * sizeof(char *));
            vector[*argc] = current;
            (*argc)++;
            // The vector owns the string now; clearing current makes the next round start a new
            // one and keeps the error path from freeing this one twice.
            current = NULL;
        } else {
            // Even a blank line yields a non-NULL (empty) array.
            if (vector == NULL) vector = (char **)s_malloc(sizeof(void *));
            return vector;
        }
    }

err:
    while ((*argc)--) sdsfree(vector[*argc]);
    s_free(vector);
    // An argument still being built is not in the vector yet, so it is freed separately.
    if (current) sdsfree(current);
    *argc = 0;
    return NULL;
}

sds sdsmapchars(sds s, const char *from, const char *to, size_t setlen) {
    size_t l = sdslen(s);
    for (size_t j = 0; j < l; j++) {
        for (size_t i = 0; i < setlen; i++) {
            if (s[j] == from[i]) {
                s[j] = to[i];
                // Stopping at the first match maps each byte only once. With from "ab" and to
                // "ba", going on would turn a into b and then straight back into a.
                break;
            }
        }
    }
    return s;
}

// The separator goes between elements, not after the last one, and an argc of 0 gives an empty
// string. Elements are read as C strings; sdsjoinsds uses the recorded lengths and keeps zero
// bytes.
sds sdsjoin(char **argv, int argc, char *sep) {
    sds join = sdsempty();
    for (int j = 0; j < argc; j++) {
        join = sdscat(join, argv[j]);
        if (j != argc - 1) join = sdscat(join, sep);
    }
    return join;
}

sds sdsjoinsds(sds *argv, int argc, const char *sep, size_t seplen) {
    sds join = sdsempty();
    for (int j = 0; j < argc; j++) {
        join = sdscatsds(join, argv[j]);
        if (j != argc - 1) join = sdscatlen(join, sep, seplen);
    }
    return join;
}

void *sds_malloc(size_t size) { return s_malloc(size); }
void *sds_realloc(void *ptr, size_t size) { return s_realloc(ptr, size); }
void sds_free(void *ptr) { s_free(ptr); }

// Copies literal text and replaces each {name}. With x giving "1", the template a{{b{x} becomes
// a{b1. A closing brace outside a variable is copied as it is.
sds sdstemplate(const char *t, sdstemplate_callback_t cb_func, void *cb_arg) {
    sds res = sdsempty();
    const char *p = t;

    while (*p) {
        // Copy everything up to the next opening brace.
        const char *sv = strchr(p, '{');
        if (!sv) {
            res = sdscat(res, p);
            break;
        } else if (sv > p) {
            res = sdscatlen(res, p, sv - p);
        }
        sv++;
        if (!*sv) goto error; /* '{' at the very end */
        if (*sv == '{') {
            // "{{" is a literal '{'.
            p = sv + 1;
            res = sdscat(res, "{");
            continue;
        }
        const char *ev = strchr(sv, '}');
        if (!ev) goto error;

        sds varname = sdsnewlen(sv, ev - sv);
        // The name is freed right after the call, so the callback must not keep it. The value it
        // returns is owned here and freed once appended, so it has to be a string of its own.
        sds value = cb_func(varname, cb_arg);
        sdsfree(varname);
        if (!value) goto error;

        p = ev + 1;
        res = sdscatsds(res, value);
        sdsfree(value);
    }
    return res;

error:
    // The partly built result is dropped, so a caller gets either the full expansion or NULL.
    sdsfree(res);
    return NULL;
}
