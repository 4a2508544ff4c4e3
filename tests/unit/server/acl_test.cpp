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
#include "server/acl/acl.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/objects/dicttypes.h"
#include "server/net/networking.h"
#include "server/net/pubsub.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/server_fixture.h"

namespace {

// Exercises the ACL functions directly, with no connection and no command execution. The fixture
// makes sure the command table and the default user exist, then hands out scratch users and fake
// clients that it frees after the test. Tests feed rule strings to ACLSetUser and judge the
// outcome by the user's description, by errno and the error text, or by the permission checks on a
// fake client. The users table, the default user, the command ids and the server fields are
// process-wide, so tests remove the named users they add and rebuild the ids they clear.
class AclTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        // Set before any client or object is made, because object creation reads the clock rate.
        server.hz = CONFIG_DEFAULT_HZ;
        keldotest::ensureServerLists();
        keldotest::ensureCommandTable();
        // Users outlives a single test, so only the first test in the process initialises it and
        // later ones share the same DefaultUser.
        if (!Users) ACLInit();
        server.acl_pubsub_default = 0; // new users start with no channels
    }

    // A scratch user built from rules; every rule must succeed.
    user *userWith(const std::vector<std::string> &rules) {
        // An unlinked user is not entered in Users, so it needs no name and cannot clash with a
        // user of another test.
        user *u = ACLCreateUnlinkedUser();
        // A length of -1 means the rule ends at its zero byte, so rules that contain a zero byte
        // cannot go through this helper. EXPECT is used because ASSERT cannot return from a
        // function that yields a value.
        for (const auto &r : rules) EXPECT_EQ(ACLSetUser(u, r.c_str(), -1), C_OK) << r;
        made_.push_back(u);
        return u;
    }

    // Returns only the command part of the description. The sds is copied by length and freed
    // here, so callers can compare the result without cleaning up.
    std::string describeCommands(user *u) {
        sds d = ACLDescribeUserCommandRules(u);
        std::string s(d, sdslen(d));
        sdsfree(d);
        return s;
    }

    // A fake client running the given command as user u.
    client *clientRunning(user *u, const std::vector<std::string> &args) {
        client *c = createClient(nullptr);
        c->user = u;
        keldotest::setClientArgs(c, args);
        // Nothing dispatches the command here, so the command pointer is filled in by hand from
        // the first argument.
        c->cmd = lookupCommandByCString(args[0].c_str());
        clients_.push_back(c);
        return c;
    }

    void TearDown() override {
        // Clients go first, because each still points at its user.
        for (client *c : clients_) freeClient(c);
        for (user *u : made_) ACLFreeUser(u);
        RestoringTest::TearDown();
    }

private:
    // Owned by the fixture: a test must not free a user from userWith itself, or TearDown frees it
    // a second time.
    std::vector<user *> made_;
    // Also freed in TearDown, so a user that a test frees itself must first be detached from these
    // clients.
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
    // Also the reference state of the shared default user: a test that altered it without undoing
    // the change would make this comparison fail.
    EXPECT_STREQ(d, "on nopass ~* &* +@all");
    sdsfree(d);
}

TEST_F(AclTest, NewUserIsOffWithNothing) {
    int saved = server.acl_pubsub_default;
    for (int pubsub_default : {0, USER_FLAG_ALLCHANNELS}) {
        // The channel default is applied at creation, so it has to be set before this call.
        server.acl_pubsub_default = pubsub_default;
        user *u = ACLCreateUser("fresh", 5);
        ASSERT_NE(u, nullptr);
        // A name already in Users gives a null result instead of a second user.
        EXPECT_EQ(ACLCreateUser("fresh", 5), nullptr);
        EXPECT_TRUE(u->flags & USER_FLAG_DISABLED);
        EXPECT_EQ((u->flags & USER_FLAG_ALLCHANNELS) != 0, pubsub_default != 0);
        EXPECT_EQ(listLength(u->passwords), 0u);
        EXPECT_EQ(describeCommands(u), "-@all");
        // Taken out of the table before the free, so that Users keeps no dangling pointer and the
        // second round can create "fresh" again.
        raxRemove(Users, (unsigned char *)"fresh", 5, NULL);
        ACLFreeUser(u);
    }
    server.acl_pubsub_default = saved;
}

// A description starts from +@all or -@all and lists only the differences. A category that
// explains the set bits is kept as one word: +@read comes back as such and not as a list of its
// commands.
TEST_F(AclTest, DescriptionsAreTheShortestRules) {
    EXPECT_EQ(describeCommands(userWith({"+@all", "-flushdb"})), "+@all -flushdb");
    EXPECT_EQ(describeCommands(userWith({"-@all", "+get"})), "-@all +get");
    EXPECT_EQ(describeCommands(userWith({"+@read"})), "-@all +@read");
    EXPECT_EQ(describeCommands(userWith({"-@all", "+config|get"})), "-@all +config|get");
}

TEST_F(AclTest, RuleErrors) {
    // Each row holds the rules that must succeed first, the rule that must fail, its errno and a
    // fragment of the message.
    struct {
        std::vector<std::string> before;
        const char *rule;
        int err;
        const char *text;
    } cases[] = {
        {{"~*"}, "~foo", EEXIST, "Adding a pattern after the * pattern (or the 'allkeys' flag)"},
        {{"allchannels"},
         "&news",
         EISDIR,
         "Adding a pattern after the * pattern (or the 'allchannels' flag)"},
        {{},
         "#5E884898DA28047151D0E56F8DC6292773603D0D6AABBDD62A11EF721D1542D8",
         EBADMSG,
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
        // Cleared first, so that a value left by an earlier row cannot pass for this one.
        errno = 0;
        EXPECT_EQ(ACLSetUser(u, tc.rule, -1), C_ERR) << tc.rule;
        EXPECT_EQ(errno, tc.err) << tc.rule;
        // The text is searched for anywhere in the message, so a row can give just a distinctive
        // part.
        EXPECT_NE(std::string(ACLSetUserStringError()).find(tc.text), std::string::npos) << tc.rule;
    }
    // Rules are byte strings: a word followed by a zero byte is no word.
    user *binary = userWith({});
    // The length 4 covers 'o', 'n', the zero byte and 'x'. With -1 the rule would end at the zero
    // byte and be accepted as "on".
    EXPECT_EQ(ACLSetUser(binary, "on\0x", 4), C_ERR);
    EXPECT_EQ(ACLSetUser(binary, "+get", 4), C_OK);
    // resetkeys makes room for patterns again.
    user *u = userWith({"~*", "resetkeys"});
    EXPECT_EQ(ACLSetUser(u, "~foo", -1), C_OK);
}

TEST_F(AclTest, PasswordsAreStoredHashed) {
    // The hash is SHA-256 written as 64 lower-case hex digits.
    sds h = ACLHashPassword((unsigned char *)"password", 8);
    EXPECT_STREQ(h, "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7");
    EXPECT_EQ(ACLCheckPasswordHash((unsigned char *)h, 64), 0);
    // 'E' is a hex digit but upper-case, and stored hashes must be lower-case, so a hash has just
    // one spelling and duplicates can be found by comparing text.
    h[0] = 'E';
    EXPECT_EQ(ACLCheckPasswordHash((unsigned char *)h, 64), -1);
    EXPECT_EQ(ACLCheckPasswordHash((unsigned char *)h, 63), -1);
    sdsfree(h);

    // The last rule is the hash of "password". With the repeated "secret" dropped, three rules
    // leave two entries.
    user *u =
        userWith({">secret", ">secret", "#5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7"});
    EXPECT_EQ(listLength(u->passwords), 2u);
    // The clear text is hashed and the matching entry removed, which leaves only "secret".
    EXPECT_EQ(ACLSetUser(u, "<password", -1), C_OK);
    EXPECT_EQ(listLength(u->passwords), 1u);
    EXPECT_EQ(ACLSetUser(u, "nopass", -1), C_OK);
    EXPECT_EQ(listLength(u->passwords), 0u);

    EXPECT_EQ(ACLTimeIndependentCompare("abc", "abc"), 0);
    EXPECT_NE(ACLTimeIndependentCompare("abc", "abd"), 0);
    std::string longer(600, 'x');
    // Strings that are too long compare as different even from themselves, so an overlong input
    // can never count as a match.
    EXPECT_NE(ACLTimeIndependentCompare(longer.c_str(), longer.c_str()), 0);
}

TEST_F(AclTest, CredentialsOfRealUsers) {
    // This user has to be in Users, since the credential check finds it by name. It starts
    // disabled, which the first check below relies on.
    user *u = ACLCreateUser("alice", 5);
    ASSERT_EQ(ACLSetUser(u, ">pw", -1), C_OK);
    robj *name = createStringObject("alice", 5);
    robj *good = createStringObject("pw", 2);
    robj *bad = createStringObject("nope", 4);
    robj *ghost = createStringObject("ghost", 5);
    errno = 0;
    EXPECT_EQ(ACLCheckUserCredentials(name, good), C_ERR); // off
    // A disabled user gives EINVAL even with the right password, while an unknown name gives
    // ENOENT below.
    EXPECT_EQ(errno, EINVAL);
    ASSERT_EQ(ACLSetUser(u, "on", -1), C_OK);
    EXPECT_EQ(ACLCheckUserCredentials(name, good), C_OK);
    EXPECT_EQ(ACLCheckUserCredentials(name, bad), C_ERR);
    EXPECT_EQ(ACLCheckUserCredentials(ghost, good), C_ERR);
    EXPECT_EQ(errno, ENOENT);
    // The client starts as the default user, so the change to alice seen below comes from the
    // authentication call.
    client *c = clientRunning(DefaultUser, {"auth", "alice", "pw"});
    EXPECT_EQ(ACLAuthenticateUser(c, name, good), C_OK);
    EXPECT_EQ(c->user, u);
    EXPECT_EQ(c->authenticated, 1);
    // The client lives until TearDown but alice is freed below, so it must stop pointing at her.
    c->user = DefaultUser;
    for (robj *o : {name, good, bad, ghost}) decrRefCount(o);
    raxRemove(Users, (unsigned char *)"alice", 5, NULL);
    ACLFreeUser(u);
}

TEST_F(AclTest, CommandAndFirstArgumentChecks) {
    // With all keys allowed, any refusal below can come only from the command rules.
    user *u = userWith({"-@all", "+config|get", "allkeys"});
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"config", "get", "x"}), nullptr), ACL_OK);
    // The first argument is compared without regard to case.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"config", "GET", "x"}), nullptr), ACL_OK);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"config", "set", "x", "y"}), nullptr), ACL_DENIED_CMD);
    // The whole first argument must match.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"config", std::string("get\0x", 5), "x"}), nullptr),
              ACL_DENIED_CMD);
    // "getx" begins with the allowed word but is not equal to it, so it is refused.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"config", "getx", "x"}), nullptr), ACL_DENIED_CMD);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"get", "k"}), nullptr), ACL_DENIED_CMD);
    // No-auth commands are always allowed.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"auth", "p"}), nullptr), ACL_OK);
    // The whole command drops the first-argument list.
    ASSERT_EQ(ACLSetUser(u, "+config", -1), C_OK);
    EXPECT_EQ(describeCommands(u), "-@all +config");
    // Internal clients run anything.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(nullptr, {"get", "k"}), nullptr), ACL_OK);
}

TEST_F(AclTest, KeyPatterns) {
    user *u = userWith({"+@all", "~foo:*"});
    // Receives the argv position of the argument that was refused.
    int idx = -1;
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"get", "foo:1"}), &idx), ACL_OK);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"get", "bar"}), &idx), ACL_DENIED_KEY);
    EXPECT_EQ(idx, 1);
    // Patterns respect case, so "Foo:2" does not match foo:*. In argv, mset is 0, foo:1 is 1, its
    // value is 2 and Foo:2 is 3, hence the index 3.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"mset", "foo:1", "v", "Foo:2", "v"}), &idx),
              ACL_DENIED_KEY);
    EXPECT_EQ(idx, 3);
    // A command without keys has nothing to match, so key patterns do not limit it.
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"ping"}), &idx), ACL_OK);
}

TEST_F(AclTest, ChannelPatterns) {
    user *u = userWith({"+@all", "resetchannels", "&news.*"});
    int idx = -1;
    // The channel tests call ACLCheckAllPerm, which covers channels besides commands and keys.
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"publish", "news.1", "m"}), &idx), ACL_OK);
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"publish", "sport", "m"}), &idx), ACL_DENIED_CHANNEL);
    EXPECT_EQ(idx, 1);
    // One refused channel refuses the whole command: news.a passes at position 1 and "other" fails
    // at position 2.
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"subscribe", "news.a", "other"}), &idx), ACL_DENIED_CHANNEL);
    EXPECT_EQ(idx, 2);
    // A channel held as an integer object is checked by its text.
    client *numeric = clientRunning(u, {"publish", "123", "m"});
    // Releases the string argument before its slot is overwritten, since the client drops only
    // what argv holds when it is freed.
    decrRefCount(numeric->argv[1]);
    numeric->argv[1] = createStringObjectFromLongLongWithOptions(123, 0);
    ASSERT_EQ(numeric->argv[1]->encoding, (unsigned)OBJ_ENCODING_INT);
    // The text "123" does not match news.*, and is allowed only once &1* is added below.
    EXPECT_EQ(ACLCheckAllPerm(numeric, &idx), ACL_DENIED_CHANNEL);
    ASSERT_EQ(ACLSetUser(u, "&1*", -1), C_OK);
    EXPECT_EQ(ACLCheckAllPerm(numeric, &idx), ACL_OK);
    // A pattern subscription must match a permission literally.
    EXPECT_EQ(ACLCheckAllPerm(clientRunning(u, {"psubscribe", "news.*"}), &idx), ACL_OK);
    // As a channel name, news.1* would match the glob news.*, but patterns are compared as text
    // and these two differ.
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
    // rfind with start 0 can match only at the beginning, so this tests for a prefix.
    EXPECT_EQ(std::string(d).rfind("off sanitize-payload resetchannels", 0), 0u) << d;
    sdsfree(d);
    EXPECT_EQ(describeCommands(u), "-@all");
}

TEST_F(AclTest, CommandIdsSkipTheFutureBit) {
    // Forgets every name, so that numbering starts again at 0.
    ACLClearCommandID();
    for (int j = 0; j < 1023; j++)
        EXPECT_EQ(ACLGetCommandID(("c" + std::to_string(j)).c_str()), (unsigned long)j);
    // The loop used ids 0 to 1022. Id 1023 is the bit that stands for future commands, so the next
    // name jumps to 1024.
    EXPECT_EQ(ACLGetCommandID("next"), 1024ul);
    // A known name gets its old id back, whatever its case.
    EXPECT_EQ(ACLGetCommandID("C5"), 5ul);
    // Drops the made-up names. The ids must then be handed out in table order again, or the ids
    // stored in the commands would no longer agree with the registry.
    ACLClearCommandID();
    // Rebuild the table's ids in table order for the other tests.
    for (int j = 0; j < KELDO_COMMAND_COUNT; j++) ACLGetCommandID(keldoCommandTable[j].name);
    user *u = userWith({"-@all"});
    // The highest bit a user has is 1023. Setting 1024 is ignored and reading it gives 0.
    ACLSetUserCommandBit(u, 1024, 1);
    EXPECT_EQ(ACLGetUserCommandBit(u, 1024), 0);
}

// Every rule of the rule language, seen through the user's description
// (flags, password hashes, key and channel patterns, command rules).
TEST_F(AclTest, EveryRuleOfTheTable) {
    int saved = server.acl_pubsub_default;
    server.acl_pubsub_default = 0;
    // Because this is the hash of "password", the rules #hash and >password name the same entry,
    // as do their removals.
    const std::string h = "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7"; // "password"
    // The description has a fixed order (flags, hashes, keys, channels, commands) whatever the
    // order of the rules. Repeated patterns and first arguments appear once, and first arguments
    // are kept in lower case: +config|get and +config|GET give a single entry.
    struct {
        std::vector<std::string> rules;
        std::string described;
    } cases[] = {
        {{}, "off resetchannels -@all"},
        {{""}, "off resetchannels -@all"},
        {{"on"}, "on resetchannels -@all"},
        {{"on", "off"}, "off resetchannels -@all"},
        {{"ON", "AllKeys", "NOPASS"}, "on nopass ~* resetchannels -@all"},
        {{"skip-sanitize-payload"}, "off skip-sanitize-payload resetchannels -@all"},
        {{"skip-sanitize-payload", "sanitize-payload"}, "off sanitize-payload resetchannels -@all"},
        {{"allkeys"}, "off ~* resetchannels -@all"},
        {{"~a", "~*"}, "off ~* resetchannels -@all"},
        {{"~a", "~b", "~a"}, "off ~a ~b resetchannels -@all"},
        {{"~a", "~*", "resetkeys"}, "off resetchannels -@all"},
        {{"allchannels"}, "off &* -@all"},
        {{"&x", "&*"}, "off &* -@all"},
        {{"&*", "resetchannels", "&x", "&y", "&x"}, "off resetchannels &x &y -@all"},
        {{"allcommands"}, "off resetchannels +@all"},
        {{"+@all", "nocommands"}, "off resetchannels -@all"},
        {{"allcommands", "-@all"}, "off resetchannels -@all"},
        {{"nopass"}, "off nopass resetchannels -@all"},
        {{">one", "nopass"}, "off nopass resetchannels -@all"},
        {{"nopass", "resetpass"}, "off resetchannels -@all"},
        {{"nopass", ">password"}, "off #" + h + " resetchannels -@all"},
        {{"#" + h, ">password"}, "off #" + h + " resetchannels -@all"},
        {{">password", "<password"}, "off resetchannels -@all"},
        {{"#" + h, "!" + h}, "off resetchannels -@all"},
        {{"+get"}, "off resetchannels -@all +get"},
        {{"+@all", "-get"}, "off resetchannels +@all -get"},
        {{"+config|get", "+config|GET", "+config|set"}, "off resetchannels -@all +config|get +config|set"},
        {{"+config", "+config|get"}, "off resetchannels -@all +config"},
        {{"+config|get", "-config"}, "off resetchannels -@all"},
        {{"on", ">password", "~k", "&c", "+@all", "skip-sanitize-payload", "reset"},
         "off sanitize-payload resetchannels -@all"},
    };
    for (const auto &tc : cases) {
        // Built by hand and not with userWith, so that rules are passed with their length. It is
        // freed at the end of the round and therefore must not enter made_.
        user *u = ACLCreateUnlinkedUser();
        std::string all;
        for (const auto &r : tc.rules) {
            all += r + " ";
            EXPECT_EQ(ACLSetUser(u, r.data(), (ssize_t)r.size()), C_OK) << r;
        }
        sds d = ACLDescribeUser(u);
        EXPECT_EQ(std::string(d, sdslen(d)), tc.described) << all;
        sdsfree(d);
        ACLFreeUser(u);
    }

    // Clearing one command also clears "allcommands", so the bits decide.
    user *u = userWith({"+@all", "allkeys"});
    EXPECT_TRUE(u->flags & USER_FLAG_ALLCOMMANDS);
    // Only the bit of "get" is cleared. The other bits stay set, which is why "set" still passes
    // below.
    ASSERT_EQ(ACLSetUser(u, "-get", -1), C_OK);
    EXPECT_FALSE(u->flags & USER_FLAG_ALLCOMMANDS);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"get", "k"}), nullptr), ACL_DENIED_CMD);
    EXPECT_EQ(ACLCheckCommandPerm(clientRunning(u, {"set", "k", "v"}), nullptr), ACL_OK);
    // A category drops the first-argument lists of its commands.
    user *f = userWith({"+config|get"});
    // "config" belongs to this category, so it becomes allowed as a whole and its list of first
    // arguments has no further use.
    ASSERT_EQ(ACLSetUser(f, "+@admin", -1), C_OK);
    // Ids are given out at run time, so the id is looked up and not written as a constant.
    unsigned long config_id = lookupCommandByCString("config")->id;
    EXPECT_TRUE(ACLGetUserCommandBit(f, config_id));
    // Either no command of this user has a list, in which case the whole array may be absent, or
    // the slot for "config" is empty.
    EXPECT_TRUE(f->allowed_subcommands == nullptr || f->allowed_subcommands[config_id] == nullptr);
    ASSERT_EQ(ACLSetUser(f, "-@admin", -1), C_OK);
    EXPECT_FALSE(ACLGetUserCommandBit(f, config_id));

    // reset gives all channels back when that is the default for new users.
    server.acl_pubsub_default = USER_FLAG_ALLCHANNELS;
    user *r = userWith({"resetchannels", "&c", "reset"});
    sds d = ACLDescribeUser(r);
    // The same "reset" ends with resetchannels in the table above, where the default was 0.
    EXPECT_STREQ(d, "off sanitize-payload &* -@all");
    sdsfree(d);
    server.acl_pubsub_default = saved;
}

TEST_F(AclTest, MoreRuleErrors) {
    const std::string h = "5e8d4429dcf0d91fefd5339ec971b1781d339b12122d5eebe1fdfa6b2e1a61e7";
    // For password removal the codes differ: a hash with 63 digits is malformed (EBADMSG), while a
    // well-formed hash the user does not have is ENODEV.
    struct {
        std::string rule;
        int err;
    } cases[] = {
        {"&a b", EINVAL},
        {std::string("~a\0b", 4), EINVAL},
        {"!" + h.substr(1), EBADMSG},
        {"!" + h, ENODEV},
        {"+nosuch|x", ENOENT},
        {"+config|a b", EINVAL},
        // Rules are byte strings: a zero byte never ends a name early.
        {std::string("+get\0|x", 7), ENOENT},
        {std::string("+get\0", 5), ENOENT},
        {std::string("-get\0x", 6), ENOENT},
        {std::string("+@read\0x", 8), ENOENT},
        {"+", ENOENT},
        {"+@", ENOENT},
    };
    for (const auto &tc : cases) {
        user *u = userWith({});
        errno = 0;
        // The explicit size is what lets the zero bytes reach the parser: "+get" followed by a
        // zero byte is 5 bytes long and names no command.
        EXPECT_EQ(ACLSetUser(u, tc.rule.data(), (ssize_t)tc.rule.size()), C_ERR) << tc.rule;
        EXPECT_EQ(errno, tc.err) << tc.rule;
        // A failed rule changes nothing.
        sds d = ACLDescribeUser(u);
        EXPECT_STREQ(d, "off resetchannels -@all") << tc.rule;
        sdsfree(d);
    }
}

// Commands that joined the table after start (modules) are described too.
TEST_F(AclTest, DescriptionsCoverLaterCommands) {
    // Static, so that the address put in the command dictionary stays valid even if a failed
    // assertion leaves the test early.
    static struct keldoCommand modcmd = {"modcmd", nullptr, -1, "", CMD_MODULE, nullptr, 0,
                                         0,        0,       0,  0,  0,          0,       0};
    // Borrowed just to have a function there. The test never runs the command.
    modcmd.proc = keldoCommandTable[0].proc;
    // The id comes from the ACL registry, so the bit set for "modcmd" in a user is not shared with
    // another command.
    modcmd.id = (int)ACLGetCommandID("modcmd");
    ASSERT_EQ(dictAdd(server.orig_commands, sdsnew("modcmd"), &modcmd), DICT_OK);
    EXPECT_EQ(describeCommands(userWith({"+@all", "-modcmd"})), "+@all -modcmd");
    // The output order does not follow the rules: "get", from the built-in table, comes before the
    // command added later.
    EXPECT_EQ(describeCommands(userWith({"-@all", "+modcmd", "+get"})), "-@all +get +modcmd");
    EXPECT_EQ(describeCommands(userWith({"-@all", "+modcmd|sub"})), "-@all +modcmd|sub");
    sds name = sdsnew("modcmd");
    // Removed again, so that later tests do not find "modcmd". The name built above serves only as
    // the lookup key and is freed separately.
    dictDelete(server.orig_commands, name);
    sdsfree(name);
}

// Taking channels away closes exactly the subscribers that lose access; the
// client running the change is closed only after its command.
TEST_F(AclTest, LostChannelsCloseTheirSubscribers) {
    user *u = userWith({"on", "+@all", "resetchannels", "&news.*", "&sport"});
    // Subscribing records the client in these process-wide tables, so they must exist before the
    // first subscriber is made. Tables already there are reused.
    if (!server.pubsub_channels) server.pubsub_channels = dictCreate(&objectKeyListDictType, NULL);
    if (!server.pubsub_patterns) server.pubsub_patterns = dictCreate(&objectKeyListDictType, NULL);
    // These clients bypass clients_, so the test frees them itself at the end.
    auto subscriber = [&](const char *channel, bool pattern) {
        client *c = createClient(nullptr);
        c->user = u;
        c->flags |= CLIENT_PUBSUB;
        robj *o = createStringObject(channel, strlen(channel));
        if (pattern)
            pubsubSubscribePattern(c, o);
        else
            pubsubSubscribeChannel(c, o);
        // The subscription holds its own reference to the name, so the local one can go.
        decrRefCount(o);
        // A client without a connection is not linked into the server's list by createClient, so
        // it is added here for the scan of subscribers to find it.
        listAddNodeTail(server.clients, c);
        return c;
    };
    client *current = subscriber("sport", false);
    client *keeps = subscriber("news.1", false);
    client *patterned = subscriber("news.1*", true);
    // With this flag the client is only marked for closing and not freed at once, so its flags can
    // still be read after the call.
    patterned->flags |= CLIENT_PROTECTED; // freed later, through the queue
    // Marks this client as the one running the change. Freeing it in the middle of its own command
    // would pull it away from its caller.
    server.current_client = current;

    list *upcoming = listCreate();
    // The list stands for the user's new channel patterns: news.* stays and sport goes.
    listAddNodeTail(upcoming, sdsnew("news.*"));
    ACLKillPubsubClientsIfNeeded(u, upcoming);

    EXPECT_TRUE(current->flags & CLIENT_CLOSE_AFTER_COMMAND);
    // news.1 is matched as a channel by the remaining news.*, so this subscriber keeps its access.
    EXPECT_FALSE(keeps->flags & (CLIENT_CLOSE_AFTER_COMMAND | CLIENT_CLOSE_ASAP));
    // A pattern must be allowed literally.
    EXPECT_TRUE(patterned->flags & CLIENT_CLOSE_ASAP);

    // Nothing happens while every current pattern stays allowed.
    current->flags &= ~CLIENT_CLOSE_AFTER_COMMAND;
    // Holds both patterns the user has now, so nothing is lost and no subscriber needs closing.
    list *same = listCreate();
    listAddNodeTail(same, sdsnew("news.*"));
    listAddNodeTail(same, sdsnew("sport"));
    ACLKillPubsubClientsIfNeeded(u, same);
    EXPECT_FALSE(current->flags & CLIENT_CLOSE_AFTER_COMMAND);

    // Cleared before the clients are freed, or the server would keep a pointer to a freed client.
    server.current_client = nullptr;
    for (list *l : {upcoming, same}) {
        // The lists were created without a free function, so releasing them would leave their
        // strings behind. Each string is freed first.
        listIter li;
        listNode *ln;
        listRewind(l, &li);
        while ((ln = listNext(&li))) sdsfree((sds)listNodeValue(ln));
        listRelease(l);
    }
    // While protected, the client would only be queued again by freeClient. Without the flag it is
    // freed right here.
    patterned->flags &= ~CLIENT_PROTECTED;
    for (client *c : {current, keeps, patterned}) {
        // The list node was added by hand, so it is also found and removed by hand before the
        // client goes away.
        listDelNode(server.clients, listSearchKey(server.clients, c));
        c->user = DefaultUser;
        freeClient(c);
    }
}

} // namespace

// Protected mode holds while the default user needs no password, whether it
// is enabled or not: a disabled password-free default user still leaves
// the other password-free users open to anyone who can connect.
TEST_F(AclTest, ProtectedModeFollowsTheDefaultUsersPasswordOnly) {
    struct Case {
        const char *rules; // applied to the default user after "reset"
        int refused;
    };
    // The two "off" rows show that being enabled has no influence. The last row shows that a
    // password set after resetpass ends the password-free state.
    const Case cases[] = {
        {"on nopass", 1},
        {"off nopass", 1},
        {"on >secret", 0},
        {"off >secret", 0},
        {"on nopass resetpass >secret", 0},
    };
    // The default user comes back exactly as every other test expects it.
    user *saved = ACLCreateUnlinkedUser();
    // Taken before the first rule is applied, while the default user is still untouched.
    ACLCopyUser(saved, DefaultUser);
    // Registered before any change, so the default user is restored even when an assertion ends
    // the test early. The pointer is captured by value because the local variable is gone by then.
    onTearDown([saved] {
        ACLCopyUser(DefaultUser, saved);
        ACLFreeUser(saved);
    });
    server.protected_mode = 1;
    // With a bind address configured the function refuses nothing, so the rows below would prove
    // nothing unless the count is 0.
    ASSERT_EQ(server.bindaddr_count, 0);
    for (const Case &k : cases) {
        // Each row starts from "reset", so passwords and flags of the row before do not carry
        // over.
        std::string all = std::string("reset ") + k.rules;
        int argc;
        // Splits at single spaces: "reset on nopass" gives three rules, applied in that order.
        sds *rules = sdssplitlen(all.data(), (ssize_t)all.size(), " ", 1, &argc);
        for (int j = 0; j < argc; j++) ASSERT_EQ(ACLSetUser(DefaultUser, rules[j], -1), C_OK) << rules[j];
        sdsfreesplitres(rules, argc);
        EXPECT_EQ(protectedModeRefusesRemotePeers(), k.refused) << k.rules;
    }
    // Off, or with a bind address, nothing is refused whatever the user.
    ASSERT_EQ(ACLSetUser(DefaultUser, "nopass", -1), C_OK);
    server.protected_mode = 0;
    EXPECT_EQ(protectedModeRefusesRemotePeers(), 0);
    server.protected_mode = 1;
    // Only the count is changed, and no address is filled in, so it goes back to 0 before the test
    // ends.
    server.bindaddr_count = 1;
    EXPECT_EQ(protectedModeRefusesRemotePeers(), 0);
    server.bindaddr_count = 0;
}
