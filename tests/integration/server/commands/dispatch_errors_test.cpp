// Rejections of processCommand against a running server: unknown commands,
// wrong arity, authentication, and how INFO counts them.

#include <string>

#include "support/fixture.h"

using keldotest::ReplyText;
using keldotest::Show;

namespace {

// Each test starts its own server and checks the exact error text a client gets, then how the
// server counted it. Hand-written protocol bytes go through a raw connection where framing, letter
// case or a closing socket matters, and the other commands go through a client connection. The
// statistics belong to the server, not to a connection, so one connection can provoke errors that
// another reads back through INFO. The expected counts are exact, so adding or removing a failing
// command in a test changes the numbers checked later in it.
class DispatchErrorsTest : public keldotest::ServerTest {};

TEST_F(DispatchErrorsTest, UnknownCommandAndArity) {
    ASSERT_TRUE(StartServer());
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*3\r\n$3\r\nFOO\r\n$1\r\na\r\n$1\r\nb\r\n"));
    EXPECT_TRUE(raw->Expect("-ERR unknown command `FOO`, with args beginning with: `a`, `b`, \r\n"));
    // The name is sent in mixed case, yet the error shows the command's own lower-case name. An
    // unknown name, as in FOO above, is echoed as it was typed.
    ASSERT_TRUE(raw->Send("*2\r\n$3\r\nSeT\r\n$1\r\nk\r\n"));
    EXPECT_TRUE(raw->Expect("-ERR wrong number of arguments for 'set' command\r\n"));
    ASSERT_TRUE(raw->Send("*3\r\n$3\r\nget\r\n$1\r\na\r\n$1\r\nb\r\n"));
    EXPECT_TRUE(raw->Expect("-ERR wrong number of arguments for 'get' command\r\n"));
    // Inline requests take the same road.
    ASSERT_TRUE(raw->Send("nosuch x\r\n"));
    EXPECT_TRUE(raw->Expect("-ERR unknown command `nosuch`, with args beginning with: `x`, \r\n"));

    auto c = Connect();
    std::string stats = ReplyText(Cmd(c, "INFO commandstats"));
    // A wrong argument count raises rejected_calls only. The command never ran, so calls and
    // failed_calls stay 0.
    EXPECT_NE(stats.find("cmdstat_set:calls=0,usec=0,usec_per_call=0.00,rejected_calls=1,failed_calls=0"),
              std::string::npos)
        << stats;
    EXPECT_NE(stats.find("cmdstat_get:calls=0,usec=0,usec_per_call=0.00,rejected_calls=1,failed_calls=0"),
              std::string::npos)
        << stats;
    // Unknown names get no row of their own, so clients cannot grow this table by sending made-up
    // commands.
    EXPECT_EQ(stats.find("cmdstat_foo"), std::string::npos);
    std::string errors = ReplyText(Cmd(c, "INFO errorstats"));
    // The four are FOO, SET, GET and the inline nosuch. The whole text is compared, so an error
    // under another prefix would fail here too.
    EXPECT_EQ(errors, "# Errorstats\r\nerrorstat_ERR:count=4\r\n");
    std::string stat = ReplyText(Cmd(c, "INFO stats"));
    EXPECT_NE(stat.find("total_error_replies:4\r\n"), std::string::npos) << stat;
}

TEST_F(DispatchErrorsTest, LongNamesAndArgumentsAreCut) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    std::string name(300, 'n'), arg1(300, 'a'), arg2(10, 'b');
    auto r = keldotest::CommandArgv(c.get(), {name, arg1, arg2});
    ASSERT_TRUE(r);
    std::string err(r->str, r->len);
    // The name and the arguments are both echoed under a 128-byte bound.
    std::string expected = "ERR unknown command `" + std::string(128, 'n') +
                           "`, with args beginning with: `" + std::string(128, 'a') + "`, ";
    // arg2 is missing because arg1 alone uses up the 128 bytes the arguments share.
    EXPECT_EQ(err, expected);

    // Short arguments fill the room; the one that crosses it is cut.
    std::vector<std::string> args = {"nosuch"};
    // The arguments run from ten a's to ten t's, so the letters at the end of the list tell which
    // argument was cut.
    for (int j = 0; j < 20; j++) args.push_back(std::string(10, (char)('a' + j)));
    r = keldotest::CommandArgv(c.get(), args);
    ASSERT_TRUE(r);
    err.assign(r->str, r->len);
    std::string list = err.substr(err.find(": ") + 2);
    // 9 arguments of 14 bytes each (126), then 2 bytes of the tenth.
    EXPECT_EQ(list.size(), 9u * 14 + 6) << list;
    EXPECT_EQ(list.substr(list.size() - 6), "`jj`, ");

    // CR and LF never break the error line.
    r = keldotest::CommandArgv(c.get(), {"bad\r\ncmd"});
    ASSERT_TRUE(r);
    // CR and LF each become one space, hence two spaces. Without arguments the text stops right
    // after the colon and space.
    EXPECT_EQ(std::string(r->str, r->len), "ERR unknown command `bad  cmd`, with args beginning with: ");
}

TEST_F(DispatchErrorsTest, AuthenticationComesFirst) {
    ASSERT_TRUE(StartServer({"requirepass secret"}));
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "ECHO hi").get()), "-NOAUTH Authentication required.");
    EXPECT_EQ(Show(Cmd(c, "AUTH wrong").get()),
              "-WRONGPASS invalid username-password pair or user is disabled.");
    // AUTH has to run before login, so its own syntax error appears here instead of NOAUTH.
    EXPECT_EQ(Show(Cmd(c, "AUTH a b c").get()), "-ERR syntax error");
    // Unknown commands and arity are checked before authentication.
    EXPECT_EQ(Show(Cmd(c, "ECHO").get()), "-ERR wrong number of arguments for 'echo' command");
    EXPECT_EQ(Show(Cmd(c, "AUTH secret").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "ECHO hi").get()), "\"hi\"");
    // The two-argument form names the user; a plain password means the default user. Logging in
    // again while logged in is accepted.
    EXPECT_EQ(Show(Cmd(c, "AUTH default secret").get()), "+OK");

    auto stats = Cmd(c, "INFO errorstats");
    ASSERT_TRUE(stats);
    std::string text(stats->str, stats->len);
    // Only the first ECHO counts as NOAUTH. The ECHO without an argument failed on arity and is
    // counted under ERR.
    EXPECT_NE(text.find("errorstat_NOAUTH:count=1\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("errorstat_WRONGPASS:count=1\r\n"), std::string::npos) << text;
}

TEST_F(DispatchErrorsTest, AuthWithoutPassword) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    EXPECT_EQ(
        Show(Cmd(c, "AUTH x").get()),
        "-ERR AUTH <password> called without any password configured for the default user. Are you sure "
        "your configuration is correct?");
}

TEST_F(DispatchErrorsTest, PingEchoTimeQuit) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "PING").get()), "+PONG");
    EXPECT_EQ(Show(Cmd(c, "PING hello").get()), "\"hello\"");
    EXPECT_EQ(Show(Cmd(c, "PING a b").get()), "-ERR wrong number of arguments for 'ping' command");
    EXPECT_EQ(Show(Cmd(c, "ECHO hello").get()), "\"hello\"");
    auto t = Cmd(c, "TIME");
    ASSERT_TRUE(t);
    ASSERT_EQ(t->elements, 2u);
    EXPECT_GT(std::stoll(std::string(t->element[0]->str, t->element[0]->len)), 1600000000LL);
    long long usec = std::stoll(std::string(t->element[1]->str, t->element[1]->len));
    EXPECT_GE(usec, 0);
    // The second element is the part below one second, so it must stay under 1000000.
    EXPECT_LT(usec, 1000000);

    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*1\r\n$4\r\nquit\r\n"));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
}

// QUIT in any letter case ends the connection whatever ran before it on
// the same connection (a command found by name, one renamed to "quit", an
// open transaction, whose queued commands are dropped): +OK, then the close,
// and nothing after it in the same batch runs.
TEST_F(DispatchErrorsTest, QuitAfterOtherCommandsAndInsideMulti) {
    ASSERT_TRUE(StartServer({"rename-command ECHO quiT", "save \"\""}));
    // The length is fixed at $4, so only four-letter names may be passed.
    auto bulk = [](const std::string &name) { return "*1\r\n$4\r\n" + name + "\r\n"; };
    struct Case {
        const char *name;
        std::string before, before_reply, quit;
    } cases[] = {
        {"after GET, multi-bulk", "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n",
         "$-1\r\n$-1\r\n", bulk("quit")},
        {"after PING, upper case", bulk("PING") + bulk("PING"), "+PONG\r\n+PONG\r\n", bulk("QUIT")},
        {"after PING, mixed case", bulk("PING"), "+PONG\r\n", bulk("qUiT")},
        {"inline after PING", "PING\r\nPING\r\n", "+PONG\r\n+PONG\r\n", "Quit\r\n"},
        {"after the command renamed quiT", "", "", bulk("quiT")},
        {"inside MULTI", "MULTI\r\nSET t v\r\nGET t\r\n", "+OK\r\n+QUEUED\r\n+QUEUED\r\n", bulk("quit")},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto raw = Raw();
        ASSERT_TRUE(raw);
        // Everything goes out in one send, so SET and EXEC can already be waiting when QUIT is
        // handled. In the MULTI case, EXEC would commit the queued SET if the server read on.
        ASSERT_TRUE(raw->Send(k.before + k.quit + "SET after v\r\nEXEC\r\n"));
        EXPECT_TRUE(raw->Expect(k.before_reply + "+OK\r\n"));
        EXPECT_TRUE(raw->ExpectClosed());
    }
    auto c = Connect();
    // One check covers all six cases, which share a server: no trailing SET ran, and the SET
    // queued in MULTI was dropped.
    EXPECT_EQ(Show(Cmd(c, "EXISTS after t").get()), ":0");
}

// CONFIG RESETSTAT empties the command and error statistics.
TEST_F(DispatchErrorsTest, ResetStatisticsStartsOver) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "SET k v").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET k").get()), "-ERR wrong number of arguments for 'set' command");
    EXPECT_EQ(Show(Cmd(c, "NOSUCH").get()), "-ERR unknown command `NOSUCH`, with args beginning with: ");
    EXPECT_EQ(Show(Cmd(c, "CONFIG RESETSTAT").get()), "+OK");
    // Only the reset itself, counted once it finished.
    std::string stats = ReplyText(Cmd(c, "INFO commandstats"));
    EXPECT_EQ(stats.find("cmdstat_set"), std::string::npos) << stats;
    EXPECT_NE(stats.find("cmdstat_config:calls=1,"), std::string::npos) << stats;
    EXPECT_EQ(ReplyText(Cmd(c, "INFO errorstats")), "# Errorstats\r\n");
    std::string stat = ReplyText(Cmd(c, "INFO stats"));
    // The leading CR LF ties the match to the start of a line, so a longer field name with the
    // same ending cannot satisfy it.
    EXPECT_NE(stat.find("\r\ntotal_error_replies:0\r\n"), std::string::npos) << stat;
    // Counting goes on from zero.
    EXPECT_EQ(Show(Cmd(c, "GET").get()), "-ERR wrong number of arguments for 'get' command");
    // Two errors came before the reset, so a counter that survived it would show 3 here.
    EXPECT_EQ(ReplyText(Cmd(c, "INFO errorstats")), "# Errorstats\r\nerrorstat_ERR:count=1\r\n");
}

} // namespace
