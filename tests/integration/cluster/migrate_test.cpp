// MIGRATE between two servers: options, missing keys, refused connections,
// keys the target refuses, COPY, the cached connection and its closing when
// idle, and a refused AUTH or SELECT that must leave the keys where they
// were.

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"
#include "support/server.h"

namespace {

using keldotest::ContextPtr;

class MigrateTest : public keldotest::ServerTest {
protected:
    ::testing::AssertionResult StartBoth(const std::vector<std::string> &target_config = {},
                                         const std::vector<std::string> &source_config = {}) {
        ::testing::AssertionResult r = StartServer(source_config);
        if (!r) return r;
        keldotest::ServerOptions options;
        options.config = target_config;
        r = target_.Start(options);
        if (!r) return r;
        src_ = Connect();
        dst_ = keldotest::ConnectContext(target_.port());
        if (!src_ || !dst_) return ::testing::AssertionFailure() << "no connection";
        return ::testing::AssertionSuccess();
    }
    // Words split at spaces; "" stands for an empty argument.
    static std::string Run(const ContextPtr &c, const std::string &cmd) {
        std::vector<std::string> args;
        std::istringstream in(cmd);
        for (std::string w; in >> w;) args.push_back(w == "\"\"" ? "" : w);
        return keldotest::Show(keldotest::CommandArgv(c.get(), args).get());
    }
    std::string Src(const std::string &cmd) { return Run(src_, cmd); }
    std::string Dst(const std::string &cmd) { return Run(dst_, cmd); }
    std::string Migrate(const std::string &rest) {
        return Src("MIGRATE 127.0.0.1 " + std::to_string(target_.port()) + " " + rest);
    }
    long long TargetCalls(const std::string &name) {
        auto r = Cmd(dst_, "INFO commandstats");
        std::string text(r->str, r->len);
        size_t at = text.find("cmdstat_" + name + ":calls=");
        if (at == std::string::npos) return 0;
        return std::stoll(text.substr(at + name.size() + 15));
    }
    long long CachedSockets() {
        return keldotest::InfoField(keldotest::ReplyText(Cmd(src_, "INFO stats")), "migrate_cached_sockets");
    }

    keldotest::ServerProcess target_;
    ContextPtr src_, dst_;
};

TEST_F(MigrateTest, RefusalsBeforeAnyTransfer) {
    ASSERT_TRUE(StartBoth());
    EXPECT_EQ(Migrate("nokey 0 1000"), "+NOKEY");
    EXPECT_EQ(Migrate("\"\" 0 1000 KEYS"), "+NOKEY");
    EXPECT_EQ(Migrate("k 0 1000 KEYS a"),
              "-ERR When using MIGRATE KEYS option, the key argument must be set to the empty string");
    EXPECT_EQ(Migrate("k 0 1000 AUTH"), "-ERR syntax error");
    EXPECT_EQ(Migrate("k 0 1000 AUTH2 user"), "-ERR syntax error");
    EXPECT_EQ(Migrate("k 0 1000 SOMETIMES"), "-ERR syntax error");
    EXPECT_EQ(Migrate("k 0 x"), "-ERR value is not an integer or out of range");
    EXPECT_EQ(Src("SET k v"), "+OK");
    // Port 1 on loopback refuses at once.
    EXPECT_EQ(Src("MIGRATE 127.0.0.1 1 k 0 1000"), "-IOERR error or timeout connecting to the client");
    EXPECT_EQ(Src("GET k"), "\"v\"");
}

TEST_F(MigrateTest, MovesCopiesAndReportsTargetErrors) {
    // No fsync: a write to the file is never postponed behind a slow one.
    ASSERT_TRUE(StartBoth({}, {"appendonly yes", "appendfsync no"}));
    EXPECT_EQ(Src("SET d 4"), "+OK");
    EXPECT_EQ(Src("SET e 5"), "+OK");
    EXPECT_EQ(Src("PEXPIRE e 100000"), ":1");
    // COPY keeps the local key; the second call to the same target and
    // database reuses the connection and selects no database again.
    EXPECT_EQ(Migrate("d 0 1000 COPY"), "+OK");
    EXPECT_EQ(Migrate("e 0 1000"), "+OK");
    EXPECT_EQ(Src("GET d"), "\"4\"");
    EXPECT_EQ(Src("EXISTS e"), ":0");
    EXPECT_EQ(Dst("GET d"), "\"4\"");
    EXPECT_EQ(Dst("GET e"), "\"5\"");
    long long ttl = std::stoll(Dst("PTTL e").substr(1));
    EXPECT_GT(ttl, 90000);
    EXPECT_EQ(TargetCalls("select"), 1);
    auto info = Cmd(src_, "INFO stats");
    EXPECT_NE(std::string(info->str, info->len).find("migrate_cached_sockets:1\r\n"), std::string::npos);

    // The target refuses b (it has one): a and c still move, b stays.
    EXPECT_EQ(Src("MSET a 1 b 2 c 3"), "+OK");
    EXPECT_EQ(Dst("SET b old"), "+OK");
    EXPECT_EQ(Migrate("\"\" 0 1000 KEYS a b c"),
              "-ERR Target instance replied with error: BUSYKEY Target key name already exists.");
    EXPECT_EQ(Src("MGET a b c"), "[(nil), \"2\", (nil)]");
    EXPECT_EQ(Dst("MGET a b c"), "[\"1\", \"old\", \"3\"]");
    // REPLACE overwrites.
    EXPECT_EQ(Migrate("b 0 1000 REPLACE"), "+OK");
    EXPECT_EQ(Dst("GET b"), "\"2\"");
    EXPECT_EQ(Src("EXISTS b"), ":0");

    // The append-only file records the moved keys as deleted, never the
    // copied one.
    std::string aof = keldotest::ReadFile(server().path("appendonly.aof"));
    EXPECT_NE(aof.find("*2\r\n$3\r\nDEL\r\n$1\r\ne\r\n"), std::string::npos) << aof;
    EXPECT_NE(aof.find("*3\r\n$3\r\nDEL\r\n$1\r\na\r\n$1\r\nc\r\n"), std::string::npos) << aof;
    EXPECT_NE(aof.find("*2\r\n$3\r\nDEL\r\n$1\r\nb\r\n"), std::string::npos) << aof;
    EXPECT_EQ(aof.find("DEL\r\n$1\r\nd\r\n"), std::string::npos) << aof;
}

// A key may keep any past expiry time (a loaded file's or a replica's, as
// it was written): one at the far end of the past is not sent, as a key that
// expired meanwhile, and the others move. The expire cycle would remove
// that key whenever it next ran: it is kept off, so the key is still there
// when MIGRATE reads it.
TEST_F(MigrateTest, KeyWithTheEarliestExpiryIsNotSent) {
    ASSERT_TRUE(StartBoth());
    ASSERT_EQ(Src("DEBUG SET-ACTIVE-EXPIRE 0"), "+OK");
    keldotest::WriteFile(server().path("appendonly.aof"),
                         keldotest::EncodeCommand({"SET", "k", "v"}) +
                             keldotest::EncodeCommand({"PEXPIREAT", "k", "-9223372036854775808"}) +
                             keldotest::EncodeCommand({"SET", "n", "v"}));
    EXPECT_EQ(Src("DEBUG LOADAOF"), "+OK");
    EXPECT_EQ(Src("PTTL k"), ":0");
    EXPECT_EQ(Migrate("\"\" 0 1000 KEYS k n"), "+OK");
    EXPECT_EQ(Dst("EXISTS k"), ":0");
    EXPECT_EQ(Dst("GET n"), "\"v\"");
    EXPECT_EQ(Src("EXISTS n"), ":0");
}

TEST_F(MigrateTest, RefusedAuthOrSelectLeavesKeysInPlace) {
    ASSERT_TRUE(StartBoth({"requirepass secret"}));
    ASSERT_EQ(Dst("AUTH secret"), "+OK");
    EXPECT_EQ(Src("SET k v"), "+OK");
    std::string wrong = Migrate("k 0 1000 AUTH nope");
    EXPECT_EQ(wrong.rfind("-ERR Target instance replied with error: WRONGPASS", 0), 0u) << wrong;
    EXPECT_EQ(Migrate("k 99 1000 AUTH secret"),
              "-ERR Target instance replied with error: ERR DB index is out of range");
    EXPECT_EQ(Dst("DBSIZE"), ":0");
    EXPECT_EQ(Src("GET k"), "\"v\"");
    EXPECT_EQ(Migrate("k 0 1000 AUTH secret"), "+OK");
    EXPECT_EQ(Dst("GET k"), "\"v\"");
    EXPECT_EQ(Src("EXISTS k"), ":0");
}

// The cached connection is closed after more than 10 idle seconds (checked
// once a second); the next MIGRATE connects and selects the database again.
TEST_F(MigrateTest, IdleCachedConnectionIsClosed) {
    using std::chrono::steady_clock;
    ASSERT_TRUE(StartBoth());
    EXPECT_EQ(Src("SET k v"), "+OK");
    EXPECT_EQ(Migrate("k 0 1000 COPY"), "+OK");
    auto used = steady_clock::now();
    EXPECT_EQ(CachedSockets(), 1);
    keldotest::WaitUntil([&] { return CachedSockets() != 1; }, keldotest::kWaitBound,
                         std::chrono::milliseconds(100));
    auto idle = steady_clock::now() - used;
    ASSERT_EQ(CachedSockets(), 0) << "still cached after "
                                  << std::chrono::duration_cast<std::chrono::seconds>(idle).count() << " s";
    EXPECT_GE(idle, std::chrono::milliseconds(9500));
    EXPECT_EQ(Migrate("k 0 1000 COPY REPLACE"), "+OK");
    EXPECT_EQ(TargetCalls("select"), 2);
    EXPECT_EQ(CachedSockets(), 1);
}

} // namespace
