// SORT on the server state: the key access its patterns need, what STORE
// counts, announces and propagates, and WRONGTYPE.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/acl/acl.h"
#include "unit/types/bits_command_fixture.h"

namespace {

// Runs SORT as a command through the fixture and compares the raw protocol reply, the announced
// events, the dirty count and the arguments left for propagation. One test limits the client's
// user to a single key, one stores results, and one turns cluster mode on. The user and the
// cluster flag outlive a single command, so the tests that set them also put them back.
class SortCommandTest : public keldotest::BitsCommandTest {
protected:
    void TearDown() override {
        // A failing ASSERT returns before the test resets the user, so it is cleared here, ahead
        // of the base tear-down.
        c_->user = NULL;
        keldotest::BitsCommandTest::TearDown();
    }
};

TEST_F(SortCommandTest, SortPatternsNeedEveryKey) {
    Run({"RPUSH", "l", "b", "a"});
    Run({"SET", "w_a", "1"});
    if (!Users) ACLInit();
    user *u = ACLCreateUnlinkedUser();
    // This user may touch the key l and nothing else. A pattern with * names keys that depend on
    // the list's data, so it is refused until allkeys is granted.
    ASSERT_EQ(ACLSetUser(u, "~l", -1), C_OK);
    c_->user = u;
    const std::string by = "-ERR BY option of SORT denied due to insufficient ACL permissions.\r\n";
    const std::string get = "-ERR GET option of SORT denied due to insufficient ACL permissions.\r\n";
    EXPECT_EQ(Run({"SORT", "l", "BY", "w_*"}), by);
    EXPECT_EQ(Run({"SORT", "l", "ALPHA", "GET", "w_*"}), get);
    EXPECT_EQ(Run({"SORT", "l", "ALPHA", "GET", "#", "GET", "w_*->f"}), get);
    // Patterns that read no key stay allowed.
    EXPECT_EQ(Run({"SORT", "l", "BY", "nosort"}), "*2\r\n$1\r\nb\r\n$1\r\na\r\n");
    EXPECT_EQ(Run({"SORT", "l", "ALPHA", "GET", "#"}), "*2\r\n$1\r\na\r\n$1\r\nb\r\n");
    // Without a * there is nothing to substitute, so GET yields a null for each of the two
    // elements.
    EXPECT_EQ(Run({"SORT", "l", "ALPHA", "GET", "fixed"}), "*2\r\n$-1\r\n$-1\r\n");
    ASSERT_EQ(ACLSetUser(u, "allkeys", -1), C_OK);
    // w_b does not exist and weighs 0, w_a weighs 1, so b comes before a; GET then gives a null
    // for b and 1 for a.
    EXPECT_EQ(Run({"SORT", "l", "BY", "w_*", "GET", "w_*"}), "*2\r\n$-1\r\n$1\r\n1\r\n");
    c_->user = NULL;
    ACLFreeUser(u);
}

TEST_F(SortCommandTest, SortStoreCountsAndWrongType) {
    Store("str", createStringObject("x", 1));
    EXPECT_EQ(Run({"SORT", "str"}), "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    Run({"RPUSH", "l", "3", "1", "2"});
    events().clear();
    EXPECT_EQ(Run({"SORT", "l", "STORE", "d"}), ":3\r\n");
    EXPECT_EQ(dirty_, 3);
    EXPECT_EQ(events(), std::vector<std::string>({"sortstore:d"}));
    EXPECT_EQ(argv_, Strings({"SORT", "l", "STORE", "d"}));
    events().clear();
    EXPECT_EQ(Run({"SORT", "nothing", "STORE", "d"}), ":0\r\n");
    // An empty result deletes d, which counts as one change and is announced as del instead of
    // sortstore.
    EXPECT_EQ(dirty_, 1);
    EXPECT_EQ(events(), std::vector<std::string>({"del:d"}));
}

TEST_F(SortCommandTest, ClusterModeRefusesPatternsThatReadOtherKeys) {
    Run({"RPUSH", "l", "b", "a"});
    server.cluster_enabled = 1;
    const std::string by = "-ERR BY option of SORT denied in Cluster mode.\r\n";
    const std::string get = "-ERR GET option of SORT denied in Cluster mode.\r\n";
    // GET # is refused here although it reads no key, unlike under the ACL rules above.
    struct Case {
        Strings command;
        std::string reply;
    } cases[] = {
        {{"SORT", "l", "BY", "w_*"}, by},
        {{"SORT", "l", "BY", "h_*->f", "STORE", "d"}, by},
        {{"SORT", "l", "ALPHA", "GET", "x_*"}, get},
        {{"SORT", "l", "ALPHA", "GET", "#"}, get},
        // A pattern without "*" reads no key: no sorting, allowed.
        {{"SORT", "l", "BY", "nosort"}, "*2\r\n$1\r\nb\r\n$1\r\na\r\n"},
        {{"SORT", "l", "ALPHA"}, "*2\r\n$1\r\na\r\n$1\r\nb\r\n"},
    };
    for (const Case &k : cases) EXPECT_EQ(Run(k.command), k.reply) << k.command[3];
    // The refused STORE case must not have created its destination.
    EXPECT_EQ(Lookup("d"), nullptr);
    // EXPECT does not leave the test, so this reset is reached even when a case fails.
    server.cluster_enabled = 0;
}

} // namespace
