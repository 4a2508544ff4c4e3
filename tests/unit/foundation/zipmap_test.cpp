/*
 * Checks the zipmap byte format by building maps through its calls and comparing raw bytes, walked
 * pairs and the validator's verdict. The set helper feeds zipmapSet, walk collects entries through
 * zipmapNext, blob snapshots the bytes, and validate runs the integrity check on a heap copy. A
 * map is one block that changes size, so the pointer returned by set or zipmapDel must replace the
 * old one before the next call. The validator tests work on byte vectors, first handmade and then
 * randomly mutated, and walk those blobs only after deep validation has accepted them.
 */
#include "foundation/encodings/zipmap.h"
#include "foundation/zmalloc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

unsigned char *us(const std::string &s) { return (unsigned char *)s.data(); }

unsigned char *set(unsigned char *zm, const std::string &k, const std::string &v, int *update = nullptr) {
    return zipmapSet(zm, us(k), (unsigned)k.size(), us(v), (unsigned)v.size(), update);
}

// Keys and values carry no terminating NUL, so each string is built from the pointer and length
// that zipmapNext fills in. Pairs come out in storage order, which the comparisons below rely on.
Pairs walk(unsigned char *zm) {
    Pairs out;
    unsigned char *p = zipmapRewind(zm), *k, *v;
    unsigned int kl, vl;
    while ((p = zipmapNext(p, &k, &kl, &v, &vl)) != nullptr)
        out.emplace_back(std::string((char *)k, kl), std::string((char *)v, vl));
    return out;
}

Bytes blob(unsigned char *zm) { return Bytes(zm, zm + zipmapBlobLen(zm)); }

int validate(const Bytes &b, int deep) {
    // An exact-size copy, so any read past the end is caught.
    unsigned char *copy = (unsigned char *)zmalloc(b.size() ? b.size() : 1);
    // An empty vector may return a null data(), which memcpy must not receive even for zero bytes.
    if (!b.empty()) memcpy(copy, b.data(), b.size());
    int r = zipmapValidateIntegrity(copy, b.size(), deep);
    zfree(copy);
    return r;
}

TEST(Zipmap, EmptyAndBasicOperations) {
    unsigned char *zm = zipmapNew();
    EXPECT_EQ(blob(zm), (Bytes{0x00, 0xFF}));
    EXPECT_EQ(zipmapLen(zm), 0u);
    // Starting at -1 shows that the call itself wrote the 0 that reports a new key.
    int update = -1;
    zm = set(zm, "name", "keldo", &update);
    EXPECT_EQ(update, 0);
    zm = set(zm, "n", "1");
    // count, then "name" (len, key, len, free, value), then "n", then the end.
    Bytes expect = {2, 4, 'n', 'a', 'm', 'e', 5, 0, 'k', 'e', 'l', 'd', 'o', 1, 'n', 1, 0, '1', 0xFF};
    EXPECT_EQ(blob(zm), expect);
    EXPECT_EQ(walk(zm), (Pairs{{"name", "keldo"}, {"n", "1"}}));

    unsigned char *v;
    unsigned int vl;
    // The temporary string lives until the lookup has returned, so the raw pointer into it stays
    // valid for the call.
    ASSERT_TRUE(zipmapGet(zm, us(std::string("name")), 4, &v, &vl));
    EXPECT_EQ(std::string((char *)v, vl), "keldo");
    EXPECT_TRUE(zipmapExists(zm, us(std::string("n")), 1));
    // A stored key that merely begins with the searched bytes is no match: the lengths must agree
    // too.
    EXPECT_FALSE(zipmapExists(zm, us(std::string("nam")), 3));

    int deleted = -1;
    zm = zipmapDel(zm, us(std::string("name")), 4, &deleted);
    EXPECT_EQ(deleted, 1);
    // Deleting an absent key must overwrite the earlier 1 with 0 and leave the bytes as they were.
    zm = zipmapDel(zm, us(std::string("name")), 4, &deleted);
    EXPECT_EQ(deleted, 0);
    EXPECT_EQ(blob(zm), (Bytes{1, 1, 'n', 1, 0, '1', 0xFF}));
    EXPECT_TRUE(validate(blob(zm), 1));
    zfree(zm);
}

TEST(Zipmap, BigLengthsUseThe254Marker) {
    unsigned char *zm = zipmapNew();
    std::string key(300, 'k'), val(70000, 'v');
    zm = set(zm, key, val);
    EXPECT_EQ(zm[1], 254);
    // The four bytes after the marker hold the length, lowest byte first: 300 is stored as 44, 1,
    // 0, 0 because 1 * 256 + 44 = 300.
    EXPECT_EQ(zm[2] | (zm[3] << 8) | (zm[4] << 16) | (zm[5] << 24), 300);
    // Skips the count byte, the 5-byte key length and the key itself, landing on offset 306 where
    // the value length starts.
    unsigned char *vfield = zm + 1 + 5 + 300;
    EXPECT_EQ(vfield[0], 254);
    EXPECT_EQ(vfield[1] | (vfield[2] << 8) | (vfield[3] << 16) | (vfield[4] << 24), 70000);
    EXPECT_EQ(vfield[5], 0); // free byte
    EXPECT_EQ(zipmapBlobLen(zm), 1 + 5 + 300 + 5 + 1 + 70000 + 1u);
    EXPECT_EQ(walk(zm), (Pairs{{key, val}}));
    EXPECT_TRUE(validate(blob(zm), 1));
    zfree(zm);
}

TEST(Zipmap, UpdatesKeepUpToThreeSpareBytes) {
    unsigned char *zm = zipmapNew();
    zm = set(zm, "a", "123456");
    zm = set(zm, "b", "x");
    // The blob is 17 bytes here: the count, 2 for key "a", 8 for its value part, 5 for "b" and the
    // end marker. Offset 4 is the free byte of "a".
    size_t before = zipmapBlobLen(zm);
    int update = 0;
    zm = set(zm, "a", "123", &update); // 3 bytes shorter: kept as free space
    EXPECT_EQ(update, 1);
    EXPECT_EQ(zipmapBlobLen(zm), before);
    EXPECT_EQ(zm[4], 3); // free byte of "a"
    // The walk skips the 3 free bytes and lands on "b".
    EXPECT_EQ(walk(zm), (Pairs{{"a", "123"}, {"b", "x"}}));
    zm = set(zm, "a", "12345"); // grows into the free space
    EXPECT_EQ(zm[4], 1);
    EXPECT_EQ(zipmapBlobLen(zm), before);
    // The value area still has room for 6 bytes, so one byte would leave 5 spare, over the limit
    // of 3. The tail moves down and 17 bytes become 12.
    zm = set(zm, "a", "1"); // 5 bytes spare: the blob shrinks instead
    EXPECT_EQ(zm[4], 0);
    EXPECT_EQ(zipmapBlobLen(zm), before - 5);
    zm = set(zm, "a", std::string(400, 'z')); // grows, moving "b" up
    EXPECT_EQ(walk(zm), (Pairs{{"a", std::string(400, 'z')}, {"b", "x"}}));
    EXPECT_TRUE(validate(blob(zm), 1));
    zfree(zm);
}

TEST(Zipmap, CountByte254MeansUnknown) {
    unsigned char *zm = zipmapNew();
    // The count byte can hold real counts up to 253. Past that it stays at 254 and the length has
    // to be found by walking the entries.
    for (int i = 0; i < 260; i++) zm = set(zm, "k" + std::to_string(i), "v");
    EXPECT_EQ(zm[0], 254);
    EXPECT_EQ(zipmapLen(zm), 260u);
    EXPECT_EQ(zm[0], 254); // does not fit: not stored
    EXPECT_TRUE(validate(blob(zm), 1));
    for (int i = 0; i < 60; i++) {
        std::string k = "k" + std::to_string(i);
        zm = zipmapDel(zm, us(k), (unsigned)k.size(), nullptr);
    }
    EXPECT_EQ(zm[0], 254); // deletions leave "unknown" alone
    // This call also writes to the map: 260 - 60 = 200 fits the count byte again, so the walked
    // result is cached there.
    EXPECT_EQ(zipmapLen(zm), 200u);
    EXPECT_EQ(zm[0], 200); // counted and stored back
    zfree(zm);
}

TEST(ZipmapValidate, Cases) {
    unsigned char *zm = zipmapNew();
    zm = set(zm, "key", "value");
    zm = set(zm, "k2", "v2");
    zm = set(zm, "k3", "v3");
    const Bytes good = blob(zm);
    zfree(zm);
    // good: [3] [3 k e y] [5 0 v a l u e] [2 k 2] [2 0 v 2] [2 k 3] [2 0 v 3] [FF]
    ASSERT_EQ(good.size(), 27u);
    // shallow: only the size and the end marker are checked.
    struct Case {
        const char *name;
        Bytes bytes;
        int valid;
        // Defaults to 1 because most broken rows keep a plausible size and a final 0xFF, which is
        // all the shallow check looks at. Rows that break either of these set it to 0.
        int shallow = 1;
    } cases[] = {
        {"valid", good, 1},
        {"size 0", {}, 0, 0},
        {"size 1", {0xFF}, 0, 0},
        {"empty zipmap", {0x00, 0xFF}, 0},
        {"empty zipmap with unknown count", {0xFE, 0xFF}, 0},
        {"last byte not 0xFF", Bytes(good.begin(), good.end() - 1), 0, 0},
        {"key length 254 runs past the end", {1, 254, 1, 0, 0xFF}, 0},
        {"key length 254 right before the end", {1, 254, 0xFF}, 0},
        {"key runs past the end", {1, 9, 'a', 'b', 0xFF}, 0},
        {"value runs past the end marker", {1, 1, 'a', 9, 0, 'x', 0xFF}, 0},
        {"value length 254 runs past the end", {1, 1, 'a', 254, 3, 0, 0xFF}, 0},
        {"free bytes run past the end", {1, 1, 'a', 1, 200, 'x', 0xFF}, 0},
        {"free byte missing", {1, 1, 'a', 1, 0xFF}, 0},
        {"huge 32-bit key length", {1, 254, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"count 2 with 3 entries",
         [&] {
             Bytes b = good;
             // A count below 254 is a claim the deep check compares with the entries it walked, so
             // 2 against 3 is rejected.
             b[0] = 2;
             return b;
         }(),
         0},
        {"count 254 with 3 entries",
         [&] {
             Bytes b = good;
             // With 254 the count is unknown and there is nothing to contradict, so the same
             // entries pass.
             b[0] = 254;
             return b;
         }(),
         1},
        {"non-canonical 5-byte length", {1, 254, 1, 0, 0, 0, 'a', 1, 0, 'x', 0xFF}, 1},
        {"free bytes skipped", {1, 1, 'a', 1, 3, 'x', 0, 0, 0, 0xFF}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validate(c.bytes, 1), c.valid);
        EXPECT_EQ(validate(c.bytes, 0), c.shallow);
    }
    // A walk over a validated non-canonical blob reads what the validator read.
    Bytes nc = {1, 254, 1, 0, 0, 0, 'a', 1, 3, 'x', 0, 0, 0, 0xFF};
    ASSERT_TRUE(validate(nc, 1));
    // The reader must step over the 5-byte form of length 1 and the 3 free bytes to reach the end
    // marker after one pair.
    EXPECT_EQ(walk(nc.data()), (Pairs{{"a", "x"}}));
}

TEST(ZipmapValidate, RandomMutationsNeverReadOutOfBounds) {
    // The fixed seed makes the mutation sequence repeat on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(4242);
    std::vector<Bytes> seeds;
    {
        unsigned char *zm = zipmapNew();
        zm = set(zm, "field", "value");
        zm = set(zm, std::string(300, 'K'), "v");
        zm = set(zm, "f3", std::string(260, 'V'));
        zm = set(zm, "f3", std::string(258, 'V')); // leaves 2 free bytes
        seeds.push_back(blob(zm));
        zfree(zm);
        zm = zipmapNew();
        for (int i = 0; i < 20; i++) zm = set(zm, std::to_string(i), std::to_string(i * i));
        seeds.push_back(blob(zm));
        zfree(zm);
    }
    long iterations = 0, valid = 0;
    while (iterations < 300000) {
        iterations++;
        Bytes b = seeds[rng() % seeds.size()];
        int nmut = 1 + rng() % 3;
        for (int m = 0; m < nmut; m++) {
            switch (rng() % 5) {
                case 0:
                case 1:
                    if (!b.empty()) b[rng() % b.size()] = (unsigned char)rng();
                    break;
                case 2: {
                    // Favour the interesting byte values of lengths and markers.
                    static const unsigned char special[] = {0, 1, 2, 3, 253, 254, 255};
                    if (!b.empty()) b[rng() % b.size()] = special[rng() % sizeof(special)];
                    break;
                }
                case 3:
                    // The new size is always smaller and can be 0, which is why each mutation
                    // first checks for an empty blob.
                    if (!b.empty()) b.resize(rng() % b.size());
                    break;
                case 4:
                    // Removing one byte shifts the rest, so length fields no longer line up with
                    // their data.
                    if (!b.empty()) b.erase(b.begin() + rng() % b.size());
                    break;
            }
        }
        // Restoring the end marker about half of the time gets more damaged blobs past the first
        // check and into the entry walk.
        if (!b.empty() && rng() % 2) b.back() = 0xFF;
        unsigned char *copy = (unsigned char *)zmalloc(b.size() ? b.size() : 1);
        if (!b.empty()) memcpy(copy, b.data(), b.size());
        // The verdict is ignored here; what matters is that the shallow check stays inside the
        // block for any input.
        zipmapValidateIntegrity(copy, b.size(), 0);
        if (zipmapValidateIntegrity(copy, b.size(), 1)) {
            valid++;
            // Everything the loader does with a validated blob.
            Pairs pairs = walk(copy);
            EXPECT_EQ(zipmapLen(copy), pairs.size());
            EXPECT_LE(zipmapBlobLen(copy), b.size());
            for (auto &kv : pairs) EXPECT_TRUE(zipmapExists(copy, us(kv.first), (unsigned)kv.first.size()));
        }
        zfree(copy);
    }
    EXPECT_GT(iterations, 1000);
    // Without at least one accepted mutant, the reader checks inside the loop would never have
    // run.
    EXPECT_GT(valid, 0);
}

} // namespace
