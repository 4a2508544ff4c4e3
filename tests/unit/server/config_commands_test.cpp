// CONFIG GET and SET against a client record without a connection.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "server/config/config.h"
#include "server/config/config_commands.h"
#include "server/net/networking.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

using keldotest::replyOutput;

namespace {

// Fixture that calls configCommand directly on a client without a connection and reads the reply
// text back from that client. Server settings persist between calls within one test, so a later
// GET sees what an earlier SET stored.
class ConfigCommandTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
        keldotest::ensureServerLists();
        useDefaultConfig();
        // The one save point the tests start from; the validation test reads it back as "3600 1"
        // after its refused SETs.
        appendServerSaveParams(3600, 1);
        set(server.loading, 0);
        c = createClient(nullptr);
        c->flags |= CLIENT_MODULE;
    }
    void TearDown() override {
        // The client goes first, while the server state it was created under is still in place;
        // the base class tears down after that.
        freeClient(c);
        RestoringTest::TearDown();
    }

    // Runs CONFIG with the arguments and returns the raw reply.
    std::string config(std::vector<std::string> args) {
        // Puts the command name at argv[0], so the subcommand is argv[1], the option name argv[2]
        // and the value argv[3].
        args.insert(args.begin(), "config");
        keldotest::setClientArgs(c, args);
        // Drops the previous reply, so that the returned text belongs to this call alone.
        keldotest::replyClear(c);
        configCommand(c);
        return replyOutput(c);
    }

    // CONFIG GET as name/value pairs, in reply order.
    std::vector<std::pair<std::string, std::string>> get(const std::string &pattern) {
        std::string out = config({"get", pattern});
        std::vector<std::string> items;
        size_t pos = out.find("\r\n");
        EXPECT_EQ(out[0], '*');
        size_t n = std::stoul(out.substr(1, pos - 1));
        pos += 2;
        for (size_t i = 0; i < n; i++) {
            size_t eol = out.find("\r\n", pos);
            size_t len = std::stoul(out.substr(pos + 1, eol - pos - 1));
            // Cut by the announced length rather than up to the next line end, so a value may
            // itself contain line breaks.
            items.push_back(out.substr(eol + 2, len));
            pos = eol + 2 + len + 2;
        }
        // The elements must use up the reply exactly; bytes left over mean that the announced
        // count was wrong.
        EXPECT_EQ(pos, out.size());
        std::vector<std::pair<std::string, std::string>> pairs;
        for (size_t i = 0; i + 1 < items.size(); i += 2) pairs.emplace_back(items[i], items[i + 1]);
        return pairs;
    }
    // For a name that matches exactly one option. With no match it records a failure and returns
    // an empty string, so the caller does not index an empty vector.
    std::string get1(const std::string &name) {
        auto pairs = get(name);
        EXPECT_EQ(pairs.size(), 1u) << name;
        return pairs.empty() ? "" : pairs[0].second;
    }

    client *c = nullptr;
};

TEST_F(ConfigCommandTest, SetValidatesWithTheTypedTexts) {
    // Rows run in order against the same server, and the reply is compared byte for byte. The
    // accepted rows near the end leave maxmemory and the replica option changed, which the checks
    // after the loop read.
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {{"set", "port", "70000"},
         "-ERR Invalid argument '70000' for CONFIG SET 'port' - argument must be between 0 and 65535 "
         "inclusive\r\n"},
        {{"set", "activerehashing", "1"},
         "-ERR Invalid argument '1' for CONFIG SET 'activerehashing' - argument must be 'yes' or 'no'\r\n"},
        {{"set", "maxmemory-policy", "bogus"},
         "-ERR Invalid argument 'bogus' for CONFIG SET 'maxmemory-policy' - argument must be one of the "
         "following: "
         "volatile-lru, volatile-lfu, volatile-random, volatile-ttl, allkeys-lru, allkeys-lfu, "
         "allkeys-random, "
         "noeviction\r\n"},
        {{"set", "maxmemory", "lots"},
         "-ERR Invalid argument 'lots' for CONFIG SET 'maxmemory' - argument must be a memory value\r\n"},
        {{"set", "daemonize", "no"}, "-ERR Unsupported CONFIG parameter: daemonize\r\n"},
        {{"set", "no-such-thing", "1"}, "-ERR Unsupported CONFIG parameter: no-such-thing\r\n"},
        {{"set", "dbfilename", "/tmp/x"},
         "-ERR Invalid argument '/tmp/x' for CONFIG SET 'dbfilename' - dbfilename can't be a path, just a "
         "filename\r\n"},
        {{"set", "save", "100"}, "-ERR Invalid argument '100' for CONFIG SET 'save'\r\n"},
        {{"set", "save", "100 x"}, "-ERR Invalid argument '100 x' for CONFIG SET 'save'\r\n"},
        {{"set", "save", "0 10"}, "-ERR Invalid argument '0 10' for CONFIG SET 'save'\r\n"},
        {{"set", "bind", ""}, "-ERR Too many bind addresses specified.\r\n"},
        {{"set", "client-output-buffer-limit", "master 1 1 1"},
         "-ERR Invalid argument 'master 1 1 1' for CONFIG SET 'client-output-buffer-limit'\r\n"},
        // A limit beyond the 64-bit range is refused, as in the file.
        {{"set", "client-output-buffer-limit", "normal 99999999999999999999 0 0"},
         "-ERR Invalid argument 'normal 99999999999999999999 0 0' for CONFIG SET "
         "'client-output-buffer-limit'\r\n"},
        {{"set", "notify-keyspace-events", "Q"},
         "-ERR Invalid argument 'Q' for CONFIG SET 'notify-keyspace-events'\r\n"},
        {{"set", "oom-score-adj-values", "1 2"},
         "-ERR Invalid argument '1 2' for CONFIG SET 'oom-score-adj-values'\r\n"},
        // Line breaks in a refused value or name cannot end the error line.
        {{"set", "port", "1\r\n+OK"},
         "-ERR Invalid argument '1  +OK' for CONFIG SET 'port' - argument couldn't be parsed into an "
         "integer\r\n"},
        {{"set", "no\r\n+OK", "1"}, "-ERR Unsupported CONFIG parameter: no  +OK\r\n"},
        {{"set", "maxmemory", "1gb"}, "+OK\r\n"},
        {{"set", "Slave-Read-Only", "no"}, "+OK\r\n"},
        {{"bogus"}, "-ERR Unknown subcommand or wrong number of arguments for 'bogus'. Try CONFIG HELP.\r\n"},
        {{"get"}, "-ERR Unknown subcommand or wrong number of arguments for 'get'. Try CONFIG HELP.\r\n"},
        {{"rewrite"}, "-ERR The server is running without a config file\r\n"},
    };
    for (const Case &tc : cases) EXPECT_EQ(config(tc.args), tc.reply) << tc.args[1];
    // GET gives the size in plain bytes: 1gb is 1024 * 1024 * 1024 = 1073741824.
    EXPECT_EQ(get1("maxmemory"), "1073741824");
    // Set under its alias in mixed case, the option reads the same under both of its names.
    EXPECT_EQ(get1("replica-read-only"), "no");
    EXPECT_EQ(get1("slave-read-only"), "no");
    EXPECT_EQ(get1("dbfilename"), "dump.ksf");
    EXPECT_EQ(get1("save"), "3600 1"); // a refused value changes nothing
}

TEST_F(ConfigCommandTest, SpecialSettings) {
    // The new list replaces the fixture's "3600 1" instead of adding to it.
    EXPECT_EQ(config({"set", "save", "100 10 200 20"}), "+OK\r\n");
    EXPECT_EQ(get1("save"), "100 10 200 20");
    // An empty value is valid here and empties the list, unlike the malformed ones, which are
    // refused.
    EXPECT_EQ(config({"set", "save", ""}), "+OK\r\n");
    EXPECT_EQ(get1("save"), "");
    // One SET may carry several classes of four words each. Sizes come back in bytes, 1mb as
    // 1048576 and 2kb as 2048, and the slave class, not named here, keeps its limits.
    EXPECT_EQ(config({"set", "client-output-buffer-limit", "normal 1mb 2kb 3 pubsub 10 20 30"}), "+OK\r\n");
    EXPECT_EQ(get1("client-output-buffer-limit"),
              "normal 1048576 2048 3 slave 268435456 67108864 60 pubsub 10 20 30");
    // The flags are stored as bits, so GET writes them in its own order, not in the order they
    // were given.
    EXPECT_EQ(config({"set", "notify-keyspace-events", "KEA"}), "+OK\r\n");
    EXPECT_EQ(get1("notify-keyspace-events"), "AKE");
    EXPECT_EQ(get1("oom-score-adj-values"), "0 200 800");
    EXPECT_TRUE(get("OOM-SCORE-ADJ-VALUES").empty()); // the one case-sensitive name
    EXPECT_EQ(get1("unixsocketperm"), "0");
    EXPECT_EQ(get1("replicaof"), "");
    // Either name yields a single pair, and asking for "slaveof" gives that name back.
    auto pairs = get("slaveof");
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].first, "slaveof");
    EXPECT_TRUE(get("no-such-option*").empty());
}

TEST_F(ConfigCommandTest, HzIsClampedOnSet) {
    // An hz out of range is not an error: the reply is OK and the value is pulled to the nearest
    // limit, 1000 to 500 and 0 to 1.
    EXPECT_EQ(config({"set", "hz", "1000"}), "+OK\r\n");
    EXPECT_EQ(get1("hz"), "500");
    // The running frequency changes together with the configured one.
    EXPECT_EQ(server.hz, 500);
    EXPECT_EQ(config({"set", "hz", "0"}), "+OK\r\n");
    EXPECT_EQ(get1("hz"), "1");
    // The last SET left the frequency at 1, so the default is put back before tear-down.
    server.hz = CONFIG_DEFAULT_HZ;
}

TEST_F(ConfigCommandTest, GetStarListsEveryOptionOnce) {
    auto pairs = get("*");
    std::set<std::string> names;
    // insert reports false for a name already in the set, which is how a duplicate shows up.
    for (auto &p : pairs) EXPECT_TRUE(names.insert(p.first).second) << "duplicate " << p.first;
    size_t expected = 0;
    // The table ends at a row with a null name. An alias is listed as an entry of its own, so it
    // adds one more to the expected count.
    for (standardConfig *cf = configs; cf->name; cf++) {
        EXPECT_EQ(names.count(cf->name), 1u) << cf->name;
        expected++;
        if (cf->alias) {
            EXPECT_EQ(names.count(cf->alias), 1u) << cf->alias;
            expected++;
        }
    }
    // Options that GET reports from outside the table. A new one must be added here, or the total
    // below no longer matches.
    const char *special[] = {"logfile",
                             "watchdog-period",
                             "dir",
                             "save",
                             "client-output-buffer-limit",
                             "unixsocketperm",
                             "slaveof",
                             "notify-keyspace-events",
                             "bind",
                             "oom-score-adj-values"};
    for (const char *s : special) EXPECT_EQ(names.count(s), 1u) << s;
    // The loops above find missing names; this total finds surplus ones, such as a name that is
    // neither in the table nor in the special list.
    EXPECT_EQ(pairs.size(), expected + sizeof(special) / sizeof(special[0]));
}

TEST_F(ConfigCommandTest, SensitiveValuesAreRedacted) {
    config({"set", "masterauth", "secret"});
    // The command replaces the recorded arguments, not the setting: original_argv exists after the
    // SET and its value slot, index 3, holds the shared redacted object.
    ASSERT_NE(c->original_argv, nullptr);
    EXPECT_EQ(c->original_argv[3], shared.redacted);
    // The redaction covers the recorded command; GET still returns the stored value.
    EXPECT_EQ(get1("masterauth"), "secret");
}

TEST_F(ConfigCommandTest, HelpLinesAreExact) {
    const char *lines[] = {
        "CONFIG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:",
        "GET <pattern>",
        "    Return parameters matching the glob-like <pattern> and their values.",
        "SET <directive> <value>",
        "    Set the configuration <directive> to <value>.",
        "RESETSTAT",
        "    Reset statistics reported by the INFO command.",
        "REWRITE",
        "    Rewrite the configuration file.",
        "HELP",
        "    Prints this help.",
    };
    // An array header followed by one status line per entry. The count comes from the array, here
    // "*11", so adding a help line needs no other change.
    std::string expected = "*" + std::to_string(sizeof(lines) / sizeof(lines[0])) + "\r\n";
    for (const char *l : lines) expected += std::string("+") + l + "\r\n";
    EXPECT_EQ(config({"help"}), expected);
    EXPECT_EQ(config({"HELP"}), expected);
    // HELP takes no further argument; with one it falls through to the general error.
    EXPECT_EQ(config({"help", "x"}),
              "-ERR Unknown subcommand or wrong number of arguments for 'help'. Try CONFIG HELP.\r\n");
}

TEST_F(ConfigCommandTest, OnlyGetWhileLoading) {
    // The value 10 would be valid, so the refusal comes from the loading flag alone. GET keeps
    // working.
    server.loading = 1;
    EXPECT_EQ(config({"set", "hz", "10"}), "-ERR Only CONFIG GET is allowed during loading\r\n");
    EXPECT_EQ(get1("hz"), "10");
    // Cleared before the fixture tears down, so the client is freed in the normal state.
    server.loading = 0;
}

// Apply callbacks that fail: the typed `set` must put the previous value
// back and hand on the callback's text. Each option type is driven through
// the operations of a real option of that type, on a variable of its own.
namespace rollback {
int failing = 1; // the callbacks below fail while set
// Counts callback runs, to tell a set that applies from one that just stores.
int calls = 0;
std::string seen; // the variable as the callback saw it, and prev
// Variables the options under test write to, so no server setting is touched.
int b_var;
char *s_var;
sds sds_var;
int e_var;
long long n_var;

// Notes the variable, the new value and the previous one, then answers 0 with a text while failing
// is set and 1 otherwise. On success err is left as it was. The callbacks below follow the same
// contract for their types.
int boolApply(int val, int prev, const char **err) {
    calls++;
    seen = std::to_string(b_var) + "/" + std::to_string(val) + "/" + std::to_string(prev);
    if (failing) *err = "bool apply failed";
    return !failing;
}
int stringApply(char *val, char *prev, const char **err) {
    calls++;
    // Null pointers are spelled out, because building a std::string from a null pointer is
    // undefined.
    seen =
        std::string(s_var ? s_var : "(null)") + "/" + (val ? val : "(null)") + "/" + (prev ? prev : "(null)");
    if (failing) *err = "string apply failed";
    return !failing;
}
int sdsApply(sds val, sds prev, const char **err) {
    calls++;
    seen = std::string(sds_var ? sds_var : "(null)") + "/" + (val ? val : "(null)") + "/" +
           (prev ? prev : "(null)");
    if (failing) *err = "sds apply failed";
    return !failing;
}
int enumApply(int val, int prev, const char **err) {
    calls++;
    seen = std::to_string(e_var) + "/" + std::to_string(val) + "/" + std::to_string(prev);
    if (failing) *err = "enum apply failed";
    return !failing;
}
int numericApply(long long val, long long prev, const char **err) {
    calls++;
    seen = std::to_string(n_var) + "/" + std::to_string(val) + "/" + std::to_string(prev);
    if (failing) *err = "numeric apply failed";
    return !failing;
}
} // namespace rollback

TEST(ConfigApplyRollbackTest, FailedApplyRestoresThePreviousValue) {
    using namespace rollback;
    // Zero-initialised, so fields not assigned below are zero or null.
    typeData b{}, s{}, d{}, e{}, n{};
    b.yesno = {&b_var, 0, nullptr, boolApply};
    // The closing 1 asks for an empty text to be stored as a null pointer, which the "(null)" row
    // below depends on.
    s.string = {&s_var, nullptr, nullptr, stringApply, 1};
    d.sds = {&sds_var, nullptr, nullptr, sdsApply, 1};
    e.enumd = {&e_var, loglevel_enum, 0, nullptr, enumApply};
    // The numeric target is reached through a pointer member chosen by numeric_type, so the two
    // must agree: ll goes with NUMERIC_TYPE_LONG_LONG.
    n.numeric.config.ll = &n_var;
    n.numeric.numeric_type = NUMERIC_TYPE_LONG_LONG;
    n.numeric.lower_bound = 0;
    n.numeric.upper_bound = 1000;
    n.numeric.update_fn = numericApply;

    // The seen text proves the order of steps: the variable is written first, then the callback
    // runs. For the enum, debug is 0 and warning is 3, so the callback sees 3/3/0.
    struct Case {
        const char *type_of; // a real option whose typed operations are used
        typeData *data;
        const char *old_value, *new_value;
        std::string seen; // variable (already the new value) / new / previous
        const char *error;
    } cases[] = {
        {"activerehashing", &b, "no", "yes", "1/1/0", "bool apply failed"},
        {"ignore-warnings", &s, "old", "new", "new/new/old", "string apply failed"},
        {"ignore-warnings", &s, "old", "", "(null)/(null)/old", "string apply failed"},
        {"masterauth", &d, "old", "new", "new/new/old", "sds apply failed"},
        {"loglevel", &e, "debug", "warning", "3/3/0", "enum apply failed"},
        {"maxmemory-samples", &n, "7", "900", "900/900/7", "numeric apply failed"},
    };
    for (const Case &tc : cases) {
        SCOPED_TRACE(tc.type_of + std::string(" ") + tc.new_value);
        standardConfig *real = lookupConfig(tc.type_of);
        ASSERT_NE(real, nullptr);
        // Borrows just the operations; the real option's own data is never passed to them.
        typeInterface ops = real->interface;
        const char *err = nullptr;
        sds old_value = sdsnew(tc.old_value), new_value = sdsnew(tc.new_value);

        // Reading the file (update 0) stores without applying.
        failing = 1;
        calls = 0;
        // Succeeds although failing is set, since with update 0 the callback is not asked. It also
        // resets the variable for rows that share one.
        ASSERT_EQ(ops.set(*tc.data, old_value, 0, &err), 1);
        EXPECT_EQ(calls, 0);

        // A failed apply: refused, the previous value back, the text kept.
        ASSERT_EQ(ops.set(*tc.data, new_value, 1, &err), 0);
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(seen, tc.seen);
        ASSERT_NE(err, nullptr);
        EXPECT_STREQ(err, tc.error);
        // A temporary table row over the test's variable, so the usual getter can turn it into
        // text.
        standardConfig view = {"view", nullptr, 0, ops, *tc.data};
        sds now = getConfigValueAsSds(&view);
        EXPECT_EQ(std::string(now, sdslen(now)), tc.old_value);
        sdsfree(now);

        // A successful apply keeps the new value.
        failing = 0;
        ASSERT_EQ(ops.set(*tc.data, new_value, 1, &err), 1);
        now = getConfigValueAsSds(&view);
        // Where the new value is empty the variable is null, and the getter gives an empty text
        // for it.
        EXPECT_EQ(std::string(now, sdslen(now)), tc.new_value);
        sdsfree(now);
        // The options keep values of their own, so the texts passed to set remain the test's to
        // free.
        sdsfree(old_value);
        sdsfree(new_value);
    }
    // These variables are globals and still own their last values; each is released by the
    // function that matches its type.
    zfree(s_var);
    sdsfree(sds_var);
}

} // namespace
