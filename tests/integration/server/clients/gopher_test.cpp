// Gopher requests on the ordinary port: with gopher-enabled on, a one-word
// inline request starting with "/" (or an empty line) gets the raw value of
// that key, or two information items, and the connection closes.

#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"

using keldotest::Show;

namespace {

class GopherTest : public keldotest::ServerTest {};

TEST_F(GopherTest, SelectorsAreAnsweredWithRawValuesThenTheConnectionCloses) {
    ASSERT_TRUE(StartServer({"gopher-enabled yes"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_EQ(Show(Cmd(c, "SET %s %s", "/", "iWelcome\t/\thost\t70\r\n").get()), "+OK");
    ASSERT_EQ(Show(Cmd(c, "SET %s %s", "/doc", "12345").get()), "+OK");
    ASSERT_EQ(Show(Cmd(c, "SET %s %s", "/n", "42").get()), "+OK"); // integer-encoded

    const struct {
        const char *request;
        std::string answer;
    } cases[] = {
        {"\r\n", "iWelcome\t/\thost\t70\r\n"},
        {"/doc\r\n", "12345"},
        {"/n\r\n", "42"},
        {"/missing\r\n", "iError: no content at the specified key\t(NULL)\t(NULL)\t0\r\n"
                         "iKeldo Gopher server\t(NULL)\t(NULL)\t0\r\n"},
    };
    for (const auto &k : cases) {
        auto raw = Raw();
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->Send(k.request));
        EXPECT_TRUE(raw->Expect(k.answer)) << k.request;
        EXPECT_TRUE(raw->ExpectClosed()) << k.request;
    }

    // Two words are an ordinary inline command.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("/doc x\r\nPING\r\n"));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    EXPECT_EQ(line.rfind("-ERR unknown command", 0), 0u) << line;
    EXPECT_TRUE(raw->Expect("+PONG\r\n"));
}

TEST_F(GopherTest, WithGopherOffASelectorIsACommandName) {
    ASSERT_TRUE(StartServer());
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("/doc\r\n\r\nPING\r\n"));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    EXPECT_EQ(line.rfind("-ERR unknown command", 0), 0u) << line;
    // The empty line is skipped.
    EXPECT_TRUE(raw->Expect("+PONG\r\n"));
}

TEST_F(GopherTest, OnlyClientsThatNeedNoAuthenticationAreAnswered) {
    ASSERT_TRUE(StartServer({"gopher-enabled yes", "requirepass pw"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_EQ(Show(Cmd(c, "AUTH %s", "pw").get()), "+OK");
    ASSERT_EQ(Show(Cmd(c, "SET %s %s", "/doc", "secret text").get()), "+OK");

    // Before AUTH a selector is an ordinary (refused) command and an empty
    // line is skipped; the connection stays.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("/doc\r\n\r\nGET /doc\r\nAUTH pw\r\n"));
    std::string first;
    ASSERT_TRUE(raw->ReadLine(&first));
    EXPECT_EQ(first.rfind("-ERR unknown command `/doc`", 0), 0u) << first;
    EXPECT_TRUE(raw->Expect("-NOAUTH Authentication required.\r\n+OK\r\n"));
    // Once authenticated it is answered.
    ASSERT_TRUE(raw->Send("/doc\r\n"));
    EXPECT_TRUE(raw->Expect("secret text"));
    EXPECT_TRUE(raw->ExpectClosed());

    // A monitor is no Gopher client either.
    auto mon = Raw();
    ASSERT_TRUE(mon);
    ASSERT_TRUE(mon->Send("AUTH pw\r\nMONITOR\r\n"));
    EXPECT_TRUE(mon->Expect("+OK\r\n+OK\r\n"));
    ASSERT_TRUE(mon->Send("/doc\r\n"));
    std::string line;
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_EQ(line.rfind("-ERR unknown command", 0), 0u) << line;
}

TEST_F(GopherTest, KeysTheUserMayNotReadAreMissing) {
    ASSERT_TRUE(StartServer({"gopher-enabled yes"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    ASSERT_EQ(Show(Cmd(c, "SET %s %s", "/pub", "open").get()), "+OK");
    ASSERT_EQ(Show(Cmd(c, "SET %s %s", "/priv", "closed").get()), "+OK");
    ASSERT_EQ(Show(Cmd(c, "ACL SETUSER default resetkeys %s", "~/pub*").get()), "+OK");
    const struct {
        const char *request;
        std::string answer;
    } cases[] = {
        {"/pub\r\n", "open"},
        {"/priv\r\n", "iError: no content at the specified key\t(NULL)\t(NULL)\t0\r\n"
                      "iKeldo Gopher server\t(NULL)\t(NULL)\t0\r\n"},
    };
    for (const auto &k : cases) {
        auto raw = Raw();
        ASSERT_TRUE(raw);
        ASSERT_TRUE(raw->Send(k.request));
        EXPECT_TRUE(raw->Expect(k.answer)) << k.request;
        EXPECT_TRUE(raw->ExpectClosed()) << k.request;
    }
}

} // namespace
