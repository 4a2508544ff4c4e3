// COMMAND against a running server: the count, one command's description,
// GETKEYS and its errors, HELP, and rename-command.

#include <string>

#include "support/fixture.h"

using keldotest::Show;

namespace {

// Checks how a server describes, renames and looks up its own commands. Each test starts its own
// server, since renames are given as start-up options, and then sends commands through Cmd(),
// whose replies Show() turns into comparable text. Where exact bytes or pipelining matter, a raw
// connection is used instead.
class DispatchCommandTest : public keldotest::ServerTest {};

TEST_F(DispatchCommandTest, CountInfoAndList) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    // The total is exact, so adding or removing a command changes it here, in the element count
    // below and in the renaming test.
    EXPECT_EQ(Show(Cmd(c, "COMMAND COUNT").get()), ":224");
    // An unknown name yields a nil element in the array, not an error. The lower-case request
    // shows that case is ignored.
    EXPECT_EQ(Show(Cmd(c, "command info nosuchcommand").get()), "[(nil)]");
    EXPECT_EQ(Show(Cmd(c, "COMMAND INFO").get()), "[]");
    // rfind(..., 0) equals 0 only when the text starts with the given prefix, so the rest of the
    // description is not compared.
    EXPECT_EQ(Show(Cmd(c, "COMMAND INFO get nosuch").get()).rfind("[[\"get\", :2, ", 0), 0u);

    auto all = Cmd(c, "COMMAND");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->elements, 224u);

    // The exact bytes of one description.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*3\r\n$7\r\nCOMMAND\r\n$4\r\nINFO\r\n$3\r\nget\r\n"));
    // The seven fields are name, arity, flags, first key, last key, key step and categories. Arity
    // 2 counts the command name itself, so GET takes exactly one argument.
    EXPECT_TRUE(raw->Expect("*1\r\n*7\r\n$3\r\nget\r\n:2\r\n*2\r\n+readonly\r\n+fast\r\n:1\r\n:1\r\n:1\r\n"
                            "*3\r\n+@read\r\n+@string\r\n+@fast\r\n"));
    // Movable keys and the slow category.
    EXPECT_EQ(Show(Cmd(c, "COMMAND INFO zunionstore").get()),
              "[[\"zunionstore\", :-4, [+write, +denyoom, +movablekeys], :1, :1, :1, "
              "[+@write, +@sortedset, +@slow]]]");
}

TEST_F(DispatchCommandTest, GetKeys) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    // Keys are compared in the order the server reports them. For ZUNIONSTORE dst 2 a b, the count
    // 2 selects a and b, and the destination follows them. EVAL with zero keys gets a different
    // error from PING, which can never have keys.
    struct {
        const char *cmd;
        const char *reply;
    } cases[] = {
        {"COMMAND GETKEYS ZUNIONSTORE dst 2 a b", "[\"a\", \"b\", \"dst\"]"},
        {"COMMAND GETKEYS MSET k1 v1 k2 v2", "[\"k1\", \"k2\"]"},
        {"COMMAND GETKEYS GET", "-ERR Invalid number of arguments specified for command"},
        {"COMMAND GETKEYS PING", "-ERR The command has no key arguments"},
        {"COMMAND GETKEYS NOSUCH a", "-ERR Invalid command specified"},
        {"COMMAND GETKEYS EVAL script 0", "-ERR Invalid arguments specified for command"},
        {"COMMAND GETKEYS SORT k STORE dst", "[\"k\", \"dst\"]"},
        {"COMMAND GETKEYS XREAD STREAMS a b 0 0", "[\"a\", \"b\"]"},
    };
    for (const auto &tc : cases) EXPECT_EQ(Show(Cmd(c, tc.cmd).get()), tc.reply) << tc.cmd;
}

TEST_F(DispatchCommandTest, HelpAndBadSubcommand) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    // Help lines arrive as status replies, which Show() marks with a leading "+".
    EXPECT_EQ(Show(Cmd(c, "command help").get()),
              "[+COMMAND <subcommand> [<arg> [value] [opt] ...]. Subcommands are:, +(no subcommand), "
              "+    Return details about all Keldo commands., +COUNT, "
              "+    Return the total number of commands in this Keldo server., +GETKEYS <full-command>, "
              "+    Return the keys from a full Keldo command., +INFO [<command-name> ...], "
              "+    Return details about multiple Keldo commands., +HELP, +    Prints this help.]");
    // A known subcommand with the wrong number of arguments gets the same error as an unknown one.
    EXPECT_EQ(Show(Cmd(c, "COMMAND COUNT extra").get()),
              "-ERR Unknown subcommand or wrong number of arguments for 'COUNT'. Try COMMAND HELP.");
    EXPECT_EQ(Show(Cmd(c, "COMMAND HELP extra").get()),
              "-ERR Unknown subcommand or wrong number of arguments for 'HELP'. Try COMMAND HELP.");
    EXPECT_EQ(Show(Cmd(c, "COMMAND GETKEYS").get()),
              "-ERR Unknown subcommand or wrong number of arguments for 'GETKEYS'. Try COMMAND HELP.");
    EXPECT_EQ(Show(Cmd(c, "COMMAND BOGUS").get()),
              "-ERR Unknown subcommand or wrong number of arguments for 'BOGUS'. Try COMMAND HELP.");
}

TEST_F(DispatchCommandTest, RenamedCommands) {
    // Renaming to an empty name removes the command, while echo merely moves to shout, so the
    // count drops by one, from 224 to 223.
    ASSERT_TRUE(StartServer({"rename-command echo shout", "rename-command time \"\""}));
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "COMMAND COUNT").get()), ":223");
    EXPECT_EQ(Show(Cmd(c, "SHOUT hi").get()), "\"hi\"");
    // Each listed argument is followed by a comma and a space, which is why the expected text ends
    // in a space.
    EXPECT_EQ(Show(Cmd(c, "ECHO hi").get()), "-ERR unknown command `ECHO`, with args beginning with: `hi`, ");
    EXPECT_EQ(Show(Cmd(c, "TIME").get()), "-ERR unknown command `TIME`, with args beginning with: ");
    EXPECT_EQ(Show(Cmd(c, "COMMAND INFO echo").get()), "[(nil)]");
    // The renamed record keeps its statistics.
    EXPECT_NE(Show(Cmd(c, "COMMAND INFO shout").get()), "[(nil)]");
    auto info = Cmd(c, "INFO commandstats");
    ASSERT_TRUE(info);
    // The statistics line keeps the old name echo. It shows one call, from SHOUT; the refused ECHO
    // is not counted.
    EXPECT_NE(std::string(info->str, info->len).find("cmdstat_echo:calls=1,"), std::string::npos);
}

// Pipelined requests that name the same command again, in other cases,
// under a renamed name and under the old one, inside a transaction: each
// runs the command its bytes name, and MONITOR shows the bytes as sent.
TEST_F(DispatchCommandTest, CommandNamedAgainInAPipeline) {
    ASSERT_TRUE(StartServer({"rename-command echo shout"}));
    auto monitor = Raw();
    ASSERT_TRUE(monitor);
    ASSERT_TRUE(monitor->Send("MONITOR\r\n"));
    // Waiting for the acknowledgement ensures monitoring is on before the pipeline is sent, so no
    // command is missed.
    ASSERT_TRUE(monitor->Expect("+OK\r\n"));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // Builds a two-element request: req("SHOUT", "a") gives "*2\r\n$5\r\nSHOUT\r\n$1\r\na\r\n".
    auto req = [](const std::string &name, const std::string &arg) {
        return "*2\r\n$" + std::to_string(name.size()) + "\r\n" + name + "\r\n$" +
               std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    };
    // The order puts repeats, case changes and the refused old name next to each other, so a
    // lookup wrongly carried over from the previous request would give a wrong reply.
    std::string names[] = {"SHOUT", "SHOUT", "shout", "ECHO", "SHOUT", "ShOuT", "ECHO", "ECHO", "shout"};
    std::string requests, replies;
    for (int i = 0; i < 9; i++) {
        // Arguments run from "a" to "i", so a reply that is lost, repeated or out of order shows
        // up in the comparison.
        std::string arg(1, (char)('a' + i));
        requests += req(names[i], arg);
        if (names[i] == "ECHO")
            replies += "-ERR unknown command `ECHO`, with args beginning with: `" + arg + "`, \r\n";
        else
            replies += "$1\r\n" + arg + "\r\n";
    }
    // Inside the transaction each SHOUT is only queued; both results come back in the array that
    // answers EXEC.
    requests += "*1\r\n$5\r\nMULTI\r\n" + req("SHOUT", "x") + req("SHOUT", "y") + "*1\r\n$4\r\nEXEC\r\n";
    replies += "+OK\r\n+QUEUED\r\n+QUEUED\r\n*2\r\n$1\r\nx\r\n$1\r\ny\r\n";
    requests += req("SHOUT", "z");
    replies += "$1\r\nz\r\n";
    // Everything goes out in a single send, and the replies must match in request order.
    ASSERT_TRUE(raw->Send(requests));
    EXPECT_TRUE(raw->Expect(replies));

    // MONITOR lists the commands that ran, each name as its request spelt it.
    std::string seen;
    // The three ECHO requests never ran and are absent, leaving six of the nine names. The
    // transaction adds MULTI, its two commands and EXEC, and the final SHOUT makes eleven.
    std::string expected_names[] = {"SHOUT", "SHOUT", "shout", "SHOUT", "ShOuT", "shout",
                                    "MULTI", "SHOUT", "SHOUT", "EXEC",  "SHOUT"};
    for (const std::string &name : expected_names) {
        std::string line;
        ASSERT_TRUE(monitor->ReadLine(&line));
        // The "] " before the quoted name ties the match to the command position, so an argument
        // cannot satisfy it. The comparison is case-sensitive.
        EXPECT_NE(line.find("] \"" + name + "\""), std::string::npos) << line;
    }
}

} // namespace
