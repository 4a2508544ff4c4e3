// Scripts that compile code with load and a reader function: the reader is
// script code, run while the compiler is half-way through a chunk, and a
// full collection inside it must free nothing the compiler still uses. The
// server, its own process, answers, serves on and exits cleanly on SIGTERM
// at the end (the ASan build ends the process on any use of freed memory).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

class ScriptCompileTest : public keldotest::ConnectedServerTest {};

TEST_F(ScriptCompileTest, CollectionsInsideTheReaderFreeNothingTheCompilerUses) {
    // Hands out ARGV one per call, each after a full collection.
    const std::string reader = "local parts, i = ARGV, 0 "
                               "local function reader() collectgarbage() i = i + 1 return parts[i] end ";
    for (const Case &c : std::vector<Case>{
             // The default chunk name, "=(load)", is made by the compiler.
             {{"EVAL",
               "local f = load(function() collectgarbage() return nil end) collectgarbage() collectgarbage() "
               "return type(f)",
               "0"},
              "\"function\""},
             {{"EVAL",
               "local f = load(function() collectgarbage() return nil end) collectgarbage() collectgarbage() "
               "return #string.dump(f)",
               "0"},
              ":72"},
             // Names, string constants and nested functions split over reads.
             {{"EVAL", reader + "local f = load(reader) collectgarbage() return f()", "0", "local function g(a, b) ",
               "local s = 'x' .. a ", "return s .. b end ", "return g('y', 'z')"},
              "\"xyz\""},
             {{"EVAL", reader + "local f = load(reader) collectgarbage() return f()", "0", "local t = {na",
               "me = 'v', [1] = function() return 'w' end} ", "return t.name .. t[1]()", ""},
              "\"vw\""},
         }) {
        for (int round = 0; round < 3; round++) Check({c});
    }
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

} // namespace
