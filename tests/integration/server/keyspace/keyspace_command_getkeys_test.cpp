// COMMAND GETKEYS end to end for the key triple and every key-extraction
// procedure of the command table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::Show;

// Asks the server which arguments of a command are keys and compares the rendered answer with a
// fixed string. The single test connects once and walks a table of commands, sending each one as
// arguments of COMMAND GETKEYS, so the listed commands are only parsed for keys and need no data
// in the keyspace.
class GetKeysTest : public keldotest::ServerTest {};

TEST_F(GetKeysTest, EveryExtractionProcedure) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    ASSERT_TRUE(c);
    struct Case {
        std::vector<std::string> command;
        std::string keys;
    };
    // Expected order is the order the server reports, not argument order: ZUNIONSTORE lists dst
    // after its sources. With two STORE options SORT reports only d2, and the BY pattern is left
    // out. XREAD splits what follows STREAMS in half, so s1 s2 0 0 gives two keys while three
    // arguments fail.
    std::vector<Case> cases = {
        {{"GET", "k"}, "[\"k\"]"},
        {{"MSET", "a", "1", "b", "2"}, "[\"a\", \"b\"]"},
        {{"EVAL", "return 1", "2", "k1", "k2", "arg"}, "[\"k1\", \"k2\"]"},
        {{"EVALSHA", "abc", "1", "k1", "arg"}, "[\"k1\"]"},
        {{"SORT", "src", "BY", "w_*", "STORE", "dst"}, "[\"src\", \"dst\"]"},
        {{"SORT", "src", "STORE", "d1", "STORE", "d2"}, "[\"src\", \"d2\"]"},
        {{"MIGRATE", "127.0.0.1", "1", "", "0", "10", "REPLACE", "KEYS", "x", "y", "z"},
         "[\"x\", \"y\", \"z\"]"},
        {{"MIGRATE", "127.0.0.1", "1", "k", "0", "10"}, "[\"k\"]"},
        {{"XREAD", "COUNT", "2", "STREAMS", "s1", "s2", "0", "0"}, "[\"s1\", \"s2\"]"},
        {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "s1", ">"}, "[\"s1\"]"},
        {{"ZUNIONSTORE", "dst", "2", "z1", "z2", "WEIGHTS", "1", "2"}, "[\"z1\", \"z2\", \"dst\"]"},
        {{"ZINTER", "2", "z1", "z2"}, "[\"z1\", \"z2\"]"},
        {{"GEORADIUS", "g", "0", "0", "10", "km", "STORE", "dst"}, "[\"g\", \"dst\"]"},
        {{"GEORADIUSBYMEMBER", "g", "m", "10", "km", "STOREDIST", "dst"}, "[\"g\", \"dst\"]"},
        {{"STRALGO", "LCS", "KEYS", "a", "b"}, "[\"a\", \"b\"]"},
        {{"MEMORY", "USAGE", "k"}, "[\"k\"]"},
        // Malformed calls give no keys.
        {{"EVAL", "return 1", "3", "k1"}, "-ERR Invalid arguments specified for command"},
        {{"XREAD", "STREAMS", "s1", "s2", "0"}, "-ERR Invalid arguments specified for command"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args{"COMMAND", "GETKEYS"};
        args.insert(args.end(), k.command.begin(), k.command.end());
        // A mismatch is not fatal, so the remaining cases still run; the command name tells which
        // row failed.
        EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), args).get()), k.keys) << k.command[0];
    }
}

} // namespace
