// STRALGO LCS with KEYS naming a value of another type.

#include <gtest/gtest.h>

#include "unit/types/bits_command_fixture.h"

namespace {

// Checks that STRALGO LCS with KEYS refuses a list value in either position, even beside an absent
// key, changes nothing, and returns the whole string when a key is compared with itself.
class LcsKeysTest : public keldotest::BitsCommandTest {};

TEST_F(LcsKeysTest, KeysMustHoldStrings) {
    Store("list", createQuicklistObject());
    Run({"SET", "s", "abc"});
    const std::string err = "-ERR The specified keys must contain string values\r\n";
    EXPECT_EQ(Run({"STRALGO", "LCS", "KEYS", "s", "list"}), err);
    EXPECT_EQ(Run({"STRALGO", "LCS", "KEYS", "list", "missing"}), err);
    EXPECT_EQ(Run({"STRALGO", "LCS", "KEYS", "s", "s"}), "$3\r\nabc\r\n");
    EXPECT_EQ(dirty_, 0);
}

} // namespace
