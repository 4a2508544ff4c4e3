// Scripts that hand the interpreter's C library more than it can take get
// an error reply: a pattern nested deeper than the matcher's bound (which
// used to overflow the main thread's stack and kill the server) and a
// table.insert far below position 1 (two billion moves) or beyond an int.
// The server, its own process, answers on and exits cleanly on SIGTERM at
// the end.

#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"

namespace {

class ScriptLimitsTest : public keldotest::ConnectedServerTest {
protected:
    // The reply to EVAL of body ends with the script's error at line 1.
    void ExpectError(const std::string &body, const std::string &error) {
        std::string reply = Run({"EVAL", body, "0"});
        std::string end = "): @user_script:1: user_script:1: " + error;
        EXPECT_EQ(reply.rfind("-ERR Error running script (call to f_", 0), 0u) << body << " -> " << reply;
        EXPECT_TRUE(reply.size() > end.size() && reply.compare(reply.size() - end.size(), end.size(), end) == 0)
            << body << " -> " << reply;
        EXPECT_EQ(Run({"PING"}), "+PONG") << body;
    }
};

TEST_F(ScriptLimitsTest, DeepPatternsGetAnError) {
    for (const char *body : {
             "return #(string.match(string.rep('a', 1000000), string.rep('a?', 1000000)) or '')",
             "return string.gsub(string.rep('a', 1000000), string.rep('a?', 1000000), 'x')",
             "return string.find(string.rep('a', 500000), string.rep('a?', 500000))",
         }) {
        ExpectError(body, "pattern too complex");
    }
    EXPECT_EQ(Run({"EVAL", "return #string.match(string.rep('a', 4000), string.rep('a?', 4000))", "0"}), ":4000");
}

TEST_F(ScriptLimitsTest, TableInsertFarBelowTheFirstPositionGetsAnError) {
    ExpectError("return table.insert({}, -2^31, 'x')", "bad argument #2 to 'insert' (position out of bounds)");
}

// 2^32 + 2 was taken modulo 2^32: the element went in at position 2.
TEST_F(ScriptLimitsTest, PositionsBeyondAnIntGetAnError) {
    for (const char *body : {"local t = {1} table.insert(t, 4294967298, 'x') return #t",
                             "local t = {1} table.insert(t, 2^70, 'x') return #t"}) {
        ExpectError(body, "bad argument #2 to 'insert' (position out of bounds)");
    }
}

} // namespace
