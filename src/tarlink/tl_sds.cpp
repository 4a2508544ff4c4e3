// The client library's dynamic strings.
#include "tarlink/tl_sds.h"

#include <cassert>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>

#include "tarlink/alloc.h"

namespace {

// Accepts a bare type or a whole flags byte: the mask removes the length that a 5-bit header keeps
// in the upper bits, so callers may pass s[-1] directly. An unknown type gives 0.
int hdrSize(char type) {
    switch (type & TL_SDS_TYPE_MASK) {
        case TL_SDS_TYPE_5: return sizeof(struct tl_sdshdr5);
        case TL_SDS_TYPE_8: return sizeof(struct tl_sdshdr8);
        case TL_SDS_TYPE_16: return sizeof(struct tl_sdshdr16);
        case TL_SDS_TYPE_32: return sizeof(struct tl_sdshdr32);
        case TL_SDS_TYPE_64: return sizeof(struct tl_sdshdr64);
    }
    return 0;
}

// Smallest header type for a length; each boundary is one below the
// largest value the header's fields can hold.
char reqType(size_t size) {
    // Worked values: 31 bytes still fit the 5-bit header, 32 to 254 take the 8-bit one, and 255
    // moves on to 16 bits.
    if (size < 32) return TL_SDS_TYPE_5;
    if (size < 0xff) return TL_SDS_TYPE_8;
    if (size < 0xffff) return TL_SDS_TYPE_16;
    if (size < 0xffffffffULL) return TL_SDS_TYPE_32;
    return TL_SDS_TYPE_64;
}

// Writes the header of a new block at sh for a string of initlen bytes and
// room alloc; returns the text pointer.
tl_sds writeHeader(void *sh, char type, size_t initlen, size_t alloc) {
    // The text starts right after the header, and the flags byte is the one just before the text.
    // That byte is how other functions learn which header a string has.
    tl_sds s = (char *)sh + hdrSize(type);
    unsigned char *fp = ((unsigned char *)s) - 1;
    switch (type) {
        // The 5-bit header packs type and length into the flags byte, so alloc has no place and
        // isn't stored.
        case TL_SDS_TYPE_5: *fp = (unsigned char)(type | (initlen << TL_SDS_TYPE_BITS)); break;
        case TL_SDS_TYPE_8: {
            auto *h = (struct tl_sdshdr8 *)sh;
            h->len = (uint8_t)initlen;
            h->alloc = (uint8_t)alloc;
            *fp = (unsigned char)type;
            break;
        }
        case TL_SDS_TYPE_16: {
            auto *h = (struct tl_sdshdr16 *)sh;
            h->len = (uint16_t)initlen;
            h->alloc = (uint16_t)alloc;
            *fp = (unsigned char)type;
            break;
        }
        case TL_SDS_TYPE_32: {
            auto *h = (struct tl_sdshdr32 *)sh;
            h->len = (uint32_t)initlen;
            h->alloc = (uint32_t)alloc;
            *fp = (unsigned char)type;
            break;
        }
        case TL_SDS_TYPE_64: {
            auto *h = (struct tl_sdshdr64 *)sh;
            h->len = initlen;
            h->alloc = alloc;
            *fp = (unsigned char)type;
            break;
        }
    }
    return s;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

int hexDigitToInt(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

} // namespace

// Appends len bytes to *s; on failure *s stays valid and unchanged.
static bool appendTo(tl_sds *s, const void *t, size_t len) {
    // tl_sdscatlen may move the string, and on failure it returns null without freeing the old
    // block. Writing *s only on success keeps the caller's pointer usable and its block freeable.
    tl_sds n = tl_sdscatlen(*s, t, len);
    if (n == nullptr) return false;
    *s = n;
    return true;
}

// Copies initlen bytes, NULs included, into a new block with no spare room. A null init gives
// initlen zero bytes instead. The length is stored, not searched for; the added NUL lets C
// functions read the text.
tl_sds tl_sdsnewlen(const void *init, size_t initlen) {
    char type = reqType(initlen);
    // An empty string is usually made to be appended to.
    if (type == TL_SDS_TYPE_5 && initlen == 0) type = TL_SDS_TYPE_8;
    int hdrlen = hdrSize(type);
    size_t total;
    // The sum covers header, text and closing NUL. Without the check, a length near SIZE_MAX would
    // wrap to a tiny block that the copy overruns.
    if (__builtin_add_overflow(initlen, (size_t)hdrlen + 1, &total)) return nullptr;
    void *sh = tl_malloc(total);
    if (sh == nullptr) return nullptr;
    // Clearing must come before writeHeader, because it wipes the header area too.
    if (init == nullptr) memset(sh, 0, total);
    tl_sds s = writeHeader(sh, type, initlen, initlen);
    if (initlen && init) memcpy(s, init, initlen);
    s[initlen] = '\0';
    return s;
}

tl_sds tl_sdsempty(void) { return tl_sdsnewlen("", 0); }

tl_sds tl_sdsnew(const char *init) {
    size_t initlen = (init == nullptr) ? 0 : strlen(init);
    return tl_sdsnewlen(init, initlen);
}

tl_sds tl_sdsdup(const tl_sds s) { return tl_sdsnewlen(s, tl_sdslen(s)); }

void tl_sdsfree(tl_sds s) {
    if (s == nullptr) return;
    tl_free((char *)s - hdrSize(s[-1]));
}

// For use after the text was shortened by hand with a NUL: writing one at s[2] of "foobar" and
// calling this gives length 2. Bytes after the first NUL stop counting.
void tl_sdsupdatelen(tl_sds s) { tl_sdssetlen(s, strlen(s)); }

void tl_sdsclear(tl_sds s) {
    tl_sdssetlen(s, 0);
    s[0] = '\0';
}

// Ensures addlen free bytes after the text, leaving length and content alone. The string may move,
// so only the returned pointer may be used after success; on null the old one is still valid and
// the caller's.
tl_sds tl_sdsMakeRoomFor(tl_sds s, size_t addlen) {
    size_t avail = tl_sdsavail(s);
    if (avail >= addlen) return s;
    size_t len = tl_sdslen(s);
    char oldtype = s[-1] & TL_SDS_TYPE_MASK;
    void *sh = (char *)s - hdrSize(oldtype);
    size_t newlen;
    if (__builtin_add_overflow(len, addlen, &newlen)) return nullptr;
    // Growing past the need makes repeated appends cheap: below 1 MiB the new length doubles, from
    // there on 1 MiB is added. For 10 bytes plus 5 more the room becomes 30.
    if (newlen < 1024 * 1024) {
        newlen *= 2;
    } else if (__builtin_add_overflow(newlen, (size_t)1024 * 1024, &newlen)) {
        return nullptr;
    }
    char type = reqType(newlen);
    // The 5-bit header has no room field, so a growing string never gets it.
    if (type == TL_SDS_TYPE_5) type = TL_SDS_TYPE_8;
    int hdrlen = hdrSize(type);
    size_t total;
    if (__builtin_add_overflow(newlen, (size_t)hdrlen + 1, &total)) return nullptr;
    tl_sds news;
    if (oldtype == type) {
        void *newsh = tl_realloc(sh, total);
        if (newsh == nullptr) return nullptr;
        news = (char *)newsh + hdrlen;
    } else {
        // Another header size changes the offset of the text, which realloc can't do, so a new
        // block is filled. Copying len + 1 bytes brings the closing NUL along.
        void *newsh = tl_malloc(total);
        if (newsh == nullptr) return nullptr;
        news = writeHeader(newsh, type, len, newlen);
        memcpy(news, s, len + 1);
        tl_free(sh);
    }
    tl_sdssetalloc(news, newlen);
    return news;
}

tl_sds tl_sdsRemoveFreeSpace(tl_sds s) {
    char oldtype = s[-1] & TL_SDS_TYPE_MASK;
    int oldhdrlen = hdrSize(oldtype);
    size_t len = tl_sdslen(s);
    size_t avail = tl_sdsavail(s);
    void *sh = (char *)s - oldhdrlen;
    if (avail == 0) return s;
    char type = reqType(len);
    int hdrlen = hdrSize(type);
    // A shrink keeps a header wider than 8 bits in place rather than moving
    // the text.
    if (oldtype == type || type > TL_SDS_TYPE_8) {
        // The size uses oldhdrlen, as the header is kept: a 32-bit header around 300 bytes stays
        // 32-bit, though a 16-bit one would do.
        void *newsh = tl_realloc(sh, oldhdrlen + len + 1);
        if (newsh == nullptr) return nullptr;
        s = (char *)newsh + oldhdrlen;
    } else {
        void *newsh = tl_malloc(hdrlen + len + 1);
        if (newsh == nullptr) return nullptr;
        tl_sds news = writeHeader(newsh, type, len, len);
        memcpy(news, s, len + 1);
        tl_free(sh);
        return news;
    }
    tl_sdssetalloc(s, len);
    return s;
}

size_t tl_sdsAllocSize(tl_sds s) {
    size_t alloc = tl_sdsalloc(s);
    return hdrSize(s[-1]) + alloc + 1;
}

void *tl_sdsAllocPtr(tl_sds s) { return (void *)(s - hdrSize(s[-1])); }

// Adjusts the length after bytes were written straight into the free room, or cuts from the right
// with a negative incr. The usual order is tl_sdsMakeRoomFor, the write, then this call with the
// count written. Nothing is allocated, so incr may not exceed the free room, nor a cut the length;
// the asserts state this.
void tl_sdsIncrLen(tl_sds s, int incr) {
    unsigned char flags = s[-1];
    size_t len;
    switch (flags & TL_SDS_TYPE_MASK) {
        case TL_SDS_TYPE_5: {
            unsigned char *fp = ((unsigned char *)s) - 1;
            unsigned char oldlen = TL_SDS_TYPE_5_LEN(flags);
            assert((incr > 0 && oldlen + incr < 32) || (incr < 0 && oldlen >= (unsigned int)(-incr)));
            *fp = (unsigned char)(TL_SDS_TYPE_5 | ((oldlen + incr) << TL_SDS_TYPE_BITS));
            len = oldlen + incr;
            break;
        }
        case TL_SDS_TYPE_8: {
            auto *sh = TL_SDS_HDR(8, s);
            assert((incr >= 0 && sh->alloc - sh->len >= incr) ||
                   (incr < 0 && sh->len >= (unsigned int)(-incr)));
            len = (sh->len += incr);
            break;
        }
        case TL_SDS_TYPE_16: {
            auto *sh = TL_SDS_HDR(16, s);
            assert((incr >= 0 && sh->alloc - sh->len >= incr) ||
                   (incr < 0 && sh->len >= (unsigned int)(-incr)));
            len = (sh->len += incr);
            break;
        }
        case TL_SDS_TYPE_32: {
            auto *sh = TL_SDS_HDR(32, s);
            assert((incr >= 0 && sh->alloc - sh->len >= (unsigned int)incr) ||
                   (incr < 0 && sh->len >= (unsigned int)(-incr)));
            len = (sh->len += incr);
            break;
        }
        case TL_SDS_TYPE_64: {
            auto *sh = TL_SDS_HDR(64, s);
            assert((incr >= 0 && sh->alloc - sh->len >= (uint64_t)incr) ||
                   (incr < 0 && sh->len >= (uint64_t)(-incr)));
            len = (sh->len += incr);
            break;
        }
        default: len = 0;
    }
    // The NUL is written here because a caller that filled the room has overwritten the old one.
    s[len] = '\0';
}

tl_sds tl_sdsgrowzero(tl_sds s, size_t len) {
    size_t curlen = tl_sdslen(s);
    if (len <= curlen) return s;
    s = tl_sdsMakeRoomFor(s, len - curlen);
    if (s == nullptr) return nullptr;
    // One byte more than the growth is cleared, which also writes the closing NUL: from length 3
    // to 8, six bytes at offsets 3 to 8.
    memset(s + curlen, 0, (len - curlen + 1));
    tl_sdssetlen(s, len);
    return s;
}

// The other append functions end in this one. t must not point into s, because tl_sdsMakeRoomFor
// may release the old block before the copy. On null, s is still valid.
tl_sds tl_sdscatlen(tl_sds s, const void *t, size_t len) {
    size_t curlen = tl_sdslen(s);
    s = tl_sdsMakeRoomFor(s, len);
    if (s == nullptr) return nullptr;
    if (len) memcpy(s + curlen, t, len);
    tl_sdssetlen(s, curlen + len);
    s[curlen + len] = '\0';
    return s;
}

tl_sds tl_sdscat(tl_sds s, const char *t) { return tl_sdscatlen(s, t, strlen(t)); }

tl_sds tl_sdscatsds(tl_sds s, const tl_sds t) { return tl_sdscatlen(s, t, tl_sdslen(t)); }

tl_sds tl_sdscpylen(tl_sds s, const char *t, size_t len) {
    // Inside the branch len is above the capacity and so above the current length, which keeps the
    // subtraction from wrapping.
    if (tl_sdsalloc(s) < len) {
        s = tl_sdsMakeRoomFor(s, len - tl_sdslen(s));
        if (s == nullptr) return nullptr;
    }
    if (len) memmove(s, t, len);
    s[len] = '\0';
    tl_sdssetlen(s, len);
    return s;
}

tl_sds tl_sdscpy(tl_sds s, const char *t) { return tl_sdscpylen(s, t, strlen(t)); }

// Writes the digits lowest first, then reverses them in place. s needs 21 bytes: the longest
// value, -9223372036854775808, has 20 characters, plus the NUL. Returns the length without the
// NUL.
int tl_sdsll2str(char *s, long long value) {
    // Negating in unsigned arithmetic is defined for the smallest long long as well, where -value
    // would overflow.
    unsigned long long v = (value < 0) ? 0ULL - (unsigned long long)value : (unsigned long long)value;
    char *p = s;
    do {
        *p++ = (char)('0' + (v % 10));
        v /= 10;
    } while (v);
    if (value < 0) *p++ = '-';
    int l = (int)(p - s);
    *p = '\0';
    p--;
    while (s < p) {
        char aux = *s;
        *s = *p;
        *p = aux;
        s++;
        p--;
    }
    return l;
}

int tl_sdsull2str(char *s, unsigned long long v) {
    char *p = s;
    do {
        *p++ = (char)('0' + (v % 10));
        v /= 10;
    } while (v);
    int l = (int)(p - s);
    *p = '\0';
    p--;
    while (s < p) {
        char aux = *s;
        *s = *p;
        *p = aux;
        s++;
        p--;
    }
    return l;
}

tl_sds tl_sdsfromlonglong(long long value) {
    char buf[21];
    int len = tl_sdsll2str(buf, value);
    return tl_sdsnewlen(buf, len);
}

// Formats into a scratch buffer, on the stack while 1024 bytes are enough, and then appends once.
// s is touched only by that last append, so it survives an earlier failure.
tl_sds tl_sdscatvprintf(tl_sds s, const char *fmt, va_list ap) {
    char staticbuf[1024];
    char *buf = staticbuf;
    size_t buflen = strlen(fmt) * 2;
    if (buflen > sizeof(staticbuf)) {
        buf = (char *)tl_malloc(buflen);
        if (buf == nullptr) return nullptr;
    } else {
        buflen = sizeof(staticbuf);
    }
    // Retry with a doubled buffer while the output reaches the next-to-last
    // byte (then it may have been cut).
    for (;;) {
        va_list cpy;
        buf[buflen - 2] = '\0';
        // vsnprintf uses up its va_list, so each try works on a fresh copy of ap.
        va_copy(cpy, ap);
        int n = vsnprintf(buf, buflen, fmt, cpy);
        va_end(cpy);
        if (n < 0) {
            if (buf != staticbuf) tl_free(buf);
            return nullptr;
        }
        // With 1024 bytes, 1022 characters leave the terminator at index 1022 and pass; 1023 put a
        // character there and cause a retry, though they just fit.
        if (buf[buflen - 2] != '\0') {
            if (buf != staticbuf) tl_free(buf);
            size_t bigger;
            if (__builtin_mul_overflow(buflen, (size_t)2, &bigger)) return nullptr;
            buflen = bigger;
            buf = (char *)tl_malloc(buflen);
            if (buf == nullptr) return nullptr;
            continue;
        }
        break;
    }
    tl_sds t = tl_sdscat(s, buf);
    if (buf != staticbuf) tl_free(buf);
    return t;
}

tl_sds tl_sdscatprintf(tl_sds s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    tl_sds t = tl_sdscatvprintf(s, fmt, ap);
    va_end(ap);
    return t;
}

// Knows only %s, %S (a tl_sds), %i, %I (long long), %u and %U (unsigned long long). Another
// character after % is copied as it is, so %% gives one percent sign; there are no widths or
// precisions. On null, s still belongs to the caller.
tl_sds tl_sdscatfmt(tl_sds s, char const *fmt, ...) {
    // The text is built apart and appended once, so a failure leaves s as it
    // was.
    tl_sds t = tl_sdsempty();
    if (t == nullptr) return nullptr;
    const char *f = fmt;
    bool ok = true;
    va_list ap;
    va_start(ap, fmt);
    while (*f && ok) {
        const char *str;
        size_t l;
        long long num;
        unsigned long long unum;
        char buf[21];
        if (*f == '%') {
            char next = *(f + 1);
            if (next == '\0') break; // a lone trailing '%' ends the format
            f++;
            switch (next) {
                case 's':
                case 'S':
                    str = va_arg(ap, char *);
                    l = (next == 's') ? strlen(str) : tl_sdslen((tl_sds)str);
                    ok = appendTo(&t, str, l);
                    break;
                case 'i':
                case 'I':
                    num = (next == 'i') ? va_arg(ap, int) : va_arg(ap, long long);
                    l = tl_sdsll2str(buf, num);
                    ok = appendTo(&t, buf, l);
                    break;
                case 'u':
                case 'U':
                    unum = (next == 'u') ? va_arg(ap, unsigned int) : va_arg(ap, unsigned long long);
                    l = tl_sdsull2str(buf, unum);
                    ok = appendTo(&t, buf, l);
                    break;
                default: ok = appendTo(&t, f, 1); break;
            }
        } else {
            ok = appendTo(&t, f, 1);
        }
        f++;
    }
    va_end(ap);
    tl_sds result = ok ? tl_sdscatsds(s, t) : nullptr;
    tl_sdsfree(t);
    return result;
}

// Cuts characters of cset from both ends, in place: for "xxabcxx" and "x", sp stops at 2 and ep at
// 4, so 3 bytes move to the front. The block keeps its size.
tl_sds tl_sdstrim(tl_sds s, const char *cset) {
    char *sp, *ep, *end;
    sp = s;
    ep = end = s + tl_sdslen(s) - 1;
    while (sp <= end && strchr(cset, *sp)) sp++;
    while (ep > sp && strchr(cset, *ep)) ep--;
    size_t len = (ep - sp) + 1;
    // Empty text starts with ep before sp, and text made wholly of cset characters ends that way;
    // both give length 0.
    if (sp > ep) len = 0;
    if (s != sp) memmove(s, sp, len);
    s[len] = '\0';
    tl_sdssetlen(s, len);
    return s;
}

// Keeps the bytes from start to end, both inclusive, in place. Negative positions count from the
// end, -1 being the last byte: 1 to -1 on "hello" leaves "ello". Returns -1 only when the length
// doesn't fit in ssize_t.
int tl_sdsrange(tl_sds s, ssize_t start, ssize_t end) {
    size_t len = tl_sdslen(s);
    if (len > (size_t)SSIZE_MAX) return -1;
    if (len == 0) return 0;
    ssize_t slen = (ssize_t)len;
    if (start < 0) {
        start += slen;
        if (start < 0) start = 0;
    }
    if (end < 0) {
        end += slen;
        if (end < 0) end = 0;
    }
    size_t newlen = (start > end) ? 0 : (size_t)(end - start) + 1;
    if (newlen != 0) {
        // A start past the text empties it; an end past it is pulled back to the last byte, so 2
        // to 99 on "hello" gives "llo".
        if (start >= slen) {
            newlen = 0;
        } else if (end >= slen) {
            end = slen - 1;
            newlen = (size_t)(end - start) + 1;
        }
    }
    if (start && newlen) memmove(s, s + start, newlen);
    s[newlen] = 0;
    tl_sdssetlen(s, newlen);
    return 0;
}

void tl_sdstolower(tl_sds s) {
    int len = (int)tl_sdslen(s);
    for (int j = 0; j < len; j++) s[j] = (char)tolower((unsigned char)s[j]);
}

void tl_sdstoupper(tl_sds s) {
    int len = (int)tl_sdslen(s);
    for (int j = 0; j < len; j++) s[j] = (char)toupper((unsigned char)s[j]);
}

int tl_sdscmp(const tl_sds s1, const tl_sds s2) {
    size_t l1 = tl_sdslen(s1);
    size_t l2 = tl_sdslen(s2);
    size_t minlen = (l1 < l2) ? l1 : l2;
    int cmp = memcmp(s1, s2, minlen);
    if (cmp == 0) return (int)(l1 - l2);
    return cmp;
}

// Splits at each full separator and returns an array for tl_sdsfreesplitres. Neighbouring, leading
// and trailing separators give empty strings: "a,,b" yields "a", "" and "b". Input of length 0
// gives an array with count 0, not null; null means a bad length or no memory.
tl_sds *tl_sdssplitlen(const char *s, int len, const char *sep, int seplen, int *count) {
    int elements = 0, slots = 5, start = 0;
    if (seplen < 1 || len < 0) return nullptr;
    auto *tokens = (tl_sds *)tl_malloc(sizeof(tl_sds) * slots);
    if (tokens == nullptr) return nullptr;
    if (len == 0) {
        *count = 0;
        return tokens;
    }
    for (int j = 0; j < (len - (seplen - 1)); j++) {
        // Keeps room for this token and for the final one after the loop: the 5 slots double to 10
        // once 4 tokens are stored.
        if (slots < elements + 2) {
            slots *= 2;
            auto *newtokens = (tl_sds *)tl_realloc(tokens, sizeof(tl_sds) * slots);
            if (newtokens == nullptr) goto cleanup;
            tokens = newtokens;
        }
        if ((seplen == 1 && *(s + j) == sep[0]) || (memcmp(s + j, sep, seplen) == 0)) {
            tokens[elements] = tl_sdsnewlen(s + start, j - start);
            if (tokens[elements] == nullptr) goto cleanup;
            elements++;
            start = j + seplen;
            // With the loop's j++ this jumps past the separator: for "a--b" and "--", a match at 1
            // sets start to 3 and resumes at 3.
            j = j + seplen - 1;
        }
    }
    tokens[elements] = tl_sdsnewlen(s + start, len - start);
    if (tokens[elements] == nullptr) goto cleanup;
    elements++;
    *count = elements;
    return tokens;

cleanup:
    for (int i = 0; i < elements; i++) tl_sdsfree(tokens[i]);
    tl_free(tokens);
    *count = 0;
    return nullptr;
}

void tl_sdsfreesplitres(tl_sds *tokens, int count) {
    if (!tokens) return;
    while (count--) tl_sdsfree(tokens[count]);
    tl_free(tokens);
}

// Appends p as a quoted literal that tl_sdssplitargs turns back into the same bytes. Unprintable
// bytes without a short escape become \x and two hex digits, so byte 1 is written \x01.
tl_sds tl_sdscatrepr(tl_sds s, const char *p, size_t len) {
    // Built apart and appended once, so a failure leaves s as it was.
    tl_sds t = tl_sdsnewlen("\"", 1);
    bool ok = t != nullptr;
    while (ok && len--) {
        char esc[5];
        switch (*p) {
            case '\\':
            case '"':
                esc[0] = '\\';
                esc[1] = *p;
                ok = appendTo(&t, esc, 2);
                break;
            case '\n': ok = appendTo(&t, "\\n", 2); break;
            case '\r': ok = appendTo(&t, "\\r", 2); break;
            case '\t': ok = appendTo(&t, "\\t", 2); break;
            case '\a': ok = appendTo(&t, "\\a", 2); break;
            case '\b': ok = appendTo(&t, "\\b", 2); break;
            default:
                if (isprint((unsigned char)*p)) {
                    ok = appendTo(&t, p, 1);
                } else {
                    snprintf(esc, sizeof(esc), "\\x%02x", (unsigned char)*p);
                    ok = appendTo(&t, esc, 4);
                }
                break;
        }
        p++;
    }
    if (ok) ok = appendTo(&t, "\"", 1);
    tl_sds result = ok ? tl_sdscatsds(s, t) : nullptr;
    tl_sdsfree(t);
    return result;
}

// Splits a line into arguments at whitespace. Quotes may open inside a word: foo"bar" is the one
// argument foobar. Double quotes know backslash escapes, single quotes only \'. Unbalanced quotes,
// or text right after a closing quote, give null with *argc at 0. The caller must release the
// strings and the array.
tl_sds *tl_sdssplitargs(const char *line, int *argc) {
    const char *p = line;
    char *current = nullptr;
    char **vector = nullptr;

    *argc = 0;
    for (;;) {
        while (*p && isspace((unsigned char)*p)) p++;
        if (*p) {
            int inq = 0;  // inside "double quotes"
            int insq = 0; // inside 'single quotes'
            int done = 0;
            if (current == nullptr) current = tl_sdsempty();
            if (current == nullptr) goto err;
            while (!done) {
                if (inq) {
                    if (*p == '\\' && *(p + 1) == 'x' && isHexDigit(*(p + 2)) && isHexDigit(*(p + 3))) {
                        unsigned char byte =
                            (unsigned char)(hexDigitToInt(*(p + 2)) * 16 + hexDigitToInt(*(p + 3)));
                        if (!appendTo(&current, &byte, 1)) goto err;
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
                        if (!appendTo(&current, &c, 1)) goto err;
                    } else if (*p == '"') {
                        // A closing quote must be followed by a space or the end.
                        if (*(p + 1) && !isspace((unsigned char)*(p + 1))) goto err;
                        done = 1;
                    } else if (!*p) {
                        goto err; // unterminated quotes
                    } else {
                        if (!appendTo(&current, p, 1)) goto err;
                    }
                } else if (insq) {
                    if (*p == '\\' && *(p + 1) == '\'') {
                        p++;
                        if (!appendTo(&current, "'", 1)) goto err;
                    } else if (*p == '\'') {
                        if (*(p + 1) && !isspace((unsigned char)*(p + 1))) goto err;
                        done = 1;
                    } else if (!*p) {
                        goto err;
                    } else {
                        if (!appendTo(&current, p, 1)) goto err;
                    }
                } else {
                    switch (*p) {
                        case ' ':
                        case '\n':
                        case '\r':
                        case '\t':
                        case '\0': done = 1; break;
                        case '"': inq = 1; break;
                        case '\'': insq = 1; break;
                        default:
                            if (!appendTo(&current, p, 1)) goto err;
                            break;
                    }
                }
                // The final NUL isn't stepped over, so the outer loop still sees it and returns.
                if (*p) p++;
            }
            auto **newvector = (char **)tl_realloc(vector, ((*argc) + 1) * sizeof(char *));
            if (newvector == nullptr) goto err;
            vector = newvector;
            vector[*argc] = current;
            (*argc)++;
            // The array owns the string now; clearing current keeps the error path from freeing it
            // twice.
            current = nullptr;
        } else {
            // Even an empty line gives a non-NULL array.
            if (vector == nullptr) vector = (char **)tl_malloc(sizeof(void *));
            if (vector == nullptr) goto err;
            return vector;
        }
    }

err:
    while ((*argc)--) tl_sdsfree(vector[*argc]);
    tl_free(vector);
    if (current) tl_sdsfree(current);
    *argc = 0;
    return nullptr;
}

// Replaces bytes one for one, so the length stays: from "ho" to "01" turns "hello" into "0ell1".
// Both sets need setlen bytes.
tl_sds tl_sdsmapchars(tl_sds s, const char *from, const char *to, size_t setlen) {
    size_t l = tl_sdslen(s);
    for (size_t j = 0; j < l; j++) {
        for (size_t i = 0; i < setlen; i++) {
            if (s[j] == from[i]) {
                s[j] = to[i];
                // The first match ends the search; without this, mapping "ab" to "ba" would change
                // an a to b and back again.
                break;
            }
        }
    }
    return s;
}

// Joins NUL-terminated strings with sep between them and none after the last. No arguments give an
// empty string; null means memory ran out, with the partial result freed.
tl_sds tl_sdsjoin(char **argv, int argc, char *sep) {
    tl_sds join = tl_sdsempty();
    for (int j = 0; j < argc && join != nullptr; j++) {
        bool ok = appendTo(&join, argv[j], strlen(argv[j]));
        if (ok && j != argc - 1) ok = appendTo(&join, sep, strlen(sep));
        if (!ok) {
            tl_sdsfree(join);
            return nullptr;
        }
    }
    return join;
}

// Like tl_sdsjoin, but it works from stored lengths, so NULs in arguments or separator are kept.
tl_sds tl_sdsjoinsds(tl_sds *argv, int argc, const char *sep, size_t seplen) {
    tl_sds join = tl_sdsempty();
    for (int j = 0; j < argc && join != nullptr; j++) {
        bool ok = appendTo(&join, argv[j], tl_sdslen(argv[j]));
        if (ok && j != argc - 1) ok = appendTo(&join, sep, seplen);
        if (!ok) {
            tl_sdsfree(join);
            return nullptr;
        }
    }
    return join;
}

void *tl_sds_malloc(size_t size) { return tl_malloc(size); }
void *tl_sds_realloc(void *ptr, size_t size) { return tl_realloc(ptr, size); }
void tl_sds_free(void *ptr) { tl_free(ptr); }
