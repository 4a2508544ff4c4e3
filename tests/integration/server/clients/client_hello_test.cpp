// HELLO and RESET against a running server: the HELLO map and the protocol
// switch, its errors, authentication and naming through HELLO, the
// redaction of its credentials, and what RESET restores.

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "support/fixture.h"

namespace {

using keldotest::milliseconds;
using keldotest::Show;

// Encodes one command as an array of bulk strings: Req({"GET", "k"}) gives
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Each argument carries its byte count, so "a b" travels as a
// single argument, and results can be concatenated with + to send several commands in one write.
std::string Req(std::initializer_list<std::string> args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

std::string Bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

// The HELLO map after "id" (mode, role, modules) of a standalone master.
const std::string kHelloTail =
    Bulk("mode") + Bulk("standalone") + Bulk("role") + Bulk("master") + Bulk("modules") + "*0\r\n";

// The HELLO map of a client, in the given protocol.
std::string HelloMap(int proto, const std::string &id) {
    // Both headers describe the same seven pairs: protocol 3 counts pairs (%7), protocol 2 counts
    // the flattened keys and values (*14). Adding a field to the map means changing both numbers.
    // The id is passed as text because it is copied from an earlier reply.
    return std::string(proto == 3 ? "%7\r\n" : "*14\r\n") + Bulk("server") + Bulk("keldo") + Bulk("version") +
           Bulk("1.0.0") + Bulk("proto") + ":" + std::to_string(proto) + "\r\n" + Bulk("id") + ":" + id +
           "\r\n" + kHelloTail;
}

// Adds nothing to the base fixture beyond a suite name. gtest builds a new fixture object for each
// test, and each test starts its server with its own settings.
class HelloTest : public keldotest::ServerTest {};

TEST_F(HelloTest, SwitchesProtocolBeforeReplying) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // The id differs per connection, so it is fetched first to make exact comparison of the whole
    // map possible.
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "ID"})));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    // Drops the leading ':' and the trailing "\r\n": for ":12\r\n" the size is 5, so two
    // characters are taken from index 1, giving "12".
    std::string id = line.substr(1, line.size() - 3);

    // Without a version argument HELLO reports the protocol in use, here still 2.
    ASSERT_TRUE(raw->Send(Req({"HELLO"})));
    EXPECT_TRUE(raw->Expect(HelloMap(2, id)));
    ASSERT_TRUE(raw->Send(Req({"HELLO", "3"})));
    EXPECT_TRUE(raw->Expect("%7\r\n$6\r\nserver\r\n$5\r\nkeldo\r\n"));
    // The literal above has already consumed the start of the reply, so the same prefix is cut
    // from the expected map before comparing the rest.
    EXPECT_TRUE(raw->Expect(HelloMap(3, id).substr(strlen("%7\r\n$6\r\nserver\r\n$5\r\nkeldo\r\n"))));
    // Sent in one write to pin the moment of the switch: GET still answers with the protocol 3
    // null "_", while the reply to HELLO 2 already has the protocol 2 form.
    ASSERT_TRUE(raw->Send(Req({"GET", "missing"}) + Req({"HELLO", "2"})));
    EXPECT_TRUE(raw->Expect("_\r\n" + HelloMap(2, id)));
    ASSERT_TRUE(raw->Send(Req({"GET", "missing"})));
    EXPECT_TRUE(raw->Expect("$-1\r\n"));

    struct Case {
        std::string request;
        std::string reply;
    } cases[] = {
        {Req({"HELLO", "4"}), "-NOPROTO unsupported protocol version\r\n"},
        {Req({"HELLO", "1"}), "-NOPROTO unsupported protocol version\r\n"},
        {Req({"HELLO", "abc"}), "-ERR Protocol version is not an integer or out of range\r\n"},
        {Req({"HELLO", "3", "SETNAME"}), "-ERR Syntax error in HELLO option 'SETNAME'\r\n"},
        {Req({"HELLO", "3", "AUTH", "default"}), "-ERR Syntax error in HELLO option 'AUTH'\r\n"},
        {Req({"HELLO", "3", "SETNAME", "a b"}),
         "-ERR Client names cannot contain spaces, newlines or special characters.\r\n"},
        // A failed HELLO changes nothing.
        {Req({"GET", "missing"}), "$-1\r\n"},
    };
    // The cases share one connection, so order matters. The closing GET must come last: had an
    // earlier HELLO 3 taken effect, its null would read "_" instead of "$-1".
    for (const Case &k : cases) {
        SCOPED_TRACE(k.request);
        ASSERT_TRUE(raw->Send(k.request));
        EXPECT_TRUE(raw->Expect(k.reply));
    }
}

TEST_F(HelloTest, AuthenticatesAndNames) {
    ASSERT_TRUE(StartServer({"save \"\"", "requirepass secret"}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(Req({"HELLO", "3"})));
    EXPECT_TRUE(
        raw->Expect("-NOAUTH HELLO must be called with the client already authenticated, otherwise the "
                    "HELLO AUTH <user> <pass> option can be used to authenticate the client and select "
                    "the KWP protocol version at the same time\r\n"));
    ASSERT_TRUE(raw->Send(Req({"HELLO", "3", "AUTH", "default", "wrong", "SETNAME", "me"})));
    EXPECT_TRUE(raw->Expect("-WRONGPASS invalid username-password pair or user is disabled.\r\n"));
    ASSERT_TRUE(raw->Send(Req({"HELLO", "3", "AUTH", "default", "secret", "SETNAME", "me"})));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    EXPECT_EQ(line, "%7\r\n");
    // Discards the rest of the map, so that the next Expect starts at the reply to CLIENT GETNAME.
    raw->ReadAvailable(milliseconds(100));
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "GETNAME"}) + Req({"GET", "missing"})));
    // One read confirms all three effects of the HELLO: the name is set, GET is permitted, and the
    // null has its protocol 3 form.
    EXPECT_TRUE(raw->Expect("$2\r\nme\r\n_\r\n"));
    // HELLO without arguments needs no authentication options once in.
    ASSERT_TRUE(raw->Send(Req({"HELLO"})));
    ASSERT_TRUE(raw->ReadLine(&line));
    EXPECT_EQ(line, "%7\r\n");
}

// Regression: HELLO checked its protocol version before redacting its AUTH
// arguments, so a password sent with a bad version reached MONITOR.
TEST_F(HelloTest, CredentialsAreRedactedEvenWhenHelloFailsEarly) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto mon = Raw();
    ASSERT_TRUE(mon);
    ASSERT_TRUE(mon->Send(Req({"MONITOR"})));
    // Waiting for +OK ensures monitoring is active before the other connection sends its first
    // command.
    EXPECT_TRUE(mon->Expect("+OK\r\n"));

    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "HELLO 4 AUTH default topsecret1").get()), "-NOPROTO unsupported protocol version");
    EXPECT_EQ(Show(Cmd(c, "HELLO x AUTH default topsecret2").get()),
              "-ERR Protocol version is not an integer or out of range");
    // The bad option stands after AUTH, so this error arises once the credentials have been passed
    // over, unlike the two version errors above.
    EXPECT_EQ(Show(Cmd(c, "HELLO 2 SETNAME n AUTH default topsecret3 BAD").get()),
              "-ERR Syntax error in HELLO option 'BAD'");
    // A successful reply holds a varying id, so only the opening of the rendered array is
    // compared.
    EXPECT_EQ(Show(Cmd(c, "HELLO 2 AUTH default topsecret4").get()).substr(0, 2), "[\"");

    const char *expected[] = {
        "\"HELLO\" \"4\" \"AUTH\" \"(redacted)\" \"(redacted)\"\r\n",
        "\"HELLO\" \"x\" \"AUTH\" \"(redacted)\" \"(redacted)\"\r\n",
        "\"HELLO\" \"2\" \"SETNAME\" \"n\" \"AUTH\" \"(redacted)\" \"(redacted)\" \"BAD\"\r\n",
        "\"HELLO\" \"2\" \"AUTH\" \"(redacted)\" \"(redacted)\"\r\n",
    };
    // Lines are matched in the order the commands were sent, which also shows that the failing
    // ones are reported to MONITOR.
    for (const char *want : expected) {
        std::string line;
        ASSERT_TRUE(mon->ReadLine(&line));
        // Searches instead of comparing the whole line, since the text before "] " varies between
        // runs. The leading "] " ties the match to the start of the command.
        EXPECT_NE(line.find(std::string("] ") + want), std::string::npos) << line;
        EXPECT_EQ(line.find("topsecret"), std::string::npos) << line;
    }
}

TEST_F(HelloTest, ResetRestoresAFreshConnection) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(Req({"HELLO", "3", "SETNAME", "old"})));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    raw->ReadAvailable(milliseconds(100));
    // Piles up state for RESET to clear: database 5, tracking, a watched key and an open
    // transaction, on top of the name and protocol 3 set above. The first five commands answer +OK
    // and the last is queued.
    ASSERT_TRUE(raw->Send(Req({"SELECT", "5"}) + Req({"SET", "k", "db5"}) +
                          Req({"CLIENT", "TRACKING", "ON"}) + Req({"WATCH", "k"}) + Req({"MULTI"}) +
                          Req({"SET", "k", "queued"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n+OK\r\n+OK\r\n+OK\r\n+OK\r\n+QUEUED\r\n"));
    // RESET is not queued: it ends the transaction.
    ASSERT_TRUE(raw->Send(Req({"RESET"})));
    EXPECT_TRUE(raw->Expect("+RESET\r\n"));
    ASSERT_TRUE(raw->Send(Req({"GET", "k"}) + Req({"CLIENT", "GETNAME"}) + Req({"EXEC"}) +
                          Req({"CLIENT", "GETREDIR"})));
    // Each reply covers one piece of state. GET finds nothing because k exists only in database 5,
    // and its "$-1" shows protocol 2 is back; the name is null, no transaction is open, and -1
    // means tracking is off.
    EXPECT_TRUE(raw->Expect("$-1\r\n$-1\r\n-ERR EXEC without MULTI\r\n:-1\r\n"));

    // Subscriptions and replies switched off go too (the confirmation is
    // written anyway).
    ASSERT_TRUE(raw->Send(Req({"CLIENT", "REPLY", "OFF"}) + Req({"SUBSCRIBE", "ch"}) + Req({"RESET"}) +
                          Req({"PING"})));
    // +RESET and +PONG arriving after CLIENT REPLY OFF show that replies are on again.
    EXPECT_TRUE(raw->Expect("*3\r\n$9\r\nsubscribe\r\n$2\r\nch\r\n:1\r\n+RESET\r\n+PONG\r\n"));
    auto c = Connect();
    // Asked from a second connection, so the count reflects the server's own record of subscribers
    // to the channel.
    EXPECT_EQ(Show(Cmd(c, "PUBSUB NUMSUB ch").get()), "[\"ch\", :0]");

    // A MONITOR client becomes a normal client.
    ASSERT_TRUE(raw->Send(Req({"MONITOR"})));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    ASSERT_TRUE(raw->Send(Req({"RESET"})));
    EXPECT_TRUE(raw->Expect("+RESET\r\n"));
    EXPECT_EQ(Show(Cmd(c, "SET x 1").get()), "+OK");
    // A connection still monitoring would have received the SET just run by the other client, so
    // silence for 100 ms is the expected result.
    EXPECT_EQ(raw->ReadAvailable(milliseconds(100)), "");
}

TEST_F(HelloTest, ResetForgetsAuthentication) {
    ASSERT_TRUE(StartServer({"save \"\"", "requirepass secret"}));
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(
        raw->Send(Req({"AUTH", "secret"}) + Req({"SET", "k", "v"}) + Req({"RESET"}) + Req({"GET", "k"})));
    // SET succeeding first proves the password was accepted, so the final error can only come from
    // RESET having dropped the authentication.
    EXPECT_TRUE(raw->Expect("+OK\r\n+OK\r\n+RESET\r\n-NOAUTH Authentication required.\r\n"));
}

} // namespace
