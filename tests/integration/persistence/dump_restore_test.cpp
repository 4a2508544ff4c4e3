// DUMP and RESTORE against a running server: every type and encoding makes
// the round trip, the options and errors of RESTORE, hostile payloads
// (random bodies and every truncation of valid ones, under a valid trailer)
// never bring the server down, and a compact blob whose header count is
// wrong, accepted by the shallow check, ends in an assertion when a command
// meets it rather than in a stray write or a reply out of step.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/assertion_end.h"
#include "support/files.h"
#include "support/fixture.h"
#include "support/payload_builders.h"
#include "support/payload_fixtures.h"
#include "support/reply_frame.h"

using keldotest::Body;
using keldotest::CommandArgv;
using keldotest::ExpectAssertionEnd;
using keldotest::Intset16;
using keldotest::ReplyText;
using keldotest::ShortBlob;
using keldotest::Show;
using keldotest::Wrap;
using keldotest::Ziplist;

namespace {

using Strings = std::vector<std::string>;

class DumpRestoreTest : public keldotest::ConnectedServerTest {
protected:
    std::string Dump(const std::string &key) {
        auto r = CommandArgv(c_.get(), {"DUMP", key});
        EXPECT_TRUE(r && r->type == KELDO_REPLY_STRING) << key << ": " << Show(r.get());
        return ReplyText(r);
    }
    std::string Restore(const Strings &args) { return Run(args); }
    // Sorted text of a multi-bulk reply (members of a set, pairs of a hash).
    std::string Sorted(const Strings &args) {
        auto r = CommandArgv(c_.get(), args);
        if (!r || r->type != KELDO_REPLY_ARRAY) return Show(r.get());
        Strings items;
        for (size_t j = 0; j < r->elements; j++) items.push_back(Show(r->element[j]));
        std::sort(items.begin(), items.end());
        std::string out;
        for (auto &s : items) out += s + ",";
        return out;
    }
    void Fill() {
        std::string big(200, 'x');
        Check({
            {{"SET", "str-raw", big}, "+OK"},
            {{"SET", "str-int", "12345"}, "+OK"},
            {{"SET", "str-emb", "hello"}, "+OK"},
            {{"RPUSH", "list", "a", "b", "1", "2"}, ":4"},
            {{"SADD", "set-int", "1", "2", "3"}, ":3"},
            {{"SADD", "set-ht", "a", "b", "1"}, ":3"},
            {{"ZADD", "zset-zl", "1", "a", "2.5", "b", "-inf", "c"}, ":3"},
            {{"HSET", "hash-zl", "f1", "v1", "f2", "2"}, ":2"},
            {{"HSET", "hash-ht", "f1", big, "f2", "v2"}, ":2"},
            {{"XADD", "stream", "1-1", "a", "1"}, "\"1-1\""},
            {{"XADD", "stream", "2-1", "b", "2", "c", "3"}, "\"2-1\""},
            {{"XGROUP", "CREATE", "stream", "g1", "0"}, "+OK"},
        });
        for (int j = 0; j < 200; j++) {
            Run({"RPUSH", "list-big", "element-" + std::to_string(j)});
            Run({"ZADD", "zset-sl", std::to_string(j), "member-" + std::to_string(j)});
            Run({"SADD", "set-big", "m" + std::to_string(j)});
        }
        Run({"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "1", "STREAMS", "stream", ">"});
    }
    Strings Keys() {
        return {"str-raw", "str-int", "str-emb", "list",    "list-big", "set-int", "set-ht",
                "set-big", "zset-zl", "zset-sl", "hash-zl", "hash-ht",  "stream"};
    }
};

TEST_F(DumpRestoreTest, EveryTypeAndEncodingRoundTrips) {
    Fill();
    for (const std::string &key : Keys()) {
        std::string payload = Dump(key);
        std::string copy = key + "-copy";
        EXPECT_EQ(Restore({"RESTORE", copy, "0", payload}), "+OK") << key;
        EXPECT_EQ(Run({"OBJECT", "ENCODING", copy}), Run({"OBJECT", "ENCODING", key})) << key;
        EXPECT_EQ(Run({"TYPE", copy}), Run({"TYPE", key})) << key;
        EXPECT_EQ(Run({"PTTL", copy}), ":-1") << key;
        std::string type = Run({"TYPE", key});
        if (type == "+set") {
            EXPECT_EQ(Sorted({"SMEMBERS", copy}), Sorted({"SMEMBERS", key})) << key;
        } else if (type == "+hash") {
            EXPECT_EQ(Sorted({"HGETALL", copy}), Sorted({"HGETALL", key})) << key;
        } else {
            // Fixed iteration order: the payloads are the same bytes.
            EXPECT_EQ(Dump(copy), payload) << key;
        }
    }
    EXPECT_EQ(Run({"XPENDING", "stream-copy", "g1"}), Run({"XPENDING", "stream", "g1"}));
    EXPECT_EQ(Run({"XINFO", "GROUPS", "stream-copy"}), Run({"XINFO", "GROUPS", "stream"}));
}

TEST_F(DumpRestoreTest, OptionsExpiryAndReplace) {
    Run({"SET", "k", "v"});
    std::string payload = Dump("k");
    Check({
        {{"DUMP", "missing"}, "(nil)"},
        {{"RESTORE", "k", "0", payload}, "-BUSYKEY Target key name already exists."},
        {{"RESTORE", "k", "0", payload, "REPLACE"}, "+OK"},
        {{"RESTORE", "k2", "0", payload, "IDLETIME", "10", "FREQ", "5"}, "-ERR syntax error"},
        {{"RESTORE", "k2", "0", payload, "FREQ", "5", "IDLETIME", "10"}, "-ERR syntax error"},
        {{"RESTORE", "k2", "0", payload, "FREQ", "256"}, "-ERR Invalid FREQ value, must be >= 0 and <= 255"},
        {{"RESTORE", "k2", "0", payload, "IDLETIME", "-1"}, "-ERR Invalid IDLETIME value, must be >= 0"},
        {{"RESTORE", "k2", "0", payload, "IDLETIME"}, "-ERR syntax error"},
        {{"RESTORE", "k2", "0", payload, "NOSUCH"}, "-ERR syntax error"},
        {{"RESTORE", "k2", "0", payload, "IDLETIME", "x"}, "-ERR value is not an integer or out of range"},
        {{"RESTORE", "k2", "-1", "garbage"}, "-ERR Invalid TTL value, must be >= 0"},
        {{"RESTORE", "k2", "x", payload}, "-ERR value is not an integer or out of range"},
        {{"RESTORE", "k2", "0", payload, "idletime", "1000"}, "+OK"},
        {{"RESTORE", "k3", "5000", payload}, "+OK"},
        // Absolute time in the past: nothing is created...
        {{"RESTORE", "k4", "1", payload, "ABSTTL"}, "+OK"},
        {{"EXISTS", "k4"}, ":0"},
        // ... and with REPLACE the old key goes.
        {{"RESTORE", "k", "1", payload, "ABSTTL", "REPLACE"}, "+OK"},
        {{"EXISTS", "k"}, ":0"},
        {{"RESTORE", "k5", "99999999999999", payload, "ABSTTL"}, "+OK"},
        {{"RESTORE", "k6", "9223372036854775807", payload}, "+OK"},
    });
    auto pttl = CommandArgv(c_.get(), {"PTTL", "k3"});
    ASSERT_TRUE(pttl);
    EXPECT_GT(pttl->integer, 0);
    EXPECT_LE(pttl->integer, 5000);
    EXPECT_EQ(Run({"GET", "k6"}), "\"v\"");
    auto idle = CommandArgv(c_.get(), {"OBJECT", "IDLETIME", "k2"});
    ASSERT_TRUE(idle);
    EXPECT_GE(idle->integer, 999);
    EXPECT_EQ(Run({"GET", "k2"}), "\"v\"");
}

TEST_F(DumpRestoreTest, DamagedPayloadsAreRefusedBeforeAnythingChanges) {
    Run({"SET", "k", "v"});
    std::string payload = Dump("k");
    ASSERT_EQ(payload, Wrap(Body(payload)));
    const std::string checksum_error = "-ERR DUMP payload version or checksum are wrong";
    for (size_t j = 0; j < payload.size(); j++) {
        std::string bad = payload;
        bad[j] ^= 0x20;
        EXPECT_EQ(Restore({"RESTORE", "k", "0", bad, "REPLACE"}), checksum_error) << "byte " << j;
    }
    EXPECT_EQ(Restore({"RESTORE", "x", "0", payload.substr(0, 9)}), checksum_error);
    EXPECT_EQ(Restore({"RESTORE", "x", "0", ""}), checksum_error);
    EXPECT_EQ(Restore({"RESTORE", "x", "0", Wrap(Body(payload), 10)}), checksum_error);
    // Older versions are accepted.
    EXPECT_EQ(Restore({"RESTORE", "x", "0", Wrap(Body(payload), 7)}), "+OK");
    // Valid trailer, no value type: a failed load leaves the key alone.
    EXPECT_EQ(Restore({"RESTORE", "k", "0", Wrap("\x08"), "REPLACE"}), "-ERR Bad data format");
    EXPECT_EQ(Restore({"RESTORE", "k", "0", Wrap("\xfe\x00"), "REPLACE"}), "-ERR Bad data format");
    EXPECT_EQ(Restore({"RESTORE", "k", "0", Wrap(""), "REPLACE"}), "-ERR Bad data format");
    EXPECT_EQ(Run({"GET", "k"}), "\"v\"");
}

TEST_F(DumpRestoreTest, HostilePayloadsNeverCrash) {
    Fill();
    std::vector<std::string> bodies;
    for (const std::string &key : Keys()) bodies.push_back(Body(Dump(key)));

    for (const char *sanitize : {"no", "yes"}) {
        ASSERT_EQ(Run({"CONFIG", "SET", "sanitize-dump-payload", sanitize}), "+OK");
        // Every truncation of every body is refused: a value read on into
        // the trailer does not end where the trailer starts.
        size_t refused = 0, tried = 0;
        for (const std::string &body : bodies) {
            for (size_t cut = 1; cut < body.size(); cut += (body.size() > 300 && cut > 100) ? 13 : 1) {
                auto r = CommandArgv(c_.get(), {"RESTORE", "t", "0", Wrap(body.substr(0, cut)), "REPLACE"});
                ASSERT_TRUE(r) << "server gone at cut " << cut << " of " << body.size();
                tried++;
                if (r->type == KELDO_REPLY_ERROR) {
                    EXPECT_EQ(Show(r.get()), "-ERR Bad data format");
                    refused++;
                }
            }
        }
        EXPECT_EQ(refused, tried);
        // Random bodies of every type code.
        uint64_t x = 88172645463325252ULL;
        for (int round = 0; round < 400; round++) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::string body(1 + x % 48, '\0');
            uint64_t y = x;
            for (char &ch : body) {
                y = y * 6364136223846793005ULL + 1442695040888963407ULL;
                ch = (char)(y >> 56);
            }
            body[0] = (char)(round % 16);
            auto r = CommandArgv(c_.get(), {"RESTORE", "r", "0", Wrap(body), "REPLACE"});
            ASSERT_TRUE(r) << "server gone after round " << round;
        }
        EXPECT_EQ(Run({"PING"}), "+PONG");
    }
    // With deep sanitisation on, flipped bytes inside valid bodies are found
    // too (the checksum is made valid again).
    for (const std::string &body : bodies) {
        for (size_t j = 1; j < body.size(); j += std::max<size_t>(1, body.size() / 40)) {
            std::string b = body;
            b[j] ^= 0x5a;
            auto r = CommandArgv(c_.get(), {"RESTORE", "f", "0", Wrap(b), "REPLACE"});
            ASSERT_TRUE(r) << "byte " << j;
            if (r->type != KELDO_REPLY_ERROR) Run({"DUMP", "f"}); // whatever was accepted is whole
        }
    }
    EXPECT_EQ(Run({"PING"}), "+PONG");
    auto info = CommandArgv(c_.get(), {"INFO", "stats"});
    EXPECT_GT(keldotest::InfoField(ReplyText(info), "dump_payload_sanitizations"), 0);
}

// Payloads that deep sanitisation used to pass, or whose value read on into
// the trailer, are refused; the readers that used to end the process find
// nothing, and the server still exits cleanly.
TEST_F(DumpRestoreTest, HostileFixturesAreRefused) {
    for (const char *sanitize : {"yes", "no"}) {
        ASSERT_EQ(Run({"CONFIG", "SET", "sanitize-dump-payload", sanitize}), "+OK");
        bool deep = std::string(sanitize) == "yes";
        for (const keldotest::PayloadFixture &f : keldotest::kHostilePayloads) {
            if (f.deep_only && !deep) continue;
            std::string payload = keldotest::FromHex(f.hex);
            EXPECT_EQ(Restore({"RESTORE", f.name, "0", payload}), "-ERR Bad data format")
                << f.name << ", sanitize " << sanitize;
            EXPECT_EQ(Run({"EXISTS", f.name}), ":0") << f.name;
        }
    }
    // What used to follow the accepted values.
    EXPECT_EQ(Run({"XREAD", "STREAMS", "stream length without entries", "0"}), "(nil)");
    EXPECT_EQ(Run({"ZADD", "zset nan score", "1", std::string(65, 'm')}), ":1");
    EXPECT_EQ(Run({"PING"}), "+PONG");

    // A compact sorted set of 129 members, all scored "nan": above the
    // entry limit, so RESTORE itself converts it.
    ASSERT_EQ(Run({"CONFIG", "SET", "zset-max-ziplist-entries", "200"}), "+OK");
    ASSERT_EQ(Run({"CONFIG", "SET", "ksfcompression", "no"}), "+OK");
    for (int j = 0; j < 129; j++) Run({"ZADD", "z129", "1.5", "m" + std::to_string(j)});
    ASSERT_EQ(Run({"OBJECT", "ENCODING", "z129"}), "\"ziplist\"");
    std::string body = Body(Dump("z129"));
    size_t scores = 0;
    for (size_t at = body.find("1.5"); at != std::string::npos; at = body.find("1.5", at + 3), scores++)
        body.replace(at, 3, "nan");
    ASSERT_EQ(scores, 129u);
    ASSERT_EQ(Run({"CONFIG", "SET", "zset-max-ziplist-entries", "128"}), "+OK");
    ASSERT_EQ(Run({"CONFIG", "SET", "sanitize-dump-payload", "yes"}), "+OK");
    EXPECT_EQ(Restore({"RESTORE", "z129-nan", "0", Wrap(body)}), "-ERR Bad data format");
    EXPECT_EQ(Run({"PING"}), "+PONG");

    c_.reset();
    ASSERT_TRUE(server().Stop());
    std::string log = keldotest::ReadFile(server().path("keldo.log"));
    EXPECT_NE(log.find("ready to exit, bye bye"), std::string::npos) << log;
    EXPECT_EQ(log.find("ASSERTION FAILED"), std::string::npos) << log;
    EXPECT_EQ(log.find("Guru Meditation"), std::string::npos) << log;
}

// Streams of every shape the server writes, deleted, trimmed, with groups,
// consumers and pending entries, pass deep sanitisation and come back the
// same.
TEST_F(DumpRestoreTest, StreamsOfEveryShapePassDeepSanitization) {
    Check({
        {{"CONFIG", "SET", "sanitize-dump-payload", "yes"}, "+OK"},
        {{"CONFIG", "SET", "stream-node-max-entries", "5"}, "+OK"},
    });
    auto add = [&](const std::string &key, int from, int to) {
        for (int j = from; j <= to; j++) Run({"XADD", key, std::to_string(j) + "-1", "f", std::to_string(j)});
    };
    add("all-deleted", 1, 7);
    for (int j = 1; j <= 7; j++) Run({"XDEL", "all-deleted", std::to_string(j) + "-1"});
    add("last-deleted", 1, 12);
    Run({"XDEL", "last-deleted", "12-1", "11-1", "3-1"});
    add("trimmed-maxlen", 1, 23);
    Run({"XTRIM", "trimmed-maxlen", "MAXLEN", "8"});
    // The node keeps its deleted last entry (not below the threshold) and
    // no live one.
    add("trimmed-minid", 1, 5);
    Run({"XDEL", "trimmed-minid", "5-1"});
    Run({"XTRIM", "trimmed-minid", "MINID", "5-1"});
    add("last-id-raised", 1, 3);
    Run({"XSETID", "last-id-raised", "1000-0"});
    Run({"XADD", "no-entries", "1-1", "f", "v"});
    Run({"XDEL", "no-entries", "1-1"});
    add("groups", 1, 9);
    Check({
        {{"XGROUP", "CREATE", "groups", "g1", "0"}, "+OK"},
        {{"XGROUP", "CREATE", "groups", "g2", "$"}, "+OK"},
        {{"XGROUP", "CREATE", "groups", "g3", "99-0"}, "+OK"},
        {{"XGROUP", "CREATECONSUMER", "groups", "g2", "idle"}, ":1"},
    });
    Run({"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "3", "STREAMS", "groups", ">"});
    Run({"XREADGROUP", "GROUP", "g1", "bob", "COUNT", "2", "STREAMS", "groups", ">"});
    Run({"XCLAIM", "groups", "g1", "bob", "0", "1-1"});
    Run({"XACK", "groups", "g1", "2-1"});
    Run({"XDEL", "groups", "3-1", "9-1"});
    Strings keys = {"all-deleted",    "last-deleted", "trimmed-maxlen", "trimmed-minid",
                    "last-id-raised", "no-entries",   "groups"};
    for (const std::string &key : keys) {
        std::string payload = Dump(key);
        ASSERT_FALSE(payload.empty()) << key;
        EXPECT_EQ(Restore({"RESTORE", key + "-copy", "0", payload}), "+OK") << key;
        EXPECT_EQ(Dump(key + "-copy"), payload) << key;
        EXPECT_EQ(Run({"XRANGE", key + "-copy", "-", "+"}), Run({"XRANGE", key, "-", "+"})) << key;
        EXPECT_EQ(Run({"XINFO", "GROUPS", key + "-copy"}), Run({"XINFO", "GROUPS", key})) << key;
    }
    EXPECT_EQ(Dump("trimmed-minid")[1], '\x01'); // one node, with no live entry
    EXPECT_EQ(Run({"XLEN", "trimmed-minid-copy"}), ":0");
    EXPECT_EQ(Run({"XPENDING", "groups-copy", "g1"}), Run({"XPENDING", "groups", "g1"}));
}

// The body of a payload whose compact blob claims delta more (or fewer)
// entries in its 16-bit count than it holds. The blob is the value's only
// string: its one-byte length sits just before it, at blob_at - 1.
//
//   blob OFFSET  SIZE  DESCRIPTION
//   0            4     total bytes (equal to the string's length)
//   4            4     offset of the last entry
//   8            2     entry count   <- changed
std::string WithCount(const std::string &body, size_t blob_at, int delta) {
    EXPECT_EQ((unsigned char)body[blob_at - 1], (unsigned char)body[blob_at]) << "not the blob's length";
    std::string b = body;
    unsigned count = (unsigned char)b[blob_at + 8] | ((unsigned char)b[blob_at + 9] << 8);
    count += (unsigned)delta;
    b[blob_at + 8] = (char)(count & 0xff);
    b[blob_at + 9] = (char)((count >> 8) & 0xff);
    return b;
}

// Offsets of the blob in the bodies of the small values below: a list is a
// node count and one node, a sorted set or a hash the blob alone.
constexpr size_t kListBlob = 3, kPairsBlob = 2;

struct BadCountCase {
    const char *name;
    std::vector<std::string> create; // makes key "v"
    size_t blob_at;
    int delta;
    std::vector<std::string> command; // meets the wrong count
    const char *assertion;            // the failed expression of the crash report
};

// Small values with a wrong count, and a command that trusts the count.
const BadCountCase kBadCounts[] = {
    // The array of elements is sized from the count: a longer walk wrote
    // past it.
    {"sort-undercount", {"RPUSH", "v", "c", "a", "b"}, kListBlob, -1, {"SORT", "v", "ALPHA"}, "j < vectorlen"},
    // The reply length is the count: three elements followed a "*4".
    {"lrange-overcount", {"RPUSH", "v", "a", "b", "c"}, kListBlob, 1, {"LRANGE", "v", "0", "-1"}, "0"},
    {"lpop-overcount", {"RPUSH", "v", "a", "b", "c"}, kListBlob, 1, {"LPOP", "v", "10"}, "0"},
    // Picks with repeats among pairs that are not there read unset slots.
    {"zrandmember-picks", {"ZADD", "v", "1", "a", "2", "b"}, kPairsBlob, 40,
     {"ZRANDMEMBER", "v", "-100", "WITHSCORES"}, "pickindex == count"},
    {"hrandfield-picks", {"HSET", "v", "f", "1", "g", "2"}, kPairsBlob, 40,
     {"HRANDFIELD", "v", "-100", "WITHVALUES"}, "pickindex == count"},
    // The whole set or hash, replied under its count.
    {"zrandmember-whole", {"ZADD", "v", "1", "a", "2", "b"}, kPairsBlob, -2, {"ZRANDMEMBER", "v", "5"},
     "walked == size"},
    {"hrandfield-whole", {"HSET", "v", "f", "1", "g", "2"}, kPairsBlob, 2, {"HRANDFIELD", "v", "5"},
     "walked == size"},
};

// Each case on a server of its own: the command ends that server with the
// assertion's crash report, before any byte of a reply goes out.
TEST_F(DumpRestoreTest, WrongHeaderCountEndsInAnAssertion) {
    for (const BadCountCase &bc : kBadCounts) {
        SCOPED_TRACE(bc.name);
        ASSERT_EQ(Run({"DEL", "v"}), ":0");
        ASSERT_EQ(Show(CommandArgv(c_.get(), bc.create).get()).substr(0, 1), ":");
        std::string body = WithCount(Body(Dump("v")), bc.blob_at, bc.delta);
        Run({"DEL", "v"});
        ASSERT_NO_FATAL_FAILURE(ExpectAssertionEnd("v", Wrap(body), bc.command, bc.assertion));
    }
}

// A rewrite writes each command's length from the count before the entries
// that follow it: with a count that disagrees the rewrite fails in the child
// (the file in use stays), and the server goes on.
TEST_F(DumpRestoreTest, RewriteOfAWrongHeaderCountFailsInTheChild) {
    struct Case {
        const char *name;
        std::vector<std::string> create;
        int delta;
    } cases[] = {
        {"zset-undercount", {"ZADD", "v", "1", "a", "2", "b"}, -2},
        {"zset-overcount", {"ZADD", "v", "1", "a", "2", "b"}, 2},
        {"hash-undercount", {"HSET", "v", "f", "1", "g", "2"}, -2},
        {"hash-overcount", {"HSET", "v", "f", "1", "g", "2"}, 2},
    };
    ASSERT_EQ(Run({"CONFIG", "SET", "aof-use-ksf-preamble", "no"}), "+OK");
    for (const Case &cs : cases) {
        SCOPED_TRACE(cs.name);
        Run({"DEL", "v"});
        ASSERT_EQ(Show(CommandArgv(c_.get(), cs.create).get()).substr(0, 1), ":");
        std::string body = WithCount(Body(Dump("v")), kPairsBlob, cs.delta);
        ASSERT_EQ(Restore({"RESTORE", "v", "0", Wrap(body), "REPLACE"}), "+OK");
        ASSERT_EQ(Run({"BGREWRITEAOF"}), "+Background append only file rewriting started");
        std::string info;
        keldotest::WaitRewriteDone(c_.get(), &info);
        EXPECT_NE(info.find("aof_last_bgrewrite_status:err"), std::string::npos) << info;
        EXPECT_EQ(Run({"PING"}), "+PONG");
    }
    Run({"DEL", "v"});
}

// Intsets with a member twice or out of order pass the shallow check; the set
// commands then keep every reply's length equal to what follows it.
TEST_F(DumpRestoreTest, LyingIntsetsKeepRepliesInStep) {
    const std::string repeated = keldotest::FromHex(keldotest::kIntsetRepeatedMember);
    // 6, 1, 2, 3, 4, 5: the search finds none of them.
    const std::string unordered = Wrap("\x0b" + ShortBlob(Intset16({6, 1, 2, 3, 4, 5})));
    struct Case {
        const std::string *payload;
        Strings command;
        const char *reply; // exact bytes, or nullptr for any reply in step
    } cases[] = {
        {&repeated, {"SDIFF", "v"}, "*2\r\n$1\r\n1\r\n$1\r\n2\r\n"},
        {&repeated, {"SDIFF", "v", "missing"}, "*2\r\n$1\r\n1\r\n$1\r\n2\r\n"},
        {&repeated, {"SDIFF", "v", "other"}, "*1\r\n$1\r\n2\r\n"},
        {&repeated, {"SDIFFSTORE", "d", "v"}, ":2\r\n"},
        {&repeated, {"SUNION", "v"}, "*2\r\n$1\r\n1\r\n$1\r\n2\r\n"},
        {&repeated, {"SUNIONSTORE", "d", "v", "other"}, ":3\r\n"},
        {&repeated, {"SINTER", "v", "other"}, nullptr},
        {&repeated, {"SINTERSTORE", "d", "v", "v"}, ":2\r\n"},
        {&repeated, {"SMEMBERS", "v"}, nullptr},
        {&repeated, {"SSCAN", "v", "0"}, nullptr},
        {&repeated, {"SMISMEMBER", "v", "1", "2", "3"}, "*3\r\n:1\r\n:1\r\n:0\r\n"},
        {&repeated, {"SRANDMEMBER", "v", "3"}, nullptr},
        {&repeated, {"SRANDMEMBER", "v", "-7"}, nullptr},
        {&repeated, {"SPOP", "v", "2"}, nullptr},
        {&repeated, {"SPOP", "v", "3"}, nullptr},
        {&repeated, {"SMOVE", "v", "d", "1"}, ":1\r\n"},
        {&unordered, {"SPOP", "v", "5"}, nullptr}, // keeps one, pops the rest
        {&unordered, {"SPOP", "v", "2"}, nullptr},
        {&unordered, {"SDIFF", "v", "other"}, nullptr},
        {&unordered, {"SINTER", "v", "v"}, nullptr},
        {&unordered, {"SRANDMEMBER", "v", "4"}, nullptr},
        {&unordered, {"SMOVE", "v", "d", "6"}, nullptr},
    };
    keldotest::RawConnection raw;
    ASSERT_TRUE(raw.Connect(server().port()));
    for (const Case &cs : cases) {
        std::string shown;
        for (const std::string &a : cs.command) shown += a + " ";
        SCOPED_TRACE(shown);
        Run({"DEL", "d"});
        Run({"SADD", "other", "1", "9"});
        ASSERT_EQ(Restore({"RESTORE", "v", "0", *cs.payload, "REPLACE"}), "+OK");
        std::string reply;
        ASSERT_TRUE(keldotest::CommandInStep(raw, cs.command, &reply, std::chrono::milliseconds(5000)));
        if (cs.reply) {
            EXPECT_EQ(reply, cs.reply);
        }
    }
    // A set with fewer distinct members than a pick of distinct ones asks
    // for, drawn from at random until they are found, would never be done:
    // it ends in the assertion instead.
    ASSERT_NO_FATAL_FAILURE(ExpectAssertionEnd(
        "v", Wrap("\x0b" + ShortBlob(Intset16({1, 1, 1, 1, 1, 1, 1}))), {"SRANDMEMBER", "v", "2"},
        "intsetValidateIntegrity((unsigned char *)is, intsetBlobLen(is), 1)"));
    // Copying most of the set finds the repeat.
    ASSERT_NO_FATAL_FAILURE(
        ExpectAssertionEnd("v", repeated, {"SRANDMEMBER", "v", "2"}, "retval == DICT_OK"));

    // One above the intset limit is converted to a table while it loads,
    // which would assert on the repeat: it is refused instead.
    Check({
        {{"CONFIG", "SET", "set-max-intset-entries", "2"}, "+OK"},
        {{"RESTORE", "big", "0", repeated}, "-ERR Bad data format"},
        {{"RESTORE", "big", "0", unordered}, "-ERR Bad data format"},
        {{"RESTORE", "big", "0", Wrap("\x0b" + ShortBlob(Intset16({1, 2, 3})))}, "+OK"},
        {{"OBJECT", "ENCODING", "big"}, "\"hashtable\""},
        {{"SCARD", "big"}, ":3"},
    });
}

// A compact value is empty, or too large for its encoding, by the entries it
// holds, whatever its header count says; an empty one is refused as every
// empty collection is.
TEST_F(DumpRestoreTest, CompactValuesAreSizedByTheirEntries) {
    const std::string no_entries = Ziplist({}, 0);
    struct Case {
        const char *name;
        std::string payload;
    } empty[] = {
        {"zset counting 258", keldotest::FromHex(keldotest::kZsetCountWithoutEntries)},
        {"zset counting 2", Wrap("\x0c" + ShortBlob(Ziplist({}, 2)))},
        {"zset counting 0", Wrap("\x0c" + ShortBlob(Ziplist({"a", "1"}, 0)))},
        {"zset of a member without score", Wrap("\x0c" + ShortBlob(Ziplist({"a"})))},
        {"hash counting 2000", Wrap("\x0d" + ShortBlob(Ziplist({}, 2000)))},
        {"hash counting 2", Wrap("\x0d" + ShortBlob(Ziplist({}, 2)))},
        {"list ziplist counting 5", Wrap("\x0a" + ShortBlob(Ziplist({}, 5)))},
        {"quicklist node counting 3", Wrap(std::string("\x0e\x01", 2) + ShortBlob(Ziplist({}, 3)))},
    };
    for (const Case &cs : empty) {
        EXPECT_EQ(Restore({"RESTORE", "e", "0", cs.payload}), "-ERR Bad data format") << cs.name;
        EXPECT_EQ(Run({"EXISTS", "e"}), ":0") << cs.name;
    }
    Check({
        {{"ZRANDMEMBER", "e", "1"}, "[]"},
        {{"ZRANDMEMBER", "e"}, "(nil)"},
        {{"PING"}, "+PONG"},
    });

    // 130 pairs under a count of 2: more than the compact encoding holds.
    ASSERT_EQ(Run({"CONFIG", "SET", "zset-max-ziplist-entries", "200"}), "+OK");
    ASSERT_EQ(Run({"CONFIG", "SET", "hash-max-ziplist-entries", "200"}), "+OK");
    ASSERT_EQ(Run({"CONFIG", "SET", "ksfcompression", "no"}), "+OK");
    for (int j = 0; j < 130; j++) {
        Run({"ZADD", "z", std::to_string(j), "m" + std::to_string(j)});
        Run({"HSET", "h", "f" + std::to_string(j), "v"});
    }
    ASSERT_EQ(Run({"OBJECT", "ENCODING", "z"}), "\"ziplist\"");
    ASSERT_EQ(Run({"OBJECT", "ENCODING", "h"}), "\"ziplist\"");
    ASSERT_EQ(Run({"CONFIG", "SET", "zset-max-ziplist-entries", "128"}), "+OK");
    ASSERT_EQ(Run({"CONFIG", "SET", "hash-max-ziplist-entries", "128"}), "+OK");
    // The blob follows its two-byte length (a 14-bit string length).
    for (const char *key : {"z", "h"}) {
        std::string body = Body(Dump(key));
        ASSERT_EQ((unsigned char)body[1] & 0xc0, 0x40) << key;
        std::string b = body;
        b[3 + 8] = 2;
        b[3 + 9] = 0;
        ASSERT_EQ(Restore({"RESTORE", std::string(key) + "2", "0", Wrap(b)}), "+OK") << key;
    }
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "z2"}), "\"skiplist\"");
    EXPECT_EQ(Run({"ZCARD", "z2"}), ":130");
    EXPECT_EQ(Run({"ZRANGE", "z2", "0", "-1"}), Run({"ZRANGE", "z", "0", "-1"}));
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "h2"}), "\"hashtable\"");
    EXPECT_EQ(Run({"HLEN", "h2"}), ":130");
}

// A payload RESTORE accepts (sound) or refuses with "Bad data format".
struct PayloadCase {
    const char *name;
    std::string payload;
    bool sound;
};

// Deep validation refuses a compact sorted set whose pairs are not in the
// order the set keeps: by score, equal scores by member bytes (integer
// entries compared as their decimal text).
TEST_F(DumpRestoreTest, DeepValidationRefusesUnorderedSortedSets) {
    ASSERT_EQ(Run({"CONFIG", "SET", "sanitize-dump-payload", "yes"}), "+OK");
    const PayloadCase cases[] = {
        {"scores b 5, a 1, c 3, d -2", keldotest::FromHex(keldotest::kZsetScoresOutOfOrder), false},
        {"scores 2, 1", Wrap("\x0c" + ShortBlob(Ziplist({"a", "2", "b", "1"}))), false},
        {"equal scores, b before a", Wrap("\x0c" + ShortBlob(Ziplist({"b", "1", "a", "1"}))), false},
        {"equal scores, ab before a", Wrap("\x0c" + ShortBlob(Ziplist({"ab", "1", "a", "1"}))), false},
        {"equal scores, 13 before 123", Wrap("\x0c" + ShortBlob(Ziplist({"13", "0", "123", "0"}))), false},
        {"inf before 5", Wrap("\x0c" + ShortBlob(Ziplist({"a", "inf", "b", "5"}))), false},
        {"5 before -inf", Wrap("\x0c" + ShortBlob(Ziplist({"a", "5", "b", "-inf"}))), false},
        {"-0 after 0, a before b", Wrap("\x0c" + ShortBlob(Ziplist({"a", "0", "b", "-0"}))), true},
        {"0 after -0, b before a", Wrap("\x0c" + ShortBlob(Ziplist({"b", "-0", "a", "0"}))), false},
        {"ordered", Wrap("\x0c" + ShortBlob(Ziplist({"b", "-inf", "123", "0", "13", "0", "a", "0.5", "c", "inf"}))),
         true},
    };
    for (const PayloadCase &cs : cases) {
        EXPECT_EQ(Restore({"RESTORE", "u", "0", cs.payload, "REPLACE"}), cs.sound ? "+OK" : "-ERR Bad data format")
            << cs.name;
    }
}

// Sorted sets of every shape the server writes in the compact encoding pass
// deep validation and come back the same.
TEST_F(DumpRestoreTest, SortedSetsOfEveryShapePassDeepSanitization) {
    Check({
        {{"CONFIG", "SET", "sanitize-dump-payload", "yes"}, "+OK"},
        {{"CONFIG", "SET", "zset-max-ziplist-value", "400"}, "+OK"},
        {{"CONFIG", "SET", "zset-max-ziplist-entries", "200"}, "+OK"},
    });
    std::string long_a(300, 'a'), long_b = std::string(299, 'a') + "b";
    std::vector<Strings> builds = {
        {"ZADD", "equal", "1", "b", "1", "a", "1", "c", "1", "", "1", "aa", "1", "ab"},
        {"ZADD", "infinite", "inf", "top", "-inf", "bottom", "0", "mid", "inf", "top2", "-inf", "bottom2"},
        {"ZADD", "integers", "0", "123", "0", "13", "0", "-5", "0", "9223372036854775807", "0",
         "-9223372036854775808", "0", "0", "0", "12", "1", "007", "1", "7"},
        {"ZADD", "long", "2", long_a, "2", long_b, "1", long_b + "c", "3", "x"},
        {"ZADD", "fractions", "0.1", "a", "-0.1", "b", "1e300", "c", "-1e-300", "d", "3.0", "e",
         "4503599627370496", "f", "-0", "g", "0", "h"},
    };
    for (const Strings &b : builds) ASSERT_EQ(Run(b).substr(0, 1), ":") << b[1];
    // A set changed in place: updates move pairs, removals close gaps.
    for (int j = 0; j < 150; j++) Run({"ZADD", "churn", std::to_string(j % 7), "m" + std::to_string(j)});
    for (int j = 0; j < 150; j += 3) Run({"ZINCRBY", "churn", std::to_string(j % 5 - 2), "m" + std::to_string(j)});
    for (int j = 0; j < 150; j += 4) Run({"ZREM", "churn", "m" + std::to_string(j)});
    Run({"ZREMRANGEBYSCORE", "churn", "1", "(2"});
    // Back from the skiplist encoding.
    for (int j = 0; j < 250; j++) Run({"ZADD", "big", std::to_string(j % 3), "n" + std::to_string(j)});
    Run({"ZUNIONSTORE", "from-skiplist", "1", "big"});
    Run({"ZREMRANGEBYRANK", "from-skiplist", "0", "99"});
    Run({"ZUNIONSTORE", "from-skiplist", "1", "from-skiplist"});
    for (const char *key : {"equal", "infinite", "integers", "long", "fractions", "churn", "from-skiplist"}) {
        ASSERT_EQ(Run({"OBJECT", "ENCODING", key}), "\"ziplist\"") << key;
        std::string payload = Dump(key);
        std::string copy = std::string(key) + "-copy";
        EXPECT_EQ(Restore({"RESTORE", copy, "0", payload}), "+OK") << key;
        EXPECT_EQ(Dump(copy), payload) << key;
        EXPECT_EQ(Run({"ZRANGE", copy, "0", "-1", "WITHSCORES"}), Run({"ZRANGE", key, "0", "-1", "WITHSCORES"}))
            << key;
    }
}

} // namespace

// In both sanitize modes, a compact hash or sorted set holding an odd number
// of entries (a field or member without its value or score) is refused, and
// so is a stream group whose pending list holds an entry no consumer owns:
// no command meets half a pair or a pending entry without its owner.
TEST_F(DumpRestoreTest, HalfPairsAndOwnerlessPendingEntriesAreRefusedInBothModes) {
    using keldotest::StreamConsumerShape;
    using keldotest::StreamGroup;
    using keldotest::StreamOfOneEntry;
    const std::string zipmap_half_pair = Wrap("\x09" + ShortBlob(std::string("\x01\x01", 2) + "a\xff"));
    const PayloadCase cases[] = {
        {"hash a b c", keldotest::FromHex(keldotest::kHashHalfPair), false},
        {"hash a b c counting 2", Wrap("\x0d" + ShortBlob(Ziplist({"a", "b", "c"}, 2))), false},
        {"hash of one field", Wrap("\x0d" + ShortBlob(Ziplist({"a"}))), false},
        {"hash of four pairs and a field, above the entry limit",
         Wrap("\x0d" + ShortBlob(Ziplist({"a", "1", "b", "2", "c", "3", "d", "4", "e"}))), false},
        {"zset a 1 b", Wrap("\x0c" + ShortBlob(Ziplist({"a", "1", "b"}))), false},
        {"zset of four pairs and a member, above the entry limit",
         Wrap("\x0c" + ShortBlob(Ziplist({"a", "1", "b", "2", "c", "3", "d", "4", "e"}))), false},
        {"zipmap field without value", zipmap_half_pair, false},
        {"hash a 1 b 2", Wrap("\x0d" + ShortBlob(Ziplist({"a", "1", "b", "2"}))), true},
        {"zset a 1 b 2", Wrap("\x0c" + ShortBlob(Ziplist({"a", "1", "b", "2"}))), true},
        {"stream pending entry without owner", keldotest::FromHex(keldotest::kStreamPendingWithoutOwner),
         false},
        {"stream pending entry owned by c", Wrap(StreamOfOneEntry({StreamGroup("g", {5}, {{"c", {5}}})})),
         true},
        {"stream consumer owning nothing",
         Wrap(StreamOfOneEntry({StreamGroup("g", {5}, {StreamConsumerShape{"c", {}}})})), false},
        {"stream ownerless entry missing from the stream",
         Wrap(StreamOfOneEntry({StreamGroup("g", {5, 7}, {{"c", {5}}})})), false},
        {"stream second group ownerless",
         Wrap(StreamOfOneEntry({StreamGroup("g", {5}, {{"c", {5}}}), StreamGroup("h", {5}, {})})), false},
    };
    // The builder makes the fixture's bytes.
    EXPECT_EQ(Wrap(StreamOfOneEntry({StreamGroup("g", {5}, {})})),
              keldotest::FromHex(keldotest::kStreamPendingWithoutOwner));
    Check({
        {{"CONFIG", "SET", "hash-max-ziplist-entries", "2"}, "+OK"},
        {{"CONFIG", "SET", "zset-max-ziplist-entries", "2"}, "+OK"},
    });
    for (const char *sanitize : {"no", "yes"}) {
        ASSERT_EQ(Run({"CONFIG", "SET", "sanitize-dump-payload", sanitize}), "+OK");
        for (const PayloadCase &cs : cases) {
            SCOPED_TRACE(std::string(cs.name) + ", sanitize " + sanitize);
            Run({"DEL", "k"});
            EXPECT_EQ(Restore({"RESTORE", "k", "0", cs.payload}), cs.sound ? "+OK" : "-ERR Bad data format");
            if (!cs.sound) {
                EXPECT_EQ(Run({"EXISTS", "k"}), ":0");
                continue;
            }
            // What used to follow the unsound shapes.
            std::string type = Run({"TYPE", "k"});
            if (type == "+hash") {
                Check({{{"HDEL", "k", "b"}, ":1"}, {{"HGETALL", "k"}, "[\"a\", \"1\"]"}});
            } else if (type == "+zset") {
                Check({{{"ZREM", "k", "b"}, ":1"}, {{"ZRANGE", "k", "0", "-1"}, "[\"a\"]"}});
            } else {
                auto pending = CommandArgv(c_.get(), {"XPENDING", "k", "g", "IDLE", "0", "-", "+", "10"});
                ASSERT_TRUE(pending && pending->type == KELDO_REPLY_ARRAY && pending->elements == 1);
                EXPECT_EQ(Show(pending->element[0]->element[1]), "\"c\"");
                auto full = CommandArgv(c_.get(), {"XINFO", "STREAM", "k", "FULL"});
                EXPECT_TRUE(full && full->type == KELDO_REPLY_ARRAY);
                Check({{{"XACK", "k", "g", "5-0"}, ":1"},
                       {{"XPENDING", "k", "g"}, "[:0, (nil), (nil), (nil)]"}});
            }
        }
    }
    Run({"DEL", "k"});
}
