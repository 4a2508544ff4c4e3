/*
 * Pins the listpack byte format and checks that edits, walks and validation agree on it. A blob is
 * a 4-byte total size, a 2-byte element count, the elements and a 0xFF terminator, so the first
 * element starts at offset 6. An edit may move the blob and returns its new address, which the
 * tests store back before going on. The helpers turn a blob into bytes or strings for comparison
 * with literal tables or a vector, and the mutation test feeds damaged copies to the validator
 * before walking those it accepts.
 */
#include "foundation/encodings/listpack.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/zmalloc.h"

namespace {

unsigned char *append(unsigned char *lp, const std::string &s) {
    return lpAppend(lp, (unsigned char *)s.data(), (uint32_t)s.size());
}

std::vector<unsigned char> bytesOf(unsigned char *lp) {
    return std::vector<unsigned char>(lp, lp + lpBytes(lp));
}

// Element at p as text (integers as their decimal form).
std::string text(unsigned char *p) {
    unsigned char buf[LP_INTBUF_SIZE];
    int64_t n;
    unsigned char *s = lpGet(p, &n, buf);
    return std::string((char *)s, (size_t)n);
}

std::vector<std::string> forward(unsigned char *lp) {
    std::vector<std::string> out;
    for (unsigned char *p = lpFirst(lp); p; p = lpNext(lp, p)) out.push_back(text(p));
    return out;
}

std::vector<std::string> backward(unsigned char *lp) {
    std::vector<std::string> out;
    // Inserting at the front undoes the reversed walk, so the result compares directly with
    // forward().
    for (unsigned char *p = lpLast(lp); p; p = lpPrev(lp, p)) out.insert(out.begin(), text(p));
    return out;
}

TEST(Listpack, EmptyListpackLayout) {
    unsigned char *lp = lpNew(0);
    EXPECT_EQ(bytesOf(lp), (std::vector<unsigned char>{7, 0, 0, 0, 0, 0, 0xFF}));
    EXPECT_EQ(lpLength(lp), 0u);
    EXPECT_EQ(lpFirst(lp), nullptr);
    EXPECT_EQ(lpLast(lp), nullptr);
    EXPECT_EQ(lpSeek(lp, 0), nullptr);
    EXPECT_EQ(lpSeek(lp, -1), nullptr);
    EXPECT_EQ(lpValidateFirst(lp), nullptr);
    EXPECT_EQ(lpValidateIntegrity(lp, 7, 1), 1);
    lpFree(lp);

    // Capacity is only preallocation; shrinking releases it.
    lp = lpNew(1000);
    EXPECT_GE(zmalloc_size(lp), 1000u);
    lp = append(lp, "x");
    lp = lpShrinkToFit(lp);
    EXPECT_LT(zmalloc_size(lp), 1000u);
    EXPECT_EQ(forward(lp), std::vector<std::string>{"x"});
    lpFree(lp);
}

// The encoded bytes (encoding, data, backlen) of single elements.
TEST(Listpack, ElementEncodings) {
    struct Case {
        std::string in;
        // The whole element as stored after the header. An empty list marks a case where just the
        // first byte is checked.
        std::vector<unsigned char> enc;
    } cases[] = {
        {"0", {0x00, 0x01}},
        {"127", {0x7F, 0x01}},
        {"128", {0xC0, 0x80, 0x02}},
        {"-1", {0xDF, 0xFF, 0x02}},
        {"-4096", {0xD0, 0x00, 0x02}},
        {"4095", {0xCF, 0xFF, 0x02}},
        {"4096", {0xF1, 0x00, 0x10, 0x03}},
        {"-4097", {0xF1, 0xFF, 0xEF, 0x03}},
        {"-32768", {0xF1, 0x00, 0x80, 0x03}},
        {"32768", {0xF2, 0x00, 0x80, 0x00, 0x04}},
        {"-8388608", {0xF2, 0x00, 0x00, 0x80, 0x04}},
        {"8388608", {0xF3, 0x00, 0x00, 0x80, 0x00, 0x05}},
        {"-2147483648", {0xF3, 0x00, 0x00, 0x00, 0x80, 0x05}},
        {"2147483648", {0xF4, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00, 0x09}},
        {"-9223372036854775808", {0xF4, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x09}},
        {"9223372036854775807", {0xF4, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x09}},
        // Not strict decimal integers: strings.
        {"-0", {0x82, '-', '0', 0x03}},
        {"01", {0x82, '0', '1', 0x03}},
        {"+1", {0x82, '+', '1', 0x03}},
        {" 1", {0x82, ' ', '1', 0x03}},
        {"1 ", {0x82, '1', ' ', 0x03}},
        {"-", {0x81, '-', 0x02}},
        {"", {0x80, 0x01}},
        {"9223372036854775808", {}},  // out of range: string (checked below)
        {"-9223372036854775809", {}}, // out of range: string
        {"abc", {0x83, 'a', 'b', 'c', 0x04}},
    };
    // Two traces: 128 does not fit the 7-bit form, so it becomes 0xC0 plus 13 bits, 0xC0 0x80,
    // with backlen 2; -1 as 13 bits is 0x1FFF, giving 0xDF 0xFF. The wider integer forms store the
    // value little-endian after a type byte, so 4096 is 0xF1 0x00 0x10.
    for (auto &c : cases) {
        unsigned char *lp = append(lpNew(0), c.in);
        std::vector<unsigned char> got(lp + 6, lp + lpBytes(lp) - 1);
        if (c.enc.empty()) {
            // 0x80 plus the length is the short string form: the 19 digits of 9223372036854775808
            // give 0x93.
            EXPECT_EQ(got[0], 0x80 | c.in.size()) << c.in;
        } else {
            EXPECT_EQ(got, c.enc) << c.in;
        }
        EXPECT_EQ(text(lpFirst(lp)), c.in);
        EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1) << c.in;
        lpFree(lp);
    }
}

TEST(Listpack, GetWithoutBufferGivesTheIntegerValue) {
    unsigned char *lp = lpNew(0);
    const int64_t vals[] = {0,      127,     -5,       4095,      -4096,     32767,
                            -32768, 8388607, -8388608, INT32_MIN, INT64_MIN, INT64_MAX};
    for (int64_t v : vals) lp = append(lp, std::to_string(v));
    unsigned char *p = lpFirst(lp);
    for (int64_t v : vals) {
        int64_t n;
        // Without a buffer an integer comes back as a null pointer with its value in n; with one,
        // n is the text length instead, as checked at the end.
        EXPECT_EQ(lpGet(p, &n, nullptr), nullptr);
        EXPECT_EQ(n, v);
        p = lpNext(lp, p);
    }
    unsigned char buf[LP_INTBUF_SIZE];
    int64_t n;
    unsigned char *s = lpGet(lpSeek(lp, 2), &n, buf);
    EXPECT_EQ(s, buf);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(std::string((char *)s, 2), "-5");
    lpFree(lp);
}

TEST(Listpack, StringLengthFormsAndBacklenWidths) {
    struct Case {
        // The rows sit on either side of a limit. Lengths up to 63 share the first byte, up to
        // 4095 take 2 bytes of encoding, and above that 5, so 4096 gives 4101. The backlen then
        // grows with that sum: 127 fits one byte, 128 needs two.
        size_t len;
        unsigned char first;
        size_t enclen; // encoding + data
        size_t backlen;
    } cases[] = {
        {63, 0x80 | 63, 64, 1},      {64, 0xE0, 66, 1},       {125, 0xE0, 127, 1},
        {126, 0xE0, 128, 2},         {4095, 0xEF, 4097, 2},   {4096, 0xF0, 4101, 2},
        {16377, 0xF0, 16382, 2},     {16378, 0xF0, 16383, 3}, {2097145, 0xF0, 2097150, 3},
        {2097146, 0xF0, 2097151, 4},
    };
    for (auto &c : cases) {
        std::string s(c.len, 'x');
        unsigned char *lp = append(lpNew(0), s);
        EXPECT_EQ(lpBytes(lp), 7 + c.enclen + c.backlen) << c.len;
        EXPECT_EQ(lp[6], c.first) << c.len;
        EXPECT_EQ(text(lpFirst(lp)), s);
        EXPECT_EQ(lpLast(lp), lp + 6);
        EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1) << c.len;
        lpFree(lp);
    }
}

TEST(Listpack, BacklenEncodeDecodeAtBoundaries) {
    struct Case {
        uint64_t l;
        // Each byte carries 7 bits, yet the steps after the first come one value before the power
        // of two: 16382 takes two bytes and 16383 three.
        unsigned long width;
    } cases[] = {
        {0, 1},       {127, 1},     {128, 2},       {16382, 2},     {16383, 3},
        {2097150, 3}, {2097151, 4}, {268435454, 4}, {268435455, 5}, {4294967295ULL + 9, 5},
    };
    for (auto &c : cases) {
        unsigned char buf[5];
        EXPECT_EQ(lpEncodeBacklen(nullptr, c.l), c.width) << c.l;
        ASSERT_EQ(lpEncodeBacklen(buf, c.l), c.width);
        // The top bit is clear in the first byte and set in the rest, which is how a decoder
        // reading backwards knows where to stop: 128 is stored as 0x01 0x80.
        for (unsigned long i = 0; i < c.width; i++) EXPECT_EQ((buf[i] & 0x80) != 0, i != 0) << c.l;
        EXPECT_EQ(lpDecodeBacklen(buf + c.width - 1), c.l);
    }
    unsigned char bad[6] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
    // Six continuation bits in a row exceed the five-byte maximum, so decoding gives up with
    // UINT64_MAX instead of reading on.
    EXPECT_EQ(lpDecodeBacklen(bad + 5), UINT64_MAX);
}

TEST(Listpack, InsertReplaceDelete) {
    unsigned char *lp = lpNew(0);
    for (const char *s : {"a", "b", "c"}) lp = append(lp, s);
    unsigned char *newp;

    // After the last element: an append.
    lp = lpInsert(lp, (unsigned char *)"d", 1, lpLast(lp), LP_AFTER, &newp);
    EXPECT_EQ(text(newp), "d");
    lp = lpInsert(lp, (unsigned char *)"0", 1, lpFirst(lp), LP_BEFORE, &newp);
    EXPECT_EQ(newp, lp + 6);
    EXPECT_EQ(forward(lp), (std::vector<std::string>{"0", "a", "b", "c", "d"}));

    // Replace with a longer and with a shorter element.
    std::string big(300, 'z');
    // Index 2 is "b" now that "0" stands in front. The 300-byte element pushes the tail to the
    // right, and the short replacement after it pulls the tail back.
    lp = lpInsert(lp, (unsigned char *)big.data(), (uint32_t)big.size(), lpSeek(lp, 2), LP_REPLACE, &newp);
    EXPECT_EQ(text(newp), big);
    lp = lpInsert(lp, (unsigned char *)"B", 1, lpSeek(lp, 2), LP_REPLACE, &newp);
    EXPECT_EQ(text(newp), "B");
    EXPECT_EQ(lpLength(lp), 5u);

    lp = lpDelete(lp, lpSeek(lp, 1), &newp);
    // Deleting "a" leaves newp on the element that followed it; deleting the last one leaves no
    // successor, hence null.
    EXPECT_EQ(text(newp), "B");
    lp = lpDelete(lp, lpLast(lp), &newp);
    EXPECT_EQ(newp, nullptr);
    EXPECT_EQ(forward(lp), (std::vector<std::string>{"0", "B", "c"}));
    EXPECT_EQ(backward(lp), forward(lp));
    EXPECT_EQ(lpLength(lp), 3u);
    EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1);
    lpFree(lp);
}

TEST(Listpack, InsertBeyondFourGigabytesFails) {
    unsigned char *lp = append(lpNew(0), "keep");
    std::vector<unsigned char> before = bytesOf(lp);
    // The size check comes before the element bytes are read or the blob
    // grows, so a short buffer stands in for the huge element.
    unsigned char small[1] = {'x'};
    // The element alone would need 5 bytes of encoding, 4294967287 of data and 5 of backlen,
    // 4294967297 in all, more than the 32-bit total can hold. The result is not stored in lp,
    // because on failure the old blob stays valid and still has to be freed.
    EXPECT_EQ(lpInsert(lp, small, UINT32_MAX - 8, lpFirst(lp), LP_BEFORE, nullptr), nullptr);
    EXPECT_EQ(lpInsert(lp, small, UINT32_MAX - 8, lpFirst(lp), LP_REPLACE, nullptr), nullptr);
    EXPECT_EQ(bytesOf(lp), before);
    lpFree(lp);
}

TEST(Listpack, SeekWithKnownAndUnknownCount) {
    unsigned char *lp = lpNew(0);
    for (int i = 0; i < 10; i++) lp = append(lp, "e" + std::to_string(i));
    // The first pass can use the stored count to pick a direction or reject an index; the second
    // must give the same answers without it.
    for (int pass = 0; pass < 2; pass++) {
        for (long i = 0; i < 10; i++) {
            EXPECT_EQ(text(lpSeek(lp, i)), "e" + std::to_string(i)) << i;
            EXPECT_EQ(text(lpSeek(lp, -1 - i)), "e" + std::to_string(9 - i)) << i;
        }
        EXPECT_EQ(lpSeek(lp, 10), nullptr);
        EXPECT_EQ(lpSeek(lp, -11), nullptr);
        EXPECT_EQ(lpSeek(lp, LONG_MIN), nullptr);
        // Second pass: the count field says "unknown".
        lp[4] = 0xFF;
        lp[5] = 0xFF;
    }
    EXPECT_EQ(lpLength(lp), 10u); // counted and stored back
    EXPECT_EQ(lp[4], 10);
    EXPECT_EQ(lp[5], 0);
    lpFree(lp);
}

TEST(Listpack, CountSaturatesAtUnknown) {
    unsigned char *lp = lpNew(140000); // room for all: no reallocation per append
    for (int i = 0; i < 65536; i++) lp = append(lp, "1");
    EXPECT_EQ(lp[4] | (lp[5] << 8), 0xFFFF);
    EXPECT_EQ(lpLength(lp), 65536u);
    EXPECT_EQ(lp[4] | (lp[5] << 8), 0xFFFF); // does not fit: stays unknown
    for (int i = 0; i < 2; i++) lp = lpDelete(lp, lpFirst(lp), nullptr);
    // Two deletions bring the count to 65534, the largest value the field can state, since 65535
    // means unknown. lpLength counts by walking and stores the result.
    EXPECT_EQ(lpLength(lp), 65534u);
    EXPECT_EQ(lp[4] | (lp[5] << 8), 65534);
    EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1);
    lpFree(lp);
}

TEST(Listpack, RandomEditsMatchAVector) {
    std::mt19937_64 rng(3);
    std::vector<std::string> ref;
    unsigned char *lp = lpNew(0);
    // Mixes the encodings: 4 in 16 are integers of varied magnitude, 2 small integers, 8 strings
    // under 130 bytes, which straddle the 63/64 length limit and the 125/126 backlen limit, and 2
    // come from the longer string ranges.
    auto randomElement = [&]() -> std::string {
        unsigned r = rng() % 16;
        if (r < 4) return std::to_string((int64_t)rng() >> (rng() % 64));
        if (r < 6) return std::to_string(rng() % 200);
        if (r < 14) return std::string(rng() % 130, (char)('a' + rng() % 26));
        if (r < 15) return std::string(rng() % 300, 'w');
        return std::string(4090 + rng() % 10, 'q'); // around the 12-bit length limit
    };
    for (int i = 0; i < 2000; i++) {
        int op = rng() % 4;
        std::string s = randomElement();
        if (ref.empty() || op == 0) {
            lp = append(lp, s);
            ref.push_back(s);
            continue;
        }
        long idx = (long)(rng() % ref.size());
        unsigned char *p = lpSeek(lp, idx), *newp;
        if (op == 1) {
            lp = lpInsert(lp, (unsigned char *)s.data(), (uint32_t)s.size(), p, LP_BEFORE, &newp);
            ref.insert(ref.begin() + idx, s);
        } else if (op == 2) {
            lp = lpInsert(lp, (unsigned char *)s.data(), (uint32_t)s.size(), p, LP_REPLACE, &newp);
            ref[idx] = s;
        } else {
            lp = lpDelete(lp, p, &newp);
            ref.erase(ref.begin() + idx);
            // Removing the last element leaves newp null and idx one past the end of ref, so the
            // comparison below must be skipped.
            if ((size_t)idx == ref.size()) {
                EXPECT_EQ(newp, nullptr);
                continue;
            }
        }
        // Holds for all three edits: newp is the inserted or replaced element, or after a deletion
        // the one that slid into idx.
        ASSERT_EQ(text(newp), ref[idx]);
    }
    EXPECT_EQ(forward(lp), ref);
    EXPECT_EQ(backward(lp), ref);
    EXPECT_EQ(lpLength(lp), ref.size());
    EXPECT_EQ(lpValidateIntegrity(lp, lpBytes(lp), 1), 1);
    lpFree(lp);
}

TEST(Listpack, ValidateIntegrityRejectsMalformedBlobs) {
    using B = std::vector<unsigned char>;
    // Writes the true size into the header, so that a case is not rejected for a wrong total
    // before its intended defect is reached.
    auto withTotal = [](B b) {
        uint32_t n = (uint32_t)b.size();
        memcpy(b.data(), &n, 4);
        return b;
    };
    struct Case {
        const char *what;
        B b;
        // Zero checks the header, total and terminator; nonzero also walks the elements. The 0xF5
        // blob shows the difference, passing the first and failing the second.
        int deep;
        int expect;
    } cases[] = {
        {"two elements", withTotal({0, 0, 0, 0, 2, 0, 0x01, 0x01, 0x81, 'x', 0x02, 0xFF}), 1, 1},
        {"unknown count accepted", withTotal({0, 0, 0, 0, 0xFF, 0xFF, 0x01, 0x01, 0xFF}), 1, 1},
        {"six bytes", {6, 0, 0, 0, 0, 0}, 0, 0},
        {"wrong total", {8, 0, 0, 0, 0, 0, 0xFF}, 0, 0},
        {"no terminator", withTotal({0, 0, 0, 0, 0, 0, 0x00}), 0, 0},
        {"first byte 0xF5", withTotal({0, 0, 0, 0, 1, 0, 0xF5, 0x01, 0xFF}), 1, 0},
        {"first byte 0xF5 passes shallow", withTotal({0, 0, 0, 0, 1, 0, 0xF5, 0x01, 0xFF}), 0, 1},
        {"string past the end", withTotal({0, 0, 0, 0, 1, 0, 0x85, 'a', 0x06, 0xFF}), 1, 0},
        {"32-bit length past the end", withTotal({0, 0, 0, 0, 1, 0, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), 1,
         0},
        {"12-bit length header cut", withTotal({0, 0, 0, 0, 1, 0, 0xE0, 0xFF}), 1, 0},
        {"backlen mismatch", withTotal({0, 0, 0, 0, 1, 0, 0x81, 'x', 0x03, 0xFF}), 1, 0},
        {"count 3 with 2 elements", withTotal({0, 0, 0, 0, 3, 0, 0x01, 0x01, 0x02, 0x01, 0xFF}), 1, 0},
        {"terminator before the end", withTotal({0, 0, 0, 0, 1, 0, 0x01, 0x01, 0xFF, 0x01, 0x01, 0xFF}), 1,
         0},
    };
    // Two of the traces: 0x81 'x' occupies 2 bytes, so its backlen of 3 is wrong. The 32-bit
    // length 0xFFFFFFFF plus its 5 encoding bytes would wrap to 4 in 32 bits and look as if it
    // fitted, so the bounds check must not wrap.
    for (auto &c : cases) {
        // Exact-size heap copy so ASan catches any overread.
        unsigned char *copy = (unsigned char *)malloc(c.b.size());
        memcpy(copy, c.b.data(), c.b.size());
        EXPECT_EQ(lpValidateIntegrity(copy, c.b.size(), c.deep), c.expect) << c.what;
        free(copy);
    }
}

TEST(Listpack, ValidateNextStepsAndStops) {
    unsigned char *lp = lpNew(0);
    lp = append(lp, "hello");
    lp = append(lp, "42");
    unsigned char *p = lpValidateFirst(lp);
    ASSERT_EQ(p, lp + 6);
    // Stepping goes from the first element to the second, to the terminator, then to null. Each of
    // these steps succeeds, and it is the further call from null that fails.
    EXPECT_EQ(lpValidateNext(lp, &p, lpBytes(lp)), 1);
    EXPECT_EQ(text(p), "42");
    EXPECT_EQ(lpValidateNext(lp, &p, lpBytes(lp)), 1);
    EXPECT_EQ(p, lp + lpBytes(lp) - 1);
    EXPECT_EQ(lpValidateNext(lp, &p, lpBytes(lp)), 1);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(lpValidateNext(lp, &p, lpBytes(lp)), 0); // NULL position
    p = lp + 2;                                        // inside the header
    EXPECT_EQ(lpValidateNext(lp, &p, lpBytes(lp)), 0);
    p = lp + 6; // claimed size too short for the element
    // "hello" spans offsets 6 to 12, beyond a claimed size of 8.
    EXPECT_EQ(lpValidateNext(lp, &p, 8), 0);
    lpFree(lp);
}

TEST(Listpack, ReadersAssertOnMalformedElements) {
    unsigned char *lp = lpNew(0);
    lp = append(lp, "abc");
    lp = append(lp, "7");
    // Offset 10 comes from 6 bytes of header, 1 of encoding and 3 of data. The right value there
    // is 4.
    lp[6 + 1 + 3] = 0x09; // the first element's backlen no longer matches
    EXPECT_DEATH(lpFirst(lp), "lpValidateNext\\(lp, &p, lpbytes\\)");
    EXPECT_DEATH(lpLast(lp) && lpPrev(lp, lpLast(lp)), "lpValidateNext");
    EXPECT_DEATH(lpNext(lp, nullptr), "'p'");
    lp[6 + 1 + 3] = 0x04;
    lp[6] = 0xF7; // not an encoding: lpGet must not invent a value
    int64_t n;
    EXPECT_DEATH(lpGet(lp + 6, &n, nullptr), "Invalid listpack element encoding");
    EXPECT_DEATH(lpGet(lp + lpBytes(lp) - 1, &n, nullptr), "Invalid listpack element encoding");
    lpFree(lp);
}

// Random mutations of valid listpacks: the validator never reads out of
// bounds, and whatever deep validation accepts can be walked both ways and
// read without any assertion firing.
TEST(Listpack, ValidatorSurvivesRandomMutations) {
    std::mt19937_64 rng(11);
    int accepted = 0, rounds = 0;
    while (rounds < 100000) {
        unsigned char *lp = lpNew(0);
        int n = rng() % 8;
        for (int i = 0; i < n; i++) {
            std::string s;
            switch (rng() % 3) {
                case 0: s = std::to_string((int64_t)rng() >> (rng() % 64)); break;
                case 1: s = std::string(rng() % 80, 'k'); break;
                default: s = std::string(rng() % 300, 'm'); break;
            }
            lp = append(lp, s);
        }
        std::vector<unsigned char> b = bytesOf(lp);
        lpFree(lp);
        int muts = 1 + rng() % 3;
        for (int m = 0; m < muts && !b.empty(); m++) {
            switch (rng() % 4) {
                case 0: b[rng() % b.size()] ^= (unsigned char)(1u << (rng() % 8)); break;
                case 1: b[rng() % b.size()] = (unsigned char)rng(); break;
                case 2: b.resize(rng() % (b.size() + 5), (unsigned char)rng()); break;
                case 3:
                    // Aims at offsets from 6 to just before the last byte, with values 0xF0 to
                    // 0xFF, where the long string, wide integer, undefined and terminator codes
                    // lie. The size test keeps the modulus above zero.
                    if (b.size() > 7) b[6 + rng() % (b.size() - 7)] = (unsigned char)(0xF0 + rng() % 16);
                    break;
            }
        }
        // Keep the header's total in step sometimes, so deep checks run.
        if (b.size() >= 7 && rng() % 2) {
            // A resize or a hit on the header tends to fail on the total or the terminator, so
            // about half the time both are repaired and the walk over the elements is reached.
            uint32_t t = (uint32_t)b.size();
            memcpy(b.data(), &t, 4);
            b.back() = 0xFF;
        }
        unsigned char *copy = (unsigned char *)malloc(b.size() ? b.size() : 1);
        memcpy(copy, b.data(), b.size());
        if (lpValidateIntegrity(copy, b.size(), 1)) {
            accepted++;
            // Read before the walks: when the count field says unknown, lpLength counts the
            // elements and may write the result into the copy.
            unsigned long len = lpLength(copy);
            unsigned long count = 0;
            for (unsigned char *p = lpFirst(copy); p; p = lpNext(copy, p)) {
                text(p);
                count++;
            }
            EXPECT_EQ(count, len);
            count = 0;
            for (unsigned char *p = lpLast(copy); p; p = lpPrev(copy, p)) count++;
            EXPECT_EQ(count, len);
        }
        free(copy);
        rounds++;
    }
    EXPECT_GT(rounds, 1000);
    EXPECT_GT(accepted, 0);
}

} // namespace
