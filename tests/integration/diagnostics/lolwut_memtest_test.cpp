// LOLWUT over the wire and the memory tester as a process.
#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"
#include "support/server_run.h"

namespace {

class LolwutTest : public keldotest::ServerTest {
protected:
    // The body of the bulk reply to a raw request, or "" on any other reply.
    std::string bulk(keldotest::RawConnection &raw, const std::string &req) {
        if (!raw.Send(req)) return "";
        std::string header, body;
        if (!raw.ReadLine(&header) || header.empty() || header[0] != '$') return "!" + header;
        if (!raw.ReadExact(std::stoul(header.substr(1)) + 2, &body)) return "";
        return body.substr(0, body.size() - 2);
    }
};

std::string mbulk(std::initializer_list<std::string> args) {
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (auto &a : args) s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

TEST_F(LolwutTest, VersionsAndErrors) {
    ASSERT_TRUE(StartServer());
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // This server's own version has no drawing: the version line only.
    EXPECT_EQ(bulk(*raw, mbulk({"LOLWUT"})).rfind("Keldo ver. ", 0), 0u);
    for (const char *v : {"4", "7", "50"}) {
        std::string s = bulk(*raw, mbulk({"LOLWUT", "VERSION", v}));
        EXPECT_EQ(s.rfind("Keldo ver. ", 0), 0u) << v << ": " << s;
        EXPECT_EQ(s.find('\n'), s.size() - 1) << v;
    }
    EXPECT_EQ(bulk(*raw, mbulk({"lolwut", "version", "5", "1", "1", "1"})).substr(0, 5), "\xe2\xa0\x8b\n\n");

    // Version 6 with one row: the cells, then the credit text at once.
    std::string sky = bulk(*raw, mbulk({"LOLWUT", "VERSION", "6", "3", "1"}));
    std::string cells = sky.substr(0, sky.find('\n'));
    EXPECT_EQ(cells.size(), 3 * std::string("\33[0;97;107m \33[0m").size()) << sky;
    EXPECT_EQ(sky.substr(cells.size(), 2), "\nD");
    EXPECT_NE(sky.find("Keldo ver. "), std::string::npos);

    ASSERT_TRUE(raw->Send(mbulk({"LOLWUT", "VERSION", "x"})));
    EXPECT_TRUE(raw->Expect("-ERR value is not an integer or out of range\r\n"));
    ASSERT_TRUE(raw->Send(mbulk({"LOLWUT", "VERSION", "5", "10", "y"})));
    EXPECT_TRUE(raw->Expect("-ERR value is not an integer or out of range\r\n"));
    // The arguments the drawing hid are back in place for what follows.
    ASSERT_TRUE(raw->Send(mbulk({"PING"})));
    EXPECT_TRUE(raw->Expect("+PONG\r\n"));
}

TEST_F(LolwutTest, VerbatimTextInKwp3) {
    ASSERT_TRUE(StartServer());
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(mbulk({"HELLO", "3"})));
    std::string line;
    ASSERT_TRUE(raw->ReadLine(&line));
    ASSERT_EQ(line.substr(0, 1), "%");
    // Skip the HELLO map: ping after it and read up to the pong.
    ASSERT_TRUE(raw->Send(mbulk({"PING"})));
    while (line != "+PONG\r\n") ASSERT_TRUE(raw->ReadLine(&line));
    ASSERT_TRUE(raw->Send(mbulk({"LOLWUT", "VERSION", "7"})));
    std::string text = "txt:Keldo ver. ";
    ASSERT_TRUE(raw->ReadLine(&line));
    EXPECT_EQ(line[0], '=') << line;
    std::string body;
    ASSERT_TRUE(raw->ReadExact(std::stoul(line.substr(1)) + 2, &body));
    EXPECT_EQ(body.rfind(text, 0), 0u) << body;
}

// A client that never reads and goes over its output limit while a drawing
// is being replied is closed; describing it for the log must not trip over
// the arguments the drawing hides. The server carries on and exits cleanly.
TEST_F(LolwutTest, OutputLimitClosesANonReadingClientMidDrawing) {
    struct Case {
        const char *name;
        std::vector<std::string> prelude; // requests sent before the drawings
        std::string drawing;
    };
    const Case cases[] = {
        {"normal, skyline", {}, mbulk({"LOLWUT", "VERSION", "6", "100", "100"})},
        {"normal, squares", {}, mbulk({"LOLWUT", "VERSION", "5", "400", "20", "40"})},
        {"pubsub in KWP3",
         {mbulk({"HELLO", "3"}), mbulk({"SUBSCRIBE", "ch"})},
         mbulk({"LOLWUT", "VERSION", "6", "100", "100"})},
    };
    ASSERT_TRUE(StartServer(
        {"client-output-buffer-limit normal 1mb 0 0", "client-output-buffer-limit pubsub 1mb 0 0"}));
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        auto raw = Raw();
        ASSERT_TRUE(raw);
        std::string req;
        for (const std::string &p : k.prelude) req += p;
        // Pipelined in one write: the replies pile up before any is sent.
        for (int j = 0; j < 10; j++) req += k.drawing;
        ASSERT_TRUE(raw->Send(req));
        // Whatever was written before the close is dropped unread; then the
        // connection must be gone.
        raw->ReadAvailable(std::chrono::milliseconds(3000));
        EXPECT_TRUE(raw->ExpectClosed());
        auto c = Connect();
        ASSERT_TRUE(c);
        EXPECT_EQ(keldotest::Show(Cmd(c, "PING").get()), "+PONG");
    }
    EXPECT_NE(server().LogTail().find("for overcoming of output buffer limits"), std::string::npos);
}

TEST(MemtestProcess, OneMegabytePassesWithItsScreens) {
    servertest::TempDir dir;
    servertest::ServerRun run(dir, {"--test-memory", "1"});
    ASSERT_EQ(run.exitCode(60000), 0) << run.err();
    std::string out = run.out();
    auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t p = out.find(what); p != std::string::npos; p = out.find(what, p + 1)) n++;
        return n;
    };
    // 50 passes of 16 screens; a 20 x 80 screen (no terminal) begins with
    // 1440 dots and a whole step would print 1360 progress characters. The
    // addressing step of 1 MB advances every 65536 of its 262144 words, last
    // at 196608: three quarters of the screen.
    EXPECT_EQ(count("\33[H\33[2K"), 800u);
    EXPECT_EQ(count("Addressing test ["), 50u);
    EXPECT_EQ(count("Compare [50]"), 12u);
    EXPECT_NE(out.find(std::string(1440, '.')), std::string::npos);
    EXPECT_EQ(out.find(std::string(1441, '.')), std::string::npos);
    EXPECT_NE(out.find("Addressing test [1]\n" + std::string(1020, 'A') + "\33[H\33[2J"), std::string::npos);
    EXPECT_NE(out.find("\nYour memory passed this test.\n"), std::string::npos);
}

TEST(MemtestProcess, BadSizesGetTheUsage) {
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"--test-memory"}, {"--test-memory", "abc"}, {"--test-memory", "0"}, {"--test-memory", "-4"}}) {
        servertest::TempDir dir;
        servertest::ServerRun run(dir, args);
        EXPECT_EQ(run.exitCode(), 1) << args.size();
        EXPECT_NE(run.err().find("Please specify the amount of memory to test in megabytes.\n"
                                 "Example: ./keldo-server --test-memory 4096\n"),
                  std::string::npos)
            << run.err();
    }
}

} // namespace
