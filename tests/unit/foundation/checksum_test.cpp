// Hashes and checksums: known-answer vectors, block-edge padding, split and
// unaligned inputs, and the fast paths against simple reference versions.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/hashing/crc16.h"
#include "foundation/hashing/crc64.h"
#include "foundation/encodings/endianconv.h"
#include "foundation/hashing/sha1.h"
#include "foundation/hashing/sha256.h"
#include "foundation/hashing/siphash.h"

namespace {

// Feeds inputs with known results through the hash functions and compares what comes out. Digests
// become lower-case hex so that they can be matched against string literals. The SHA cases go
// through init, a run of updates and final once per piece size, and each size must give the same
// digest. The CRC-64 tests rely on one shared set-up call and pass the result of one call on as
// the seed of the next. The SipHash reference is first checked by itself, then used to judge the
// fast path.
std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Byte i is (7 * i + 1) mod 256: 1, 8, 15 and so on, with i = 37 giving 260, stored as 4. Because
// 7 is odd, no value repeats within 256 bytes, so the two blocks of the 128-byte case differ and
// mixing them up changes the digest.
std::string patternMsg(size_t n) {
    std::string m;
    for (size_t i = 0; i < n; i++) m += (char)((i * 7 + 1) & 0xff);
    return m;
}

std::string sha1Hex(const std::string &m, size_t chunk) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    // An empty message runs no update, so final follows init directly. For other messages chunk
    // must not be zero, or off would never advance.
    for (size_t off = 0; off < m.size(); off += chunk) {
        // The last piece may be shorter: 55 bytes in chunks of 13 go in as four pieces of 13 and
        // one of 3.
        size_t n = std::min(chunk, m.size() - off);
        SHA1Update(&ctx, (const unsigned char *)m.data() + off, (uint32_t)n);
    }
    unsigned char d[20];
    SHA1Final(d, &ctx);
    return hex(d, 20);
}

// Splits the message just as sha1Hex does, so both digests of a case see the same piece
// boundaries.
std::string sha256Hex(const std::string &m, size_t chunk) {
    SHA256_CTX ctx;
    sha256Init(&ctx);
    for (size_t off = 0; off < m.size(); off += chunk) {
        size_t n = std::min(chunk, m.size() - off);
        sha256Update(&ctx, (const BYTE *)m.data() + off, n);
    }
    BYTE d[SHA256_BLOCK_SIZE];
    sha256Final(&ctx, d);
    return hex(d, SHA256_BLOCK_SIZE);
}

struct ShaCase {
    std::string msg;
    const char *sha1;
    const char *sha256;
};

// The pattern lengths sit around the padding limit. Both hashes append a marker byte and an 8-byte
// length and work on 64-byte blocks: 55 + 9 = 64 still fits one block, while 56 needs a second. In
// the same way 119 + 9 = 128 fits two blocks and 120 needs a third.
std::vector<ShaCase> shaCases() {
    return {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {patternMsg(0), "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {patternMsg(1), "bf8b4530d8d246dd74ac53a13471bba17941dff7",
         "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"},
        {patternMsg(55), "04bb34aef4880b625e6b1564a014abd25fc02bfe",
         "16fa57a0a3423a715d594516339f36189d6b5f93754a9714fef202616a9fabfe"},
        {patternMsg(56), "83b9fcb6d3e3b20f376ab989a1b6353bcc6c0f44",
         "c37b44e5f1b18554b36966f4f8e08bfbf3164c4b6c10374d12d89850892073c5"},
        {patternMsg(57), "2a1102af8a806e1fe19c618ee2b4721b38d5c797",
         "12b234922502022f755ab8550a3d4e202ad39c81d961a4f59ec39d5fd83d15a7"},
        {patternMsg(63), "ab15090e8dbe512f3733350f9623ab11f9b5165b",
         "bbba992d2c85af960fb2987a1fd05e0aa82a3db3c740dd8982a9e273b75e36a3"},
        {patternMsg(64), "54305ee7e4c7bc5a96afc6d1994fc52d9bcb665f",
         "66bd4633ed6f71c4ecfa4763bf7ba1c8ec7612de9aa6c0578a7b675207c71e0b"},
        {patternMsg(65), "5985422a25357371ebd2a7f6ecd7eebed43db42c",
         "9f7dc47107b750a1f3d35db5d9547f24ef40da5b731b9540d4f43710a154f6c9"},
        {patternMsg(119), "6839d6c27f22ed884ac43ae6bd3bfcee9e04b938",
         "a3ed307b730fa77c07531300c6e4a282330011d4d4caf6bb7b63ae05950f4b66"},
        {patternMsg(120), "8c40517a14ab8b78fd4b8958f4e31254a34c3fb0",
         "8e3b15d9fea7472655aa069620b7f8c2e55ee1499f763200a7515fe826e99d20"},
        {patternMsg(128), "22485dc0d1e1d6e9e93e4a2a4667b8e979456379",
         "e462c130fef8c97e34f7dc3ff3ad2f8b3533ab849af21c10531552a2852387a4"},
    };
}

TEST(Sha, KnownAnswersInOneAndManyPieces) {
    for (const ShaCase &c : shaCases()) {
        SCOPED_TRACE("length " + std::to_string(c.msg.size()));
        // Whole, byte by byte, and in pieces that straddle block edges.
        for (size_t chunk : {c.msg.size() + 1, (size_t)1, (size_t)13, (size_t)64, (size_t)100}) {
            // Single bytes would take a million updates for the longest message; pieces of 13
            // already take 76,924.
            if (c.msg.size() > 1000 && chunk == 1) continue;
            EXPECT_EQ(sha1Hex(c.msg, chunk), c.sha1) << "chunk " << chunk;
            EXPECT_EQ(sha256Hex(c.msg, chunk), c.sha256) << "chunk " << chunk;
        }
    }
}

TEST(Sha, Sha1FinalWipesContext) {
    SHA1_CTX ctx;
    SHA1Init(&ctx);
    SHA1Update(&ctx, (const unsigned char *)"secret", 6);
    unsigned char d[20];
    SHA1Final(d, &ctx);
    SHA1_CTX zero;
    memset(&zero, 0, sizeof(zero));
    // The comparison covers the whole struct, so a leftover in any field fails the test.
    EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

TEST(Crc16, CheckValueAndEmpty) {
    EXPECT_EQ(crc16("123456789", 9), 0x31C3);
    EXPECT_EQ(crc16("", 0), 0);
    EXPECT_EQ(crc16("abc", -1), 0);
    // Key slots used by clients are well known for these keys.
    EXPECT_EQ(crc16("foo", 3) & 0x3FFF, 12182);
    // The mask keeps the low 14 bits, so a slot lies in 0..16383.
    EXPECT_EQ(crc16("bar", 3) & 0x3FFF, 5061);
}

class Crc64 : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, not before each one.
    static void SetUpTestSuite() { crc64Init(); }
};

TEST_F(Crc64, CheckValue) {
    const unsigned char *s = (const unsigned char *)"123456789";
    EXPECT_EQ(crc64(0, s, 9), 0xe9c6d914c4b8d9caULL);
    // The bitwise version has to meet the fixed value too, because the long-input test uses it as
    // the reference.
    EXPECT_EQ(crc64Bitwise(0, s, 9), 0xe9c6d914c4b8d9caULL);
    EXPECT_EQ(crc64(0, s, 0), 0u);
}

TEST_F(Crc64, EverySplitPointAndAlignment) {
    const char *check = "123456789";
    // With this alignment, start is the exact distance from a 16-byte boundary. At most 15 + 9 =
    // 24 of the 32 bytes are used.
    alignas(16) unsigned char buf[32];
    for (size_t start = 0; start < 16; start++) {
        memcpy(buf + start, check, 9);
        for (size_t split = 0; split <= 9; split++) {
            // The CRC of the first part seeds the second call. Splits 0 and 9 make one part empty,
            // which must leave the running value as it is.
            uint64_t crc = crc64(0, buf + start, split);
            crc = crc64(crc, buf + start + split, 9 - split);
            EXPECT_EQ(crc, 0xe9c6d914c4b8d9caULL) << "start " << start << " split " << split;
        }
    }
}

TEST_F(Crc64, SlicedEqualsBitwiseOnLongUnalignedInput) {
    // The fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937_64 rng(42);
    // The spare bytes make room for the start offsets: the furthest read ends at 8 + 4096 = 4104
    // of 4112.
    std::vector<unsigned char> data(4096 + 16);
    for (auto &b : data) b = (unsigned char)rng();
    for (size_t start : {0, 1, 3, 7, 8}) {
        for (size_t len : {0, 1, 7, 8, 9, 63, 64, 65, 1000, 4096}) {
            uint64_t fast = crc64(0, data.data() + start, len);
            uint64_t slow = crc64Bitwise(0, data.data() + start, len);
            EXPECT_EQ(fast, slow) << "start " << start << " len " << len;
            // Continuing from a non-zero CRC agrees as well.
            EXPECT_EQ(crc64(fast, data.data(), 33), crc64Bitwise(slow, data.data(), 33));
        }
    }
}

// Straightforward SipHash-c-d used as the reference for the fast path.
uint64_t refSiphash(int c, int d, const uint8_t *in, size_t len, const uint8_t *k, bool nocase) {
    // b must stay within 1..63, since shifting by 64 is undefined; the rounds use 13 to 32.
    auto rotl = [](uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
    uint64_t k0 = 0, k1 = 0;
    // Reads both key halves as little-endian words whatever the host's byte order. kKey gives k0 =
    // 0x0706050403020100 and k1 = 0x0f0e0d0c0b0a0908.
    for (int i = 7; i >= 0; i--) {
        k0 = (k0 << 8) | k[i];
        k1 = (k1 << 8) | k[8 + i];
    }
    uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                     k1 ^ 0x7465646279746573ULL};
    auto round = [&]() {
        v[0] += v[1];
        v[1] = rotl(v[1], 13);
        v[1] ^= v[0];
        v[0] = rotl(v[0], 32);
        v[2] += v[3];
        v[3] = rotl(v[3], 16);
        v[3] ^= v[2];
        v[0] += v[3];
        v[3] = rotl(v[3], 21);
        v[3] ^= v[0];
        v[2] += v[1];
        v[1] = rotl(v[1], 17);
        v[1] ^= v[2];
        v[2] = rotl(v[2], 32);
    };
    // Folds single bytes before they are packed into words: with nocase, 'K' (75) becomes 'k'
    // (107). Bytes above 127 pass unchanged.
    auto byteAt = [&](size_t i) -> uint64_t {
        uint8_t b = in[i];
        if (nocase && b >= 'A' && b <= 'Z') b += 32;
        return b;
    };
    size_t i = 0;
    // Afterwards i is the offset of the first tail byte: a length of 12 leaves i = 8 and four tail
    // bytes.
    for (; i + 8 <= len; i += 8) {
        uint64_t m = 0;
        for (int j = 7; j >= 0; j--) m = (m << 8) | byteAt(i + j);
        v[3] ^= m;
        for (int r = 0; r < c; r++) round();
        v[0] ^= m;
    }
    // This last word is processed even when len is a multiple of 8. Its top byte holds len mod 256
    // (300 gives 44), and the tail of at most 7 bytes fills the bytes below it, so the two never
    // overlap.
    uint64_t b = (uint64_t)(len & 0xff) << 56;
    for (size_t j = 0; i + j < len; j++) b |= byteAt(i + j) << (8 * j);
    v[3] ^= b;
    for (int r = 0; r < c; r++) round();
    v[0] ^= b;
    v[2] ^= 0xff;
    for (int r = 0; r < d; r++) round();
    return v[0] ^ v[1] ^ v[2] ^ v[3];
}

const uint8_t kKey[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// With length 0 byteAt is never called, so the null input pointer is not read.
TEST(Siphash, ReferenceMatchesPublishedVector) {
    // The published SipHash-2-4 vector for key 00..0f and the empty message
    // validates the reference construction.
    EXPECT_EQ(refSiphash(2, 4, nullptr, 0, kKey, false), 0x726fdb47dd0e0e31ULL);
}

// The reference runs with 1 and 2 rounds here, not the 2 and 4 of the published vector. Lengths up
// to 300 cover every tail size and go past 255, where the length byte wraps.
TEST(Siphash, FastPathMatchesReferenceAtEveryLength) {
    std::vector<uint8_t> msg(300);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = (uint8_t)(i * 37 + 11);
    for (size_t len = 0; len <= msg.size(); len++) {
        EXPECT_EQ(siphash(msg.data(), len, kKey), refSiphash(1, 2, msg.data(), len, kKey, false)) << len;
        EXPECT_EQ(siphash_nocase(msg.data(), len, kKey), refSiphash(1, 2, msg.data(), len, kKey, true))
            << len;
    }
}

TEST(Siphash, NocaseFoldsOnlyAsciiUpperCase) {
    auto h = [](const char *s) { return siphash((const uint8_t *)s, strlen(s), kKey); };
    auto hn = [](const char *s) { return siphash_nocase((const uint8_t *)s, strlen(s), kKey); };
    EXPECT_EQ(hn("Key"), hn("KEY"));
    EXPECT_EQ(hn("Key"), h("key"));
    // Without this check, a siphash that folded case as well would pass the lines above.
    EXPECT_NE(h("Key"), h("KEY"));
    EXPECT_EQ(hn("A-LONGER-KEY-NAME"), h("a-longer-key-name"));

    // Every single byte value, in a word-sized position and in the tail:
    // only 'A'..'Z' hash like their lower-case letters.
    for (int c = 0; c < 256; c++) {
        for (size_t pos : {0, 5, 8, 11}) {
            uint8_t buf[12], low[12];
            memset(buf, 'x', sizeof(buf));
            buf[pos] = (uint8_t)c;
            memcpy(low, buf, sizeof(buf));
            bool upper = c >= 'A' && c <= 'Z';
            // low is buf after the expected folding, so its case-sensitive hash is the value that
            // siphash_nocase must give for buf.
            if (upper) low[pos] = (uint8_t)(c + 32);
            EXPECT_EQ(siphash_nocase(buf, sizeof(buf), kKey), siphash(low, sizeof(low), kKey))
                << "byte " << c << " at " << pos;
            if (!upper) { // 0xC0..0xDE (Latin-1 capitals) and the rest are left alone
                uint8_t shifted[12];
                memcpy(shifted, buf, sizeof(buf));
                shifted[pos] = (uint8_t)(c + 32);
                // From c = 224 on the sum wraps round to a small byte, so there is no partner 32
                // higher. Below that, pairs such as '[' (91) and '{' (123) must keep different
                // hashes.
                if (c + 32 < 256) {
                    EXPECT_NE(siphash_nocase(buf, sizeof(buf), kKey),
                              siphash_nocase(shifted, sizeof(shifted), kKey))
                        << "byte " << c << " at " << pos;
                }
            }
        }
    }
}

TEST(Endianconv, ReversalsInPlaceAndByValue) {
    unsigned char b2[2] = {1, 2}, b4[4] = {1, 2, 3, 4}, b8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    memrev16(b2);
    memrev32(b4);
    memrev64(b8);
    const unsigned char e2[2] = {2, 1}, e4[4] = {4, 3, 2, 1}, e8[8] = {8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(memcmp(b2, e2, 2), 0);
    EXPECT_EQ(memcmp(b4, e4, 4), 0);
    EXPECT_EQ(memcmp(b8, e8, 8), 0);
    EXPECT_EQ(intrev16(0x0102), 0x0201);
    EXPECT_EQ(intrev32(0x01020304u), 0x04030201u);
    EXPECT_EQ(intrev64(0x0102030405060708ULL), 0x0807060504030201ULL);
    // Unlike the three calls above, this one must return its argument unchanged.
    EXPECT_EQ(intrev64ifbe(0x0102030405060708ULL), 0x0102030405060708ULL);
}

} // namespace
