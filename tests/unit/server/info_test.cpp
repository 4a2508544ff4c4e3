// INFO helpers and sections that need a prepared server state: byte counts
// in human form, safe field names, the keyspace lines, the statistics
// sections and the KWP3 verbatim reply.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/objects/dicttypes.h"
#include "server/commands/dispatch.h"
#include "server/process/info.h"
#include "server/net/networking.h"
#include "server/objects/object_memory.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "server/keyspace/db.h"
#include "unit/server_fixture.h"

namespace {

// Renders single INFO sections from a hand-prepared server state and compares the text, or one
// field cut out of it. Tests write straight into the global server, call section(), and pick
// values with field() where the rest of the section may vary. The fixture clears the command and
// error counters before a test and lists the fields it overwrites with keep(). Keyspace entries,
// avg_ttl, the AOF buffer and the fsync status are outside that list, so the tests that touch them
// put them back themselves.
std::string human(unsigned long long n) {
    char buf[64];
    bytesToHuman(buf, sizeof(buf), n);
    return buf;
}

// Copies by sdslen and frees the sds, so callers own nothing and can search the text freely.
std::string section(const char *name) {
    sds s = genKeldoInfoString(name);
    std::string out(s, sdslen(s));
    sdsfree(s);
    return out;
}

class InfoTest : public keldotest::ServerTest {
protected:
    // The tests index server.db up to 2, so fewer than three databases would not do.
    InfoTest() : ServerTest(3) {}

    void SetUp() override {
        ServerTest::SetUp();
        // The statistics sections start empty whatever ran before.
        resetCommandTableStats();
        resetErrorTableStats();
        // aof_bio_fsync_status is not among these, so the test that stores to it must set it back
        // to C_OK.
        keep(server.aof_state);
        keep(server.aof_last_write_status);
        keep(server.loading);
        keep(server.loading_start_time);
        keep(server.loading_total_bytes);
        keep(server.loading_loaded_bytes);
    }
};

// The unit changes exactly at each power of 1024: 1023 stays in plain bytes, while 1536 / 1024
// prints as 1.50K with two decimals.
TEST_F(InfoTest, BytesToHuman) {
    EXPECT_EQ(human(0), "0B");
    EXPECT_EQ(human(1023), "1023B");
    EXPECT_EQ(human(1024), "1.00K");
    EXPECT_EQ(human(1536), "1.50K");
    EXPECT_EQ(human(1048576), "1.00M");
    EXPECT_EQ(human(1073741824ULL), "1.00G");
    EXPECT_EQ(human(1099511627776ULL), "1.00T");
    EXPECT_EQ(human(1125899906842624ULL), "1.00P");
    // 1024^6 lies past the last unit, so the full byte count comes back with a B instead of
    // 1024.00P.
    EXPECT_EQ(human(1152921504606846976ULL), "1152921504606846976B");
}

TEST_F(InfoTest, SafeInfoString) {
    char *tmp;
    const char *plain = "get";
    // EXPECT_EQ on char pointers compares addresses: a name with nothing to replace comes back as
    // the same pointer, and tmp stays null because nothing was allocated.
    EXPECT_EQ(getSafeInfoString(plain, 3, &tmp), plain);
    EXPECT_EQ(tmp, nullptr);
    // Colon, hash, CR and LF would break the "name:value" line format. Each becomes one
    // underscore, so the length of 8 stays the same.
    const char *bad = "a:b#c\r\nd";
    const char *safe = getSafeInfoString(bad, strlen(bad), &tmp);
    ASSERT_NE(tmp, nullptr);
    EXPECT_STREQ(safe, "a_b_c__d");
    zfree(tmp);
}

TEST_F(InfoTest, KeyspaceListsDatabasesWithKeys) {
    // A database without keys gets no line, but the section header still appears.
    EXPECT_EQ(section("keyspace"), "# Keyspace\r\n");
    dictAdd(server.db[0].dict, sdsnew("a"), createStringObject("1", 1));
    sds b = sdsnew("b");
    dictAdd(server.db[0].dict, b, createStringObject("2", 1));
    // The expires entry uses the very sds that is the key in the main dict, not a second copy.
    dictAdd(server.db[0].expires, b, NULL);
    dictAdd(server.db[2].dict, sdsnew("c"), createStringObject("3", 1));
    server.db[2].avg_ttl = 1234;
    EXPECT_EQ(section("keyspace"),
              "# Keyspace\r\ndb0:keys=2,expires=1,avg_ttl=0\r\ndb2:keys=1,expires=0,avg_ttl=1234\r\n");
    for (int j = 0; j < server.dbnum; j++) {
        // expires goes first, while the key it shares with the main dict still exists.
        dictEmpty(server.db[j].expires, NULL);
        dictEmpty(server.db[j].dict, NULL);
    }
    server.db[2].avg_ttl = 0;
}

TEST_F(InfoTest, CommandAndErrorStatistics) {
    // Commands with all counters at zero are left out, which is why the section starts with its
    // header alone.
    EXPECT_EQ(section("commandstats"), "# Commandstats\r\n");
    struct keldoCommand *get = lookupCommandByCString("get");
    // 10 microseconds over 3 calls gives usec_per_call=3.33.
    get->calls = 3;
    get->microseconds = 10;
    get->failed_calls = 1;
    struct keldoCommand *set = lookupCommandByCString("set");
    // A command that was rejected but never ran is still listed, and its zero calls must give 0.00
    // rather than a division by zero.
    set->rejected_calls = 2;
    std::string text = section("commandstats");
    EXPECT_NE(text.find("cmdstat_get:calls=3,usec=10,usec_per_call=3.33,rejected_calls=0,failed_calls=1\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("cmdstat_set:calls=0,usec=0,usec_per_call=0.00,rejected_calls=2,failed_calls=0\r\n"),
              std::string::npos)
        << text;
    resetCommandTableStats();
    EXPECT_EQ(section("commandstats"), "# Commandstats\r\n");

    // The second argument is the length of the name. WRONGTYPE is counted first, yet ERR is listed
    // first: the order is by name, not by arrival.
    incrementErrorCount("WRONGTYPE", 9);
    incrementErrorCount("ERR", 3);
    incrementErrorCount("ERR", 3);
    EXPECT_EQ(section("errorstats"),
              "# Errorstats\r\nerrorstat_ERR:count=2\r\nerrorstat_WRONGTYPE:count=1\r\n");
    resetErrorTableStats();
    EXPECT_EQ(section("errorstats"), "# Errorstats\r\n");
}

TEST_F(InfoTest, VerbatimReplyInKwp3) {
    for (int kwp : {2, 3}) {
        client *c = createClient(nullptr);
        c->flags |= CLIENT_MODULE; // keep the reply in the buffers
        c->kwp = kwp;
        c->argc = 2;
        c->argv = (robj **)zmalloc(sizeof(robj *) * 2);
        c->argv[0] = createStringObject("info", 4);
        c->argv[1] = createStringObject("cluster", 7);
        infoCommand(c);
        // The body is 11 + 19 = 30 bytes, so KWP2 announces $30. KWP3 announces =34, because the
        // verbatim length includes the four bytes of "txt:".
        std::string body = "# Cluster\r\ncluster_enabled:0\r\n";
        std::string expected = kwp == 3 ? "=" + std::to_string(body.size() + 4) + "\r\ntxt:" + body + "\r\n"
                                        : "$" + std::to_string(body.size()) + "\r\n" + body + "\r\n";
        EXPECT_EQ(std::string(c->buf, c->bufpos), expected);
        freeClient(c);
    }
}

// The value of one "name:value" field of an INFO text.
std::string field(const std::string &text, const std::string &name) {
    // The leading line break ties the match to the start of a line, so a longer name that merely
    // ends in this one is not taken.
    size_t pos = text.find("\r\n" + name + ":");
    if (pos == std::string::npos) return "<missing>";
    // Skips the name plus three bytes: CR, LF and the colon. For cluster_enabled after "#
    // Cluster", 9 + 15 + 3 = 27 is the index of the value.
    pos += name.size() + 3;
    return text.substr(pos, text.find("\r\n", pos) - pos);
}

// The memory section shows the same breakdown MEMORY STATS reports.
TEST_F(InfoTest, MemorySectionUsesTheMemoryBreakdown) {
    server.aof_state = AOF_ON;
    sds saved_buf = server.aof_buf;
    // A buffer of known size makes the AOF share clearly nonzero; its content does not matter.
    server.aof_buf = sdsnewlen(NULL, 1000);
    dictAdd(server.db[1].dict, sdsnew("k"), createStringObject("v", 1));
    std::string text = section("memory");
    // Computed separately from the text above, so nothing that changes the overhead may come
    // between the two calls.
    memoryOverhead *mh = getMemoryOverheadData();
    EXPECT_EQ(field(text, "used_memory_overhead"), std::to_string(mh->overhead_total)) << text;
    EXPECT_EQ(field(text, "used_memory_startup"), std::to_string(mh->startup_allocated));
    EXPECT_EQ(field(text, "mem_aof_buffer"), std::to_string(mh->aof_buffer));
    EXPECT_EQ(field(text, "mem_clients_normal"), std::to_string(mh->clients_normal));
    EXPECT_EQ(field(text, "mem_replication_backlog"), std::to_string(mh->repl_backlog));
    EXPECT_GE(mh->aof_buffer, 1000u);
    freeMemoryOverheadData(mh);
    dictEmpty(server.db[1].dict, NULL);
    // The test's own buffer must be freed before the saved pointer replaces it.
    sdsfree(server.aof_buf);
    server.aof_buf = saved_buf;
    server.aof_state = AOF_OFF;
}

// A failed background fsync is a failed AOF write for INFO too.
TEST_F(InfoTest, FailedBackgroundFsyncShowsAsWriteError) {
    EXPECT_EQ(field(section("persistence"), "aof_last_write_status"), "ok");
    server.aof_bio_fsync_status.store(C_ERR);
    EXPECT_EQ(field(section("persistence"), "aof_last_write_status"), "err");
    // Cleared again so that the next "err" can come only from aof_last_write_status; either status
    // alone is enough.
    server.aof_bio_fsync_status.store(C_OK);
    server.aof_last_write_status = C_ERR;
    EXPECT_EQ(field(section("persistence"), "aof_last_write_status"), "err");
    server.aof_last_write_status = C_OK;
}

// While loading, the progress fields follow the persistence fields.
TEST_F(InfoTest, LoadingProgress) {
    // Outside loading, the progress fields are absent rather than zero.
    EXPECT_EQ(field(section("persistence"), "loading_start_time"), "<missing>");
    server.loading = 1;
    server.loading_start_time = time(NULL) - 10;
    server.loading_total_bytes = 1000;
    server.loading_loaded_bytes = 250;
    std::string text = section("persistence");
    EXPECT_NE(text.find("\r\nmodule_fork_last_cow_size:0\r\nloading_start_time:"), std::string::npos) << text;
    EXPECT_EQ(field(text, "loading_total_bytes"), "1000");
    EXPECT_EQ(field(text, "loading_loaded_bytes"), "250");
    EXPECT_EQ(field(text, "loading_loaded_perc"), "25.00");
    // elapsed x remaining / (loaded + 1) = 10 x 750 / 251, allowing for the
    // second turning meanwhile.
    std::string eta = field(text, "loading_eta_seconds");
    EXPECT_TRUE(eta == "29" || eta == "32") << eta;
    // No total known: 0 percent; nothing elapsed yet: one second.
    server.loading_total_bytes = 0;
    // With nothing elapsed the estimate is 1. If the second turns before the section is built, the
    // integer division by loaded + 1 gives 0 instead.
    server.loading_start_time = time(NULL);
    text = section("persistence");
    EXPECT_EQ(field(text, "loading_loaded_perc"), "0.00");
    std::string now_eta = field(text, "loading_eta_seconds");
    EXPECT_TRUE(now_eta == "1" || now_eta == "0") << now_eta;
    server.loading = 0;
    server.loading_loaded_bytes = 0;
}

} // namespace
