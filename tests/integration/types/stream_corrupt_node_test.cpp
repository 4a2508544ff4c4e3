// Stream nodes whose counts lie, restored with the default shallow check:
// every walker of a node (forward and reverse ranges, reads, the edge
// lookups of XINFO, XREAD and trims) ends such a node in the assertion's
// crash report before the count drives a walk or any arithmetic, never in a
// loop, a repeated entry or an overflow; counts at the ends of their range
// never overflow when XADD moves them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/assertion_end.h"
#include "support/fixture.h"
#include "support/payload_fixtures.h"

using keldotest::CommandArgv;
using keldotest::Show;

namespace {

class StreamCorruptNodeTest : public keldotest::ServerTest {};

// The failed expressions of the crash reports.
const char kCountAgrees[] = "lp_count == entryLpCount(flags, *numfields)";
const char kEdgeCountAgrees[] = "lp_count == entryLpCount(flags, fields)";
const char kCountInRange[] = "lp_count >= 3 && (uint64_t)lp_count <= before";
const char kFieldsFit[] = "fields >= 0 && (uint64_t)fields * elements_per_field < room";

struct LyingNodeCase {
    const char *name;
    const char *payload; // restored under "k"
    std::vector<std::string> command;
    const char *assertion;
};

const LyingNodeCase kLyingNodes[] = {
    // The reverse walk stepped back onto the master terminator and returned
    // the same entry forever (with COUNT, three times over).
    {"xrevrange-lp-count-on-master",
     keldotest::kStreamLpCountOnMaster,
     {"XREVRANGE", "k", "+", "-"},
     kCountAgrees},
    {"xrevrange-count-lp-count-on-master",
     keldotest::kStreamLpCountOnMaster,
     {"XREVRANGE", "k", "+", "-", "COUNT", "3"},
     kCountAgrees},
    // XREAD looks the last live ID up walking backwards too.
    {"xread-last-id-lp-count-on-master",
     keldotest::kStreamLpCountOnMaster,
     {"XREAD", "STREAMS", "k", "9-0"},
     kCountAgrees},
    // A MINID trim looks a node's last entry up backwards.
    {"xtrim-minid-lp-count-on-master",
     keldotest::kStreamLpCountOnMaster,
     {"XTRIM", "k", "MINID", "99"},
     kEdgeCountAgrees},
    // A field count of 2^63-1, doubled for the reply or the skip.
    {"xrange-field-count", keldotest::kStreamFieldCountAtItsLimit, {"XRANGE", "k", "-", "+"}, kFieldsFit},
    {"xread-field-count", keldotest::kStreamFieldCountAtItsLimit, {"XREAD", "STREAMS", "k", "0"}, kFieldsFit},
    {"xinfo-full-field-count",
     keldotest::kStreamFieldCountAtItsLimit,
     {"XINFO", "STREAM", "k", "FULL"},
     kFieldsFit},
    {"xtrim-maxlen-field-count",
     keldotest::kStreamFieldCountAtItsLimitFirstOfTwo,
     {"XTRIM", "k", "MAXLEN", "1"},
     kFieldsFit},
    // An lp-count of -2^63, counted down.
    {"xrevrange-lp-count-minimum",
     keldotest::kStreamLpCountAtItsMinimum,
     {"XREVRANGE", "k", "+", "-"},
     kCountInRange},
    {"xinfo-last-entry-lp-count-minimum",
     keldotest::kStreamLpCountAtItsMinimum,
     {"XINFO", "STREAM", "k"},
     kCountInRange},
    {"xtrim-minid-lp-count-minimum",
     keldotest::kStreamLpCountAtItsMinimum,
     {"XTRIM", "k", "MINID", "99"},
     kCountInRange},
};

// Each case on a server of its own: the command ends it with the crash
// report of the assertion, before any byte of a reply goes out.
TEST_F(StreamCorruptNodeTest, LyingCountsEndInAnAssertion) {
    for (const LyingNodeCase &lc : kLyingNodes) {
        SCOPED_TRACE(lc.name);
        ASSERT_NO_FATAL_FAILURE(
            keldotest::ExpectAssertionEnd("k", keldotest::FromHex(lc.payload), lc.command, lc.assertion));
    }
}

// A node whose live count is 2^63-1 cannot take one more entry: the entry
// opens a node of its own, as it does after a full node, and the counts
// stay as they were.
TEST_F(StreamCorruptNodeTest, AppendAfterACountAtItsLimitOpensANewNode) {
    ASSERT_TRUE(StartServer({"sanitize-dump-payload no"}));
    keldotest::ContextPtr c = Connect();
    ASSERT_TRUE(c);
    auto run = [&](const std::vector<std::string> &args) { return Show(CommandArgv(c.get(), args).get()); };
    ASSERT_EQ(run({"RESTORE", "k", "0", keldotest::FromHex(keldotest::kStreamCountsAtTheirLimits)}), "+OK");
    EXPECT_EQ(run({"XADD", "k", "5-0", "f", "v3"}), "\"5-0\"");
    EXPECT_EQ(run({"XLEN", "k"}), ":3");
    std::string info = run({"XINFO", "STREAM", "k"});
    EXPECT_NE(info.find("\"radix-tree-keys\", :2,"), std::string::npos) << info;
    EXPECT_EQ(run({"XRANGE", "k", "5", "+"}), "[[\"5-0\", [\"f\", \"v3\"]]]");
    EXPECT_EQ(run({"XREVRANGE", "k", "+", "-", "COUNT", "1"}), "[[\"5-0\", [\"f\", \"v3\"]]]");
    // The old node, byte for byte.
    EXPECT_EQ(run({"XRANGE", "k", "-", "2"}), "[[\"1-1\", [\"f\", \"v1\"]], [\"1-2\", [\"f\", \"v2\"]]]");
    EXPECT_EQ(run({"PING"}), "+PONG");
}

} // namespace
