// Value size estimates, the server memory breakdown and the MEMORY command
// against a client record without a connection.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/objects/dicttypes.h"
#include "server/keyspace/evict.h"
#include "server/net/networking.h"
#include "server/objects/object.h"
#include "server/objects/object_memory.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"
#include "unit/reply_capture.h"

using keldotest::replyOutput;

namespace {

// Checks how much memory values, keys and the whole server are reported to use, and the exact
// replies of the MEMORY and OBJECT commands. SetUp points the server at three local databases and
// makes a client with no connection; addKey plants values straight in a database, and run calls a
// command function with fresh arguments and returns its raw reply. Size tests compare with sums
// built from fixed struct sizes and allocation sizes measured at run time. Tests share the global
// server record, so settings changed in SetUp or in a test body matter to whatever runs next.
class ObjectMemoryTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        server.set_max_intset_entries = 512;
        keldotest::ensureServerLists();
        // Has to come before the loop, which overwrites the limits.
        keep(server.client_obuf_limits);
        for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++)
            server.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
        // Must match the length of dbs, because the setup and release helpers below are given this
        // count.
        server.dbnum = 3;
        set(server.db, dbs);
        keldotest::initTestDbs(dbs, server.dbnum);
        set(server.aof_state, AOF_OFF);
        set(server.repl_backlog, nullptr);
        c = createClient(nullptr);
        c->flags |= CLIENT_MODULE;
        // Commands look keys up in database 0, so a key added to another database is visible only
        // to server-wide reports such as MEMORY STATS.
        c->db = &dbs[0];
    }
    void TearDown() override {
        // The client goes first because its db pointer refers into dbs. The base class goes last,
        // so server.dbnum is still 3 when the databases are released.
        freeClient(c);
        keldotest::releaseTestDbs(dbs, server.dbnum);
        RestoringTest::TearDown();
    }
    // Calls the command function directly, with no command lookup or argument count check in
    // between, so argument errors in the replies come from the command itself.
    std::string run(void (*cmd)(client *), std::vector<std::string> args) {
        // Drops the argument objects of the previous run; the array that held them is a separate
        // allocation and is freed on the next line.
        freeClientArgv(c);
        zfree(c->argv);
        c->argc = (int)args.size();
        c->argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        for (size_t j = 0; j < args.size(); j++)
            c->argv[j] = createStringObject(args[j].data(), args[j].size());
        // Leaves only this command's output in the returned string, even when a test calls run
        // several times.
        keldotest::replyClear(c);
        cmd(c);
        return replyOutput(c);
    }
    // The database takes over both the copied name and val, so callers must not release val
    // afterwards. A duplicate name fails the assertion, which leaves only this helper and not the
    // calling test.
    void addKey(int dbid, const std::string &name, robj *val) {
        ASSERT_EQ(dictAdd(dbs[dbid].dict, sdsnewlen(name.data(), name.size()), val), DICT_OK);
    }
    // Allocation size of an sds holding len bytes, as the server makes it.
    static size_t sdsAllocFor(size_t len) {
        // Measured on a real allocation because the allocator may round the size up, so the tests
        // cannot work it out from len alone.
        sds s = sdsnewlen(std::string(len, 'k').data(), len);
        size_t n = sdsZmallocSize(s);
        sdsfree(s);
        return n;
    }

    keyspaceDb dbs[3]{};
    client *c = nullptr;
};

TEST_F(ObjectMemoryTest, StringEstimates) {
    robj *i = createStringObjectFromLongLongWithOptions(123456, 1);
    // An integer-encoded value lives inside the object itself, so only the 16 bytes of the object
    // count.
    EXPECT_EQ(objectComputeSize(i, 5), 16u);
    decrRefCount(i);

    robj *e = createStringObject("0123456789", 10);
    ASSERT_EQ(e->encoding, OBJ_ENCODING_EMBSTR);
    // The ten characters share the object's allocation: 28 is the 16 bytes of the object plus 12
    // for the embedded string.
    EXPECT_EQ(objectComputeSize(e, 5), 28u);
    decrRefCount(e);

    std::string big(100, 'x');
    robj *r = createStringObject(big.data(), big.size());
    ASSERT_EQ(r->encoding, OBJ_ENCODING_RAW);
    // A raw string is a second allocation, so its measured size is added to the 16 bytes of the
    // object.
    EXPECT_EQ(objectComputeSize(r, 5), sdsZmallocSize((sds)r->ptr) + 16);
    decrRefCount(r);
}

TEST_F(ObjectMemoryTest, SetEstimateExtrapolatesSamples) {
    robj *set = createSetObject();
    dict *d = (dict *)set->ptr;
    for (int m = 0; m < 100; m++) {
        char name[24];
        // The zero padding keeps each name at exactly 10 characters, from member:000 to
        // member:099, which the equal-size argument below depends on.
        snprintf(name, sizeof(name), "member:%03d", m);
        dictAdd(d, sdsnewlen(name, 10), NULL);
    }
    // All members have the same allocation size: sampling 5 or all agrees.
    size_t per = sdsAllocFor(10) + 24;
    // The slot count is read from the dict because it depends on how the table grew during the
    // inserts.
    size_t base = 16 + 96 + dictSlots(d) * 8;
    EXPECT_EQ(objectComputeSize(set, 5), base + per * 100);
    // A sample count above the 100 members must stop at the last member and not scale the total
    // up.
    EXPECT_EQ(objectComputeSize(set, 1000), base + per * 100);
    decrRefCount(set);

    robj *is = createIntsetObject();
    EXPECT_EQ(objectComputeSize(is, 5), 16u + 8u); // empty: header only
    decrRefCount(is);
}

TEST_F(ObjectMemoryTest, ListEstimateHandlesCompressedNodes) {
    // Inner nodes are compressed: their payload is the compressed record,
    // never read as a ziplist.
    robj *list = createQuicklistObject();
    quicklist *ql = (quicklist *)list->ptr;
    quicklistSetOptions(ql, 8, 1); // 8 entries per node, one raw node at each end
    std::string entry(200, 'z');
    // At 8 entries per node, 200 pushes make 25 nodes, of which the 23 between head and tail are
    // compressed.
    for (int i = 0; i < 200; i++) quicklistPushTail(ql, entry.data(), entry.size());
    // At least four nodes guarantee that compressed inner nodes exist; otherwise the comparisons
    // below would prove nothing.
    ASSERT_GT(ql->len, 3u);
    size_t all = objectComputeSize(list, 1000);
    // One sample sees only the raw head, about 1600 bytes of entries, and its size is then applied
    // to all the nodes.
    size_t head_only = objectComputeSize(list, 1);
    EXPECT_GT(all, 16u + 40u);
    // The raw head node is bigger than the compressed inner ones.
    EXPECT_GT(head_only, all);
    // 200 entries of 200 bytes are 40000 bytes uncompressed, so a smaller total shows that the
    // compressed size was counted.
    EXPECT_LT(all, 200u * 200u); // compression of a repeated byte is effective
    decrRefCount(list);
}

TEST_F(ObjectMemoryTest, UsageAddsKeyAllocationAndEntry) {
    addKey(0, "abc", createStringObject("0123456789", 10));
    // The sum is 28 for the embedded value, the measured allocation of the three-character key and
    // 24 for the dict entry.
    EXPECT_EQ(run(memoryCommand, {"memory", "usage", "abc"}),
              ":" + std::to_string(28 + sdsAllocFor(3) + 24) + "\r\n");
    // The option name is accepted in upper case, and a string has no elements to sample, so the
    // count does not change the result.
    EXPECT_EQ(run(memoryCommand, {"memory", "usage", "abc", "SAMPLES", "0"}),
              ":" + std::to_string(28 + sdsAllocFor(3) + 24) + "\r\n");
    EXPECT_EQ(run(memoryCommand, {"memory", "usage", "nokey"}), "$-1\r\n");
    // A number that parses but is negative is a syntax error, while text that does not parse gets
    // the integer error in the next check.
    EXPECT_EQ(run(memoryCommand, {"memory", "usage", "abc", "samples", "-1"}), "-ERR syntax error\r\n");
    EXPECT_EQ(run(memoryCommand, {"memory", "usage", "abc", "samples", "x"}),
              "-ERR value is not an integer or out of range\r\n");
    // An option without its count must be refused, not read past the end of the arguments.
    EXPECT_EQ(run(memoryCommand, {"memory", "usage", "abc", "samples"}), "-ERR syntax error\r\n");
    EXPECT_EQ(run(memoryCommand, {"memory", "usage", "abc", "bogus", "1"}), "-ERR syntax error\r\n");
}

TEST_F(ObjectMemoryTest, StatsHasOneEntryPerNonEmptyDatabase) {
    std::string out = run(memoryCommand, {"memory", "stats"});
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The 50 elements are 25 name and value pairs, with no database entry while all three are
    // empty.
    EXPECT_EQ(out.rfind("*50\r\n$14\r\npeak.allocated\r\n", 0), 0u) << out.substr(0, 40);
    addKey(0, "a", createStringObject("v", 1));
    addKey(2, "b", createStringObject("v", 1));
    out = run(memoryCommand, {"memory", "stats"});
    // Each database with keys adds its name and one nested array, so two of them give 50 + 2 * 2 =
    // 54.
    EXPECT_EQ(out.rfind("*54\r\n", 0), 0u);
    EXPECT_NE(out.find("$4\r\ndb.0\r\n*4\r\n$23\r\noverhead.hashtable.main\r\n"), std::string::npos);
    EXPECT_NE(out.find("$4\r\ndb.2\r\n"), std::string::npos);
    // Database 1 lies between two filled ones and must be skipped, not reported with zeros.
    EXPECT_EQ(out.find("$4\r\ndb.1\r\n"), std::string::npos);
    EXPECT_NE(out.find("$19\r\nfragmentation.bytes\r\n"), std::string::npos);
}

TEST_F(ObjectMemoryTest, ResidentBelowUsedGivesNegativeFiguresNotHugeOnes) {
    // Each figure is set below the one it is compared with. In MiB, resident minus used is 4 - 10
    // = -6, active minus allocated is 9 - 10 = -1, allocator resident minus active is 8 - 9 = -1,
    // and process minus allocator resident is 4 - 8 = -4. Unsigned results would wrap to enormous
    // values.
    server.cron_malloc_stats.zmalloc_used = 10 * 1024 * 1024;
    server.cron_malloc_stats.process_rss = 4 * 1024 * 1024;
    server.cron_malloc_stats.allocator_allocated = 10 * 1024 * 1024;
    server.cron_malloc_stats.allocator_active = 9 * 1024 * 1024;
    server.cron_malloc_stats.allocator_resident = 8 * 1024 * 1024;
    memoryOverhead *mh = getMemoryOverheadData();
    EXPECT_EQ(mh->total_frag_bytes, -6LL * 1024 * 1024);
    EXPECT_EQ(mh->allocator_frag_bytes, -1LL * 1024 * 1024);
    EXPECT_EQ(mh->allocator_rss_bytes, -1LL * 1024 * 1024);
    EXPECT_EQ(mh->rss_extra_bytes, -4LL * 1024 * 1024);
    EXPECT_LE(mh->dataset, mh->total_allocated);
    // The caller owns the returned record, so it is freed before the pointer is reused.
    freeMemoryOverheadData(mh);

    // More overhead than memory (start-up figure above the current one).
    size_t saved = server.initial_memory_usage;
    // Twice the current usage makes the start-up share alone larger than the total, so the dataset
    // must stop at 0 instead of wrapping.
    server.initial_memory_usage = zmalloc_used_memory() * 2;
    mh = getMemoryOverheadData();
    EXPECT_EQ(mh->dataset, 0u);
    EXPECT_EQ(mh->bytes_per_key, 0u);
    freeMemoryOverheadData(mh);
    // The checks above are EXPECT, which carry on after a failure, so this restore is reached even
    // if one of them fails.
    server.initial_memory_usage = saved;
}

TEST_F(ObjectMemoryTest, DoctorOnASmallInstance) {
    std::string out = run(memoryCommand, {"memory", "doctor"});
    EXPECT_NE(out.find("Hi Zef, this instance is empty or is using very little memory"), std::string::npos);
    // Holds for a build whose allocator offers no statistics; 45 is the length of the sentence.
    EXPECT_EQ(run(memoryCommand, {"memory", "malloc-stats"}),
              "$45\r\nStats not supported for the current allocator\r\n");
    EXPECT_EQ(run(memoryCommand, {"memory", "purge"}), "+OK\r\n");
    // The extra argument makes the count wrong, and the error quotes the subcommand the client
    // typed.
    EXPECT_EQ(run(memoryCommand, {"memory", "stats", "x"}),
              "-ERR Unknown subcommand or wrong number of arguments for 'stats'. Try MEMORY HELP.\r\n");
}

TEST_F(ObjectMemoryTest, HelpLinesAreExact) {
    struct Case {
        void (*cmd)(client *);
        const char *name;
        std::vector<std::string> lines;
    } cases[] = {
        {memoryCommand,
         "memory",
         {"MEMORY <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "DOCTOR",
          "    Return memory problems reports.", "MALLOC-STATS",
          "    Return internal statistics report from the memory allocator.", "PURGE",
          "    Attempt to purge dirty pages for reclamation by the allocator.", "STATS",
          "    Return information about the memory usage of the server.", "USAGE <key> [SAMPLES <count>]",
          "    Return memory in bytes used by <key> and its value. Nested values are",
          "    sampled up to <count> times (default: 5).", "HELP", "    Prints this help."}},
        {objectCommand,
         "object",
         {"OBJECT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:", "ENCODING <key>",
          "    Return the kind of internal representation used in order to store the value",
          "    associated with a <key>.", "FREQ <key>",
          "    Return the access frequency index of the <key>. The returned integer is",
          "    proportional to the logarithm of the recent access frequency of the key.", "IDLETIME <key>",
          "    Return the idle time of the <key>, that is the approximated number of",
          "    seconds elapsed since the last access to the key.", "REFCOUNT <key>",
          "    Return the number of references of the value associated with the specified", "    <key>.",
          "HELP", "    Prints this help."}},
    };
    for (const Case &tc : cases) {
        // The array length comes from the table, so a help line missing from the reply or added to
        // it shows up in the header as well as in the text.
        std::string expected = "*" + std::to_string(tc.lines.size()) + "\r\n";
        for (const std::string &l : tc.lines) expected += "+" + l + "\r\n";
        EXPECT_EQ(run(tc.cmd, {tc.name, "help"}), expected) << tc.name;
        // Mixed case must select the same subcommand and give the same reply.
        EXPECT_EQ(run(tc.cmd, {tc.name, "HeLp"}), expected) << tc.name;
    }
}

TEST_F(ObjectMemoryTest, DoctorEmptyInstanceTextIsExact) {
    const std::string text =
        "Hi Zef, this instance is empty or is using very little memory, my issues detector can't be used in "
        "these conditions. Please, leave for your mission on Earth and fill it with some data. The new Zef "
        "and I "
        "will be back to our programming as soon as I finished rebooting.\n";
    // A fresh test process uses far less than 5 MiB.
    ASSERT_LT(zmalloc_used_memory(), 5u * 1024 * 1024);
    // Tests the text on its own first, so a failure there can be told from one in the reply
    // framing. The report belongs to the caller.
    sds report = getMemoryDoctorReport();
    EXPECT_EQ(std::string(report, sdslen(report)), text);
    sdsfree(report);
    // KWP2 has no verbatim type: a bulk string of the text.
    EXPECT_EQ(run(memoryCommand, {"memory", "doctor"}),
              "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n");
}

TEST_F(ObjectMemoryTest, ObjectReadsTheAccessStampWithoutRefreshingIt) {
    set(server.lruclock, getLRUClock());
    // Forty characters are short enough for the embedded encoding that the encoding row expects.
    robj *v = createStringObject(std::string(40, 'v').data(), 40);
    // Set after creation, so it replaces whatever stamp the new object got. Seven clock steps back
    // must be reported as 7 seconds idle.
    v->lru = server.lruclock - 7;
    // The database owns the value from here on, but v stays valid for the final check because no
    // row deletes the key. Its single reference is the 1 that the refcount row expects.
    addKey(0, "k", v);
    // The policy decides which access figure can be read: idletime works under LRU and under no
    // eviction, and freq needs an LFU policy. A missing key gives a null reply, and a wrong
    // argument count gives the help hint.
    struct Case {
        int policy;
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {MAXMEMORY_ALLKEYS_LRU, {"object", "idletime", "k"}, ":7\r\n"},
        {MAXMEMORY_NO_EVICTION, {"object", "IDLETIME", "k"}, ":7\r\n"},
        {MAXMEMORY_ALLKEYS_LRU, {"object", "refcount", "k"}, ":1\r\n"},
        {MAXMEMORY_ALLKEYS_LRU, {"object", "encoding", "k"}, "$6\r\nembstr\r\n"},
        {MAXMEMORY_ALLKEYS_LRU,
         {"object", "freq", "k"},
         "-ERR An LFU maxmemory policy is not selected, access frequency not tracked. Please note that when "
         "switching between policies at runtime LRU and LFU data will take some time to adjust.\r\n"},
        {MAXMEMORY_VOLATILE_LFU,
         {"object", "idletime", "k"},
         "-ERR An LFU maxmemory policy is selected, idle time not tracked. Please note that when switching "
         "between policies at runtime LRU and LFU data will take some time to adjust.\r\n"},
        {MAXMEMORY_ALLKEYS_LRU, {"object", "idletime", "missing"}, "$-1\r\n"},
        {MAXMEMORY_ALLKEYS_LFU, {"object", "freq", "missing"}, "$-1\r\n"},
        {MAXMEMORY_ALLKEYS_LRU,
         {"object", "idletime"},
         "-ERR Unknown subcommand or wrong number of arguments for 'idletime'. Try OBJECT HELP.\r\n"},
        {MAXMEMORY_ALLKEYS_LRU,
         {"object", "idletime", "k", "x"},
         "-ERR Unknown subcommand or wrong number of arguments for 'idletime'. Try OBJECT HELP.\r\n"},
    };
    for (const Case &tc : cases) {
        // Changed between rows on the same stored value, so the rows also show that switching
        // policy leaves the stamp alone.
        server.maxmemory_policy = tc.policy;
        EXPECT_EQ(run(objectCommand, tc.args), tc.reply) << tc.args[1] << " " << tc.policy;
    }
    EXPECT_EQ(v->lru, server.lruclock - 7); // never touched
    server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
}

} // namespace
