// Module commands against a running server: registration refusals, COMMAND
// INFO, key extraction, ACL, replies in both protocols with error
// statistics, and the string, dictionary, pool and information functions
// (each test-module command checks its own cases and answers +OK).

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

class ModuleCommandsTest : public keldotest::ConnectedServerTest {
protected:
    void SetUp() override {
        ConnectedServerTest::SetUp();
        ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("basics"), "export"}), "+OK");
    }
};

TEST_F(ModuleCommandsTest, RegistrationRefusalsAndFlagWords) {
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("consumer")}), "+OK");
    Check({
        {{"consumer.register", "get", "readonly"}, "-ERR refused"},
        {{"consumer.register", "basics.echo", ""}, "-ERR refused"},
        {{"consumer.register", "c1", "write  readonly"}, "-ERR refused"},
        {{"consumer.register", "c2", "write bogus"}, "-ERR refused"},
        {{"consumer.register", "c3", "READONLY Fast"}, "+OK"},
        {{"COMMAND", "INFO", "c3"}, "[[\"c3\", :-1, [+readonly, +fast], :0, :0, :0, []]]"},
    });
}

TEST_F(ModuleCommandsTest, CommandInfoKeysAndAcl) {
    Check({
        // Flags from the case-insensitive words; keys as registered.
        {{"COMMAND", "INFO", "basics.setlike"},
         "[[\"basics.setlike\", :-1, [+write, +denyoom], :1, :1, :1, []]]"},
        {{"COMMAND", "INFO", "basics.keys"},
         "[[\"basics.keys\", :-1, [+readonly, +movablekeys], :0, :0, :0, []]]"},
        {{"COMMAND", "GETKEYS", "basics.setlike", "k", "v"}, "[\"k\"]"},
        {{"COMMAND", "GETKEYS", "basics.keys", "a", "b", "c", "d", "e"}, "[\"a\", \"c\", \"e\"]"},
        // A user limited to some keys is checked on the module's keys.
        {{"ACL", "SETUSER", "u", "on", "nopass", "+@all", "~a*"}, "+OK"},
        {{"ACL", "SETUSER", "v", "on", "nopass", "+basics.echo"}, "+OK"},
        {{"AUTH", "u", "x"}, "+OK"},
        {{"basics.keys", "ab", "zz"}, ":3"},
        {{"basics.keys", "zz", "ab"},
         "-NOPERM this user has no permissions to access one of the keys used as arguments"},
        {{"AUTH", "v", "x"}, "+OK"},
        {{"basics.echo", "ok"}, "\"ok\""},
        {{"basics.keys", "a"},
         "-NOPERM this user has no permissions to run the 'basics.keys' command or its subcommand"},
    });
}

TEST_F(ModuleCommandsTest, RepliesInBothProtocols) {
    auto c3 = Connect(3);
    struct ReplyCase {
        const char *kind, *kwp2, *kwp3;
    } cases[] = {
        {"error", "-FOO bar", "-FOO bar"},
        {"error-crlf", "-ERR one  two", "-ERR one  two"},
        {"simple-crlf", "+a  +b", "+a  +b"},
        {"null", "(nil)", "(nil)"},
        {"nullarray", "(nil)", "(nil)"},
        {"emptyarray", "[]", "[]"},
        {"emptystring", "\"\"", "\"\""},
        {"double", "\"1.5\"", ",1.5"},
        {"longdouble", "\"0.5\"", ",0.5"},
        {"verbatim", "\"hi\"", "=txt:hi"},
        {"cstring", "\"c\"", "\"c\""},
        {"buffer", "\"a\\x00b\"", "\"a\\x00b\""},
        {"nested", "[:1, [:2, :3]]", "[:1, [:2, :3]]"},
    };
    for (const auto &k : cases) {
        EXPECT_EQ(Run({"basics.reply", k.kind}), k.kwp2) << k.kind;
        EXPECT_EQ(Show(keldotest::CommandArgv(c3.get(), {"basics.reply", k.kind}).get()), k.kwp3) << k.kind;
    }
    // The misuse of a third length call is logged, the reply is intact; an
    // unmatched placeholder is dropped with its warning.
    EXPECT_EQ(Run({"basics.reply", "unmatched"}), ":1");
    EXPECT_EQ(Run({"PING"}), "+PONG");
    std::string log = server().LogTail();
    EXPECT_NE(
        log.find("API misuse detected in module basics: KeldoModule_ReplySetArrayLength() called without "
                 "previous KeldoModule_ReplyWithArray(ctx,KELDOMODULE_POSTPONED_ARRAY_LEN) call."),
        std::string::npos);
    EXPECT_NE(
        log.find(
            "API misuse detected in module basics: KeldoModule_ReplyWithArray(KELDOMODULE_POSTPONED_ARRAY_"
            "LEN) not matched by the same number of KeldoModule_SetReplyArrayLen() calls."),
        std::string::npos);
    // Errors are counted under their first word.
    auto r = keldotest::CommandArgv(c_.get(), {"INFO", "errorstats"});
    std::string stats(r->str, r->len);
    EXPECT_NE(stats.find("errorstat_FOO:count=2\r\n"), std::string::npos) << stats;
}

TEST_F(ModuleCommandsTest, StringsDictsPoolsAndInformation) {
    Check({
        {{"basics.strings"}, "+OK"},
        {{"basics.dict"}, "+OK"},
        // 3 bytes after 5 land 4-aligned at offset 8; blocks are 8-aligned.
        {{"basics.pool"}, "[:8, :0, :1]"},
        {{"basics.serverinfo", "server", "tcp_port"},
         "[\"" + std::to_string(server().port()) + "\", :" + std::to_string(server().port()) + ", :0]"},
        {{"basics.serverinfo", "server", "nosuchfield"}, "[(nil), :0, :1]"},
        {{"SELECT", "3"}, "+OK"},
    });
    // Database, context flags (a master with the default save points), this
    // client found by id, version 2 refused, an unknown id refused, the user.
    EXPECT_EQ(Run({"basics.info"}), "[:3, :132, :1, \"127.0.0.1\", :1, :1, \"default\"]");
    std::string hex = Run({"basics.random"});
    ASSERT_EQ(hex.size(), 18u);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef", 1), 17u);
}

TEST_F(ModuleCommandsTest, ServerInfoFloatFieldIsNotSigned) {
    auto r = keldotest::CommandArgv(c_.get(), {"basics.serverinfo", "memory", "mem_fragmentation_ratio"});
    ASSERT_EQ(r->elements, 3u);
    EXPECT_EQ(Show(r->element[1]), ":0");
    EXPECT_EQ(Show(r->element[2]), ":1");
}

} // namespace

namespace {

// One AOF record: the KWP request of the arguments.
std::string aofRecord(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class ModuleAofTest : public keldotest::ServerTest {};

} // namespace

// What a module command replicates reaches the append-only file: explicit
// commands inside MULTI/EXEC, none of them with "A", the command itself
// without MULTI when replicated verbatim.
TEST_F(ModuleAofTest, ReplicatedCommandsInTheAppendOnlyFile) {
    ASSERT_TRUE(StartServer({"appendonly yes", "appendfsync always"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    auto run = [&](const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c.get(), args).get());
    };
    ASSERT_EQ(run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    std::string path = server().path("appendonly.aof");
    std::string expected = aofRecord({"SELECT", "0"});

    EXPECT_EQ(run({"basics.replicate", "two"}), "+OK");
    expected += aofRecord({"MULTI"}) + aofRecord({"SET", "a", "1"}) + aofRecord({"INCRBY", "a", "5"}) +
                aofRecord({"EXEC"});
    EXPECT_EQ(keldotest::ReadFile(path), expected);

    EXPECT_EQ(run({"basics.replicate", "noaof"}), "+OK");
    expected += aofRecord({"MULTI"}) + aofRecord({"EXEC"});
    EXPECT_EQ(keldotest::ReadFile(path), expected);

    EXPECT_EQ(run({"basics.replicate", "verbatim"}), "+OK");
    expected += aofRecord({"basics.replicate", "verbatim"});
    EXPECT_EQ(keldotest::ReadFile(path), expected);
}

// The append-only file switched on while a connection has been writing
// without one: what the module's commands replicate from inside EXEC and
// from a script lands in the order run, in the one MULTI/EXEC of the
// transaction or the script, byte for byte.
TEST_F(ModuleAofTest, ReplicatedFromExecAndScriptsAfterTheFileIsSwitchedOn) {
    ASSERT_TRUE(StartServer({"appendonly no", "appendfsync always", "save \"\""}));
    auto c = Connect();
    ASSERT_TRUE(c);
    auto run = [&](const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c.get(), args).get());
    };
    ASSERT_EQ(run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    // Writes of every kind while nothing is fed.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(run({"basics.replicate", "two"}), "+OK");
        EXPECT_EQ(run({"EVAL", "keldo.call('basics.replicate', 'two') return keldo.call('INCR', 'n')", "0"}),
                  ":" + std::to_string(i + 1));
        EXPECT_EQ(run({"MULTI"}), "+OK");
        EXPECT_EQ(run({"basics.replicate", "two"}), "+QUEUED");
        EXPECT_EQ(run({"EXEC"}), "[+OK]");
    }
    ASSERT_EQ(run({"CONFIG", "SET", "appendonly", "yes"}), "+OK");
    std::string path = server().path("appendonly.aof");
    std::string info;
    keldotest::WaitUntil([&] {
        info = keldotest::ReplyText(keldotest::CommandArgv(c.get(), {"INFO", "persistence"}));
        return keldotest::InfoField(info, "aof_rewrite_in_progress") == 0 &&
               keldotest::InfoField(info, "aof_rewrite_scheduled") == 0 &&
               keldotest::InfoField(info, "aof_current_size") > 0;
    });
    ASSERT_EQ(keldotest::InfoField(info, "aof_rewrite_in_progress"), 0) << info;
    size_t base = keldotest::ReadFile(path).size();
    ASSERT_GT(base, 0u);

    EXPECT_EQ(run({"MULTI"}), "+OK");
    EXPECT_EQ(run({"SET", "s", "1"}), "+QUEUED");
    EXPECT_EQ(run({"basics.replicate", "two"}), "+QUEUED");
    EXPECT_EQ(run({"INCR", "n"}), "+QUEUED");
    EXPECT_EQ(run({"EXEC"}), "[+OK, +OK, :3]");
    EXPECT_EQ(run({"EVAL",
                   "keldo.call('SET', 's', '2') keldo.call('basics.replicate', 'two') return "
                   "keldo.call('INCR', 'n')",
                   "0"}),
              ":4");
    EXPECT_EQ(run({"basics.replicate", "two"}), "+OK");
    std::string two = aofRecord({"SET", "a", "1"}) + aofRecord({"INCRBY", "a", "5"});
    EXPECT_EQ(keldotest::ReadFile(path).substr(base),
              aofRecord({"SELECT", "0"}) + aofRecord({"MULTI"}) + aofRecord({"SET", "s", "1"}) + two +
                  aofRecord({"INCR", "n"}) + aofRecord({"EXEC"}) + aofRecord({"MULTI"}) +
                  aofRecord({"SET", "s", "2"}) + two + aofRecord({"INCR", "n"}) + aofRecord({"EXEC"}) +
                  aofRecord({"MULTI"}) + two + aofRecord({"EXEC"}));
}
