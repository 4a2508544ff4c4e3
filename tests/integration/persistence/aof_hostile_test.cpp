// Commands an append-only file never holds, but a damaged or hostile one
// may: replaying them must neither block nor crash the loading server, and
// the records after them still load.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

std::string Record(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class AofHostileTest : public keldotest::ServerTest {};

TEST_F(AofHostileTest, ReplayedCommandsThatWouldBlockOrSyncAreHarmless) {
    const std::vector<std::vector<std::string>> cases = {
        {"WAIT", "1", "0"}, {"PSYNC", "?", "-1"}, {"SYNC"}, {"WAIT", "5", "100"}};
    const std::vector<std::string> config = {"appendonly yes", "save \"\""};
    ASSERT_TRUE(StartServer(config));
    for (const auto &hostile : cases) {
        SCOPED_TRACE(hostile[0] + " " + (hostile.size() > 1 ? hostile[1] : ""));
        ASSERT_TRUE(server().Stop());
        keldotest::WriteFile(server().path("appendonly.aof"), Record({"SET", "before", "1"}) +
                                                                  Record(hostile) +
                                                                  Record({"SET", "after", "2"}));
        ASSERT_TRUE(StartServer(config));
        auto c = Connect();
        ASSERT_TRUE(c);
        // Clients are served while the file loads: wait (bounded) for the end.
        for (int j = 0; j < 500 && Show(Cmd(c, "PING").get()).rfind("-LOADING", 0) == 0; j++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(Show(Cmd(c, "GET before").get()), "\"1\"");
        EXPECT_EQ(Show(Cmd(c, "GET after").get()), "\"2\"");
        EXPECT_EQ(keldotest::InfoField(keldotest::ReplyText(Cmd(c, "INFO replication")), "connected_slaves"),
                  0);
    }
}

} // namespace
