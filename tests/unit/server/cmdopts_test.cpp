// The table-driven option reader: statuses, value positions, conflicts and
// the stop-at-unknown mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/sds.h"
#include "server/commands/cmdopts.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// Runs cmdOptionsParse and its lookup helpers over small option tables and checks what they
// report. Args turns words into string objects, and its parse hands them to the reader from a
// chosen start index, which fills a cmdOptions with flags, next and, on failure, error_index.
// Values and modifiers are then looked up through that cmdOptions together with the same argument
// array, so an Args has to outlive the lookups made on it.
enum : uint64_t { A = 1 << 0, B = 1 << 1, V = 1 << 2, W = 1 << 3, ONCE = 1 << 4 };
// Each row gives the word, its own flag, the flags it conflicts with and its number of values.
// "once" names itself as a conflict, so a repeat fails, while a repeated "alpha" passes. Other
// tests address rows by index, so keep the order.
const cmdOption table[] = {
    {"alpha", A, B, 0}, {"beta", B, A, 0}, {"val", V, 0, 1}, {"two", W, 0, 2}, {"once", ONCE, ONCE, 0},
};

// Holds one reference to each object until destruction; a copy would release the same references
// twice.
struct Args {
    std::vector<robj *> v;
    explicit Args(std::vector<std::string> words) {
        // The explicit size keeps an embedded zero byte, which "alpha\0" needs to differ from
        // "alpha".
        for (auto &w : words) v.push_back(createStringObject(w.data(), w.size()));
    }
    ~Args() {
        for (robj *o : v) decrRefCount(o);
    }
    cmdOptStatus parse(int start, bool stop, cmdOptions *o) {
        return cmdOptionsParse(v.data(), (int)v.size(), start, table, sizeof(table) / sizeof(table[0]), stop,
                               o);
    }
};

// Objects read the LRU clock, which needs the timer frequency.
class CmdOptions : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
    }
};

// After a failure the flags keep what was accepted before it, and error_index is the word at
// fault: "cmd alpha beta" gives A and 2. For a missing value it is the option itself, so "cmd two
// 1" gives 1.
TEST_F(CmdOptions, StatusTable) {
    struct Case {
        std::vector<std::string> args;
        cmdOptStatus status;
        uint64_t flags;
        int error_index;
    } cases[] = {
        {{"cmd"}, CMDOPT_OK, 0, 0},
        {{"cmd", "ALPHA", "Val", "x"}, CMDOPT_OK, A | V, 0},
        {{"cmd", "alpha", "beta"}, CMDOPT_CONFLICT, A, 2},
        {{"cmd", "beta", "alpha"}, CMDOPT_CONFLICT, B, 2},
        {{"cmd", "val"}, CMDOPT_NOVALUE, 0, 1},
        {{"cmd", "two", "1"}, CMDOPT_NOVALUE, 0, 1},
        {{"cmd", "alpha", "gamma"}, CMDOPT_UNKNOWN, A, 2},
        {{"cmd", "alphax"}, CMDOPT_UNKNOWN, 0, 1},
        {{"cmd", std::string("alpha\0", 6)}, CMDOPT_UNKNOWN, 0, 1},
        {{"cmd", "alpha", "alpha"}, CMDOPT_OK, A, 0},
        {{"cmd", "once", "once"}, CMDOPT_CONFLICT, ONCE, 2},
    };
    for (auto &tc : cases) {
        Args a(tc.args);
        cmdOptions o;
        EXPECT_EQ(a.parse(1, false, &o), tc.status) << tc.args.size();
        EXPECT_EQ(o.flags, tc.flags);
        // Successful rows carry a filler 0 that is not compared.
        if (tc.status != CMDOPT_OK) { EXPECT_EQ(o.error_index, tc.error_index); }
    }
}

TEST_F(CmdOptions, ValuesOfTheLastOccurrence) {
    Args a({"cmd", "val", "1", "two", "a", "b", "val", "2"});
    cmdOptions o;
    ASSERT_EQ(a.parse(1, false, &o), CMDOPT_OK);
    EXPECT_STREQ((char *)cmdOptionValue(a.v.data(), &o, V)->ptr, "2");
    EXPECT_STREQ((char *)cmdOptionValue(a.v.data(), &o, W, 0)->ptr, "a");
    EXPECT_STREQ((char *)cmdOptionValue(a.v.data(), &o, W, 1)->ptr, "b");
    EXPECT_EQ(cmdOptionValue(a.v.data(), &o, A), nullptr);
    EXPECT_EQ(o.next, 8);
}

// Parsing starts at 2, past "key", takes "alpha" and stops at "1.5", index 3. The later "beta" is
// not reached, so its conflict with "alpha" does not matter.
TEST_F(CmdOptions, StopAtUnknownLeavesTheRestToTheCaller) {
    Args a({"cmd", "key", "alpha", "1.5", "member", "beta"});
    cmdOptions o;
    ASSERT_EQ(a.parse(2, true, &o), CMDOPT_OK);
    EXPECT_EQ(o.flags, (uint64_t)A);
    EXPECT_EQ(o.next, 3);
}

TEST_F(CmdOptions, ModifierWordsBeforeTheValue) {
    enum : uint64_t { LEN = 1 << 0, ID = 1 << 1 };
    // No length is passed with the list, so the nullptr marks its end.
    static const char *const mods[] = {"~", "=", nullptr};
    const cmdOption modTable[] = {{"len", LEN, ID, 1, mods}, {"id", ID, LEN, 1, mods}};
    struct Case {
        std::vector<std::string> args;
        cmdOptStatus status;
        const char *modifier; // nullptr: none taken
        const char *value;
        int next;
    } cases[] = {
        {{"cmd", "len", "~", "10"}, CMDOPT_OK, "~", "10", 4},
        {{"cmd", "LEN", "=", "10", "x"}, CMDOPT_UNKNOWN, "=", "10", 4},
        {{"cmd", "len", "10"}, CMDOPT_OK, nullptr, "10", 3},
        // No value would follow the modifier: it is the value itself.
        {{"cmd", "len", "~"}, CMDOPT_OK, nullptr, "~", 3},
        // Matched exactly: a longer word is a value.
        {{"cmd", "len", "~~", "5"}, CMDOPT_UNKNOWN, nullptr, "~~", 3},
        {{"cmd", "id", "~", "5", "len", "1"}, CMDOPT_CONFLICT, "~", "5", 4},
    };
    for (auto &tc : cases) {
        Args a(tc.args);
        cmdOptions o;
        cmdOptStatus st = cmdOptionsParse(a.v.data(), (int)a.v.size(), 1, modTable, 2, false, &o);
        EXPECT_EQ(st, tc.status) << tc.args[1] << " " << tc.args[2];
        // Picks the first option given, whose modifier and value stay readable even when a later
        // word fails.
        uint64_t flag = tc.args[1] == "id" ? ID : LEN;
        robj *m = cmdOptionModifier(a.v.data(), &o, flag);
        if (tc.modifier) {
            ASSERT_NE(m, nullptr);
            EXPECT_STREQ((char *)m->ptr, tc.modifier);
        } else {
            EXPECT_EQ(m, nullptr);
        }
        EXPECT_STREQ((char *)cmdOptionValue(a.v.data(), &o, flag)->ptr, tc.value);
        EXPECT_EQ(o.next, tc.next);
    }
}

TEST_F(CmdOptions, FindMatchesOneWordWithoutRegardToCase) {
    Args a({"VAL", "Two", "tw", "twox", std::string("two\0", 4)});
    const size_t n = sizeof(table) / sizeof(table[0]);
    EXPECT_EQ(cmdOptionFind(table, n, a.v[0]), &table[2]);
    EXPECT_EQ(cmdOptionFind(table, n, a.v[1]), &table[3]);
    // A prefix, a longer word and one with a trailing zero byte must all miss.
    for (int j = 2; j < 5; j++) EXPECT_EQ(cmdOptionFind(table, n, a.v[j]), nullptr) << j;
}

} // namespace
