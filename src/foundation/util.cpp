// Number, text and path utilities.

#include "foundation/util.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include "foundation/serverassert.h"
#include "foundation/hashing/sha256.h"

// ---- Glob matching --------------------------------------------------------

// Lower-cases an ASCII letter given as a (possibly negative) signed byte
// value; other values come back unchanged.
static inline int globLower(int c) { return (c >= 0) ? tolower(c) : c; }

// The recursive worker. *skipLongerMatches is shared by every level: once a
// star has tried the rest of the string without success, no longer match can
// succeed either, so every enclosing star gives up. nesting counts the stars
// being tried; beyond STRINGMATCH_MAX_NESTING the whole match fails (same
// flag) instead of exhausting the stack.
static int stringmatchlen_impl(const char *pattern, int patternLen, const char *string, int stringLen,
                               int nocase, int *skipLongerMatches, int nesting) {
    if (nesting > STRINGMATCH_MAX_NESTING) {
        *skipLongerMatches = 1;
        return 0;
    }
    while (patternLen && stringLen) {
        switch (pattern[0]) {
            case '*':
                while (patternLen > 1 && pattern[1] == '*') {
                    pattern++;
                    patternLen--;
                }
                if (patternLen == 1) return 1; /* trailing star matches the rest */
                while (stringLen) {
                    if (stringmatchlen_impl(pattern + 1, patternLen - 1, string, stringLen, nocase,
                                            skipLongerMatches, nesting + 1))
                        return 1;
                    if (*skipLongerMatches) return 0;
                    string++;
                    stringLen--;
                }
                *skipLongerMatches = 1;
                return 0;
            case '?': break;
            case '[': {
                int negate, match;

                pattern++;
                patternLen--;
                negate = patternLen > 0 && pattern[0] == '^';
                if (negate) {
                    pattern++;
                    patternLen--;
                }
                match = 0;
                while (1) {
                    if (patternLen == 0) {
                        // Pattern ended inside the class: as if it was closed
                        // here. Step back so the advance below consumes nothing.
                        pattern--;
                        patternLen++;
                        break;
                    } else if (pattern[0] == '\\' && patternLen >= 2) {
                        pattern++;
                        patternLen--;
                        if (pattern[0] == string[0]) match = 1;
                    } else if (pattern[0] == ']') {
                        break;
                    } else if (patternLen >= 3 && pattern[1] == '-') {
                        // Bytes compare as signed values.
                        int start = (signed char)pattern[0];
                        int end = (signed char)pattern[2];
                        int c = (signed char)string[0];
                        if (start > end) {
                            int t = start;
                            start = end;
                            end = t;
                        }
                        if (nocase) {
                            start = globLower(start);
                            end = globLower(end);
                            c = globLower(c);
                        }
                        pattern += 2;
                        patternLen -= 2;
                        if (c >= start && c <= end) match = 1;
                    } else {
                        if (!nocase) {
                            if (pattern[0] == string[0]) match = 1;
                        } else {
                            if (globLower((signed char)pattern[0]) == globLower((signed char)string[0]))
                                match = 1;
                        }
                    }
                    pattern++;
                    patternLen--;
                }
                if (negate) match = !match;
                if (!match) return 0;
                break;
            }
            case '\\':
                if (patternLen >= 2) {
                    pattern++;
                    patternLen--;
                }
                /* fall through */
            default:
                if (!nocase) {
                    if (pattern[0] != string[0]) return 0;
                } else {
                    if (globLower((signed char)pattern[0]) != globLower((signed char)string[0])) return 0;
                }
                break;
        }
        pattern++;
        patternLen--;
        string++;
        stringLen--;
        if (stringLen == 0) {
            while (patternLen > 0 && *pattern == '*') {
                pattern++;
                patternLen--;
            }
            break;
        }
    }
    if (patternLen == 0 && stringLen == 0) return 1;
    return 0;
}

int stringmatchlen(const char *pattern, int patternLen, const char *string, int stringLen, int nocase) {
    int skipLongerMatches = 0;
    return stringmatchlen_impl(pattern, patternLen, string, stringLen, nocase, &skipLongerMatches, 0);
}

int stringmatch(const char *pattern, const char *string, int nocase) {
    return stringmatchlen(pattern, (int)strlen(pattern), string, (int)strlen(string), nocase);
}

int stringmatchlen_fuzz_test(void) {
    char str[32];
    char pat[32];
    int cycles = 10000000;
    int total_matches = 0;
    while (cycles--) {
        int strlen_ = rand() % sizeof(str);
        int patlen = rand() % sizeof(pat);
        for (int j = 0; j < strlen_; j++) str[j] = (char)(rand() % 128);
        for (int j = 0; j < patlen; j++) pat[j] = (char)(rand() % 128);
        total_matches += stringmatchlen(pat, patlen, str, strlen_, 0);
    }
    return total_matches;
}

// ---- Memory sizes ---------------------------------------------------------

long long memtoll(const char *p, int *err) {
    const char *u;
    char buf[128];
    long long mul;
    long long val;
    size_t digits;

    if (err) *err = 0;

    // The number part: an optional '-' and a run of digits.
    u = p;
    if (*u == '-') u++;
    const char *firstdigit = u;
    while (*u && isdigit((unsigned char)*u)) u++;
    if (u == firstdigit) goto fail; /* no digits at all */

    if (*u == '\0' || !strcasecmp(u, "b")) {
        mul = 1;
    } else if (!strcasecmp(u, "k")) {
        mul = 1000;
    } else if (!strcasecmp(u, "kb")) {
        mul = 1024;
    } else if (!strcasecmp(u, "m")) {
        mul = 1000 * 1000;
    } else if (!strcasecmp(u, "mb")) {
        mul = 1024 * 1024;
    } else if (!strcasecmp(u, "g")) {
        mul = 1000L * 1000 * 1000;
    } else if (!strcasecmp(u, "gb")) {
        mul = 1024L * 1024 * 1024;
    } else {
        goto fail;
    }

    digits = u - p;
    if (digits >= sizeof(buf)) goto fail;
    memcpy(buf, p, digits);
    buf[digits] = '\0';

    {
        char *endptr;
        errno = 0;
        val = strtoll(buf, &endptr, 10);
        if (errno == ERANGE || (val == 0 && errno == EINVAL) || *endptr != '\0') goto fail;
    }

    {
        long long res;
        if (__builtin_mul_overflow(val, mul, &res)) goto fail;
        return res;
    }

fail:
    if (err) *err = 1;
    return 0;
}

// ---- Integer text ---------------------------------------------------------

uint32_t digits10(uint64_t v) {
    if (v < 10) return 1;
    if (v < 100) return 2;
    if (v < 1000) return 3;
    if (v < 1000000000000ULL) {
        if (v < 100000000ULL) {
            if (v < 1000000) {
                if (v < 10000) return 4;
                return 5 + (v >= 100000);
            }
            return 7 + (v >= 10000000ULL);
        }
        if (v < 10000000000ULL) return 9 + (v >= 1000000000ULL);
        return 11 + (v >= 100000000000ULL);
    }
    return 12 + digits10(v / 1000000000000ULL);
}

uint32_t sdigits10(int64_t v) {
    if (v < 0) {
        // Magnitude in unsigned arithmetic so INT64_MIN is safe.
        uint64_t uv = 0ULL - (uint64_t)v;
        return digits10(uv) + 1;
    }
    return digits10((uint64_t)v);
}

const char digitPairs[201] = "0001020304050607080910111213141516171819"
                             "2021222324252627282930313233343536373839"
                             "4041424344454647484950515253545556575859"
                             "6061626364656667686970717273747576777879"
                             "8081828384858687888990919293949596979899";

// Writes the digits of value ending just before dst[length] (no NUL).
static inline void writeDigitsBackwards(char *dst, uint32_t length, unsigned long long value) {
    // Pairs of digits are cheaper to split off in 32-bit arithmetic: the
    // 64-bit steps run only while the value does not fit.
    while (value > UINT32_MAX) {
        unsigned i = (unsigned)(value % 100) * 2;
        value /= 100;
        dst[length - 1] = digitPairs[i + 1];
        dst[length - 2] = digitPairs[i];
        length -= 2;
    }
    writeDigits32(dst, length, (uint32_t)value);
}

int ull2string(char *dst, size_t dstlen, unsigned long long value) {
    uint32_t length = digits10(value);
    if (length >= dstlen) {
        if (dstlen > 0) dst[0] = '\0';
        return 0;
    }
    dst[length] = '\0';
    writeDigitsBackwards(dst, length, value);
    return (int)length;
}

int ll2string(char *dst, size_t dstlen, long long svalue) {
    unsigned long long value;
    int negative = 0;

    if (svalue < 0) {
        value = 0ULL - (unsigned long long)svalue; /* safe for LLONG_MIN */
        negative = 1;
    } else {
        value = (unsigned long long)svalue;
    }

    uint32_t length = digits10(value) + negative;
    if (length >= dstlen) {
        if (dstlen > 0) dst[0] = '\0';
        return 0;
    }
    dst[length] = '\0';
    writeDigitsBackwards(dst + negative, length - negative, value);
    if (negative) dst[0] = '-';
    return (int)length;
}

int string2ll(const char *s, size_t slen, long long *value) {
    const char *p = s;
    size_t plen = 0;
    int negative = 0;
    unsigned long long v;

    if (slen == 0) return 0;

    // Fast path for the most common case: a single digit.
    if (slen == 1 && p[0] >= '0' && p[0] <= '9') {
        if (value != NULL) *value = p[0] - '0';
        return 1;
    }

    if (p[0] == '-') {
        negative = 1;
        p++;
        plen++;
        if (plen == slen) return 0; /* a lone '-' */
    }

    // The first digit must be 1..9: no leading zeros, no "-0".
    if (p[0] >= '1' && p[0] <= '9') {
        v = p[0] - '0';
        p++;
        plen++;
    } else {
        return 0;
    }

    while (plen < slen && p[0] >= '0' && p[0] <= '9') {
        if (v > (ULLONG_MAX / 10)) return 0; /* would overflow */
        v *= 10;
        unsigned d = (unsigned)(p[0] - '0');
        if (v > (ULLONG_MAX - d)) return 0; /* would overflow */
        v += d;
        p++;
        plen++;
    }

    // Every byte must have been a digit.
    if (plen < slen) return 0;

    if (negative) {
        if (v > (unsigned long long)LLONG_MAX + 1) return 0;
        if (value != NULL) *value = (long long)(0ULL - v);
    } else {
        if (v > (unsigned long long)LLONG_MAX) return 0;
        if (value != NULL) *value = (long long)v;
    }
    return 1;
}

int string2l(const char *s, size_t slen, long *lval) {
    static_assert(sizeof(long) == sizeof(long long), "long is 64 bits on this platform");
    long long llval;
    if (!string2ll(s, slen, &llval)) return 0;
    if (lval != NULL) *lval = (long)llval;
    return 1;
}

int string2ull(const char *s, unsigned long long *value) {
    long long ll;
    if (string2ll(s, strlen(s), &ll)) {
        if (ll < 0) return 0; /* negative values are not unsigned */
        *value = (unsigned long long)ll;
        return 1;
    }
    // Beyond the signed range (or not canonical): let the C library decide,
    // but never accept a sign, which strtoull would wrap around.
    if (s[0] == '-') return 0;
    errno = 0;
    char *endptr = NULL;
    *value = strtoull(s, &endptr, 10);
    if (errno == EINVAL || errno == ERANGE || !(*s != '\0' && *endptr == '\0')) return 0;
    return 1;
}

// ---- Floating-point text --------------------------------------------------

int string2ld(const char *s, size_t slen, long double *dp) {
    char buf[MAX_LONG_DOUBLE_CHARS];
    long double value;
    char *eptr;

    if (slen == 0 || slen >= sizeof(buf)) return 0;
    memcpy(buf, s, slen);
    buf[slen] = '\0';

    errno = 0;
    value = strtold(buf, &eptr);
    if (isspace((unsigned char)buf[0]) || (size_t)(eptr - buf) != slen ||
        (errno == ERANGE && (std::isinf(value) || std::fpclassify(value) == FP_ZERO)) || errno == EINVAL ||
        std::isnan(value))
        return 0;

    if (dp) *dp = value;
    return 1;
}

int string2d(const char *s, size_t slen, double *dp) {
    if (slen == 0) return 0;
    errno = 0;
    char *eptr;
    *dp = strtod(s, &eptr);
    if (isspace((unsigned char)s[0]) || (size_t)(eptr - s) != slen ||
        (errno == ERANGE && (std::isinf(*dp) || std::fpclassify(*dp) == FP_ZERO)) || std::isnan(*dp))
        return 0;
    return 1;
}

int d2string(char *buf, size_t len, double value) {
    if (std::isnan(value)) {
        return snprintf(buf, len, "nan");
    } else if (std::isinf(value)) {
        return snprintf(buf, len, value < 0 ? "-inf" : "inf");
    } else if (value == 0) {
        return snprintf(buf, len, std::signbit(value) ? "-0" : "0");
    }
    // Integral values below 2^52 in magnitude print exactly as integers,
    // which is much faster than the C library's formatter.
    if (value > -4503599627370495.0 && value < 4503599627370496.0) {
        long long lvalue = (long long)value;
        if ((double)lvalue == value) return ll2string(buf, len, lvalue);
    }
    return snprintf(buf, len, "%.17g", value);
}

int ld2string(char *buf, size_t len, long double value, ld2string_mode mode) {
    size_t l = 0;

    if (std::isinf(value)) {
        // The C library's text for infinities varies: use fixed ones.
        if (len < 5) return 0;
        if (value > 0) {
            memcpy(buf, "inf", 3);
            l = 3;
        } else {
            memcpy(buf, "-inf", 4);
            l = 4;
        }
    } else {
        int n;
        switch (mode) {
            case LD_STR_AUTO: n = snprintf(buf, len, "%.17Lg", value); break;
            case LD_STR_HEX: n = snprintf(buf, len, "%La", value); break;
            case LD_STR_HUMAN: n = snprintf(buf, len, "%.17Lf", value); break;
            default: return 0;
        }
        if (n < 0 || (size_t)n + 1 > len) return 0;
        l = (size_t)n;
        if (mode == LD_STR_HUMAN) {
            // Drop trailing zeros after the point, then a bare trailing point.
            if (strchr(buf, '.') != NULL) {
                char *p = buf + l - 1;
                while (*p == '0') {
                    p--;
                    l--;
                }
                if (*p == '.') l--;
            }
            if (l == 2 && buf[0] == '-' && buf[1] == '0') {
                buf[0] = '0';
                l = 1;
            }
        }
    }
    buf[l] = '\0';
    return (int)l;
}

// ---- Random bytes ---------------------------------------------------------

// Calls readSome(dst, room) until len bytes are in buf, retrying on EINTR.
// Returns the bytes gathered before a failure or the end of the data.
template <typename ReadSome> static size_t readFully(unsigned char *buf, size_t len, ReadSome readSome) {
    size_t got = 0;
    while (got < len) {
        ssize_t n = readSome(buf + got, len - got);
        if (n > 0)
            got += (size_t)n;
        else if (!(n < 0 && errno == EINTR))
            break;
    }
    return got;
}

int getRandomSeedFromKernel(unsigned char *buf, size_t len, int use_getrandom, const char *devpath) {
    // ENOSYS and friends from getrandom(2): try the device.
    if (use_getrandom &&
        readFully(buf, len, [](unsigned char *dst, size_t room) { return getrandom(dst, room, 0); }) == len)
        return 0;
    int fd;
    do { fd = open(devpath, O_RDONLY | O_CLOEXEC); } while (fd == -1 && errno == EINTR);
    if (fd == -1) return -1;
    size_t got = readFully(buf, len, [fd](unsigned char *dst, size_t room) { return read(fd, dst, room); });
    close(fd);
    return got == len ? 0 : -1;
}

void getRandomBytes(unsigned char *p, size_t len) {
    // HMAC-SHA256 in counter mode: block i is HMAC(seed, counter i), with the
    // 64-bit counter's bytes in memory order as the message. The seed is
    // exactly one SHA-256 block, so it is used as the key directly.
    static int seed_initialized = 0;
    static unsigned char seed[64];
    static uint64_t counter = 0;

    if (!seed_initialized) {
        // Without a kernel source there is no safe seed: stop rather than
        // hand out predictable identifiers.
        if (getRandomSeedFromKernel(seed, sizeof(seed), 1, "/dev/urandom") != 0)
            serverPanic("Unable to read a random seed from getrandom(2) or /dev/urandom");
        seed_initialized = 1;
    }

    while (len) {
        unsigned char digest[SHA256_BLOCK_SIZE];
        unsigned char kxor[64];
        size_t copylen = len > SHA256_BLOCK_SIZE ? SHA256_BLOCK_SIZE : len;
        SHA256_CTX ctx;

        // Inner hash: (key XOR ipad) || counter.
        memcpy(kxor, seed, sizeof(kxor));
        for (size_t i = 0; i < sizeof(kxor); i++) kxor[i] ^= 0x36;
        sha256Init(&ctx);
        sha256Update(&ctx, kxor, sizeof(kxor));
        sha256Update(&ctx, (unsigned char *)&counter, sizeof(counter));
        sha256Final(&ctx, digest);

        // Outer hash: (key XOR opad) || inner digest.
        memcpy(kxor, seed, sizeof(kxor));
        for (size_t i = 0; i < sizeof(kxor); i++) kxor[i] ^= 0x5c;
        sha256Init(&ctx);
        sha256Update(&ctx, kxor, sizeof(kxor));
        sha256Update(&ctx, digest, SHA256_BLOCK_SIZE);
        sha256Final(&ctx, digest);

        counter++;
        memcpy(p, digest, copylen);
        len -= copylen;
        p += copylen;
    }
}

void getRandomHexChars(char *p, size_t len) {
    const char *charset = "0123456789abcdef";
    getRandomBytes((unsigned char *)p, len);
    for (size_t j = 0; j < len; j++) p[j] = charset[p[j] & 0x0F];
}

// ---- Paths, time zone, byte sets ------------------------------------------

sds getAbsolutePath(char *filename) {
    char cwd[1024];
    sds abspath;
    sds relpath = sdsnew(filename);

    relpath = sdstrim(relpath, " \r\n\t");
    if (relpath[0] == '/') return relpath; /* already absolute */

    if (getcwd(cwd, sizeof(cwd)) == NULL) {
        sdsfree(relpath);
        return NULL;
    }
    abspath = sdsnew(cwd);
    if (sdslen(abspath) && abspath[sdslen(abspath) - 1] != '/') abspath = sdscat(abspath, "/");

    // Resolve leading "../" elements against the directory; nothing else.
    while (sdslen(relpath) >= 3 && relpath[0] == '.' && relpath[1] == '.' && relpath[2] == '/') {
        sdsrange(relpath, 3, -1);
        if (sdslen(abspath) > 1) {
            char *p = abspath + sdslen(abspath) - 2;
            int trimlen = 1;
            while (*p != '/') {
                p--;
                trimlen++;
            }
            sdsrange(abspath, 0, -(trimlen + 1));
        }
    }

    abspath = sdscatsds(abspath, relpath);
    sdsfree(relpath);
    return abspath;
}

long getTimeZone(void) {
    tzset();
    return timezone;
}

int pathIsBaseName(char *path) { return strchr(path, '/') == NULL && strchr(path, '\\') == NULL; }

const char *mempbrk(const char *s, size_t len, const char *chars, size_t charslen) {
    for (size_t j = 0; j < len; j++) {
        for (size_t n = 0; n < charslen; n++)
            if (s[j] == chars[n]) return &s[j];
    }
    return NULL;
}

char *memmapchars(char *s, size_t len, const char *from, const char *to, size_t setlen) {
    for (size_t j = 0; j < len; j++) {
        for (size_t i = 0; i < setlen; i++) {
            if (s[j] == from[i]) {
                s[j] = to[i];
                break;
            }
        }
    }
    return s;
}

// Length of the well-formed UTF-8 character at p[0..len), 0 when the bytes
// there do not start one (a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF, or a character cut short).
static size_t utf8CharLength(const unsigned char *p, size_t len) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (len < n || p[1] < lo || p[1] > hi) return 0;
    for (size_t j = 2; j < n; j++)
        if ((p[j] & 0xC0) != 0x80) return 0;
    return n;
}

// Where a text of len bytes is cut to keep at most max (max < len): at max,
// or, when the bytes up to there are well-formed UTF-8 and max falls inside
// a character, at the start of that character. A binary text is cut at max.
static size_t cutLength(const char *text, size_t len, size_t max) {
    const unsigned char *p = (const unsigned char *)text;
    size_t j = 0;
    while (j < max) {
        size_t n = utf8CharLength(p + j, len - j);
        if (n == 0) return max;
        if (j + n > max) return j;
        j += n;
    }
    return max;
}

sds sdscatcut(sds s, const char *p, size_t len, size_t max) {
    if (len <= max) return sdscatlen(s, p, len);
    size_t keep = cutLength(p, len, max);
    s = sdscatlen(s, p, keep);
    return sdscatprintf(s, "... (%lu more bytes)", (unsigned long)(len - keep));
}

int fsyncFileDir(const char *path) {
    char dir[PATH_MAX];
    const char *slash = strrchr(path, '/');
    if (slash == NULL) {
        strcpy(dir, ".");
    } else if (slash == path) {
        strcpy(dir, "/");
    } else {
        size_t len = (size_t)(slash - path);
        if (len >= sizeof(dir)) {
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(dir, path, len);
        dir[len] = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd == -1) return -1;
    // Some file systems cannot sync a directory (EINVAL): nothing to do.
    int ret = fsync(fd);
    if (ret == -1 && errno == EINVAL) ret = 0;
    int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return ret;
}
