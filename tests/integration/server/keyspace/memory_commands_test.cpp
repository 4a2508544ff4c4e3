// OBJECT and MEMORY against a running server.

#include <gtest/gtest.h>

#include <string>

#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

class MemoryCommandsTest : public keldotest::ServerTest {};

// Allocation size of an sds of len bytes made the way the server makes key
// names; computed here from the allocator, never assumed.
// Allocation size of a keyspace entry holding the key name: two pointers,
// then the name as an sds with a 3-byte header.
size_t entryAllocFor(const std::string &name) {
    void *p = zmalloc(2 * sizeof(void *) + 3 + name.size() + 1);
    size_t n = zmalloc_size(p);
    zfree(p);
    return n;
}

// Allocation size of a short string value held in one allocation with its
// key's entry: the 16-byte object, the entry's link, then key and value as
// sds with 3-byte headers.
size_t hostedAllocFor(const std::string &name, const std::string &value) {
    void *p = zmalloc(16 + sizeof(void *) + 2 * (3 + 1) + name.size() + value.size());
    size_t n = zmalloc_size(p);
    zfree(p);
    return n;
}

TEST_F(MemoryCommandsTest, ObjectEncodingRefcountAndIdle) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    std::string s44(44, 'a'), s45(45, 'a');
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "n", "12345").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "e", s44.c_str()).get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "r", s45.c_str()).get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "shared", "100").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "OBJECT ENCODING n").get()), "\"int\"");
    EXPECT_EQ(Show(Cmd(c, "OBJECT ENCODING e").get()), "\"embstr\"");
    EXPECT_EQ(Show(Cmd(c, "object encoding r").get()), "\"raw\"");
    EXPECT_EQ(Show(Cmd(c, "OBJECT REFCOUNT shared").get()), ":2147483647");
    EXPECT_EQ(Show(Cmd(c, "OBJECT REFCOUNT r").get()), ":1");
    // The access clock ticks once a second: a tick may fall between the
    // write and this read.
    std::string idle = Show(Cmd(c, "OBJECT IDLETIME r").get());
    EXPECT_TRUE(idle == ":0" || idle == ":1") << idle;
    EXPECT_EQ(Show(Cmd(c, "OBJECT ENCODING missing").get()), "(nil)");
    EXPECT_EQ(
        Show(Cmd(c, "OBJECT FREQ r").get()),
        "-ERR An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when "
        "switching between policies at runtime LRU and LFU data will take some time to adjust.");
    EXPECT_EQ(Show(Cmd(c, "OBJECT NOPE r").get()),
              "-ERR Unknown subcommand or wrong number of arguments for 'NOPE'. Try OBJECT HELP.");
    auto help = Cmd(c, "OBJECT HELP");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->elements, 15u);
}

TEST_F(MemoryCommandsTest, LfuFrequency) {
    ASSERT_TRUE(StartServer({"maxmemory-policy allkeys-lfu", "lfu-decay-time 0"}));
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "k", "v").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "OBJECT FREQ k").get()), ":5");
    EXPECT_EQ(Show(Cmd(c, "OBJECT FREQ k").get()), ":5"); // OBJECT does not touch
    EXPECT_EQ(Show(Cmd(c, "GET k").get()), "\"v\"");
    EXPECT_EQ(Show(Cmd(c, "OBJECT FREQ k").get()), ":6"); // from 5 the counter always grows
    EXPECT_EQ(
        Show(Cmd(c, "OBJECT IDLETIME k").get()),
        "-ERR An LFU maxmemory policy is selected, idle time not tracked. Please note that when switching "
        "between policies at runtime LRU and LFU data will take some time to adjust.");
}

// A key loaded from a snapshot is held as one that a command added: the
// name inside the entry when short (with a short string value, entry and
// value in one allocation), a copy beside it when long. MEMORY
// USAGE (what is really allocated) is the same before and after a reload,
// plain or merging into the keys already there, and names, values and
// TTLs come back.
TEST_F(MemoryCommandsTest, KeysLoadedFromASnapshotTakeWhatCommandsKeysTake) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    const std::string long_key(300, 'k');
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "abc", "0123456789").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", long_key.c_str(), "long").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s PX 100000", "ttl", "v").get()), "+OK");
    const char *keys[] = {"abc", long_key.c_str(), "ttl"};
    std::string before[3];
    for (int j = 0; j < 3; j++) before[j] = Show(Cmd(c, "MEMORY USAGE %s", keys[j]).get());
    EXPECT_EQ(before[0], ":" + std::to_string(hostedAllocFor("abc", "0123456789")));
    for (const char *reload : {"DEBUG RELOAD", "DEBUG RELOAD MERGE"}) {
        ASSERT_EQ(Show(Cmd(c, reload).get()), "+OK") << reload;
        for (int j = 0; j < 3; j++)
            EXPECT_EQ(Show(Cmd(c, "MEMORY USAGE %s", keys[j]).get()), before[j]) << reload << " " << j;
        EXPECT_EQ(Show(Cmd(c, "GET %s", "abc").get()), "\"0123456789\"") << reload;
        EXPECT_EQ(Show(Cmd(c, "GET %s", long_key.c_str()).get()), "\"long\"") << reload;
        std::string pttl = Show(Cmd(c, "PTTL %s", "ttl").get());
        ASSERT_EQ(pttl[0], ':') << reload;
        long long left = std::stoll(pttl.substr(1));
        EXPECT_TRUE(left > 0 && left <= 100000) << reload << " " << pttl;
        EXPECT_EQ(Show(Cmd(c, "DBSIZE").get()), ":3") << reload;
    }
}

TEST_F(MemoryCommandsTest, UsageStatsAndDoctor) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    auto doctor = Cmd(c, "MEMORY DOCTOR");
    ASSERT_NE(doctor, nullptr);
    EXPECT_EQ(
        std::string(doctor->str, doctor->len),
        "Hi Zef, this instance is empty or is using very little memory, my issues detector can't be used in "
        "these conditions. Please, leave for your mission on Earth and fill it with some data. The new Zef "
        "and I will be back to our programming as soon as I finished rebooting.\n");

    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "abc", "0123456789").get()), "+OK");
    long long expected = (long long)hostedAllocFor("abc", "0123456789");
    EXPECT_EQ(Show(Cmd(c, "MEMORY USAGE abc").get()), ":" + std::to_string(expected));
    EXPECT_EQ(Show(Cmd(c, "MEMORY USAGE abc SAMPLES 0").get()), ":" + std::to_string(expected));
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "num", "123456789").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "MEMORY USAGE num").get()), ":" + std::to_string(16 + entryAllocFor("num")));
    EXPECT_EQ(Show(Cmd(c, "MEMORY USAGE missing").get()), "(nil)");
    EXPECT_EQ(Show(Cmd(c, "MEMORY USAGE abc SAMPLES -1").get()), "-ERR syntax error");
    EXPECT_EQ(Show(Cmd(c, "MEMORY USAGE abc SAMPLES x").get()),
              "-ERR value is not an integer or out of range");

    // One database with keys: 26 entries; a second one: 27.
    auto stats = Cmd(c, "MEMORY STATS");
    ASSERT_NE(stats, nullptr);
    EXPECT_EQ(stats->elements, 2u * 26);
    EXPECT_EQ(Show(Cmd(c, "SELECT 5").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "SET %s %s", "x", "y").get()), "+OK");
    stats = Cmd(c, "MEMORY STATS");
    ASSERT_NE(stats, nullptr);
    ASSERT_EQ(stats->elements, 2u * 27);
    const char *names[] = {"peak.allocated",
                           "total.allocated",
                           "startup.allocated",
                           "replication.backlog",
                           "clients.slaves",
                           "clients.normal",
                           "aof.buffer",
                           "lua.caches",
                           "db.0",
                           "db.5",
                           "overhead.total",
                           "keys.count",
                           "keys.bytes-per-key",
                           "dataset.bytes",
                           "dataset.percentage",
                           "peak.percentage",
                           "allocator.allocated",
                           "allocator.active",
                           "allocator.resident",
                           "allocator-fragmentation.ratio",
                           "allocator-fragmentation.bytes",
                           "allocator-rss.ratio",
                           "allocator-rss.bytes",
                           "rss-overhead.ratio",
                           "rss-overhead.bytes",
                           "fragmentation",
                           "fragmentation.bytes"};
    for (size_t i = 0; i < 27; i++)
        EXPECT_EQ(std::string(stats->element[2 * i]->str, stats->element[2 * i]->len), names[i]) << i;
    EXPECT_EQ(Show(stats->element[2 * 11 + 1]), ":3"); // keys.count
    // Resident figures are signed: never a wrapped 64-bit value.
    for (size_t i : {20u, 22u, 24u, 26u}) {
        ASSERT_EQ(stats->element[2 * i + 1]->type, KELDO_REPLY_INTEGER);
        long long v = stats->element[2 * i + 1]->integer;
        EXPECT_GT(v, -(1LL << 40)) << names[i];
        EXPECT_LT(v, 1LL << 40) << names[i];
    }
}

} // namespace
