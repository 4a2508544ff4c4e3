// Geo commands end to end: scores and geohashes of stored points, positions
// and distances, the argument errors, and the searches with their options,
// stores and read-only forms.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

// The tests store points in a sorted set and compare the server's rendered replies for positions,
// distances, searches and stored results. GeoTest works on one connected server, and the Sicily
// tests call AddPlaces before they search. Pairs given to Check depend on their order, because
// keys such as d are written by one command and inspected by the next. GeoAofTest manages its own
// server and connection instead, since it must restart the server and compare the sets from before
// and after.
class GeoTest : public keldotest::ConnectedServerTest {
protected:
    // A few places around Sicily and one far away.
    void AddPlaces() {
        // The two edge points sit northwest and northeast of the search centre at 15, 37, outside
        // its 200 km circle but inside its 400 km box, which is how the tests tell the two shapes
        // apart. A failed ASSERT here leaves only this helper; the calling test carries on.
        ASSERT_EQ(Run({"GEOADD", "Sicily", "13.361389", "38.115556", "Palermo", "15.087269", "37.502669",
                       "Catania", "12.758489", "38.788135", "edge1", "17.241510", "38.788135", "edge2"}),
                  ":4");
        // This point shares the key with the others, so a search that failed to filter by distance
        // would return it.
        ASSERT_EQ(Run({"GEOADD", "Sicily", "-122.4194", "37.7749", "SanFrancisco"}), ":1");
    }
};

const std::string kSyntax = "-ERR syntax error";

// The score is the point's 52-bit geohash as an integer, small enough for a double to hold
// exactly. One degree of latitude comes to 111226.0989 m, and the other units are that figure
// divided, such as by 1000 for km. Unit names must be lowercase. A missing member gives nil,
// inside an array for GEOHASH and GEOPOS.
TEST_F(GeoTest, ScoresHashesPositionsAndDistances) {
    Check({
        {{"GEOADD", "k", "2.5", "48.5", "p"}, ":1"},
        {{"ZSCORE", "k", "p"}, "\"3663776078704214\""},
        {{"GEOHASH", "k", "p", "missing"}, "[\"u09gbvhkyp0\", (nil)]"},
        {{"GEOHASH", "missing", "p"}, "[(nil)]"},
        {{"GEOADD", "k", "0", "0", "a", "0", "1", "b"}, ":2"},
        {{"GEODIST", "k", "a", "b"}, "\"111226.0989\""},
        {{"GEODIST", "k", "a", "b", "km"}, "\"111.2261\""},
        {{"GEODIST", "k", "a", "b", "mi"}, "\"69.1129\""},
        {{"GEODIST", "k", "a", "b", "ft"}, "\"364915.0226\""},
        {{"GEODIST", "k", "a", "b", "KM"}, "-ERR unsupported unit provided. please use m, km, ft, mi"},
        {{"GEODIST", "k", "a", "missing"}, "(nil)"},
        {{"GEODIST", "missing", "a", "b"}, "(nil)"},
        {{"GEODIST", "k", "a", "b", "km", "x"}, kSyntax},
        {{"GEOPOS", "k", "missing"}, "[(nil)]"},
        {{"GEOPOS", "missing", "a"}, "[(nil)]"},
    });
    // The score names a small cell rather than the exact point, so the decoded position is only
    // close to what was added and is compared with a tolerance.
    auto pos = keldotest::CommandArgv(c_.get(), {"GEOPOS", "k", "p"});
    ASSERT_TRUE(pos);
    // Both sizes are asserted before indexing, since a nil position or an error reply has no
    // elements to read.
    ASSERT_EQ(pos->elements, 1u);
    ASSERT_EQ(pos->element[0]->elements, 2u);
    EXPECT_NEAR(std::stod(pos->element[0]->element[0]->str), 2.5, 1e-5);
    EXPECT_NEAR(std::stod(pos->element[0]->element[1]->str), 48.5, 1e-5);
}

// In the case with latitude 86 the first triple is valid, yet the key does not exist afterwards:
// every triple is checked before anything is written.
TEST_F(GeoTest, AddOptionsAndErrors) {
    const std::string pairErr = "-ERR invalid longitude,latitude pair 1.000000,86.000000";
    // With XX and CH, m moves and counts as 1 while o is not added, so ZCARD stays at 2. Without
    // CH an update is not counted, hence the 0.
    Check({
        {{"GEOADD", "k", "NX", "XX", "1", "2", "m"}, kSyntax},
        {{"GEOADD", "k", "1", "2"}, "-ERR wrong number of arguments for 'geoadd' command"},
        {{"GEOADD", "k", "1", "2", "m", "3"}, kSyntax},
        {{"GEOADD", "k", "1", "2", "m", "1", "86", "n"}, pairErr},
        {{"EXISTS", "k"}, ":0"},
        {{"GEOADD", "k", "181", "2", "m"}, "-ERR invalid longitude,latitude pair 181.000000,2.000000"},
        {{"GEOADD", "k", "x", "2", "m"}, "-ERR value is not a valid float"},
        {{"GEOADD", "k", "1", "2", "m"}, ":1"},
        {{"GEOADD", "k", "nx", "1", "2", "m", "3", "4", "n"}, ":1"},
        {{"GEOADD", "k", "XX", "CH", "5", "6", "m", "7", "8", "o"}, ":1"},
        {{"ZCARD", "k"}, ":2"},
        {{"GEOADD", "k", "XX", "5", "6", "m"}, ":0"},
        {{"SET", "s", "x"}, "+OK"},
        {{"GEOADD", "s", "1", "2", "m"},
         "-WRONGTYPE Operation against a key holding the wrong kind of value"},
        {{"GEOPOS", "s", "m"}, "-WRONGTYPE Operation against a key holding the wrong kind of value"},
    });
}

// WITHDIST rounds to four decimals, whereas STOREDIST keeps the full distance as the score, in the
// unit asked for: 56.4413 against 56.441257870158204. STORE keeps the geohash score, the same
// number WITHHASH shows. COUNT without an order returns the nearest first.
TEST_F(GeoTest, RadiusSearches) {
    AddPlaces();
    // A missing key answers before the radius is parsed, so "abc" gives an empty array and not an
    // error. A store that finds nothing deletes the destination, even when it holds a string with
    // an expiry.
    Check({
        {{"GEORADIUS", "Sicily", "15", "37", "200", "km", "ASC"}, "[\"Catania\", \"Palermo\"]"},
        {{"GEORADIUS", "Sicily", "15", "37", "200", "km", "DESC"}, "[\"Palermo\", \"Catania\"]"},
        {{"GEORADIUS", "Sicily", "15", "37", "200", "km", "WITHDIST", "ASC"},
         "[[\"Catania\", \"56.4413\"], [\"Palermo\", \"190.4424\"]]"},
        {{"GEORADIUS", "Sicily", "15", "37", "200", "km", "WITHDIST", "WITHHASH", "COUNT", "1"},
         "[[\"Catania\", \"56.4413\", :3479447370796909]]"},
        {{"GEORADIUSBYMEMBER", "Sicily", "Palermo", "200", "km", "ASC"},
         "[\"Palermo\", \"edge1\", \"Catania\"]"},
        {{"GEORADIUS_RO", "Sicily", "15", "37", "200", "km", "COUNT", "1"}, "[\"Catania\"]"},
        {{"GEORADIUSBYMEMBER_RO", "Sicily", "Catania", "1", "m"}, "[\"Catania\"]"},
        {{"GEORADIUS", "Sicily", "15", "37", "1", "m"}, "[]"},
        {{"GEORADIUS", "missing", "15", "37", "200", "km"}, "[]"},
        {{"GEORADIUSBYMEMBER", "missing", "x", "abc", "km"}, "[]"},
        {{"GEORADIUSBYMEMBER", "Sicily", "nobody", "1", "km"}, "-ERR could not decode requested zset member"},
        {{"GEORADIUS", "Sicily", "15", "37", "x", "km"}, "-ERR need numeric radius"},
        {{"GEORADIUS", "Sicily", "15", "37", "-1", "km"}, "-ERR radius cannot be negative"},
        {{"GEORADIUS", "Sicily", "15", "37", "1", "KM"},
         "-ERR unsupported unit provided. please use m, km, ft, mi"},
        {{"GEORADIUS", "Sicily", "15", "37", "1", "km", "COUNT", "0"}, "-ERR COUNT must be > 0"},
        {{"GEORADIUS", "Sicily", "15", "37", "1", "km", "ANY"},
         "-ERR the ANY argument requires COUNT argument"},
        {{"GEORADIUS", "Sicily", "15", "37", "1", "km", "COUNT"}, kSyntax},
        {{"GEORADIUS", "Sicily", "15", "37", "1", "km", "BOGUS"}, kSyntax},
        {{"GEORADIUS_RO", "Sicily", "0", "0", "1", "km", "STORE", "d"}, kSyntax},
        {{"GEORADIUS", "Sicily", "0", "0", "1", "km", "STORE", "d", "WITHDIST"},
         "-ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORDS options"},
        {{"GEORADIUS", "Sicily", "15", "37", "200", "km", "STORE", "d"}, ":2"},
        {{"ZRANGE", "d", "0", "-1", "WITHSCORES"},
         "[\"Palermo\", \"3479099956230698\", \"Catania\", \"3479447370796909\"]"},
        {{"GEORADIUS", "Sicily", "15", "37", "200", "km", "STOREDIST", "d", "ASC", "COUNT", "1"}, ":1"},
        {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, "[\"Catania\", \"56.441257870158204\"]"},
        {{"SET", "d", "x", "EX", "100"}, "+OK"},
        {{"GEORADIUS", "missing", "15", "37", "200", "km", "STORE", "d"}, ":0"},
        {{"EXISTS", "d"}, ":0"},
        {{"GEORADIUS", "Sicily", "15", "37", "1", "m", "STORE", "d"}, ":0"},
    });
}

// A 400 km box reaches 200 km each way from its centre, so its corners lie beyond a 200 km circle.
// The edge points are about 199 km north of latitude 37 and still fit in the box, although their
// straight distance is greater.
TEST_F(GeoTest, Geosearch) {
    AddPlaces();
    // The expected value of the ANY search comes from a Run that executes while this list is being
    // built, before Check sends its first command. It proves only that repeating the search gives
    // the same answer, because ANY may return a match that is not the nearest. Box sizes are read
    // as width, then height. In GEOSEARCHSTORE, STOREDIST is a bare flag, as the destination is
    // already the first argument.
    Check({
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "ASC"},
         "[\"Catania\", \"Palermo\"]"},
        {{"GEOSEARCH", "Sicily", "FROMMEMBER", "Palermo", "BYBOX", "400", "400", "km", "ASC", "WITHCOORD",
          "COUNT", "2"},
         "[[\"Palermo\", [\"13.36138933897018433\", \"38.11555639549629859\"]], [\"edge1\", "
         "[\"12.7584877610206604\", \"38.78813451624225195\"]]]"},
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYBOX", "400", "400", "km", "ASC"},
         "[\"Catania\", \"Palermo\", \"edge2\", \"edge1\"]"},
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "COUNT", "1", "ANY"},
         Run({"GEOSEARCH", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "COUNT", "1",
              "ANY"})},
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "0", "0", "FROMMEMBER", "Palermo", "BYRADIUS", "1", "km"},
         kSyntax},
        {{"GEOSEARCH", "Sicily", "BYRADIUS", "1", "km", "BYBOX", "1", "1", "km", "FROMLONLAT", "0", "0"},
         kSyntax},
        {{"GEOSEARCH", "Sicily", "BYRADIUS", "1", "km", "ASC", "WITHDIST"},
         "-ERR exactly one of FROMMEMBER or FROMLONLAT can be specified for GEOSEARCH"},
        {{"geosearch", "Sicily", "FROMLONLAT", "0", "0", "ASC", "WITHDIST"},
         "-ERR exactly one of BYRADIUS and BYBOX can be specified for geosearch"},
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "0", "0", "BYBOX", "1", "x", "km"},
         "-ERR need numeric height"},
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "0", "0", "BYBOX", "x", "1", "km"}, "-ERR need numeric width"},
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "0", "0", "BYBOX", "-1", "1", "km"},
         "-ERR height or width cannot be negative"},
        {{"GEOSEARCH", "Sicily", "FROMMEMBER", "nobody", "BYRADIUS", "1", "km"},
         "-ERR could not decode requested zset member"},
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "km", "STORE", "d"}, kSyntax},
        {{"GEOSEARCH", "Sicily", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "km", "STOREDIST"}, kSyntax},
        {{"GEOSEARCH", "missing", "FROMMEMBER", "x", "BYRADIUS", "1", "km"}, "[]"},
        {{"GEOSEARCHSTORE", "d", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km"}, ":2"},
        {{"ZCARD", "d"}, ":2"},
        {{"GEOSEARCHSTORE", "d", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "STOREDIST",
          "ASC", "COUNT", "1"},
         ":1"},
        {{"ZRANGE", "d", "0", "-1", "WITHSCORES"}, "[\"Catania\", \"56.441257870158204\"]"},
        {{"GEOSEARCHSTORE", "d", "Sicily", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km", "WITHDIST"},
         "-ERR STORE option in GEORADIUS is not compatible with WITHDIST, WITHHASH and WITHCOORDS options"},
        {{"GEOSEARCHSTORE", "d", "missing", "FROMLONLAT", "15", "37", "BYRADIUS", "200", "km"}, ":0"},
        {{"EXISTS", "d"}, ":0"},
        // Nothing in range, with an order: the stored result is empty.
        {{"SET", "d", "x"}, "+OK"},
        {{"GEOSEARCHSTORE", "d", "Sicily", "FROMLONLAT", "0", "0", "BYRADIUS", "1", "km", "COUNT", "2",
          "STOREDIST"},
         ":0"},
        {{"EXISTS", "d"}, ":0"},
    });
}

// A radius of 20000 km is almost half the Earth's circumference, so the cells around the centre
// overlap; a cell searched twice would list a point twice.
TEST_F(GeoTest, PointsOnTheEdgeAndLargeRadii) {
    Check({
        {{"GEOADD", "k", "0", "0", "a", "0", "1", "b"}, ":2"},
        {{"GEODIST", "k", "a", "b"}, "\"111226.0989\""},
    });
    // Radii so large that neighbours coincide find every point once.
    EXPECT_EQ(Run({"GEOSEARCH", "k", "FROMLONLAT", "0", "0", "BYRADIUS", "20000", "km", "ASC"}),
              "[\"a\", \"b\"]");
    // The two radii bracket the real distance of 111226.0989 m: 111226.1 includes b and 111226.09
    // leaves it out, so the final filter uses the exact distance and not the cell.
    EXPECT_EQ(Run({"GEORADIUSBYMEMBER", "k", "a", "111226.1", "m", "ASC"}), "[\"a\", \"b\"]");
    EXPECT_EQ(Run({"GEORADIUSBYMEMBER", "k", "a", "111226.09", "m", "ASC"}), "[\"a\"]");
}

// GEOADD reaches the append-only file as ZADD and the stores as received:
// a restart rebuilds the same index and the same stored results.
class GeoAofTest : public keldotest::ServerTest {
protected:
    // Needs c_ to be connected. The reply is a temporary that lives until Show has turned it into
    // text.
    std::string Run(const std::vector<std::string> &args) {
        return keldotest::Show(keldotest::CommandArgv(c_.get(), args).get());
    }
    // The qualified name is required, because this member hides the function of the same name. A
    // failure is recorded but does not stop the test.
    void WaitLoaded() { EXPECT_TRUE(keldotest::WaitLoaded(c_.get())); }
    // Run and WaitLoaded both use this connection, which the test drops and reopens around the
    // restart.
    keldotest::ContextPtr c_;
};

// With appendfsync set to always, each write is synced to the file before its reply, so the
// restart has every command to replay.
TEST_F(GeoAofTest, StoredResultsReplayTheSame) {
    ASSERT_TRUE(StartServer({"appendonly yes", "appendfsync always"}));
    c_ = Connect();
    ASSERT_TRUE(c_);
    std::vector<std::string> geoadd = {"GEOADD", "g"};
    // This lays out a grid of 20 columns and 15 rows, 0.1 degrees apart. The integer division
    // picks the row: p21 is column 1, row 1, at about 13.1, 37.1.
    for (int i = 0; i < 300; i++) {
        geoadd.push_back(std::to_string(13 + (i % 20) * 0.1));
        geoadd.push_back(std::to_string(37 + (i / 20) * 0.1));
        geoadd.push_back("p" + std::to_string(i));
    }
    ASSERT_EQ(Run(geoadd), ":300");
    // The last store below finds nothing and must delete this key, so the replay has a deletion to
    // reproduce too.
    ASSERT_EQ(Run({"SET", "gone", "x"}), "+OK");
    // Each store has its own destination, so none hides another's result. The COUNT cases matter
    // most: replaying them must pick the same members again, even with ANY, where the choice
    // depends on the order of the search.
    const std::vector<std::vector<std::string>> stores = {
        {"GEORADIUS", "g", "14", "37.7", "50", "km", "STORE", "d1"},
        {"GEORADIUSBYMEMBER", "g", "p0", "100", "km", "STOREDIST", "d2", "DESC", "COUNT", "7"},
        {"GEOSEARCHSTORE", "d3", "g", "FROMLONLAT", "14", "38", "BYBOX", "60", "40", "km", "COUNT", "5",
         "ANY"},
        {"GEOSEARCHSTORE", "d4", "g", "FROMMEMBER", "p21", "BYRADIUS", "30", "mi", "STOREDIST"},
        {"GEORADIUS", "missing", "0", "0", "1", "km", "STORE", "gone"},
    };
    // An integer reply is enough here; an error starts with a minus and stops the test with its
    // text shown.
    for (const auto &cmd : stores) {
        std::string reply = Run(cmd);
        ASSERT_EQ(reply.rfind(":", 0), 0u) << reply;
    }
    // Scores are included so that geohashes and distances must match as well as members. The loop
    // after the restart has to list the same keys in the same order.
    std::vector<std::string> before;
    for (const char *key : {"g", "d1", "d2", "d3", "d4"})
        before.push_back(Run({"ZRANGE", key, "0", "-1", "WITHSCORES"}));
    // Full counts of 7 and 5 show that the searches found at least as many points as COUNT allows.
    EXPECT_EQ(Run({"ZCARD", "d2"}), ":7");
    EXPECT_EQ(Run({"ZCARD", "d3"}), ":5");
    EXPECT_EQ(Run({"EXISTS", "gone"}), ":0");

    // The old connection ends with the old process, so it is released first and a new one is
    // opened afterwards.
    c_.reset();
    ASSERT_TRUE(server().Restart());
    c_ = Connect();
    ASSERT_TRUE(c_);
    // Reading before the file has been replayed could show missing or partial sets, so the
    // comparison waits for loading to finish.
    WaitLoaded();
    std::vector<std::string> after;
    for (const char *key : {"g", "d1", "d2", "d3", "d4"})
        after.push_back(Run({"ZRANGE", key, "0", "-1", "WITHSCORES"}));
    EXPECT_EQ(after, before);
    EXPECT_EQ(Run({"EXISTS", "gone"}), ":0");
}

} // namespace
