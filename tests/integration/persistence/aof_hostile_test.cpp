// Commands an append-only file never holds, but a damaged or hostile one
// may: replaying them must neither block, crash, reload nor stop the loading
// server, and the records after them still load.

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

using Records = std::vector<std::vector<std::string>>;

TEST_F(AofHostileTest, ReplayedCommandsThatWouldBlockOrSyncAreHarmless) {
    struct Case {
        Records hostile;
        std::vector<std::pair<std::string, std::string>> keys; // key, GET reply
    } cases[] = {
        {{{"WAIT", "1", "0"}}, {}},
        {{{"PSYNC", "?", "-1"}}, {}},
        {{{"SYNC"}}, {}},
        {{{"WAIT", "5", "100"}}, {}},
        // Transactions replay as a live client's would: DISCARD ends the
        // transaction at once (it is never queued for EXEC to run); a
        // nested MULTI, a WATCH inside MULTI and an unpaired EXEC or
        // DISCARD fail without touching the queue.
        {{{"MULTI"}, {"SET", "k", "v"}, {"DISCARD"}, {"SET", "q", "w"}, {"EXEC"}},
         {{"k", "(nil)"}, {"q", "\"w\""}}},
        {{{"MULTI"}, {"SET", "k", "v"}, {"MULTI"}, {"WATCH", "k"}, {"SET", "q", "w"}, {"EXEC"}},
         {{"k", "\"v\""}, {"q", "\"w\""}}},
        {{{"EXEC"}, {"DISCARD"}, {"SET", "k", "v"}}, {{"k", "\"v\""}}},
        // Loading again (or restarting, or shutting down) from inside the
        // file being loaded does nothing.
        {{{"DEBUG", "RELOAD"}, {"DEBUG", "LOADAOF"}, {"SET", "k", "v"}}, {{"k", "\"v\""}}},
        {{{"MULTI"}, {"DEBUG", "LOADAOF"}, {"SET", "k", "v"}, {"EXEC"}}, {{"k", "\"v\""}}},
        {{{"DEBUG", "RESTART"}, {"SHUTDOWN", "NOSAVE"}, {"MULTI"}, {"SHUTDOWN"}, {"EXEC"}, {"SET", "k", "v"}},
         {{"k", "\"v\""}}},
    };
    const std::vector<std::string> config = {"appendonly yes", "save \"\""};
    ASSERT_TRUE(StartServer(config));
    for (const auto &c : cases) {
        std::string body, trace;
        for (const auto &r : c.hostile) {
            body += Record(r);
            trace += r[0] + (r.size() > 1 ? " " + r[1] : "") + "; ";
        }
        SCOPED_TRACE(trace);
        ASSERT_TRUE(server().Stop());
        keldotest::WriteFile(server().path("appendonly.aof"),
                             Record({"SET", "before", "1"}) + body + Record({"SET", "after", "2"}));
        ASSERT_TRUE(StartServer(config));
        auto conn = Connect();
        ASSERT_TRUE(conn);
        // Clients are served while the file loads: wait (bounded) for the end.
        EXPECT_TRUE(keldotest::WaitLoaded(conn.get()));
        EXPECT_EQ(Show(Cmd(conn, "GET before").get()), "\"1\"");
        EXPECT_EQ(Show(Cmd(conn, "GET after").get()), "\"2\"");
        for (const auto &kv : c.keys) EXPECT_EQ(Show(Cmd(conn, "GET %s", kv.first.c_str()).get()), kv.second);
        EXPECT_EQ(keldotest::InfoField(keldotest::ReplyText(Cmd(conn, "INFO replication")), "connected_slaves"),
                  0);
    }
}

} // namespace
