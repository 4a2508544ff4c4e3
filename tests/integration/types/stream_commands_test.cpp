// Stream commands end to end: XADD and its options, ranges, XDEL, XTRIM,
// XSETID, consumer groups (XGROUP, XREADGROUP, XACK, XPENDING, XCLAIM,
// XAUTOCLAIM), XINFO, the reply shapes of both protocols and the exact bytes
// of the null forms.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::CommandArgv;
using keldotest::Show;

// Runs stream commands against a live server and checks the replies at two levels. Check sends a
// table of commands in order and compares the printed text after Mask has replaced clock-dependent
// idle times, so rows build on the state left by earlier rows. ExpectBytes opens its own raw
// connection and compares wire bytes, which is needed because the printed form shows different
// nulls alike. Protocol 3 checks depend on HasProtocolThree and use separate connections, so the
// fixture's connection keeps its protocol. StreamsRenamedTest starts its own server because it
// needs renamed commands in the configuration.
class StreamsTest : public keldotest::ConnectedServerTest {
protected:
    // The command in multi-bulk form.
    static std::string Request(const std::vector<std::string> &args) {
        // The first number counts arguments and the later ones count bytes: {"XLEN", "s"} becomes
        // "*2\r\n$4\r\nXLEN\r\n$1\r\ns\r\n".
        std::string out = "*" + std::to_string(args.size()) + "\r\n";
        for (auto &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        return out;
    }

    // Idle times depend on the clock: shown as T ("idle" fields of XINFO
    // CONSUMERS, the third item of XPENDING's detail entries).
    static std::string Mask(const std::string &reply) {
        // Both patterns are static, so they are compiled once and reused for every reply.
        static const std::regex idle("\"idle\", :[0-9]+");
        // The two groups keep what surrounds the idle time: the ID and consumer before it, the
        // delivery count after it. ["1-0", "bob", :37, :5] becomes ["1-0", "bob", :T, :5], so the
        // count is still checked.
        static const std::regex pending("(\\[\"[0-9]+-[0-9]+\", \"[^\"]*\", ):[0-9]+(, :[0-9]+\\])");
        // A reply without these shapes passes through unchanged. XPENDING's summary, for example,
        // has no bracketed ID followed by a consumer and two integers.
        return std::regex_replace(std::regex_replace(reply, idle, "\"idle\", :T"), pending, "$1:T$2");
    }

    // Check with the idle times masked.
    void Check(const std::vector<Case> &cases) {
        // This Check hides the inherited one, so the tables in this class get masking. EXPECT_EQ
        // lets the remaining rows run after a mismatch; since rows share keys, one early failure
        // can cause later ones, and the first reported command is the one to look at.
        for (const Case &k : cases) {
            std::string cmd;
            for (auto &a : k.args) cmd += a + " ";
            EXPECT_EQ(Mask(Run(k.args)), k.reply) << "command: " << cmd;
        }
    }

    // True when the server speaks KWP3 (HELLO exists).
    bool HasProtocolThree() {
        // A separate connection is used because a successful HELLO 3 switches the protocol of the
        // connection that sent it. Failing to connect counts as not having protocol 3.
        auto probe = Connect();
        return probe && Show(CommandArgv(probe.get(), {"HELLO", "3"}).get()).rfind("-ERR", 0) != 0;
    }

    // Sends the command on a raw connection and expects exactly these bytes.
    void ExpectBytes(const std::vector<std::string> &args, const std::string &bytes, int protocol = 2) {
        // A new connection starts on protocol 2 with no earlier replies waiting, so the bytes read
        // belong to this command. The ASSERT macros leave only this helper; the calling test goes
        // on after a failure here.
        auto raw = Raw();
        ASSERT_TRUE(raw);
        if (protocol == 3) {
            // HELLO's map comes back in one write.
            ASSERT_TRUE(raw->Send(Request({"HELLO", "3"})));
            // HELLO's own reply has to be read and dropped first, or it would be taken for the
            // reply to the command under test.
            ASSERT_NE(raw->ReadAvailable(std::chrono::milliseconds(500)), "");
        }
        ASSERT_TRUE(raw->Send(Request(args)));
        EXPECT_TRUE(raw->Expect(bytes)) << args[0];
    }
};

// A refused XADD must leave no trace: after the 0-0 error the key does not exist, and after the
// long run of argument errors XLEN is still 2, for 0-1 and 5-0. NOMKSTREAM on an absent key gives
// nil and creates nothing.
TEST_F(StreamsTest, XaddArgumentsAndIds) {
    // An ID without a sequence is completed with 0, so "5" is stored as 5-0. Options are read
    // until a word stands where the ID belongs, and what follows the ID must be whole field and
    // value pairs: "f v g" has a field left over. LIMIT needs a trimming strategy in its "~" form.
    // The exact MAXLEN 1 leaves only 7-0. Once XSETID has set the largest possible ID, "*" has no
    // greater one to produce.
    Check({
        {{"XADD", "s", "0-0", "f", "v"}, "-ERR The ID specified in XADD must be greater than 0-0"},
        {{"EXISTS", "s"}, ":0"},
        {{"XADD", "s", "0-1", "f", "v"}, "\"0-1\""},
        {{"XADD", "s", "0-1", "f", "v"},
         "-ERR The ID specified in XADD is equal or smaller than the target stream top item"},
        {{"XADD", "s", "*", "f", "v", "g"}, "-ERR wrong number of arguments for XADD"},
        {{"XADD", "s", "MAXLEN", "5", "*", "f"}, "-ERR wrong number of arguments for XADD"},
        {{"XADD", "s", "NOMKSTREAM", "NOMKSTREAM", "NOMKSTREAM"}, "-ERR wrong number of arguments for XADD"},
        {{"XADD", "s", "bad", "f", "v"}, "-ERR Invalid stream ID specified as stream command argument"},
        {{"XADD", "s", "-", "f", "v"}, "-ERR Invalid stream ID specified as stream command argument"},
        {{"XADD", "s", "5", "f", "v"}, "\"5-0\""},
        {{"XADD", "new", "NOMKSTREAM", "*", "f", "v"}, "(nil)"},
        {{"EXISTS", "new"}, ":0"},
        {{"XADD", "s", "LIMIT", "5", "*", "f", "v"},
         "-ERR syntax error, LIMIT cannot be used without specifying a trimming strategy"},
        {{"XADD", "s", "MAXLEN", "10", "LIMIT", "5", "*", "f", "v"},
         "-ERR syntax error, LIMIT cannot be used without the special ~ option"},
        {{"XADD", "s", "MAXLEN", "10", "MINID", "5", "*", "f", "v"},
         "-ERR syntax error, MAXLEN and MINID options at the same time are not compatible"},
        {{"XADD", "s", "MAXLEN", "10", "MAXLEN", "5", "*", "f", "v"},
         "-ERR syntax error, MAXLEN and MINID options at the same time are not compatible"},
        {{"XADD", "s", "MAXLEN", "-1", "*", "f", "v"}, "-ERR The MAXLEN argument must be >= 0."},
        {{"XADD", "s", "MAXLEN", "x", "*", "f", "v"}, "-ERR value is not an integer or out of range"},
        {{"XADD", "s", "MAXLEN", "~", "10", "LIMIT", "-1", "*", "f", "v"},
         "-ERR The LIMIT argument must be >= 0."},
        {{"XADD", "s", "MINID", "+", "*", "f", "v"},
         "-ERR Invalid stream ID specified as stream command argument"},
        // An option word with no value stands where the ID must be.
        {{"XADD", "s", "NOMKSTREAM", "NOMKSTREAM", "LIMIT"},
         "-ERR Invalid stream ID specified as stream command argument"},
        {{"XLEN", "s"}, ":2"},
        {{"XADD", "s", "maxlen", "~", "1", "limit", "0", "6-0", "f", "v"}, "\"6-0\""},
        {{"XADD", "s", "MAXLEN", "1", "7-0", "f", "v"}, "\"7-0\""},
        {{"XLEN", "s"}, ":1"},
        {{"XSETID", "s", "18446744073709551615-18446744073709551615"}, "+OK"},
        {{"XADD", "s", "*", "f", "v"},
         "-ERR The stream has exhausted the last possible ID, unable to add more items"},
        {{"SET", "str", "x"}, "+OK"},
        {{"XADD", "str", "*", "f", "v"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value"},
    });
}

// Covers how interval ends are completed and excluded, then the several empty results: a range
// with nothing in it or a missing key gives an empty array, while COUNT 0 or a negative COUNT
// gives nil.
TEST_F(StreamsTest, RangesAndCounts) {
    // A bare "1" means 1-0 as a start but the last sequence of 1 as an end, so "1" to "1" returns
    // both 1-0 and 1-5. "(" excludes the ID itself: from (1-0 to (2-0 only 1-5 is left. Excluding
    // the largest ID as a start, or 0-0 as an end, leaves no valid bound and is an error.
    // XREVRANGE takes the upper end first. When COUNT is repeated the last one holds, so 5
    // followed by 1 returns one entry.
    Check({
        {{"XADD", "s", "1-0", "a", "1"}, "\"1-0\""},
        {{"XADD", "s", "1-5", "b", "2"}, "\"1-5\""},
        {{"XADD", "s", "2-0", "c", "3"}, "\"2-0\""},
        {{"XADD", "s", "5-1", "d", "4", "e", "5"}, "\"5-1\""},
        {{"XRANGE", "s", "-", "+"},
         "[[\"1-0\", [\"a\", \"1\"]], [\"1-5\", [\"b\", \"2\"]], [\"2-0\", [\"c\", \"3\"]], [\"5-1\", "
         "[\"d\", \"4\", "
         "\"e\", \"5\"]]]"},
        {{"XRANGE", "s", "(1-0", "(2-0"}, "[[\"1-5\", [\"b\", \"2\"]]]"},
        {{"XRANGE", "s", "1", "1"}, "[[\"1-0\", [\"a\", \"1\"]], [\"1-5\", [\"b\", \"2\"]]]"},
        {{"XREVRANGE", "s", "+", "-", "COUNT", "2"},
         "[[\"5-1\", [\"d\", \"4\", \"e\", \"5\"]], [\"2-0\", [\"c\", \"3\"]]]"},
        {{"XREVRANGE", "s", "(5-1", "(1-0"}, "[[\"2-0\", [\"c\", \"3\"]], [\"1-5\", [\"b\", \"2\"]]]"},
        {{"XRANGE", "s", "-", "+", "count", "5", "COUNT", "1"}, "[[\"1-0\", [\"a\", \"1\"]]]"},
        {{"XRANGE", "s", "-", "+", "COUNT", "-3"}, "(nil)"},
        {{"XRANGE", "s", "(18446744073709551615-18446744073709551615", "+"},
         "-ERR invalid start ID for the interval"},
        {{"XRANGE", "s", "-", "(0-0"}, "-ERR invalid end ID for the interval"},
        {{"XRANGE", "s", "(-", "+"}, "-ERR Invalid stream ID specified as stream command argument"},
        {{"XRANGE", "s", "-", "+", "COUNT"}, "-ERR syntax error"},
        {{"XRANGE", "s", "-", "+", "LIMIT", "1"}, "-ERR syntax error"},
        {{"XRANGE", "s", "-", "+", "COUNT", "x"}, "-ERR value is not an integer or out of range"},
        {{"XRANGE", "s", "3", "2"}, "[]"},
        {{"XRANGE", "missing", "-", "+"}, "[]"},
        {{"XLEN", "missing"}, ":0"},
        {{"XLEN", "s"}, ":4"},
    });
    // COUNT 0 replies the null array of the protocol.
    ExpectBytes({"XRANGE", "s", "-", "+", "COUNT", "0"}, "*-1\r\n");
    // Protocol 3 has a single null, "_", where protocol 2 sends "*-1" for a null array. The
    // printed form is "(nil)" for either, so only bytes can tell them apart.
    if (HasProtocolThree()) ExpectBytes({"XRANGE", "s", "-", "+", "COUNT", "0"}, "_\r\n", 3);
}

// Follows one stream from ten entries down to none, then checks that the last ID handed out
// outlives the entries it belonged to.
TEST_F(StreamsTest, DeleteTrimAndSetId) {
    // Entry i gets ID i-0 and value i, so the rows below can name an entry by its number.
    for (int i = 1; i <= 10; i++) Run({"XADD", "s", std::to_string(i) + "-0", "f", std::to_string(i)});
    // The bad ID stops XDEL before it deletes anything, hence XLEN 10. Deleting 1-0 twice counts
    // once, so with 2-0 the reply is 2 and 3-0 to 10-0 remain. MAXLEN 6 then drops 3-0 and 4-0,
    // MINID 6-0 drops 5-0, and MAXLEN 0 drops the last five. The emptied stream still remembers
    // 10-0: XSETID refuses 9-0 but accepts 10-0 itself. After XSETID 20-0, an XADD with 15-0 is
    // too small.
    Check({
        {{"XDEL", "s", "1-0", "bad-id"}, "-ERR Invalid stream ID specified as stream command argument"},
        {{"XLEN", "s"}, ":10"},
        {{"XDEL", "s", "1-0", "1-0", "2-0", "99-0"}, ":2"},
        {{"XDEL", "missing", "1-0"}, ":0"},
        {{"XTRIM", "s", "MAXLEN", "-1"}, "-ERR The MAXLEN argument must be >= 0."},
        {{"XTRIM", "s", "LIMIT", "0"}, "-ERR syntax error, XTRIM must be called with a trimming strategy"},
        {{"XTRIM", "s", "LIMIT", "5"},
         "-ERR syntax error, LIMIT cannot be used without specifying a trimming strategy"},
        {{"XTRIM", "s", "MAXLEN", "5", "BOGUS"}, "-ERR syntax error"},
        {{"XTRIM", "s", "MAXLEN", "5", "LIMIT"}, "-ERR syntax error"},
        {{"XTRIM", "s", "MAXLEN", "~"}, "-ERR value is not an integer or out of range"},
        {{"XTRIM", "missing", "MAXLEN", "0"}, ":0"},
        {{"XTRIM", "s", "MAXLEN", "6"}, ":2"},
        {{"XTRIM", "s", "MINID", "6-0"}, ":1"},
        {{"XRANGE", "s", "-", "+", "COUNT", "1"}, "[[\"6-0\", [\"f\", \"6\"]]]"},
        // The key stays when every entry is gone.
        {{"XTRIM", "s", "MAXLEN", "0"}, ":5"},
        {{"EXISTS", "s"}, ":1"},
        {{"XLEN", "s"}, ":0"},
        // XSETID: never below what was handed out, deleted entries too.
        {{"XSETID", "s", "9-0"},
         "-ERR The ID specified in XSETID is smaller than the target stream top item"},
        {{"XSETID", "s", "10-0"}, "+OK"},
        {{"XSETID", "s", "20-0"}, "+OK"},
        {{"XADD", "s", "15-0", "f", "v"},
         "-ERR The ID specified in XADD is equal or smaller than the target stream top item"},
        {{"XSETID", "missing", "1-0"}, "-ERR no such key"},
        {{"XSETID", "s", "+"}, "-ERR Invalid stream ID specified as stream command argument"},
    });

    // A deleted top entry: its ID is not handed out again.
    Check({
        {{"XADD", "t", "5-0", "f", "v"}, "\"5-0\""},
        {{"XADD", "t", "6-0", "f", "v"}, "\"6-0\""},
        {{"XDEL", "t", "6-0"}, ":1"},
        {{"XSETID", "t", "5-9"},
         "-ERR The ID specified in XSETID is smaller than the target stream top item"},
        {{"XSETID", "t", "6-0"}, "+OK"},
        {{"XADD", "t", "6-0", "f", "v"},
         "-ERR The ID specified in XADD is equal or smaller than the target stream top item"},
    });
}

// Entries are packed into nodes, and "radix-tree-keys" counts those nodes. The test adds just
// enough entries to see the limit per node take effect.
TEST_F(StreamsTest, NodeSizeRules) {
    // With 100 entries to a node, the 101st needs a second one.
    for (int i = 1; i <= 101; i++) Run({"XADD", "s", "*", "f", "v"});
    std::string info = Run({"XINFO", "STREAM", "s"});
    // The comma is part of the searched text, so a count such as 20 would not match.
    EXPECT_NE(info.find("\"radix-tree-keys\", :2,"), std::string::npos) << info;
    EXPECT_NE(info.find("\"length\", :101,"), std::string::npos) << info;

    // CONFIG SET changes the node size for new nodes.
    EXPECT_EQ(Run({"CONFIG", "SET", "stream-node-max-entries", "10"}), "+OK");
    // Thirty entries at ten to a node fill exactly three nodes. A new key is used, so every node
    // is made under the new limit.
    for (int i = 1; i <= 30; i++) Run({"XADD", "t", "*", "f", "v"});
    info = Run({"XINFO", "STREAM", "t"});
    EXPECT_NE(info.find("\"radix-tree-keys\", :3,"), std::string::npos) << info;
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "t"}), "\"stream\"");
    EXPECT_EQ(Run({"TYPE", "t"}), "+stream");
}

// Tells the story of one group in order: creation, delivery to several consumers, history reads,
// rewinding, acknowledgement and removal. Rows cannot be moved freely, since each pending count
// depends on the deliveries and acknowledgements before it.
TEST_F(StreamsTest, GroupsAndDelivery) {
    // Reading with ">" takes entries the group has not delivered yet; reading with an ID returns
    // only the consumer's own pending entries after that ID. When SETID 0 rewinds the group, erin
    // receives 1-2 and 1-3 but not 1-1, which was deleted. Entry 1-2 moves from bob to erin with a
    // delivery count of 1, so bob's list becomes empty. XACK with a bad ID acknowledges nothing:
    // alice still owns 1-1 when DELCONSUMER removes her, which is why that reply is 1 and the
    // group ends with nothing pending.
    Check({
        {{"XGROUP", "CREATE", "s", "g", "$"},
         "-ERR The XGROUP subcommand requires the key to exist. Note that for CREATE you may want to use the "
         "MKSTREAM option to create an empty stream automatically."},
        {{"XGROUP", "CREATE", "s", "g", "bad", "MKSTREAM"},
         "-ERR Invalid stream ID specified as stream command argument"},
        {{"EXISTS", "s"}, ":0"},
        {{"XGROUP", "CREATE", "s", "g", "$", "MKSTREAM"}, "+OK"},
        {{"XGROUP", "CREATE", "s", "g", "$"}, "-BUSYGROUP Consumer Group name already exists"},
        {{"XGROUP", "CREATE", "s", "g2", "-"}, "-ERR Invalid stream ID specified as stream command argument"},
        {{"XGROUP", "CREATE", "s", "g2", "0", "NOPE"},
         "-ERR Unknown subcommand or wrong number of arguments for 'CREATE'. Try XGROUP HELP."},
        {{"XGROUP", "SETID", "s", "g", "-"}, "+OK"},
        {{"XGROUP", "SETID", "s", "nogroup", "0"},
         "-NOGROUP No such consumer group 'nogroup' for key name 's'"},
        {{"XGROUP", "FOO", "s", "g"},
         "-ERR Unknown subcommand or wrong number of arguments for 'FOO'. Try XGROUP HELP."},
        {{"XADD", "s", "1-1", "f", "a"}, "\"1-1\""},
        {{"XADD", "s", "1-2", "f", "b"}, "\"1-2\""},
        {{"XREADGROUP", "GROUP", "g", "alice", "COUNT", "1", "STREAMS", "s", ">"},
         "[[\"s\", [[\"1-1\", [\"f\", \"a\"]]]]]"},
        // Another consumer gets what nobody got yet.
        {{"XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">"}, "[[\"s\", [[\"1-2\", [\"f\", \"b\"]]]]]"},
        {{"XREADGROUP", "GROUP", "g", "bob", "STREAMS", "s", ">"}, "(nil)"},
        // History: a consumer's own pending entries after the given ID.
        {{"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0"},
         "[[\"s\", [[\"1-1\", [\"f\", \"a\"]]]]]"},
        {{"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "1-1"}, "[[\"s\", []]]"},
        // A third consumer's history read is served (empty) and creates it.
        {{"XREADGROUP", "GROUP", "g", "carol", "STREAMS", "s", "0"}, "[[\"s\", []]]"},
        {{"XINFO", "CONSUMERS", "s", "g"},
         "[[\"name\", \"alice\", \"pending\", :1, \"idle\", :T], [\"name\", \"bob\", \"pending\", :1, "
         "\"idle\", :T], "
         "[\"name\", \"carol\", \"pending\", :0, \"idle\", :T]]"},
        // A deleted pending entry is served with a null body.
        {{"XDEL", "s", "1-1"}, ":1"},
        {{"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", "0"}, "[[\"s\", [[\"1-1\", (nil)]]]]"},
        // NOACK: delivered without a pending entry.
        {{"XADD", "s", "1-3", "f", "c"}, "\"1-3\""},
        {{"XREADGROUP", "GROUP", "g", "dave", "NOACK", "STREAMS", "s", ">"},
         "[[\"s\", [[\"1-3\", [\"f\", \"c\"]]]]]"},
        {{"XPENDING", "s", "g"}, "[:2, \"1-1\", \"1-2\", [[\"alice\", \"1\"], [\"bob\", \"1\"]]]"},
        // Moved back: entries are delivered again, to the new reader.
        {{"XGROUP", "SETID", "s", "g", "0"}, "+OK"},
        {{"XREADGROUP", "GROUP", "g", "erin", "STREAMS", "s", ">"},
         "[[\"s\", [[\"1-2\", [\"f\", \"b\"]], [\"1-3\", [\"f\", \"c\"]]]]]"},
        {{"XPENDING", "s", "g", "-", "+", "10", "erin"},
         "[[\"1-2\", \"erin\", :T, :1], [\"1-3\", \"erin\", :T, :1]]"},
        {{"XPENDING", "s", "g", "-", "+", "10", "bob"}, "[]"},
        {{"XACK", "s", "g", "1-2", "1-3", "1-3", "9-9"}, ":2"},
        {{"XACK", "s", "g", "1-1", "bad"}, "-ERR Invalid stream ID specified as stream command argument"},
        {{"XACK", "s", "nogroup", "1-1"}, ":0"},
        {{"XACK", "missing", "g", "1-1"}, ":0"},
        {{"XGROUP", "CREATECONSUMER", "s", "g", "frank"}, ":1"},
        {{"XGROUP", "CREATECONSUMER", "s", "g", "frank"}, ":0"},
        {{"XGROUP", "DELCONSUMER", "s", "g", "alice"}, ":1"},
        {{"XGROUP", "DELCONSUMER", "s", "g", "nobody"}, ":0"},
        {{"XPENDING", "s", "g"}, "[:0, (nil), (nil), (nil)]"},
        {{"XGROUP", "DESTROY", "s", "g"}, ":1"},
        {{"XGROUP", "DESTROY", "s", "g"}, ":0"},
        {{"XINFO", "GROUPS", "s"}, "[]"},
    });
}

// Argument errors of XREAD and XREADGROUP, then three plain reads that succeed to show the same
// stream was readable.
TEST_F(StreamsTest, ReadErrors) {
    Run({"XADD", "s", "1-1", "f", "v"});
    // With both the stream and group g in place, the errors below come from the arguments, except
    // where a row names a missing key or group on purpose.
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    // The words after STREAMS are split in half, keys then IDs, so three of them cannot be
    // balanced. "$" has a meaning only for XREAD and ">" only for XREADGROUP. Without BLOCK,
    // reading from "$" finds nothing newer and gives nil at once. A missing stream is left out of
    // the reply, so only s appears when both are asked for.
    Check({
        {{"XREAD", "STREAMS", "s", "s2", "0"},
         "-ERR Unbalanced XREAD list of streams: for each stream key an ID or '$' must be specified."},
        {{"XREAD", "COUNT", "1", "s", "0"}, "-ERR syntax error"},
        {{"XREAD", "GROUP", "g", "c", "STREAMS", "s", "0"},
         "-ERR The GROUP option is only supported by XREADGROUP. You called XREAD instead."},
        {{"XREAD", "NOACK", "STREAMS", "s", "0"},
         "-ERR The NOACK option is only supported by XREADGROUP. You called XREAD instead."},
        {{"XREAD", "STREAMS", "s", ">"},
         "-ERR The > ID can be specified only when calling XREADGROUP using the GROUP <group> <consumer> "
         "option."},
        {{"XREAD", "COUNT", "x", "STREAMS", "s", "0"}, "-ERR value is not an integer or out of range"},
        {{"XREAD", "BLOCK", "-1", "STREAMS", "s", "0"}, "-ERR timeout is negative"},
        {{"XREAD", "BLOCK", "x", "STREAMS", "s", "0"}, "-ERR timeout is not an integer or out of range"},
        {{"XREADGROUP", "COUNT", "1", "STREAMS", "s", "t", ">", ">"},
         "-ERR Missing GROUP option for XREADGROUP"},
        {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "$"},
         "-ERR The $ ID is meaningless in the context of XREADGROUP: you want to read the history of this "
         "consumer by specifying a proper ID, or use the > ID to get new messages. The $ ID would just "
         "return an "
         "empty result set."},
        {{"XREADGROUP", "GROUP", "nog", "c", "STREAMS", "s", ">"},
         "-NOGROUP No such key 's' or consumer group 'nog' in XREADGROUP with GROUP option"},
        {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "missing", ">"},
         "-NOGROUP No such key 'missing' or consumer group 'g' in XREADGROUP with GROUP option"},
        {{"XREAD", "STREAMS", "s", "bad"}, "-ERR Invalid stream ID specified as stream command argument"},
        {{"XREAD", "COUNT", "1", "STREAMS", "s", "0"}, "[[\"s\", [[\"1-1\", [\"f\", \"v\"]]]]]"},
        {{"XREAD", "STREAMS", "s", "$"}, "(nil)"},
        {{"XREAD", "STREAMS", "missing", "s", "0", "0"}, "[[\"s\", [[\"1-1\", [\"f\", \"v\"]]]]]"},
    });
}

// Moves pending entries between consumers with XCLAIM and XAUTOCLAIM and checks owner and delivery
// count after the moves. Each claim changes who owns an entry, so the order of the rows matters.
TEST_F(StreamsTest, PendingClaimAndAutoclaim) {
    for (int i = 1; i <= 5; i++) Run({"XADD", "s", std::to_string(i) + "-0", "f", std::to_string(i)});
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    // Delivers all five entries to alice in one read, which gives each a delivery count of 1 to
    // compare with later.
    Run({"XREADGROUP", "GROUP", "g", "alice", "STREAMS", "s", ">"});
    // RETRYCOUNT 5 sets the delivery count to 5, and JUSTID leaves it alone: 2-0 stays at 1. An
    // ordinary claim raises it, so 5-0 goes from 1 under carol to 2 under dave, although its body
    // is gone. XAUTOCLAIM replies with the ID to continue from: two entries from 0 give 1-0 and
    // 2-0 with 3-0 as the next start, the next two give 5-0, and 0-0 means the scan is finished.
    // The final summary shows that frank's huge COUNT took all five.
    Check({
        {{"XPENDING", "s", "g"}, "[:5, \"1-0\", \"5-0\", [[\"alice\", \"5\"]]]"},
        {{"XPENDING", "s", "g", "-", "+"}, "-ERR syntax error"},
        {{"XPENDING", "s", "g", "IDLE", "1000", "-", "+"}, "-ERR syntax error"},
        {{"XPENDING", "s", "g", "IDLE", "100000", "-", "+", "10"}, "[]"},
        {{"XPENDING", "s", "g", "(1-0", "(3-0", "10"}, "[[\"2-0\", \"alice\", :T, :1]]"},
        {{"XPENDING", "s", "g", "-", "+", "0"}, "[]"},
        {{"XPENDING", "s", "g", "-", "+", "1", "nobody"}, "[]"},
        {{"XPENDING", "s", "nog"}, "-NOGROUP No such key 's' or consumer group 'nog'"},
        {{"XPENDING", "missing", "g"}, "-NOGROUP No such key 'missing' or consumer group 'g'"},
        {{"XCLAIM", "s", "nog", "bob", "0", "1-0"}, "-NOGROUP No such key 's' or consumer group 'nog'"},
        {{"XCLAIM", "s", "g", "bob", "x", "1-0"}, "-ERR Invalid min-idle-time argument for XCLAIM"},
        {{"XCLAIM", "s", "g", "bob", "0", "1-0", "BOGUS"}, "-ERR Unrecognized XCLAIM option 'BOGUS'"},
        {{"XCLAIM", "s", "g", "bob", "0", "1-0", "IDLE"}, "-ERR Unrecognized XCLAIM option 'IDLE'"},
        {{"XCLAIM", "s", "g", "bob", "0", "1-0", "IDLE", "x"},
         "-ERR Invalid IDLE option argument for XCLAIM"},
        {{"XCLAIM", "s", "g", "bob", "0", "1-0", "TIME", "x"},
         "-ERR Invalid TIME option argument for XCLAIM"},
        {{"XCLAIM", "s", "g", "bob", "0", "1-0", "RETRYCOUNT", "x"},
         "-ERR Invalid RETRYCOUNT option argument for XCLAIM"},
        {{"XCLAIM", "s", "g", "bob", "0", "1-0", "LASTID", "x"},
         "-ERR Invalid stream ID specified as stream command argument"},
        // Idle for less than asked: not claimed.
        {{"XCLAIM", "s", "g", "bob", "3600000", "1-0"}, "[]"},
        {{"XCLAIM", "s", "g", "bob", "0", "1-0", "RETRYCOUNT", "5"}, "[[\"1-0\", [\"f\", \"1\"]]]"},
        {{"XPENDING", "s", "g", "1-0", "1-0", "1"}, "[[\"1-0\", \"bob\", :T, :5]]"},
        {{"XCLAIM", "s", "g", "bob", "0", "2-0", "JUSTID"}, "[\"2-0\"]"},
        {{"XPENDING", "s", "g", "2-0", "2-0", "1"}, "[[\"2-0\", \"bob\", :T, :1]]"},
        // A huge negative IDLE is a time in the future: now.
        {{"XCLAIM", "s", "g", "bob", "0", "3-0", "IDLE", "-9223372036854775807", "JUSTID"}, "[\"3-0\"]"},
        {{"XPENDING", "s", "g", "3-0", "3-0", "1"}, "[[\"3-0\", \"bob\", :T, :1]]"},
        {{"XCLAIM", "s", "g", "bob", "0", "4-0", "IDLE", "9223372036854775807", "JUSTID"}, "[\"4-0\"]"},
        // Not pending: only FORCE claims it, and only when the entry exists.
        {{"XACK", "s", "g", "5-0"}, ":1"},
        {{"XCLAIM", "s", "g", "carol", "0", "5-0", "JUSTID"}, "[]"},
        {{"XCLAIM", "s", "g", "carol", "0", "5-0", "9-9", "FORCE", "JUSTID"}, "[\"5-0\"]"},
        {{"XPENDING", "s", "g", "5-0", "5-0", "1"}, "[[\"5-0\", \"carol\", :T, :1]]"},
        // A claimed entry that was deleted: null, the pending entry stays.
        {{"XDEL", "s", "5-0"}, ":1"},
        {{"XCLAIM", "s", "g", "dave", "0", "5-0"}, "[(nil)]"},
        {{"XPENDING", "s", "g", "5-0", "5-0", "1"}, "[[\"5-0\", \"dave\", :T, :2]]"},
        // XAUTOCLAIM.
        {{"XAUTOCLAIM", "s", "g", "erin", "0", "0", "COUNT", "0"}, "-ERR COUNT must be > 0"},
        {{"XAUTOCLAIM", "s", "g", "erin", "0", "0", "COUNT", "x"}, "-ERR COUNT must be > 0"},
        {{"XAUTOCLAIM", "s", "g", "erin", "0", "0", "COUNT"}, "-ERR syntax error"},
        {{"XAUTOCLAIM", "s", "g", "erin", "0", "0", "BOGUS"}, "-ERR syntax error"},
        {{"XAUTOCLAIM", "s", "g", "erin", "x", "0"}, "-ERR Invalid min-idle-time argument for XAUTOCLAIM"},
        {{"XAUTOCLAIM", "s", "g", "erin", "0", "(18446744073709551615-18446744073709551615"},
         "-ERR invalid start ID for the interval"},
        {{"XAUTOCLAIM", "s", "nog", "erin", "0", "0"}, "-NOGROUP No such key 's' or consumer group 'nog'"},
        {{"XAUTOCLAIM", "s", "g", "erin", "0", "0", "COUNT", "2", "JUSTID"}, "[\"3-0\", [\"1-0\", \"2-0\"]]"},
        {{"XAUTOCLAIM", "s", "g", "erin", "0", "3-0", "COUNT", "2"},
         "[\"5-0\", [[\"3-0\", [\"f\", \"3\"]], [\"4-0\", [\"f\", \"4\"]]]]"},
        {{"XAUTOCLAIM", "s", "g", "erin", "0", "5-0"}, "[\"0-0\", [(nil)]]"},
        {{"XAUTOCLAIM", "s", "g", "erin", "3600000", "0"}, "[\"0-0\", []]"},
        // The scan budget of a huge COUNT saturates.
        {{"XAUTOCLAIM", "s", "g", "frank", "0", "0", "COUNT", "9223372036854775807", "JUSTID"},
         "[\"0-0\", [\"1-0\", \"2-0\", \"3-0\", \"4-0\", \"5-0\"]]"},
        {{"XPENDING", "s", "g"}, "[:5, \"1-0\", \"5-0\", [[\"frank\", \"5\"]]]"},
    });
}

// Pins the field order of the XINFO replies, first on a stream with data, then on the same stream
// emptied.
TEST_F(StreamsTest, XinfoShapes) {
    Run({"XADD", "s", "1-1", "f", "a"});
    Run({"XADD", "s", "1-2", "f", "b", "g", "c"});
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    // Reading one of two entries makes the counts differ: length 2, but one pending entry and a
    // last delivered ID of 1-1.
    Run({"XREADGROUP", "GROUP", "g", "alice", "COUNT", "1", "STREAMS", "s", ">"});
    // XINFO reports a wrong number of arguments and an unknown subcommand with the same message,
    // naming the word as it was sent. A COUNT without a value falls under this too, while a COUNT
    // that is not a number gets the integer error.
    Check({
        {{"XINFO", "STREAM", "s"},
         "[\"length\", :2, \"radix-tree-keys\", :1, \"radix-tree-nodes\", :2, \"last-generated-id\", "
         "\"1-2\", "
         "\"groups\", :1, \"first-entry\", [\"1-1\", [\"f\", \"a\"]], \"last-entry\", [\"1-2\", [\"f\", "
         "\"b\", "
         "\"g\", \"c\"]]]"},
        {{"XINFO", "GROUPS", "s"},
         "[[\"name\", \"g\", \"consumers\", :1, \"pending\", :1, \"last-delivered-id\", \"1-1\"]]"},
        {{"XINFO", "CONSUMERS", "s", "nogroup"},
         "-NOGROUP No such consumer group 'nogroup' for key name 's'"},
        {{"XINFO", "STREAM", "missing"}, "-ERR no such key"},
        {{"XINFO", "STREAM", "s", "FULL", "COUNT"},
         "-ERR Unknown subcommand or wrong number of arguments for 'STREAM'. Try XINFO HELP."},
        {{"XINFO", "STREAM", "s", "FOO"},
         "-ERR Unknown subcommand or wrong number of arguments for 'STREAM'. Try XINFO HELP."},
        {{"XINFO", "STREAM", "s", "FULL", "COUNT", "x"}, "-ERR value is not an integer or out of range"},
        {{"XINFO", "GROUPS"},
         "-ERR Unknown subcommand or wrong number of arguments for 'GROUPS'. Try XINFO HELP."},
        {{"XINFO", "BOGUS", "s"},
         "-ERR Unknown subcommand or wrong number of arguments for 'BOGUS'. Try XINFO HELP."},
        {{"XINFO", "GROUPS", "s", "x"},
         "-ERR Unknown subcommand or wrong number of arguments for 'GROUPS'. Try XINFO HELP."},
        {{"SET", "str", "x"}, "+OK"},
        {{"XINFO", "STREAM", "str"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
    });

    // FULL: the field order, with the times masked.
    std::string full = Run({"XINFO", "STREAM", "s", "FULL"});
    // The text ends just before the delivery time, the first value that depends on the clock.
    // Everything up to there can be compared exactly.
    std::string expected_prefix =
        "[\"length\", :2, \"radix-tree-keys\", :1, \"radix-tree-nodes\", :2, \"last-generated-id\", \"1-2\", "
        "\"entries\", [[\"1-1\", [\"f\", \"a\"]], [\"1-2\", [\"f\", \"b\", \"g\", \"c\"]]], \"groups\", "
        "[[\"name\", "
        "\"g\", \"last-delivered-id\", \"1-1\", \"pel-count\", :1, \"pending\", [[\"1-1\", \"alice\", :";
    EXPECT_EQ(full.substr(0, expected_prefix.size()), expected_prefix) << full;
    // The position is kept because "pel-count" also appears earlier, in the group's part of the
    // reply.
    size_t consumers = full.find("\"consumers\", [[\"name\", \"alice\", \"seen-time\", :");
    EXPECT_NE(consumers, std::string::npos) << full;
    // Searching from the consumers part onward keeps the group's own list from matching. The
    // shapes differ as well: here a time follows the ID directly, while in the group's list the
    // consumer's name stands between them.
    EXPECT_NE(full.find("\"pel-count\", :1, \"pending\", [[\"1-1\", :", consumers), std::string::npos)
        << full;
    // COUNT 1 cuts the entry list to 1-1. Including the closing brackets and "groups" in the
    // search proves that 1-2 is not there.
    std::string limited = Run({"XINFO", "STREAM", "s", "FULL", "COUNT", "1"});
    EXPECT_NE(limited.find("\"entries\", [[\"1-1\", [\"f\", \"a\"]]], \"groups\""), std::string::npos)
        << limited;
    // A negative count acts like no count at all here: both entries are back in the prefix. The
    // lower-case words show that option names ignore case.
    std::string negative = Run({"XINFO", "STREAM", "s", "full", "count", "-5"});
    EXPECT_EQ(negative.substr(0, expected_prefix.size()), expected_prefix);

    // All entries deleted: nulls, the last ID stays.
    Run({"XDEL", "s", "1-1", "1-2"});
    // The group and the last generated ID survive the deletion, while the first and last entries
    // become nil. The key count falls from 1 to 0 and the node count from 2 to 1.
    EXPECT_EQ(
        Run({"XINFO", "STREAM", "s"}),
        "[\"length\", :0, \"radix-tree-keys\", :0, \"radix-tree-nodes\", :1, \"last-generated-id\", \"1-2\", "
        "\"groups\", :1, \"first-entry\", (nil), \"last-entry\", (nil)]");
    // The extra argument after HELP is ignored and the help text still comes back.
    std::string help = Run({"XINFO", "HELP", "extra"});
    // Only the opening of the help is compared, together with one line found further on, so other
    // lines may change without breaking the test.
    EXPECT_EQ(help.substr(0, 60), "[+XINFO <subcommand> [<arg> [value] [opt] ...]. Subcommands ");
    EXPECT_NE(help.find("+STREAM <key> [FULL [COUNT <count>]"), std::string::npos);
}

// Under protocol 3 field lists and stream replies are maps, which print in braces, in place of the
// flat or nested arrays of protocol 2.
TEST_F(StreamsTest, ProtocolThreeShapes) {
    if (!HasProtocolThree()) GTEST_SKIP() << "HELLO is not available yet";
    Run({"XADD", "s", "1-1", "f", "a"});
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    // Only c3 speaks protocol 3. Setup still goes through Run on the fixture's connection, and
    // both see the same keys.
    auto c3 = Connect(3);
    ASSERT_TRUE(c3);
    auto run3 = [&](const std::vector<std::string> &args) { return Show(CommandArgv(c3.get(), args).get()); };
    // The stream name is a map key here; in protocol 2 the name and its entries form a two-item
    // array.
    EXPECT_EQ(run3({"XREAD", "STREAMS", "s", "0"}), "{\"s\": [[\"1-1\", [\"f\", \"a\"]]]}");
    // Besides checking the shape, this read makes 1-1 pending for c, which the history read
    // further down depends on.
    EXPECT_EQ(run3({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"}),
              "{\"s\": [[\"1-1\", [\"f\", \"a\"]]]}");
    EXPECT_EQ(run3({"XINFO", "GROUPS", "s"}),
              "[{\"name\": \"g\", \"consumers\": :1, \"pending\": :1, \"last-delivered-id\": \"1-1\"}]");
    std::string info = run3({"XINFO", "STREAM", "s"});
    // The 14 characters take in the opening brace and the first field, enough to tell a map from
    // an array.
    EXPECT_EQ(info.substr(0, 14), "{\"length\": :1,");
    Run({"XDEL", "s", "1-1"});
    // The entry was deleted after delivery, so history still lists its ID, with nil for the body.
    EXPECT_EQ(run3({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"}), "{\"s\": [[\"1-1\", (nil)]]}");

    ExpectBytes({"XREAD", "STREAMS", "s", "$"}, "_\r\n", 3);
    // Creates the empty stream that the next line reads. It runs on protocol 2, where the reply to
    // a plain OK is compared as usual.
    ExpectBytes({"XGROUP", "CREATE", "e", "g", "$", "MKSTREAM"}, "+OK\r\n");
    // The group has nothing pending, so three of the four items are null. In protocol 3 all of
    // them are the same "_".
    ExpectBytes({"XPENDING", "e", "g"}, "*4\r\n:0\r\n_\r\n_\r\n_\r\n", 3);
}

// Protocol 2 has two nulls, "$-1" for a bulk string and "*-1" for an array, and clients may treat
// them differently. These rows fix which one each reply uses.
TEST_F(StreamsTest, NullFormsByteForByte) {
    Run({"XADD", "s", "1-1", "f", "a"});
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    Run({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", ">"});
    // Deleting the entry after it was delivered leaves its ID pending without a body, the state
    // the second check needs.
    Run({"XDEL", "s", "1-1"});
    ExpectBytes({"XREAD", "STREAMS", "s", "$"}, "*-1\r\n");
    // The missing body is the null array, standing where the list of fields and values would be.
    ExpectBytes({"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s", "0"},
                "*1\r\n*2\r\n$1\r\ns\r\n*1\r\n*2\r\n$3\r\n1-1\r\n*-1\r\n");
    ExpectBytes({"XGROUP", "CREATE", "e", "g", "$", "MKSTREAM"}, "+OK\r\n");
    // The lowest and highest pending IDs are null strings, while the missing consumer list is a
    // null array.
    ExpectBytes({"XPENDING", "e", "g"}, "*4\r\n:0\r\n$-1\r\n$-1\r\n*-1\r\n");
    // The 14 items are seven names, each followed by its value. First and last entry are null
    // strings here, although an existing entry would be an array.
    ExpectBytes(
        {"XINFO", "STREAM", "s"},
        "*14\r\n$6\r\nlength\r\n:0\r\n$15\r\nradix-tree-keys\r\n:0\r\n$16\r\nradix-tree-nodes\r\n:1\r\n"
        "$17\r\nlast-generated-id\r\n$3\r\n1-1\r\n$6\r\ngroups\r\n:1\r\n$11\r\nfirst-entry\r\n$-1\r\n"
        "$10\r\nlast-entry\r\n$-1\r\n");
}

// Checks that commands for keys in general also handle a stream with many entries, a group and
// pending entries.
TEST_F(StreamsTest, KeyspaceCommandsOnStreams) {
    // At 100 entries to a node, 300 make the copy and the removal work across more than one node.
    for (int i = 1; i <= 300; i++) Run({"XADD", "s", "*", "f", std::to_string(i)});
    Run({"XGROUP", "CREATE", "s", "g", "0"});
    // Gives the group ten pending entries, so the copy has group state to carry over as well.
    Run({"XREADGROUP", "GROUP", "g", "c", "COUNT", "10", "STREAMS", "s", ">"});
    // The expected XPENDING text is fetched from s while the table is being built, before COPY
    // runs, so the copy is compared with the source as it was. Trimming s to nothing must leave t
    // at 300, which shows that the two share no entries that one of them could change.
    Check({
        {{"COPY", "s", "t"}, ":1"},
        {{"XLEN", "t"}, ":300"},
        {{"XPENDING", "t", "g"}, Run({"XPENDING", "s", "g"})},
        {{"XTRIM", "s", "MAXLEN", "0"}, ":300"},
        {{"XLEN", "t"}, ":300"},
    });
    std::string usage = Run({"MEMORY", "USAGE", "t"});
    // Stops the test on an error reply, whose text std::stoll below could not convert and would
    // throw on.
    ASSERT_EQ(usage.substr(0, 1), ":");
    // The bound is loose on purpose: 300 entries at three bytes each is 900, well below what the
    // entries need, and it does not depend on the exact layout.
    EXPECT_GT(std::stoll(usage.substr(1)), 300 * 3);
    // t still holds all its entries and its group at this point, so UNLINK removes a full stream.
    EXPECT_EQ(Run({"UNLINK", "t"}), ":1");
    // The trimmed s has no entries but still exists as a key, so DEL counts 1.
    EXPECT_EQ(Run({"DEL", "s"}), ":1");
}

TEST_F(StreamsTest, HelpTexts) {
    std::string help = Run({"XGROUP", "HELP"});
    // The whole help is compared, so any change to its wording, spacing or order of lines must be
    // repeated here. Every line arrives as a status reply, which prints with a leading "+".
    EXPECT_EQ(
        help,
        "[+XGROUP <subcommand> [<arg> [value] [opt] ...]. Subcommands are:, +CREATE <key> <groupname> <id|$> "
        "[option], +    Create a new consumer group. Options are:, +    * MKSTREAM, +      Create the empty "
        "stream if it does not exist., +CREATECONSUMER <key> <groupname> <consumer>, +    Create a new "
        "consumer "
        "in the specified group., +DELCONSUMER <key> <groupname> <consumer>, +    Remove the specified "
        "consumer., +DESTROY <key> <groupname>    Remove the specified group., +SETID <key> <groupname> "
        "<id|$>, "
        "+    Set the current group ID., +HELP, +    Prints this help.]");
}

// XREAD and XREADGROUP are told apart by their command records: renamed,
// each keeps its own behaviour whatever the length of its new name.
class StreamsRenamedTest : public keldotest::ServerTest {};

TEST_F(StreamsRenamedTest, XreadgroupKnownByItsRecord) {
    // The name "abcdefghij" has ten letters, as many as XREADGROUP, and "xrg" is shorter than
    // XREAD. Code that told the two commands apart by the length of the name would take each for
    // the other.
    ASSERT_TRUE(StartServer({"rename-command XREADGROUP xrg", "rename-command XREAD abcdefghij"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    auto run = [&](const std::vector<std::string> &args) { return Show(CommandArgv(c.get(), args).get()); };
    EXPECT_EQ(run({"XADD", "s", "1-1", "f", "v"}), "\"1-1\"");
    EXPECT_EQ(run({"XGROUP", "CREATE", "s", "g", "0"}), "+OK");
    // The short name still accepts GROUP and ">", and it delivers the entry to the consumer.
    EXPECT_EQ(run({"xrg", "GROUP", "g", "c", "STREAMS", "s", ">"}), "[[\"s\", [[\"1-1\", [\"f\", \"v\"]]]]]");
    // The error uses the built-in names and not the renamed ones.
    EXPECT_EQ(run({"abcdefghij", "GROUP", "g", "c", "STREAMS", "s", ">"}),
              "-ERR The GROUP option is only supported by XREADGROUP. You called XREAD instead.");
    // A plain read does not look at groups, so the entry already delivered to c is returned again.
    EXPECT_EQ(run({"abcdefghij", "STREAMS", "s", "0"}), "[[\"s\", [[\"1-1\", [\"f\", \"v\"]]]]]");
}

} // namespace
