/*
 * Tests the quicklist, a doubly linked list whose nodes hold ziplists that may be LZF compressed,
 * through its calls and by reading node fields directly. Most tests build a list with a chosen
 * fill and compress depth, run operations on it, flatten it with an iterator to compare the
 * values, and pass it to a structural check that recounts the list from its nodes. The death tests
 * damage a node on purpose and expect the process to stop. A randomized test repeats its
 * operations on a deque and compares the two as it goes. Lists, popped strings and iterators are
 * released by hand.
 */
#include "foundation/encodings/quicklist.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/zmalloc.h"

#include <gtest/gtest.h>

#if __has_include(<lzf.h>)
#include <lzf.h>
#else
#include <liblzf/lzf.h>
#endif

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

// The pointer lasts only as long as the string. A temporary passed in a call lives until that full
// expression ends, and since values are read back much later, the tests rely on the push having
// copied the bytes.
void *vp(const std::string &s) { return (void *)s.data(); }

// A null value pointer marks an entry stored as an integer, so it is printed from longval. An
// empty string has a non-null value and sz 0, and gives "" rather than "0".
std::string entryText(const quicklistEntry &e) {
    return e.value ? std::string((char *)e.value, e.sz) : std::to_string(e.longval);
}

// Goes through the iterator, so the result does not depend on how the entries are split into nodes
// or which nodes are compressed.
Strings contents(quicklist *ql) {
    Strings out;
    quicklistIter *it = quicklistGetIterator(ql, AL_START_HEAD);
    quicklistEntry e;
    while (quicklistNext(it, &e)) out.push_back(entryText(e));
    quicklistReleaseIterator(it);
    return out;
}

// The pointers are compared for identity, to tell whether an operation kept, added or removed
// nodes. They dangle once their node is deleted.
std::vector<quicklistNode *> nodes(quicklist *ql) {
    std::vector<quicklistNode *> v;
    for (quicklistNode *n = ql->head; n; n = n->next) v.push_back(n);
    return v;
}

// Reads the count fields without opening the ziplists; checkInvariants is what compares those
// fields with the real entries.
std::vector<unsigned> nodeCounts(quicklist *ql) {
    std::vector<unsigned> v;
    for (quicklistNode *n = ql->head; n; n = n->next) v.push_back(n->count);
    return v;
}

// Structural invariants that hold after every public operation.
void checkInvariants(quicklist *ql, bool checkFill = true) {
    // These totals are rebuilt from the nodes and compared with the list's own fields at the end.
    // A failed ASSERT returns from this helper alone, so a caller that must stop too wraps the
    // call in ASSERT_NO_FATAL_FAILURE.
    unsigned long count = 0, len = 0;
    quicklistNode *prev = nullptr;
    auto all = nodes(ql);
    for (size_t i = 0; i < all.size(); i++) {
        quicklistNode *n = all[i];
        ASSERT_EQ(n->prev, prev);
        // A node may not stay linked once it is empty: removing its last entry has to unlink it.
        ASSERT_GT(n->count, 0u);
        // sz is the size of the plain ziplist in both encodings, so this buffer fits the
        // decompressed bytes as well as the raw copy.
        std::vector<unsigned char> zl(n->sz);
        // The position check below works one way: a raw interior node is accepted, since small or
        // incompressible data stays raw. With compress 1 and five nodes, indexes 1 to 3 may be
        // compressed; index 4 fails because 4 + 1 < 5 is false.
        if (n->encoding == QUICKLIST_NODE_ENCODING_LZF) {
            void *data;
            size_t lzfSz = quicklistGetLzf(n, &data);
            ASSERT_EQ(lzf_decompress(data, (unsigned)lzfSz, zl.data(), n->sz), n->sz);
            // Ends within the depth are never compressed.
            ASSERT_TRUE(i >= ql->compress && i + ql->compress < all.size()) << "node " << i;
        } else {
            memcpy(zl.data(), n->zl, n->sz);
        }
        // Validation comes before ziplistLen, which trusts the bytes it reads. The third argument
        // asks for a walk over the entries instead of a header check alone.
        ASSERT_TRUE(ziplistValidateIntegrity(zl.data(), zl.size(), 1, nullptr, nullptr));
        ASSERT_EQ(ziplistLen(zl.data()), n->count);
        // Only a positive fill is an entry count; a negative one is a byte limit. Callers clear
        // checkFill after adopting a ziplist, whose node may hold more entries than fill.
        if (checkFill && ql->fill > 0) { ASSERT_LE((int)n->count, ql->fill); }
        count += n->count;
        len++;
        prev = n;
    }
    // After the loop prev is the last node, or null for an empty list, so this also requires an
    // empty list to have a null tail.
    ASSERT_EQ(ql->tail, prev);
    ASSERT_EQ(ql->count, count);
    ASSERT_EQ(ql->len, len);
}

// Out-of-range options are moved to the nearest bound instead of being refused: fill stays within
// -5 to 32767 and compress within 0 to 65535.
TEST(Quicklist, OptionsAreClamped) {
    quicklist *ql = quicklistNew(-10, -3);
    EXPECT_EQ(ql->fill, -5);
    EXPECT_EQ(ql->compress, 0u);
    quicklistSetOptions(ql, 32768, 65536);
    EXPECT_EQ(ql->fill, 32767);
    EXPECT_EQ(ql->compress, 65535u);
    quicklistRelease(ql);
    ql = quicklistCreate();
    EXPECT_EQ(ql->fill, -2);
    EXPECT_EQ(ql->compress, 0u);
    quicklistRelease(ql);
    // These sizes assume 64-bit pointers. Adding a field or widening a bit field in either struct
    // can change the memory cost per list or node, and shows up here.
    EXPECT_EQ(sizeof(quicklist), 40u);
    EXPECT_EQ(sizeof(quicklistNode), 32u);
}

TEST(Quicklist, PositiveFillBoundsEntriesPerNode) {
    quicklist *ql = quicklistNew(3, 0);
    for (int i = 0; i < 10; i++) quicklistPushTail(ql, vp(std::to_string(i)), std::to_string(i).size());
    // Tail pushes fill the last node before opening another, so ten entries at fill 3 give 3, 3, 3
    // and 1.
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{3, 3, 3, 1}));
    checkInvariants(ql);
    quicklistRelease(ql);

    // fill 1000 with 100-byte values: the 8192-byte cap starts new nodes first.
    ql = quicklistNew(1000, 0);
    // In a ziplist a 100-byte string takes 103 bytes: one for the previous length, two for the
    // encoding and the data. Fewer than 80 fit in 8192 bytes, which is why the count stays under
    // 100 although fill allows 1000.
    std::string v(100, 'v');
    for (int i = 0; i < 300; i++) quicklistPushTail(ql, vp(v), v.size());
    EXPECT_GT(ql->len, 1u);
    for (quicklistNode *n = ql->head; n; n = n->next) {
        EXPECT_LE(n->sz, 8192u);
        EXPECT_LT(n->count, 100u);
    }
    checkInvariants(ql);
    quicklistRelease(ql);
}

// Negative fills pick a size class for the node's ziplist, with no limit on the number of entries
// other than the one the bytes impose.
TEST(Quicklist, NegativeFillIsAByteLimit) {
    struct Case {
        int fill;
        unsigned limit;
    } cases[] = {{-1, 4096}, {-2, 8192}, {-5, 65536}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fill);
        quicklist *ql = quicklistNew(c.fill, 0);
        std::string v(100, 'v');
        int created = 0;
        // The push returns 1 when it had to create a node and 0 when the value went into the
        // existing head, so the sum must equal the node count. At 103 bytes per entry, 2000 values
        // need about 206000 bytes, enough to fill several nodes even at the 65536 limit.
        for (int i = 0; i < 2000; i++) created += quicklistPushHead(ql, vp(v), v.size());
        EXPECT_EQ((unsigned long)created, ql->len);
        // The head is left out of the fullness check because pushes arrive there and it may be
        // partly filled.
        for (quicklistNode *n = ql->head; n; n = n->next) {
            EXPECT_LE(n->sz, c.limit);
            // A full node could not have taken one more 100-byte value.
            if (n != ql->head) { EXPECT_GT(n->sz + 100 + 2, c.limit); }
        }
        checkInvariants(ql);
        quicklistRelease(ql);
    }
}

// One letter repeated 200 times compresses very well and exceeds the minimum size for compression.
// Values differ for i below 26 and then repeat, so 39 gives the same string as 13.
std::string compressible(int i) { return std::string(200, (char)('a' + i % 26)); }

TEST(Quicklist, CompressionKeepsTheEndsRaw) {
    // With fill 1 every push makes its own node, so node index and entry index are the same.
    quicklist *ql = quicklistNew(1, 1);
    for (int i = 0; i < 5; i++) quicklistPushTail(ql, vp(compressible(i)), 200);
    auto ns = nodes(ql);
    ASSERT_EQ(ns.size(), 5u);
    EXPECT_EQ(ns[0]->encoding, QUICKLIST_NODE_ENCODING_RAW);
    EXPECT_EQ(ns[4]->encoding, QUICKLIST_NODE_ENCODING_RAW);
    for (int i = 1; i <= 3; i++) EXPECT_EQ(ns[i]->encoding, QUICKLIST_NODE_ENCODING_LZF) << i;
    checkInvariants(ql);
    // Reading a compressed node gives back the values.
    Strings expect;
    for (int i = 0; i < 5; i++) expect.push_back(compressible(i));
    // The walk passes through the three compressed nodes and must decompress them to read them.
    // The check that follows makes sure reading left the links, totals and raw ends intact.
    EXPECT_EQ(contents(ql), expect);
    checkInvariants(ql);
    quicklistRelease(ql);

    // Depth 2 with 3 nodes: nothing is compressed.
    ql = quicklistNew(1, 2);
    // Two nodes are kept raw at each end, and in a list of three those ranges overlap and cover
    // every node.
    for (int i = 0; i < 3; i++) quicklistPushTail(ql, vp(compressible(i)), 200);
    for (quicklistNode *n = ql->head; n; n = n->next) EXPECT_EQ(n->encoding, QUICKLIST_NODE_ENCODING_RAW);
    quicklistRelease(ql);
}

TEST(Quicklist, SmallOrIncompressibleNodesStayRaw) {
    // One small entry per node: every node is below 48 bytes.
    quicklist *ql = quicklistNew(1, 1);
    // A 20-byte string needs 22 bytes in the ziplist, plus 11 for header and end mark: 33 bytes
    // per node.
    for (int i = 0; i < 6; i++) quicklistPushTail(ql, vp(std::string(20, 'x')), 20);
    for (quicklistNode *n = ql->head; n; n = n->next) {
        EXPECT_LT(n->sz, 48u);
        EXPECT_EQ(n->encoding, QUICKLIST_NODE_ENCODING_RAW);
    }
    quicklistRelease(ql);

    // Random bytes do not shrink by more than 8 bytes.
    std::mt19937 rng(7);
    ql = quicklistNew(1, 1);
    // At 300 bytes per value these nodes are well over the 48-byte minimum, so it is the poor
    // compression result that keeps them raw. The fixed seed makes the bytes the same on every
    // run.
    for (int i = 0; i < 6; i++) {
        std::string r(300, 0);
        for (auto &c : r) c = (char)rng();
        quicklistPushTail(ql, vp(r), r.size());
    }
    for (quicklistNode *n = ql->head; n; n = n->next) EXPECT_EQ(n->encoding, QUICKLIST_NODE_ENCODING_RAW);
    checkInvariants(ql);
    quicklistRelease(ql);
}

TEST(Quicklist, EndOperationsTouchOnlyEndNodes) {
    // Forty entries at fill 4 give ten full nodes, of which depth 1 leaves eight compressed in the
    // interior.
    quicklist *ql = quicklistNew(4, 1);
    for (int i = 0; i < 40; i++) quicklistPushTail(ql, vp(compressible(i)), 200);
    auto before = nodes(ql);
    // The blob addresses act as fingerprints: decompressing or recompressing a node gives it a
    // different buffer, so an unchanged address is taken to mean the node was left alone.
    std::vector<unsigned char *> blobs;
    for (auto *n : before) blobs.push_back(n->zl);
    // A head push that fits and a tail pop that leaves the node in place.
    quicklistPopCustom(ql, QUICKLIST_HEAD, nullptr, nullptr, nullptr, nullptr);
    // The pop before this took the full head from four entries to three, so the value fits.
    // Without that room a new head would be created and the old one would become an interior node.
    quicklistPushHead(ql, vp(compressible(0)), 200);
    unsigned char *data = nullptr;
    unsigned int sz = 0;
    // A popped string comes back in a buffer the caller owns and must free with zfree. The integer
    // output can be null here because the value is known to be a string.
    ASSERT_TRUE(quicklistPop(ql, QUICKLIST_TAIL, &data, &sz, nullptr));
    EXPECT_EQ(std::string((char *)data, sz), compressible(39));
    zfree(data);
    auto after = nodes(ql);
    // The same pointers in the same order show that no node was linked or unlinked.
    ASSERT_EQ(after, before);
    for (size_t i = 1; i + 1 < after.size(); i++) {
        EXPECT_EQ(after[i]->zl, blobs[i]) << "interior node " << i << " was touched";
        EXPECT_EQ(after[i]->encoding, QUICKLIST_NODE_ENCODING_LZF);
    }
    checkInvariants(ql);
    quicklistRelease(ql);
}

TEST(Quicklist, IndexFromBothEnds) {
    // Eight entries at fill 3 form nodes of 3, 3 and 2. Index 4 skips the first node and lands at
    // offset 1 of the second, while a negative index searches from the tail and keeps a negative
    // offset.
    quicklist *ql = quicklistNew(3, 0);
    for (int i = 0; i < 8; i++) quicklistPushTail(ql, vp("v" + std::to_string(i)), 2);
    quicklistEntry e;
    ASSERT_TRUE(quicklistIndex(ql, -1, &e));
    EXPECT_EQ(entryText(e), "v7");
    EXPECT_LT(e.offset, 0);
    EXPECT_EQ(e.node, ql->tail);
    ASSERT_TRUE(quicklistIndex(ql, 4, &e));
    EXPECT_EQ(entryText(e), "v4");
    EXPECT_EQ(e.offset, 1);
    // Valid indexes run from -8 to 7, so 8 and -9 are the first misses on each side. A miss
    // overwrites the entry with marker values, so the result of the earlier lookup does not linger
    // in it.
    EXPECT_FALSE(quicklistIndex(ql, 8, &e));
    EXPECT_EQ(e.longval, -123456789);
    EXPECT_EQ(e.offset, 123456789);
    EXPECT_FALSE(quicklistIndex(ql, -9, &e));
    quicklistRelease(ql);
}

TEST(Quicklist, DelRange) {
    struct Case {
        // A negative start counts from the tail, so -3 means index 7, and a count that runs past
        // the end is cut to what remains. The return value is 1 if something was deleted and 0 for
        // a zero or negative count or a start past the end.
        long start, count;
        int ret;
        Strings left;
    } cases[] = {
        {-3, 10, 1, {"0", "1", "2", "3", "4", "5", "6"}},
        {0, 0, 0, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {2, -1, 0, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {10, 1, 0, {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {1, 7, 1, {"0", "8", "9"}},
        {0, 100, 1, {}},
        {-10, 4, 1, {"4", "5", "6", "7", "8", "9"}},
        {4, 2, 1, {"0", "1", "2", "3", "6", "7", "8", "9"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.count));
        // The values equal their indexes and sit in nodes 0-2, 3-5, 6-8 and 9. Start 1 with count
        // 7 therefore trims the first node, drops the second whole and trims the third down to 8.
        quicklist *ql = quicklistNew(3, 1);
        for (int i = 0; i < 10; i++) quicklistPushTail(ql, vp(std::to_string(i)), 1);
        EXPECT_EQ(quicklistDelRange(ql, c.start, c.count), c.ret);
        EXPECT_EQ(contents(ql), c.left);
        checkInvariants(ql);
        quicklistRelease(ql);
    }
}

TEST(Quicklist, InsertNextToFullNodes) {
    // One list is carried through these steps, and each step depends on the node counts left by
    // the one before.
    quicklist *ql = quicklistNew(3, 0);
    for (const char *s : {"a", "b", "c", "d", "e"}) quicklistPushTail(ql, (void *)s, 1);
    ASSERT_EQ(nodeCounts(ql), (std::vector<unsigned>{3, 2}));
    quicklistEntry e;
    // After the last entry of a full node whose next node has room.
    ASSERT_TRUE(quicklistIndex(ql, 2, &e));
    // Index 2 is "c", the end of the full first node. The value goes to the front of the next
    // node, so nothing has to be split.
    quicklistInsertAfter(ql, &e, (void *)"X", 1);
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{3, 3}));
    EXPECT_EQ(contents(ql), (Strings{"a", "b", "c", "X", "d", "e"}));
    // Both full: a new node with only the value goes between.
    ASSERT_TRUE(quicklistIndex(ql, 2, &e));
    // The lookup is repeated because an entry describes a position from before the last insert and
    // cannot be reused after the list has changed.
    quicklistInsertAfter(ql, &e, (void *)"Y", 1);
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{3, 1, 3}));
    EXPECT_EQ(contents(ql), (Strings{"a", "b", "c", "Y", "X", "d", "e"}));
    // After the last entry of the full tail node: split, value alone after it.
    ASSERT_TRUE(quicklistIndex(ql, -1, &e));
    quicklistInsertAfter(ql, &e, (void *)"Z", 1);
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{3, 1, 3, 1}));
    EXPECT_EQ(contents(ql), (Strings{"a", "b", "c", "Y", "X", "d", "e", "Z"}));
    // Before the first entry of a full node whose previous node has room.
    ASSERT_TRUE(quicklistIndex(ql, 4, &e));
    // Index 4 is "X", the first entry of the third node. "W" is appended to the node holding just
    // "Y", which takes that node's count from 1 to 2.
    quicklistInsertBefore(ql, &e, (void *)"W", 1);
    EXPECT_EQ(nodeCounts(ql), (std::vector<unsigned>{3, 2, 3, 1}));
    EXPECT_EQ(contents(ql), (Strings{"a", "b", "c", "Y", "W", "X", "d", "e", "Z"}));
    // In the middle of a full node: split and merge around it.
    ASSERT_TRUE(quicklistIndex(ql, 1, &e));
    // Index 1 is "b", inside the full node a, b, c. The resulting node sizes are left open here;
    // the order of values and the invariants are what count.
    quicklistInsertBefore(ql, &e, (void *)"M", 1);
    EXPECT_EQ(contents(ql), (Strings{"a", "M", "b", "c", "Y", "W", "X", "d", "e", "Z"}));
    checkInvariants(ql);
    quicklistRelease(ql);

    // Inserting into an empty list.
    ql = quicklistNew(3, 0);
    quicklistEntry none;
    // The failed lookup is still needed: it fills in the entry that the insert reads next.
    EXPECT_FALSE(quicklistIndex(ql, 0, &none));
    quicklistInsertAfter(ql, &none, (void *)"only", 4);
    EXPECT_EQ(contents(ql), (Strings{"only"}));
    checkInvariants(ql);
    quicklistRelease(ql);
}

TEST(Quicklist, IteratorDeletion) {
    // Nine values at fill 2 end with a node holding just "8", so the first backward deletion
    // already removes a whole node.
    quicklist *ql = quicklistNew(2, 0);
    for (int i = 0; i < 9; i++) quicklistPushTail(ql, vp(std::to_string(i)), 1);
    // Delete every even value walking backwards; deleting a node's last
    // remaining entry moves the iterator to the end of the previous node.
    quicklistIter *it = quicklistGetIterator(ql, AL_START_TAIL);
    quicklistEntry e;
    Strings seen;
    while (quicklistNext(it, &e)) {
        seen.push_back(entryText(e));
        // The digits are stored as integers, so longval holds the value. Deleting through the
        // iterator lets it adjust its position; the seen list then proves that no value was
        // skipped or visited twice.
        if (e.longval % 2 == 0) quicklistDelEntry(it, &e);
    }
    quicklistReleaseIterator(it);
    EXPECT_EQ(seen, (Strings{"8", "7", "6", "5", "4", "3", "2", "1", "0"}));
    EXPECT_EQ(contents(ql), (Strings{"1", "3", "5", "7"}));
    checkInvariants(ql);

    // Forwards, deleting everything.
    it = quicklistGetIterator(ql, AL_START_HEAD);
    seen.clear();
    while (quicklistNext(it, &e)) {
        seen.push_back(entryText(e));
        quicklistDelEntry(it, &e);
    }
    quicklistReleaseIterator(it);
    EXPECT_EQ(seen, (Strings{"1", "3", "5", "7"}));
    EXPECT_EQ(ql->count, 0u);
    // Deleting the last entry must also remove the last node and leave the head null, not an empty
    // node.
    EXPECT_EQ(ql->head, nullptr);
    quicklistRelease(ql);
}

TEST(Quicklist, IteratorAtIndexAndReplace) {
    quicklist *ql = quicklistNew(3, 1);
    for (int i = 0; i < 10; i++) quicklistPushTail(ql, vp(compressible(i)), 200);
    quicklistIter *it = quicklistGetIteratorAtIdx(ql, AL_START_HEAD, 5);
    // The first quicklistNext returns the entry at the requested index itself, here "f" for index
    // 5.
    ASSERT_NE(it, nullptr);
    quicklistEntry e;
    Strings got;
    while (quicklistNext(it, &e)) got.push_back(entryText(e).substr(0, 1));
    quicklistReleaseIterator(it);
    EXPECT_EQ(got, (Strings{"f", "g", "h", "i", "j"}));
    // An index past the end gives null instead of an iterator that is already finished, so callers
    // have to test the result before using it.
    EXPECT_EQ(quicklistGetIteratorAtIdx(ql, AL_START_HEAD, 10), nullptr);

    // Index 4 lies in the second of four nodes, which depth 1 leaves compressed, so the
    // replacement must work on such a node. The text "1234" is then stored as an integer, which is
    // why the value pointer is null below.
    EXPECT_TRUE(quicklistReplaceAtIndex(ql, 4, vp(std::string("1234")), 4));
    // Replacing needs an existing entry: an index equal to the length fails and does not append.
    EXPECT_FALSE(quicklistReplaceAtIndex(ql, 10, vp(std::string("x")), 1));
    ASSERT_TRUE(quicklistIndex(ql, 4, &e));
    EXPECT_EQ(e.value, nullptr);
    EXPECT_EQ(e.longval, 1234);
    checkInvariants(ql);
    quicklistRelease(ql);
}

TEST(Quicklist, RotatePopAndPush) {
    quicklist *ql = quicklistNew(-2, 0);
    for (const char *s : {"one", "two", "three"}) quicklistPushTail(ql, (void *)s, strlen(s));
    // The three values share one node, so the tail entry moves to the front of the same ziplist it
    // is taken from, and the node count stays 1.
    quicklistRotate(ql);
    EXPECT_EQ(contents(ql), (Strings{"three", "one", "two"}));
    EXPECT_EQ(ql->len, 1u);
    quicklistPush(ql, (void *)"42", 2, QUICKLIST_TAIL);
    quicklistRotate(ql);
    EXPECT_EQ(contents(ql), (Strings{"42", "three", "one", "two"}));
    quicklistPush(ql, (void *)"x", 1, 7); // not an end: ignored
    EXPECT_EQ(ql->count, 4u);

    // None of these are initialized, as a successful pop sets what applies: an integer gives null
    // data and its number in lv, a string gives data and sz.
    unsigned char *data;
    unsigned int sz;
    long long lv;
    ASSERT_TRUE(quicklistPop(ql, QUICKLIST_HEAD, &data, &sz, &lv));
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(lv, 42);
    ASSERT_TRUE(quicklistPop(ql, QUICKLIST_TAIL, &data, &sz, &lv));
    EXPECT_EQ(std::string((char *)data, sz), "two");
    zfree(data);
    EXPECT_FALSE(quicklistPop(ql, 5, &data, &sz, &lv));
    // Two entries remain at this point, so this empties the list, and the next pop must report
    // failure.
    quicklistDelRange(ql, 0, 2);
    EXPECT_FALSE(quicklistPop(ql, QUICKLIST_HEAD, &data, &sz, &lv));
    quicklistRelease(ql);
}

TEST(Quicklist, DupAndZiplistAdoption) {
    unsigned char *zl = ziplistNew();
    // A push can move the ziplist, so the returned pointer has to replace the old one.
    for (int i = 0; i < 6; i++) zl = ziplistPush(zl, (unsigned char *)vp(compressible(i)), 200, ZIPLIST_TAIL);
    zl = ziplistPush(zl, (unsigned char *)"-17", 3, ZIPLIST_TAIL);
    // The copy is made before zl is handed over, because zl is neither used nor freed here after
    // that. The copy is what gets appended further down.
    unsigned char *copy = (unsigned char *)zmalloc(ziplistBlobLen(zl));
    memcpy(copy, zl, ziplistBlobLen(zl));

    quicklist *ql = quicklistCreateFromZiplist(2, 1, zl);
    Strings expect;
    for (int i = 0; i < 6; i++) expect.push_back(compressible(i));
    expect.push_back("-17");
    EXPECT_EQ(contents(ql), expect);
    // Creating from a ziplist with these options inserts value by value, so fill 2 applies and
    // seven values take four nodes.
    EXPECT_EQ(ql->len, 4u);
    checkInvariants(ql);

    quicklist *dup = quicklistDup(ql);
    EXPECT_EQ(contents(dup), expect);
    auto a = nodes(ql), b = nodes(dup);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); i++) {
        // A compressed node is duplicated as it is, so both lists agree on encoding and plain size
        // node by node.
        EXPECT_EQ(a[i]->encoding, b[i]->encoding);
        EXPECT_EQ(a[i]->sz, b[i]->sz);
    }
    checkInvariants(dup);
    // The duplicate goes first. If it shared blobs with the source, the later check on the source
    // would read freed memory.
    quicklistRelease(dup);

    // Appending takes the blob over whole as one new tail node of seven entries, despite fill 2,
    // and brings the total to 14. It is not freed here, since it now belongs to that node.
    quicklistAppendZiplist(ql, copy);
    EXPECT_EQ(ql->tail->count, 7u);
    EXPECT_EQ(ql->count, 14u);
    checkInvariants(ql, false); // an adopted ziplist keeps its size
    quicklistRelease(ql);
}

TEST(Quicklist, Bookmarks) {
    quicklist *ql = quicklistNew(1, 0);
    for (int i = 0; i < 3; i++) quicklistPushTail(ql, vp(std::to_string(i)), 1);
    auto ns = nodes(ql);
    // Create takes the address of ql so that it can replace the pointer, which means the list
    // should be reached through ql afterwards and not through an older copy.
    for (int i = 0; i < QUICKLIST_MAX_BOOKMARKS; i++)
        ASSERT_TRUE(quicklistBookmarkCreate(&ql, ("bm" + std::to_string(i)).c_str(), ns[0]));
    EXPECT_FALSE(quicklistBookmarkCreate(&ql, "one-too-many", ns[0]));
    // Moving a name that exists needs no free slot, so it succeeds although the table is full and
    // a new name was just refused.
    EXPECT_TRUE(quicklistBookmarkCreate(&ql, "bm3", ns[1])); // existing name: moved
    EXPECT_EQ(quicklistBookmarkFind(ql, "bm3"), ns[1]);
    EXPECT_EQ(quicklistBookmarkFind(ql, "missing"), nullptr);
    EXPECT_TRUE(quicklistBookmarkDelete(ql, "bm0"));
    EXPECT_FALSE(quicklistBookmarkDelete(ql, "bm0"));
    // Fifteen bookmarks less one gives 14; the second delete of the same name found nothing and
    // must not lower the count.
    EXPECT_EQ(ql->bookmark_count, 14u);
    EXPECT_TRUE(quicklistBookmarkCreate(&ql, "last", ns[2]));

    // Deleting a bookmarked node moves its bookmarks to the next node ...
    quicklistPopCustom(ql, QUICKLIST_HEAD, nullptr, nullptr, nullptr, nullptr);
    // The pop emptied and removed ns[0], so the bookmarks still on it must now point to ns[1].
    // Left as they were, they would refer to a freed node.
    EXPECT_EQ(quicklistBookmarkFind(ql, "bm1"), ns[1]);
    EXPECT_EQ(quicklistBookmarkFind(ql, "bm14"), ns[1]);
    // ... and removes them when it was the last node.
    quicklistPopCustom(ql, QUICKLIST_TAIL, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(quicklistBookmarkFind(ql, "last"), nullptr);
    // "last" had brought the count back to 15, and dropping it with its node makes it 14 again.
    EXPECT_EQ(ql->bookmark_count, 14u);
    quicklistBookmarksClear(ql);
    EXPECT_EQ(ql->bookmark_count, 0u);
    quicklistRelease(ql);
}

TEST(QuicklistDeathTest, CorruptCompressedNodePanics) {
    quicklist *ql = quicklistNew(1, 1);
    for (int i = 0; i < 5; i++) quicklistPushTail(ql, vp(compressible(i)), 200);
    quicklistNode *mid = ql->head->next->next;
    ASSERT_EQ(mid->encoding, QUICKLIST_NODE_ENCODING_LZF);
    // A back reference before any output is not a valid LZF stream.
    quicklistLZF *lzf = (quicklistLZF *)mid->zl;
    // In LZF a control byte of 32 or more starts a back reference, and 0xE0 is in that range.
    lzf->compressed[0] = (char)0xE0;
    quicklistEntry e;
    // The statement runs in a child process. The parent's list is not changed by it, so the same
    // node can be damaged in another way afterwards.
    EXPECT_DEATH(quicklistIndex(ql, 2, &e), "Corrupt quicklist node");
    // A stream that decodes but to fewer bytes than the node's ziplist.
    lzf->sz = 1;
    // Control byte 0 announces a run of one literal byte, so a stream this short can never yield
    // the node's full size.
    lzf->compressed[0] = 0;
    EXPECT_DEATH(quicklistIndex(ql, 2, &e), "Corrupt quicklist node");
    // The node is never handed on as a ziplist, so release it by hand.
    quicklistRelease(ql);
}

// A node adopted with a count its ziplist does not hold (a blob whose header
// lies, loaded without deep checks): walks from either end and from either
// kind of offset, and pops, end in the assertion instead of handing out
// fewer entries than the count promised or more than it allows for.
TEST(QuicklistDeathTest, NodeCountThatDisagreesWithItsZiplist) {
    // Starts at idx and runs to the end in the given direction. The entries themselves are
    // ignored, because what matters is whether the walk finishes.
    auto walk = [](quicklist *ql, int direction, long long idx) {
        quicklistIter *it = quicklistGetIteratorAtIdx(ql, direction, idx);
        quicklistEntry e;
        while (quicklistNext(it, &e)) {}
        quicklistReleaseIterator(it);
    };
    // The line number is matched as any digits, so edits to the source that move the assertion do
    // not break the test.
    const char *assertion = "quicklist.cpp:[0-9]+ '0' is not true";
    // With 1 the node promises an entry its ziplist lacks; with -1 the ziplist holds one more than
    // promised.
    for (int delta : {1, -1}) {
        SCOPED_TRACE(delta);
        // Sound nodes on both sides of the bad one, so that every walk below
        // crosses it whole.
        quicklist *ql = quicklistNew(-2, 0);
        quicklistPushTail(ql, vp("head"), 4);
        unsigned char *zl = ziplistNew();
        for (const char *v : {"a", "b", "c"}) zl = ziplistPush(zl, (unsigned char *)v, 1, ZIPLIST_TAIL);
        quicklistAppendZiplist(ql, zl);
        // Node and list counts are changed together, so the totals still agree and the mismatch is
        // purely between the node and its ziplist.
        ql->tail->count += delta;
        ql->count += delta;
        quicklistAppendZiplist(ql, ziplistPush(ziplistNew(), (unsigned char *)"tail", 4, ZIPLIST_TAIL));
        // n is 6 or 4 here. Index -n is the first entry and n - 1 the last, so these start where 0
        // and -1 do but with the offset of the opposite sign.
        long long n = (long long)ql->count;
        EXPECT_DEATH(walk(ql, AL_START_HEAD, 0), assertion);
        EXPECT_DEATH(walk(ql, AL_START_HEAD, -n), assertion);
        EXPECT_DEATH(walk(ql, AL_START_TAIL, -1), assertion);
        EXPECT_DEATH(walk(ql, AL_START_TAIL, n - 1), assertion);
        // Popping is tried only with the count too high, where the ziplist runs out of entries
        // before the count reaches zero.
        if (delta > 0) {
            EXPECT_DEATH(while (quicklistPop(ql, QUICKLIST_HEAD, nullptr, nullptr, nullptr)){}, assertion);
        }
        quicklistRelease(ql);
    }
    // The same walks over sound nodes, deleting as they go, never assert.
    quicklist *ql = quicklistNew(2, 0);
    for (int i = 0; i < 7; i++) quicklistPushTail(ql, vp(std::to_string(i)), 1);
    for (int direction : {AL_START_HEAD, AL_START_TAIL}) {
        // The non-negative starts count from the head and the negative ones from the tail, so both
        // kinds of offset are combined with both directions.
        for (long long idx : {0LL, 3LL, -1LL, -4LL}) {
            walk(ql, direction, idx);
            quicklistIter *it = quicklistGetIteratorAtIdx(ql, direction, idx);
            quicklistEntry e;
            int j = 0;
            while (quicklistNext(it, &e))
                if (j++ % 2 == 0) quicklistDelEntry(it, &e);
            quicklistReleaseIterator(it);
            // Refills the list to seven entries, since the deletions may have left too few for the
            // next start index, such as 3 or -4.
            for (int i = 0; i < 7 && ql->count < 7; i++) quicklistPushTail(ql, vp(std::to_string(i)), 1);
        }
    }
    quicklistRelease(ql);
}

// Random operations checked against a plain double-ended queue.
TEST(Quicklist, RandomOperationsMatchAModel) {
    struct Config {
        int fill, depth;
    } configs[] = {{3, 0}, {3, 1}, {-1, 2}, {1, 1}, {-2, 1}, {16, 3}};
    // The fixed seed makes a failing step come up again at the same point. The generator is shared
    // by the configurations, so changing one of them alters the sequences after it.
    std::mt19937 rng(99);
    for (const auto &cfg : configs) {
        SCOPED_TRACE(std::to_string(cfg.fill) + "/" + std::to_string(cfg.depth));
        quicklist *ql = quicklistNew(cfg.fill, cfg.depth);
        std::deque<std::string> model;
        // Mixes integers, runs of 0 to 299 lowercase letters and short runs of one capital letter.
        // These exercise integer storage, empty strings and compression, and the capitals give the
        // deletion step something to match.
        auto randomValue = [&]() {
            switch (rng() % 4) {
                // The cast comes before the subtraction because the generator's result is
                // unsigned, and smaller values would wrap instead of turning negative.
                case 0: return std::to_string((int)(rng() % 100000) - 50000);
                case 1: return std::string(rng() % 300, (char)('a' + rng() % 3));
                default: return std::string(1 + rng() % 40, (char)('A' + rng() % 26));
            }
        };
        for (int step = 0; step < 1500; step++) {
            int op = rng() % 10;
            std::string v = randomValue();
            // An empty model forces a push, so the branches below can take a remainder by its size
            // and expect a hit.
            if (op <= 2 || model.empty()) {
                if (rng() % 2) {
                    quicklistPushHead(ql, vp(v), v.size());
                    model.push_front(v);
                } else {
                    quicklistPushTail(ql, vp(v), v.size());
                    model.push_back(v);
                }
            } else if (op == 3) {
                unsigned char *data = nullptr;
                unsigned int sz = 0;
                long long lv = 0;
                bool head = rng() % 2;
                ASSERT_TRUE(quicklistPop(ql, head ? QUICKLIST_HEAD : QUICKLIST_TAIL, &data, &sz, &lv));
                // An empty string must come back with non-null data; otherwise it would be read as
                // the integer 0 and fail the comparison.
                std::string got = data ? std::string((char *)data, sz) : std::to_string(lv);
                zfree(data);
                ASSERT_EQ(got, head ? model.front() : model.back());
                if (head)
                    model.pop_front();
                else
                    model.pop_back();
            } else if (op == 4 || op == 5) {
                long idx = (long)(rng() % model.size());
                quicklistEntry e;
                bool backward = rng() % 2;
                // Subtracting the size gives the same entry counted from the tail: with ten
                // entries, index 3 becomes -7.
                ASSERT_TRUE(quicklistIndex(ql, backward ? idx - (long)model.size() : idx, &e));
                ASSERT_EQ(entryText(e), model[idx]);
                if (op == 4) {
                    quicklistInsertAfter(ql, &e, vp(v), v.size());
                    model.insert(model.begin() + idx + 1, v);
                } else {
                    quicklistInsertBefore(ql, &e, vp(v), v.size());
                    model.insert(model.begin() + idx, v);
                }
            } else if (op == 6) {
                long start = (long)(rng() % model.size());
                long cnt = 1 + rng() % 12;
                if (rng() % 2) start -= (long)model.size();
                // The start is inside the list and the count at least 1, so something is deleted
                // every time and 1 is the required result.
                ASSERT_EQ(quicklistDelRange(ql, start, cnt), 1);
                // Repeats the start and count rules for the model. With ten entries, start -3 and
                // count 12, s is 7 and end is min(10, 19) = 10, so three entries go.
                long s = start < 0 ? start + (long)model.size() : start;
                long end = std::min<long>((long)model.size(), s + cnt);
                model.erase(model.begin() + s, model.begin() + end);
            } else if (op == 7) {
                long idx = (long)(rng() % model.size());
                ASSERT_TRUE(quicklistReplaceAtIndex(ql, idx, vp(v), (int)v.size()));
                model[idx] = v;
            } else if (op == 8) {
                quicklistRotate(ql);
                if (model.size() > 1) {
                    model.push_front(model.back());
                    model.pop_back();
                }
            } else {
                // Delete matching entries through an iterator.
                char target = 'A' + rng() % 26;
                int dir = rng() % 2 ? AL_START_HEAD : AL_START_TAIL;
                quicklistIter *it = quicklistGetIterator(ql, dir);
                quicklistEntry e;
                // Integers have a null value and are skipped, and sz is tested before the first
                // byte is read because empty strings occur.
                while (quicklistNext(it, &e))
                    if (e.value && e.sz && e.value[0] == (unsigned char)target) quicklistDelEntry(it, &e);
                quicklistReleaseIterator(it);
                // Integers are text in the model, but they begin with a digit or a minus sign, so
                // they cannot match a capital letter and both sides drop the same entries.
                std::deque<std::string> kept;
                for (auto &s : model)
                    if (s.empty() || s[0] != target) kept.push_back(s);
                model = kept;
            }
            // The count is cheap enough to compare at each step. The full comparison reads the
            // whole list and runs every 50 steps, so a mismatch in content shows up some steps
            // after its cause.
            ASSERT_EQ(quicklistCount(ql), model.size()) << "step " << step << " op " << op;
            if (step % 50 == 0) {
                ASSERT_NO_FATAL_FAILURE(checkInvariants(ql));
                ASSERT_EQ(contents(ql), Strings(model.begin(), model.end()));
            }
        }
        // The last step is 1499, which is not a multiple of 50, so the final operations need this
        // check of their own.
        ASSERT_NO_FATAL_FAILURE(checkInvariants(ql));
        ASSERT_EQ(contents(ql), Strings(model.begin(), model.end()));
        quicklistRelease(ql);
    }
}

} // namespace

namespace {
// A lookup leaves its node decompressed for use; when deletions then make
// that node the head, finishing an iteration over it must not compress the
// head, which pushes and pops use directly.
TEST(Quicklist, NodeLeftInUseThatBecomesHeadStaysRaw) {
    // With fill 1 each value has its own node, so deleting two entries removes two nodes and the
    // third becomes the head.
    quicklist *ql = quicklistNew(1, 1);
    for (int i = 0; i < 5; i++) quicklistPushTail(ql, vp(compressible(i)), 200);
    quicklistEntry e;
    ASSERT_TRUE(quicklistIndex(ql, 2, &e)); // no compression step afterwards
    ASSERT_EQ(quicklistDelRange(ql, 0, 2), 1);
    ASSERT_EQ(ql->head, e.node);
    Strings expect = {compressible(2), compressible(3), compressible(4)};
    // This walk starts on the node still marked as in use and then leaves it, which is the moment
    // it could wrongly be compressed.
    EXPECT_EQ(contents(ql), expect);
    EXPECT_EQ(ql->head->encoding, QUICKLIST_NODE_ENCODING_RAW);
    quicklistPushHead(ql, vp(std::string("new")), 3);
    expect.insert(expect.begin(), "new");
    EXPECT_EQ(contents(ql), expect);
    checkInvariants(ql);
    quicklistRelease(ql);
}
} // namespace

namespace {
// A node decompressed for use whose recompression fails (its data no longer
// compresses) is no longer "in use". If it kept that mark, it could later
// become the head and be compressed by the next compression step, and the
// following head push would write into LZF bytes.
TEST(Quicklist, FailedRecompressionDoesNotLeaveTheNodeMarked) {
    // Fill -2 allows 8192 bytes, so two 3000-byte values fit in a node and a third does not. Six
    // values make three nodes, and depth 1 compresses the middle one.
    quicklist *ql = quicklistNew(-2, 1);
    std::string comp(3000, 'c');
    std::mt19937 rng(3);
    std::string noise(3000, 0), noise2(3000, 0);
    for (auto &c : noise) c = (char)rng();
    for (auto &c : noise2) c = (char)rng();
    for (int i = 0; i < 6; i++) quicklistPushTail(ql, vp(comp), comp.size());
    ASSERT_EQ(nodeCounts(ql), (std::vector<unsigned>{2, 2, 2}));
    quicklistNode *mid = ql->head->next;
    ASSERT_EQ(mid->encoding, QUICKLIST_NODE_ENCODING_LZF);
    quicklistEntry e;
    ASSERT_TRUE(quicklistIndex(ql, 2, &e)); // decompressed for use
    ASSERT_TRUE(quicklistReplaceAtIndex(ql, 2, vp(noise), (int)noise.size()));
    // Both entries of the node have to be replaced: after the first, the remaining run of one
    // letter would still compress well.
    ASSERT_TRUE(quicklistReplaceAtIndex(ql, 3, vp(noise2), (int)noise2.size()));
    EXPECT_EQ(mid->encoding, QUICKLIST_NODE_ENCODING_RAW);
    // The field recompress is the mark for a node decompressed for use, and it has to be cleared
    // even though the node stays raw.
    EXPECT_EQ(mid->recompress, 0u);
    // Make it the head, then give it compressible data again.
    quicklistDelRange(ql, 0, 2);
    ASSERT_EQ(ql->head, mid);
    // With one run of a single letter back in it, the node would compress again, so a leftover
    // mark would show in the next assertion.
    ASSERT_TRUE(quicklistReplaceAtIndex(ql, 0, vp(comp), (int)comp.size()));
    EXPECT_EQ(ql->head->encoding, QUICKLIST_NODE_ENCODING_RAW);
    // The head holds about 6000 bytes, so "x" fits and is written straight into its ziplist. That
    // needs plain ziplist bytes there.
    quicklistPushHead(ql, vp(std::string("x")), 1);
    EXPECT_EQ(contents(ql), (Strings{"x", comp, noise2, comp, comp}));
    checkInvariants(ql);
    quicklistRelease(ql);
}
} // namespace

namespace {
// A node counts its entries in 16 bits: an adopted ziplist with more entries
// than that is taken value by value instead of as one node.
TEST(Quicklist, AdoptingAHugeZiplistSplitsIt) {
    unsigned char *zl = ziplistNew();
    // The list is seeded with one entry and then doubled by merging it with a copy of itself. The
    // merge takes two separate blobs by address and leaves the result in zl, so each round needs a
    // new copy.
    zl = ziplistPush(zl, (unsigned char *)"7", 1, ZIPLIST_TAIL);
    for (int i = 0; i < 17; i++) { // 2^17 entries
        size_t n = ziplistBlobLen(zl);
        unsigned char *copy = (unsigned char *)zmalloc(n);
        memcpy(copy, zl, n);
        ziplistMerge(&zl, &copy);
    }
    // 2^17 is 131072, twice what 16 bits can count. The ziplist header's own count is 16 bits too,
    // so at this size the length is found by walking the entries.
    ASSERT_EQ(ziplistLen(zl), 131072u);
    quicklist *ql = quicklistNew(-2, 0);
    quicklistAppendZiplist(ql, zl);
    EXPECT_EQ(ql->count, 131072u);
    // A small integer takes two bytes in a ziplist, so a node limited to 8192 bytes holds fewer
    // than 4096 of them, and more than 30 nodes are needed.
    EXPECT_GT(ql->len, 1u);
    checkInvariants(ql);
    quicklistRelease(ql);
}
} // namespace
