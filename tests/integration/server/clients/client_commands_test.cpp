// CLIENT against a running server: the CLIENT LIST line and its flag
// letters, listing by type and id, KILL in both forms, names, REPLY modes,
// UNBLOCK of a client that is not blocked, PAUSE arguments, and HELP.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <regex>
#include <string>

#include "support/fixture.h"

namespace {

using keldotest::CommandArgv;
using keldotest::milliseconds;
using keldotest::ReplyText;
using keldotest::Show;

// Encodes a command as an array of bulk strings, so Req({"GET", "k"}) gives
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Results can be joined with + and sent at once, which lets a
// test queue several commands before the server answers the first.
std::string Req(std::initializer_list<std::string> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    // The length counts bytes, so an argument may hold spaces or line breaks without any escaping.
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// "127.0.0.1:port" of the local end of a raw connection: the server's
// addr= for it.
std::string LocalAddr(const keldotest::RawConnection &raw) {
    sockaddr_in sa{};
    socklen_t len = sizeof(sa);
    // Returns an empty string when the socket has no readable address. Only the port is taken from
    // the socket; the loopback address is fixed.
    if (getsockname(raw.fd(), (sockaddr *)&sa, &len) != 0) return "";
    return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// The CLIENT LIST line of the client with this name.
std::string LineOf(const std::string &list, const std::string &name) {
    // The space on both sides makes the whole name match: "sub" does not find a client named
    // "sub2". An empty result means that no client has the name.
    size_t at = list.find(" name=" + name + " ");
    if (at == std::string::npos) return "";
    // Searches backwards for the newline that ends the previous line. The first line of the list
    // has none before it, so it starts at 0.
    size_t start = list.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    // If no newline follows, the count becomes larger than the string and substr stops at its end.
    return list.substr(start, list.find('\n', at) - start);
}

// The value of field= in a CLIENT LIST line.
std::string Field(const std::string &line, const std::string &field) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("(^| )" + field + "=(\\S*)"))) return "<none>";
    return m[2];
}

// The CLIENT INFO line of a raw KWP2 connection (its reply is a bulk).
std::string Line(keldotest::RawConnection &raw) {
    std::string header, body;
    if (!raw.Send(Req({"CLIENT", "INFO"})) || !raw.ReadLine(&header) || header.size() < 4) return "";
    // The number after "$" is the length of the body; two more bytes take in the closing "\r\n",
    // which the return below cuts off. Leaving them unread would upset the next Expect on this
    // connection.
    if (!raw.ReadExact(std::stoul(header.substr(1)) + 2, &body)) return "";
    return body.substr(0, body.size() - 2);
}

// The inherited connection c_ gives the orders and looks at the others, while raw connections play
// the clients under test. Those can send several commands at once and show silence or a closed
// socket, which a plain command call cannot.
class ClientCommandsTest : public keldotest::ConnectedServerTest {
protected:
    // The CLIENT LIST line of the client with this id, seen by c_.
    std::string LineById(const std::string &id) {
        // Asking for one id gives a reply of at most one line, so it can go straight to Field
        // without LineOf.
        return ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST", "ID", id}));
    }
};

TEST_F(ClientCommandsTest, ListLineFormat) {
    EXPECT_EQ(Run({"CLIENT", "SETNAME", "me"}), "+OK");
    EXPECT_EQ(Run({"SELECT", "3"}), "+OK");
    std::string info = ReplyText(CommandArgv(c_.get(), {"CLIENT", "INFO"}));
    // The name and database come from the two commands above. Sizes, ages and ports vary between
    // runs and accept any digits, while the remaining values are fixed for an idle client with no
    // subscription or transaction.
    const std::regex line(
        R"(^id=[0-9]+ addr=127\.0\.0\.1:[0-9]+ laddr=127\.0\.0\.1:[0-9]+ fd=[0-9]+ name=me )"
        R"(age=[0-9]+ idle=[0-9]+ flags=N db=3 sub=0 psub=0 multi=-1 qbuf=[0-9]+ )"
        R"(qbuf-free=[0-9]+ argv-mem=[0-9]+ obl=0 oll=0 omem=0 tot-mem=[0-9]+ events=r )"
        R"(cmd=client user=default redir=-1\n$)");
    EXPECT_TRUE(std::regex_match(info, line)) << info;
    // substr(1) drops the ":" of the integer reply, so ":7" is compared as "7".
    EXPECT_EQ(Field(info, "id"), Run({"CLIENT", "ID"}).substr(1));
    // Every line of LIST ends with a newline, in connection order.
    auto other = Connect();
    // The reply proves that the server has taken on this connection before the list is counted.
    EXPECT_EQ(Show(Cmd(other, "PING").get()), "+PONG");
    std::string list = ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST"}));
    ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
    // c_ connected first, so its line leads the list.
    EXPECT_EQ(Field(list.substr(0, list.find('\n')), "id"), Field(info, "id"));
}

TEST_F(ClientCommandsTest, FlagLetters) {
    auto sub = Raw(), mon = Raw(), multi = Raw();
    ASSERT_TRUE(sub && mon && multi);
    // The name has to be set before SUBSCRIBE, since a subscribed connection may no longer run
    // ordinary commands.
    ASSERT_TRUE(
        sub->Send(Req({"CLIENT", "SETNAME", "sub"}) + Req({"SUBSCRIBE", "ch"}) + Req({"PSUBSCRIBE", "p*"})));
    ASSERT_TRUE(mon->Send(Req({"CLIENT", "SETNAME", "mon"}) + Req({"MONITOR"})));
    ASSERT_TRUE(multi->Send(Req({"CLIENT", "SETNAME", "multi"}) + Req({"WATCH", "k"}) + Req({"MULTI"}) +
                            Req({"PING"}) + Req({"PING"})));
    // Waiting for all five replies makes sure WATCH and both queued PINGs have been handled before
    // the SET below.
    EXPECT_TRUE(multi->Expect("+OK\r\n+OK\r\n+OK\r\n+QUEUED\r\n+QUEUED\r\n"));
    EXPECT_TRUE(mon->Expect("+OK\r\n+OK\r\n"));
    // The subscription replies are read and dropped; their arrival matters here, not their text.
    sub->ReadAvailable(milliseconds(100));
    // Changes the key that "multi" watches. That adds the "d" to its flags, next to the "x" of the
    // open transaction.
    EXPECT_EQ(Run({"SET", "k", "1"}), "+OK");
    EXPECT_EQ(Run({"CLIENT", "SETNAME", "plain"}), "+OK");

    std::string list = ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST"}));
    std::string l = LineOf(list, "sub");
    EXPECT_EQ(Field(l, "flags"), "P");
    EXPECT_EQ(Field(l, "sub"), "1");
    EXPECT_EQ(Field(l, "psub"), "1");
    EXPECT_EQ(Field(LineOf(list, "mon"), "flags"), "O");
    l = LineOf(list, "multi");
    EXPECT_EQ(Field(l, "flags"), "xd");
    // Counts the queued commands, here the two PINGs; a client outside a transaction shows -1.
    EXPECT_EQ(Field(l, "multi"), "2");
    EXPECT_EQ(Field(LineOf(list, "plain"), "flags"), "N");

    // By class; "replica" and "slave" name the same class.
    std::string pubsub = ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST", "TYPE", "pubsub"}));
    EXPECT_EQ(std::count(pubsub.begin(), pubsub.end(), '\n'), 1) << pubsub;
    EXPECT_NE(LineOf(pubsub, "sub"), "");
    // The upper-case type shows that class names are matched without regard to case. The
    // subscriber must be missing here, as it belongs to the pubsub class only.
    std::string normal = ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST", "TYPE", "NORMAL"}));
    EXPECT_EQ(LineOf(normal, "sub"), "");
    EXPECT_NE(LineOf(normal, "plain"), "");
    // No replica is attached, so both spellings are accepted and give an empty list rather than an
    // error.
    EXPECT_EQ(ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST", "TYPE", "replica"})), "");
    EXPECT_EQ(ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST", "TYPE", "slave"})), "");
}

TEST_F(ClientCommandsTest, ListOptionsAndErrors) {
    auto other = Connect();
    std::string me = Run({"CLIENT", "ID"}).substr(1);
    std::string them = Show(Cmd(other, "CLIENT ID").get()).substr(1);
    // The listed ids that exist, in the order given.
    std::string list = ReplyText(CommandArgv(c_.get(), {"CLIENT", "LIST", "ID", them, "999999", me}));
    ASSERT_EQ(std::count(list.begin(), list.end(), '\n'), 2) << list;
    // 3 is the length of "id=" and 1 the space after the number. For id 5 this compares "id=5 ",
    // which an id such as 50 would not match.
    EXPECT_EQ(list.substr(0, 3 + them.size() + 1), "id=" + them + " ");
    EXPECT_NE(list.find("\nid=" + me + " "), std::string::npos);
    // One malformed id fails the whole command, even next to a valid one; an id that merely does
    // not exist does not.
    Check({
        {{"CLIENT", "LIST", "ID", me, "x"}, "-ERR Invalid client ID"},
        {{"CLIENT", "LIST", "TYPE", "bogus"}, "-ERR Unknown client type 'bogus'"},
        {{"CLIENT", "LIST", "FOO"}, "-ERR syntax error"},
        {{"CLIENT", "LIST", "FOO", "bar"}, "-ERR syntax error"},
        {{"CLIENT", "INFO", "x"},
         "-ERR Unknown subcommand or wrong number of arguments for 'INFO'. Try CLIENT HELP."},
        {{"CLIENT", "NOSUCH"},
         "-ERR Unknown subcommand or wrong number of arguments for 'NOSUCH'. Try CLIENT HELP."},
    });
    auto help = CommandArgv(c_.get(), {"CLIENT", "HELP"});
    ASSERT_TRUE(help && help->type == KELDO_REPLY_ARRAY);
    // The count and the positions below are fixed, so adding or removing a help line means
    // adjusting them.
    ASSERT_EQ(help->elements, 46u);
    EXPECT_EQ(Show(help->element[0]), "+CLIENT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:");
    EXPECT_EQ(Show(help->element[1]), "+CACHING (YES|NO)");
    EXPECT_EQ(Show(help->element[42]), "+TRACKINGINFO");
    EXPECT_EQ(Show(help->element[44]), "+HELP");
}

TEST_F(ClientCommandsTest, KillOldFormClosesTheCallerAfterItsReply) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // The PING travels in the same write but must get no answer: after the +OK the connection has
    // to be closed.
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "KILL", LocalAddr(*raw)}) + Req({"PING"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
    // No client in this test connects from port 1, so the address matches nobody. This form
    // reports that as an error, where the newer one returns a count of 0.
    EXPECT_EQ(Run({"CLIENT", "KILL", "127.0.0.1:1"}), "-ERR No such client");
}

TEST_F(ClientCommandsTest, KillNewFormCountsMatches) {
    auto victim = Raw(), bystander = Raw();
    ASSERT_TRUE(victim && bystander);
    ASSERT_TRUE(victim->Send(Req({"CLIENT", "SETNAME", "victim"})));
    EXPECT_TRUE(victim->Expect("+OK\r\n"));
    std::string me = Run({"CLIENT", "ID"}).substr(1);
    // Taken from the server's own view of c_, to aim a filter at the caller.
    std::string myaddr = Field(ReplyText(CommandArgv(c_.get(), {"CLIENT", "INFO"})), "addr");

    // The entries run in order. Filters must all match: the victim's address with type pubsub
    // kills nobody, and with type normal and its user it kills exactly one. The victim is gone
    // from that entry on.
    Check({
        // The caller is skipped unless asked otherwise.
        {{"CLIENT", "KILL", "ADDR", myaddr}, ":0"},
        {{"CLIENT", "KILL", "ID", me}, ":0"},
        {{"CLIENT", "KILL", "ADDR", LocalAddr(*victim), "TYPE", "pubsub"}, ":0"},
        {{"CLIENT", "KILL", "ADDR", LocalAddr(*victim), "TYPE", "normal", "USER", "default"}, ":1"},
        {{"CLIENT", "KILL", "ID", me, "TYPE"}, "-ERR syntax error"},
        {{"CLIENT", "KILL", "ID", "x"}, "-ERR value is not an integer or out of range"},
        {{"CLIENT", "KILL", "TYPE", "bogus"}, "-ERR Unknown client type 'bogus'"},
        {{"CLIENT", "KILL", "USER", "nobody"}, "-ERR No such user 'nobody'"},
        {{"CLIENT", "KILL", "SKIPME", "maybe"}, "-ERR syntax error"},
        {{"CLIENT", "KILL", "COLOR", "red"}, "-ERR syntax error"},
        {{"CLIENT", "LIST", "TYPE", "pubsub"}, "\"\""},
    });
    EXPECT_TRUE(victim->ExpectClosed());
    // An answer here shows that the kill by address touched only the victim.
    ASSERT_TRUE(bystander->Send(Req({"PING"})));
    EXPECT_TRUE(bystander->Expect("+PONG\r\n"));

    // Every other normal client at once, then the caller with SKIPME NO
    // (after its reply).
    EXPECT_EQ(Run({"CLIENT", "KILL", "TYPE", "normal"}), ":1");
    EXPECT_TRUE(bystander->ExpectClosed());
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "KILL", "ADDR", LocalAddr(*raw), "SKIPME", "no"})));
    EXPECT_TRUE(raw->Expect(":1\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
}

TEST_F(ClientCommandsTest, Names) {
    // The entries build on each other. A refused name leaves the old one in place, so "conn-1" is
    // still there after the 0x7f attempt, and an empty name removes it, so GETNAME returns nil
    // again.
    Check({
        {{"CLIENT", "GETNAME"}, "(nil)"},
        {{"CLIENT", "SETNAME", "a b"},
         "-ERR Client names cannot contain spaces, newlines or special characters."},
        {{"CLIENT", "SETNAME", "a\nb"},
         "-ERR Client names cannot contain spaces, newlines or special characters."},
        {{"CLIENT", "SETNAME", "conn-1"}, "+OK"},
        {{"CLIENT", "GETNAME"}, "\"conn-1\""},
        {{"CLIENT", "SETNAME", std::string("\x7f", 1)},
         "-ERR Client names cannot contain spaces, newlines or special characters."},
        {{"CLIENT", "GETNAME"}, "\"conn-1\""},
        {{"CLIENT", "SETNAME", ""}, "+OK"},
        {{"CLIENT", "GETNAME"}, "(nil)"},
        {{"CLIENT", "SETNAME"},
         "-ERR Unknown subcommand or wrong number of arguments for 'SETNAME'. Try CLIENT HELP."},
    });
}

TEST_F(ClientCommandsTest, ReplyModes) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // OFF: nothing at all, not even errors.
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "REPLY", "OFF"}) + Req({"SET", "k", "1"}) + Req({"NOSUCH"}) +
                          Req({"CLIENT", "REPLY", "SKIP"})));
    // Silence can only be shown by waiting a while. The SKIP sent last must not linger either, or
    // it would swallow the +OK of the ON that follows.
    EXPECT_EQ(raw->ReadAvailable(milliseconds(150)), "");
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "REPLY", "ON"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    // SKIP: the next command only.
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "REPLY", "SKIP"}) + Req({"INCR", "k"}) + Req({"INCR", "k"})));
    // The value proves that unanswered commands still ran: SET stored 1 while replies were off,
    // the skipped INCR made it 2, and the answered one gives 3.
    EXPECT_TRUE(raw->Expect(":3\r\n"));
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "REPLY", "MAYBE"})));
    EXPECT_TRUE(raw->Expect("-ERR syntax error\r\n"));
    // Nothing may follow the syntax error, so the refused mode produced a single reply.
    EXPECT_EQ(raw->ReadAvailable(milliseconds(100)), "");
}

TEST_F(ClientCommandsTest, UnblockOfAClientThatIsNotBlocked) {
    auto other = Connect();
    std::string them = Show(Cmd(other, "CLIENT ID").get()).substr(1);
    // An id that belongs to no client gives 0 just like one that is not blocked, while a bad
    // reason or a malformed id is an error.
    Check({
        {{"CLIENT", "UNBLOCK", them}, ":0"},
        {{"CLIENT", "UNBLOCK", them, "ERROR"}, ":0"},
        {{"CLIENT", "UNBLOCK", "999999", "timeout"}, ":0"},
        {{"CLIENT", "UNBLOCK", them, "LATER"}, "-ERR CLIENT UNBLOCK reason should be TIMEOUT or ERROR"},
        {{"CLIENT", "UNBLOCK", "x"}, "-ERR value is not an integer or out of range"},
    });
    // The connection must not have received a stray reply from the attempts above; it would be
    // read here in place of PONG.
    EXPECT_EQ(Show(Cmd(other, "PING").get()), "+PONG");
}

TEST_F(ClientCommandsTest, PauseArguments) {
    // UNPAUSE is accepted twice in a row, so it needs no running pause. The GET at the end shows
    // that commands are served again after these calls.
    Check({
        {{"CLIENT", "PAUSE", "100", "READS"}, "-ERR CLIENT PAUSE mode must be WRITE or ALL"},
        {{"CLIENT", "PAUSE", "abc"}, "-ERR timeout is not an integer or out of range"},
        {{"CLIENT", "PAUSE", "-1", "WRITE"}, "-ERR timeout is negative"},
        // A timeout of 0 ends at the next check.
        {{"CLIENT", "PAUSE", "0"}, "+OK"},
        {{"CLIENT", "UNPAUSE"}, "+OK"},
        {{"CLIENT", "UNPAUSE"}, "+OK"},
        {{"GET", "k"}, "(nil)"},
    });
}

TEST_F(ClientCommandsTest, WritePauseHoldsWritesUntilUnpause) {
    auto writer = Raw();
    ASSERT_TRUE(writer);
    // The id has to be read before the pause, over the writer's own connection, so that c_ can
    // look this client up while it is held.
    std::string id = Field(Line(*writer), "id");
    // 100000 ms is far longer than the test runs, so the held commands can only be released by
    // UNPAUSE.
    EXPECT_EQ(Run({"CLIENT", "PAUSE", "100000", "WRITE"}), "+OK");
    // GET is a read, but it waits behind the held SET, because the commands of one connection run
    // in order.
    ASSERT_TRUE(writer->Send(Req({"SET", "k", "v"}) + Req({"GET", "k"})));
    EXPECT_EQ(writer->ReadAvailable(milliseconds(200)), "");
    // Reads run meanwhile; the held client shows as blocked.
    EXPECT_EQ(Run({"GET", "k"}), "(nil)");
    EXPECT_EQ(Field(LineById(id), "flags"), "b");
    EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
    // Both replies arrive in the order sent, and the GET already sees the value its own SET
    // stored.
    EXPECT_TRUE(writer->Expect("+OK\r\n$1\r\nv\r\n"));
    EXPECT_EQ(Run({"GET", "k"}), "\"v\"");
}

TEST_F(ClientCommandsTest, PauseTypeAndEndOnlyGrow) {
    auto reader = Raw();
    ASSERT_TRUE(reader);
    // A write pause of 400 ms raised to ALL by a shorter pause: reads are
    // held too, until the later end.
    EXPECT_EQ(Run({"CLIENT", "PAUSE", "400", "WRITE"}), "+OK");
    // The shorter pause must change the type without bringing the end forward.
    EXPECT_EQ(Run({"CLIENT", "PAUSE", "50", "ALL"}), "+OK");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(reader->Send(Req({"GET", "k"})));
    EXPECT_TRUE(reader->Expect("$-1\r\n"));
    // The clock starts only after both PAUSE replies, so the wait is somewhat under 400 ms; 250
    // leaves room for that. It is still well above 50, the wait if the second pause had replaced
    // the end, and a GET that was not held would return almost at once.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(250));
}

// Regression: CLIENT UNBLOCK treated a client held by a pause as one waiting
// for data, answering it a time-out reply (and its held command a second
// reply later) or ending in a panic.
TEST_F(ClientCommandsTest, UnblockLeavesPausedClientsAlone) {
    auto held = Raw();
    ASSERT_TRUE(held);
    std::string id = Field(Line(*held), "id");
    EXPECT_EQ(Run({"CLIENT", "PAUSE", "100000", "WRITE"}), "+OK");
    // INCR is used because its reply shows how often it ran.
    ASSERT_TRUE(held->Send(Req({"INCR", "n"})));
    EXPECT_EQ(held->ReadAvailable(milliseconds(150)), "");
    EXPECT_EQ(Run({"CLIENT", "UNBLOCK", id}), ":0");
    EXPECT_EQ(Run({"CLIENT", "UNBLOCK", id, "ERROR"}), ":0");
    // Neither form of UNBLOCK may have sent the held client anything.
    EXPECT_EQ(held->ReadAvailable(milliseconds(150)), "");
    EXPECT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
    // 1 means that the held command ran once, after the pause ended; the silence checked next
    // rules out a second reply.
    EXPECT_TRUE(held->Expect(":1\r\n"));
    EXPECT_EQ(held->ReadAvailable(milliseconds(100)), "");
}

TEST_F(ClientCommandsTest, UnblockEndsABlockingPop) {
    auto waiter = Raw();
    ASSERT_TRUE(waiter);
    std::string id = Field(Line(*waiter), "id");
    // A timeout of 0 waits without limit, so the pop can only end through UNBLOCK, as nothing is
    // pushed meanwhile.
    ASSERT_TRUE(waiter->Send(Req({"BLPOP", "list", "0"})));
    EXPECT_EQ(waiter->ReadAvailable(milliseconds(150)), "");
    EXPECT_EQ(Field(LineById(id), "flags"), "b");
    EXPECT_EQ(Run({"CLIENT", "UNBLOCK", id}), ":1");
    // Without a reason UNBLOCK acts like a time-out, so the client gets the null array that BLPOP
    // returns when its time is up.
    EXPECT_TRUE(waiter->Expect("*-1\r\n"));
    ASSERT_TRUE(waiter->Send(Req({"BLPOP", "list", "0"})));
    EXPECT_EQ(waiter->ReadAvailable(milliseconds(150)), "");
    EXPECT_EQ(Run({"CLIENT", "UNBLOCK", id, "ERROR"}), ":1");
    EXPECT_TRUE(waiter->Expect("-UNBLOCKED client unblocked via CLIENT UNBLOCK\r\n"));
    // The error reply has ended the wait, so there is nothing left to unblock.
    EXPECT_EQ(Run({"CLIENT", "UNBLOCK", id}), ":0");
    // Served normally afterwards.
    ASSERT_TRUE(waiter->Send(Req({"LPUSH", "list", "a"})));
    // The reply is the length of the list after the push.
    EXPECT_TRUE(waiter->Expect(":1\r\n"));
}

} // namespace
