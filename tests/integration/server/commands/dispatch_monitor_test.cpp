// MONITOR against a running server: the OK, the line format of fed
// commands, redaction, and which commands are not fed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "support/files.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

class DispatchMonitorTest : public keldotest::ServerTest {};

TEST_F(DispatchMonitorTest, FeedsCommandsOfOtherClients) {
    ASSERT_TRUE(StartServer({"requirepass pw"}));
    auto mon = Raw();
    ASSERT_TRUE(mon);
    ASSERT_TRUE(mon->Send("*2\r\n$4\r\nAUTH\r\n$2\r\npw\r\n"));
    EXPECT_TRUE(mon->Expect("+OK\r\n"));
    ASSERT_TRUE(mon->Send("*1\r\n$7\r\nMONITOR\r\n"));
    EXPECT_TRUE(mon->Expect("+OK\r\n"));
    // A second MONITOR is ignored: no reply at all.
    ASSERT_TRUE(mon->Send("*1\r\n$7\r\nMONITOR\r\n"));

    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "AUTH pw").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "ECHO %s", "a \"b\"\n").get()), "\"a \\\"b\\\"\\n\"");
    // Admin and unknown commands are not fed; EVAL (no-monitor) is fed by
    // its own handler.
    Cmd(c, "CONFIG GET port");
    Cmd(c, "EVAL %s 0", "return 1");
    Cmd(c, "NOSUCH");
    EXPECT_EQ(Show(Cmd(c, "PING").get()), "+PONG");
    EXPECT_EQ(Show(Cmd(c, "SET k 123").get()), "+OK");
    // A command the server rewrites for propagation is shown as it came.
    EXPECT_EQ(Show(Cmd(c, "SET k2 v EX 100").get()), "+OK");

    std::string line;
    const std::regex prefix(R"(^\+[0-9]+\.[0-9]{6} \[0 127\.0\.0\.1:[0-9]+\] )");
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_TRUE(std::regex_search(line, prefix)) << line;
    // The password is redacted.
    EXPECT_NE(line.find("] \"AUTH\" \"(redacted)\"\r\n"), std::string::npos) << line;
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_NE(line.find("] \"ECHO\" \"a \\\"b\\\"\\n\"\r\n"), std::string::npos) << line;
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_NE(line.find("] \"EVAL\" \"return 1\" \"0\"\r\n"), std::string::npos) << line;
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_NE(line.find("] \"PING\"\r\n"), std::string::npos) << line;
    // The value is stored as an integer; the line still shows it quoted.
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_NE(line.find("] \"SET\" \"k\" \"123\"\r\n"), std::string::npos) << line;
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_NE(line.find("] \"SET\" \"k2\" \"v\" \"EX\" \"100\"\r\n"), std::string::npos) << line;
    EXPECT_EQ(mon->ReadAvailable(std::chrono::milliseconds(200)), "");
}

TEST_F(DispatchMonitorTest, UnixSocketClientsShowThePath) {
    // A short directory of its own (a socket path has little room), removed
    // however the test ends.
    keldotest::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string sock = dir.file("k.sock");
    ASSERT_TRUE(StartServer({"unixsocket " + sock}));

    auto mon = Raw();
    ASSERT_TRUE(mon);
    ASSERT_TRUE(mon->Send("MONITOR\r\n"));
    EXPECT_TRUE(mon->Expect("+OK\r\n"));

    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", sock.c_str());
    ASSERT_EQ(connect(fd, (sockaddr *)&sa, sizeof(sa)), 0);
    const char req[] = "*2\r\n$4\r\nECHO\r\n$1\r\nx\r\n";
    ASSERT_EQ(write(fd, req, sizeof(req) - 1), (ssize_t)(sizeof(req) - 1));

    std::string line;
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_NE(line.find(" [0 unix:" + sock + "] \"ECHO\" \"x\"\r\n"), std::string::npos) << line;
    close(fd);
    ASSERT_TRUE(server().Stop());
}

} // namespace
