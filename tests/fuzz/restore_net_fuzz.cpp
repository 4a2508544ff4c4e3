// RESTORE payloads against a running server, in both sanitize modes. Every
// round restores a payload (a seed below, or a seed with a few bytes
// flipped, cut, inserted or a count bumped, nearly always with its CRC-64
// footer recomputed so that it reaches the value loader).
//
//  - Deep: sanitize-dump-payload yes. An accepted value must be sound: it is
//    read whole through the readers of its type, converted to its other
//    encoding, dumped again and digested. Fixed shapes that deep validation
//    must refuse are checked first.
//  - Shallow: sanitize-dump-payload no. A damaged blob with a sound header
//    is adopted by design and later code catches it by an assertion, so an
//    accepted value is only dumped again and deleted, and a server that ends
//    in an assertion's crash report is started again; any other end (a
//    signal without that report, a sanitizer report) fails. Payloads that do
//    not end exactly at their footer must be refused.
//
// Long runs by hand: FUZZ_SECONDS=600 FUZZ_SEED=7 build/asan/restore_net_fuzz.
// The tests run a bounded, seeded run (ctest fuzz.restore.*).

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/hashing/crc64.h"
#include "fuzz_net.h"
#include "fuzz_random.h"
#include "support/files.h"
#include "support/fixture.h"

namespace {

using namespace fuzz;
using keldotest::Show;

const size_t kFooter = 10; // version (2) and CRC-64 (8)

std::string Le(uint64_t v, int bytes) {
    std::string out;
    for (int j = 0; j < bytes; j++) out += (char)((v >> (8 * j)) & 0xff);
    return out;
}

std::string Hex(const std::string &hex) {
    std::string out;
    for (size_t j = 0; j + 1 < hex.size(); j += 2) out += (char)std::stoi(hex.substr(j, 2), nullptr, 16);
    return out;
}

std::string ToHex(const std::string &bytes) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : bytes) {
        out += d[ch >> 4];
        out += d[ch & 15];
    }
    return out;
}

// body (type byte and value) followed by version 9 and the CRC-64.
std::string WithFooter(const std::string &body) {
    static bool init = false;
    if (!init) {
        crc64Init();
        init = true;
    }
    std::string p = body + Le(9, 2);
    return p + Le(crc64(0, (const unsigned char *)p.data(), p.size()), 8);
}

std::string Body(const std::string &payload) {
    return payload.size() >= kFooter ? payload.substr(0, payload.size() - kFooter) : payload;
}

// A ziplist of short strings whose header states count entries.
std::string Ziplist(const std::vector<std::string> &entries, uint16_t count) {
    std::string body;
    size_t prev = 0, tail = 10;
    for (const auto &e : entries) {
        tail = 10 + body.size();
        std::string entry = std::string(1, (char)prev) + (char)e.size() + e;
        prev = entry.size();
        body += entry;
    }
    std::string zl = body + "\xff";
    return Le(10 + zl.size(), 4) + Le(tail, 4) + Le(count, 2) + zl;
}

// An intset of 16-bit members whose header states count members.
std::string Intset(const std::vector<int16_t> &members, uint32_t count) {
    std::string out = Le(2, 4) + Le(count, 4);
    for (int16_t m : members) out += Le((uint16_t)m, 2);
    return out;
}

// A blob as a KSF string (all blobs here are shorter than 64 bytes).
std::string Blob(const std::string &blob) { return std::string(1, (char)blob.size()) + blob; }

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
        {"stream length without entries", Hex("0f000100000009004e96f77246ccbecb"), true, false},
        // A compact sorted set whose second score is the text "nan".
        {"compact zset with a nan score",
         Hex("0c181800000015000000040000016103036e616e05016203f2ff090035365cecdb691424"), true, false},
        // Compact blobs whose header counts more entries than they hold.
        {"list ziplist overcounting",
         WithFooter("\x0e\x01" + Blob(Ziplist({"a", "b", "c"}, 4))), true, false},
        {"zset ziplist overcounting", WithFooter("\x0c" + Blob(Ziplist({"a", "1", "b", "2"}, 6))), true,
         false},
        {"set intset overcounting", WithFooter("\x0b" + Blob(Intset({1, 2, 3}, 5))), true, false},
        {"hash ziplist overcounting", WithFooter("\x0d" + Blob(Ziplist({"f", "v"}, 4))), true, false},
        // A string payload of only its type byte: the value would be read
        // from the footer.
        {"string of its type byte only", WithFooter(std::string("\x00", 1)), true, true},
    };
    // Real payloads cut short by one byte and given a new footer: a value
    // read into the footer's bytes is a different value.
    for (const auto &d : dumps) {
        std::string body = Body(d);
        if (body.size() > 2 && (body[0] == '\x02' || body[0] == '\x0f'))
            shapes.push_back({"payload cut short", WithFooter(body.substr(0, body.size() - 1)), true, true});
    }
    return shapes;
}

// The commands that read a value of each type whole, and one that converts
// it to its other encoding (a long member or field, a non-integer member).
std::vector<std::vector<std::string>> Readers(const std::string &type) {
    const std::string big(70, 'x');
    if (type == "+string") return {{"GET", "k"}, {"STRLEN", "k"}, {"APPEND", "k", "x"}};
    if (type == "+list")
        return {{"LRANGE", "k", "0", "-1"}, {"LLEN", "k"}, {"LINDEX", "k", "-1"}, {"LPOS", "k", "x"},
                {"SORT", "k", "ALPHA"},     {"RPUSH", "k", big}, {"LRANGE", "k", "-3", "-1"}, {"LPOP", "k"}};
    if (type == "+set")
        return {{"SMEMBERS", "k"}, {"SCARD", "k"},      {"SRANDMEMBER", "k", "-5"}, {"SORT", "k", "ALPHA"},
                {"SDIFF", "k", "k"}, {"SADD", "k", big}, {"SMEMBERS", "k"}};
    if (type == "+zset")
        return {{"ZRANGE", "k", "0", "-1", "WITHSCORES"},
                {"ZREVRANGEBYSCORE", "k", "+inf", "-inf"},
                {"ZCARD", "k"},
                {"ZRANDMEMBER", "k", "-5", "WITHSCORES"},
                {"SORT", "k", "ALPHA"},
                {"ZADD", "k", "1", big},
                {"ZRANGE", "k", "0", "-1", "WITHSCORES"}};
    if (type == "+hash")
        return {{"HGETALL", "k"}, {"HLEN", "k"}, {"HRANDFIELD", "k", "-5", "WITHVALUES"}, {"HSET", "k", big, "v"},
                {"HGETALL", "k"}};
    if (type == "+stream")
        return {{"XRANGE", "k", "-", "+"},
                {"XREVRANGE", "k", "+", "-"},
                {"XLEN", "k"},
                {"XINFO", "STREAM", "k", "FULL"},
                {"XINFO", "GROUPS", "k"},
                {"XREAD", "COUNT", "5", "STREAMS", "k", "0"},
                {"XADD", "k", "*", "f", "v"},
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
    }

    keldotest::ReplyPtr Run(const std::vector<std::string> &args) {
        return keldotest::CommandArgv(c_.get(), args);
    }

    // As Run, without reporting a lost connection: null then.
    keldotest::ReplyPtr Try(const std::vector<std::string> &args) {
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const std::string &a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        return keldotest::ReplyPtr(
            (keldoReply *)keldoContextCommandArgv(c_.get(), (int)args.size(), argv.data(), lens.data()));
    }

    // The server stopped answering after payload without deep validation:
    // acceptable only as an assertion's crash report, after which a new
    // server takes its place.
    void AfterCrash(const std::string &payload) {
        int status = server().KillAndWait(SIGKILL);
        std::string log = keldotest::ReadFile(server().path("keldo.log"));
        std::string out = keldotest::ReadFile(server().path("stdout.log"));
        bool asserted = log.find("=== ASSERTION FAILED ===") != std::string::npos ||
                        log.find("Guru Meditation") != std::string::npos;
        bool sanitizer = out.find("Sanitizer") != std::string::npos || out.find("runtime error") != std::string::npos;
        ASSERT_TRUE(asserted && !sanitizer) << keldotest::DescribeWaitStatus(status) << " after RESTORE of "
                                            << ToHex(payload) << "\n" << log.substr(log.size() > 6000 ? log.size() - 6000 : 0)
                                            << out.substr(0, 6000);
        keldotest::WriteFile(server().path("keldo.log"), "");
        ASSERT_TRUE(StartServer({"save \"\"", "appendonly no", "sanitize-dump-payload no"}));
        c_ = Connect();
        ASSERT_TRUE(c_);
        crashes_++;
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
            {"XGROUP", "CREATE", "x1", "grp", "0"},
            {"XREADGROUP", "GROUP", "grp", "c1", "COUNT", "1", "STREAMS", "x1", ">"},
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
            ASSERT_GT(dumps_.back().size(), kFooter) << key;
        }
        ASSERT_TRUE(Run({"FLUSHALL"}));
        shapes_ = Shapes(dumps_);
        for (auto &s : shapes_) seeds_.push_back(s.payload);
        seeds_.insert(seeds_.end(), dumps_.begin(), dumps_.end());
    }

    // A seed with a few bytes changed; the footer recomputed but rarely.
    std::string Mutant() {
        std::string body = Body(seeds_[Below(seeds_.size())]);
        size_t n = 1 + Below(3);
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
        std::string payload = WithFooter(body);
        if (Below(20) == 0) payload[payload.size() - 1] ^= 1;
        return payload;
    }

    // RESTOREs payload under k; "+OK" or the error text.
    std::string Restore(const std::string &payload) {
        auto r = Try({"RESTORE", "k", "0", payload, "REPLACE"});
        return r ? Show(r.get()) : "(connection lost)";
    }

    // Shallow mode: DUMP and DEL of an accepted value.
    void DumpAndDelete(const std::string &payload) {
        if (!Try({"DUMP", "k"}) || !Try({"DEL", "k"})) {
            ASSERT_NO_FATAL_FAILURE(AfterCrash(payload));
        }
    }

    // Reads, converts, dumps and digests k; fails the test when the server
    // stops answering.
    void Exercise(const std::string &payload) {
        auto t = Run({"TYPE", "k"});
        ASSERT_TRUE(t) << "payload " << ToHex(payload);
        std::string type = Show(t.get());
        std::vector<std::vector<std::string>> cmds = Readers(type);
        cmds.push_back({"OBJECT", "ENCODING", "k"});
        cmds.push_back({"MEMORY", "USAGE", "k"});
        cmds.push_back({"DEBUG", "DIGEST-VALUE", "k"});
        cmds.push_back({"DUMP", "k"});
        cmds.push_back({"DEL", "k"});
        for (auto &cmd : cmds) ASSERT_TRUE(Run(cmd)) << cmd[0] << " after RESTORE of " << ToHex(payload);
    }

    void Campaign(bool deep) {
        ASSERT_TRUE(Run({"CONFIG", "SET", "sanitize-dump-payload", deep ? "yes" : "no"}));
        for (const auto &s : shapes_) {
            SCOPED_TRACE(s.name);
            std::string got = Restore(s.payload);
            if (got == "(connection lost)") {
                ASSERT_FALSE(deep) << ToHex(s.payload);
                ASSERT_NO_FATAL_FAILURE(AfterCrash(s.payload));
                continue;
            }
            if (deep ? s.refused_deep : s.refused_shallow) {
                EXPECT_EQ(got, "-ERR Bad data format") << ToHex(s.payload);
            }
            if (got == "+OK") {
                if (deep)
                    ASSERT_NO_FATAL_FAILURE(Exercise(s.payload));
                else
                    ASSERT_NO_FATAL_FAILURE(DumpAndDelete(s.payload));
            }
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
        long rounds = 0, accepted = 0;
        while (std::chrono::steady_clock::now() < until) {
            std::string payload = Mutant();
            std::string got = Restore(payload);
            rounds++;
            if (got == "(connection lost)") {
                ASSERT_FALSE(deep) << "RESTORE of " << ToHex(payload);
                ASSERT_NO_FATAL_FAILURE(AfterCrash(payload));
                continue;
            }
            if (got == "+OK") {
                accepted++;
                if (deep)
                    ASSERT_NO_FATAL_FAILURE(Exercise(payload));
                else
                    ASSERT_NO_FATAL_FAILURE(DumpAndDelete(payload));
            }
        }
        printf("%ld payloads, %ld accepted, %ld assertion ends\n", rounds, accepted, crashes_);
        ExpectAlive(server().port(), "", "the last payload");
    }

    static constexpr unsigned char kEdges[] = {0x00, 0x01, 0x3f, 0x40, 0x7f, 0x80, 0x81, 0xc0,
                                               0xc3, 0xf0, 0xfe, 0xff, 0x0f, 0x0c, 0x0e};

    keldotest::ContextPtr c_;
    long crashes_ = 0;
    std::vector<std::string> dumps_, seeds_;
    std::vector<Shape> shapes_;
};

TEST_F(RestoreNetFuzz, Deep) { Campaign(true); }

TEST_F(RestoreNetFuzz, Shallow) { Campaign(false); }

} // namespace
