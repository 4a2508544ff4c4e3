// Writes whose AOF replay must rebuild exactly what the master holds: each
// case runs its commands, reads the probes, replays the file with DEBUG
// LOADAOF, rewrites it (as commands) and replays that, reading the probes
// after each replay; every reply must be the same.

#include <chrono>
#include <string>
#include <vector>

#include "support/fixture.h"

using keldotest::Show;

namespace {

// The stream's last id.
const char *kLastId = "local r = keldo.call('XINFO', 'STREAM', KEYS[1]) "
                      "for i = 1, #r, 2 do if r[i] == 'last-generated-id' then return r[i + 1] end end";

struct ReplayCase {
    const char *name;
    std::vector<std::vector<std::string>> writes;
    std::vector<std::vector<std::string>> probes;
};

const std::vector<ReplayCase> kCases = {
    {"a stream never written to keeps the last id 0-0",
     {{"XGROUP", "CREATE", "e", "g", "$", "MKSTREAM"},
      {"XGROUP", "CREATE", "e2", "x", "$", "MKSTREAM"},
      {"XGROUP", "CREATE", "e3", "g", "$", "MKSTREAM"},
      {"XGROUP", "DESTROY", "e3", "g"}},
     {{"EVAL", kLastId, "1", "e"},
      {"EVAL", kLastId, "1", "e2"},
      {"EVAL", kLastId, "1", "e3"},
      {"XINFO", "GROUPS", "e2"},
      {"XINFO", "GROUPS", "e3"}}},
};

void WaitRewriteDone(const keldotest::ContextPtr &c) {
    EXPECT_TRUE(keldotest::WaitRewriteDone(c.get())) << "the rewrite did not end";
}

class AofReplayTest : public keldotest::ServerTest {};

TEST_F(AofReplayTest, ReplayRebuildsWhatTheWritesDid) {
    ASSERT_TRUE(StartServer({"appendonly yes", "aof-use-ksf-preamble no", "save \"\""}));
    auto c = Connect();
    ASSERT_TRUE(c);
    for (const ReplayCase &tc : kCases) {
        SCOPED_TRACE(tc.name);
        EXPECT_EQ(Show(Cmd(c, "FLUSHALL").get()), "+OK");
        for (const auto &w : tc.writes) {
            std::string reply = Show(keldotest::CommandArgv(c.get(), w).get());
            EXPECT_NE(reply.rfind("-", 0), 0u) << w[0] << ": " << reply;
        }
        std::vector<std::string> before;
        for (const auto &p : tc.probes) before.push_back(Show(keldotest::CommandArgv(c.get(), p).get()));
        for (std::string step : {"replay", "rewrite"}) {
            if (step == "rewrite") {
                EXPECT_EQ(Show(Cmd(c, "BGREWRITEAOF").get()),
                          "+Background append only file rewriting started");
                WaitRewriteDone(c);
            }
            EXPECT_EQ(Show(Cmd(c, "DEBUG LOADAOF").get()), "+OK");
            for (size_t j = 0; j < tc.probes.size(); j++)
                EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), tc.probes[j]).get()), before[j])
                    << step << ": " << tc.probes[j][0];
        }
    }
}

} // namespace
