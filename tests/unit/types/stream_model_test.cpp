// The stream data model: ID text forms and arithmetic, the node layout the
// appends write, node limits, trimming, deletion and the iterator in both
// directions against a simple model, and deep copies.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "foundation/encodings/listpack.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "foundation/zmalloc.h"
#include "server/keyspace/lazyfree.h"
#include "server/objects/object_memory.h"
#include "types/stream/t_stream.h"
#include "unit/server_fixture.h"

namespace {

using Fields = std::vector<std::string>; // field, value, field, value ...

// Tests the stream structure through its C functions, without a client. Entries go in through
// append and come back through range as Entry values, while nodeKeys and firstNodeElements look at
// the tree and the listpack underneath. Expected results come from literal tables, from the node
// layout, or from a std::map that receives the same operations as the stream. The node limits are
// server options that take effect while appending, so a test that needs small nodes has to set
// them before it fills the stream.
struct Entry {
    streamID id;
    Fields fields;
};

// Tests that change the node limits call this again at their end as well.
void setDefaults() {
    server.hz = CONFIG_DEFAULT_HZ;
    server.maxmemory = 0;
    server.stream_node_max_bytes = 4096;
    server.stream_node_max_entries = 100;
}

std::string idText(streamID id) { return std::to_string(id.ms) + "-" + std::to_string(id.seq); }

// Appends fields with an explicit ID (or the automatic one when id is
// NULL); returns C_OK / C_ERR and leaves errno as the stream set it.
int append(stream *s, const Fields &fields, streamID *id, streamID *added = nullptr) {
    std::vector<robj *> argv;
    for (auto &f : fields) argv.push_back(createStringObject(f.data(), f.size()));
    // fields counts strings and the stream counts pairs, hence the division by 2. The stream keeps
    // its own bytes, so the temporary objects can be released whether or not the append succeeded.
    int ret = streamAppendItem(s, argv.data(), (int64_t)fields.size() / 2, added, id);
    for (robj *o : argv) decrRefCount(o);
    return ret;
}

int appendAt(stream *s, uint64_t ms, uint64_t seq, const Fields &fields) {
    streamID id = {ms, seq};
    return append(s, fields, &id);
}

// A null start or end leaves that side open. rev changes only the order of the visit: start stays
// the lower bound and end the upper one.
std::vector<Entry> range(stream *s, streamID *start, streamID *end, int rev) {
    std::vector<Entry> out;
    streamIterator si;
    streamIteratorStart(&si, s, start, end, rev);
    streamID id;
    int64_t numfields;
    while (streamIteratorGetID(&si, &id, &numfields)) {
        Entry e{id, {}};
        while (numfields--) {
            unsigned char *f, *v;
            int64_t flen, vlen;
            streamIteratorGetField(&si, &f, &v, &flen, &vlen);
            // Copied at once and by length: the bytes are not null-terminated and need not outlive
            // the next iterator step.
            e.fields.emplace_back((char *)f, (size_t)flen);
            e.fields.emplace_back((char *)v, (size_t)vlen);
        }
        out.push_back(e);
    }
    streamIteratorStop(&si);
    return out;
}

std::vector<Entry> all(stream *s) { return range(s, nullptr, nullptr, 0); }

// The elements of the only (or first) node, as text.
std::vector<std::string> firstNodeElements(stream *s) {
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    std::vector<std::string> out;
    if (raxNext(&ri)) {
        unsigned char *lp = (unsigned char *)ri.data;
        for (unsigned char *p = lpFirst(lp); p; p = lpNext(lp, p)) {
            unsigned char buf[LP_INTBUF_SIZE];
            int64_t len;
            // An integer element is rendered as text into buf, a string comes back as a pointer
            // into the listpack. This is why the expected elements can be written as text
            // throughout.
            unsigned char *e = lpGet(p, &len, buf);
            out.emplace_back((char *)e, (size_t)len);
        }
    }
    raxStop(&ri);
    return out;
}

std::vector<streamID> nodeKeys(stream *s) {
    std::vector<streamID> keys;
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        streamID id;
        // A node's key is the 16-byte form of the ID it was opened with, and the tree is walked in
        // byte order, so the result is in ascending ID order.
        streamDecodeID(ri.key, &id);
        keys.push_back(id);
    }
    raxStop(&ri);
    return keys;
}

// Gives each test an empty stream in s_. A test may free it and store a new one, but s_ has to be
// valid at the end because TearDown frees whatever is there.
class StreamModel : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        setDefaults();
        s_ = streamNew();
    }
    void TearDown() override {
        freeStream(s_);
        RestoringTest::TearDown();
    }
    stream *s_ = nullptr;
};

// Options at the values the stream tests assume; back at tear-down.
class StreamID : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        setDefaults();
    }
};

TEST_F(StreamID, ParseTable) {
    const uint64_t MAX = UINT64_MAX;
    // missing_seq is the sequence taken when the text has none: 0 suits the start of a range,
    // UINT64_MAX its end. strict refuses the bare - and +. The last two rows mark the length
    // limit, where 127 characters still parse and 128 do not, and the row before them shows that
    // an embedded null byte is refused.
    struct Case {
        std::string text;
        uint64_t missing_seq;
        int strict;
        bool ok;
        uint64_t ms, seq;
    } cases[] = {
        {"1234", 0, 0, true, 1234, 0},
        {"1234", MAX, 0, true, 1234, MAX},
        {"5-3", 0, 1, true, 5, 3},
        {"-", 0, 0, true, 0, 0},
        {"+", 0, 0, true, MAX, MAX},
        {"-", 0, 1, false, 0, 0},
        {"+", 0, 1, false, 0, 0},
        {"18446744073709551615-18446744073709551615", 0, 1, true, MAX, MAX},
        {"18446744073709551616-0", 0, 0, false, 0, 0},
        {"1-18446744073709551616", 0, 0, false, 0, 0},
        {"-1-0", 0, 0, false, 0, 0},
        {"1--1", 0, 0, false, 0, 0},
        {"1-", 0, 0, false, 0, 0},
        {"abc", 0, 0, false, 0, 0},
        {"", 0, 0, false, 0, 0},
        {std::string("1\0-2", 4), 0, 0, false, 0, 0},
        {std::string(127, '1').replace(0, 127, std::string(127, '0')), 0, 0, true, 0, 0},
        {std::string(128, '0'), 0, 0, false, 0, 0},
    };
    for (auto &tc : cases) {
        robj *o = createStringObject(tc.text.data(), tc.text.size());
        // No row expects 7-7, so a parser that reports success without writing the ID is noticed.
        streamID id = {7, 7};
        int ret = streamGenericParseIDOrReply(NULL, o, &id, tc.missing_seq, tc.strict);
        EXPECT_EQ(ret == C_OK, tc.ok) << "'" << tc.text << "'";
        if (tc.ok) {
            EXPECT_EQ(id.ms, tc.ms) << tc.text;
            EXPECT_EQ(id.seq, tc.seq) << tc.text;
        }
        decrRefCount(o);
    }
}

TEST_F(StreamID, IntervalForm) {
    // A leading ( makes the bound exclusive and the rest has to be a real ID, so (-, (+, a lone (
    // and a doubled one fail. In (5 the sequence comes from the missing_seq argument below, which
    // is 0.
    struct Case {
        std::string text;
        bool ok;
        int exclude;
        uint64_t ms, seq;
    } cases[] = {
        {"(5-3", true, 1, 5, 3}, {"(5", true, 1, 5, 0}, {"(-", false, 0, 0, 0}, {"(+", false, 0, 0, 0},
        {"(", false, 0, 0, 0},   {"-", true, 0, 0, 0},  {"5-3", true, 0, 5, 3}, {"((5", false, 0, 0, 0},
    };
    for (auto &tc : cases) {
        robj *o = createStringObject(tc.text.data(), tc.text.size());
        streamID id;
        // Neither valid answer is -1, so a flag left unwritten shows up.
        int exclude = -1;
        int ret = streamParseIntervalIDOrReply(NULL, o, &id, &exclude, 0);
        EXPECT_EQ(ret == C_OK, tc.ok) << tc.text;
        if (tc.ok) {
            EXPECT_EQ(exclude, tc.exclude) << tc.text;
            EXPECT_EQ(id.ms, tc.ms) << tc.text;
            EXPECT_EQ(id.seq, tc.seq) << tc.text;
        }
        decrRefCount(o);
    }
}

TEST_F(StreamID, ArithmeticOrderAndByteForm) {
    streamID id = {1, UINT64_MAX};
    // The increment carries a full sequence into the milliseconds, 1-MAX to 2-0, and the decrement
    // borrows it back.
    EXPECT_EQ(streamIncrID(&id), C_OK);
    EXPECT_EQ(idText(id), "2-0");
    EXPECT_EQ(streamDecrID(&id), C_OK);
    EXPECT_EQ(id.ms, 1u);
    EXPECT_EQ(id.seq, UINT64_MAX);

    streamID top = {UINT64_MAX, UINT64_MAX};
    // At either end the ID wraps round and C_ERR reports it: the largest ID becomes 0-0, and 0-0
    // becomes the largest again. The ID has changed even on C_ERR, so a caller has to check the
    // result before using it.
    EXPECT_EQ(streamIncrID(&top), C_ERR);
    EXPECT_EQ(idText(top), "0-0");
    EXPECT_EQ(streamDecrID(&top), C_ERR);
    EXPECT_EQ(top.ms, UINT64_MAX);
    EXPECT_EQ(top.seq, UINT64_MAX);

    // Byte order equals ID order.
    streamID ids[] = {{0, 0}, {0, 1}, {0, 256}, {1, 0}, {255, UINT64_MAX}, {256, 0}, {UINT64_MAX, 0}};
    // Compares neighbours in an ascending list. 0-1 against 0-256 and 255-MAX against 256-0 would
    // come out reversed with the low byte first, so they pin the big-endian form. Range reads rely
    // on this, as the tree sorts its keys by bytes.
    for (size_t i = 0; i + 1 < sizeof(ids) / sizeof(ids[0]); i++) {
        unsigned char a[16], b[16];
        streamEncodeID(a, &ids[i]);
        streamEncodeID(b, &ids[i + 1]);
        EXPECT_LT(memcmp(a, b, 16), 0) << i;
        EXPECT_EQ(streamCompareID(&ids[i], &ids[i + 1]), -1);
        EXPECT_EQ(streamCompareID(&ids[i + 1], &ids[i]), 1);
        streamID back;
        streamDecodeID(a, &back);
        EXPECT_EQ(streamCompareID(&back, &ids[i]), 0);
    }

    // Automatic IDs: the clock when it is ahead, else last + 1.
    streamID last = {UINT64_MAX - 1, 5}, next;
    // This last ID is far ahead of the clock, so its milliseconds are kept and the sequence steps
    // from 5 to 6. IDs keep rising even if the clock is behind.
    streamNextID(&last, &next);
    EXPECT_EQ(next.ms, UINT64_MAX - 1);
    EXPECT_EQ(next.seq, 6u);
    last = {1, 9};
    // 1 ms is far in the past, so the clock's time is taken and the sequence starts again at 0.
    streamNextID(&last, &next);
    EXPECT_GT(next.ms, 1u);
    EXPECT_EQ(next.seq, 0u);
}

TEST_F(StreamModel, AppendRefusesIdsNotAboveTheTop) {
    EXPECT_EQ(appendAt(s_, 0, 1, {"f", "v"}), C_OK);
    EXPECT_EQ(appendAt(s_, 5, 5, {"f", "v"}), C_OK);
    errno = 0;
    // An equal ID is refused just like a lower one. errno was cleared before the call so that EDOM
    // can only come from this append.
    EXPECT_EQ(appendAt(s_, 5, 5, {"f", "v"}), C_ERR);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(appendAt(s_, 5, 4, {"f", "v"}), C_ERR);
    EXPECT_EQ(s_->length, 2u);

    // At the largest ID no automatic ID is left.
    EXPECT_EQ(appendAt(s_, UINT64_MAX, UINT64_MAX, {"f", "v"}), C_OK);
    errno = 0;
    // A null ID asks for an automatic one, but the largest ID has no successor. The refusal leaves
    // the length and last_id as they were.
    EXPECT_EQ(append(s_, {"f", "v"}, nullptr), C_ERR);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(s_->length, 3u);
    EXPECT_EQ(idText(s_->last_id), "18446744073709551615-18446744073709551615");
}

TEST_F(StreamModel, NodeLayoutSameFieldsAndDeltas) {
    // All four entries land in one node. The first one also supplies the master fields a and b,
    // and the IDs are stored as differences from 5-10: 6-0 becomes 1 and -10, 6-1 becomes 1 and
    // -9.
    ASSERT_EQ(appendAt(s_, 5, 10, {"a", "1", "b", "2"}), C_OK);
    ASSERT_EQ(appendAt(s_, 6, 0, {"a", "3", "b", "4"}), C_OK); // same fields
    ASSERT_EQ(appendAt(s_, 6, 1, {"b", "5", "a", "6"}), C_OK); // other order
    ASSERT_EQ(appendAt(s_, 6, 2, {"a", "7"}), C_OK);           // fewer fields
    // The last element of an entry counts the elements before it, which lets a backward walk find
    // where the entry starts. Flags, two deltas and two values make 5; flags, two deltas,
    // num-fields and two pairs make 8; with one pair it is 6. The entry 6-1 has the master's names
    // in another order, so it has to carry them itself.
    std::vector<std::string> expected = {// master: count, deleted, num-fields, names, terminator
                                         "4", "0", "2", "a", "b", "0",
                                         // 5-10: SAMEFIELDS, deltas 0 0, values, lp-count N + 3
                                         "2", "0", "0", "1", "2", "5",
                                         // 6-0: seq-delta -10
                                         "2", "1", "-10", "3", "4", "5",
                                         // 6-1: no SAMEFIELDS, num-fields, pairs, lp-count 2M + 4
                                         "0", "1", "-9", "2", "b", "5", "a", "6", "8",
                                         // 6-2
                                         "0", "1", "-8", "1", "a", "7", "6"};
    EXPECT_EQ(firstNodeElements(s_), expected);

    auto entries = all(s_);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(idText(entries[1].id), "6-0");
    EXPECT_EQ(entries[1].fields, (Fields{"a", "3", "b", "4"}));
    EXPECT_EQ(entries[2].fields, (Fields{"b", "5", "a", "6"}));
    // Backwards, the newest entry comes first, but the fields inside an entry keep the order in
    // which they were appended.
    auto back = range(s_, nullptr, nullptr, 1);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(idText(back[0].id), "6-2");
    EXPECT_EQ(idText(back[3].id), "5-10");
    EXPECT_EQ(back[1].fields, (Fields{"b", "5", "a", "6"}));
}

TEST_F(StreamModel, NodeLimits) {
    // The 101st entry opens a node keyed by its own ID.
    for (uint64_t i = 1; i <= 101; i++) ASSERT_EQ(appendAt(s_, i, 0, {"f", "v"}), C_OK);
    auto keys = nodeKeys(s_);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(idText(keys[1]), "101-0");

    // Byte limit 0: only the entry limit applies.
    freeStream(s_);
    s_ = streamNew();
    server.stream_node_max_bytes = 0;
    server.stream_node_max_entries = 3;
    // Seven entries at three per node give nodes of 3, 3 and 1. Two of these values alone exceed
    // the default of 4096 bytes, so the byte limit is really off.
    for (uint64_t i = 1; i <= 7; i++) ASSERT_EQ(appendAt(s_, i, 0, {"f", std::string(3000, 'x')}), C_OK);
    EXPECT_EQ(nodeKeys(s_).size(), 3u);

    // Entry limit 0: only the byte limit applies.
    freeStream(s_);
    s_ = streamNew();
    server.stream_node_max_bytes = 200;
    server.stream_node_max_entries = 0;
    // Here size alone decides when a node is full. The nine entries spread over three nodes, and
    // the full read below shows that none is lost between them.
    for (uint64_t i = 1; i <= 9; i++) ASSERT_EQ(appendAt(s_, i, 0, {"f", std::string(40, 'x')}), C_OK);
    EXPECT_EQ(nodeKeys(s_).size(), 3u);
    EXPECT_EQ(all(s_).size(), 9u);
    setDefaults();
}

TEST_F(StreamModel, DeletingTheLastLiveEntryOfANodeRemovesIt) {
    server.stream_node_max_entries = 2;
    // 1-0 and 2-0 share the first node, 3-0 and 4-0 the second.
    for (uint64_t i = 1; i <= 4; i++) ASSERT_EQ(appendAt(s_, i, 0, {"f", "v"}), C_OK);
    ASSERT_EQ(nodeKeys(s_).size(), 2u);

    streamID id = {1, 0};
    // 1-0 is only flagged as deleted, because 2-0 still lives in the same node. Once 2-0 goes too,
    // the node has no live entry left and leaves the tree.
    EXPECT_EQ(streamDeleteItem(s_, &id), 1);
    EXPECT_EQ(streamDeleteItem(s_, &id), 0); // already gone
    EXPECT_EQ(nodeKeys(s_).size(), 2u);
    id = {2, 0};
    EXPECT_EQ(streamDeleteItem(s_, &id), 1);
    EXPECT_EQ(nodeKeys(s_).size(), 1u);
    EXPECT_EQ(s_->length, 2u);
    auto entries = all(s_);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(idText(entries[0].id), "3-0");
    id = {9, 0};
    EXPECT_EQ(streamDeleteItem(s_, &id), 0);

    // Deleting does not lower last_id.
    EXPECT_EQ(idText(s_->last_id), "4-0");
    streamID last;
    streamLastValidID(s_, &last);
    EXPECT_EQ(idText(last), "4-0");
    id = {4, 0};
    streamDeleteItem(s_, &id);
    // The last valid ID is that of the newest entry still present, while last_id remains the floor
    // for new IDs. Deleting 4-0 separates the two: 3-0 and 4-0.
    streamLastValidID(s_, &last);
    EXPECT_EQ(idText(last), "3-0");
    EXPECT_EQ(idText(s_->last_id), "4-0");
    setDefaults();
}

// Rewrites the live and deleted counts at the head of node index's listpack,
// as a corrupt payload restored without deep validation could state them.
void setNodeCounts(stream *s, size_t index, int64_t live, int64_t deleted) {
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    // Stops on the node numbered index, counting from 0, so that ri.data and ri.key describe the
    // one to rewrite. A failing ASSERT leaves only this helper, not the test that called it.
    for (size_t j = 0; j <= index; j++) ASSERT_TRUE(raxNext(&ri));
    unsigned char *lp = (unsigned char *)ri.data;
    unsigned char *p = lpFirst(lp);
    for (int64_t v : {live, deleted}) {
        std::string text = std::to_string(v);
        // A number of another width can change the size and move the listpack, so lp is taken anew
        // from the result. p is set to the replaced element, from which lpNext reaches the deleted
        // count.
        lp = lpInsert(lp, (unsigned char *)text.data(), (uint32_t)text.size(), p, LP_REPLACE, &p);
        p = lpNext(lp, p);
    }
    // The tree may still hold the old address, so the same key is stored again with the new one
    // before anything else reads the node.
    raxInsert(s->rax, ri.key, ri.key_len, lp, NULL);
    raxStop(&ri);
}

// Counts at the ends of their range: deleting or trimming moves them without
// overflowing (the node is corrupt; the process must not end over it).
TEST_F(StreamModel, NodeCountsAtTheLimitsNeverOverflow) {
    // A deletion lowers the live count and raises the deleted one. INT64_MIN cannot be lowered by
    // one, and INT64_MAX cannot be raised by one.
    struct {
        int64_t live, deleted;
    } cases[] = {{INT64_MIN, 0}, {2, INT64_MAX}, {INT64_MAX, INT64_MAX}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.live) + " " + std::to_string(c.deleted));
        freeStream(s_);
        s_ = streamNew();
        server.stream_node_max_entries = 2;
        for (uint64_t i = 1; i <= 4; i++) ASSERT_EQ(appendAt(s_, i, 0, {"f", "v"}), C_OK);
        setNodeCounts(s_, 0, c.live, c.deleted);
        streamID id = {1, 0};
        EXPECT_EQ(streamDeleteItem(s_, &id), 1);
        // The first node goes whole when its count allows; the second, with
        // a count beyond any limit, stops the trim.
        setNodeCounts(s_, 1, INT64_MAX, 0);
        // The results of this trim and of the deletion after it are not compared. What matters is
        // that both run to the end with such counts.
        streamTrimByLength(s_, 0, 1);
        id = {3, 0};
        streamDeleteItem(s_, &id);
    }
    setDefaults();
}

TEST_F(StreamModel, Trimming) {
    // Replaces s_ with a new stream holding 1-0 to n-0. With the limit of ten set below, fill(25)
    // makes nodes of 10, 10 and 5, the layout that the numbers in this test rest on.
    auto fill = [&](uint64_t n) {
        freeStream(s_);
        s_ = streamNew();
        for (uint64_t i = 1; i <= n; i++) ASSERT_EQ(appendAt(s_, i, 0, {"f", "v"}), C_OK);
    };
    server.stream_node_max_entries = 10;

    // Exact MAXLEN 0 empties the stream; its last ID stays.
    fill(25);
    EXPECT_EQ(streamTrimByLength(s_, 0, 0), 25);
    EXPECT_EQ(s_->length, 0u);
    EXPECT_TRUE(all(s_).empty());
    EXPECT_EQ(idText(s_->last_id), "25-0");

    // Approximate MAXLEN removes whole nodes only.
    fill(25);
    // Dropping the first node leaves 15 entries; dropping the second as well would leave 5, fewer
    // than the 12 asked for. So one node goes and three entries too many stay.
    EXPECT_EQ(streamTrimByLength(s_, 12, 1), 10);
    EXPECT_EQ(s_->length, 15u);
    // Exact trims the rest of one node entry by entry.
    EXPECT_EQ(streamTrimByLength(s_, 12, 0), 3);
    EXPECT_EQ(s_->length, 12u);
    EXPECT_EQ(idText(all(s_)[0].id), "14-0");
    EXPECT_EQ(nodeKeys(s_).size(), 2u);

    // A LIMIT below the first node's count removes nothing.
    fill(25);
    streamAddTrimArgs args = {};
    args.trim_strategy = TRIM_STRATEGY_MAXLEN;
    args.maxlen = 0;
    args.approx_trim = 1;
    // The limit caps the entries removed in one call, and an approximate trim takes a node whole
    // or not at all. 5 does not cover the first node's 10 entries, so nothing goes; 20 covers two
    // nodes and leaves the last 5.
    args.limit = 5;
    EXPECT_EQ(streamTrim(s_, &args), 0);
    args.limit = 20;
    EXPECT_EQ(streamTrim(s_, &args), 20);
    EXPECT_EQ(s_->length, 5u);

    // MINID: entries below the ID go, whole nodes first.
    fill(25);
    streamID minid = {14, 0};
    // Only the node with 1-0 to 10-0 lies wholly below 14-0. The exact trim then removes 11-0 to
    // 13-0, and a repeat finds nothing because 14-0 itself is not below the bound.
    EXPECT_EQ(streamTrimByID(s_, minid, 1), 10);
    EXPECT_EQ(streamTrimByID(s_, minid, 0), 3);
    EXPECT_EQ(idText(all(s_)[0].id), "14-0");
    EXPECT_EQ(streamTrimByID(s_, minid, 0), 0);

    // Exact trims flag entries inside a node; a later one goes on there and
    // the node goes once a whole-node test passes.
    fill(20);
    EXPECT_EQ(streamTrimByLength(s_, 17, 0), 3);
    EXPECT_EQ(nodeKeys(s_).size(), 2u);
    EXPECT_EQ(streamTrimByLength(s_, 12, 0), 5);
    EXPECT_EQ(idText(all(s_)[0].id), "9-0");
    // The first node is down to 9-0 and 10-0. Removing both leaves exactly the 10 entries asked
    // for, so the node can be dropped whole.
    EXPECT_EQ(streamTrimByLength(s_, 10, 0), 2);
    EXPECT_EQ(nodeKeys(s_).size(), 1u);
    EXPECT_EQ(s_->length, 10u);
    setDefaults();
}

TEST_F(StreamModel, EdgeIDs) {
    streamID edge;
    // On an empty stream the first edge is the largest ID and the last edge is 0-0, so a range
    // between them contains nothing.
    streamGetEdgeID(s_, 1, &edge);
    EXPECT_EQ(idText(edge), "18446744073709551615-18446744073709551615");
    streamGetEdgeID(s_, 0, &edge);
    EXPECT_EQ(idText(edge), "0-0");

    server.stream_node_max_entries = 2;
    for (uint64_t i = 1; i <= 5; i++) ASSERT_EQ(appendAt(s_, i, i, {"f", "v"}), C_OK);
    streamID id = {1, 1};
    streamDeleteItem(s_, &id); // flagged, its node stays
    streamGetEdgeID(s_, 1, &edge);
    EXPECT_EQ(idText(edge), "1-1"); // deleted entries count
    streamGetEdgeID(s_, 0, &edge);
    EXPECT_EQ(idText(edge), "5-5");
    setDefaults();
}

// Random appends (varying field sets), deletions and trims, with every
// range read in both directions compared against a map.
TEST_F(StreamModel, RandomOperationsMatchAModel) {
    // The fixed seed replays the same sequence in each run, so a failure can be repeated.
    std::mt19937_64 rng(12345);
    server.stream_node_max_entries = 7;
    server.stream_node_max_bytes = 300;
    // The pair sorts by milliseconds and then by sequence, as stream IDs do, so begin() is the
    // oldest entry.
    std::map<std::pair<uint64_t, uint64_t>, Fields> model;
    uint64_t ms = 1, seq = 0;
    // The shapes differ in field count, order and names, so a node can mix entries that share the
    // master's fields with entries that carry their own.
    const Fields shapes[] = {{"a", "1"}, {"a", "2", "b", "3"}, {"b", "x", "a", "y"}, {"c", "12345"}};

    auto check = [&](const char *when) {
        ASSERT_EQ(s_->length, model.size()) << when;
        for (int round = 0; round < 8; round++) {
            uint64_t a = rng() % (ms + 2), b = rng() % (ms + 2);
            // Only the milliseconds are put in order. If they are equal, the start sequence may
            // still exceed the end's, and both the model and the stream then have to give an empty
            // range.
            if (a > b) std::swap(a, b);
            streamID start = {a, rng() % 3}, end = {b, rng() % 3};
            std::vector<Entry> expected;
            for (auto &kv : model) {
                streamID id = {kv.first.first, kv.first.second};
                if (streamCompareID(&id, &start) >= 0 && streamCompareID(&id, &end) <= 0)
                    expected.push_back({id, kv.second});
            }
            auto fwd = range(s_, &start, &end, 0);
            auto rev = range(s_, &start, &end, 1);
            ASSERT_EQ(fwd.size(), expected.size()) << when;
            ASSERT_EQ(rev.size(), expected.size()) << when;
            for (size_t i = 0; i < expected.size(); i++) {
                EXPECT_EQ(streamCompareID(&fwd[i].id, &expected[i].id), 0) << when;
                EXPECT_EQ(fwd[i].fields, expected[i].fields) << when;
                // The reverse read has the same entries back to front: with five of them,
                // expected[0] is compared with rev[4].
                size_t r = expected.size() - 1 - i;
                EXPECT_EQ(streamCompareID(&rev[r].id, &expected[i].id), 0) << when;
                EXPECT_EQ(rev[r].fields, expected[i].fields) << when;
            }
        }
    };

    for (int step = 0; step < 600; step++) {
        // Values 0 to 5 append, 6 to 8 delete and 9 trims, roughly 60, 30 and 10 percent of the
        // steps.
        int op = (int)(rng() % 10);
        if (op < 6) {
            // About one append in three moves to a later millisecond and restarts the sequence;
            // the others step the sequence. Either way the ID is above the last one, without which
            // the append would be refused.
            if (rng() % 3 == 0) {
                ms += 1 + rng() % 3;
                seq = 0;
            } else {
                seq++;
            }
            Fields f = shapes[rng() % 4];
            ASSERT_EQ(appendAt(s_, ms, seq, f), C_OK);
            model[{ms, seq}] = f;
        } else if (op < 9) {
            if (model.empty()) continue;
            auto it = model.begin();
            std::advance(it, (long)(rng() % model.size()));
            streamID id = {it->first.first, it->first.second};
            EXPECT_EQ(streamDeleteItem(s_, &id), 1);
            model.erase(it);
        } else {
            // Picks a target between 0 and 99 percent of the current length, so a trim can empty
            // the stream.
            long long maxlen = (long long)(model.size() * (rng() % 100) / 100);
            int approx = (int)(rng() % 2);
            int64_t removed = streamTrimByLength(s_, maxlen, approx);
            // A trim removes from the old end, so the model drops the reported number of entries
            // from its front. Only an exact trim has to reach maxlen; an approximate one may stop
            // above it at a node boundary.
            for (int64_t j = 0; j < removed; j++) model.erase(model.begin());
            if (!approx) { EXPECT_LE(model.size(), (size_t)maxlen); }
        }
        if (step % 50 == 0) check("during");
    }
    check("end");
    setDefaults();
}

// Options at the values the stream tests assume; back at tear-down.
class StreamCopy : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        setDefaults();
    }
};

TEST_F(StreamCopy, DeepCopyWithGroups) {
    robj *o = createStreamObject();
    stream *s = (stream *)o->ptr;
    // At 100 entries per node this makes two nodes, so the copy has to cover more than one
    // listpack.
    for (uint64_t i = 1; i <= 150; i++) ASSERT_EQ(appendAt(s, i, 0, {"f", std::to_string(i)}), C_OK);
    streamID zero = {0, 0};
    streamCG *cg = streamCreateCG(s, "g", 1, &zero);
    ASSERT_NE(cg, nullptr);
    EXPECT_EQ(streamCreateCG(s, "g", 1, &zero), nullptr);
    sds gname = sdsnew("g");
    sds cname = sdsnew("alice");
    // Without STREAM_CONSUMER_NO_CREATE the lookup creates a consumer it does not find.
    streamConsumer *alice = streamLookupConsumer(cg, cname, 0, NULL);
    for (uint64_t i = 1; i <= 3; i++) {
        streamID id = {i, 0};
        unsigned char buf[16];
        streamEncodeID(buf, &id);
        streamNACK *nack = streamCreateNACK(alice);
        nack->delivery_count = i;
        // The group's pending tree and the consumer's hold the same NACK pointer, so removing an
        // entry has to take it out of both and free it once.
        raxInsert(cg->pel, buf, 16, nack, NULL);
        raxInsert(alice->pel, buf, 16, nack, NULL);
    }
    cg->last_id = {3, 0};

    robj *copy = streamDup(o);
    stream *d = (stream *)copy->ptr;
    EXPECT_EQ(d->length, 150u);
    EXPECT_EQ(streamCompareID(&d->last_id, &s->last_id), 0);
    EXPECT_EQ(all(d).size(), 150u);
    EXPECT_EQ(nodeKeys(d).size(), nodeKeys(s).size());
    streamCG *dcg = streamLookupCG(d, gname);
    ASSERT_NE(dcg, nullptr);
    EXPECT_NE(dcg, cg);
    EXPECT_EQ(idText(dcg->last_id), "3-0");
    EXPECT_EQ(raxSize(dcg->pel), 3u);
    streamConsumer *dalice = streamLookupConsumer(dcg, cname, STREAM_CONSUMER_NO_CREATE, NULL);
    ASSERT_NE(dalice, nullptr);
    EXPECT_EQ(raxSize(dalice->pel), 3u);
    EXPECT_EQ(streamValidateConsumerGroups(d), 1);

    // The copy is independent of the original.
    streamID one = {1, 0};
    streamDeleteItem(s, &one);
    EXPECT_EQ(d->length, 150u);
    // Removing the consumer reports its 3 pending entries and takes them out of the group's tree
    // too. The copy still has its own 3.
    EXPECT_EQ(streamDelConsumer(cg, cname), 3u);
    EXPECT_EQ(raxSize(cg->pel), 0u);
    EXPECT_EQ(raxSize(dcg->pel), 3u);
    unsigned char buf[16];
    streamID two = {2, 0};
    streamEncodeID(buf, &two);
    // The copied NACK has to point at the copy's consumer, since the original one is gone by now.
    // The count of 2 was set for 2-0 in the loop above.
    void *n2 = raxFind(dcg->pel, buf, 16);
    ASSERT_NE(n2, raxNotFound);
    EXPECT_EQ(((streamNACK *)n2)->consumer, dalice);
    EXPECT_EQ(((streamNACK *)n2)->delivery_count, 2u);

    sdsfree(gname);
    sdsfree(cname);
    decrRefCount(o);
    decrRefCount(copy);
}

// MEMORY USAGE's estimate: the record, the node tree, sampled node
// listpacks with the last one measured itself, and the groups.
TEST_F(StreamCopy, MemoryEstimateAndFreeEffort) {
    robj *o = createStreamObject();
    stream *s = (stream *)o->ptr;
    server.stream_node_max_entries = 10;
    // 35 entries at ten per node give nodes of 10, 10, 10 and 5.
    for (uint64_t i = 1; i <= 35; i++) ASSERT_EQ(appendAt(s, i, 0, {"f", "v"}), C_OK);
    std::vector<size_t> sizes;
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) sizes.push_back(zmalloc_size(ri.data));
    raxStop(&ri);
    ASSERT_EQ(sizes.size(), 4u);
    // The tree is estimated from its counts, not measured, so a change to the estimator's
    // constants has to be repeated here.
    size_t tree = s->rax->numele * 16 + s->rax->numnodes * 244;
    size_t all_nodes = sizes[0] + sizes[1] + sizes[2] + sizes[3];
    // Ten samples are more than the four nodes, so each listpack is measured and the sum needs no
    // averaging.
    EXPECT_EQ(objectComputeSize(o, 10), 16 + 40 + tree + all_nodes);
    // Two sampled: their average for the first three, the last measured.
    EXPECT_EQ(objectComputeSize(o, 2),
              16 + 40 + tree + (size_t)((double)(sizes[0] + sizes[1]) / 2 * 3) + sizes[3]);
    // With no samples the first three nodes add nothing, and only the last one is measured.
    EXPECT_EQ(objectComputeSize(o, 0), 16 + 40 + tree + sizes[3]);

    // A group with two pending entries and one consumer.
    streamID zero = {0, 0};
    streamCG *cg = streamCreateCG(s, "g", 1, &zero);
    sds name = sdsnew("alice");
    streamConsumer *alice = streamLookupConsumer(cg, name, 0, NULL);
    for (uint64_t i = 1; i <= 2; i++) {
        streamID id = {i, 0};
        unsigned char buf[16];
        streamEncodeID(buf, &id);
        streamNACK *nack = streamCreateNACK(alice);
        raxInsert(cg->pel, buf, 16, nack, NULL);
        raxInsert(alice->pel, buf, 16, nack, NULL);
    }
    // The two pending entries are charged once, as 2 * 24, although both pending trees refer to
    // them. Each of those trees is estimated by the same formula as the node tree.
    size_t groups = 32 + (cg->pel->numele * 16 + cg->pel->numnodes * 244) + 2 * 24 + 24 + 5 +
                    (alice->pel->numele * 16 + alice->pel->numnodes * 244);
    EXPECT_EQ(objectComputeSize(o, 10), 16 + 40 + tree + all_nodes + groups);

    // Freeing it costs its tree nodes plus, per group, the first group's
    // pending entries and one.
    EXPECT_EQ(lazyfreeGetFreeEffort(NULL, o), (unsigned long)(s->rax->numnodes + 1 * (1 + 2)));
    sdsfree(name);
    decrRefCount(o);
    setDefaults();
}

} // namespace
