// ACL users: rules, their errors, descriptions, passwords and the command,
// key and channel checks.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "server/acl.h"
#include "server/client.h"
#include "server/commands.h"
#include "server/dicttypes.h"
#include "server/networking.h"
#include "server/object.h"
#include "server/server.h"
#include "server/sharedobjects.h"

namespace {

// Builds the parts of the global server that ACL code reads, without starting a server. That state
// outlives each test, so a test that changes a global or adds a named user puts it back itself.
// Users and clients made through the helpers are collected here and freed in TearDown.
class AclTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (server.hz == 0) server.hz = CONFIG_DEFAULT_HZ;
        if (!server.commands) {
            server.commands = dictCreate(&commandTableDictType, NULL);
            server.orig_commands = dictCreate(&commandTableDictType, NULL);
            populateCommandTable();
        }
        // Users is set after the first test of the process, so later tests share the same user
        // table and DefaultUser.
        if (!Users) ACLInit();
        createSharedObjects();
        if (!server.clients) server.clients = listCreate();
        if (!server.errors) server.errors = raxNew();
    }

    // A scratch user built from rules; every rule must succeed.
    user *userWith(const std::vector<std::string> &rules) {
        // An unlinked user has no entry in Users, so TearDown can free it without a raxRemove. A
        // length of -1 means the rule ends at its zero byte. A failing rule is reported but
        // doesn't stop the test, and the user is still recorded for freeing.
        user *u = ACLCreateUnlinkedUser();
        for (const auto &r : rules) EXPECT_EQ(ACLSetUser(u, r.c_str(), -1), C_OK) << r;
        made_.push_back(u);
        return u;
    }

    std::string describeCommands(user *u) {
        sds d = ACLDescribeUserCommandRules(u);
        std::string s(d, sdslen(d));
        sdsfree(d);
        return s;
    }

    // A fake client running the given command as user u.
    client *clientRunning(user *u, const std::vector<std::string> &args) {
        // The client has no connection. Since the command is looked up from args[0], args must
        // hold at least the command name; an argument's index in args is also its argv index,
        // which the checks report back.
        client *c = createClient(nullptr);
        c->user = u;
        c->argc = (int)args.size();
        c->argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        for (size_t j = 0; j < args.size(); j++) c->argv[j] = createStringObject(args[j].data(), args[j].size());
        c->cmd = lookupCommandByCString(args[0].c_str());
        clients_.push_back(c);
        return c;
    }

    void TearDown() override {
        // Clients go first because each holds a plain pointer to its user, which may be one of
        // those freed next.
        for (client *c : clients_) freeClient(c);
        for (user *u : made_) ACLFreeUser(u);
    }

  private:
    std::vector<user *> made_;
    std::vector<client *> clients_;
};

TEST_F(AclTest, DefaultUserCanDoEverything) {
    ASSERT_NE(DefaultUser, nullptr);
    EXPECT_EQ(ACLGetUserByName("default", 7), DefaultUser);
    EXPECT_TRUE(DefaultUser->flags & USER_FLAG_ENABLED);
    EXPECT_TRUE(DefaultUser->flags & USER_FLAG_NOPASS);
    EXPECT_TRUE(DefaultUser->flags & USER_FLAG_ALLKEYS);
    EXPECT_TRUE(DefaultUser->flags & USER_FLAG_ALLCHANNELS);
    EXPECT_TRUE(ACLUserCanExecuteFutureCommands(DefaultUser));
    sds d = ACLDescribeUser(DefaultUser);
    EXPECT_STREQ(d, "on nopass ~* &* +@all");
    sdsfree(d);
}

// Runs once with no default channel access and once with all channels, since a new user takes that
// flag from server.acl_pubsub_default.
TEST_F(AclTest, NewUserIsOffWithNothing) {
    int saved = server.acl_pubsub_default;
    for (int pubsub_default : {0, USER_FLAG_ALLCHANNELS}) {
        server.acl_pubsub_default = pubsub_default;
        user *u = ACLCreateUser("fresh", 5);
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(ACLCreateUser("fresh", 5), nullptr);
        EXPECT_TRUE(u->flags & USER_FLAG_DISABLED);
        EXPECT_EQ((u->flags & USER_FLAG_ALLCHANNELS) != 0, pubsub_default != 0);
        EXPECT_EQ(listLength(u->passwords), 0u);
        EXPECT_EQ(describeCommands(u), "-@all");
        // The user is taken out of the table before it is freed, so no entry points at freed
        // memory and the second round can create the same name again.
        raxRemove(Users, (unsigned char *)"fresh", 5, NULL);
        ACLFreeUser(u);
    }
    server.acl_pubsub_default = saved;
}

// The text is worked out from the user's permissions, not replayed from the rules: "+@read" alone
// comes back as "-@all +@read", with the base it starts from spelled out.
TEST_F(AclTest, DescriptionsAreTheShortestRules) {
    EXPECT_EQ(describeCommands(userWith({"+@all", "-flushdb"})), "+@all -flushdb");
    EXPECT_EQ(describeCommands(userWith({"-@all", "+get"})), "-@all +get");
    EXPECT_EQ(describeCommands(userWith({"+@read"})), "-@all +@read");
    EXPECT_EQ(describeCommands(userWith({"-@all", "+config|get"})), "-@all +config|get");
}

// Each case applies its setup rules, then one bad rule, and checks the result, errno and part of
// the message. The hash case has the right 64 characters but in capitals, so it is the letter case
// that gets it refused.
TEST_F(AclTest, RuleErrors) {
    struct {
        std::vector<std::string> before;
        const char *rule;
        int err;
        const char *text;
    } cases[] = {
        {{"~*"}, "~foo", EEXIST, "Adding a pattern after the * pattern (or the 'allkeys' flag)"},
        {{"allchannels"}, "&news", EISDIR, "Adding a pattern after the * pattern (or the 'allchannels' flag)"},
        {{}, "#5E884898DA28047151D0E56F8DC6292773603D0D6AABBDD62A11EF721D1542D8", EBADMSG,
         "The password hash must be exactly 64 characters"},
        {{}, "<nosuchpass", ENODEV, "The password you are trying to remove"},
        {{}, "+nosuchcommand", ENOENT, "Unknown command or category name in ACL"},
        {{}, "-@nosuchcategory", ENOENT, "Unknown command or category name in ACL"},
        {{}, "-config|get", ENOENT, "Unknown command or category name in ACL"},
        {{}, "+config|", EINVAL, "Syntax error"},
        {{}, "~a b", EINVAL, "Syntax error"},
        {{}, "bogus", EINVAL, "Syntax error"},
    };
    for (const auto &tc : cases) {
        user *u = userWith(tc.before);
        // Cleared so that a value left by an earlier case can't satisfy the check below.
        errno = 0;
        EXPECT_EQ(ACLSetUser(u, tc.rule, -1), C_ERR) << tc.rule;
        EXPECT_EQ(errno, tc.err) << tc.rule;
        EXPECT_NE(std::string(ACLSetUserStringError()).find(tc.text), std::string::npos) << tc.rule;
    }
    // Rules are byte strings: a word followed by a zero byte is no word.
    user *binary = userWith({});
    // Length 4 covers 'o', 'n', the zero byte and 'x'. With -1 the rule would end at the zero byte
    // and be read as a plain "on".
    EXPECT_EQ(ACLSetUser(binary, "on\0x", 4), C_ERR);
    EXPECT_EQ(ACLSetUser(binary, "+get", 4), C_OK);
    // resetkeys makes room for patterns again.
    user *u = userWith({"~*", "resetkeys"});
    EXPECT_EQ(ACLSetUser(u, "~foo", -1), C_OK);
}

TEST_F(AclTest, PasswordsAreStoredHashed) {
    sds h = ACLHashPassword((unsigned char *)"password", 8);
    EXPECT_STREQ(h, "5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8");
    EXPECT_EQ(ACLCheckPasswordHash((unsigned char *)h, 64), 0);
    // 'E' is a hex digit, but only lowercase ones are accepted.
    h[0] = 'E';
    EXPECT_EQ(ACLCheckPasswordHash((unsigned char *)h, 64), -1);
    EXPECT_EQ(ACLCheckPasswordHash((unsigned char *)h, 63), -1);
    sdsfree(h);

    // The repeated ">secret" is stored once and the ready-made hash is a second entry, hence 2.
    user *u = userWith({">secret", ">secret", "#5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8"});
    EXPECT_EQ(listLength(u->passwords), 2u);
    // The hash added above is that of "password", so removing by plain text finds it and leaves 1.
    EXPECT_EQ(ACLSetUser(u, "<password", -1), C_OK);
    EXPECT_EQ(listLength(u->passwords), 1u);
    EXPECT_EQ(ACLSetUser(u, "nopass", -1), C_OK);
    EXPECT_EQ(listLength(u->passwords), 0u);

    EXPECT_EQ(ACLTimeIndependentCompare("abc", "abc"), 0);
    EXPECT_NE(ACLTimeIndependentCompare("abc", "abd"), 0);
    std::string longer(600, 'x');
    // Even equal strings count as different when they are too long for the comparison, as these
    // 600 characters are.
    EXPECT_NE(ACLTimeIndependentCompare(longer.c_str(), longer.c_str()), 0);
}

TEST_F(AclTest, CredentialsOfRealUsers) {
    user *u = ACLCreateUser("alice", 5);
    ASSERT_EQ(ACLSetUser(u, ">pw", -1), C_OK);
    robj *name = createStringObject("alice", 5);
    robj *good = createStringObject("pw", 2);
    robj *bad = createStringObject("nope", 4);
    robj *ghost = createStringObject("ghost", 5);
    errno = 0;
    EXPECT_EQ(ACLCheckUserCredentials(name, good), C_ERR); // off
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(ACLSetUser(u, "on", -1), C_OK);
    EXPECT_EQ(ACLCheckUserCredentials(name, good), C_OK);
    EXPECT_EQ(ACLCheckUserCredentials(name, bad), C_ERR);
    EXPECT_EQ(ACLCheckUserCredentials(ghost, good), C_ERR);
    // An unknown user gives ENOENT, where a disabled one gave EINVAL.
    EXPECT_EQ(errno, ENOENT);
    client *c = clientRunning(DefaultUser, {"auth", "alice", "pw"});
    EXPECT_EQ(ACLAuthenticateUser(c, name, good), C_OK);
    EXPECT_EQ(c->user, u);
    EXPECT_EQ(c->authenticated, 1);
    // The client lives until TearDown but alice is freed below, so it must not keep pointing at
    // her.
    c->user = DefaultUser;
    for (robj *o : {name, good, bad, ghost}) decrRefCount(o);
    raxRemove(Users, (unsigned char *)"alice", 5, NULL);
    ACLFreeUser(u);
}

TEST_F(AclTest, CommandAndFirstArgumentChecks) {
    // allkeys rules out a key denial, so the refusals below come from the command rules alone.
    user *u = userWith({"-@all", "+config|get", "allkeys"});
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"config", "get", "x"}), nullptr), ACL_OK);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"config", "GET", "x"}), nullptr), ACL_OK);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"config", "set", "x", "y"}), nullptr), ACL_DENIED_CMD);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"get", "k"}), nullptr), ACL_DENIED_CMD);
    // No-auth commands are always allowed.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"auth", "p"}), nullptr), ACL_OK);
    // The whole command drops the first-argument list.
    ASSERT_EQ(ACLSetUser(u, "+config", -1), C_OK);
    // Had the first-argument list survived, the text would still name config|get.
    EXPECT_EQ(describeCommands(u), "-@all +config");
    // Internal clients run anything.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(nullptr, {"get", "k"}), nullptr), ACL_OK);
}

TEST_F(AclTest, KeyPatterns) {
    user *u = userWith({"+@all", "~foo:*"});
    int idx = -1;
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"get", "foo:1"}), &idx), ACL_OK);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"get", "bar"}), &idx), ACL_DENIED_KEY);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"mset", "foo:1", "v", "Foo:2", "v"}), &idx), ACL_DENIED_KEY);
    // In argv, mset is 0, foo:1 is 1, its value 2 and Foo:2 is 3. The capital F also shows that
    // patterns are case-sensitive.
    EXPECT_EQ(idx, 3);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"ping"}), &idx), ACL_OK);
}

TEST_F(AclTest, ChannelPatterns) {
    // resetchannels comes first because a user who already has all channels refuses a further
    // pattern with EISDIR.
    user *u = userWith({"+@all", "resetchannels", "&news.*"});
    int idx = -1;
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"publish", "news.1", "m"}), &idx), ACL_OK);
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"publish", "sport", "m"}), &idx), ACL_DENIED_CHANNEL);
    EXPECT_EQ(idx, 1);
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"subscribe", "news.a", "other"}), &idx), ACL_DENIED_CHANNEL);
    EXPECT_EQ(idx, 2);
    // A pattern subscription must match a permission literally.
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"psubscribe", "news.*"}), &idx), ACL_OK);
    // The channels news.1* covers all fall under news.*, yet it is refused, because the two
    // pattern texts differ.
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"psubscribe", "news.1*"}), &idx), ACL_DENIED_CHANNEL);
}

TEST_F(AclTest, ResetAndCopy) {
    user *u = userWith({"on", ">pw", "~k*", "+get"});
    user *copy = userWith({});
    ACLCopyUser(copy, u);
    sds a = ACLDescribeUser(u), b = ACLDescribeUser(copy);
    EXPECT_STREQ(a, b);
    sdsfree(a);
    sdsfree(b);
    ASSERT_EQ(ACLSetUser(u, "reset", -1), C_OK);
    sds d = ACLDescribeUser(u);
    // rfind with position 0 tests for a prefix; the command rules at the end are checked
    // separately below.
    EXPECT_EQ(std::string(d).rfind("off sanitize-payload resetchannels", 0), 0u) << d;
    sdsfree(d);
    EXPECT_EQ(describeCommands(u), "-@all");
}

// Ids are handed out in order from 0: c0 to c1022 take 0 to 1022, 1023 is passed over, and the
// next new name gets 1024. "C5" finds the id of "c5", so names are matched without regard to case.
TEST_F(AclTest, CommandIdsSkipTheFutureBit) {
    ACLClearCommandID();
    for (int j = 0; j < 1023; j++) EXPECT_EQ(ACLGetCommandID(("c" + std::to_string(j)).c_str()), (unsigned long)j);
    EXPECT_EQ(ACLGetCommandID("next"), 1024ul);
    EXPECT_EQ(ACLGetCommandID("C5"), 5ul);
    ACLClearCommandID();
    // Rebuild the table's ids in table order for the other tests.
    for (int j = 0; j < KELDO_COMMAND_COUNT; j++) ACLGetCommandID(keldoCommandTable[j].name);
    user *u = userWith({"-@all"});
    // 1024 lies past the last bit a user holds, so setting it changes nothing and reading it gives
    // 0.
    ACLSetUserCommandBit(u, 1024, 1);
    EXPECT_EQ(ACLGetUserCommandBit(u, 1024), 0);
}

} // namespace
