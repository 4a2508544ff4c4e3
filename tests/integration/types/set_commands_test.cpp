// Set commands end to end: replies and errors, the intset and its
// conversions, SPOP and SRANDMEMBER over every strategy, the algebra with
// missing and wrong-typed keys, SSCAN, and the bound on picks with repeats.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::Show;

// Runs the set commands against a live server, by tables of commands and replies where the order
// of a reply is fixed and by sorted members where it is not. Fill creates keys of a known size,
// and its prefix decides the encoding: an empty one gives integers only, a letter gives strings.
// Many tests repeat their checks over both encodings. The last two work on raw connections, to see
// the exact protocol bytes and the messages that a subscriber receives.
class SetCommandsTest : public keldotest::ConnectedServerTest {
protected:
    // The members of an array or set reply, sorted.
    std::vector<std::string> Sorted(const std::vector<std::string> &args) {
        // Uses the reply object itself, because the members are needed one by one and not as
        // rendered text.
        auto r = keldotest::CommandArgv(c_.get(), args);
        std::vector<std::string> out;
        // No reply gives an empty vector, the same result as an empty set.
        if (!r) return out;
        // Built from pointer and length, so a member containing a zero byte is not cut short.
        for (size_t i = 0; i < r->elements; i++) out.emplace_back(r->element[i]->str, r->element[i]->len);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Adds prefix0 to prefix(n-1) in one SADD. The reply must be n, so the key may not already
    // hold one of these members; callers that reuse a key delete it first.
    void Fill(const std::string &key, int n, const std::string &prefix) {
        std::vector<std::string> args = {"SADD", key};
        for (int i = 0; i < n; i++) args.push_back(prefix + std::to_string(i));
        ASSERT_EQ(Run(args), ":" + std::to_string(n));
    }
};

// SADD and SREM count real changes, so repeated arguments count once. Moving a member onto its own
// set answers 1 and changes nothing. A set that loses its last member disappears, whether through
// SREM or SMOVE. SCARD dst staying at 2 after the refused moves shows that both types are checked
// before a member is taken out.
TEST_F(SetCommandsTest, MembershipWritesAndReads) {
    const std::string wrongtype = "-WRONGTYPE Operation against a key holding the wrong kind of value";
    Check({
        {{"SADD", "s", "a", "b", "a"}, ":2"},
        {{"SADD", "s", "b"}, ":0"},
        {{"SCARD", "s"}, ":2"},
        {{"SCARD", "missing"}, ":0"},
        {{"SISMEMBER", "s", "a"}, ":1"},
        {{"SISMEMBER", "s", "z"}, ":0"},
        {{"SISMEMBER", "missing", "a"}, ":0"},
        {{"SMISMEMBER", "s", "a", "z", "b"}, "[:1, :0, :1]"},
        {{"SMISMEMBER", "missing", "a", "b"}, "[:0, :0]"},
        {{"SREM", "s", "z"}, ":0"},
        {{"SREM", "missing", "z"}, ":0"},
        {{"SREM", "s", "a", "a"}, ":1"},
        {{"SREM", "s", "b", "c"}, ":1"},
        {{"EXISTS", "s"}, ":0"},
        {{"SADD", "src", "m", "n"}, ":2"},
        {{"SMOVE", "missing", "dst", "m"}, ":0"},
        {{"SMOVE", "src", "dst", "zz"}, ":0"},
        {{"SMOVE", "src", "src", "m"}, ":1"},
        {{"SMOVE", "src", "src", "zz"}, ":0"},
        {{"SCARD", "src"}, ":2"},
        {{"SMOVE", "src", "dst", "m"}, ":1"},
        {{"SADD", "dst", "n"}, ":1"},
        {{"SMOVE", "src", "dst", "n"}, ":1"},
        {{"EXISTS", "src"}, ":0"},
        {{"SCARD", "dst"}, ":2"},
        {{"SET", "str", "x"}, "+OK"},
        {{"SADD", "str", "a"}, wrongtype},
        {{"SREM", "str", "a"}, wrongtype},
        {{"SMISMEMBER", "str", "a"}, wrongtype},
        {{"SMOVE", "str", "dst", "m"}, wrongtype},
        {{"SMOVE", "dst", "str", "m"}, wrongtype},
        {{"SCARD", "dst"}, ":2"},
        {{"SPOP", "str"}, wrongtype},
        {{"SRANDMEMBER", "str", "3"}, wrongtype},
        {{"SSCAN", "str", "0"}, wrongtype},
        {{"SSCAN", "missing", "0"}, "[\"0\", []]"},
        {{"SSCAN", "dst", "1x"}, "-ERR invalid cursor"},
    });
}

// Looking up or removing a member that is not an integer leaves an intset as it is; adding one
// converts it. An intset is kept in numeric order, so the SMEMBERS reply can be compared directly.
TEST_F(SetCommandsTest, IntegerSetsAndTheirConversions) {
    Check({
        {{"SADD", "i", "10", "-3", "7"}, ":3"},
        {{"OBJECT", "ENCODING", "i"}, "\"intset\""},
        {{"SMEMBERS", "i"}, "[\"-3\", \"7\", \"10\"]"},
        {{"SISMEMBER", "i", "abc"}, ":0"},
        {{"SREM", "i", "abc"}, ":0"},
        {{"OBJECT", "ENCODING", "i"}, "\"intset\""},
        // 1 and 01 are two members: 01 is no strict integer.
        {{"SADD", "x", "1"}, ":1"},
        {{"SADD", "x", "01"}, ":1"},
        {{"SCARD", "x"}, ":2"},
        {{"OBJECT", "ENCODING", "x"}, "\"hashtable\""},
        {{"SISMEMBER", "x", "1"}, ":1"},
        {{"SADD", "y", "5", "+5", "5.0"}, ":3"},
        {{"OBJECT", "ENCODING", "y"}, "\"hashtable\""},
    });
    std::vector<std::string> args = {"SADD", "big"};
    // Multiples of 3 from 0 to 1533, which leaves gaps for a new integer to be added later.
    for (int i = 0; i < 512; i++) args.push_back(std::to_string(i * 3));
    EXPECT_EQ(Run(args), ":512");
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "big"}), "\"intset\"");
    // 0 is already a member, so a full intset must not convert for it.
    EXPECT_EQ(Run({"SADD", "big", "0"}), ":0");
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "big"}), "\"intset\"");
    // 1 is no multiple of 3, so it is the 513th member and the one that forces the conversion.
    EXPECT_EQ(Run({"SADD", "big", "1"}), ":1");
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "big"}), "\"hashtable\"");
    // 511 * 3, the largest original member, must still be found after the conversion.
    EXPECT_EQ(Run({"SISMEMBER", "big", "1533"}), ":1");
    EXPECT_EQ(Run({"SCARD", "big"}), ":513");
}

TEST_F(SetCommandsTest, Algebra) {
    const std::string wrongtype = "-WRONGTYPE Operation against a key holding the wrong kind of value";
    // x keeps a from being an intset while b holds integers only, so the operations below mix the
    // two encodings.
    Run({"SADD", "a", "1", "2", "3", "x"});
    Run({"SADD", "b", "2", "3", "4"});
    Run({"SADD", "c", "3", "x", "y"});
    Run({"SET", "str", "v"});
    using V = std::vector<std::string>;
    EXPECT_EQ(Sorted({"SINTER", "a", "b"}), (V{"2", "3"}));
    EXPECT_EQ(Sorted({"SINTER", "a", "b", "c"}), (V{"3"}));
    EXPECT_EQ(Sorted({"SINTER", "a", "a"}), (V{"1", "2", "3", "x"}));
    EXPECT_EQ(Sorted({"SINTER", "a", "missing"}), V{});
    EXPECT_EQ(Sorted({"SUNION", "a", "b", "missing"}), (V{"1", "2", "3", "4", "x"}));
    EXPECT_EQ(Sorted({"SDIFF", "a", "b"}), (V{"1", "x"}));
    // Taking b from a leaves 1 and x, and c then removes x.
    EXPECT_EQ(Sorted({"SDIFF", "a", "b", "c"}), (V{"1"}));
    EXPECT_EQ(Sorted({"SDIFF", "a", "missing"}), (V{"1", "2", "3", "x"}));
    EXPECT_EQ(Sorted({"SDIFF", "a", "a"}), V{});
    EXPECT_EQ(Sorted({"SDIFF", "missing", "a"}), V{});
    EXPECT_EQ(Sorted({"SMEMBERS", "c"}), (V{"3", "x", "y"}));

    // Every key is type-checked before any answer, a missing one included.
    Check({
        {{"SINTER", "missing", "str"}, wrongtype},
        {{"SINTER", "a", "str"}, wrongtype},
        {{"SUNION", "missing", "str"}, wrongtype},
        {{"SDIFF", "missing", "str"}, wrongtype},
        {{"SINTERSTORE", "d", "missing", "str"}, wrongtype},
        {{"SMEMBERS", "str"}, wrongtype},
        {{"SINTERSTORE", "d", "a", "b"}, ":2"},
        {{"SINTERSTORE", "d", "a", "missing"}, ":0"},
        {{"EXISTS", "d"}, ":0"},
        {{"SUNIONSTORE", "d", "a", "b"}, ":5"},
        {{"SDIFFSTORE", "d", "a", "a"}, ":0"},
        {{"EXISTS", "d"}, ":0"},
        {{"SDIFFSTORE", "d", "a", "b"}, ":2"},
        // The destination may be a source; a string there is overwritten.
        {{"SUNIONSTORE", "d", "d", "c"}, ":4"},
        {{"SINTERSTORE", "str", "a", "b"}, ":2"},
        {{"TYPE", "str"}, "+set"},
    });
    // d held 1 and x from the SDIFFSTORE, and the union with c added 3 and y. Reading d as a
    // source must finish before it is overwritten as the destination.
    EXPECT_EQ(Sorted({"SMEMBERS", "d"}), (V{"1", "3", "x", "y"}));

    // The difference over large sets, where it chooses its algorithm by
    // the sizes.
    Fill("big1", 1000, "m");
    // Holds m0 to m989, so exactly the last ten members of big1 are missing from it.
    Fill("big2", 990, "m");
    Fill("small", 5, "m");
    EXPECT_EQ(Sorted({"SDIFF", "big1", "big2"}),
              (V{"m990", "m991", "m992", "m993", "m994", "m995", "m996", "m997", "m998", "m999"}));
    // The opposite proportion: a small first set against a large one that contains it entirely.
    EXPECT_EQ(Sorted({"SDIFF", "small", "big1"}), V{});
    // small adds nothing that big2 does not already remove, and a missing key counts as empty, so
    // the same ten members remain.
    EXPECT_EQ(Run({"SDIFFSTORE", "d", "big1", "small", "missing", "big2"}), ":10");
}

// The count is validated even when the key is missing, so a bad one is an error and not an empty
// reply. A negative SRANDMEMBER count allows repeats, which is why -3 on a single member answers
// it three times, while 3 answers it once. SPOP accepts no negative count.
TEST_F(SetCommandsTest, SpopAndSrandmember) {
    Check({
        {{"SPOP", "missing"}, "(nil)"},
        {{"SPOP", "missing", "3"}, "[]"},
        {{"SPOP", "missing", "-1"}, "-ERR value is out of range, must be positive"},
        {{"SPOP", "missing", "x"}, "-ERR value is out of range, must be positive"},
        {{"SPOP", "missing", "1", "2"}, "-ERR syntax error"},
        {{"SRANDMEMBER", "missing"}, "(nil)"},
        {{"SRANDMEMBER", "missing", "3"}, "[]"},
        {{"SRANDMEMBER", "missing", "x"}, "-ERR value is not an integer or out of range"},
        {{"SRANDMEMBER", "missing", "1", "2"}, "-ERR syntax error"},
        {{"SRANDMEMBER", "missing", "-9223372036854775808"},
         "-ERR value is out of range, value must between -9223372036854775807 and 9223372036854775807"},
        {{"SADD", "one", "m"}, ":1"},
        {{"SPOP", "one", "0"}, "[]"},
        {{"SRANDMEMBER", "one"}, "\"m\""},
        {{"SRANDMEMBER", "one", "0"}, "[]"},
        {{"SRANDMEMBER", "one", "-3"}, "[\"m\", \"m\", \"m\"]"},
        {{"SRANDMEMBER", "one", "3"}, "[\"m\"]"},
        // Picks with repeats are bounded: refused at once, the server stays.
        {{"SRANDMEMBER", "one", "-9223372036854775807"},
         "-ERR value is out of range, value must between -10000000 and 9223372036854775807"},
        {{"PING"}, "+PONG"},
        {{"SPOP", "one"}, "\"m\""},
        {{"EXISTS", "one"}, ":0"},
    });

    // Every strategy over both encodings: distinct members of the set for a
    // positive count; SPOP takes them out.
    for (const std::string prefix : {"", "m"}) {
        // The counts run from one pick over a part of the set and nearly all of it to its exact
        // size and beyond.
        for (int count : {1, 2, 10, 40, 70, 99, 100, 150}) {
            // SPOP emptied or reduced the set in the previous pass, and Fill needs a key without
            // these members.
            Run({"DEL", "s"});
            Fill("s", 100, prefix);
            std::vector<std::string> picked = Sorted({"SRANDMEMBER", "s", std::to_string(count)});
            // Without repeats no more than the whole set can come back, so 150 still gives 100.
            size_t expected = (size_t)std::min(count, 100);
            EXPECT_EQ(picked.size(), expected) << prefix << count;
            // Equal sizes before and after removing duplicates mean that no member was picked
            // twice.
            EXPECT_EQ(std::set<std::string>(picked.begin(), picked.end()).size(), expected);
            for (auto &m : picked) EXPECT_EQ(Run({"SISMEMBER", "s", m}), ":1") << m;

            std::vector<std::string> popped = Sorted({"SPOP", "s", std::to_string(count)});
            EXPECT_EQ(std::set<std::string>(popped.begin(), popped.end()).size(), expected)
                << prefix << count;
            // For a count of 100 or more the key itself is gone, and a missing key also answers 0.
            for (auto &m : popped) EXPECT_EQ(Run({"SISMEMBER", "s", m}), ":0") << m;
            // This also shows that the SRANDMEMBER above removed nothing: otherwise fewer would be
            // left.
            EXPECT_EQ(Run({"SCARD", "s"}), ":" + std::to_string(100 - expected));
        }
        Run({"DEL", "s"});
        Fill("s", 10, prefix);
        // 25 picks from 10 members cannot be distinct, so only their number is checked.
        EXPECT_EQ(Sorted({"SRANDMEMBER", "s", "-25"}).size(), 25u);
    }
}

TEST_F(SetCommandsTest, ScanOverBothEncodings) {
    for (auto [key, prefix] : {std::pair<std::string, std::string>{"ints", ""}, {"strs", "m"}}) {
        // 300 integers stay below the intset limit of 512, so ints is scanned as an intset and
        // strs as a hash table.
        Fill(key, 300, prefix);
        // A set, because a scan may return the same member more than once.
        std::set<std::string> members;
        std::string cursor = "0";
        // Ends the loop after 1000 calls if the cursor never comes back to 0.
        int rounds = 0;
        do {
            // COUNT is a hint for the work done per call, so a reply may hold more or fewer than
            // 50 members.
            auto r = keldotest::CommandArgv(c_.get(), {"SSCAN", key, cursor, "COUNT", "50"});
            ASSERT_TRUE(r);
            ASSERT_EQ(r->elements, 2u);
            // The cursor goes back to the server exactly as received. "0" both starts a scan and
            // marks its end, so the loop tests it only after a call.
            cursor = std::string(r->element[0]->str, r->element[0]->len);
            for (size_t i = 0; i < r->element[1]->elements; i++)
                members.insert(r->element[1]->element[i]->str);
        } while (cursor != "0" && ++rounds < 1000);
        EXPECT_EQ(members.size(), 300u) << key;
    }
    EXPECT_EQ(Run({"SADD", "few", "1", "12", "2"}), ":3");
    // The pattern leaves out 2, and a set this small comes back in one call, with the final cursor
    // 0.
    EXPECT_EQ(Run({"SSCAN", "few", "0", "MATCH", "1*"}), "[\"0\", [\"1\", \"12\"]]");
}

// COPY makes a set of its own, in either encoding.
TEST_F(SetCommandsTest, CopyIsDeep) {
    for (const std::string member : {"1", "m"}) {
        // COPY without REPLACE refuses an existing destination, so the second pass needs s2 gone
        // as well.
        Run({"DEL", "s", "s2"});
        ASSERT_EQ(Run({"SADD", "s", member, "2"}), ":2");
        EXPECT_EQ(Run({"COPY", "s", "s2"}), ":1");
        EXPECT_EQ(Run({"TYPE", "s2"}), "+set");
        // Compared with the source and not with a fixed name, since the two passes use different
        // encodings.
        EXPECT_EQ(Run({"OBJECT", "ENCODING", "s2"}), Run({"OBJECT", "ENCODING", "s"}));
        // One member removed from the source and another added: if the two keys shared storage,
        // either change would show in s2.
        EXPECT_EQ(Run({"SREM", "s", member}), ":1");
        EXPECT_EQ(Run({"SADD", "s", "3"}), ":1");
        std::vector<std::string> expected = {member, "2"};
        // Sorted returns byte order, in which "2" comes before "m" but after "1".
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Sorted({"SMEMBERS", "s2"}), expected);
    }
}

// Protocol 3 on the wire: set replies carry "~", HGETALL a map.
TEST_F(SetCommandsTest, Kwp3SetsAndMapsOnTheWire) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // HELLO's own reply is skipped up to the PONG that follows it.
    ASSERT_TRUE(raw->Send("HELLO 3\r\nPING\r\n"));
    std::string line;
    // The number of lines in the HELLO reply is not assumed; reading stops at PONG, or after 100
    // lines.
    for (int i = 0; i < 100 && line != "+PONG\r\n"; i++) ASSERT_TRUE(raw->ReadLine(&line));
    ASSERT_EQ(line, "+PONG\r\n");
    // The requests run in order on one connection, and s and h hold a single entry, so only one
    // reply order is possible. SRANDMEMBER answers a plain array even here, since its picks may
    // repeat, whereas SPOP with a count answers a set.
    struct Case {
        std::string request, reply;
    } cases[] = {
        {"SMEMBERS missing", "~0\r\n"},
        {"SADD s 5", ":1\r\n"},
        {"SMEMBERS s", "~1\r\n$1\r\n5\r\n"},
        {"SUNION s missing", "~1\r\n$1\r\n5\r\n"},
        {"SPOP missing 2", "~0\r\n"},
        {"SRANDMEMBER s 2", "*1\r\n$1\r\n5\r\n"},
        {"SPOP missing", "_\r\n"},
        {"HGETALL missing", "%0\r\n"},
        {"HSET h f v", ":1\r\n"},
        {"HGETALL h", "%1\r\n$1\r\nf\r\n$1\r\nv\r\n"},
        {"HRANDFIELD h 1 WITHVALUES", "*1\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n"},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(raw->Send(k.request + "\r\n"));
        EXPECT_TRUE(raw->Expect(k.reply)) << k.request;
    }
}

// Encodes one bulk string; the length is in bytes and does not include the line ends.
std::string Bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// The keyevent message of event on key as a KWP2 subscriber of "__keyevent*"
// receives it.
std::string KeyEvent(const std::string &event, const std::string &key) {
    // Four parts: the message kind, the pattern that matched, the channel with database 0 and the
    // event name, and the key as payload.
    return "*4\r\n" + Bulk("pmessage") + Bulk("__keyevent*") + Bulk("__keyevent@0__:" + event) + Bulk(key);
}

// The events of the set and hash commands as a subscriber sees them: none
// for a pop of nothing, "del" after the event that emptied the key.
TEST_F(SetCommandsTest, KeyspaceEventsReachSubscribers) {
    // A connection of its own, as a subscribed one cannot run the ordinary commands sent below.
    auto sub = Raw();
    ASSERT_TRUE(sub);
    ASSERT_TRUE(sub->Send("PSUBSCRIBE __keyevent*\r\n"));
    // The confirmation is awaited before the first write; an event published earlier would not be
    // delivered to this subscriber.
    ASSERT_TRUE(sub->Expect("*3\r\n" + Bulk("psubscribe") + Bulk("__keyevent*") + ":1\r\n"));
    // E turns on the keyevent channels, s and h the set and hash events, and g the generic ones.
    // Without g no "del" would arrive.
    ASSERT_EQ(Run({"CONFIG", "SET", "notify-keyspace-events", "Eshg"}), "+OK");

    Check({
        {{"SADD", "s", "a"}, ":1"},
        {{"SPOP", "s", "0"}, "[]"},
        {{"SPOP", "s"}, "\"a\""},
        {{"HSET", "h", "f", "1"}, ":1"},
        {{"HINCRBYFLOAT", "h", "f", "0.5"}, "\"1.5\""},
        {{"HDEL", "h", "f"}, ":1"},
    });
    // The messages are expected as one unbroken sequence, so an event for the SPOP with count 0
    // would show up between "sadd" and "spop".
    EXPECT_TRUE(sub->Expect(KeyEvent("sadd", "s") + KeyEvent("spop", "s") + KeyEvent("del", "s") +
                            KeyEvent("hset", "h") + KeyEvent("hincrbyfloat", "h") + KeyEvent("hdel", "h") +
                            KeyEvent("del", "h")));
    // Waits a moment for surplus messages, which the comparison above would not notice after the
    // last "del".
    EXPECT_EQ(sub->ReadAvailable(std::chrono::milliseconds(100)), "");
}

} // namespace
