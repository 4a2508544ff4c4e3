// Value objects as a client sees them: the encoding a stored string gets,
// and when the shared integers 0..9999 are stored in place of a private
// object (never under a memory limit with an LRU or LFU policy).

#include <string>

#include "support/fixture.h"

namespace {

using keldotest::Show;

class ServerObjectsTest : public keldotest::ServerTest {};

TEST_F(ServerObjectsTest, StringEncodingsAndSharedIntegers) {
    ASSERT_TRUE(StartServer({"save \"\""}));
    auto c = Connect();
    ASSERT_TRUE(c);

    struct EncodingCase {
        std::string value;
        const char *encoding;
        const char *refcount; // shared integers carry the largest int
    } cases[] = {
        {"0", "\"int\"", ":2147483647"},
        {"9999", "\"int\"", ":2147483647"},
        {"10000", "\"int\"", ":1"},
        {"-1", "\"int\"", ":1"},
        {"9223372036854775807", "\"int\"", ":1"},
        {"99999999999999999999", "\"embstr\"", ":1"}, // 20 digits, beyond a long
        {"007", "\"embstr\"", ":1"},
        {"", "\"embstr\"", ":1"},
        {std::string(44, 'x'), "\"embstr\"", ":1"},
        {std::string(45, 'x'), "\"raw\"", ":1"},
        {std::string(1000, 'y'), "\"raw\"", ":1"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value.substr(0, 50));
        EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"SET", "k", k.value}).get()), "+OK");
        EXPECT_EQ(Show(Cmd(c, "OBJECT ENCODING k").get()), k.encoding);
        EXPECT_EQ(Show(Cmd(c, "OBJECT REFCOUNT k").get()), k.refcount);
        EXPECT_EQ(Show(Cmd(c, "GET k").get()), "\"" + k.value + "\"");
    }

    // Under a memory limit, the policies with an access stamp per value
    // keep private integers; the others still share.
    struct PolicyCase {
        const char *policy;
        const char *refcount;
    } policies[] = {
        {"allkeys-lru", ":1"},
        {"volatile-lru", ":1"},
        {"allkeys-lfu", ":1"},
        {"volatile-lfu", ":1"},
        {"allkeys-random", ":2147483647"},
        {"volatile-ttl", ":2147483647"},
        {"noeviction", ":2147483647"},
    };
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory 1gb").get()), "+OK");
    for (const auto &p : policies) {
        SCOPED_TRACE(p.policy);
        EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory-policy %s", p.policy).get()), "+OK");
        EXPECT_EQ(Show(Cmd(c, "SET n 100").get()), "+OK");
        EXPECT_EQ(Show(Cmd(c, "OBJECT ENCODING n").get()), "\"int\"");
        EXPECT_EQ(Show(Cmd(c, "OBJECT REFCOUNT n").get()), p.refcount);
    }
    // A policy with an access stamp but no limit shares again.
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory-policy allkeys-lru").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory 0").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET n 100").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "OBJECT REFCOUNT n").get()), ":2147483647");
}

} // namespace
