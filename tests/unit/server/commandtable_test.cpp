// The static command table: row count and order, flag words, ACL ids, the
// lookups, renaming, and the key-extraction procedures.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "server/acl/acl.h"
#include "server/commands/commands.h"
#include "server/objects/dicttypes.h"
#include "server/commands/getkeys.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// Fixture for the table tests: the base class goes first in SetUp, then hz gets its default and
// the command table is made available, so a test can look commands up at once.
class CommandTableTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
        keldotest::ensureCommandTable();
        // A panic's text goes to standard error, where death tests read it.
        set(server.logfile, nullptr);
    }
};

// An argument vector of string objects, released with the fixture.
class Argv {
public:
    // Builds one string object per argument from pointer and length, so a NUL byte inside an
    // argument is kept. The vector holds one reference to each object, dropped by the destructor.
    // An Argv should therefore not be copied: two copies would release the same objects twice.
    explicit Argv(const std::vector<std::string> &args) {
        for (const auto &a : args) objs_.push_back(createStringObject(a.data(), a.size()));
    }
    ~Argv() {
        for (robj *o : objs_) decrRefCount(o);
    }
    // The returned pointer is into the vector's storage and is good as long as the Argv lives.
    robj **argv() { return objs_.data(); }
    int argc() const { return (int)objs_.size(); }

private:
    std::vector<robj *> objs_;
};

// Looks the command up by the first argument, runs key extraction on the vector and returns the
// key positions. Positions index argv, where 0 is the command name, so the key of "get k" is 1.
std::vector<int> keysOf(const std::vector<std::string> &args) {
    Argv a(args);
    struct keldoCommand *cmd = lookupCommandByCString(args[0].c_str());
    EXPECT_NE(cmd, nullptr) << args[0];
    // EXPECT_NE records a failure but goes on, so a null command has to leave here.
    if (!cmd) return {};
    keysResult result = GETKEYS_RESULT_INIT;
    int n = getKeysFromCommand(cmd, a.argv(), a.argc(), &result);
    // Copied before the result is freed, since result.keys may point at heap memory that the next
    // call releases.
    std::vector<int> out(result.keys, result.keys + n);
    getKeysFreeResult(&result);
    return out;
}

TEST_F(CommandTableTest, RowsInTableOrderWithIds) {
    EXPECT_EQ(dictSize(server.commands), (unsigned long)KELDO_COMMAND_COUNT);
    EXPECT_EQ(dictSize(server.orig_commands), (unsigned long)KELDO_COMMAND_COUNT);
    EXPECT_STREQ(keldoCommandTable[0].name, "module");
    EXPECT_STREQ(keldoCommandTable[1].name, "get");
    EXPECT_STREQ(keldoCommandTable[KELDO_COMMAND_COUNT - 1].name, "failover");
    EXPECT_STREQ(keldoCommandTable[KELDO_COMMAND_COUNT - 3].name, "stralgo");
    // Ids are handed out in order of first request: the table's order.
    for (int j = 0; j < KELDO_COMMAND_COUNT; j++) {
        // Each id equals the row index, so moving or inserting a row shifts the ids of those after
        // it.
        EXPECT_EQ(keldoCommandTable[j].id, j) << keldoCommandTable[j].name;
        EXPECT_NE(keldoCommandTable[j].proc, nullptr) << keldoCommandTable[j].name;
        // Compares addresses: the dictionary must hand back the table row itself, not a copy.
        EXPECT_EQ(lookupCommandByCString(keldoCommandTable[j].name), &keldoCommandTable[j]);
    }
}

TEST_F(CommandTableTest, FlagWordsSetBitsAndCategories) {
    struct keldoCommand *get = lookupCommandByCString("get");
    // Equality on the whole word, so a surplus bit fails the test just as a missing one does.
    EXPECT_EQ(get->flags,
              CMD_READONLY | CMD_CATEGORY_READ | CMD_FAST | CMD_CATEGORY_FAST | CMD_CATEGORY_STRING);
    struct keldoCommand *set = lookupCommandByCString("set");
    // Not fast: slow.
    EXPECT_EQ(set->flags,
              CMD_WRITE | CMD_CATEGORY_WRITE | CMD_DENYOOM | CMD_CATEGORY_STRING | CMD_CATEGORY_SLOW);
    struct keldoCommand *save = lookupCommandByCString("save");
    EXPECT_TRUE(save->flags & CMD_ADMIN);
    EXPECT_TRUE(save->flags & CMD_CATEGORY_ADMIN);
    EXPECT_TRUE(save->flags & CMD_CATEGORY_DANGEROUS);
    EXPECT_TRUE(lookupCommandByCString("auth")->flags & CMD_NO_AUTH);
    EXPECT_TRUE(lookupCommandByCString("exec")->flags & CMD_SKIP_SLOWLOG);
    EXPECT_TRUE(lookupCommandByCString("eval")->flags & CMD_SKIP_MONITOR);
    EXPECT_TRUE(lookupCommandByCString("restore-asking")->flags & CMD_ASKING);
    EXPECT_TRUE(lookupCommandByCString("publish")->flags & CMD_MAY_REPLICATE);

    // The flag parser returns 0 for words it accepts and -1 for an unknown flag, an unknown
    // category or an unclosed quote. "READ-ONLY @String" shows that case does not matter.
    struct {
        const char *words;
        int result;
    } cases[] = {
        {"write fast", 0},    {"READ-ONLY @String", 0}, {"@nosuchcategory", -1},
        {"no-such-flag", -1}, {"\"unbalanced", -1},     {"", 0},
    };
    for (const auto &tc : cases) {
        // A new zeroed row for each text, so bits from one case cannot reach the next.
        struct keldoCommand c = {};
        EXPECT_EQ(populateCommandTableParseFlags(&c, tc.words), tc.result) << tc.words;
    }
    // With no words at all the row still gets a category: what is not marked fast counts as slow.
    struct keldoCommand empty = {};
    populateCommandTableParseFlags(&empty, "");
    EXPECT_EQ(empty.flags, CMD_CATEGORY_SLOW);
}

TEST_F(CommandTableTest, LookupIgnoresCaseAndRenamingKeepsOriginal) {
    sds upper = sdsnew("GeT");
    EXPECT_EQ(lookupCommand(upper), lookupCommandByCString("get"));
    sdsfree(upper);
    EXPECT_EQ(lookupCommandByCString("nosuch"), nullptr);

    // What rename-command does to the live table.
    struct keldoCommand *echo = lookupCommandByCString("echo");
    sds oldname = sdsnew("echo");
    // Removes the name from server.commands alone; server.orig_commands keeps it, and the lookups
    // below rely on that.
    ASSERT_EQ(dictDelete(server.commands, oldname), DICT_OK);
    // Undone at tear-down, for the other tests.
    onTearDown([echo] {
        sds newname = sdsnew("shout");
        dictDelete(server.commands, newname);
        sdsfree(newname);
        dictAdd(server.commands, sdsnew("echo"), echo);
    });
    ASSERT_EQ(dictAdd(server.commands, sdsnew("shout"), echo), DICT_OK);
    // The plain lookup misses the old name, while the OrOriginal variant and the ACL lookup still
    // reach the same row through it.
    EXPECT_EQ(lookupCommand(oldname), nullptr);
    EXPECT_EQ(lookupCommandOrOriginal(oldname), echo);
    EXPECT_EQ(lookupCommandByCString("SHOUT"), echo);
    EXPECT_EQ(ACLLookupCommand("echo"), echo);
    sdsfree(oldname);
}

TEST_F(CommandTableTest, KeysFromTheTableTriple) {
    EXPECT_EQ(keysOf({"get", "k"}), (std::vector<int>{1}));
    // A key step of 2 skips the values: keys at 1 and 3, values at 2 and 4.
    EXPECT_EQ(keysOf({"mset", "a", "1", "b", "2"}), (std::vector<int>{1, 3}));
    EXPECT_EQ(keysOf({"del", "a", "b", "c"}), (std::vector<int>{1, 2, 3}));
    // The last argument of blpop is the timeout, so the key range stops one short of the end.
    EXPECT_EQ(keysOf({"blpop", "a", "b", "0"}), (std::vector<int>{1, 2}));
    EXPECT_EQ(keysOf({"object", "encoding", "k"}), (std::vector<int>{2}));
    EXPECT_EQ(keysOf({"ping"}), (std::vector<int>{}));
}

TEST_F(CommandTableTest, ManyKeysMoveToTheHeapAndBack) {
    for (int n : {256, 300}) {
        std::vector<std::string> args = {"del"};
        for (int j = 0; j < n; j++) args.push_back("k" + std::to_string(j));
        Argv a(args);
        keysResult result = GETKEYS_RESULT_INIT;
        int got = getKeysFromCommand(lookupCommandByCString("del"), a.argv(), a.argc(), &result);
        EXPECT_EQ(got, n);
        // keys points at the built-in keysbuf while the count fits in MAX_KEYS_BUFFER and
        // elsewhere beyond it.
        EXPECT_EQ(result.keys == result.keysbuf, n <= MAX_KEYS_BUFFER);
        // Keys start at argv[1], so entry n - 1 holds position n: with 300 keys, keys[299] is 300.
        EXPECT_EQ(result.keys[n - 1], n);
        getKeysFreeResult(&result);
    }
}

TEST_F(CommandTableTest, KeyProcedures) {
    // Expected positions are in the order the procedure reports them. In "zunionstore dst 2 a b"
    // the count at 2 gives keys 3 and 4, and the destination 1 follows. A count larger than the
    // arguments left gives no keys. For sort the last STORE wins, hence 5 for y, and a "store"
    // that is the operand of BY or GET is not taken as the option.
    struct {
        std::vector<std::string> args;
        std::vector<int> keys;
    } cases[] = {
        // Destination last.
        {{"zunionstore", "dst", "2", "a", "b"}, {3, 4, 1}},
        {{"zinterstore", "dst", "3", "a", "b"}, {}},
        {{"zdiffstore", "dst", "0", "a"}, {}},
        {{"zunion", "2", "a", "b"}, {2, 3}},
        {{"zunion", "x", "a"}, {}},
        {{"eval", "return 1", "0"}, {}},
        {{"eval", "return 1", "-1", "a"}, {}},
        {{"eval", "return 1", "abc", "a"}, {}},
        {{"eval", "return 1", "3", "a", "b"}, {}},
        {{"evalsha", "sha", "2", "a", "b", "arg"}, {3, 4}},
        {{"sort", "k", "store", "x", "STORE", "y"}, {1, 5}},
        {{"sort", "k", "limit", "0", "1", "store"}, {1}},
        {{"sort", "k", "by", "store", "get", "store"}, {1}},
        {{"migrate", "h", "1", "", "0", "10", "KEYS", "a", "b", "c"}, {7, 8, 9}},
        {{"migrate", "h", "1", "k", "0", "10", "KEYS", "a"}, {3}},
        {{"migrate", "h", "1", "", "0", "10", "KEYS"}, {}},
        {{"georadius", "k", "0", "0", "1", "km", "STORE", "a", "storedist", "b"}, {1, 9}},
        {{"georadiusbymember", "k", "m", "1", "km", "store"}, {1}},
        {{"stralgo", "LCS", "KEYS", "a", "b"}, {3, 4}},
        {{"stralgo", "LCS", "STRINGS", "KEYS", "a", "b"}, {}},
        {{"memory", "usage", "k"}, {2}},
        {{"memory", "doctor"}, {}},
        {{"xread", "COUNT", "2", "STREAMS", "a", "b", "0", "0"}, {4, 5}},
        {{"xread", "STREAMS", "a", "b", "0"}, {}},
        {{"xreadgroup", "GROUP", "g", "c", "NOACK", "STREAMS", "a", "0"}, {6}},
        {{"xread", "BOGUS", "STREAMS", "a", "0"}, {}},
    };
    for (const auto &tc : cases) {
        std::string joined;
        for (const auto &a : tc.args) joined += a + " ";
        EXPECT_EQ(keysOf(tc.args), tc.keys) << joined;
    }
}

TEST_F(CommandTableTest, BrokenFixedArityRowPanics) {
    // Arity 2 promises exactly two arguments, yet lastkey 3 needs an argv[3]. With argc 2 the walk
    // from 1 to 3 runs past the end at position 2, which is a panic for a fixed arity.
    struct keldoCommand bad = {};
    bad.name = "bad";
    bad.arity = 2;
    bad.firstkey = 1;
    bad.lastkey = 3;
    bad.keystep = 1;
    Argv a({"bad", "k"});
    keysResult result = GETKEYS_RESULT_INIT;
    // The death test runs the call in a child process, so bad, a and result stay usable here.
    EXPECT_DEATH(getKeysUsingCommandTable(&bad, a.argv(), a.argc(), &result),
                 "declared keys positions not matching the arity requirements");
    // A variable arity command just has no keys then.
    bad.arity = -2;
    EXPECT_EQ(getKeysUsingCommandTable(&bad, a.argv(), a.argc(), &result), 0);
    getKeysFreeResult(&result);
}

} // namespace
