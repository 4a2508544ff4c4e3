// CONFIG SET of options whose apply step fails at run time: the refusal text
// carries the apply step's reason and the previous value stays in force.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fixture.h"

using keldotest::Show;

namespace {

class ConfigSetApplyTest : public keldotest::ServerTest {};

// A loopback port held by a listening socket of this test; -1 on failure.
int holdLoopbackPort(int *fd_out) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == -1) return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = 0;
    socklen_t len = sizeof(sa);
    if (bind(fd, (sockaddr *)&sa, sizeof(sa)) == -1 || listen(fd, 1) == -1 ||
        getsockname(fd, (sockaddr *)&sa, &len) == -1) {
        close(fd);
        return -1;
    }
    *fd_out = fd;
    return ntohs(sa.sin_port);
}

TEST_F(ConfigSetApplyTest, PortThatCannotBeListenedOnKeepsTheOldPort) {
    ASSERT_TRUE(StartServer());
    int busy_fd = -1;
    int busy = holdLoopbackPort(&busy_fd);
    ASSERT_GT(busy, 0);
    auto c = Connect();
    std::string port = std::to_string(server().port());
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET port %d", busy).get()),
              "-ERR Invalid argument '" + std::to_string(busy) +
                  "' for CONFIG SET 'port' - Unable to listen on this port. Check server logs.");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET port").get()), "[\"port\", \"" + port + "\"]");
    // The old listener still accepts new clients.
    auto c2 = Connect();
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(Show(Cmd(c2, "PING").get()), "+PONG");
    close(busy_fd);
}

TEST_F(ConfigSetApplyTest, AppendonlyThatCannotOpenItsFileStaysOff) {
    ASSERT_TRUE(StartServer({"appendonly no"}));
    // A directory where the append-only file should go: opening it for
    // appending fails for every user, root included.
    ASSERT_EQ(mkdir(server().path("appendonly.aof").c_str(), 0755), 0);
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET appendonly yes").get()),
              "-ERR Invalid argument 'yes' for CONFIG SET 'appendonly' - Unable to turn on AOF. Check server "
              "logs.");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET appendonly").get()), "[\"appendonly\", \"no\"]");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "k", "v").get()), "+OK");
    rmdir(server().path("appendonly.aof").c_str());
}

} // namespace
