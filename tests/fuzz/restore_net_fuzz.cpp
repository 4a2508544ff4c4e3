// RESTORE payloads against a running server, in both sanitize modes. Every
// round restores a payload (a seed below, or a seed with a few bytes
// flipped, cut, inserted or a count bumped, nearly always with its CRC-64
// footer recomputed so that it reaches the value loader). One round in four
// starts instead from a generated shape: a compact hash or sorted set whose
// entries are mostly odd in number, or a stream whose groups' pending
// entries may have no owner. An accepted value is then read and written
// through the commands of its type (Readers).
//
// Every command goes out with a PING behind it, and its reply is read
// strictly: the reply must be whole, every aggregate followed by exactly the
// elements it announces, and the next reply must be that PONG. A hang (no
// whole reply within the bound) or a reply out of step fails the run.
//
//  - Deep: sanitize-dump-payload yes. An accepted value must be sound: its
//    commands never end the server. Fixed shapes that deep validation must
//    refuse are checked first.
//  - Shallow: sanitize-dump-payload no. A damaged blob with a sound header
//    is adopted by design and later code catches it by an assertion, so a
//    server that ends in an assertion's crash report is started again; any
//    other end (a signal without that report, a sanitizer report) fails.
//    Payloads that do not end exactly at their footer must be refused.
//
// The fixed shapes are all tried, each failure reported, before the random
// rounds, which stop at the first failure.
//
// Long runs by hand: FUZZ_SECONDS=600 FUZZ_SEED=7 build/asan/restore_net_fuzz.
// The tests run a bounded, seeded run (ctest fuzz.restore.*).

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz_net.h"
#include "fuzz_random.h"
#include "support/files.h"
#include "support/fixture.h"
#include "support/payload_builders.h"
#include "support/payload_fixtures.h"
#include "support/reply_frame.h"

namespace {

using namespace fuzz;
using keldotest::Body;
using keldotest::FromHex;
using keldotest::Intset16;
using keldotest::ShortBlob;
using keldotest::Show;
using keldotest::Wrap;
using keldotest::Ziplist;

std::string ToHex(const std::string &bytes) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += d[ch >> 4];
        out += d[ch & 15];
    }
    return out;
}

struct Shape {
    const char *name;
    std::string payload;
    bool refused_deep;    // deep validation must refuse it
    bool refused_shallow; // refused even without deep validation
};

// Shapes that once stopped the server or were accepted as another value.
std::vector<Shape> Shapes(const std::vector<std::string> &dumps) {
    std::vector<Shape> shapes = {
        // A stream with a length but no entries.
        {"stream length without entries", FromHex("0f000100000009004e96f77246ccbecb"), true, false},
        // A compact sorted set whose second score is the text "nan".
        {"compact zset with a nan score",
         FromHex("0c181800000015000000040000016103036e616e05016203f2ff090035365cecdb691424"), true, false},
        // Compact blobs whose header counts more entries than they hold.
        {"list ziplist overcounting", Wrap("\x0e\x01" + ShortBlob(Ziplist({"a", "b", "c"}, 4))), true, false},
        {"zset ziplist overcounting", Wrap("\x0c" + ShortBlob(Ziplist({"a", "1", "b", "2"}, 6))), true,
         false},
        {"set intset overcounting", Wrap("\x0b" + ShortBlob(Intset16({1, 2, 3}, 5))), true, false},
        {"hash ziplist overcounting", Wrap("\x0d" + ShortBlob(Ziplist({"f", "v"}, 4))), true, false},
        // A string payload of only its type byte: the value would be read
        // from the footer.
        {"string of its type byte only", Wrap(std::string("\x00", 1)), true, true},
        // Intsets with a member twice, or out of order: set algebra, pops and
        // random picks trusted them.
        {"intset with a member twice", FromHex(keldotest::kIntsetRepeatedMember), true, false},
        {"intset of one member seven times", Wrap("\x0b" + ShortBlob(Intset16({1, 1, 1, 1, 1, 1, 1}, 7))),
         true, false},
        {"intset out of order", Wrap("\x0b" + ShortBlob(Intset16({6, 1, 2, 3, 4, 5}, 6))), true, false},
        // Compact blobs with a count but no entries: empty values.
        {"zset ziplist counting 258 without entries", FromHex(keldotest::kZsetCountWithoutEntries), true,
         true},
        {"hash ziplist counting 2000 without entries", Wrap("\x0d" + ShortBlob(Ziplist({}, 2000))), true,
         true},
        {"list ziplist counting 5 without entries", Wrap("\x0a" + ShortBlob(Ziplist({}, 5))), true, true},
        // A compact sorted set out of score order.
        {"zset ziplist out of order", FromHex(keldotest::kZsetScoresOutOfOrder), true, false},
        // Streams: a node whose entry counts lead the reverse walk back onto
        // an entry already returned; a node count and deleted count at the
        // ends of their range; a field count of 2^63-1 (read, then trim); a
        // trailing entry count of -2^63.
        {"stream reverse walk stepping onto itself", FromHex(keldotest::kStreamLpCountOnMaster), true, false},
        {"stream node counts at the ends of their range", FromHex(keldotest::kStreamCountsAtTheirLimits),
         true, false},
        {"stream field count of 2^63-1", FromHex(keldotest::kStreamFieldCountAtItsLimit), true, false},
        {"stream field count of 2^63-1 before a trim",
         FromHex(keldotest::kStreamFieldCountAtItsLimitFirstOfTwo), true, false},
        {"stream trailing entry count of -2^63", FromHex(keldotest::kStreamLpCountAtItsMinimum), true, false},
        // A compact hash or sorted set of an odd number of entries: a field
        // or member without its value; a stream group's pending entry that
        // no consumer owns.
        {"hash ziplist of a half pair", FromHex(keldotest::kHashHalfPair), true, true},
        {"zset ziplist of a half pair", Wrap("\x0c" + ShortBlob(Ziplist({"a", "1", "b"}))), true, true},
        {"stream pending entry without owner", FromHex(keldotest::kStreamPendingWithoutOwner), true, true},
    };
    // Real payloads cut short by one byte and given a new footer: a value
    // read into the footer's bytes is a different value.
    for (const auto &d : dumps) {
        std::string body = Body(d);
        if (body.size() > 2 && (body[0] == '\x02' || body[0] == '\x0f'))
            shapes.push_back({"payload cut short", Wrap(body.substr(0, body.size() - 1)), true, true});
    }
    return shapes;
}

// The commands run on an accepted value of each type: reads (whole, by
// range, by member, random picks of every strategy), then writes, one that
// converts the value to its other encoding (a long member or field, a
// non-integer member) and a last read of the result. "d" is another key.
std::vector<std::vector<std::string>> Readers(const std::string &type) {
    const std::string big(70, 'x');
    if (type == "+string") return {{"GET", "k"}, {"STRLEN", "k"}, {"GETRANGE", "k", "0", "3"}, {"APPEND", "k", "x"}};
    if (type == "+list")
        return {{"LRANGE", "k", "0", "-1"},     {"LLEN", "k"},         {"LINDEX", "k", "0"},
                {"LINDEX", "k", "-1"},          {"LPOS", "k", "x"},    {"LRANGE", "k", "-3", "-1"},
                {"SORT", "k", "ALPHA"},         {"LSET", "k", "0", "y"}, {"LINSERT", "k", "BEFORE", "y", "z"},
                {"LREM", "k", "1", "a"},        {"RPUSH", "k", big},   {"LRANGE", "k", "-3", "-1"},
                {"LPOP", "k"},                  {"RPOP", "k", "2"},    {"LTRIM", "k", "1", "-2"},
                {"LRANGE", "k", "0", "-1"}};
    if (type == "+set")
        return {{"SMEMBERS", "k"},
                {"SCARD", "k"},
                {"SISMEMBER", "k", "1"},
                {"SMISMEMBER", "k", "1", "2", "a"},
                {"SSCAN", "k", "0"},
                {"SORT", "k", "ALPHA"},
                {"SINTER", "k", "k"},
                {"SUNION", "k", "d"},
                {"SDIFF", "k"},
                {"SDIFF", "k", "d"},
                {"SINTERSTORE", "d", "k", "k"},
                {"SUNIONSTORE", "d", "k", "d"},
                {"SDIFFSTORE", "d", "k", "d"},
                {"SRANDMEMBER", "k"},
                {"SRANDMEMBER", "k", "-5"},
                {"SRANDMEMBER", "k", "1"},
                {"SRANDMEMBER", "k", "5"},
                {"SRANDMEMBER", "k", "2"},
                {"SPOP", "k", "5"},
                {"SMOVE", "k", "d", "1"},
                {"SPOP", "k"},
                {"SPOP", "k", "2"},
                {"SADD", "k", big},
                {"SPOP", "k", "5"},
                {"SMEMBERS", "k"}};
    if (type == "+zset")
        return {{"ZREM", "k", "i", "g", "e", "c", "a"},
                {"ZRANGE", "k", "0", "-1", "WITHSCORES"},
                {"ZREVRANGEBYSCORE", "k", "+inf", "-inf"},
                {"ZRANGEBYLEX", "k", "-", "+"},
                {"ZCOUNT", "k", "0", "10"},
                {"ZCARD", "k"},
                {"ZRANK", "k", "a"},
                {"ZMSCORE", "k", "a", "b"},
                {"ZSCAN", "k", "0"},
                {"ZRANDMEMBER", "k"},
                {"ZRANDMEMBER", "k", "1"},
                {"ZRANDMEMBER", "k", "2", "WITHSCORES"},
                {"ZRANDMEMBER", "k", "5"},
                {"ZRANDMEMBER", "k", "-5", "WITHSCORES"},
                {"ZUNION", "2", "k", "d", "WITHSCORES"},
                {"ZDIFF", "1", "k"},
                {"SORT", "k", "ALPHA"},
                {"ZINCRBY", "k", "1", "a"},
                {"ZREM", "k", "b"},
                {"ZPOPMIN", "k"},
                {"ZPOPMAX", "k", "2"},
                {"ZADD", "k", "1", big},
                {"ZRANGE", "k", "0", "-1", "WITHSCORES"}};
    // The deletions of fields the generated shapes hold come first: a read
    // would assert on a field without its value.
    if (type == "+hash")
        return {{"HDEL", "k", "i", "g", "e", "c", "a"},
                {"HGETALL", "k"},
                {"HLEN", "k"},
                {"HKEYS", "k"},
                {"HMGET", "k", "f", "n"},
                {"HEXISTS", "k", "f"},
                {"HSTRLEN", "k", "f"},
                {"HSCAN", "k", "0"},
                {"HRANDFIELD", "k"},
                {"HRANDFIELD", "k", "1"},
                {"HRANDFIELD", "k", "2", "WITHVALUES"},
                {"HRANDFIELD", "k", "5"},
                {"HRANDFIELD", "k", "-5", "WITHVALUES"},
                {"HINCRBY", "k", "n", "1"},
                {"HDEL", "k", "f"},
                {"HSET", "k", big, "v"},
                {"HGETALL", "k"}};
    // The group commands come first: they read the pending entries' owners,
    // which XINFO STREAM FULL would assert on.
    if (type == "+stream")
        return {{"XPENDING", "k", "g"},
                {"XPENDING", "k", "g", "-", "+", "10"},
                {"XPENDING", "k", "g", "IDLE", "0", "-", "+", "10", "c"},
                {"XINFO", "CONSUMERS", "k", "g"},
                {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "k", "0"},
                {"XCLAIM", "k", "g", "d", "0", "5-0", "6-0", "1-1"},
                {"XAUTOCLAIM", "k", "g", "c", "0", "0"},
                {"XACK", "k", "g", "5-0", "7-0"},
                {"XREVRANGE", "k", "+", "-", "COUNT", "3"},
                {"XREVRANGE", "k", "+", "-"},
                {"XRANGE", "k", "-", "+"},
                {"XLEN", "k"},
                {"XINFO", "STREAM", "k"},
                {"XINFO", "STREAM", "k", "FULL"},
                {"XINFO", "GROUPS", "k"},
                {"XREAD", "COUNT", "5", "STREAMS", "k", "0"},
                {"XADD", "k", "*", "f", "v"},
                {"XDEL", "k", "1-1"},
                {"XTRIM", "k", "MAXLEN", "2"},
                {"XRANGE", "k", "-", "+"}};
    return {};
}

class RestoreNetFuzz : public keldotest::ServerTest {
protected:
    void SetUp() override {
        SeedFromEnv();
        ASSERT_TRUE(StartServer({"save \"\"", "appendonly no"}));
        c_ = Connect();
        ASSERT_TRUE(c_);
        ASSERT_NO_FATAL_FAILURE(MakeSeeds());
        ASSERT_TRUE(raw_.Connect(server().port()));
    }

    keldotest::ReplyPtr Run(const std::vector<std::string> &args) {
        return keldotest::CommandArgv(c_.get(), args);
    }

    // How a command went.
    enum Outcome {
        kDone,   // a whole reply in step
        kEnded,  // the server closed the connection: it ended
        kFailed, // a hang or a reply out of step (reported)
    };

    // Sends cmd with a PING behind it (see the top).
    Outcome InStep(const std::vector<std::string> &cmd, const std::string &payload, std::string *reply = nullptr) {
        std::string got;
        ::testing::AssertionResult r = keldotest::CommandInStep(raw_, cmd, &got, std::chrono::milliseconds(5000));
        if (reply) *reply = got;
        if (r) return kDone;
        if (raw_.peer_closed()) return kEnded;
        std::string shown;
        for (const std::string &a : cmd) shown += a.substr(0, 20) + " ";
        ADD_FAILURE() << shown << "after RESTORE of " << ToHex(payload) << ": " << r.message();
        return kFailed;
    }

    // A new server in place of one that ended or failed, in the same mode.
    void Replace(bool deep) {
        server().KillAndWait(SIGKILL);
        keldotest::WriteFile(server().path("keldo.log"), "");
        keldotest::WriteFile(server().path("stdout.log"), "");
        ASSERT_TRUE(StartServer({"save \"\"", "appendonly no",
                                 std::string("sanitize-dump-payload ") + (deep ? "yes" : "no")}));
        c_ = Connect();
        ASSERT_TRUE(c_);
        ASSERT_TRUE(raw_.Connect(server().port()));
    }

    // The server ended after payload: acceptable only without deep
    // validation, and only as an assertion's crash report.
    void AfterEnd(bool deep, const std::string &payload) {
        int status = server().KillAndWait(0, std::chrono::milliseconds(10000));
        if (status == -1) status = server().KillAndWait(SIGKILL);
        std::string log = keldotest::ReadFile(server().path("keldo.log"));
        std::string out = keldotest::ReadFile(server().path("stdout.log"));
        bool asserted = log.find("=== ASSERTION FAILED ===") != std::string::npos ||
                        log.find("Guru Meditation") != std::string::npos;
        bool sanitizer = out.find("Sanitizer") != std::string::npos || out.find("runtime error") != std::string::npos;
        EXPECT_TRUE(!deep && asserted && !sanitizer)
            << keldotest::DescribeWaitStatus(status) << (deep ? " with deep validation" : "") << " after RESTORE of "
            << ToHex(payload) << "\n"
            << log.substr(log.size() > 6000 ? log.size() - 6000 : 0) << out.substr(0, 6000);
        crashes_++;
        Replace(deep);
    }

    // One value of each type and encoding, dumped by the server itself.
    void MakeSeeds() {
        std::vector<std::vector<std::string>> build = {
            {"SET", "s1", "12345"},
            {"SET", "s2", std::string(100, 'a')},
            {"SET", "s3", "short text"},
            {"RPUSH", "l1", "a", "b", "1", "2"},
            {"SADD", "i1", "1", "2", "3"},
            {"SADD", "h1", "a", "b", "c"},
            {"ZADD", "z1", "1", "a", "2.5", "b"},
            {"HSET", "g1", "f", "v", "n", "1"},
            {"XADD", "x1", "1-1", "f", "v"},
            {"XADD", "x1", "2-1", "f", "w", "g", "x"},
            {"XGROUP", "CREATE", "x1", "g", "0"},
            {"XREADGROUP", "GROUP", "g", "c", "COUNT", "1", "STREAMS", "x1", ">"},
        };
        for (int j = 0; j < 140; j++) {
            std::string n = std::to_string(j);
            build.push_back({"RPUSH", "l2", "element-" + n});
            build.push_back({"ZADD", "z2", n, "member-" + n});
            build.push_back({"HSET", "g2", "field-" + n, n});
            build.push_back({"SADD", "h2", "member-" + n});
        }
        for (auto &cmd : build) ASSERT_TRUE(Run(cmd));
        for (const char *key : {"s1", "s2", "s3", "l1", "l2", "i1", "h1", "h2", "z1", "z2", "g1", "g2", "x1"}) {
            auto r = Run({"DUMP", key});
            ASSERT_TRUE(r);
            dumps_.push_back(keldotest::ReplyText(r));
            ASSERT_GT(dumps_.back().size(), keldotest::kPayloadTrailer) << key;
        }
        ASSERT_TRUE(Run({"FLUSHALL"}));
        shapes_ = Shapes(dumps_);
        for (auto &s : shapes_) seeds_.push_back(s.payload);
        seeds_.insert(seeds_.end(), dumps_.begin(), dumps_.end());
    }

    // The body of a compact hash or sorted set of up to 9 entries, their
    // number odd more often than not (a field or member without its value or
    // score), its header count true or not. Sorted set scores rise.
    std::string PairsShape() {
        bool zset = Below(2);
        size_t n = Below(10);
        if (Below(4) != 0) n |= 1;
        std::vector<std::string> entries;
        for (size_t j = 0; j < n; j++) {
            if (j % 2 == 1 && zset)
                entries.push_back(std::to_string(j));
            else
                entries.push_back(Below(3) ? std::string(1, (char)('a' + j)) : std::to_string(Below(1000)));
        }
        std::string zl = Below(3) ? Ziplist(entries) : Ziplist(entries, (uint16_t)Below(70000));
        return (zset ? "\x0c" : "\x0d") + ShortBlob(zl);
    }

    // The body of a stream of the one entry 5-0 with one or two groups whose
    // pending entries (some of 5-0, 6-0, 7-0: the last two missing from the
    // stream) are each owned by one of up to two consumers, or by none.
    std::string PendingShape() {
        std::vector<std::string> groups;
        size_t ngroups = 1 + Below(2);
        for (size_t g = 0; g < ngroups; g++) {
            std::vector<uint64_t> pending;
            for (uint64_t ms : {5, 6, 7})
                if (Below(2)) pending.push_back(ms);
            std::vector<keldotest::StreamConsumerShape> consumers;
            size_t nc = Below(3);
            for (size_t j = 0; j < nc; j++) consumers.push_back({std::string(1, (char)('c' + j)), {}});
            for (uint64_t ms : pending) {
                size_t owner = Below(nc + 1);
                if (owner < nc) consumers[owner].pending.push_back(ms);
            }
            groups.push_back(keldotest::StreamGroup(std::string(1, (char)('g' + g)), pending, consumers));
        }
        return keldotest::StreamOfOneEntry(groups);
    }

    // A seed, or a shape of half pairs or pending entries (above), with a
    // few bytes changed (a shape is also tried as it is); the footer
    // recomputed but rarely.
    std::string Mutant() {
        std::string body;
        bool shape = true;
        switch (Below(8)) {
            case 0: body = PairsShape(); break;
            case 1: body = PendingShape(); break;
            default:
                body = Body(seeds_[Below(seeds_.size())]);
                shape = false;
                break;
        }
        size_t n = (shape && Below(2)) ? 0 : 1 + Below(3); // bytes changed
        for (size_t j = 0; j < n && !body.empty(); j++) {
            size_t at = Below(body.size());
            switch (Below(6)) {
                case 0: body[at] = (char)Next(); break;
                case 1: body[at] = (char)(body[at] + (Below(2) ? 1 : -1)); break;
                case 2: body.resize(at + 1); break;
                case 3: body.insert(at, Bytes(1 + Below(4))); break;
                case 4: body.erase(at, 1 + Below(4)); break;
                default: body[at] = (char)kEdges[Below(sizeof(kEdges))]; break;
            }
        }
        std::string payload = Wrap(body);
        if (Below(20) == 0) payload[payload.size() - 1] ^= 1;
        return payload;
    }

    // RESTOREs payload under k and, when accepted, runs the commands of its
    // type, a few general ones and DEL. A server that ends is replaced (an
    // end with deep validation, or without an assertion's report, is
    // reported). False after a hang or a reply out of step (reported): the
    // connection is then out of step and the server must be replaced. *got:
    // RESTORE's reply, or "" when the server ended on it.
    bool Try(bool deep, const std::string &payload, std::string *got) {
        Outcome o = InStep({"RESTORE", "k", "0", payload, "REPLACE"}, payload, got);
        if (o == kEnded) {
            got->clear();
            AfterEnd(deep, payload);
            return true;
        }
        if (o == kFailed) return false;
        if (*got != "+OK\r\n") return true;
        accepted_++;
        std::string type;
        if (InStep({"TYPE", "k"}, payload, &type) != kDone) return false;
        std::vector<std::vector<std::string>> cmds = Readers(type.substr(0, type.size() - 2));
        cmds.push_back({"OBJECT", "ENCODING", "k"});
        cmds.push_back({"MEMORY", "USAGE", "k"});
        cmds.push_back({"DEBUG", "DIGEST-VALUE", "k"});
        cmds.push_back({"DUMP", "k"});
        cmds.push_back({"DEL", "k", "d"});
        for (auto &cmd : cmds) {
            o = InStep(cmd, payload);
            if (o == kFailed) return false;
            if (o == kEnded) {
                AfterEnd(deep, payload);
                return true;
            }
        }
        return true;
    }

    void Campaign(bool deep) {
        ASSERT_TRUE(Run({"CONFIG", "SET", "sanitize-dump-payload", deep ? "yes" : "no"}));
        // Every fixed shape, whatever the ones before it did.
        for (const auto &s : shapes_) {
            SCOPED_TRACE(s.name);
            std::string got;
            if (!Try(deep, s.payload, &got)) {
                ASSERT_NO_FATAL_FAILURE(Replace(deep));
            }
            if (!got.empty() && (deep ? s.refused_deep : s.refused_shallow)) {
                EXPECT_EQ(got, "-ERR Bad data format\r\n") << ToHex(s.payload);
            }
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
        long rounds = 0;
        while (std::chrono::steady_clock::now() < until && !::testing::Test::HasFailure()) {
            std::string payload = Mutant();
            std::string got;
            rounds++;
            if (!Try(deep, payload, &got)) break;
        }
        printf("%ld payloads, %ld accepted, %ld ends in an assertion\n", rounds, accepted_, crashes_);
        ExpectAlive(server().port(), "", "the last payload");
    }

    static constexpr unsigned char kEdges[] = {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0x81, 0xc0,
                                               0xc3, 0xf0, 0xfe, 0xff, 0x0f, 0x0c, 0x0e};

    keldotest::ContextPtr c_;
    keldotest::RawConnection raw_;
    long crashes_ = 0, accepted_ = 0;
    std::vector<std::string> dumps_, seeds_;
    std::vector<Shape> shapes_;
};

TEST_F(RestoreNetFuzz, Deep) { Campaign(true); }

TEST_F(RestoreNetFuzz, Shallow) { Campaign(false); }

} // namespace
