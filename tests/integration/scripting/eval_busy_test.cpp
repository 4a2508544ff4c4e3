// Scripts that run past lua-time-limit: other clients get BUSY (only SCRIPT
// KILL and the listed exceptions pass), SCRIPT KILL ends a script that has
// not written, also one that catches errors with pcall, and refuses one
// that wrote; the server serves normally again afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using std::chrono::milliseconds;

const char *kBusy = "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.";

std::string Req(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class ScriptBusyTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer({"lua-time-limit 100"}));
        c_ = Connect();
        ASSERT_TRUE(c_);
    }

    std::string Run(const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(c_.get(), args).get());
    }

    // Starts a script on its own connection and waits (bounded) until the
    // server answers BUSY.
    std::unique_ptr<keldotest::RawConnection> StartBusy(const std::string &body) {
        auto runner = Raw();
        if (!runner || !runner->Send(Req({"EVAL", body, "0"}))) return nullptr;
        for (int i = 0; i < 500; i++) {
            if (Run({"PING"}) == kBusy) return runner;
            std::this_thread::sleep_for(milliseconds(10));
        }
        ADD_FAILURE() << "the script never became busy";
        return nullptr;
    }

    // The error reply the runner receives, as one line.
    static std::string ReadReply(keldotest::RawConnection *runner) {
        std::string line;
        EXPECT_TRUE(runner->ReadLine(&line, milliseconds(10000)));
        return line;
    }

    keldotest::ContextPtr c_;
};

TEST_F(ScriptBusyTest, KillEndsALoopingScript) {
    auto runner = StartBusy("while true do end");
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"GET", "k"}), kBusy);
    EXPECT_EQ(Run({"SCRIPT", "EXISTS", "x"}), kBusy);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
    EXPECT_EQ(ReadReply(runner.get()), "-ERR Error running script (call to "
                                       "f_694a5fe1ddb97a4c6a1bf299d9537c7d3d0f84e7): @user_script:1: Script "
                                       "killed by user with SCRIPT KILL...\r\n");
    EXPECT_EQ(Run({"PING"}), "+PONG");
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "-NOTBUSY No scripts in execution right now.");
    // The runner's connection works on.
    ASSERT_TRUE(runner->Send(Req({"PING"})));
    EXPECT_TRUE(runner->Expect("+PONG\r\n"));
}

TEST_F(ScriptBusyTest, KillReachesALoopThatCatchesErrors) {
    auto runner = StartBusy("local i = 0\n"
                            "while true do\n"
                            "  pcall(function() while true do i = i + 1 end end)\n"
                            "end\n");
    ASSERT_TRUE(runner);
    EXPECT_EQ(Run({"SCRIPT", "KILL"}), "+OK");
    std::string reply = ReadReply(runner.get());
    EXPECT_NE(reply.find("Script killed by user with SCRIPT KILL..."), std::string::npos) << reply;
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

TEST_F(ScriptBusyTest, AScriptThatWroteCannotBeKilled) {
    // Busy for one to two seconds of the server clock, after a write.
    auto runner = StartBusy("keldo.call('SET', 'x', '1')\n"
                            "local t0 = tonumber(keldo.call('TIME')[1])\n"
                            "while tonumber(keldo.call('TIME')[1]) < t0 + 2 do end\n"
                            "return 7\n");
    ASSERT_TRUE(runner);
    EXPECT_EQ(
        Run({"SCRIPT", "KILL"}),
        "-UNKILLABLE Sorry the script already executed write commands against the dataset. You can either "
        "wait the script termination or kill the server in a hard way using the SHUTDOWN NOSAVE command.");
    EXPECT_EQ(Run({"GET", "x"}), kBusy);
    EXPECT_EQ(ReadReply(runner.get()), ":7\r\n");
    EXPECT_EQ(Run({"GET", "x"}), "\"1\"");
}

} // namespace
