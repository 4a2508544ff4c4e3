// KSF encoding primitives: lengths, special strings, LZF, doubles, times,
// type bytes and the error report.

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "persistence/ksf_encoding.h"
#include "server/objects/object.h"
#include "unit/keyspace_fixture.h"
#include "unit/persistence/ksf_test_support.h"
#include "unit/server_fixture.h"

using keldotest::Hex;
using keldotest::LogCapture;
using keldotest::ReadStream;
using keldotest::Written;

// Payload-sized allocations in these tests may be refused: the code under
// test must see NULL, not a sanitizer abort.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

// Checks the KSF primitives by writing values into memory, comparing the bytes, and reading them
// back. SaveLen and SaveString produce the bytes through Written, LoadSds and ReadStream consume
// them, and several tests cut or alter the bytes in between to see how loading fails. LogCapture
// collects the error reports. The outcome for strings depends on server.ksf_compression, which
// SetUp switches on before each test.
class KsfEncodingTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        keldotest::ensureSharedObjects();
        keldotest::ensureCrc64();
        server.ksf_compression = 1;
        set(server.loading, 0);
    }
};

std::string SaveLen(uint64_t len) {
    // With a NULL rio the save function writes nothing and only returns the size, which must equal
    // what a real write returns.
    return Written([&](rio *r) { EXPECT_EQ(ksfSaveLen(r, len), ksfSaveLen(NULL, len)); });
}

std::string SaveString(const std::string &s) {
    return Written([&](rio *r) {
        ssize_t n = ksfSaveRawString(r, (const unsigned char *)s.data(), s.size());
        EXPECT_EQ(n, ksfSaveRawString(NULL, (const unsigned char *)s.data(), s.size()));
        // The count returned must also match the bytes that really reached the buffer.
        EXPECT_EQ((size_t)n, sdslen(r->io.buffer.ptr));
    });
}

// Loads a string back as sds with every flag combination that returns text.
std::string LoadSds(const std::string &bytes) {
    ReadStream s(bytes);
    size_t len = 0;
    // A failed load gives NULL, reported as "<null>" so that a comparison fails with readable text
    // instead of crashing.
    sds v = (sds)ksfGenericLoadStringObject(s.get(), KSF_LOAD_SDS, &len);
    if (!v) return "<null>";
    std::string out(v, len);
    EXPECT_EQ(sdslen(v), len);
    sdsfree(v);
    return out;
}

TEST_F(KsfEncodingTest, LengthsTakeTheShortestForm) {
    // The lengths sit on both sides of each limit: 63 is the last to fit in 6 bits, 16383 in 14
    // bits and 4294967295 in 32 bits.
    struct Case {
        uint64_t len;
        size_t size;
    } cases[] = {
        {0, 1},         {63, 1}, {64, 2}, {16383, 2}, {16384, 5}, {4294967295ULL, 5}, {4294967296ULL, 9},
        {UINT64_MAX, 9}};
    for (const Case &c : cases) {
        std::string bytes = SaveLen(c.len);
        EXPECT_EQ(bytes.size(), c.size) << c.len;
        ReadStream s(bytes);
        // Starts at -1 so that the 0 expected below must have been stored by the call.
        int enc = -1;
        uint64_t back = ksfLoadLen(s.get(), &enc);
        EXPECT_EQ(enc, 0);
        EXPECT_EQ(back, c.len);
    }
    // 300 is 0x012c: the marker 0x40 joined with the high bits 0x01 gives 41, and the low byte 2c
    // follows. The longer forms have a marker byte of their own, 80 or 81, then the number with
    // its high byte first.
    EXPECT_EQ(Hex(SaveLen(300)), "41 2c");
    EXPECT_EQ(Hex(SaveLen(16384)), "80 00 00 40 00");
    EXPECT_EQ(Hex(SaveLen(4294967296ULL)), "81 00 00 00 01 00 00 00 00");
}

TEST_F(KsfEncodingTest, BadLengthFormsAreReported) {
    LogCapture log;
    // 0x82 has the top bits of the long forms but is neither 0x80 nor 0x81.
    ReadStream s(std::string("\x82\x00", 2));
    EXPECT_EQ(ksfLoadLen(s.get(), NULL), KSF_LENERR);
    EXPECT_TRUE(log.Has("Unknown length encoding 2 in ksfLoadLen()")) << log.Text();
    EXPECT_TRUE(log.Has("Internal error in KSF reading offset ")) << log.Text();

    // Every truncation of a multi-byte length is a read failure.
    for (uint64_t len : {300ULL, 70000ULL, 1ULL << 40}) {
        std::string bytes = SaveLen(len);
        for (size_t cut = 0; cut < bytes.size(); cut++) {
            ReadStream t(bytes.substr(0, cut));
            EXPECT_EQ(ksfLoadLen(t.get(), NULL), KSF_LENERR);
            // The flag tells a stream that ran out from a length form that is unknown.
            EXPECT_TRUE(t.r.flags & RIO_FLAG_READ_ERROR);
        }
    }

    // An encoded string's first byte reports its encoding number.
    ReadStream e(std::string("\xC3", 1));
    int isenc = 0;
    // 0xC3 has its two top bits set, and the lower six hold 3. With isenc at 1 the result is an
    // encoding number, not a length.
    EXPECT_EQ(ksfLoadLen(e.get(), &isenc), (uint64_t)KSF_ENC_LZF);
    EXPECT_EQ(isenc, 1);
}

TEST_F(KsfEncodingTest, IntegerTextsTakeTheIntegerForms) {
    // The first byte selects 1, 2 or 4 bytes of signed integer, stored low byte first. 128 no
    // longer fits a signed byte and becomes c1 80 00; -32769 is just below the 16-bit range and
    // takes c2.
    struct Case {
        const char *text;
        const char *hex;
    } cases[] = {
        {"0", "c0 00"},
        {"127", "c0 7f"},
        {"-128", "c0 80"},
        {"128", "c1 80 00"},
        {"32767", "c1 ff 7f"},
        {"-32769", "c2 ff 7f ff ff"},
        {"-2147483648", "c2 00 00 00 80"},
        {"2147483647", "c2 ff ff ff 7f"},
    };
    for (const Case &c : cases) {
        std::string bytes = SaveString(c.text);
        EXPECT_EQ(Hex(bytes), c.hex) << c.text;
        EXPECT_EQ(LoadSds(bytes), c.text);
    }
}

TEST_F(KsfEncodingTest, NonCanonicalOrWideNumbersStayPlain) {
    // An integer form would lose the exact text: "007" would come back as "7" and "+5" as "5". The
    // first two entries lie one step outside the signed 32-bit range, and the last has a zero byte
    // within its length of 2.
    for (std::string text :
         std::initializer_list<std::string>{"2147483648", "-2147483649", "007", "+5", "-0", "12 ", " 12",
                                            "123456789012", "1e3", "", "-", std::string("1\0", 2)}) {
        std::string bytes = SaveString(text);
        ASSERT_FALSE(bytes.empty());
        // All the texts are shorter than 64 bytes, so the length is a single byte equal to the
        // size.
        EXPECT_EQ((unsigned char)bytes[0], text.size()) << text;
        EXPECT_EQ(bytes.substr(1), text);
        EXPECT_EQ(LoadSds(bytes), text);
    }
}

TEST_F(KsfEncodingTest, CompressionOnlyAboveTwentyBytesWhenItSavesFour) {
    // 21 bytes is the shortest length that is tried for compression; the 20-byte string further
    // down stays plain.
    std::string s21(21, 'a');
    std::string bytes = SaveString(s21);
    EXPECT_EQ((unsigned char)bytes[0], 0xC3);
    EXPECT_LT(bytes.size(), s21.size());
    EXPECT_EQ(LoadSds(bytes), s21);

    EXPECT_EQ((unsigned char)SaveString(std::string(20, 'a'))[0], 20);
    // Incompressible text is stored plain.
    std::string noise;
    for (int j = 0; j < 64; j++) noise.push_back((char)((j * 37 + 11) ^ (j << 3)));
    // 64 here is the byte 0x40, the start of the two-byte length form, and not the length itself.
    // A plain string of 100 bytes starts with the same byte, as the check below shows.
    EXPECT_EQ((unsigned char)SaveString(noise)[0], 64);

    server.ksf_compression = 0;
    EXPECT_EQ((unsigned char)SaveString(std::string(100, 'a'))[0], 0x40);
    server.ksf_compression = 1;
}

TEST_F(KsfEncodingTest, LzfBlobLoadsInEveryForm) {
    // A long run followed by different letters makes the decompressor handle repeated and literal
    // bytes alike.
    std::string text(1000, 'z');
    text += "tail";
    std::string bytes = SaveString(text);
    ASSERT_EQ((unsigned char)bytes[0], 0xC3);
    {
        ReadStream s(bytes);
        size_t len = 0;
        // The plain form is a bare buffer whose size comes only through len, and the caller
        // releases it with zfree.
        char *p = (char *)ksfGenericLoadStringObject(s.get(), KSF_LOAD_PLAIN, &len);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, len), text);
        zfree(p);
    }
    {
        ReadStream s(bytes);
        robj *o = ksfLoadStringObject(s.get());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_RAW);
        EXPECT_EQ(std::string((sds)o->ptr, sdslen((sds)o->ptr)), text);
        decrRefCount(o);
    }
}

TEST_F(KsfEncodingTest, IntegerFormsLoadAsTextIntegerObjectOrRawObject) {
    std::string int16 = SaveString("-300");
    EXPECT_EQ(LoadSds(int16), "-300");
    {
        ReadStream s(int16);
        // This loader keeps the number as an integer object, with the value held in the pointer
        // field itself.
        robj *o = ksfLoadEncodedStringObject(s.get());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_INT);
        EXPECT_EQ((long)o->ptr, -300);
        decrRefCount(o);
    }
    {
        ReadStream s(int16);
        // The ordinary loader turns the same bytes into text, so the object is raw.
        robj *o = ksfLoadStringObject(s.get());
        ASSERT_NE(o, nullptr);
        EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_RAW);
        EXPECT_STREQ((sds)o->ptr, "-300");
        decrRefCount(o);
    }
    {
        ReadStream s(int16);
        size_t len = 0;
        char *p = (char *)ksfGenericLoadStringObject(s.get(), KSF_LOAD_PLAIN, &len);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, len), "-300");
        zfree(p);
    }
}

TEST_F(KsfEncodingTest, StringObjectsByEncoding) {
    robj *i = createStringObjectFromLongLongForValue(12345);
    // The result must replace i, because tryObjectEncoding may hand back a different object.
    i = tryObjectEncoding(i);
    ASSERT_EQ(i->encoding, (unsigned)OBJ_ENCODING_INT);
    // 12345 is 0x3039, stored as a 16-bit integer with its low byte first.
    EXPECT_EQ(Hex(Written([&](rio *r) { ksfSaveStringObject(r, i); })), "c1 39 30");
    decrRefCount(i);

    robj *big = createStringObjectFromLongLongForValue(LLONG_MIN);
    std::string bytes = Written([&](rio *r) { ksfSaveStringObject(r, big); });
    // LLONG_MIN has 20 characters. It is too wide for the integer forms and not above the 20-byte
    // limit for compression, so it is stored as plain text.
    EXPECT_EQ((unsigned char)bytes[0], 20);
    EXPECT_EQ(bytes.substr(1), "-9223372036854775808");
    decrRefCount(big);

    robj *e = createStringObject("hello", 5);
    EXPECT_EQ(Hex(Written([&](rio *r) { ksfSaveStringObject(r, e); })), "05 68 65 6c 6c 6f");
    // One length byte and five characters.
    EXPECT_EQ(ksfSaveStringObject(NULL, e), 6);
    EXPECT_EQ(Hex(Written([&](rio *r) { ksfSaveObjectType(r, e); })), "00");
    decrRefCount(e);
}

TEST_F(KsfEncodingTest, CorruptStringsAreReportedAndFailCleanly) {
    LogCapture log;
    {
        // 0xC4 marks an encoded string of number 4, which is not among the integer forms c0 to c2
        // or LZF at c3.
        ReadStream s(std::string("\xC4", 1));
        EXPECT_EQ(ksfLoadStringObject(s.get()), nullptr);
        EXPECT_TRUE(log.Has("Unknown KSF string encoding type 4")) << log.Text();
    }
    {
        // LZF that decompresses to 21 bytes while claiming 22.
        std::string good = SaveString(std::string(21, 'a'));
        ASSERT_EQ((unsigned char)good[0], 0xC3);
        std::string bad = good;
        // Both lengths are below 64 and take one byte each, so the original size stands right
        // after the compressed one.
        bad[2] = 22; // compressed length byte is bad[1], original is bad[2]
        ReadStream s(bad);
        EXPECT_EQ(ksfLoadStringObject(s.get()), nullptr);
        EXPECT_TRUE(log.Has("Invalid LZF compressed string")) << log.Text();
    }
    {
        // An uncompressed size no compressed string of that length can give
        // is refused before anything is allocated for it.
        std::string bad =
            std::string("\xC3\x02\x81", 3) + std::string("\x00\x00\x10\x00\x00\x00\x00\x00", 8) + "ab";
        // The header announces 2 compressed bytes and an original size of 2^44.
        ReadStream s(bad);
        EXPECT_EQ(ksfLoadStringObject(s.get()), nullptr);
    }
    {
        // A plain length far beyond the payload fails as a short read.
        std::string bad = std::string("\x81\x40\x00\x00\x00\x00\x00\x00\x00", 9) + "abc";
        // The length reads as 2^62 with 3 bytes following. Each flag is tried because the kind of
        // result asked for decides how the memory is obtained and released.
        for (int flags : {KSF_LOAD_NONE, KSF_LOAD_ENC, KSF_LOAD_PLAIN, KSF_LOAD_SDS}) {
            ReadStream s(bad);
            EXPECT_EQ(ksfGenericLoadStringObject(s.get(), flags, NULL), nullptr);
            EXPECT_TRUE(s.r.flags & RIO_FLAG_READ_ERROR);
        }
    }
    // Every truncation of every form fails without a crash or a leak.
    for (std::string text :
         {std::string("-2147483648"), std::string("300"), std::string(50, 'q'), std::string("plain")}) {
        // The four texts give the 32-bit integer, 16-bit integer, LZF and plain forms. The cut
        // stays below the full size, so a complete string is never among the inputs.
        std::string bytes = SaveString(text);
        for (size_t cut = 0; cut < bytes.size(); cut++) {
            for (int flags : {KSF_LOAD_NONE, KSF_LOAD_ENC, KSF_LOAD_PLAIN, KSF_LOAD_SDS}) {
                ReadStream s(bytes.substr(0, cut));
                EXPECT_EQ(ksfGenericLoadStringObject(s.get(), flags, NULL), nullptr)
                    << text << " cut " << cut;
            }
        }
    }
}

TEST_F(KsfEncodingTest, DoublesFloatsAndTimes) {
    double d = 0;
    {
        // A length byte of 3, then the number as text.
        ReadStream s(std::string("\x03"
                                 "1.5",
                                 4));
        ASSERT_EQ(ksfLoadDoubleValue(s.get(), &d), 0);
        EXPECT_EQ(d, 1.5);
    }
    {
        // Three one-byte special values with no text after them, read in turn from one stream.
        ReadStream s(std::string("\xFD\xFE\xFF", 3));
        ASSERT_EQ(ksfLoadDoubleValue(s.get(), &d), 0);
        // NaN never compares equal, not even to itself, so EXPECT_EQ would not work here.
        EXPECT_TRUE(std::isnan(d));
        ASSERT_EQ(ksfLoadDoubleValue(s.get(), &d), 0);
        EXPECT_EQ(d, INFINITY);
        ASSERT_EQ(ksfLoadDoubleValue(s.get(), &d), 0);
        EXPECT_EQ(d, -INFINITY);
    }
    // Text that is no number, a length of 5 with only 3 bytes present, and an empty stream.
    for (std::string bad : {std::string("\x03"
                                        "abc",
                                        4),
                            std::string("\x05"
                                        "1.5",
                                        4),
                            std::string()}) {
        ReadStream s(bad);
        EXPECT_EQ(ksfLoadDoubleValue(s.get(), &d), -1);
    }

    // Written in sequence as 8 + 4 + 8 + 1 bytes; the reads below must follow the same order.
    std::string bin = Written([](rio *r) {
        EXPECT_EQ(ksfSaveBinaryDoubleValue(r, -2.25), 8);
        EXPECT_EQ(ksfSaveBinaryFloatValue(r, 0.5f), 4);
        EXPECT_EQ(ksfSaveMillisecondTime(r, 1700000000123LL), 8);
        EXPECT_EQ(ksfSaveType(r, 7), 1);
    });
    // The IEEE 754 pattern of -2.25 is 0xC002000000000000, stored low byte first.
    EXPECT_EQ(Hex(bin.substr(0, 8)), "00 00 00 00 00 00 02 c0");
    EXPECT_EQ(Hex(bin.substr(8, 4)), "00 00 00 3f");
    {
        ReadStream s(bin);
        float f = 0;
        ASSERT_EQ(ksfLoadBinaryDoubleValue(s.get(), &d), 0);
        ASSERT_EQ(ksfLoadBinaryFloatValue(s.get(), &f), 0);
        EXPECT_EQ(d, -2.25);
        EXPECT_EQ(f, 0.5f);
        EXPECT_EQ(ksfLoadMillisecondTime(s.get()), 1700000000123LL);
        EXPECT_EQ(ksfLoadType(s.get()), 7);
        // The stream is used up here: a type then reads as -1 and a millisecond time as LLONG_MAX.
        EXPECT_EQ(ksfLoadType(s.get()), -1);
        EXPECT_EQ(ksfLoadMillisecondTime(s.get()), LLONG_MAX);
    }
    {
        ReadStream s(std::string("\xff\xff\xff\xff", 4));
        EXPECT_EQ(ksfLoadTime(s.get()), -1); // -1 seconds is also the failure value
        // The first read consumed all four bytes, so this one fails with the same -1. Only the
        // read error flag tells the two apart.
        EXPECT_EQ(ksfLoadTime(s.get()), -1);
        EXPECT_TRUE(s.r.flags & RIO_FLAG_READ_ERROR);
    }
    EXPECT_EQ(ksfSaveBinaryDoubleValue(NULL, 1.0), 8);
    EXPECT_EQ(ksfSaveMillisecondTime(NULL, 1), 8);
}

TEST_F(KsfEncodingTest, ObjectTypeBytes) {
    for (int t = 0; t < 256; t++) {
        ReadStream s(std::string(1, (char)t));
        // Types 0 to 7 and 9 to 15 are accepted; 8 is the gap, and anything from 16 up is refused.
        int expected = ((t >= 0 && t <= 7) || (t >= 9 && t <= 15)) ? t : -1;
        EXPECT_EQ(ksfLoadObjectType(s.get()), expected) << t;
    }
    ReadStream empty("");
    EXPECT_EQ(ksfLoadObjectType(empty.get()), -1);
}

TEST_F(KsfEncodingTest, SaveFailuresGiveMinusOne) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    // Setting the flag by hand makes the stream count as failed before the first write.
    r.flags |= RIO_FLAG_WRITE_ERROR;
    EXPECT_EQ(ksfSaveLen(&r, 5), -1);
    EXPECT_EQ(ksfSaveLen(&r, 1ULL << 40), -1);
    // "12" goes the integer way, "abc" the plain way and the 50 equal letters the compressed way,
    // so each must pass the failure on.
    EXPECT_EQ(ksfSaveRawString(&r, (const unsigned char *)"12", 2), -1);
    EXPECT_EQ(ksfSaveRawString(&r, (const unsigned char *)"abc", 3), -1);
    std::string s50(50, 'x');
    EXPECT_EQ(ksfSaveRawString(&r, (const unsigned char *)s50.data(), s50.size()), -1);
    EXPECT_EQ(ksfSaveLongLongAsStringObject(&r, LLONG_MAX), -1);
    EXPECT_EQ(ksfSaveMillisecondTime(&r, 5), -1);
    // No failed call may leave part of its output in the buffer.
    EXPECT_EQ(sdslen(r.io.buffer.ptr), 0u);
    // Freed through the rio, whose field holds the current pointer to the buffer.
    sdsfree(r.io.buffer.ptr);
}

} // namespace
