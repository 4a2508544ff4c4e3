// Bit commands on the server state: WRONGTYPE for every command on a
// non-string value (BITOP storing nothing then), and the change counts and
// events each write leaves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/types/bits_command_fixture.h"

namespace {

class BitopsCommandTest : public keldotest::BitsCommandTest {};

const std::string kWrongType = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";

TEST_F(BitopsCommandTest, WrongTypeIsRefusedEverywhere) {
    Store("list", createQuicklistObject());
    const std::vector<Strings> cmds = {
        {"SETBIT", "list", "0", "1"},
        {"GETBIT", "list", "0"},
        {"BITCOUNT", "list"},
        {"BITPOS", "list", "1"},
        {"BITFIELD", "list", "GET", "u8", "0"},
        {"BITFIELD", "list", "SET", "u8", "0", "1"},
        {"BITFIELD_RO", "list", "GET", "u8", "0"},
    };
    for (const Strings &cmd : cmds) {
        EXPECT_EQ(Run(cmd), kWrongType) << cmd[0];
        EXPECT_EQ(dirty_, 0) << cmd[0];
    }
    Run({"SET", "s", "abc"});
    Run({"SET", "dst", "keep"});
    EXPECT_EQ(Run({"BITOP", "AND", "dst", "s", "list"}), kWrongType);
    EXPECT_EQ(Bytes("dst"), "keep");
    EXPECT_EQ(dirty_, 0);
}

TEST_F(BitopsCommandTest, ChangeCountsAndEvents) {
    struct Case {
        Strings cmd;
        long long dirty;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {{"SETBIT", "k", "3", "1"}, 1, {"setbit:k"}},
        // An unchanged bit still counts.
        {{"SETBIT", "k", "3", "1"}, 1, {"setbit:k"}},
        {{"BITFIELD", "k", "GET", "u8", "0"}, 0, {}},
        {{"BITFIELD", "k", "SET", "u8", "0", "1", "INCRBY", "u8", "0", "1", "GET", "u8", "0"},
         2,
         {"setbit:k"}},
        // A failed SET counts as a change too.
        {{"BITFIELD", "k", "OVERFLOW", "FAIL", "SET", "i8", "0", "200"}, 1, {"setbit:k"}},
        {{"BITOP", "NOT", "d", "k"}, 1, {"set:d"}},
        {{"BITOP", "AND", "d", "nothing"}, 1, {"keymiss:nothing", "del:d"}},
        {{"BITOP", "AND", "d", "nothing"}, 0, {"keymiss:nothing"}},
    };
    for (const Case &k : cases) {
        events().clear();
        std::string reply = Run(k.cmd);
        EXPECT_NE(reply.substr(0, 1), "-") << k.cmd[0] << ": " << reply;
        EXPECT_EQ(dirty_, k.dirty) << k.cmd[0];
        EXPECT_EQ(events(), k.events) << k.cmd[0];
    }
}

TEST_F(BitopsCommandTest, WritesUnshareSharedIntegers) {
    // "5" is a shared integer object; SETBIT must write a private copy.
    Run({"SET", "k", "5"});
    robj *before = Lookup("k");
    ASSERT_EQ(before->encoding, (unsigned)OBJ_ENCODING_INT);
    Run({"SETBIT", "k", "7", "0"});
    EXPECT_EQ(Bytes("k"), "4");
    EXPECT_EQ(Lookup("k")->encoding, (unsigned)OBJ_ENCODING_RAW);
    EXPECT_EQ(Text(shared.integers[5]), "5");
}

} // namespace
