// Validation of stream parts from outside: hand-made node listpacks (good
// ones, and ones broken in each way the readers would trip over), nodes the
// stream layer wrote itself, and consumer groups with broken ownership.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/encodings/listpack.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"
#include "unit/server_fixture.h"

namespace {

// A listpack of the given elements (decimal texts become integers).
std::string blob(const std::vector<std::string> &elements) {
    unsigned char *lp = lpNew(0);
    for (auto &e : elements) lp = lpAppend(lp, (unsigned char *)e.data(), (uint32_t)e.size());
    std::string out((char *)lp, lpBytes(lp));
    lpFree(lp);
    return out;
}

int validate(std::string b, int deep = 1) {
    return streamValidateListpackIntegrity((unsigned char *)b.data(), b.size(), deep);
}

// Iterates a node (under key 0-0 of a stream of its own) forwards and
// backwards, reading every field.
void walkNode(const std::string &b) {
    stream *s = streamNew();
    unsigned char *lp = (unsigned char *)zmalloc(b.size());
    memcpy(lp, b.data(), b.size());
    unsigned char key[16] = {0};
    raxInsert(s->rax, key, 16, lp, NULL);
    for (int rev = 0; rev <= 1; rev++) {
        streamIterator si;
        streamIteratorStart(&si, s, NULL, NULL, rev);
        streamID id;
        int64_t numfields;
        while (streamIteratorGetID(&si, &id, &numfields)) {
            while (numfields--) {
                unsigned char *f, *v;
                int64_t fl, vl;
                streamIteratorGetField(&si, &f, &v, &fl, &vl);
            }
        }
        streamIteratorStop(&si);
    }
    freeStream(s);
}

// Master fields a, b; entries 1 (SAMEFIELDS), 2 (own fields), 3 (SAMEFIELDS,
// flagged deleted).
std::vector<std::string> goodNode() {
    return {"2", "1", "2", "a", "b", "0",      // master
            "2", "0", "0", "x", "y", "5",      // same fields
            "0", "0", "1", "1", "c", "z", "6", // own fields
            "3", "0", "2", "v", "w", "5"};     // deleted
}

void setDefaults() {
    server.hz = CONFIG_DEFAULT_HZ;
    server.maxmemory = 0;
    server.stream_node_max_bytes = 4096;
    server.stream_node_max_entries = 5;
}

// Options at the values the stream tests assume; back at tear-down.
class StreamValidate : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        setDefaults();
    }
};

TEST_F(StreamValidate, HandMadeNodes) {
    struct Case {
        const char *name;
        std::vector<std::string> elements;
        int valid;
    };
    auto with = [](size_t pos, std::string v) {
        auto e = goodNode();
        e[pos] = v;
        return e;
    };
    auto without = [](size_t pos) {
        auto e = goodNode();
        e.erase(e.begin() + (long)pos);
        return e;
    };
    auto plus = [](std::string v) {
        auto e = goodNode();
        e.push_back(v);
        return e;
    };
    std::vector<Case> cases = {
        {"good", goodNode(), 1},
        {"all samefields", {"2", "0", "1", "f", "0", "2", "0", "0", "v", "4", "2", "1", "0", "w", "4"}, 1},
        {"no fields at all", {"1", "0", "0", "0", "2", "0", "0", "3"}, 1},
        {"last lp-count off by one", with(24, "6"), 0},
        {"own-fields lp-count off by one", with(18, "7"), 0},
        {"trailing element", plus("0"), 0},
        {"terminator not zero", with(5, "1"), 0},
        {"terminator a string", with(5, "zero"), 0},
        {"count a string", with(0, "two"), 0},
        {"negative count", with(0, "-1"), 0},
        {"negative deleted", with(1, "-1"), 0},
        {"negative master fields", with(2, "-2"), 0},
        {"negative entry fields", with(15, "-1"), 0},
        {"flags a string", with(6, "same"), 0},
        {"ms-delta a string", with(7, "x"), 0},
        {"seq-delta a string", with(8, "x"), 0},
        {"one entry too few", {"2", "1", "2", "a", "b", "0", "2", "0", "0", "x", "y", "5"}, 0},
        {"count disagrees with flags", with(19, "2"), 0},
        {"deleted disagrees with flags",
         {"1", "2", "2", "a", "b", "0", "2", "0", "0", "x", "y", "5", "0",
          "0", "1", "1", "c", "z", "6", "3", "0", "2", "v", "w", "5"},
         0},
        {"more entries than counted", with(0, "3"), 0},
        {"truncated entry", without(24), 0},
        {"huge field count", with(15, "9223372036854775807"), 0},
        {"huge master field count", with(2, "4611686018427387904"), 0},
        {"empty", {}, 0},
    };
    for (auto &tc : cases) { EXPECT_EQ(validate(blob(tc.elements)), tc.valid) << tc.name; }
    // Without the deep flag only the header counts.
    EXPECT_EQ(validate(blob(with(24, "6")), 0), 1);
}

TEST_F(StreamValidate, BrokenBytes) {
    std::string good = blob(goodNode());
    ASSERT_EQ(validate(good), 1);
    // Wrong total, missing terminator, short blob: refused even shallow.
    std::string b = good;
    b[0]++;
    EXPECT_EQ(validate(b, 0), 0);
    b = good;
    b.back() = 0;
    EXPECT_EQ(validate(b, 0), 0);
    EXPECT_EQ(validate(good.substr(0, 5), 0), 0);
    // Any single byte changed inside the elements: the validator never
    // reads outside the blob, and whatever it accepts the iterator walks in
    // both directions without tripping an assertion.
    int accepted = 0;
    for (size_t i = LP_HDR_SIZE; i + 1 < good.size(); i++) {
        for (int delta : {1, 0x40, 0x80}) {
            b = good;
            b[i] = (char)(b[i] + delta);
            if (!validate(b)) continue;
            accepted++;
            walkNode(b);
        }
    }
    EXPECT_GT(accepted, 0); // changed values that keep the structure
}

// Every node the stream layer writes validates, through appends, deletions
// and trims.
TEST_F(StreamValidate, NodesWrittenByTheStreamLayer) {
    stream *s = streamNew();
    const char *fieldsets[][4] = {{"a", "1", "b", "2"}, {"b", "2", "a", "1"}, {"a", "1", "c", "33333"}};
    for (uint64_t i = 1; i <= 40; i++) {
        std::vector<robj *> argv;
        for (const char *f : fieldsets[i % 3]) argv.push_back(createStringObject(f, strlen(f)));
        streamID id = {i, i};
        ASSERT_EQ(streamAppendItem(s, argv.data(), 2, NULL, &id), C_OK);
        for (robj *o : argv) decrRefCount(o);
        if (i % 4 == 0) {
            streamID del = {i - 1, i - 1};
            streamDeleteItem(s, &del);
        }
    }
    streamTrimByLength(s, 22, 0);
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    int nodes = 0;
    while (raxNext(&ri)) {
        unsigned char *lp = (unsigned char *)ri.data;
        EXPECT_EQ(streamValidateListpackIntegrity(lp, lpBytes(lp), 1), 1) << nodes;
        nodes++;
    }
    raxStop(&ri);
    EXPECT_GT(nodes, 3);
    freeStream(s);
}

// A stream of hand-made nodes, each a goodNode() under key ms-0 (entries
// ms-0, ms-1 and ms-2, the last flagged deleted), unless elements are given.
struct NodeSpec {
    uint64_t ms;
    std::vector<std::string> elements;
};

stream *streamOf(const std::vector<NodeSpec> &nodes, uint64_t length, streamID last_id) {
    stream *s = streamNew();
    for (const NodeSpec &n : nodes) {
        std::string b = blob(n.elements.empty() ? goodNode() : n.elements);
        unsigned char *lp = (unsigned char *)zmalloc(b.size());
        memcpy(lp, b.data(), b.size());
        streamID key = {n.ms, 0};
        unsigned char raw[16];
        streamEncodeID(raw, &key);
        raxInsert(s->rax, raw, 16, lp, NULL);
    }
    s->length = length;
    s->last_id = last_id;
    return s;
}

// The length and the IDs must agree with the entries: the readers trust
// them (a length with no entry behind it ends the process at the first
// read; a last ID below an entry lets XADD append out of order).
TEST_F(StreamValidate, LengthAndIdsAgainstTheEntries) {
    auto with = [](size_t pos, std::string v) {
        auto e = goodNode();
        e[pos] = v;
        return e;
    };
    struct Case {
        const char *name;
        std::vector<NodeSpec> nodes;
        uint64_t length;
        streamID last_id;
        int valid;
    };
    std::vector<Case> cases = {
        {"one node", {{1, {}}}, 2, {1, 2}, 1},
        {"last id beyond the entries", {{1, {}}}, 2, {9, 0}, 1},
        {"two nodes", {{1, {}}, {2, {}}}, 4, {2, 2}, 1},
        {"no nodes", {}, 0, {0, 0}, 1},
        {"no nodes, a last id", {}, 0, {7, 7}, 1},
        {"length without entries", {}, 1, {0, 0}, 0},
        {"length one short", {{1, {}}}, 1, {1, 2}, 0},
        {"length one over", {{1, {}}}, 3, {1, 2}, 0},
        {"length counts a deleted entry", {{1, {}}, {2, {}}}, 5, {2, 2}, 0},
        {"last id below the last live entry", {{1, {}}}, 2, {1, 0}, 0},
        {"last id below the deleted last entry", {{1, {}}}, 2, {1, 1}, 0},
        {"entry below its node's key", {{1, with(7, "-1")}}, 2, {1, 2}, 0},
        {"entry repeats the one before", {{1, with(14, "0")}}, 2, {1, 2}, 0},
        {"node starts inside the one before", {{1, {}}, {2, with(7, "-1")}}, 4, {2, 2}, 0},
    };
    for (const Case &tc : cases) {
        stream *s = streamOf(tc.nodes, tc.length, tc.last_id);
        EXPECT_EQ(streamValidateEntries(s), tc.valid) << tc.name;
        freeStream(s);
    }
    // Two nodes under keys too close together: the second starts at the
    // first one's last entry.
    stream *s = streamOf({{1, {}}}, 4, {1, 4});
    std::string b = blob(goodNode());
    unsigned char *lp = (unsigned char *)zmalloc(b.size());
    memcpy(lp, b.data(), b.size());
    streamID key = {1, 2};
    unsigned char raw[16];
    streamEncodeID(raw, &key);
    raxInsert(s->rax, raw, 16, lp, NULL);
    EXPECT_EQ(streamValidateEntries(s), 0);
    freeStream(s);
}

void appendEntries(stream *s, uint64_t from, uint64_t to) {
    for (uint64_t i = from; i <= to; i++) {
        robj *argv[2] = {createStringObject("f", 1), createStringObject("v", 1)};
        streamID id = {i, 0};
        ASSERT_EQ(streamAppendItem(s, argv, 1, NULL, &id), C_OK);
        for (robj *o : argv) decrRefCount(o);
    }
}

// Every stream the layer writes keeps its length and IDs: whatever was
// deleted or trimmed, however far the last ID was raised.
TEST_F(StreamValidate, StreamsWrittenByTheStreamLayerAgree) {
    struct Case {
        const char *name;
        std::function<void(stream *)> shape;
    };
    std::vector<Case> cases = {
        {"appended", [](stream *s) { appendEntries(s, 1, 12); }},
        {"last entries deleted",
         [](stream *s) {
             appendEntries(s, 1, 12);
             for (uint64_t i : {12, 11, 3}) {
                 streamID id = {i, 0};
                 streamDeleteItem(s, &id);
             }
         }},
        {"every entry deleted",
         [](stream *s) {
             appendEntries(s, 1, 7);
             for (uint64_t i = 1; i <= 7; i++) {
                 streamID id = {i, 0};
                 streamDeleteItem(s, &id);
             }
         }},
        {"trimmed by length",
         [](stream *s) {
             appendEntries(s, 1, 23);
             streamTrimByLength(s, 8, 0);
         }},
        // The node's last entry is deleted but not below the threshold, so
        // the node stays with no live entry at all.
        {"trimmed by id to a node of deleted entries",
         [](stream *s) {
             appendEntries(s, 1, 5);
             streamID five = {5, 0};
             streamDeleteItem(s, &five);
             streamTrimByID(s, five, 0);
         }},
        {"last id raised",
         [](stream *s) {
             appendEntries(s, 1, 3);
             s->last_id.ms = 1000;
         }},
    };
    for (const Case &tc : cases) {
        stream *s = streamNew();
        tc.shape(s);
        EXPECT_EQ(streamValidateEntries(s), 1) << tc.name;
        freeStream(s);
    }
}

// Consumer groups as a loader would build them.
class StreamGroupValidate : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        setDefaults();
        s_ = streamNew();
        streamID zero = {0, 0};
        cg_ = streamCreateCG(s_, "g", 1, &zero);
        sds a = sdsnew("alice"), b = sdsnew("bob");
        alice_ = streamLookupConsumer(cg_, a, 0, NULL);
        bob_ = streamLookupConsumer(cg_, b, 0, NULL);
        sdsfree(a);
        sdsfree(b);
    }
    void TearDown() override {
        freeStream(s_);
        RestoringTest::TearDown();
    }

    // A group record for ID ms-0 owned by owner (NULL: none), listed by
    // each of listers.
    streamNACK *pending(uint64_t ms, streamConsumer *owner, std::vector<streamConsumer *> listers) {
        streamID id = {ms, 0};
        unsigned char buf[16];
        streamEncodeID(buf, &id);
        streamNACK *nack = streamCreateNACK(owner);
        raxInsert(cg_->pel, buf, 16, nack, NULL);
        for (auto *c : listers) raxInsert(c->pel, buf, 16, nack, NULL);
        return nack;
    }

    stream *s_ = nullptr;
    streamCG *cg_ = nullptr;
    streamConsumer *alice_ = nullptr;
    streamConsumer *bob_ = nullptr;
};

TEST_F(StreamGroupValidate, WellFormedGroups) {
    EXPECT_EQ(streamValidateConsumerGroups(s_), 1);
    pending(1, alice_, {alice_});
    pending(2, bob_, {bob_});
    EXPECT_EQ(streamValidateConsumerGroups(s_), 1);
}

TEST_F(StreamGroupValidate, OwnerlessEntry) {
    pending(1, alice_, {alice_});
    pending(2, NULL, {});
    EXPECT_EQ(streamValidateConsumerGroups(s_), 0);
}

TEST_F(StreamGroupValidate, EntryListedByTwoConsumers) {
    pending(1, alice_, {alice_, bob_});
    EXPECT_EQ(streamValidateConsumerGroups(s_), 0);
}

TEST_F(StreamGroupValidate, EntryListedButNotOwned) {
    pending(1, alice_, {bob_});
    EXPECT_EQ(streamValidateConsumerGroups(s_), 0);
}

TEST_F(StreamGroupValidate, ConsumerListsAnIdUnknownToTheGroup) {
    pending(1, alice_, {alice_});
    streamID id = {9, 0};
    unsigned char buf[16];
    streamEncodeID(buf, &id);
    streamNACK *stray = streamCreateNACK(bob_);
    raxInsert(bob_->pel, buf, 16, stray, NULL);
    EXPECT_EQ(streamValidateConsumerGroups(s_), 0);
    raxRemove(bob_->pel, buf, 16, NULL);
    streamFreeNACK(stray);
}

} // namespace
