#pragma once
// Number, text and path utilities shared by the whole server: glob matching,
// memory sizes with units, strict text <-> number conversions, random bytes
// and identifiers, absolute paths, the time-zone offset and byte-set helpers.
//
// The integer conversions are strict: a text parses only when the whole text
// is the canonical form of the number, so a value that parses prints back
// byte for byte.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "foundation/sds.h"

// Bytes needed for the decimal text of any 64-bit integer plus its NUL.
#define LONG_STR_SIZE 21
// Longest text string2ld accepts is one byte less than this.
#define MAX_LONG_DOUBLE_CHARS (5 * 1024)
// A buffer of this size holds any d2string() output.
#define MAX_D2STRING_CHARS 128
// Deepest star nesting glob matching follows; deeper patterns match nothing.
#define STRINGMATCH_MAX_NESTING 1000

// Output modes of ld2string().
typedef enum {
    LD_STR_AUTO,  /* %.17Lg */
    LD_STR_HUMAN, /* %.17Lf with trailing zeros and a trailing '.' removed */
    LD_STR_HEX    /* %La */
} ld2string_mode;

// ---- Short copies ---------------------------------------------------------

// Copies len bytes, sizeof(T) <= len <= 2 * sizeof(T), as two overlapping
// fixed-size moves that read and write only those bytes.
template <class T> static inline void memcpyOverlapping(char *dst, const char *s, size_t len) {
    T a, b;
    memcpy(&a, s, sizeof(T));
    memcpy(&b, s + len - sizeof(T), sizeof(T));
    memcpy(dst, &a, sizeof(T));
    memcpy(dst + len - sizeof(T), &b, sizeof(T));
}

// memcpy, with lengths of 16 bytes or fewer (reply headers, CRLFs, status
// lines, keys, small values) copied inline instead of through the library
// call.
static inline void memcpyShort(char *dst, const char *s, size_t len) {
    if (len > 16)
        memcpy(dst, s, len);
    else if (len >= 8)
        memcpyOverlapping<uint64_t>(dst, s, len);
    else if (len >= 4)
        memcpyOverlapping<uint32_t>(dst, s, len);
    else if (len >= 2)
        memcpyOverlapping<uint16_t>(dst, s, len);
    else if (len == 1)
        dst[0] = s[0];
}

// ---- Glob matching --------------------------------------------------------

// 1 when the string matches the glob pattern (*, ?, [...], [^...], ranges,
// backslash escapes), else 0. nocase folds ASCII letter case. Patterns whose
// stars nest deeper than STRINGMATCH_MAX_NESTING match nothing.
int stringmatchlen(const char *pattern, int patternLen, const char *string, int stringLen, int nocase);
// stringmatchlen on C strings.
int stringmatch(const char *pattern, const char *string, int nocase);
// Diagnostic: 10,000,000 random matches; returns how many matched.
int stringmatchlen_fuzz_test(void);

// ---- Memory sizes ---------------------------------------------------------

// Parses "<integer>[unit]" with units b, k, kb, m, mb, g, gb (any case; "k"
// is 1000 and "kb" 1024). On bad input, no digits or a product beyond the
// 64-bit range sets *err to 1 and returns 0; else *err is 0. err may be NULL.
long long memtoll(const char *p, int *err);

// ---- Integer text ---------------------------------------------------------

// Number of characters of the decimal text of v (sdigits10: with the sign).
uint32_t digits10(uint64_t v);
uint32_t sdigits10(int64_t v);
// Digit pairs "00" .. "99": two digits per division.
extern const char digitPairs[201];
// Writes the length decimal digits of v (length == digits10(v)) so that
// they end just before dst[length]; no NUL.
static inline void writeDigits32(char *dst, uint32_t length, uint32_t v) {
    char *p = dst + length;
    while (v >= 100) {
        const char *d = digitPairs + (v % 100) * 2;
        v /= 100;
        *--p = d[1];
        *--p = d[0];
    }
    if (v >= 10) {
        *--p = digitPairs[v * 2 + 1];
        *--p = digitPairs[v * 2];
    } else {
        *--p = (char)('0' + v);
    }
}
// Writes the decimal text and a NUL into dst; returns the length, or 0 when
// length + 1 exceeds dstlen.
int ll2string(char *dst, size_t dstlen, long long svalue);
int ull2string(char *dst, size_t dstlen, unsigned long long value);
// 1 and *value (when value is not NULL) when slen bytes of s are the
// canonical decimal text of a signed 64-bit integer, else 0. No leading
// zeros, no '+', no "-0", no spaces.
int string2ll(const char *s, size_t slen, long long *value);
// string2ll for a long (64 bits here).
int string2l(const char *s, size_t slen, long *value);
// 1 and *value when the C string is an unsigned 64-bit decimal, else 0.
int string2ull(const char *s, unsigned long long *value);

// ---- Floating-point text --------------------------------------------------

// 1 and *dp when the whole text is a finite double (no leading blank, no
// NaN, no overflow or underflow to infinity/zero). The text must be followed
// by a non-numeric byte (sds and C strings end with a NUL). *dp is written
// even when the text fails.
int string2d(const char *s, size_t slen, double *dp);
// The same for a long double; texts of MAX_LONG_DOUBLE_CHARS or more bytes
// fail. dp may be NULL.
int string2ld(const char *s, size_t slen, long double *dp);
// Shortest exact text of a double: "nan", "inf", "-inf", "0", "-0", the
// integer text for integral values below 2^52 in magnitude, else "%.17g".
// Returns what snprintf reports.
int d2string(char *buf, size_t len, double value);
// Text of a long double in one of the ld2string_mode forms; returns the
// length, or 0 when it does not fit or the mode is unknown.
int ld2string(char *buf, size_t len, long double value, ld2string_mode mode);

// ---- Random bytes ---------------------------------------------------------

// Fills p with len cryptographically strong pseudo-random bytes (HMAC-SHA256
// in counter mode over a 64-byte seed from the kernel). Panics when the
// kernel gives no seed. Not thread-safe.
void getRandomBytes(unsigned char *p, size_t len);
// Fills p with len characters from "0123456789abcdef".
void getRandomHexChars(char *p, size_t len);
// Reads len bytes of kernel randomness into buf: getrandom(2) when
// use_getrandom is set and it works, else the device at devpath. 0 on
// success, -1 when neither source delivered. getRandomBytes panics then.
int getRandomSeedFromKernel(unsigned char *buf, size_t len, int use_getrandom, const char *devpath);

// ---- Paths, time zone, byte sets ------------------------------------------

// fsync of the directory that holds path, so that a rename into it is
// durable. 0 (also where the file system cannot sync directories), or -1
// with errno set.
int fsyncFileDir(const char *path);

// New sds holding an absolute form of filename (blanks trimmed, leading
// "../" elements resolved against the working directory), or NULL when the
// working directory cannot be read.
sds getAbsolutePath(char *filename);
// Local time zone's offset from UTC in seconds, positive west of Greenwich.
long getTimeZone(void);
// 1 when path contains neither '/' nor '\\'.
int pathIsBaseName(char *path);
// First byte of s[0..len) that is in chars[0..charslen), or NULL.
const char *mempbrk(const char *s, size_t len, const char *chars, size_t charslen);
// Replaces in place each byte equal to from[i] by to[i] (first match wins).
char *memmapchars(char *s, size_t len, const char *from, const char *to, size_t setlen);
// Appends p[0..len) to s, or, when len is above max, its first max bytes
// followed by "... (N more bytes)" with N the number of bytes left out: what
// a log keeps of a text of any length. A cut never splits a character of a
// UTF-8 text: when the bytes before the cut are well-formed UTF-8 and the cut
// falls inside a character, it moves back to that character's start (up to
// 3 bytes fewer are kept, and N counts them). Returns s, possibly moved.
sds sdscatcut(sds s, const char *p, size_t len, size_t max);
