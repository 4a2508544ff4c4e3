// Users declared with `user` in the configuration file or on the command
// line: they take effect at start-up (passwords, command and key rules), and
// a bad declaration stops the start with the line that holds it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/server_run.h"

using keldotest::Show;

namespace {

// Fixture for the tests whose server is expected to start. The file test and the command-line test
// both end in CheckUsers, so a changed expectation there applies to both ways of declaring users.
class AclUsersTest : public keldotest::ServerTest {
protected:
    // Sends one command and turns its reply into text that can be compared: statuses start with
    // "+", errors with "-", bulk strings are quoted and a missing value is "(nil)".
    std::string Run(const keldotest::ContextPtr &c, const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c.get(), args).get());
    }

    // The default user needs "secret"; alice may only GET keys under foo:.
    void CheckUsers() {
        // The steps on this connection depend on their order: it is first unauthenticated, then
        // refused, then logged in as the default user, and only in that last state can it store
        // the keys read further down.
        auto c = Connect();
        ASSERT_TRUE(c);
        EXPECT_EQ(Run(c, {"SET", "a", "1"}), "-NOAUTH Authentication required.");
        EXPECT_EQ(Run(c, {"AUTH", "wrong"}),
                  "-WRONGPASS invalid username-password pair or user is disabled.");
        // AUTH with a password alone logs in the default user; alice below has to give her name as
        // well.
        EXPECT_EQ(Run(c, {"AUTH", "secret"}), "+OK");
        EXPECT_EQ(Run(c, {"SET", "a", "1"}), "+OK");
        // Both keys have to be stored before alice connects: her GET of foo:1 must find "x", and
        // she may not write it herself.
        EXPECT_EQ(Run(c, {"SET", "foo:1", "x"}), "+OK");

        auto a = Connect();
        ASSERT_TRUE(a);
        EXPECT_EQ(Run(a, {"AUTH", "alice", "pw"}), "+OK");
        EXPECT_EQ(Run(a, {"GET", "foo:1"}), "\"x\"");
        // GET is a command alice may run, so this refusal can only come from her key pattern.
        EXPECT_EQ(Run(a, {"GET", "a"}),
                  "-NOPERM this user has no permissions to access one of the keys used as arguments");
        // Here the key matches ~foo:*, so the refusal comes from the command rule. The two checks
        // together show that commands and keys are tested separately.
        EXPECT_EQ(Run(a, {"SET", "foo:1", "y"}),
                  "-NOPERM this user has no permissions to run the 'set' command or its subcommand");
        // A user declared without "on" exists but cannot log in.
        EXPECT_EQ(Run(a, {"AUTH", "bob", "pw"}),
                  "-WRONGPASS invalid username-password pair or user is disabled.");
    }
};

TEST_F(AclUsersTest, UsersOfTheConfigurationFileTakeEffect) {
    ASSERT_TRUE(StartServer(
        {"user default on >secret ~* +@all", "user alice on >pw ~foo:* +get", "user bob >pw +@all ~*"}));
    CheckUsers();
    // The disabled user is pointed out in the log.
    std::string log = keldotest::ReadFile(server().path("keldo.log"));
    // The reply to bob's AUTH is the same for a wrong password and a disabled user, so only this
    // log line shows which of the two applied.
    EXPECT_NE(log.find("The user 'bob' is disabled (there is no 'on' modifier in the user description). Make "
                       "sure this is not a configuration error."),
              std::string::npos)
        << log;
}

TEST_F(AclUsersTest, UsersOfTheCommandLineTakeEffect) {
    keldotest::ServerOptions options;
    // Each --user starts a new declaration that takes the arguments up to the next one. Bob has
    // only a password here, which still leaves him without "on", as CheckUsers expects.
    options.args = {"--user", "default", "on",     ">secret", "~*",     "+@all", "--user", "alice",
                    "on",     ">pw",     "~foo:*", "+get",    "--user", "bob",   ">pw"};
    ASSERT_TRUE(StartServer(options));
    CheckUsers();
}

TEST_F(AclUsersTest, ALaterDeclarationOfAUserReplacesTheEarlierOne) {
    // The refused password "first" is what tells replacing from merging: with merged rules both
    // passwords would work. The refused SET alone would not show it, since -@all also takes back
    // an earlier +@all.
    ASSERT_TRUE(StartServer({"user default on >first ~* +@all", "user default on >secret ~* -@all +get"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(Run(c, {"AUTH", "first"}), "-WRONGPASS invalid username-password pair or user is disabled.");
    EXPECT_EQ(Run(c, {"AUTH", "secret"}), "+OK");
    // A nil reply rather than an error shows that +get survived; nothing has stored the key "a" on
    // this server.
    EXPECT_EQ(Run(c, {"GET", "a"}), "(nil)");
    EXPECT_EQ(Run(c, {"SET", "a", "1"}),
              "-NOPERM this user has no permissions to run the 'set' command or its subcommand");
}

// A rule the configuration reader refuses: the fatal report names the line
// (of the file, or of the text the command line adds after it) and the word.
struct BadRuleCase {
    std::vector<std::string> file_lines;
    // Follow the path of the configuration file on the command line.
    std::vector<std::string> args;
    int line;
    // The line as the report echoes it. Words from the command line come back in double quotes,
    // except the option name, which has lost its dashes.
    std::string text;
    std::string error;
};

TEST(AclUsersStartup, BadRuleStopsTheStartNamingTheLine) {
    const BadRuleCase cases[] = {
        {{"user alice on >pw nonsense ~*"},
         {},
         3,
         "user alice on >pw nonsense ~*",
         "Error in user declaration 'nonsense': Syntax error"},
        {{"user alice ~* ~foo"},
         {},
         3,
         "user alice ~* ~foo",
         "Error in user declaration '~foo': Adding a pattern after the * pattern (or the 'allkeys' flag) is "
         "not "
         "valid and does not have any effect. Try 'resetkeys' to start with an empty list of patterns"},
        {{"user alice #ABC"},
         {},
         3,
         "user alice #ABC",
         "Error in user declaration '#ABC': The password hash must be exactly 64 characters and contain only "
         "lowercase hexadecimal characters"},
        {{},
         {"--user", "alice", "on", "badrule"},
         4,
         "user \"alice\" \"on\" \"badrule\"",
         "Error in user declaration 'badrule': Syntax error"},
    };
    for (const BadRuleCase &k : cases) {
        // Every case gets its own directory and port, so nothing is left over from the case
        // before.
        servertest::TempDir dir;
        std::string conf = "port " + std::to_string(servertest::FreePort()) + "\nbind 127.0.0.1\n";
        for (const std::string &l : k.file_lines) conf += l + "\n";
        servertest::WriteFile(dir.file("keldo.conf"), conf);
        // The configuration file has to be the first argument; the options of the case come after
        // it.
        std::vector<std::string> args = {dir.file("keldo.conf")};
        args.insert(args.end(), k.args.begin(), k.args.end());
        servertest::ServerRun p(dir, args);
        EXPECT_EQ(p.exitCode(), 1) << k.text;
        // Compares the whole error output, so any additional line printed there fails the case
        // too.
        EXPECT_EQ(p.err(), "\n*** FATAL CONFIG FILE ERROR (Keldo 1.0.0) ***\n"
                           "Reading the configuration file, at line " +
                               std::to_string(k.line) + "\n>>> '" + k.text + "'\n" + k.error + "\n")
            << k.text;
    }
}

// Declarations that pass the reader but cannot be applied at start-up: one
// warning naming the problem, then the start ends with status 1.
TEST(AclUsersStartup, DeclarationsThatCannotBeAppliedEndTheStart) {
    // The quotes in the last case keep "al ice" together as one word; without them "ice" would be
    // read as a rule.
    const struct {
        const char *line;
        const char *warning;
    } cases[] = {
        {"user alice on +nosuchcommand", "Error loading ACL rule '+nosuchcommand' for the user named "
                                         "'alice': Unknown command or category name "
                                         "in ACL"},
        {"user alice on -@nosuchcategory",
         "Error loading ACL rule '-@nosuchcategory' for the user named 'alice': Unknown command or category "
         "name in ACL"},
        {"user \"al ice\" on", "Spaces not allowed in ACL usernames"},
    };
    for (const auto &k : cases) {
        servertest::TempDir dir;
        std::string conf =
            "port " + std::to_string(servertest::FreePort()) + "\nbind 127.0.0.1\n" + k.line + "\n";
        servertest::WriteFile(dir.file("keldo.conf"), conf);
        servertest::ServerRun p(dir, {dir.file("keldo.conf")});
        EXPECT_EQ(p.exitCode(), 1) << k.line;
        std::string out = p.out();
        // The position is kept so that the next search starts at the warning: the critical error
        // has to come after it. If the warning is missing, that second search starts at npos and
        // fails as well.
        size_t at = out.find(k.warning);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.find("Critical error while loading ACLs. Exiting.", at), std::string::npos) << out;
        // Searches the output from its beginning, so the server must not have announced itself
        // ready at any point.
        EXPECT_EQ(out.find("Ready to accept connections"), std::string::npos) << out;
    }
}

TEST(AclUsersStartup, UsersAndAnAclFileTogetherEndTheStart) {
    servertest::TempDir dir;
    std::string conf = "port " + std::to_string(servertest::FreePort()) +
                       "\nbind 127.0.0.1\naclfile users.acl\nuser alice on >pw\n";
    // The test creates no users.acl. The expected message is about the two settings appearing
    // together, not about a file that cannot be read.
    servertest::WriteFile(dir.file("keldo.conf"), conf);
    servertest::ServerRun p(dir, {dir.file("keldo.conf")});
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_NE(
        p.out().find("Configuring Keldo with users defined in keldo.conf and at the same setting an ACL "
                     "file path is invalid."),
        std::string::npos)
        << p.out();
}

} // namespace
