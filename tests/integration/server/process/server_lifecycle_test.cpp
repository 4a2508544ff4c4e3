// The server's life through the shared harness: start from a configuration
// file, log to a file, stop on SIGTERM, start again in the same directory.

#include <gtest/gtest.h>

#include "support/files.h"
#include "support/server.h"

namespace {

using keldotest::FileExists;
using keldotest::ReadFile;

TEST(ServerLifecycle, StopRemovesPidFileAndSocketAndLogsTheEnd) {
    keldotest::ServerProcess server;
    keldotest::ServerOptions options;
    ASSERT_TRUE(server.Start(options));
    // The harness's directory is known only after the first start.
    std::string pidfile = server.path("keldo.pid");
    std::string sock = server.path("keldo.sock");
    ASSERT_TRUE(server.Stop());
    options.config = {"pidfile " + pidfile, "unixsocket " + sock, "save \"\""};
    ASSERT_TRUE(server.Start(options));

    // The port accepts as soon as it is bound; the last start line follows.
    std::string ready = "The server is now ready to accept connections at " + sock;
    std::string log;
    keldotest::WaitForFileText(server.path("keldo.log"), ready, keldotest::kWaitBound, &log);
    EXPECT_EQ(ReadFile(pidfile), std::to_string(server.pid()) + "\n");
    EXPECT_TRUE(FileExists(sock));
    EXPECT_NE(log.find("The server is now ready to accept connections at " + sock), std::string::npos) << log;

    ASSERT_TRUE(server.Stop());
    EXPECT_FALSE(FileExists(pidfile));
    EXPECT_FALSE(FileExists(sock));
    log = ReadFile(server.path("keldo.log"));
    EXPECT_NE(log.find(") Received SIGTERM scheduling shutdown...\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" # Keldo is now ready to exit, bye bye...\n"), std::string::npos) << log;
    // Both runs wrote to the same log file, which is opened for appending.
    size_t first = log.find("oO0OoO0OoO0Oo Keldo is starting oO0OoO0OoO0Oo");
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find("oO0OoO0OoO0Oo Keldo is starting oO0OoO0OoO0Oo", first + 1), std::string::npos);
}

TEST(ServerLifecycle, RestartInTheSameDirectory) {
    keldotest::ServerProcess server;
    ASSERT_TRUE(server.Start({}));
    pid_t first = server.pid();
    ASSERT_TRUE(server.Restart());
    EXPECT_NE(server.pid(), first);
    ASSERT_TRUE(server.Stop());
}

} // namespace

#include "support/fixture.h"

namespace {

class ServerConfigEffects : public keldotest::ServerTest {};

// Configuration that clients can observe: renamed and removed commands.
TEST_F(ServerConfigEffects, RenamedAndRemovedCommands) {
    ASSERT_TRUE(StartServer({"rename-command set myset", "rename-command flushall \"\"", "save \"\""}));
    auto c = Connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(keldotest::Show(Cmd(c, "MYSET %s %s", "k", "v").get()), "+OK");
    EXPECT_EQ(keldotest::Show(Cmd(c, "GET %s", "k").get()), "\"v\"");
    std::string set_reply = keldotest::Show(Cmd(c, "SET %s %s", "k", "w").get());
    EXPECT_EQ(set_reply.rfind("-ERR unknown command", 0), 0u) << set_reply;
    std::string flush_reply = keldotest::Show(Cmd(c, "FLUSHALL").get());
    EXPECT_EQ(flush_reply.rfind("-ERR unknown command", 0), 0u) << flush_reply;
}

} // namespace
