// The ACL log's merge rule: which refusals join an existing entry, and the
// length limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "server/acl/acl.h"
#include "server/acl/acllog.h"
#include "server/commands/commands.h"
#include "server/process/server.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

class AclLogTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
        keldotest::ensureServerLists();
        keldotest::ensureCommandTable();
        if (!Users) ACLInit();
        server.acllog_max_len = 128;
        ACLResetLog();
        c_ = createClient(nullptr);
        c_->user = DefaultUser;
    }
    void TearDown() override {
        ACLResetLog();
        freeClient(c_);
        RestoringTest::TearDown();
    }

    // Refuses the command (args) as c_ with the reason.
    void refuse(const std::vector<std::string> &args, int reason, int argpos = 0,
                const char *username = nullptr) {
        keldotest::setClientArgs(c_, args);
        c_->cmd = lookupCommandByCString(args[0].c_str());
        sds name = username ? sdsnew(username) : nullptr;
        addACLLogEntry(c_, reason, argpos, name);
        sdsfree(name);
    }
    ACLLogEntry *entry(long index) { return (ACLLogEntry *)listNodeValue(listIndex(ACLLog, index)); }

    client *c_ = nullptr;
};

TEST_F(AclLogTest, SameRefusalWithinAMinuteMerges) {
    refuse({"get", "k1"}, ACL_DENIED_KEY, 1);
    refuse({"get", "k1"}, ACL_DENIED_KEY, 1);
    ASSERT_EQ(listLength(ACLLog), 1u);
    EXPECT_EQ(entry(0)->count, 2);
    EXPECT_STREQ(entry(0)->object, "k1");
    EXPECT_STREQ(entry(0)->username, "default");

    // Another key, reason, user name or context is another entry.
    refuse({"get", "k2"}, ACL_DENIED_KEY, 1);
    refuse({"get", "k1"}, ACL_DENIED_CMD);
    refuse({"auth", "x", "y"}, ACL_DENIED_AUTH, 0, "x");
    refuse({"auth", "z", "y"}, ACL_DENIED_AUTH, 0, "z");
    c_->flags |= CLIENT_MULTI;
    refuse({"get", "k1"}, ACL_DENIED_KEY, 1);
    c_->flags &= ~CLIENT_MULTI;
    ASSERT_EQ(listLength(ACLLog), 6u);
    EXPECT_EQ(entry(0)->context, ACL_LOG_CTX_MULTI);
    EXPECT_STREQ(entry(2)->object, "auth");
    EXPECT_STREQ(entry(2)->username, "x");
    EXPECT_STREQ(entry(3)->object, "get");

    // The merged entry moves to the head.
    refuse({"get", "k1"}, ACL_DENIED_KEY, 1);
    EXPECT_EQ(listLength(ACLLog), 6u);
    EXPECT_EQ(entry(0)->count, 3);
    EXPECT_STREQ(entry(0)->object, "k1");
}

TEST_F(AclLogTest, SixtyOneSecondsApartAreTwoEntries) {
    refuse({"set", "k", "v"}, ACL_DENIED_CMD);
    entry(0)->ctime -= 61000;
    refuse({"set", "k", "v"}, ACL_DENIED_CMD);
    ASSERT_EQ(listLength(ACLLog), 2u);
    EXPECT_EQ(entry(0)->count, 1);
    // Within the minute it merges.
    entry(0)->ctime -= 59000;
    refuse({"set", "k", "v"}, ACL_DENIED_CMD);
    EXPECT_EQ(listLength(ACLLog), 2u);
    EXPECT_EQ(entry(0)->count, 2);
}

TEST_F(AclLogTest, OnlyTheTenNewestEntriesAreCompared) {
    refuse({"get", "old"}, ACL_DENIED_KEY, 1);
    for (int j = 0; j < 10; j++) refuse({"get", "k" + std::to_string(j)}, ACL_DENIED_KEY, 1);
    refuse({"get", "old"}, ACL_DENIED_KEY, 1);
    EXPECT_EQ(listLength(ACLLog), 12u);
    EXPECT_EQ(entry(0)->count, 1);
}

TEST_F(AclLogTest, TheLogKeepsAtMostItsLength) {
    server.acllog_max_len = 3;
    for (int j = 0; j < 5; j++) refuse({"get", "k" + std::to_string(j)}, ACL_DENIED_KEY, 1);
    ASSERT_EQ(listLength(ACLLog), 3u);
    EXPECT_STREQ(entry(0)->object, "k4");
    EXPECT_STREQ(entry(2)->object, "k2");
    server.acllog_max_len = 0;
    refuse({"get", "k9"}, ACL_DENIED_KEY, 1);
    EXPECT_EQ(listLength(ACLLog), 0u);
}

// An entry keeps a bounded prefix of each text, so that a refused request
// never makes the server keep its arguments: a cut text ends with how many
// bytes were left out.
TEST_F(AclLogTest, LongTextsAreCutWithAMarker) {
    const std::string k128(128, 'k'), k129 = "x" + std::string(128, 'k'), big(1 << 20, 'b');
    struct Case {
        std::vector<std::string> args;
        int reason, argpos;
        const char *username;
        std::string object, user; // as the entry keeps them
    };
    const Case cases[] = {
        {{"get", k128}, ACL_DENIED_KEY, 1, nullptr, k128, "default"},
        {{"get", k129}, ACL_DENIED_KEY, 1, nullptr, k129.substr(0, 128) + "... (1 more bytes)", "default"},
        {{"publish", big, "m"},
         ACL_DENIED_CHANNEL,
         1,
         nullptr,
         big.substr(0, 128) + "... (1048448 more bytes)",
         "default"},
        {{"auth", big, "pw"},
         ACL_DENIED_AUTH,
         0,
         big.c_str(),
         "auth",
         big.substr(0, 128) + "... (1048448 more bytes)"},
    };
    for (const Case &k : cases) {
        refuse(k.args, k.reason, k.argpos, k.username);
        EXPECT_EQ(std::string(entry(0)->object, sdslen(entry(0)->object)), k.object) << k.args[0];
        EXPECT_EQ(std::string(entry(0)->username, sdslen(entry(0)->username)), k.user) << k.args[0];
    }

    // A long client name does not make the client description long.
    c_->name = createStringObject(big.data(), big.size());
    refuse({"get", "k"}, ACL_DENIED_KEY, 1);
    std::string cinfo(entry(0)->cinfo, sdslen(entry(0)->cinfo));
    ASSERT_GT(cinfo.size(), 1024u);
    EXPECT_EQ(cinfo.substr(1024, 5), "... (");
    EXPECT_EQ(cinfo.substr(cinfo.size() - 12), " more bytes)");
    EXPECT_LT(cinfo.size(), 1024u + 32);
    EXPECT_NE(cinfo.find(" name=bbb"), std::string::npos);
    decrRefCount(c_->name);
    c_->name = nullptr;

    // Twenty refused requests with distinct megabyte keys: the log stays
    // small once the requests are gone.
    ACLResetLog();
    keldotest::setClientArgs(c_, {"get", "k"});
    size_t before = zmalloc_used_memory();
    for (int j = 0; j < 20; j++) refuse({"get", std::to_string(j) + big}, ACL_DENIED_KEY, 1);
    keldotest::setClientArgs(c_, {"get", "k"});
    EXPECT_EQ(listLength(ACLLog), 20u);
    EXPECT_LT(zmalloc_used_memory() - before, 64u * 1024);
}

} // namespace
