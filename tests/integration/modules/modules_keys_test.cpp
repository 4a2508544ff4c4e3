// The key API against a running server: the test module "keyspace" checks
// each operation's results itself; the test checks what the keyspace holds
// afterwards as clients see it.

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::Show;

namespace {

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

class ModuleKeysTest : public keldotest::ConnectedServerTest {
protected:
    void SetUp() override {
        ConnectedServerTest::SetUp();
        ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("keyspace")}), "+OK");
    }
};

} // namespace

TEST_F(ModuleKeysTest, OperationsOfEachTypeAndWhatTheyLeave) {
    Check({
        {{"keyspace.generic", "k"}, "+OK"},
        {{"GET", "k"}, "\"v\""},
        {{"keyspace.zset", "z"}, "+OK"},
        {{"EXISTS", "z"}, ":0"},
        {{"keyspace.hash", "h"}, "+OK"},
        {{"EXISTS", "h", "nosuchkey-ro"}, ":0"},
        {{"keyspace.stream", "s"}, "+OK"},
        {{"EXISTS", "s"}, ":0"},
    });
    // The absolute expiry set last is in 2100.
    long long ttl = std::stoll(Run({"TTL", "k"}).substr(1));
    EXPECT_GT(ttl, 2000000000LL);
}

// The time to live a module reads, at both ends of the times a key may keep
// (a loaded file's, or a replica's, as it was written): the far past is 0.
// The expire cycle would remove the key of the far past whenever it next
// runs: it is kept off.
TEST_F(ModuleKeysTest, TimeToLiveAtTheEndsOfTheClock) {
    ASSERT_EQ(Run({"DEBUG", "SET-ACTIVE-EXPIRE", "0"}), "+OK");
    keldotest::WriteFile(server().path("appendonly.aof"),
                         keldotest::EncodeCommand({"SET", "past", "v"}) +
                             keldotest::EncodeCommand({"PEXPIREAT", "past", "-9223372036854775808"}) +
                             keldotest::EncodeCommand({"SET", "future", "v"}) +
                             keldotest::EncodeCommand({"PEXPIREAT", "future", "9223372036854775807"}) +
                             keldotest::EncodeCommand({"SET", "forever", "v"}));
    Check({
        {{"DEBUG", "LOADAOF"}, "+OK"},
        {{"keyspace.pttl", "past"}, ":0"},
        {{"keyspace.pttl", "forever"}, ":-1"},
        {{"keyspace.pttl", "missing"}, ":-1"},
    });
    long long ttl = std::stoll(Run({"keyspace.pttl", "future"}).substr(1));
    EXPECT_GT(ttl, 9000000000000000000LL);
}

// The module makes a string of the 512 MB limit: writing that much memory
// (and, in a sanitizer build, its shadow) may take the command far longer
// than the connection's usual time-out on a busy machine.
TEST_F(ModuleKeysTest, StringTruncateLimit) {
    auto c = keldotest::ConnectContext(server().port(), 2, keldotest::kBulkTimeout);
    ASSERT_TRUE(c);
    EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"keyspace.truncate", "t"}).get()), "+OK");
    EXPECT_EQ(Run({"GET", "t"}), "\"\\x00\\x00\\x00\"");
}

// Closing a handle opened for writing signals the key: a WATCH fails.
TEST_F(ModuleKeysTest, WriteHandleSignalsTheKey) {
    auto other = Connect();
    ASSERT_TRUE(other);
    Check({{{"WATCH", "k"}, "+OK"}, {{"MULTI"}, "+OK"}, {{"GET", "k"}, "+QUEUED"}});
    EXPECT_EQ(Show(keldotest::CommandArgv(other.get(), {"keyspace.generic", "k"}).get()), "+OK");
    EXPECT_EQ(Run({"EXEC"}), "(nil)");
}
