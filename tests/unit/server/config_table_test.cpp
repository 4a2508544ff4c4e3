// The option table and the configuration text parser, on the server state.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "foundation/sds.h"
#include "server/config/config.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// Fixture that starts each test from the default configuration plus three save points.
// Configuration text goes in through load, and values are read back either from the server fields
// or as text through get.
class ConfigTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        useDefaultConfig();
        // Tests count on exactly these three points in this order, both when they must survive a
        // load and when a save line must drop them.
        appendServerSaveParams(3600, 1);
        appendServerSaveParams(300, 100);
        appendServerSaveParams(60, 10000);
    }
    // Loads within one test build on each other: a setting stays until a later text changes it. A
    // bad line ends the process, so such texts belong inside EXPECT_EXIT.
    void load(const std::string &text) { keldotest::loadConfigText(text); }
    // Returns the option's value in its text form. An unknown name records a failure and gives an
    // empty string instead of dereferencing null.
    std::string get(const char *name) {
        standardConfig *c = lookupConfig(name);
        EXPECT_NE(c, nullptr) << name;
        if (!c) return "";
        sds v = getConfigValueAsSds(c);
        // Copied with its length, and the getter's string is freed here because the caller owns
        // it.
        std::string res(v, sdslen(v));
        sdsfree(v);
        return res;
    }
};

TEST_F(ConfigTest, TableHasEveryOptionWithItsDefault) {
    int count = 0;
    // The row with a null name ends the table and is not counted. Adding or removing an option
    // means changing the number below.
    for (standardConfig *c = configs; c->name; c++) count++;
    EXPECT_EQ(count, 126);
    struct {
        const char *name;
        const char *value;
    } defaults[] = {
        {"port", "6379"},
        {"databases", "16"},
        {"loglevel", "notice"},
        {"maxmemory", "0"},
        {"maxmemory-policy", "noeviction"},
        {"maxclients", "10000"},
        {"hz", "10"},
        {"dbfilename", "dump.ksf"},
        {"appendfilename", "appendonly.aof"},
        {"syslog-ident", "keldo"},
        {"syslog-facility", "local0"},
        {"pidfile", ""},
        {"unixsocket", ""},
        {"requirepass", ""},
        {"replica-read-only", "yes"},
        {"proc-title-template", "{title} {listen-addr} {server-mode}"},
        {"tcp-backlog", "511"},
        {"list-max-ziplist-size", "-2"},
        {"slowlog-log-slower-than", "10000"},
        {"client-query-buffer-limit", "1073741824"},
        {"auto-aof-rewrite-min-size", "67108864"},
        {"acl-pubsub-default", "allchannels"},
        {"oom-score-adj", "no"},
        {"crash-log-enabled", "yes"},
    };
    for (const auto &d : defaults) EXPECT_EQ(get(d.name), d.value) << d.name;
    // The getter shows an empty text for this option, but the field behind it is a null pointer.
    EXPECT_EQ(server.pidfile, nullptr);
    EXPECT_EQ(server.verbosity, LL_NOTICE);
    EXPECT_EQ(server.config_hz, 10);
}

TEST_F(ConfigTest, AliasesAndCaseInsensitiveNamesAndValues) {
    load("slave-read-only No\nSLAVE-PRIORITY 5\nMaxMemory-Policy ALLKEYS-LRU\noom-score-adj relative\n");
    EXPECT_EQ(server.repl_slave_ro, 0);
    EXPECT_EQ(get("replica-read-only"), "no");
    EXPECT_EQ(server.slave_priority, 5);
    EXPECT_EQ(server.maxmemory_policy, MAXMEMORY_ALLKEYS_LRU);
    // "relative" and "yes" share one enum value, and the getter prints the first name listed for
    // it.
    EXPECT_EQ(get("oom-score-adj"), "yes");
    EXPECT_STREQ(evictPolicyToString(), "allkeys-lru");
}

TEST_F(ConfigTest, MemoryUnits) {
    // Units ending in b count by 1024, bare letters by 1000: 1gb is 1073741824 and 1g is
    // 1000000000.
    load("maxmemory 1gb\n");
    EXPECT_EQ(server.maxmemory, 1073741824ULL);
    load("maxmemory 1g\n");
    EXPECT_EQ(server.maxmemory, 1000000000ULL);
    load("hash-max-ziplist-value 2kb\nauto-aof-rewrite-min-size 1m\n");
    EXPECT_EQ(server.hash_max_ziplist_value, 2048u);
    EXPECT_EQ(server.aof_rewrite_min_size, 1000000);
    load("maxmemory 8589934591gb\n"); // the largest gb count below 2^63
    // 8589934591 is 2^33 - 1, so the product is 2^63 - 2^30. One more gb would reach 2^63.
    EXPECT_EQ(server.maxmemory, 8589934591ULL * 1073741824ULL);
}

TEST_F(ConfigTest, HzIsClampedAfterReading) {
    // Out-of-range hz values in the text are accepted and then limited, where most numeric options
    // would refuse them.
    load("hz 1000\n");
    EXPECT_EQ(server.config_hz, 500);
    load("hz 0\n");
    EXPECT_EQ(server.config_hz, 1);
}

TEST_F(ConfigTest, SaveLinesReplaceTheDefaults) {
    EXPECT_EQ(server.saveparamslen, 3);
    load("port 1\n");
    // A text without a save line leaves the existing points alone.
    EXPECT_EQ(server.saveparamslen, 3);
    load("save 900 1\n");
    ASSERT_EQ(server.saveparamslen, 1);
    EXPECT_EQ(server.saveparams[0].seconds, 900);
    EXPECT_EQ(server.saveparams[0].changes, 1);
    load("save 900 1\nsave 60 5\n");
    // The first save line of this text drops the point from the load before, and the second adds
    // to it: two points, not three.
    EXPECT_EQ(server.saveparamslen, 2);
    load("save \"\"\n");
    EXPECT_EQ(server.saveparamslen, 0);
}

// A save line takes the list of pairs CONFIG SET takes, over one or more
// arguments joined by single spaces (the command line's --save "3600 1"
// arrives as one quoted argument); a list that is not whole pairs of valid
// numbers is fatal, never silently an empty list. The empty argument turns
// saving off only alone; quotes inside an argument are not read again, an
// empty part (two spaces in a row) is no number, and a NUL byte ends none.
TEST_F(ConfigTest, SaveLinesTakeListsOfPairs) {
    // An empty points list means that saving is off.
    struct Case {
        const char *text;
        std::vector<std::pair<long long, int>> points;
    } cases[] = {
        {"save 3600 1 300 100\n", {{3600, 1}, {300, 100}}},
        {"save \"3600 1\"\n", {{3600, 1}}},
        {"save \"3600 1\" \"300 100\"\n", {{3600, 1}, {300, 100}}},
        {"save \"3600 1 300\" 100\nsave 60 0\n", {{3600, 1}, {300, 100}, {60, 0}}},
        {"save 3000000000 1\n", {{3000000000, 1}}},
        {"save 900 1\nsave \"\"\n", {}},
    };
    for (const auto &c : cases) {
        // No reset is needed between cases, since each text has a save line that clears what the
        // previous one left. In the fourth, "3600 1 300" and "100" join to two pairs, so a pair
        // may span two arguments.
        load(c.text);
        // Fatal on a mismatch, because the loop below indexes saveparams up to the expected size.
        ASSERT_EQ(server.saveparamslen, (int)c.points.size()) << c.text;
        for (size_t j = 0; j < c.points.size(); j++) {
            // Seconds are wider than 32 bits, as 3000000000 shows. Changes are an int, so
            // 2147483648 is refused in the list of bad lines.
            EXPECT_EQ(server.saveparams[j].seconds, c.points[j].first) << c.text;
            EXPECT_EQ(server.saveparams[j].changes, c.points[j].second) << c.text;
        }
    }
    for (const char *bad : {"save 3600\n",
                            "save \"3600\"\n",
                            "save 3600 1 300\n",
                            "save \"3600 1 300\"\n",
                            "save 3600 1 300 -100\n",
                            "save 3600 1 x 100\n",
                            "save \"3600 1\" 0 1\n",
                            "save 60 2147483648\n",
                            "save '\"3600' 1\n",
                            "save\n",
                            "save \" \"\n",
                            "save \"\" 3600 1\n",
                            "save 3600 1 \"\"\n",
                            "save \"\" \"\"\n",
                            "save \"3600  1 300\" 100\n",
                            "save \"'60' 5\"\n",
                            "save \"\\\"300\\\" \\\"10\\\"\"\n",
                            "save \"1 1\\x00garbage\"\n",
                            "save \"\\x00junk\"\n",
                            "save \"1\\t1\"\n"}) {
        // Each load runs in a child process that must exit with code 1 and print the message, so
        // the parent's settings stay untouched from one bad line to the next.
        EXPECT_EXIT(load(bad), ::testing::ExitedWithCode(1), "Invalid save parameters") << bad;
    }
}

// Each text (the main one and every included file) drops the save points
// at its own first save line.
TEST_F(ConfigTest, SaveLinesOfAnIncludedFileReplaceTheEarlierOnes) {
    // A writable array, because mkstemp fills in the X characters in place.
    char path[] = "/tmp/keldo-config-include-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    // Empties the file and writes from offset 0, so nothing of a longer earlier text remains and
    // the path stays the same for each case.
    auto write_inner = [&](const std::string &text) {
        ASSERT_EQ(ftruncate(fd, 0), 0);
        ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), (ssize_t)text.size());
    };
    // before and after surround the include line in the main text. In the first case the included
    // file's own first save line drops both outer points. In the second it has none, so the main
    // text goes on adding to its list.
    struct Case {
        const char *before, *inner, *after;
        std::vector<std::pair<int, int>> points;
    } cases[] = {
        {"save 900 1\nsave 300 10\n", "save 10 1\n", "", {{10, 1}}},
        {"save 900 1\n", "hz 20\n", "save 60 5\n", {{900, 1}, {60, 5}}},
        // The main text's first save line comes after the include: it drops
        // what the included file set.
        {"", "save 10 1\nsave 20 2\n", "save 30 3\n", {{30, 3}}},
        {"", "save 10 1\nsave 20 2\n", "", {{10, 1}, {20, 2}}},
        {"save 900 1\n", "save \"\"\n", "", {}},
        {"", "port 7\n", "", {{3600, 1}, {300, 100}, {60, 10000}}},
    };
    for (const auto &c : cases) {
        // Some cases have no save line, and the last expects the defaults to survive, so the three
        // points are rebuilt each round.
        resetServerSaveParams();
        appendServerSaveParams(3600, 1);
        appendServerSaveParams(300, 100);
        appendServerSaveParams(60, 10000);
        write_inner(c.inner);
        load(std::string(c.before) + "include " + path + "\n" + c.after);
        ASSERT_EQ(server.saveparamslen, (int)c.points.size()) << c.before << "|" << c.inner << "|" << c.after;
        for (size_t j = 0; j < c.points.size(); j++) {
            EXPECT_EQ(server.saveparams[j].seconds, c.points[j].first);
            EXPECT_EQ(server.saveparams[j].changes, c.points[j].second);
        }
    }
    close(fd);
    unlink(path);
}

TEST_F(ConfigTest, SpecialDirectives) {
    load("bind 127.0.0.1 -::1\nunixsocketperm 700\nnotify-keyspace-events KEA\n"
         "client-output-buffer-limit replica 1mb 2kb 30\ncluster-config-file n.conf\noom-score-adj-values 1 "
         "2 3\n"
         "replicaof localhost 7000\n");
    ASSERT_EQ(server.bindaddr_count, 2);
    // The address is kept as written, with its leading dash.
    EXPECT_STREQ(server.bindaddr[0], "127.0.0.1");
    EXPECT_STREQ(server.bindaddr[1], "-::1");
    // The permission is read as octal: the text 700 becomes 0700.
    EXPECT_EQ(server.unixsocketperm, 0700u);
    EXPECT_EQ(server.notify_keyspace_events, 1 | 2 | 10236);
    // "replica" in the text names the same class as the slave constant. Sizes are stored in bytes:
    // 1mb is 1048576 and 2kb is 2048.
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].hard_limit_bytes, 1048576ULL);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].soft_limit_bytes, 2048ULL);
    EXPECT_EQ(server.client_obuf_limits[CLIENT_TYPE_SLAVE].soft_limit_seconds, 30);
    EXPECT_STREQ(server.cluster_configfile, "n.conf");
    EXPECT_EQ(server.oom_score_adj_values[2], 3);
    EXPECT_STREQ(server.masterhost, "localhost");
    EXPECT_EQ(server.masterport, 7000);
    load("replicaof no one\n");
    // "no one" clears the master host, which is null when there is no master.
    EXPECT_EQ(server.masterhost, nullptr);
}

TEST_F(ConfigTest, EmptyStringsBecomeNoneWhereTheOptionSaysSo) {
    load("pidfile /tmp/x.pid\n");
    EXPECT_STREQ(server.pidfile, "/tmp/x.pid");
    // Two options treat an empty text differently: pidfile turns it into a null pointer, while
    // ignore-warnings stores an empty string.
    load("pidfile \"\"\n");
    EXPECT_EQ(server.pidfile, nullptr);
    load("ignore-warnings \"\"\n");
    ASSERT_NE(server.ignore_warnings, nullptr);
    EXPECT_STREQ(server.ignore_warnings, "");
}

TEST_F(ConfigTest, EnumHelpers) {
    EXPECT_EQ(yesnotoi((char *)"YES"), 1);
    EXPECT_EQ(yesnotoi((char *)"no"), 0);
    // Just yes and no are understood; -1 marks other texts, digits included.
    EXPECT_EQ(yesnotoi((char *)"1"), -1);
    EXPECT_EQ(configEnumGetValue(loglevel_enum, (char *)"Verbose"), LL_VERBOSE);
    // INT_MIN stands for "no such name", so it cannot serve as an enum value.
    EXPECT_EQ(configEnumGetValue(loglevel_enum, (char *)"x"), INT_MIN);
    EXPECT_STREQ(configEnumGetName(oom_score_adj_enum, 1), "yes");
    // The plain lookup gives null for a value without a name; the OrUnknown form gives a printable
    // word instead.
    EXPECT_EQ(configEnumGetName(oom_score_adj_enum, 9), nullptr);
    EXPECT_STREQ(configEnumGetNameOrUnknown(oom_score_adj_enum, 9), "unknown");
}

// Run-time changes (update flag set) run the apply callbacks and put the
// previous value back when one refuses.
TEST_F(ConfigTest, RunTimeSetRunsTheApplyCallbacks) {
    // Calls the option's set with the update flag at 1, as a run-time change does, and returns its
    // result. On a refusal err points at the reason.
    auto set = [](const char *name, const char *value, const char **err) {
        standardConfig *c = lookupConfig(name);
        sds v = sdsnew(value);
        int ok = c->interface.set(c->data, v, 1, err);
        sdsfree(v);
        return ok;
    };
    const char *err = nullptr;
    ASSERT_TRUE(set("hz", "1000", &err));
    EXPECT_EQ(server.config_hz, 500);
    // The callback limits the configured value and carries it over to the running frequency as
    // well.
    EXPECT_EQ(server.hz, 500);
    ASSERT_TRUE(set("hz", "0", &err));
    EXPECT_EQ(server.config_hz, 1);

    // This platform cannot change the OOM score: the option stays "no".
    EXPECT_FALSE(set("oom-score-adj", "absolute", &err));
    EXPECT_STREQ(err, "Failed to set current oom_score_adj. Check server logs.");
    EXPECT_EQ(get("oom-score-adj"), "no");

    EXPECT_FALSE(set("activedefrag", "yes", &err));
    EXPECT_EQ(get("activedefrag"), "no");
    // The slash makes this a path, which is refused, and the old name stays.
    EXPECT_FALSE(set("dbfilename", "../x.ksf", &err));
    EXPECT_STREQ(err, "dbfilename can't be a path, just a filename");
    EXPECT_EQ(get("dbfilename"), "dump.ksf");
    // A placeholder the server does not know makes the whole template invalid.
    EXPECT_FALSE(set("proc-title-template", "{title} {bogus}", &err));
    EXPECT_EQ(get("proc-title-template"), "{title} {listen-addr} {server-mode}");

    ASSERT_TRUE(set("maxmemory-policy", "volatile-ttl", &err));
    EXPECT_EQ(server.maxmemory_policy, MAXMEMORY_VOLATILE_TTL);
    EXPECT_FALSE(set("maxmemory-policy", "nope", &err));
    EXPECT_EQ(server.maxmemory_policy, MAXMEMORY_VOLATILE_TTL);
    // 17179869184gb is 2^34 * 2^30 = 2^64, one more than an unsigned 64-bit number can hold.
    EXPECT_FALSE(set("maxmemory", "17179869184gb", &err));
    EXPECT_STREQ(err, "argument must be a memory value");
}

// Every option of the table, given hostile texts while reading the
// configuration: each value is either stored or refused with a short text,
// never a crash; a refused value leaves the previous one in place.
TEST_F(ConfigTest, EveryOptionSurvivesHostileValues) {
    // Mixes odd signs, blanks and number forms with values on both sides of the 32-bit and 64-bit
    // limits, memory sizes around 2^63 and 2^64, broken templates, bytes that are not text, and
    // very long strings.
    const std::string hostile[] = {
        "",
        " ",
        "-",
        "--",
        "+1",
        " 1",
        "1 ",
        "0x10",
        "1.5",
        "1e3",
        "-0",
        "007",
        "4294967295",
        "4294967296",
        "-2147483649",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551616",
        "99999999999999999999999999",
        "1kb",
        "1KB",
        "-1kb",
        "kb",
        "8589934591gb",
        "8589934592gb",
        "17179869184gb",
        "1tb",
        "{",
        "}",
        "{{",
        "{title",
        "{unknown}",
        "a/b",
        "..\\x",
        "\xff\xfe",
        std::string(3000, '9'),
        std::string(3000, 'y'),
    };
    for (standardConfig *c = configs; c->name; c++) {
        for (const std::string &v : hostile) {
            // Taken anew for each text, since an accepted one becomes the value the next refusal
            // must preserve.
            sds before = getConfigValueAsSds(c);
            sds value = sdsnewlen(v.data(), v.size());
            const char *err = nullptr;
            // Update 0 stores without running the apply callbacks, so the loop changes settings
            // but does not act on them.
            int ok = c->interface.set(c->data, value, 0, &err);
            // Freed before the value is read again, so an option has to have kept its own copy.
            sdsfree(value);
            sds after = getConfigValueAsSds(c);
            if (!ok) {
                // Fatal when null, because strlen below needs a text.
                ASSERT_NE(err, nullptr) << c->name << " <- " << v.substr(0, 40);
                EXPECT_GT(strlen(err), 0u) << c->name;
                EXPECT_LT(strlen(err), 256u) << c->name;
                EXPECT_EQ(sdscmp(before, after), 0) << c->name << " <- " << v.substr(0, 40);
            }
            sdsfree(before);
            sdsfree(after);
        }
    }
}

// The bounds of every numeric option: both ends are accepted, one beyond
// either end is refused with the bounds text of the option's kind.
TEST_F(ConfigTest, EveryNumericOptionKeepsItsBounds) {
    auto set = [](standardConfig *c, const std::string &v, const char **err) {
        sds value = sdsnewlen(v.data(), v.size());
        int ok = c->interface.set(c->data, value, 0, err);
        sdsfree(value);
        return ok;
    };
    // Numeric options share one init function, so comparing that pointer picks them out of the
    // table.
    auto numeric_init = lookupConfig("port")->interface.init;
    int checked = 0;
    for (standardConfig *c = configs; c->name; c++) {
        if (c->interface.init != numeric_init) continue;
        checked++;
        const auto &n = c->data.numeric;
        bool is_unsigned = n.numeric_type == NUMERIC_TYPE_UINT || n.numeric_type == NUMERIC_TYPE_ULONG_LONG ||
                           n.numeric_type == NUMERIC_TYPE_SIZE_T;
        // Bounds are stored as signed numbers. The cast shows an unsigned limit as intended: a
        // stored -1 becomes 18446744073709551615.
        std::string lo =
            is_unsigned ? std::to_string((unsigned long long)n.lower_bound) : std::to_string(n.lower_bound);
        std::string hi =
            is_unsigned ? std::to_string((unsigned long long)n.upper_bound) : std::to_string(n.upper_bound);
        // For this type the limit in the message is UINT_MAX, so the expected text uses it
        // directly.
        if (n.numeric_type == NUMERIC_TYPE_UINT) hi = std::to_string(UINT_MAX);
        std::string range = "argument must be between " + lo + " and " + hi + " inclusive";
        const char *err = nullptr;
        // Memory values stop at the largest signed 64-bit number.
        bool hi_parses = !(n.is_memory && n.numeric_type == NUMERIC_TYPE_ULONG_LONG);
        if (hi_parses) {
            EXPECT_TRUE(set(c, hi, &err)) << c->name << " " << hi << ": " << (err ? err : "");
            sds got = getConfigValueAsSds(c);
            EXPECT_EQ(std::string(got, sdslen(got)), hi) << c->name;
            sdsfree(got);
        }
        // Runs after the upper end, so the option is left at its lower bound when the refusals are
        // tried.
        EXPECT_TRUE(set(c, lo, &err)) << c->name << " " << lo << ": " << (err ? err : "");
        sds got = getConfigValueAsSds(c);
        EXPECT_EQ(std::string(got, sdslen(got)), lo) << c->name;
        sdsfree(got);
        // Skipped at LLONG_MIN, where subtracting 1 would overflow, and for memory options
        // starting at 0, which could go lower just with a minus sign. For port the lower bound 0
        // gives "-1".
        if (n.lower_bound > LLONG_MIN && !(n.is_memory && n.lower_bound == 0)) {
            err = nullptr;
            EXPECT_FALSE(set(c, std::to_string(n.lower_bound - 1), &err)) << c->name;
            EXPECT_STREQ(err, range.c_str()) << c->name;
        }
        // There is no next number to try at LLONG_MAX. The second test covers an unsigned limit of
        // ULLONG_MAX, which is stored as -1 and so passes the first.
        if (n.upper_bound < LLONG_MAX && !(is_unsigned && (unsigned long long)n.upper_bound == ULLONG_MAX)) {
            err = nullptr;
            // Computed unsigned, so adding 1 cannot overflow a signed type. For port this gives
            // 65536.
            unsigned long long above = (unsigned long long)(is_unsigned && n.numeric_type == NUMERIC_TYPE_UINT
                                                                ? UINT_MAX
                                                                : (unsigned long long)n.upper_bound) +
                                       1;
            EXPECT_FALSE(set(c, std::to_string(above), &err)) << c->name;
            EXPECT_STREQ(err, range.c_str()) << c->name;
        }
    }
    // Pins the number of numeric options, so a filter that matched too few would not pass
    // unnoticed.
    EXPECT_EQ(checked, 57);
}

TEST_F(ConfigTest, BadLinesAreFatal) {
    // Three ways to fail, each with its own message: a size that overflows, a save count with
    // trailing characters, and a name that is not an option.
    EXPECT_EXIT(load("maxmemory 17179869184gb\n"), ::testing::ExitedWithCode(1),
                "argument must be a memory value");
    EXPECT_EXIT(load("save 10 1x\n"), ::testing::ExitedWithCode(1), "Invalid save parameters");
    EXPECT_EXIT(load("foo bar\n"), ::testing::ExitedWithCode(1),
                "Bad directive or wrong number of arguments");
}

} // namespace
