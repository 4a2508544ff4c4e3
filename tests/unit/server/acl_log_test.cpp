// The ACL log's merge rule: which refusals join an existing entry, and the
// length limit.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/rax.h"
#include "server/acl/acl.h"
#include "server/acl/acllog.h"
#include "server/commands/commands.h"
#include "server/process/server.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

class AclLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        keldotest::initClientServer();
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

} // namespace
