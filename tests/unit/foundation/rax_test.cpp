/*
 * Exercises a radix tree that maps byte strings to pointers, checking its memory layout, node
 * splits and merges, iteration, random walks and behaviour when allocations fail. Expected shapes
 * are written as text and compared with a recursive picture of the real nodes, while a second
 * recursive walk checks structural rules and compares node and key counts with the tree's own
 * counters. Content checks go through the iterator and, for random workloads, through a std::map
 * driven by the same operations. Failure tests swap the library's allocation hooks for versions
 * that share one global countdown. The countdown must be set after the hooks are installed and
 * read before the guard that installed them is destroyed.
 */
#include "foundation/rax.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "foundation/zmalloc.h"

namespace {

// The result points into the string itself, so the string has to outlive the call that uses it.
// Callers pass the length separately, which lets keys hold zero bytes.
unsigned char *U(const std::string &s) { return (unsigned char *)s.data(); }

/* ---- Direct node inspection (the node layout is part of the contract) ---- */

size_t pad(size_t size) { return (8 - ((size + 4) % 8)) % 8; }

// Reads the i-th child pointer straight from the node's memory. The pointers follow the edge bytes
// and the padding, which rounds the 4-byte header plus the edges up to a multiple of 8: with 2
// edge bytes, 4 + 2 needs 2 more, so the first pointer sits 8 bytes from the node's start.
raxNode *child(raxNode *n, size_t i) {
    raxNode *c;
    memcpy(&c, n->data + n->size + pad(n->size) + 8 * i, sizeof(c));
    return c;
}

// In a compressed node size counts the bytes of the string, all leading to one child; in a normal
// node it counts edges, each with its own child. A leaf is a normal node of size 0.
size_t childCount(raxNode *n) { return n->iscompr ? 1 : n->size; }

// Compact picture of a subtree: "str" for a compressed node, [edges] for a
// normal one, * for a key, children after -> or in {}.
std::string dump(raxNode *n) {
    std::string data((char *)n->data, n->size);
    std::string out = n->iscompr ? "\"" + data + "\"" : "[" + data + "]";
    // The star belongs to the path that leads to the node, not to the bytes inside it. In "anni"
    // -> "bale"* the stored key is anni, and annibale is marked by the leaf further down.
    if (n->iskey) out += "*";
    if (n->iscompr) return out + " -> " + dump(child(n, 0));
    if (n->size == 1) return out + " -> " + dump(child(n, 0));
    if (n->size > 1) {
        out += " {";
        for (size_t i = 0; i < n->size; i++) out += (i ? ", " : "") + dump(child(n, i));
        out += "}";
    }
    return out;
}

// Totals for one walk, summed over the whole recursion, so each check has to start with a fresh
// object.
struct Stats {
    uint64_t nodes = 0, keys = 0;
};

// Checks the structural rules of every node below n. With canonical, no
// chain of non-key single-child nodes may be left unmerged.
void checkNode(rax *t, raxNode *n, bool canonical, Stats *st) {
    st->nodes++;
    if (n->iskey) st->keys++;
    // A one-byte string has to be stored as a normal node with one edge, which is why a lone edge
    // is drawn as [a] and not as "a".
    if (n->iscompr) { EXPECT_GE(n->size, 2u) << "compressed node shorter than 2 bytes"; }
    if (!n->iscompr) {
        // The strict comparison also rules out duplicate edges. The bytes compare as unsigned
        // values, so 0x80 sorts after every ASCII letter.
        for (size_t i = 1; i < n->size; i++) EXPECT_LT(n->data[i - 1], n->data[i]) << "edges not ascending";
    }
    // A node without children exists to mark the end of a key. The head is exempt because an empty
    // tree is a bare head that is not a key.
    if (childCount(n) == 0 && n != t->head) { EXPECT_TRUE(n->iskey) << "leaf that is not a key"; }
    // A value slot exists just for keys whose value is not NULL. A compressed non-key node "ab"
    // needs 4 + 2 + 2 + 8 = 16 bytes; a leaf key with a value needs 4 + 0 + 4 + 0 + 8 = 16.
    size_t len = 4 + n->size + pad(n->size) + 8 * childCount(n) + ((n->iskey && !n->isnull) ? 8 : 0);
    // The allocator may reserve more than was requested, so the block size is a lower-bound check
    // and not an equality.
    EXPECT_GE(zmalloc_size(n), len);
    // Two neighbours can be merged when neither is a key and each has a single child. A key in the
    // second node has to stay at a node boundary, since the key flag describes the path up to the
    // node's start.
    if (canonical && !n->iskey && childCount(n) == 1) {
        raxNode *c = child(n, 0);
        EXPECT_FALSE(!c->iskey && childCount(c) == 1) << "mergeable chain left: " << dump(n);
    }
    for (size_t i = 0; i < childCount(n); i++) checkNode(t, child(n, i), canonical, st);
}

// Pass canonical as false once a removal may have skipped its recompression: the counters and the
// node rules must still hold then, but unmerged chains are allowed.
void checkTree(rax *t, bool canonical = true) {
    Stats st;
    checkNode(t, t->head, canonical, &st);
    EXPECT_EQ(st.nodes, t->numnodes);
    EXPECT_EQ(st.keys, t->numele);
}

// Collects the pairs in iteration order, copying each key because the iterator reuses its key
// storage while stepping. Comparing the result with a sorted list therefore checks order as well
// as content.
std::vector<std::pair<std::string, void *>> contents(rax *t) {
    std::vector<std::pair<std::string, void *>> out;
    raxIterator it;
    raxStart(&it, t);
    raxSeek(&it, "^", nullptr, 0);
    while (raxNext(&it)) out.emplace_back(std::string((char *)it.key, it.key_len), it.data);
    raxStop(&it);
    return out;
}

// Each value is the address of the key's own literal, so a lookup can be checked by pointer and no
// value has to be freed.
rax *treeOf(std::initializer_list<const char *> keys) {
    rax *t = raxNew();
    for (const char *k : keys) raxInsert(t, (unsigned char *)k, strlen(k), (void *)k, nullptr);
    return t;
}

/* ---- Allocation failure injection ---- */

long fail_countdown = -1; // the allocation that sees 0 fails; -1 = never
long alloc_calls = 0;

// The countdown drops with each call, and the call that finds 0 fails and leaves it at -1.
// Starting from 2, two allocations succeed, the third returns null and later ones succeed again. A
// negative countdown after an operation that began at 0 or more therefore means the failure did
// happen.
void *failingMalloc(size_t size) {
    alloc_calls++;
    if (fail_countdown >= 0 && fail_countdown-- == 0) return nullptr;
    return ztrymalloc(size);
}
// Shares the countdown with failingMalloc, so failures are numbered over both kinds of call in the
// order they occur. On an injected failure the old block is left alone, as with a real failed
// realloc.
void *failingRealloc(void *p, size_t size) {
    alloc_calls++;
    if (fail_countdown >= 0 && fail_countdown-- == 0) return nullptr;
    return ztryrealloc(p, size);
}

// Installs the failing hooks for one scope and restores the normal ones on exit. Tests keep that
// scope tight around the operation under test, so that their own checks of the tree allocate
// normally.
struct FailingAllocator {
    FailingAllocator() {
        rax_malloc = failingMalloc;
        rax_realloc = failingRealloc;
        // Construction disarms the countdown, so a test sets its failure point after creating the
        // guard.
        fail_countdown = -1;
    }
    ~FailingAllocator() {
        rax_malloc = ztrymalloc;
        rax_realloc = ztryrealloc;
        // This also wipes the evidence that a failure fired, so tests that need to know read the
        // countdown before the scope closes.
        fail_countdown = -1;
    }
};

/* ---- Tests ---- */

TEST(Rax, EmptyTreeAndNodeLayout) {
    rax *t = raxNew();
    EXPECT_EQ(t->numnodes, 1u);
    EXPECT_EQ(raxSize(t), 0u);
    // A missing key gives a sentinel address and not NULL, because NULL is a legal stored value.
    EXPECT_EQ(raxFind(t, U("x"), 1), raxNotFound);
    EXPECT_EQ(raxFind(t, nullptr, 0), raxNotFound);
    EXPECT_STREQ((const char *)raxNotFound, "rax-not-found-pointer");

    raxInsert(t, U("ab"), 2, (void *)0x1234, nullptr);
    // Head: header (iscompr, size 2), "ab", 2 bytes padding, child pointer.
    unsigned char *h = (unsigned char *)t->head;
    uint32_t header;
    memcpy(&header, h, 4);
    // The header packs the flags into the low three bits and the size above them: 2 << 3 is 16,
    // plus 4 for a compressed node, giving 20.
    EXPECT_EQ(header, (2u << 3) | 4u);
    EXPECT_EQ(h[4], 'a');
    EXPECT_EQ(h[5], 'b');
    raxNode *leaf;
    memcpy(&leaf, h + 8, 8);
    // Leaf: header (iskey), 4 bytes padding, value pointer.
    memcpy(&header, leaf, 4);
    EXPECT_EQ(header, 1u);
    void *v;
    memcpy(&v, (unsigned char *)leaf + 8, 8);
    EXPECT_EQ(v, (void *)0x1234);
    raxFree(t);
}

// Keys go in one after another and the resulting shape is compared exactly. For annibale and
// annientare, the shared "anni" stays compressed, [be] branches, and each rest forms its own node
// plus a leaf, which makes 6 nodes. With ago just one byte is shared, so the first part becomes
// the normal node [a].
TEST(Rax, SplitsOfACompressedNode) {
    struct Case {
        std::vector<const char *> keys;
        std::string expect;
        uint64_t nodes;
    } cases[] = {
        {{"annibale"}, "\"annibale\" -> []*", 2},
        {{"annibale", "annientare"}, "\"anni\" -> [be] {\"ale\" -> []*, \"ntare\" -> []*}", 6},
        {{"annibale", "ago"}, "[a] -> [gn] {[o] -> []*, \"nibale\" -> []*}", 6},
        {{"annibale", "anni"}, "\"anni\" -> \"bale\"* -> []*", 3},
        {{"annibale", "bob"}, "[ab] {\"nnibale\" -> []*, \"ob\" -> []*}", 5},
        {{"annibale", ""}, "\"annibale\"* -> []*", 2},
        {{"foo", "foobar"}, "\"foo\" -> \"bar\"* -> []*", 3},
        {{"foobar", "footer"}, "\"foo\" -> [bt] {\"ar\" -> []*, \"er\" -> []*}", 6},
    };
    for (auto &c : cases) {
        rax *t = raxNew();
        for (const char *k : c.keys)
            EXPECT_EQ(raxInsert(t, (unsigned char *)k, strlen(k), (void *)k, nullptr), 1);
        EXPECT_EQ(dump(t->head), c.expect);
        EXPECT_EQ(t->numnodes, c.nodes) << c.expect;
        for (const char *k : c.keys) EXPECT_EQ(raxFind(t, (unsigned char *)k, strlen(k)), (void *)k);
        checkTree(t);
        raxFree(t);
    }
}

// Removing a key can leave a chain that has to be merged again. Without footer, the branch [bt]
// keeps just b, and "foo", "b" and "ar" join into "foobar". After abc goes from a, ab, abc and
// abcd nothing merges, because the node before the freed one still carries the key ab.
TEST(Rax, RemovalRecompresses) {
    struct Case {
        std::vector<const char *> keys;
        const char *remove;
        std::string expect;
    } cases[] = {
        {{"foo", "foobar"}, "foo", "\"foobar\" -> []*"},
        {{"foobar", "footer"}, "footer", "\"foobar\" -> []*"},
        {{"annibale", "annientare"}, "annientare", "\"annibale\" -> []*"},
        {{"annibale", "ago"}, "ago", "\"annibale\" -> []*"},
        {{"annibale", "anni"}, "anni", "\"annibale\" -> []*"},
        {{"a", "ab", "abc", "abcd"}, "abc", "[a] -> [b]* -> [c]* -> [d] -> []*"},
        {{"x", "xyz", "xyzzy"}, "xyz", "[x] -> \"yz\"* -> \"zy\" -> []*"},
        {{"x", "xy", "xyzzy"}, "xy", "[x] -> [y]* -> \"zzy\" -> []*"},
    };
    for (auto &c : cases) {
        rax *t = raxNew();
        for (const char *k : c.keys) raxInsert(t, (unsigned char *)k, strlen(k), (void *)k, nullptr);
        void *old = nullptr;
        EXPECT_EQ(raxRemove(t, (unsigned char *)c.remove, strlen(c.remove), &old), 1);
        EXPECT_EQ(old, (void *)c.remove);
        EXPECT_EQ(dump(t->head), c.expect) << c.remove;
        checkTree(t);
        raxFree(t);
    }
}

TEST(Rax, InsertFindRemoveSemantics) {
    rax *t = raxNew();
    void *old = (void *)1;

    // NULL values are stored without a value slot and found as NULL.
    EXPECT_EQ(raxInsert(t, U("k"), 1, nullptr, nullptr), 1);
    EXPECT_EQ(raxFind(t, U("k"), 1), nullptr);
    // The one-byte key makes the head a normal node, so its leaf can be inspected for the flag
    // that stands in for a value slot.
    EXPECT_TRUE(t->head->iscompr || child(t->head, 0)->isnull);

    // Try-insert keeps the value but hands it out; insert replaces it.
    EXPECT_EQ(raxTryInsert(t, U("k"), 1, (void *)7, &old), 0);
    // Insertion returns 0 both for a key that already exists and for a failed allocation; errno
    // tells them apart, being 0 here and ENOMEM there.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(old, nullptr);
    EXPECT_EQ(raxFind(t, U("k"), 1), nullptr);
    // Going from NULL to a real value makes the node gain a value slot, and the NULL insert
    // further down takes the opposite path.
    EXPECT_EQ(raxInsert(t, U("k"), 1, (void *)7, &old), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(raxFind(t, U("k"), 1), (void *)7);
    EXPECT_EQ(raxTryInsert(t, U("k"), 1, (void *)8, &old), 0);
    EXPECT_EQ(old, (void *)7);
    EXPECT_EQ(raxFind(t, U("k"), 1), (void *)7);
    EXPECT_EQ(raxInsert(t, U("k"), 1, nullptr, &old), 0);
    EXPECT_EQ(old, (void *)7);
    EXPECT_EQ(raxFind(t, U("k"), 1), nullptr);

    // The empty key lives in the head.
    EXPECT_EQ(raxInsert(t, U(""), 0, (void *)9, nullptr), 1);
    EXPECT_TRUE(t->head->iskey);
    EXPECT_EQ(raxFind(t, nullptr, 0), (void *)9);
    EXPECT_EQ(raxRemove(t, nullptr, 0, &old), 1);
    EXPECT_EQ(old, (void *)9);
    EXPECT_EQ(raxFind(t, nullptr, 0), raxNotFound);

    // A key ending inside a compressed node is absent.
    raxInsert(t, U("foobar"), 6, (void *)3, nullptr);
    EXPECT_EQ(raxRemove(t, U("foob"), 4, nullptr), 0);
    EXPECT_EQ(raxFind(t, U("foob"), 4), raxNotFound);
    EXPECT_EQ(raxFind(t, U("foobarx"), 7), raxNotFound);
    EXPECT_EQ(raxSize(t), 2u);

    EXPECT_EQ(raxRemove(t, U("k"), 1, nullptr), 1);
    EXPECT_EQ(raxRemove(t, U("k"), 1, nullptr), 0);
    EXPECT_EQ(raxRemove(t, U("foobar"), 6, nullptr), 1);
    EXPECT_EQ(t->numnodes, 1u);
    EXPECT_EQ(t->numele, 0u);
    raxFree(t);
}

TEST(Rax, LongKeysAndBinaryBytes) {
    rax *t = raxNew();
    std::string big(100000, 'x');
    // The explicit length keeps the zero bytes, which would otherwise end the literal at once.
    std::string bin("\x00\xff\x80\x00", 4);
    EXPECT_EQ(raxInsert(t, U(big), big.size(), (void *)1, nullptr), 1);
    EXPECT_EQ(raxInsert(t, U(bin), bin.size(), (void *)2, nullptr), 1);
    std::string big2 = big.substr(0, 50000) + "y";
    EXPECT_EQ(raxInsert(t, U(big2), big2.size(), (void *)3, nullptr), 1);
    EXPECT_EQ(raxFind(t, U(big), big.size()), (void *)1);
    EXPECT_EQ(raxFind(t, U(bin), bin.size()), (void *)2);
    auto c = contents(t); // keys longer than the iterator's inner buffer
    ASSERT_EQ(c.size(), 3u);
    // The binary key comes first because it starts with byte 0. The two long keys share 50000
    // bytes and then differ in x against y, so the full run of x precedes the shorter key.
    EXPECT_EQ(c[0].first, bin);
    EXPECT_EQ(c[1].first, big);
    EXPECT_EQ(c[2].first, big2);
    checkTree(t);
    for (auto &kv : c) EXPECT_EQ(raxRemove(t, U(kv.first), kv.first.size(), nullptr), 1);
    EXPECT_EQ(t->numnodes, 1u);
    raxFree(t);
}

void countValue(void *v) { (*(int *)v)++; }

TEST(Rax, FreeWithCallbackVisitsStoredValues) {
    rax *t = raxNew();
    int counter = 0;
    std::vector<std::string> keys = {"", "a", "ab", "abc", "b", "zzzz", "zzzy"};
    for (auto &k : keys) raxInsert(t, U(k), k.size(), &counter, nullptr);
    // The callback is expected to be skipped for a NULL value; countValue would dereference it.
    raxInsert(t, U("nullvalue"), 9, nullptr, nullptr);
    raxFreeWithCallback(t, countValue);
    EXPECT_EQ(counter, (int)keys.size());
}

TEST(Rax, IteratorEdgeCases) {
    rax *t = treeOf({"a", "ab", "b"});
    raxIterator it;
    raxStart(&it, t);
    EXPECT_EQ(raxNext(&it), 0); // not seeked: at EOF
    EXPECT_TRUE(raxEOF(&it));

    // A seek only positions the iterator: the first step afterwards, in either direction, returns
    // the element found and does not move past it.
    ASSERT_EQ(raxSeek(&it, ">=", U("a"), 1), 1);
    std::vector<std::string> got;
    while (raxNext(&it)) got.emplace_back((char *)it.key, it.key_len);
    // A step returns 0 at the end and also when memory runs out, so errno has to be 0 for this to
    // count as a normal end.
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "ab", "b"}));

    ASSERT_EQ(raxSeek(&it, "<", U("b"), 1), 1);
    ASSERT_EQ(raxNext(&it), 1);
    EXPECT_EQ(std::string((char *)it.key, it.key_len), "ab");
    ASSERT_EQ(raxPrev(&it), 1);
    EXPECT_EQ(std::string((char *)it.key, it.key_len), "a");

    // Seeking a key that is absent is still a valid seek and returns 1; the miss shows up at the
    // next step.
    ASSERT_EQ(raxSeek(&it, "=", U("abc"), 3), 1);
    EXPECT_EQ(raxNext(&it), 0);
    ASSERT_EQ(raxSeek(&it, ">", U("b"), 1), 1);
    EXPECT_EQ(raxNext(&it), 0);

    // The stale errno proves that the seek clears it. A bad operator thus gives 0 with errno 0,
    // while an allocation failure gives 0 with ENOMEM.
    errno = 5;
    EXPECT_EQ(raxSeek(&it, "!", U("a"), 1), 0);
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(raxSeek(&it, "", U("a"), 1), 0);

    // raxCompare: "==" is exact, a lone "=" is a syntax error.
    ASSERT_EQ(raxSeek(&it, "=", U("ab"), 2), 1);
    ASSERT_EQ(raxNext(&it), 1);
    // Each row compares the iterator's current key, ab, with the given key, in that order. So >
    // with aaz holds, because b beats a at the second byte even though aaz is longer.
    struct Cmp {
        const char *op, *key;
        int expect;
    } cmps[] = {
        {"==", "ab", 1}, {"==", "a", 0},  {"=", "ab", 0},  {">", "a", 1},  {">", "ab", 0},
        {">=", "ab", 1}, {"<", "abc", 1}, {"<", "b", 1},   {"<", "aa", 0}, {"<=", "ab", 1},
        {"<=", "a", 0},  {">", "aaz", 1}, {"x=", "ab", 0}, {"", "ab", 0},
    };
    for (auto &c : cmps)
        EXPECT_EQ(raxCompare(&it, c.op, (unsigned char *)c.key, strlen(c.key)), c.expect) << c.op << c.key;
    raxStop(&it);
    raxFree(t);

    // Empty tree: "^" and "$" succeed at EOF.
    t = raxNew();
    raxStart(&it, t);
    EXPECT_EQ(raxSeek(&it, "^", nullptr, 0), 1);
    EXPECT_TRUE(raxEOF(&it));
    EXPECT_EQ(raxSeek(&it, "$", nullptr, 0), 1);
    EXPECT_TRUE(raxEOF(&it));
    EXPECT_EQ(raxNext(&it), 0);
    raxStop(&it);
    raxFree(t);

    // "<" foo with f and foobar: f is the key of the compressed node oobar.
    t = treeOf({"f", "foobar"});
    EXPECT_EQ(dump(t->head), "[f] -> \"oobar\"* -> []*");
    raxStart(&it, t);
    ASSERT_EQ(raxSeek(&it, "<", U("foo"), 3), 1);
    ASSERT_EQ(raxNext(&it), 1);
    EXPECT_EQ(std::string((char *)it.key, it.key_len), "f");
    // The data has to come from the node that holds f, not from the leaf of foobar that the seek
    // passed near.
    EXPECT_EQ(it.data, raxFind(t, U("f"), 1));
    raxStop(&it);
    raxFree(t);
}

int cb_calls = 0;
int countingNodeCb(raxNode **) {
    cb_calls++;
    return 0;
}

TEST(Rax, NodeCallbackSeesForwardSteps) {
    rax *t = treeOf({"a", "b", "c"});
    raxIterator it;
    raxStart(&it, t);
    // The callback is set after raxStart, which initialises the iterator, and before the seek, so
    // the nodes visited from then on are reported.
    it.node_cb = countingNodeCb;
    raxSeek(&it, "^", nullptr, 0);
    int n = 0;
    while (raxNext(&it)) n++;
    EXPECT_EQ(n, 3);
    // This is a lower bound because nodes that are not keys may be reported too.
    EXPECT_GE(cb_calls, 3);
    raxStop(&it);
    raxFree(t);
}

// Random operations and seeks checked against std::map.
TEST(Rax, DifferentialAgainstStdMap) {
    // The fixed seed makes a failing run repeatable. std::map is a fair reference for order, since
    // std::string also compares its characters as unsigned bytes.
    std::mt19937_64 rng(1234);
    std::map<std::string, void *> ref;
    rax *t = raxNew();

    auto randomKey = [&]() {
        std::string k;
        switch (rng() % 10) {
            case 0: { // long keys sharing a prefix
                k = std::string(130 + rng() % 40, 'p');
                k += (char)('a' + rng() % 3);
                break;
            }
            case 1: { // any bytes
                size_t n = rng() % 4;
                for (size_t i = 0; i < n; i++) k += (char)(rng() % 256);
                break;
            }
            default: { // dense prefixes over a small alphabet
                size_t n = rng() % 9;
                for (size_t i = 0; i < n; i++) k += "abc"[rng() % 3];
            }
        }
        return k;
    };

    // One iterator serves all rounds. Each round changes the tree first and then seeks afresh, so
    // the iterator never steps on from a position taken before a change.
    raxIterator it;
    raxStart(&it, t);
    const char *ops[] = {"^", "$", "=", ">", ">=", "<", "<="};
    for (int round = 0; round < 30000; round++) {
        std::string k = randomKey();
        unsigned op = rng() % 10;
        if (op < 5) {
            // About one value in eight is NULL, and setting the low bit keeps the others from
            // being NULL by chance.
            void *v = rng() % 8 ? (void *)(uintptr_t)(rng() | 1) : nullptr;
            void *old = (void *)0xdead;
            bool existed = ref.count(k);
            void *prev = existed ? ref[k] : nullptr;
            bool tryonly = rng() % 4 == 0;
            int r =
                tryonly ? raxTryInsert(t, U(k), k.size(), v, &old) : raxInsert(t, U(k), k.size(), v, &old);
            ASSERT_EQ(r, existed ? 0 : 1);
            if (existed) {
                EXPECT_EQ(old, prev);
                EXPECT_EQ(errno, 0);
            }
            // A try-insert on an existing key must leave the old value, so that is the one case in
            // which the reference is not updated.
            if (!existed || !tryonly) ref[k] = v;
        } else if (op < 8) {
            void *old = (void *)0xdead;
            auto found = ref.find(k);
            int r = raxRemove(t, U(k), k.size(), &old);
            ASSERT_EQ(r, found != ref.end() ? 1 : 0);
            if (found != ref.end()) {
                EXPECT_EQ(old, found->second);
                ref.erase(found);
            }
        } else {
            void *v = raxFind(t, U(k), k.size());
            auto found = ref.find(k);
            if (found == ref.end())
                ASSERT_EQ(v, raxNotFound);
            else
                ASSERT_EQ(v, found->second);
        }
        ASSERT_EQ(raxSize(t), ref.size());

        // A seek with a random operator, then a few steps either way.
        const char *sop = ops[rng() % 7];
        // Half of the seeks use a stored key, so that exact matches are common; the others are
        // mostly near misses or prefixes.
        std::string sk =
            rng() % 2 && !ref.empty() ? std::next(ref.begin(), rng() % ref.size())->first : randomKey();
        ASSERT_EQ(raxSeek(&it, sop, U(sk), sk.size()), 1);
        // In the reference, end() stands for an iterator at EOF, whichever side it ran off.
        auto pos = ref.end();
        if (!strcmp(sop, "^"))
            pos = ref.begin();
        else if (!strcmp(sop, "$"))
            pos = ref.empty() ? ref.end() : std::prev(ref.end());
        else if (!strcmp(sop, "="))
            pos = ref.find(sk);
        else if (!strcmp(sop, ">"))
            pos = ref.upper_bound(sk);
        else if (!strcmp(sop, ">="))
            pos = ref.lower_bound(sk);
        else {
            // The largest key below sk is the one before lower_bound, and the largest at or below
            // it is the one before upper_bound. With keys a and c, < c gives a and <= c gives c. A
            // bound at begin() means that no such key exists.
            auto b = !strcmp(sop, "<") ? ref.lower_bound(sk) : ref.upper_bound(sk);
            pos = b == ref.begin() ? ref.end() : std::prev(b);
        }
        bool forward = rng() % 2;
        int r = forward ? raxNext(&it) : raxPrev(&it);
        if (pos == ref.end()) {
            ASSERT_EQ(r, 0) << "op " << sop << " key " << sk;
            continue;
        }
        ASSERT_EQ(r, 1) << "op " << sop << " key " << sk;
        ASSERT_EQ(std::string((char *)it.key, it.key_len), pos->first) << "op " << sop << " key " << sk;
        ASSERT_EQ(it.data, pos->second);
        // Mixed directions check that the iterator can turn round at any element. pos is a real
        // element whenever an iteration starts, because reaching either end breaks out of the
        // loop.
        for (int s = 0; s < 4; s++) {
            forward = rng() % 2;
            if (forward) {
                ++pos;
                r = raxNext(&it);
            } else {
                r = raxPrev(&it);
                pos = pos == ref.begin() ? ref.end() : std::prev(pos);
            }
            if (pos == ref.end()) {
                ASSERT_EQ(r, 0);
                ASSERT_EQ(errno, 0);
                break;
            }
            ASSERT_EQ(r, 1);
            ASSERT_EQ(std::string((char *)it.key, it.key_len), pos->first);
            ASSERT_EQ(it.data, pos->second);
        }
        // The full structural check visits the whole tree, so it runs on a sample of the rounds.
        if (round % 2000 == 0) checkTree(t);
    }
    raxStop(&it);

    // Whole-tree walks in both directions.
    std::vector<std::pair<std::string, void *>> want(ref.begin(), ref.end());
    EXPECT_EQ(contents(t), want);
    raxStart(&it, t);
    raxSeek(&it, "$", nullptr, 0);
    // Adding at the front turns the backward walk into ascending order, ready for a direct
    // comparison.
    std::vector<std::pair<std::string, void *>> back;
    while (raxPrev(&it)) back.emplace(back.begin(), std::string((char *)it.key, it.key_len), it.data);
    raxStop(&it);
    EXPECT_EQ(back, want);
    checkTree(t);

    // Removing every key leaves the bare head.
    std::vector<std::string> keys;
    for (auto &kv : ref) keys.push_back(kv.first);
    // The random order makes merges happen all over the tree and not just at one edge.
    std::shuffle(keys.begin(), keys.end(), rng);
    for (auto &k : keys) ASSERT_EQ(raxRemove(t, U(k), k.size(), nullptr), 1);
    EXPECT_EQ(t->numele, 0u);
    EXPECT_EQ(t->numnodes, 1u);
    EXPECT_EQ(dump(t->head), "[]");
    raxFree(t);
}

// Paths deeper than the walk stack's inner slots, and iteration over them.
TEST(Rax, DeepPaths) {
    rax *t = raxNew();
    std::vector<std::string> keys;
    // Since every run of a's is itself a key, no bytes can be compressed and the path grows by one
    // node per byte, 100 deep.
    for (int i = 1; i <= 100; i++) keys.push_back(std::string(i, 'a'));
    for (int i = 1; i <= 100; i += 7) keys.push_back(std::string(i, 'a') + "b");
    for (auto &k : keys) raxInsert(t, U(k), k.size(), nullptr, nullptr);
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> got;
    for (auto &kv : contents(t)) got.push_back(kv.first);
    EXPECT_EQ(got, keys);

    raxIterator it;
    raxStart(&it, t);
    // The first key is stored and the other two are not, so both seeks have to find neighbours
    // from deep in the tree. For 60 a's plus b, the next key is 57 a's plus b, and the one before
    // is 64 a's plus b, a longer key on the deeper side.
    for (std::string k : {std::string(60, 'a'), std::string(60, 'a') + "b", std::string(58, 'a') + "c"}) {
        auto lb = std::lower_bound(keys.begin(), keys.end(), k);
        ASSERT_EQ(raxSeek(&it, "<", U(k), k.size()), 1);
        ASSERT_EQ(raxNext(&it), 1);
        EXPECT_EQ(std::string((char *)it.key, it.key_len), *std::prev(lb));
        ASSERT_EQ(raxSeek(&it, ">=", U(k), k.size()), 1);
        if (lb == keys.end()) {
            EXPECT_EQ(raxNext(&it), 0);
        } else {
            ASSERT_EQ(raxNext(&it), 1);
            EXPECT_EQ(std::string((char *)it.key, it.key_len), *lb);
        }
    }
    raxStop(&it);

    for (auto &key : keys) ASSERT_EQ(raxRemove(t, U(key), key.size(), nullptr), 1);
    EXPECT_EQ(t->numnodes, 1u);
    raxFree(t);
}

// Every allocation of an insertion is made to fail in turn: each failure
// reports ENOMEM and leaves the same keys and values, in a sound tree.
TEST(Rax, AllocationFailureLeavesContentsUnchanged) {
    std::mt19937_64 rng(99);
    rax *t = raxNew();
    std::map<std::string, void *> ref;
    long failures = 0;
    // This flag stays set once raised, because a chain left unmerged can remain in the tree
    // through later rounds.
    bool merge_skipped = false; // a removal lost its recompression
    for (int round = 0; round < 400; round++) {
        std::string k;
        size_t n = rng() % 10;
        for (size_t i = 0; i < n; i++) k += "abcd"[rng() % 4];
        if (rng() % 20 == 0) k = std::string(40 + rng() % 10, 'd') + k; // deep / long
        void *v = rng() % 5 ? (void *)(uintptr_t)(round * 2 + 1) : nullptr;
        bool removal = ref.count(k) && rng() % 3 == 0;
        std::vector<std::pair<std::string, void *>> before(ref.begin(), ref.end());
        // The failure point moves on by one per try until the insertion gets through. If it needs
        // three allocations, tries 0, 1 and 2 fail and try 3 ends with the countdown at 0, which
        // is not negative and so counts as no failure. Retrying makes sense because a failed
        // insertion must leave the tree as it was.
        for (long failat = 0;; failat++) {
            int r;
            bool failed;
            {
                FailingAllocator fa;
                fail_countdown = failat;
                errno = 0;
                r = removal ? raxRemove(t, U(k), k.size(), nullptr)
                            : raxInsert(t, U(k), k.size(), v, nullptr);
                failed = fail_countdown < 0;
            }
            if (removal) {
                // Failures only cost recompression: the key is removed.
                ASSERT_EQ(r, 1);
                if (failed) merge_skipped = true;
                checkTree(t, !merge_skipped);
                // A removal gets one try, with its first allocation failing, because the key is
                // gone afterwards.
                break;
            }
            // The return value alone cannot end the loop: replacing an existing value also returns
            // 0, and there the unfired countdown shows that the call succeeded.
            if (!failed || r == 1) break;
            failures++;
            ASSERT_EQ(errno, ENOMEM);
            ASSERT_EQ(contents(t), before) << "failure at allocation " << failat << " inserting " << k;
            checkTree(t, !merge_skipped);
        }
        if (removal)
            ref.erase(k);
        else
            ref[k] = v;
        std::vector<std::pair<std::string, void *>> now(ref.begin(), ref.end());
        ASSERT_EQ(contents(t), now);
    }
    // Guards against a test that passes because the injection hardly ever fired.
    EXPECT_GT(failures, 100);
    for (auto &kv : ref) ASSERT_EQ(raxRemove(t, U(kv.first), kv.first.size(), nullptr), 1);
    EXPECT_EQ(t->numnodes, 1u);
    raxFree(t);
}

// Each allocation of an insertion fails in turn. The tree must come back
// node for node, except when a compressed node that is itself a key had to
// be split: its first part then stays a separate node (recompression never
// merges a chain into a key node), with the same keys and values.
TEST(Rax, FailedInsertRestoresTheTree) {
    struct Case {
        std::vector<const char *> keys;
        const char *insert;
        bool exact;
    } cases[] = {
        {{"annibale"}, "annientare", true},        // split inside a compressed node
        {{"annibale"}, "ago", true},               // split after one byte
        {{"annibale"}, "bob", true},               // split at the first byte
        {{"annibale"}, "annibalexyz", true},       // below a leaf key
        {{"abc", "abd"}, "abdxyz", true},          // leaf key compressed
        {{"abc", "abd"}, "abe", true},             // new edge in a normal node
        {{"abc", "abd"}, "abef", true},            // new edge, then a child
        {{"annibale", "anni"}, "annibxyz", false}, // split of a key node
        {{"", "xyz"}, "abc", false},               // split of the head holding a key
    };
    for (auto &c : cases) {
        rax *t = raxNew();
        for (const char *k : c.keys) raxInsert(t, (unsigned char *)k, strlen(k), (void *)k, nullptr);
        auto before = contents(t);
        std::string shape = dump(t->head);
        uint64_t nodes = t->numnodes;
        int failures = 0;
        // The same tree is used for all failure points of a case, so damage left by one failed
        // insertion would also show in the next try.
        for (long failat = 0;; failat++) {
            int r;
            bool failed;
            {
                FailingAllocator fa;
                fail_countdown = failat;
                r = raxInsert(t, (unsigned char *)c.insert, strlen(c.insert), (void *)1, nullptr);
                failed = fail_countdown < 0;
            }
            if (!failed) {
                EXPECT_EQ(r, 1);
                break;
            }
            failures++;
            EXPECT_EQ(r, 0);
            EXPECT_EQ(errno, ENOMEM);
            EXPECT_EQ(contents(t), before) << c.insert << " failing at " << failat;
            // The strict form holds even for the inexact cases. If annibxyz fails after splitting
            // "bale"*, the leftover [b]* is a key node, and the merge rule does not apply to key
            // nodes.
            checkTree(t);
            if (c.exact) {
                EXPECT_EQ(dump(t->head), shape) << c.insert << " failing at " << failat;
                EXPECT_EQ(t->numnodes, nodes);
            }
        }
        EXPECT_GE(failures, 1) << c.insert;
        EXPECT_NE(raxFind(t, (unsigned char *)c.insert, strlen(c.insert)), raxNotFound);
        raxFree(t);
    }
}

// A removal whose walk stack cannot grow still removes the key and keeps
// the tree sound.
TEST(Rax, RemovalWhenTheWalkStackCannotGrow) {
    rax *t = raxNew();
    std::vector<std::string> keys;
    // Each prefix is a key, so the removals below cannot create a mergeable chain, and the strict
    // tree check holds even without a complete walk stack.
    for (int i = 1; i <= 50; i++) keys.push_back(std::string(i, 'a'));
    keys.push_back(std::string(50, 'a') + "bcd");
    for (auto &k : keys) raxInsert(t, U(k), k.size(), nullptr, nullptr);
    std::string victim = std::string(50, 'a') + "bcd";
    {
        FailingAllocator fa;
        fail_countdown = 0; // the stack's first growth fails
        EXPECT_EQ(raxRemove(t, U(victim), victim.size(), nullptr), 1);
    }
    keys.pop_back();
    EXPECT_EQ(raxFind(t, U(victim), victim.size()), raxNotFound);
    checkTree(t);
    {
        FailingAllocator fa;
        fail_countdown = 0;
        // The second removal targets the run of 50 a's, now the deepest leaf, so the stack has to
        // grow again and fails again.
        std::string k = keys.back();
        EXPECT_EQ(raxRemove(t, U(k), k.size(), nullptr), 1);
        keys.pop_back();
    }
    checkTree(t);
    for (auto &k : keys) ASSERT_EQ(raxRemove(t, U(k), k.size(), nullptr), 1);
    EXPECT_EQ(t->numnodes, 1u);
    raxFree(t);
}

TEST(Rax, IteratorOutOfMemoryIsReportedAndRecoverable) {
    rax *t = raxNew();
    std::vector<std::string> keys;
    for (int i = 1; i <= 60; i++) keys.push_back(std::string(i, 'q'));
    for (auto &k : keys) raxInsert(t, U(k), k.size(), nullptr, nullptr);
    raxIterator it;
    raxStart(&it, t);
    std::string deep(60, 'q');
    {
        FailingAllocator fa;
        fail_countdown = 0; // the stack cannot grow past its inner slots
        EXPECT_EQ(raxSeek(&it, ">=", U(deep), deep.size()), 0);
    }
    // The next seek starts afresh.
    ASSERT_EQ(raxSeek(&it, ">=", U(deep), deep.size()), 1);
    ASSERT_EQ(raxNext(&it), 1);
    EXPECT_EQ(std::string((char *)it.key, it.key_len), deep);
    raxStop(&it);

    // A fresh iterator whose stack must grow while stepping.
    raxStart(&it, t);
    // The seek to the first key runs with normal allocation, so the failure falls in the steps
    // that descend from there.
    ASSERT_EQ(raxSeek(&it, "^", nullptr, 0), 1);
    {
        FailingAllocator fa;
        fail_countdown = 0;
        int n = 0;
        while (raxNext(&it)) n++;
        // Without this check, an iteration cut short would look like a normal end of the tree.
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_LT(n, 60);
    }
    raxStop(&it);
    raxFree(t);
}

TEST(Rax, RandomWalk) {
    rax *t = raxNew();
    raxIterator it;
    raxStart(&it, t);
    EXPECT_EQ(raxRandomWalk(&it, 0), 0); // empty tree
    EXPECT_TRUE(raxEOF(&it));

    // Only the empty key: the head cannot move anywhere.
    raxInsert(t, nullptr, 0, (void *)5, nullptr);
    raxSeek(&it, "^", nullptr, 0);
    EXPECT_EQ(raxRandomWalk(&it, 0), 1);
    EXPECT_EQ(it.key_len, 0u);
    EXPECT_EQ(it.data, (void *)5);
    EXPECT_EQ(raxRandomWalk(&it, 3), 1);

    // The set includes the empty key, a prefix chain and a branch, so the walk has to be able to
    // stop at the head, at inner keys and at leaves. Inserting the empty key again replaces its
    // earlier value.
    std::set<std::string> keys = {"", "a", "b", "abc", "abd", "zz", "zzz"};
    for (auto &k : keys) raxInsert(t, U(k), k.size(), nullptr, nullptr);
    std::set<std::string> seen;
    // The tree has changed since the last walk, so the iterator gets a fresh position before it
    // moves.
    raxSeek(&it, "^", nullptr, 0);
    for (int i = 0; i < 2000; i++) {
        ASSERT_EQ(raxRandomWalk(&it, 0), 1);
        std::string k((char *)it.key, it.key_len);
        ASSERT_EQ(keys.count(k), 1u) << k;
        seen.insert(k);
    }
    EXPECT_EQ(seen, keys);

    // After a failed "=" seek (EOF) the walk starts again from the head.
    raxSeek(&it, "=", U("nope"), 4);
    EXPECT_EQ(raxRandomWalk(&it, 0), 1);
    EXPECT_EQ(keys.count(std::string((char *)it.key, it.key_len)), 1u);
    raxStop(&it);
    raxFree(t);
}

TEST(Rax, BrokenInvariantsUseTheLibraryAssert) {
    rax *t = treeOf({"a"});
    // The tree has two nodes, the head and a leaf, so with the count raised to 3 one is left over
    // after both are freed.
    t->numnodes++; // a miscount is caught when the tree is freed
    // The statement runs in a child process, so this process still owns an intact tree and has to
    // restore the count before the real free.
    EXPECT_DEATH(raxFree(t), "rax->numnodes == 0");
    t->numnodes--;
    raxFree(t);
}

} // namespace
