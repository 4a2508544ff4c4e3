// Scripts whose single steps are slow: one instruction or one library call
// that costs time in proportion to its operands (or, compiling what a reader
// returns, never ends), or a result whose error and status texts are long.
// However few steps such a script takes, once it is past lua-time-limit
// every other client gets BUSY within the limit plus a second, and SCRIPT
// KILL ends it at once. These tests measure time: they run
// the release server when there is a current one (TimingServerBinary).

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ostream>
#include <string>

#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

const std::string kBusyLine =
    "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n";
// lua-time-limit 100 plus a second.
const milliseconds kBound(1100);
// The script logs this line when its slow steps begin.
const std::string kMarker = "slow steps begin";

// Each shape sets up cheaply, logs the marker, then runs slow steps that
// would keep it busy for a quarter of a minute or more: without the watcher
// no hook ran among them and other clients waited seconds for any reply.
struct SlowShape {
    const char *name;
    std::string setup;
    std::string steps;
};

void PrintTo(const SlowShape &shape, std::ostream *os) { *os << shape.name; }

class ScriptSlowStepsTest : public keldotest::ServerTest, public ::testing::WithParamInterface<SlowShape> {};

TEST_P(ScriptSlowStepsTest, BusyWithinTheLimitAndKillAtOnce) {
    keldotest::ServerOptions options;
    options.binary = keldotest::TimingServerBinary();
    options.config = {"lua-time-limit 100", "save \"\""};
    ASSERT_TRUE(StartServer(options));
    auto runner = Raw();
    auto other = Raw();
    ASSERT_TRUE(runner && other);
    const std::string body =
        GetParam().setup + " keldo.log(keldo.LOG_WARNING, '" + kMarker + "') " + GetParam().steps;
    ASSERT_TRUE(runner->Send(keldotest::EncodeCommand({"EVAL", body, "0"})));
    ASSERT_TRUE(keldotest::WaitForFileText(server().path("keldo.log"), kMarker, milliseconds(60000)));

    // For a second of slow steps, every PING gets BUSY within the bound.
    auto waited_too_long = [&](const std::string &what) {
        ADD_FAILURE() << what << " got no reply within " << kBound.count() << " ms";
        server().KillAndWait(SIGKILL); // the script would go on for long
    };
    std::string line;
    for (auto end = steady_clock::now() + milliseconds(1000); steady_clock::now() < end;) {
        ASSERT_TRUE(other->Send(keldotest::EncodeCommand({"PING"})));
        if (!other->ReadLine(&line, kBound)) return waited_too_long("PING");
        ASSERT_EQ(line, kBusyLine);
    }
    ASSERT_TRUE(other->Send(keldotest::EncodeCommand({"SCRIPT", "KILL"})));
    if (!other->ReadLine(&line, kBound)) return waited_too_long("SCRIPT KILL");
    EXPECT_EQ(line, "+OK\r\n");
    if (!runner->ReadLine(&line, kBound)) return waited_too_long("the killed EVAL");
    EXPECT_EQ(line.rfind("-ERR Error running script (call to f_", 0), 0u) << line;
    EXPECT_NE(line.find("Script killed by user with SCRIPT KILL..."), std::string::npos) << line;
    ASSERT_TRUE(other->Send(keldotest::EncodeCommand({"PING"})));
    EXPECT_TRUE(other->Expect("+PONG\r\n"));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, ScriptSlowStepsTest,
    ::testing::Values(
        // `<` compares the 16 MB strings byte by byte.
        SlowShape{"LongStringCompare", "local a = string.rep('x', 2^24) local n = 0",
                  "for i = 1, 30000 do if a < a then n = n + 1 end end return n"},
        // Arithmetic converts the 16 MB string to a number each time.
        SlowShape{"LongStringArithmetic", "local a = string.rep(' ', 2^24) .. '1' local n = 0",
                  "for i = 1, 3000 do n = n + (a + 0) end return n"},
        // next scans the whole empty array part on each call.
        SlowShape{
            "NextOverAnEmptyArray",
            "local t = {} for i = 1, 2^22 do t[i] = true end for i = 1, 2^22 do t[i] = nil end local n = 0",
            "for i = 1, 6000 do if next(t) == nil then n = n + 1 end end return n"},
        // Compiling 32 MB of source is one call.
        SlowShape{"LongSourceCompiles", "local s = string.rep('x = 1 ', 2^22) local n = 0",
                  "for i = 1, 100 do if loadstring(s) then n = n + 1 end end return n"},
        // A reader that is a C function runs no instruction, and the numbers
        // it returns make one numeral that never ends.
        SlowShape{"GcinfoReader", "", "return load(gcinfo)"},
        SlowShape{"CollectgarbageReader", "", "return load(collectgarbage)"},
        SlowShape{"CjsonSettingReader", "", "return load(cjson.encode_max_depth)"},
        // Hashing 128 MB is one call.
        SlowShape{"LongHashes", "local a = string.rep('a', 2^27) local n = 0",
                  "for i = 1, 200 do n = n + #keldo.sha1hex(a) end return n"},
        // Each full collection of a million tables is one call.
        SlowShape{"FullCollections", "local t = {} for i = 1, 1000000 do t[i] = {} end local n = 0",
                  "for i = 1, 1000 do collectgarbage('collect') n = n + 1 end return n"},
        // The conversion copies and scans each 1 MB error text.
        SlowShape{"LongErrorTexts",
                  "local e = {err = string.rep('\\n', 1048576)} local t = {} for i = 1, 2000 do t[i] = e end",
                  "return t"},
        // ... and each 1 MB status text.
        SlowShape{"LongStatusTexts",
                  "local e = {ok = string.rep('x', 1048576)} local t = {} for i = 1, 1000 do t[i] = e end",
                  "return t"}),
    [](const ::testing::TestParamInfo<SlowShape> &info) { return std::string(info.param.name); });

} // namespace
