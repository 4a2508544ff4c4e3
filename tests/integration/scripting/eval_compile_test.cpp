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

// The compiler reads a reader's pieces whatever their sizes (pieces and
// sources of hundreds of KB, tokens split between reads); a nil or an empty
// piece ends the chunk, numbers are pieces of text, C functions are readers
// too, and a reader's error or wrong result is load's error (which, as every
// error inside the run, the run's error handler prefixes with a position).
TEST_F(ScriptCompileTest, ReadersHandOverPiecesOfAnySizeAndEndOnNilOrEmpty) {
    const std::string reader = "local parts, i = ARGV, 0 "
                               "local function reader() i = i + 1 return parts[i] end ";
    Check({
        {{"EVAL", reader + "return load(reader)()", "0", "return #'", std::string(200000, 'x'), "' + #'",
          std::string(70000, 'y'), "'"},
         ":270000"},
        {{"EVAL", "return loadstring('return ' .. string.rep('12345+', 50000) .. '0')()", "0"}, ":617250000"},
        {{"EVAL", reader + "return load(reader)()", "0", "return 1", "", "+ 1"}, ":1"},
        {{"EVAL", "local i = 0 return load(function() i = i + 1 return ({'return ', 42})[i] end)()", "0"},
         ":42"},
        {{"EVAL", "return {type(load(string.char)), type(load(coroutine.running)), load(string.char)()}",
          "0"},
         "[\"function\", \"function\"]"},
        {{"EVAL", "return select(2, load(function() return {} end))", "0"},
         "\"@user_script:1: user_script:1: reader function must return a string\""},
        {{"EVAL", "return select(2, load(function() error('boom') end))", "0"},
         "\"@user_script:1: user_script:1: boom\""},
    });
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

} // namespace
