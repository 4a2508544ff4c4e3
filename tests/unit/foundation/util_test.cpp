/*
 * Checks the utility routines: number and text conversion, memory sizes, glob matching, random
 * bytes, paths, the time zone, byte sets, log cutting and directory syncing. Much of it is tables
 * of inputs and expected results, with values at the limits and preset outputs that reveal whether
 * a failed call wrote anything. Integer conversion and glob matching are also compared with a
 * reference over generated inputs from fixed seeds, so a failure can be repeated. Tests that
 * change process-wide state, such as the working directory, TZ or the death-test style, put it
 * back. The system call filter is installed only in a death test's child.
 */
#include "foundation/util.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstddef>
#include <set>
#include <string>

namespace {

// ---- Integer text ---------------------------------------------------------

TEST(Util, String2llAcceptsCanonicalIntegers) {
    // Canonical means that the text is exactly what printing the value would give, so both ends of
    // the range belong here and forms such as 007 or -0 do not.
    struct {
        const char *text;
        long long value;
    } cases[] = {
        {"0", 0},
        {"7", 7},
        {"-1", -1},
        {"10", 10},
        {"-10", -10},
        {"1234567890", 1234567890},
        {"9223372036854775807", LLONG_MAX},
        {"-9223372036854775808", LLONG_MIN},
        {"18446744073709551", 18446744073709551LL},
    };
    for (const auto &c : cases) {
        // 42 occurs nowhere in the table, so a call that reports success without storing a result
        // is caught.
        long long v = 42;
        EXPECT_EQ(string2ll(c.text, strlen(c.text), &v), 1) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
        // The same table serves string2l, which supposes a long of 64 bits; a narrower one could
        // not hold the larger values.
        long lv = 42;
        EXPECT_EQ(string2l(c.text, strlen(c.text), &lv), 1) << c.text;
        EXPECT_EQ(lv, c.value);
        // The output pointer may be NULL when only the validity of the text matters.
        EXPECT_EQ(string2ll(c.text, strlen(c.text), NULL), 1);
    }
}

TEST(Util, String2llRejectsEverythingElse) {
    // The near misses matter most: one beyond each end of the range, and 18446744073709551615,
    // which fits an unsigned 64-bit value and must not wrap round to -1.
    const char *bad[] = {"",
                         "-",
                         "-0",
                         "007",
                         "00",
                         "+1",
                         " 1",
                         "1 ",
                         "1a",
                         "a",
                         "--1",
                         "9223372036854775808",
                         "-9223372036854775809",
                         "18446744073709551615",
                         "18446744073709551616",
                         "99999999999999999999999",
                         "1.0"};
    for (const char *text : bad) {
        long long v = 42;
        EXPECT_EQ(string2ll(text, strlen(text), &v), 0) << "'" << text << "'";
        EXPECT_EQ(v, 42) << text; /* untouched */
        long lv = 42;
        EXPECT_EQ(string2l(text, strlen(text), &lv), 0) << text;
    }
    // Length bounds the text: an embedded NUL or a shorter length.
    long long v;
    // A NUL inside the given length is an ordinary invalid byte, not an end. In the next call
    // length 2 hides the 3, so "123" reads as 12.
    EXPECT_EQ(string2ll("1\0", 2, &v), 0);
    EXPECT_EQ(string2ll("123", 2, &v), 1);
    EXPECT_EQ(v, 12);
}

TEST(Util, String2ull) {
    // 9223372036854775808 is one above the signed maximum and must still be accepted, while a
    // minus sign is refused and not wrapped to a large value.
    struct {
        const char *text;
        int ok;
        unsigned long long value;
    } cases[] = {
        {"0", 1, 0},
        {"18446744073709551615", 1, ULLONG_MAX},
        {"9223372036854775808", 1, 9223372036854775808ULL},
        {"-1", 0, 0},
        {"18446744073709551616", 0, 0},
        {"", 0, 0},
        {"12x", 0, 0},
        {"-01", 0, 0},
    };
    for (const auto &c : cases) {
        unsigned long long v = 0;
        EXPECT_EQ(string2ull(c.text, &v), c.ok) << c.text;
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
    }
}

TEST(Util, Ll2stringAndDigits) {
    struct {
        long long v;
        const char *text;
    } cases[] = {
        {0, "0"},
        {9, "9"},
        {10, "10"},
        {-1, "-1"},
        {99, "99"},
        {100, "100"},
        {-100, "-100"},
        {1000000000000LL, "1000000000000"},
        {999999999999LL, "999999999999"},
        {LLONG_MAX, "9223372036854775807"},
        {LLONG_MIN, "-9223372036854775808"},
    };
    for (const auto &c : cases) {
        char buf[LONG_STR_SIZE];
        int len = (int)strlen(c.text);
        EXPECT_EQ(ll2string(buf, sizeof(buf), c.v), len);
        EXPECT_STREQ(buf, c.text);
        // sdigits10 counts the minus sign too: -100 has length 4.
        EXPECT_EQ((int)sdigits10(c.v), len);
        // The buffer must hold length + 1.
        EXPECT_EQ(ll2string(buf, len, c.v), 0);
        // For "-100" a buffer of 4 bytes is refused with 0 and one of 5 succeeds, as the
        // terminator needs its own byte.
        EXPECT_EQ(ll2string(buf, len + 1, c.v), len);
        long long back;
        EXPECT_EQ(string2ll(buf, len, &back), 1);
        EXPECT_EQ(back, c.v);
    }
    char buf[LONG_STR_SIZE];
    EXPECT_EQ(ull2string(buf, sizeof(buf), ULLONG_MAX), 20);
    EXPECT_STREQ(buf, "18446744073709551615");
    // ULLONG_MAX has 20 digits and needs 21 bytes with the terminator, so a buffer of 20 is too
    // small by one.
    EXPECT_EQ(ull2string(buf, 20, ULLONG_MAX), 0);
    // digits10 at every power of ten.
    uint64_t p = 1;
    // In round d, p is 10 to the power d-1, the smallest number with d digits, and p-1 is the
    // largest with d-1. With d=3 these are 100 and 99.
    for (uint32_t d = 1; d <= 20; d++) {
        EXPECT_EQ(digits10(p), d);
        if (d > 1) { EXPECT_EQ(digits10(p - 1), d - 1); }
        // Stops at 10^19, the largest power of ten that fits 64 bits; one more multiplication
        // would wrap.
        if (d < 20) p *= 10;
    }
    EXPECT_EQ(digits10(UINT64_MAX), 20u);
}

TEST(Util, IntegerTextRoundTripsRandomValues) {
    // A xorshift generator with a fixed start that must not be zero, since zero would stay zero
    // for ever.
    unsigned long long x = 88172645463325252ULL;
    for (int i = 0; i < 20000; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The shift runs through 0 to 63, so the values cover short and long numbers alike.
        // Without it nearly all of them would have 18 or 19 digits.
        long long v = (long long)(x >> (i % 64));
        // An odd i means a shift of at least 1, so v is not negative here and the negation cannot
        // overflow.
        if (i & 1) v = -v;
        char buf[LONG_STR_SIZE], ref[32];
        int len = ll2string(buf, sizeof(buf), v);
        snprintf(ref, sizeof(ref), "%lld", v);
        ASSERT_STREQ(buf, ref);
        long long back;
        ASSERT_EQ(string2ll(buf, len, &back), 1);
        ASSERT_EQ(back, v);
    }
}

// ---- Floating-point text --------------------------------------------------

TEST(Util, String2d) {
    // The whole text must be one number: space on either side or trailing letters refuse it.
    // Infinity is accepted by name, but 1e999 overflows and 1e-400 underflows, and both are
    // refused, as is nan.
    struct {
        const char *text;
        int ok;
        double value;
    } cases[] = {
        {"1.5", 1, 1.5},      {"-0.25", 1, -0.25}, {"1e3", 1, 1000}, {"10", 1, 10},
        {"inf", 1, INFINITY}, {" 1.5", 0, 0},      {"1.5x", 0, 0},   {"nan", 0, 0},
        {"1e999", 0, 0},      {"1e-400", 0, 0},    {"", 0, 0},       {"1.5 ", 0, 0},
    };
    for (const auto &c : cases) {
        double d = 0;
        EXPECT_EQ(string2d(c.text, strlen(c.text), &d), c.ok) << c.text;
        if (c.ok) { EXPECT_EQ(d, c.value) << c.text; }
    }
    double d;
    EXPECT_EQ(string2d("1.5\0", 4, &d), 0);
}

TEST(Util, String2ld) {
    struct {
        const char *text;
        int ok;
        long double value;
    } cases[] = {
        {"1.5", 1, 1.5L}, {"-3", 1, -3.0L}, {" 1", 0, 0},      {"1x", 0, 0},
        {"nan", 0, 0},    {"", 0, 0},       {"1e99999", 0, 0}, {"1e-99999", 0, 0},
    };
    for (const auto &c : cases) {
        long double v = 0;
        EXPECT_EQ(string2ld(c.text, strlen(c.text), &v), c.ok) << c.text;
        if (c.ok) { EXPECT_EQ(v, c.value) << c.text; }
    }
    // One byte below the limit still leaves room for a terminator and is accepted. The text of
    // full MAX_LONG_DOUBLE_CHARS length below is a valid number too, so only its length can refuse
    // it.
    std::string longest(MAX_LONG_DOUBLE_CHARS - 1, '0');
    longest[0] = '1';
    longest[1] = '.';
    EXPECT_EQ(string2ld(longest.data(), longest.size(), NULL), 1);
    std::string toolong(MAX_LONG_DOUBLE_CHARS, '0');
    toolong[0] = '1';
    toolong[1] = '.';
    EXPECT_EQ(string2ld(toolong.data(), toolong.size(), NULL), 0);
}

TEST(Util, D2string) {
    // Whole numbers print without a point or exponent, here up to 2^52 = 4503599627370496, and
    // negative zero keeps its sign. Other values get 17 significant digits, enough to read the
    // same double back, which is why 0.1 prints as 0.10000000000000001.
    struct {
        double v;
        const char *text;
    } cases[] = {
        {3.0, "3"},
        {0.1, "0.10000000000000001"},
        {-0.0, "-0"},
        {0.0, "0"},
        {-7.0, "-7"},
        {4503599627370495.0, "4503599627370495"},
        {4503599627370496.0, "4503599627370496"},
        {1e300, "1.0000000000000001e+300"},
        {1.5, "1.5"},
        {NAN, "nan"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const auto &c : cases) {
        char buf[MAX_D2STRING_CHARS];
        EXPECT_EQ(d2string(buf, sizeof(buf), c.v), (int)strlen(c.text));
        EXPECT_STREQ(buf, c.text);
    }
}

TEST(Util, Ld2string) {
    // The human mode drops trailing zeros and the sign of zero. The hex text 0x8p-3 is 8/8 = 1 as
    // printed for the 80-bit x87 format; a platform with another long double would give other
    // digits.
    struct {
        long double v;
        ld2string_mode mode;
        const char *text;
    } cases[] = {
        {1.5L, LD_STR_HUMAN, "1.5"},
        {3.0L, LD_STR_HUMAN, "3"},
        {-0.0L, LD_STR_HUMAN, "0"},
        {100.0L, LD_STR_HUMAN, "100"},
        {-2.25L, LD_STR_HUMAN, "-2.25"},
        {1.5L, LD_STR_AUTO, "1.5"},
        {(long double)0.1, LD_STR_AUTO, "0.10000000000000001"},
        {1.0L, LD_STR_HEX, "0x8p-3"},
        {INFINITY, LD_STR_AUTO, "inf"},
        {-INFINITY, LD_STR_HUMAN, "-inf"},
    };
    for (const auto &c : cases) {
        char buf[MAX_LONG_DOUBLE_CHARS];
        EXPECT_EQ(ld2string(buf, sizeof(buf), c.v, c.mode), (int)strlen(c.text)) << c.text;
        EXPECT_STREQ(buf, c.text);
    }
    char small[4];
    EXPECT_EQ(ld2string(small, sizeof(small), INFINITY, LD_STR_AUTO), 0);
    // "12.5" needs five bytes with its terminator and is refused with 0, while "12" fits. The next
    // line but one passes a mode outside the enum, which also gives 0.
    EXPECT_EQ(ld2string(small, sizeof(small), 12.5L, LD_STR_AUTO), 0);
    EXPECT_EQ(ld2string(small, sizeof(small), 12.0L, LD_STR_AUTO), 2);
    EXPECT_EQ(ld2string(small, sizeof(small), 1.0L, (ld2string_mode)7), 0);
}

// ---- Memory sizes ---------------------------------------------------------

TEST(Util, Memtoll) {
    // A unit ending in b is a power of 1024 and a bare letter a power of 1000, in either case:
    // 10KB is 10240 and 10k is 10000. The range is checked twice, for the number and for the
    // product: 9007199254740992kb is 2^53 * 2^10 = 2^63, one above LLONG_MAX.
    struct {
        const char *text;
        int err;
        long long value;
    } cases[] = {
        {"1gb", 0, 1073741824LL},
        {"1G", 0, 1000000000LL},
        {"10KB", 0, 10240},
        {"10k", 0, 10000},
        {"2mb", 0, 2097152},
        {"2M", 0, 2000000},
        {"5", 0, 5},
        {"5b", 0, 5},
        {"-3k", 0, -3000},
        {"0", 0, 0},
        {"9223372036854775807", 0, LLONG_MAX},
        {"9223372036854775808", 1, 0}, /* beyond the range before any unit */
        {"99999999999999999999gb", 1, 0},
        {"-9223372036854775809", 1, 0},
        {"5x", 1, 0},
        {"", 1, 0},
        {"-", 1, 0},
        {"kb", 1, 0},
        {"1 kb", 1, 0},
        {"1kbx", 1, 0},
        {"9223372036854775807k", 1, 0},   /* product overflows */
        {"-9223372036854775807gb", 1, 0}, /* product overflows */
        {"9007199254740992kb", 1, 0},     /* 2^53 * 1024 overflows */
        {"9007199254740991k", 0, 9007199254740991000LL},
    };
    for (const auto &c : cases) {
        // Starting from -1 shows that err is written on success as well as on failure.
        int err = -1;
        EXPECT_EQ(memtoll(c.text, &err), c.value) << c.text;
        EXPECT_EQ(err, c.err) << c.text;
    }
    std::string longnum(128, '1');
    int err;
    EXPECT_EQ(memtoll(longnum.c_str(), &err), 0);
    EXPECT_EQ(err, 1);
    // The error pointer may be NULL, but then a result of 0 does not tell failure from a real
    // zero.
    EXPECT_EQ(memtoll("12", NULL), 12);
}

// ---- Glob matching --------------------------------------------------------

TEST(Util, StringMatch) {
    // An empty string matches only an empty pattern, so even * fails on it. A reversed range is
    // put in order and an unclosed class ends with the pattern. The ends are ordered before case
    // folding: with nocase [Z-a] becomes z to a, which holds nothing. An escaped letter in a class
    // is not folded, so [\A] refuses a. Bytes compare as signed: \x80 to \x01 means -128 to 1 and
    // takes in \x90.
    struct {
        const char *pattern, *string;
        int nocase, match;
    } cases[] = {
        {"*", "", 0, 0},
        {"", "", 0, 1},
        {"", "a", 0, 0},
        {"*", "anything", 0, 1},
        {"**", "x", 0, 1},
        {"a*", "a", 0, 1},
        {"a**", "a", 0, 1},
        {"h?llo", "hello", 0, 1},
        {"h?llo", "hallo", 0, 1},
        {"h?llo", "hllo", 0, 0},
        {"h*llo", "heeeello", 0, 1},
        {"h*llo", "hllo", 0, 1},
        {"h[^e]llo", "hallo", 0, 1},
        {"h[^e]llo", "hello", 0, 0},
        {"h[a-b]llo", "hallo", 0, 1},
        {"h[a-b]llo", "hbllo", 0, 1},
        {"h[a-b]llo", "hcllo", 0, 0},
        {"h[b-a]llo", "hallo", 0, 1},
        {"h[ae]llo", "hello", 0, 1},
        {"a\\*b", "a*b", 0, 1},
        {"a\\*b", "axb", 0, 0},
        {"a\\", "a\\", 0, 1},
        {"HELLO", "hello", 1, 1},
        {"HELLO", "hello", 0, 0},
        {"h[A-C]llo", "hbllo", 1, 1},
        {"h[A]llo", "hallo", 1, 1},
        {"[\\]]", "]", 0, 1},
        {"[\\A]", "a", 1, 0},
        {"h[el", "he", 0, 1},
        {"h[el", "hl", 0, 1},
        {"h[", "h", 0, 0},
        {"[Z-a]", "`", 0, 1},
        {"[Z-a]", "`", 1, 0},
        {"[Z-a]", "Z", 1, 0},
        {"*.txt", "file.txt", 0, 1},
        {"*.txt", "file.txt.bak", 0, 0},
        {"a*b*c", "aXbYc", 0, 1},
        {"a*b*c", "aXbYd", 0, 0},
        {"*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", 0, 0},
        {"[\x80-\xff]", "\x01", 0, 0},
        {"[\x80-\x01]", "\x90", 0, 1},
        {"[\x80-\x01]", "\x00", 0, 0},
    };
    for (const auto &c : cases) {
        // Lengths come from strlen, so the subject "\x00" arrives here as an empty string and
        // fails by that rule. The check after the loop passes length 1 and gets a match.
        EXPECT_EQ(
            stringmatchlen(c.pattern, (int)strlen(c.pattern), c.string, (int)strlen(c.string), c.nocase),
            c.match)
            << c.pattern << " ~ " << c.string << " nocase=" << c.nocase;
    }
    EXPECT_EQ(stringmatch("a?c", "abc", 0), 1);
    // Binary bytes in the string.
    EXPECT_EQ(stringmatchlen("a?c", 3, "a\0c", 3, 0), 1);
    // \x00 sorts above \x80 in a range (signed bytes).
    EXPECT_EQ(stringmatchlen("[\x80-\x01]", 5, "\0", 1, 0), 1);
}

// Plain dynamic-programming glob over '*', '?' and literals, with the
// matcher's rule that an empty string matches only an empty pattern.
bool referenceGlob(const std::string &p, const std::string &s) {
    if (s.empty()) return p.empty();
    // m[i][j] tells whether the first i pattern characters match the first j string characters.
    // The extra row and column stand for the empty prefixes.
    std::vector<std::vector<char>> m(p.size() + 1, std::vector<char>(s.size() + 1, 0));
    m[0][0] = 1;
    for (size_t i = 1; i <= p.size(); i++) {
        // Starts at 0 because a star can match the empty prefix; for other characters column 0
        // stays false.
        for (size_t j = 0; j <= s.size(); j++) {
            // A star either takes nothing, leaving the result of the pattern without it, or takes
            // one more character and remains in force.
            if (p[i - 1] == '*')
                m[i][j] = m[i - 1][j] || (j > 0 && m[i][j - 1]);
            else if (j > 0)
                m[i][j] = m[i - 1][j - 1] && (p[i - 1] == '?' || p[i - 1] == s[j - 1]);
        }
    }
    return m[p.size()][s.size()];
}

TEST(Util, StringMatchAgreesWithReferenceOnRandomPatterns) {
    unsigned seed = 12345;
    auto next = [&](unsigned mod) {
        seed = seed * 1103515245 + 12345;
        // The upper bits are used because the low bits of such a generator repeat after a short
        // period.
        return (seed >> 16) % mod;
    };
    const char palphabet[] = "ab*?";
    for (int iter = 0; iter < 20000; iter++) {
        std::string p, s;
        // Lengths run from 0 to 8 and the strings use two letters, so matches are frequent and the
        // empty cases turn up as well.
        for (unsigned i = next(9); i > 0; i--) p.push_back(palphabet[next(4)]);
        for (unsigned i = next(9); i > 0; i--) s.push_back("ab"[next(2)]);
        ASSERT_EQ(stringmatchlen(p.data(), (int)p.size(), s.data(), (int)s.size(), 0),
                  referenceGlob(p, s) ? 1 : 0)
            << "'" << p << "' ~ '" << s << "'";
    }
}

TEST(Util, StringMatchDeepPatternFailsSafely) {
    // Thousands of nested stars: no crash, no match.
    std::string pattern, subject(5000, 'a');
    // The subject has one a for each a* pair, so the pattern would match if it were followed to
    // the end. The expected 0 therefore comes from the nesting limit and not from the text.
    for (int i = 0; i < 5000; i++) pattern += "a*";
    EXPECT_EQ(stringmatchlen(pattern.data(), (int)pattern.size(), subject.data(), (int)subject.size(), 0), 0);
    // Just below the limit still matches.
    pattern.clear();
    for (int i = 0; i < STRINGMATCH_MAX_NESTING; i++) pattern += "a*";
    // The subject has five characters more than the pattern has literals, and the stars absorb
    // them.
    subject.assign(STRINGMATCH_MAX_NESTING + 5, 'a');
    EXPECT_EQ(stringmatchlen(pattern.data(), (int)pattern.size(), subject.data(), (int)subject.size(), 0), 1);
    // Over it, the same kind of pattern is treated as no match.
    pattern += "a*a*";
    // The pattern now has STRINGMATCH_MAX_NESTING + 2 literals, still fewer than the subject's
    // characters, so again only the limit explains the 0.
    EXPECT_EQ(stringmatchlen(pattern.data(), (int)pattern.size(), subject.data(), (int)subject.size(), 0), 0);
}

// ---- Random bytes ---------------------------------------------------------

TEST(Util, RandomBytes) {
    for (size_t len : {0, 1, 31, 32, 33, 64, 1000}) {
        // One guard byte stands on each side of the len bytes that are filled, which is why the
        // calls start at data() + 1.
        std::string a(len + 2, '\x5a'), b(len + 2, '\x5a');
        getRandomBytes((unsigned char *)a.data() + 1, len);
        getRandomBytes((unsigned char *)b.data() + 1, len);
        // Nothing written outside the buffer.
        EXPECT_EQ(a.front(), '\x5a');
        EXPECT_EQ(a.back(), '\x5a');
        // Two equal results of 8 or more random bytes have a chance of at most 1 in 2^64. Shorter
        // ones could coincide by accident, so they are not compared.
        if (len >= 8) { EXPECT_NE(a, b) << len; }
    }
    unsigned char buf[4096];
    getRandomBytes(buf, sizeof(buf));
    std::set<unsigned char> distinct(buf, buf + sizeof(buf));
    // In 4096 bytes a given value is expected 16 times, so nearly all 256 values should appear;
    // the bound leaves a wide margin.
    EXPECT_GT(distinct.size(), 240u);
}

TEST(Util, RandomHexChars) {
    char buf[1001];
    getRandomHexChars(buf, 1000);
    buf[1000] = '\0';
    std::set<char> seen;
    for (int i = 0; i < 1000; i++) {
        ASSERT_NE(strchr("0123456789abcdef", buf[i]), nullptr) << buf[i];
        seen.insert(buf[i]);
    }
    // A given digit is absent from 1000 draws with a chance of (15/16)^1000, small enough to
    // demand all 16.
    EXPECT_EQ(seen.size(), 16u);
}

TEST(Util, RandomSeedSources) {
    unsigned char seed[64];
    // With 1 as the third argument the system call supplies the seed, so the missing path does not
    // matter. With 0 the path is the only source, and failure to open it or to fill the whole
    // buffer gives -1.
    EXPECT_EQ(getRandomSeedFromKernel(seed, sizeof(seed), 1, "/nonexistent"), 0); /* getrandom(2) */
    EXPECT_EQ(getRandomSeedFromKernel(seed, sizeof(seed), 0, "/dev/urandom"), 0);
    EXPECT_EQ(getRandomSeedFromKernel(seed, sizeof(seed), 0, "/nonexistent"), -1);
    EXPECT_EQ(getRandomSeedFromKernel(seed, sizeof(seed), 0, "/dev/null"), -1); /* short read */
}

// Makes getrandom(2) fail with ENOSYS and forbids opening any file.
void cutOffKernelRandomness() {
    // The first instruction loads the system call number. If it is getrandom, the jump offset 0
    // goes on to the ENOSYS return; otherwise offset 1 skips that line and the call is allowed.
    // Inserting an instruction means adjusting these offsets.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof(filter) / sizeof(filter[0])), filter};
    // The kernel lets an unprivileged process install a filter only after this flag is set, so the
    // order matters. A failed step leaves with _exit(3) and no message, which the death test
    // reports as a mismatch and not as the expected panic.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(3);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) _exit(3);
    // With a limit of zero an open fails for want of a descriptor, so a device file cannot replace
    // the system call. Descriptors already open keep working, so the child can still write its
    // message to stderr.
    struct rlimit rl = {0, 0};
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(3);
}

TEST(UtilDeathTest, RandomBytesPanicWithoutKernelSeed) {
    // Re-run in a fresh process so the seed has not been read yet.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The threadsafe style starts the test binary anew for the child. A plain fork would inherit a
    // seed that an earlier test had already caused to be read, and no panic would come.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            cutOffKernelRandomness();
            unsigned char b[16];
            getRandomBytes(b, sizeof(b));
        },
        "Unable to read a random seed");
    // The flag is global to the test program, so later death tests would otherwise run in this
    // style too.
    GTEST_FLAG_SET(death_test_style, style);
}

// ---- Paths, time zone, byte sets ------------------------------------------

class UtilPath : public ::testing::Test {
protected:
    // Builds base/a/b and makes it the working directory, so that relative paths have two known
    // levels to climb. The old directory is saved before the change, since TearDown needs it.
    void SetUp() override {
        // Must be a writable array: mkdtemp replaces the X characters in place with the name it
        // created.
        char tmpl[] = "/tmp/utilpathXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base = tmpl;
        ASSERT_EQ(mkdir((base + "/a").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((base + "/a/b").c_str(), 0700), 0);
        ASSERT_NE(getcwd(oldcwd, sizeof(oldcwd)), nullptr);
        ASSERT_EQ(chdir((base + "/a/b").c_str()), 0);
    }
    // Leaves the directory first and then removes from the inside out, as rmdir accepts only empty
    // directories.
    void TearDown() override {
        ASSERT_EQ(chdir(oldcwd), 0);
        rmdir((base + "/a/b").c_str());
        rmdir((base + "/a").c_str());
        rmdir(base.c_str());
    }
    std::string base;
    char oldcwd[4096];
};

TEST_F(UtilPath, GetAbsolutePath) {
    // Leading ../ parts are each taken off the working directory: from base/a/b, ../../x gives
    // base/x. Dots further on are kept as written, so x/../y is joined without being resolved.
    // Whitespace around the path is trimmed, and an absolute path is not joined at all.
    struct {
        const char *in;
        std::string out;
    } cases[] = {
        {"../x", base + "/a/x"},
        {"../../x", base + "/x"},
        {"x", base + "/a/b/x"},
        {"./x", base + "/a/b/./x"},
        {"x/../y", base + "/a/b/x/../y"},
        {" \t/abs/path \r\n", "/abs/path"},
        {"/", "/"},
    };
    for (const auto &c : cases) {
        // The routine takes a non-const pointer, so it gets a writable copy and not the literal.
        char in[256];
        snprintf(in, sizeof(in), "%s", c.in);
        sds r = getAbsolutePath(in);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(std::string(r, sdslen(r)), c.out) << c.in;
        sdsfree(r);
    }
    // Climbing above the root stays at the root.
    ASSERT_EQ(chdir("/"), 0);
    // The working directory is now the root, where there is nothing to climb to. TearDown returns
    // to the saved directory whatever the test has changed.
    char up[] = "../../x";
    sds r = getAbsolutePath(up);
    EXPECT_EQ(std::string(r, sdslen(r)), "/x");
    sdsfree(r);
}

TEST(Util, PathIsBaseName) {
    // A backslash counts as a separator just like a slash, and the empty name passes as a base
    // name.
    char a[] = "file", b[] = "dir/file", c[] = "dir\\file", d[] = "";
    EXPECT_EQ(pathIsBaseName(a), 1);
    EXPECT_EQ(pathIsBaseName(b), 0);
    EXPECT_EQ(pathIsBaseName(c), 0);
    EXPECT_EQ(pathIsBaseName(d), 1);
}

TEST(Util, GetTimeZone) {
    const char *old = getenv("TZ");
    // The text is copied because the setenv calls below may invalidate the pointer from getenv.
    std::string saved = old ? old : "";
    setenv("TZ", "UTC", 1);
    EXPECT_EQ(getTimeZone(), 0);
    setenv("TZ", "EST5", 1);
    // The result is in seconds west of UTC, as in the POSIX TZ notation: EST5 gives 18000, and
    // XYZ-2, two hours east, gives -7200.
    EXPECT_EQ(getTimeZone(), 5 * 3600);
    setenv("TZ", "XYZ-2", 1);
    EXPECT_EQ(getTimeZone(), -2 * 3600);
    // An unset TZ and an empty one mean different things, so the variable is removed again if it
    // did not exist before.
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    // The C library keeps its own copy of the zone, so it has to read the restored variable again.
    tzset();
}

TEST(Util, MemPbrkAndMapChars) {
    const char text[] = "hello\0world";
    // The earliest hit in the text counts, not the order of the set: the NUL at index 5 comes
    // before the w at 6. The explicit lengths make NUL an ordinary byte in both.
    EXPECT_EQ(mempbrk(text, 11, "w\0", 2), text + 5);
    EXPECT_EQ(mempbrk(text, 11, "dl", 2), text + 2);
    EXPECT_EQ(mempbrk(text, 11, "xyz", 3), nullptr);
    EXPECT_EQ(mempbrk(text, 0, "h", 1), nullptr);
    char buf[] = "a.b:c.d";
    // The dot is listed twice and the first entry wins, so it becomes _ and not +.
    EXPECT_EQ(memmapchars(buf, 7, ".:.", "_-+", 3), buf);
    EXPECT_STREQ(buf, "a_b-c_d");
}

// What a log keeps of a long text: a prefix of at most max bytes and how
// many bytes were left out. A cut inside a character of a UTF-8 text moves
// back to the character's start; a text that is not UTF-8 before the cut
// is cut at max.
TEST(Util, SdscatcutKeepsAPrefixWithoutSplittingCharacters) {
    // Appends to "<" and not to an empty string, so a call that overwrote the existing text would
    // show.
    auto cut = [](const std::string &text, size_t max) {
        sds s = sdscatcut(sdsnew("<"), text.data(), text.size(), max);
        std::string r(s, sdslen(s));
        sdsfree(s);
        return r;
    };
    // Builds the expected text of a cut: "abcdef" kept at 4 gives "<abcd... (2 more bytes)".
    auto cutAt = [](const std::string &text, size_t keep) {
        return "<" + text.substr(0, keep) + "... (" + std::to_string(text.size() - keep) + " more bytes)";
    };
    std::string e100;
    for (int j = 0; j < 100; j++) e100 += "\xC3\xA9";
    // With "x" + e100 the two-byte characters start at odd offsets, so a cut at 128 would split
    // the one starting at 127. It moves back to 127 = 1 + 63 * 2.
    struct {
        std::string text;
        size_t max, keep; // keep: bytes kept, text.size() when not cut
    } cases[] = {
        {"", 0, 0},
        {"", 5, 0},
        {"abcd", 4, 4},
        {"abcdef", 4, 4},
        {"a\xC3\xA9", 3, 3},      // exactly max bytes, ending in a character
        {"\xC3\xA9", 0, 0},       // nothing kept
        {"\xC3\xA9", 1, 0},       // the only character does not fit
        {"x" + e100, 128, 127},   // x and 63 of the 100 characters
        {"ab\xC3\xA9\xFF", 3, 2}, // what follows the cut character is not looked at
        // Not UTF-8 before the cut: cut where it falls.
        {"a\xFF\xC3\xA9", 3, 3},            // a byte that never starts a character
        {"\x80\xC3\xA9", 2, 2},             // a lone continuation byte
        {"\xC0\xAF\xC3\xA9", 3, 3},         // overlong two-byte form
        {"\xE0\x80\xAF\xC3\xA9", 4, 4},     // overlong three-byte form
        {"\xED\xA0\x80\xC3\xA9", 4, 4},     // a surrogate
        {"\xF4\x90\x80\x80\xC3\xA9", 5, 5}, // above U+10FFFF
        {"\xF5\x80\x80\x80\xC3\xA9", 5, 5},
        {"ab\xC3x", 3, 3}, // the cut character is broken
        {"ab\xE2\x82x", 3, 3},
        {"ab\xE2\x82", 3, 3}, // the text ends inside the character
    };
    for (const auto &c : cases) {
        // When everything is kept no note about left-out bytes is added.
        std::string want = c.keep == c.text.size() ? "<" + c.text : cutAt(c.text, c.keep);
        EXPECT_EQ(cut(c.text, c.max), want) << c.text.size() << " bytes, max " << c.max;
    }

    // Each byte of characters of 2, 3 and 4 bytes, the smallest and the
    // largest of each length among them: a cut inside one keeps what is before it.
    const char *chars[] = {"\xC2\x80",         "\xC3\xA9",        "\xDF\xBF",     "\xE0\xA0\x80",
                           "\xE2\x82\xAC",     "\xED\x9F\xBF",    "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
                           "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"};
    for (const char *ch : chars) {
        const std::string text = "ab" + std::string(ch) + "cd";
        const size_t w = strlen(ch);
        // The character occupies bytes 2 to 2+w. For w=3 the limits 2, 3 and 4 keep just "ab", and
        // 5 keeps the character too. The trailing "cd" ensures that the text is cut in each round.
        for (size_t max = 2; max <= 2 + w; max++) {
            size_t keep = max == 2 + w ? max : 2;
            EXPECT_EQ(cut(text, max), cutAt(text, keep)) << w << "-byte character, max " << max;
        }
    }
}

// The directory of a renamed file is synced: found from a path with or
// without a directory part; a missing directory is an error.
TEST(Util, FsyncFileDir) {
    char dir[] = "/tmp/keldo-fsyncdir-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/f";
    // The file f does not exist: only its directory has to be opened and synced.
    EXPECT_EQ(fsyncFileDir(file.c_str()), 0);
    EXPECT_EQ(fsyncFileDir("relative-name"), 0); // the working directory
    EXPECT_EQ(fsyncFileDir("/at-the-root"), 0);
    // Cleared first so that the ENOENT checked below must come from this call.
    errno = 0;
    EXPECT_EQ(fsyncFileDir((std::string(dir) + "/missing/f").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    // Succeeds only on an empty directory, which also shows that the calls created nothing in it.
    EXPECT_EQ(rmdir(dir), 0);
}

} // namespace
