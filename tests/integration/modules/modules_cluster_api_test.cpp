// The module cluster functions on a server not in cluster mode: no node
// table, and messages cannot be sent.

#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"

namespace {

class ModuleClusterApiTest : public keldotest::ConnectedServerTest {};

} // namespace

TEST_F(ModuleClusterApiTest, OutsideClusterModeEveryQueryIsEmpty) {
    ASSERT_EQ(Run({"MODULE", "LOAD", std::string(KELDO_TEST_MODULES_DIR) + "/busmodule.so"}), "+OK");
    Check({
        {{"busmodule.send", "*", "1", "x"}, "-ERR send failed"},
        {{"busmodule.send", std::string(40, 'a'), "1", "x"}, "-ERR send failed"},
        {{"busmodule.myid"}, "(nil)"},
        {{"busmodule.nodes"}, "(nil)"},
        {{"busmodule.size"}, ":0"},
        {{"busmodule.info", std::string(40, 'a')}, "-ERR no such node"},
        {{"busmodule.received"}, "[]"},
    });
}
