// Short string values stored in one allocation with their key's entry: every
// path that overwrites, renames, moves, copies, expires, reloads or rewrites
// such a key keeps the values, the TTLs and the replies of plain keys.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using keldotest::Show;

class HostedValuesTest : public keldotest::ConnectedServerTest {
protected:
    // A TTL reply in seconds close to the one set (100 s, no earlier than
    // ttl_set_): 100 less the time that passed since, however slowly the
    // test went.
    void ExpectTtlNear100(const std::string &key) {
        std::string ttl = Run({"TTL", key});
        long long left = ttl[0] == ':' ? std::stoll(ttl.substr(1)) : -3;
        EXPECT_LE(left, 100) << key << " " << ttl;
        EXPECT_GE(left, keldotest::LeastTtlLeft(100, ttl_set_)) << key << " " << ttl;
    }
    std::chrono::steady_clock::time_point ttl_set_;
    long long Info(const std::string &field) {
        return keldotest::InfoField(keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO"})), field);
    }
    // Waits (bounded) until no AOF rewrite is running or scheduled.
    bool WaitRewriteDone() {
        return keldotest::WaitRewriteDone(c_.get());
    }
    // The keys' values and TTL states, as text.
    std::string Snapshot(const std::vector<std::string> &keys) {
        std::string out;
        for (const auto &k : keys) {
            std::string ttl = Run({"TTL", k});
            out += k + "=" + Run({"GET", k}) + "," +
                   (ttl == ":-1"   ? "persistent"
                    : ttl == ":-2" ? "none"
                                   : "ttl") +
                   ";";
        }
        return out;
    }
};

// Overwrites of every kind, with and without lazy freeing: the old value
// goes out whole (GET, GETSET), the TTL stays with KEEPTTL and on in-place
// edits, and can be dropped, removed and set again afterwards.
TEST_F(HostedValuesTest, OverwritesKeepValuesAndTtls) {
    for (const char *lazy : {"no", "yes"}) {
        SCOPED_TRACE(std::string("lazyfree-lazy-server-del ") + lazy);
        ttl_set_ = std::chrono::steady_clock::now();
        Check({
            {{"FLUSHALL"}, "+OK"},
            {{"CONFIG", "SET", "lazyfree-lazy-server-del", lazy}, "+OK"},
            {{"SET", "k", "abc", "EX", "100"}, "+OK"},
            {{"OBJECT", "ENCODING", "k"}, "\"embstr\""},
            {{"OBJECT", "REFCOUNT", "k"}, ":1"},
            {{"SET", "k", "xyz", "GET"}, "\"abc\""},
            {{"SET", "k", "longer value", "KEEPTTL", "GET"}, "\"xyz\""},
            {{"GETSET", "k", "q"}, "\"longer value\""},
            {{"GET", "k"}, "\"q\""},
            {{"TTL", "k"}, ":-1"},
            {{"SET", "k", "abc", "EX", "100"}, "+OK"},
            {{"SET", "k", "abd", "KEEPTTL"}, "+OK"},
            {{"SET", "k", "abcdefgh", "KEEPTTL"}, "+OK"},
            {{"APPEND", "k", "ij"}, ":10"},
            {{"SETRANGE", "k", "0", "X"}, ":10"},
            {{"GET", "k"}, "\"Xbcdefghij\""},
            {{"OBJECT", "ENCODING", "k"}, "\"raw\""},
            {{"SET", "k", "1.5", "KEEPTTL"}, "+OK"},
            {{"INCRBYFLOAT", "k", "1"}, "\"2.5\""},
            {{"SET", "k", "7", "KEEPTTL"}, "+OK"},
            {{"INCR", "k"}, ":8"},
            {{"OBJECT", "ENCODING", "k"}, "\"int\""},
            {{"SET", "k", "hosted again", "KEEPTTL"}, "+OK"},
            {{"MSET", "k2", "v2", "k3", "v3"}, "+OK"},
            {{"MSETNX", "k4", "v4", "k5", "v5"}, ":1"},
            {{"MGET", "k", "k2", "k3", "k4", "k5"}, "[\"hosted again\", \"v2\", \"v3\", \"v4\", \"v5\"]"},
        });
        ExpectTtlNear100("k");
        Check({
            {{"PERSIST", "k"}, ":1"},
            {{"TTL", "k"}, ":-1"},
            {{"EXPIRE", "k", "100"}, ":1"},
            {{"SET", "k", "same"}, "+OK"},
            {{"TTL", "k"}, ":-1"},
        });
        // Counted before the key that expires at once is set: the expire
        // cycle may remove it before the GET does.
        long long expired = Info("expired_keys");
        Check({{{"SET", "k", "gone", "PX", "1"}, "+OK"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(Run({"GET", "k"}), "(nil)");
        // The overwrites keep the 100 ms they come within: they share one
        // read with the SET that gives it.
        auto raw = Raw();
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->Send(keldotest::EncodeCommand({"SET", "e", "expiring", "PX", "100"}) +
                              keldotest::EncodeCommand({"SET", "e", "expiring", "KEEPTTL"}) +
                              keldotest::EncodeCommand({"SET", "e", "expiring, longer", "KEEPTTL"})));
        EXPECT_TRUE(raw->Expect("+OK\r\n+OK\r\n+OK\r\n"));
        // Active expiry finds the key through its TTL entry.
        EXPECT_TRUE(keldotest::WaitUntil([&] { return Info("expired_keys") >= expired + 2; }));
        EXPECT_EQ(Info("expired_keys"), expired + 2);
        EXPECT_EQ(Run({"EXISTS", "e"}), ":0");
    }
}

// RENAME, RENAMENX, MOVE and COPY of hosted keys, with and without a TTL,
// then writes to both sides.
TEST_F(HostedValuesTest, RenameMoveAndCopyCarryValueAndTtl) {
    for (bool ttl : {false, true}) {
        SCOPED_TRACE(ttl ? "with TTL" : "without TTL");
        std::vector<std::string> ex;
        if (ttl) ex = {"EX", "100"};
        auto set = [&](const std::string &k, const std::string &v) {
            std::vector<std::string> args{"SET", k, v};
            args.insert(args.end(), ex.begin(), ex.end());
            EXPECT_EQ(Run(args), "+OK");
        };
        auto checkTtl = [&](const std::string &k) {
            if (ttl)
                ExpectTtlNear100(k);
            else
                EXPECT_EQ(Run({"TTL", k}), ":-1") << k;
        };
        Check({{{"FLUSHALL"}, "+OK"}});
        ttl_set_ = std::chrono::steady_clock::now();
        set("a", "value-a");
        set("taken", "old");
        Check({
            {{"RENAME", "a", "b"}, "+OK"},
            {{"EXISTS", "a"}, ":0"},
            {{"GET", "b"}, "\"value-a\""},
            {{"OBJECT", "REFCOUNT", "b"}, ":1"},
            {{"RENAMENX", "b", "taken"}, ":0"},
            {{"RENAME", "b", "taken"}, "+OK"},
            {{"GET", "taken"}, "\"value-a\""},
        });
        checkTtl("taken");
        Check({
            {{"SET", "taken", "value-b", "KEEPTTL"}, "+OK"},
            {{"MOVE", "taken", "1"}, ":1"},
            {{"EXISTS", "taken"}, ":0"},
            {{"SELECT", "1"}, "+OK"},
            {{"GET", "taken"}, "\"value-b\""},
        });
        checkTtl("taken");
        Check({
            {{"COPY", "taken", "copy"}, ":1"},
            {{"COPY", "taken", "copy", "DB", "0"}, ":1"},
            {{"SET", "taken", "changed", "KEEPTTL"}, "+OK"},
            {{"GET", "copy"}, "\"value-b\""},
            {{"APPEND", "copy", "!"}, ":8"},
            {{"GET", "taken"}, "\"changed\""},
        });
        checkTtl("taken");
        checkTtl("copy");
        Check({{{"SELECT", "0"}, "+OK"}, {{"GET", "copy"}, "\"value-b\""}});
        checkTtl("copy");
    }
}

// MEMORY USAGE of a hosted key is its one allocation: object, entry, key and
// value (32 bytes of headers besides the text), whatever the allocator
// rounds it to.
TEST_F(HostedValuesTest, MemoryUsageCountsTheBlockOnce) {
    struct Case {
        std::string key, value;
    };
    for (const Case &k : {Case{"k", "v"}, Case{"key:000000000001", "abc"},
                          Case{std::string(100, 'n'), std::string(44, 'v')}}) {
        ASSERT_EQ(Run({"SET", k.key, k.value}), "+OK");
        std::string usage = Run({"MEMORY", "USAGE", k.key});
        ASSERT_EQ(usage[0], ':');
        long long bytes = std::stoll(usage.substr(1));
        long long need = 32 + (long long)k.key.size() + (long long)k.value.size();
        EXPECT_GE(bytes, need) << k.key.size();
        EXPECT_LT(bytes, need + 32) << k.key.size();
        // With a TTL the figure stays (the TTL entry is the table's).
        ASSERT_EQ(Run({"EXPIRE", k.key, "100"}), ":1");
        EXPECT_EQ(Run({"MEMORY", "USAGE", k.key}), usage);
    }
}

// Fifty keys, short and long values, every other one with a TTL, and an
// integer; returns the keys.
std::vector<std::string> Populate(keldoContext *c) {
    std::vector<std::string> keys;
    for (int i = 0; i < 50; i++) {
        std::string k = "key:" + std::to_string(i);
        keys.push_back(k);
        std::vector<std::string> args{"SET", k, i % 5 == 0 ? std::string(60, 'x') : "v" + std::to_string(i)};
        if (i % 2 == 0) args.insert(args.end(), {"EX", "1000"});
        EXPECT_EQ(Show(keldotest::CommandArgv(c, args).get()), "+OK");
    }
    EXPECT_EQ(Show(keldotest::CommandArgv(c, {"SET", "n", "123456"}).get()), "+OK");
    keys.push_back("n");
    return keys;
}

// DEBUG RELOAD (the snapshot loader hosts short strings) gives back every
// value, TTL and figure; keys written after the load behave as before it.
TEST_F(HostedValuesTest, ReloadRoundTrip) {
    std::vector<std::string> keys = Populate(c_.get());
    std::string before = Snapshot(keys);
    std::string usage = Run({"MEMORY", "USAGE", "key:1"});
    std::string digest = Run({"DEBUG", "DIGEST"});
    Check({{{"DEBUG", "RELOAD"}, "+OK"}});
    EXPECT_EQ(Snapshot(keys), before);
    EXPECT_EQ(Run({"MEMORY", "USAGE", "key:1"}), usage);
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "key:1"}), "\"embstr\"");
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
    Check({{{"SET", "key:1", "after", "KEEPTTL"}, "+OK"},
           {{"SET", "key:2", "v2", "KEEPTTL"}, "+OK"},
           {{"RENAME", "key:3", "key:2"}, "+OK"},
           {{"DEBUG", "RELOAD"}, "+OK"},
           {{"GET", "key:1"}, "\"after\""},
           {{"GET", "key:2"}, "\"v3\""},
           {{"TTL", "key:2"}, ":-1"}});
    // Whole databases: swapped, then freed in the background.
    Check({{{"SWAPDB", "0", "1"}, "+OK"},
           {{"SELECT", "1"}, "+OK"},
           {{"SET", "key:1", "swapped", "KEEPTTL"}, "+OK"},
           {{"GET", "key:1"}, "\"swapped\""},
           {{"FLUSHALL", "ASYNC"}, "+OK"},
           {{"DBSIZE"}, ":0"},
           {{"SET", "key:1", "again"}, "+OK"}});
}

// An AOF rewrite (with and without the snapshot preamble) and a restart
// that loads it give back every value and TTL.
TEST_F(HostedValuesTest, AofRewriteRoundTrip) {
    for (const char *preamble : {"yes", "no"}) {
        SCOPED_TRACE(std::string("aof-use-ksf-preamble ") + preamble);
        c_.reset();
        server().Cleanup();
        ASSERT_TRUE(
            StartServer({"appendonly yes", "save \"\"", std::string("aof-use-ksf-preamble ") + preamble}));
        c_ = Connect();
        ASSERT_TRUE(c_);
        std::vector<std::string> keys = Populate(c_.get());
        ASSERT_TRUE(WaitRewriteDone());
        EXPECT_EQ(Run({"BGREWRITEAOF"}), "+Background append only file rewriting started");
        ASSERT_TRUE(WaitRewriteDone());
        // Writes after the rewrite go to the file's tail.
        Check({{{"SET", "key:1", "tail", "KEEPTTL"}, "+OK"}, {{"SET", "key:4", "tail4", "KEEPTTL"}, "+OK"}});
        std::string before = Snapshot(keys);
        std::string digest = Run({"DEBUG", "DIGEST"});
        c_.reset();
        ASSERT_TRUE(server().Restart());
        c_ = Connect();
        ASSERT_TRUE(c_);
        EXPECT_TRUE(keldotest::WaitLoaded(c_.get()));
        EXPECT_EQ(Snapshot(keys), before);
        EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
    }
}

} // namespace
