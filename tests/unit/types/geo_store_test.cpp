// The geo commands on the server state: what GEOADD propagates, WRONGTYPE,
// the change counts and events of the stores, and scores no geohash
// produces.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unit/types/bits_command_fixture.h"

namespace {

// Run overwrites dirty_ and argv_ on each call, while events() keeps growing until a test clears
// it, so checks on a command follow it directly.
class GeoCommandTest : public keldotest::BitsCommandTest {};

TEST_F(GeoCommandTest, GeoaddPropagatesAsZadd) {
    EXPECT_EQ(Run({"GEOADD", "k", "ch", "2.5", "48.5", "p", "0", "0", "q"}), ":2\r\n");
    // The option stays in front and each coordinate pair becomes one score: 0, 0 gives 2^51 + 2^50
    // = 3377699720527872.
    EXPECT_EQ(argv_, Strings({"zadd", "k", "ch", "3663776078704214", "p", "3377699720527872", "q"}));
    EXPECT_EQ(Run({"GEOADD", "k", "1", "86", "r"}),
              "-ERR invalid longitude,latitude pair 1.000000,86.000000\r\n");
    EXPECT_EQ(dirty_, 0);
    Store("str", createStringObject("x", 1));
    const std::string wrongtype = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
    for (const Strings &cmd :
         std::vector<Strings>{{"GEOPOS", "str", "a"},
                              {"GEOHASH", "str", "a"},
                              {"GEODIST", "str", "a", "b"},
                              {"GEOSEARCH", "str", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "m"},
                              {"GEORADIUS", "str", "0", "0", "1", "m"}}) {
        EXPECT_EQ(Run(cmd), wrongtype) << cmd[0];
    }
}

TEST_F(GeoCommandTest, StoredSearchesCountAndAnnounce) {
    // 0.001 degrees of latitude is about 111 m, so both members lie within the 1 km searched
    // below.
    Run({"GEOADD", "k", "0", "0", "a", "0", "0.001", "b"});
    events().clear();
    EXPECT_EQ(Run({"GEORADIUS", "k", "0", "0", "1", "km", "STORE", "d"}), ":2\r\n");
    // The change count is the number of members stored, not one per command.
    EXPECT_EQ(dirty_, 2);
    EXPECT_EQ(events(), std::vector<std::string>({"georadiusstore:d"}));
    events().clear();
    EXPECT_EQ(Run({"GEOSEARCHSTORE", "e", "k", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "km"}), ":2\r\n");
    EXPECT_EQ(events(), std::vector<std::string>({"geosearchstore:e"}));
    // Scores no geohash produces decode to nothing instead of garbage.
    Run({"ZADD", "k", "-5", "neg", "1e300", "huge"});
    // GEOPOS answers a null array for each such member, GEOHASH a null bulk string.
    EXPECT_EQ(Run({"GEOPOS", "k", "neg", "huge"}), "*2\r\n*-1\r\n*-1\r\n");
    EXPECT_EQ(Run({"GEOHASH", "k", "neg"}), "*1\r\n$-1\r\n");
    // One undecodable end is enough for a null reply; a still holds a valid score.
    EXPECT_EQ(Run({"GEODIST", "k", "a", "huge"}), "$-1\r\n");
}

} // namespace
