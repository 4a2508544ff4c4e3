// Key extraction: the key triple of the command table and every
// per-command procedure, with the malformed calls that yield no keys, and
// the inline-to-heap growth of a keys result.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/sds.h"
#include "server/commands/commands.h"
#include "server/commands/getkeys.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"

namespace {

// Object constructors read the LRU clock, which needs the timer frequency.
class KeyExtraction : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
    }
};

// Holds one reference to each string object from construction to destruction. Don't copy an Argv:
// the copy would hold the same pointers and release them a second time.
struct Argv {
    std::vector<robj *> v;
    explicit Argv(const std::vector<std::string> &args) {
        for (auto &a : args) v.push_back(createStringObject(a.data(), a.size()));
    }
    ~Argv() {
        for (robj *o : v) decrRefCount(o);
    }
    robj **data() { return v.data(); }
    int argc() { return (int)v.size(); }
};

// Builds a table entry for one test. The zeroed struct leaves the unset fields at zero. A negative
// arity means "at least that many arguments", name included. Without proc, only the first, last
// and step triple describes the keys.
keldoCommand makeCommand(int arity, int first, int last, int step, keldoGetKeysProc *proc = nullptr,
                         uint64_t flags = 0) {
    keldoCommand cmd = {};
    cmd.name = "test";
    cmd.arity = arity;
    cmd.firstkey = first;
    cmd.lastkey = last;
    cmd.keystep = step;
    cmd.getkeys_proc = proc;
    cmd.flags = flags;
    return cmd;
}

// Returns argument positions, not key names, in the order the extraction stored them. Position 0
// is the command name. The command comes by value, so each call works on its own copy.
std::vector<int> keysOf(keldoCommand cmd, const std::vector<std::string> &args) {
    Argv argv(args);
    keysResult result = GETKEYS_RESULT_INIT;
    int n = getKeysFromCommand(&cmd, argv.data(), argv.argc(), &result);
    // The copy is made before getKeysFreeResult, since the positions may sit in a heap array that
    // the call releases. With n at 0 the vector is empty.
    std::vector<int> out(result.keys, result.keys + n);
    EXPECT_EQ(n, result.numkeys);
    getKeysFreeResult(&result);
    return out;
}

using V = std::vector<int>;

TEST_F(KeyExtraction, CommandTableTriple) {
    EXPECT_EQ(keysOf(makeCommand(2, 1, 1, 1), {"get", "k"}), V({1}));
    // A negative last key counts back from the end: with argc 4, -1 means position 3.
    EXPECT_EQ(keysOf(makeCommand(-2, 1, -1, 1), {"del", "a", "b", "c"}), V({1, 2, 3}));
    // MSET style: every second argument up to the last.
    EXPECT_EQ(keysOf(makeCommand(-3, 1, -1, 2), {"mset", "a", "1", "b", "2"}), V({1, 3}));
    // Here -2 stops one short of the end, at position 2 of argc 4, so the trailing timeout is not
    // taken for a key.
    EXPECT_EQ(keysOf(makeCommand(-3, 1, -2, 1), {"blpop", "a", "b", "0"}), V({1, 2}));
    EXPECT_EQ(keysOf(makeCommand(1, 0, 0, 0), {"ping"}), V());
    // Variable arity running past argc: no keys rather than a panic.
    EXPECT_EQ(keysOf(makeCommand(-1, 1, 2, 1), {"x", "a"}), V());
}

TEST_F(KeyExtraction, BrokenFixedArityTableEntryPanics) {
    // The arity promises exactly two arguments, yet the last key is position 2 and argc 2 ends at
    // position 1.
    keldoCommand cmd = makeCommand(2, 1, 2, 1);
    // The panic text goes to the log; the process must die.
    EXPECT_DEATH(keysOf(cmd, {"x", "a"}), "");
}

TEST_F(KeyExtraction, NumkeysProcedures) {
    keldoCommand eval = makeCommand(-3, 0, 0, 0, evalGetKeys);
    // The count sits at position 2, so two keys occupy positions 3 and 4 and "x" is an ordinary
    // argument.
    EXPECT_EQ(keysOf(eval, {"eval", "s", "2", "a", "b", "x"}), V({3, 4}));
    EXPECT_EQ(keysOf(eval, {"eval", "s", "0", "a"}), V());
    EXPECT_EQ(keysOf(eval, {"eval", "s", "-1", "a"}), V());
    EXPECT_EQ(keysOf(eval, {"eval", "s", "abc", "a"}), V());
    // Three keys are announced but only two arguments follow; the result is empty, not the two
    // that exist.
    EXPECT_EQ(keysOf(eval, {"eval", "s", "3", "a", "b"}), V());
    // This count is beyond the 64-bit range.
    EXPECT_EQ(keysOf(eval, {"eval", "s", "99999999999999999999", "a"}), V());

    keldoCommand zstore = makeCommand(-4, 1, 1, 1, zunionInterDiffStoreGetKeys);
    // The triple alone would give just position 1. The procedure lists the sources first and the
    // destination last, and the vector comparison checks that order.
    EXPECT_EQ(keysOf(zstore, {"zunionstore", "d", "2", "a", "b", "weights", "1", "2"}), V({3, 4, 1}));
    EXPECT_EQ(keysOf(zstore, {"zunionstore", "d", "3", "a", "b"}), V());

    keldoCommand zunion = makeCommand(-3, 0, 0, 0, zunionInterDiffGetKeys);
    EXPECT_EQ(keysOf(zunion, {"zunion", "2", "a", "b", "withscores"}), V({2, 3}));
}

TEST_F(KeyExtraction, SortMigrateGeoStralgoMemoryXread) {
    keldoCommand sort = makeCommand(-2, 1, 1, 1, sortGetKeys);
    EXPECT_EQ(keysOf(sort, {"sort", "k"}), V({1}));
    // When the option is repeated the last one wins: "d2" at position 5 is reported and "d1" at 3
    // is not.
    EXPECT_EQ(keysOf(sort, {"sort", "k", "store", "d1", "store", "d2"}), V({1, 5}));
    EXPECT_EQ(keysOf(sort, {"sort", "k", "store"}), V({1}));
    // LIMIT skips two arguments, GET and BY one: "store" there is a pattern.
    EXPECT_EQ(keysOf(sort, {"sort", "k", "by", "store", "limit", "0", "1", "get", "x"}), V({1}));

    keldoCommand migrate = makeCommand(-6, 3, 3, 1, migrateGetKeys);
    EXPECT_EQ(keysOf(migrate, {"migrate", "h", "1", "k", "0", "10"}), V({3}));
    EXPECT_EQ(keysOf(migrate, {"migrate", "h", "1", "", "0", "10", "copy", "keys", "a", "b", "c"}),
              V({8, 9, 10}));
    // The key named at position 3 takes precedence, so the names after "keys" are not reported.
    EXPECT_EQ(keysOf(migrate, {"migrate", "h", "1", "k", "0", "10", "keys", "a", "b"}), V({3}));
    EXPECT_EQ(keysOf(migrate, {"migrate", "h", "1", "", "0", "10", "keys"}), V());

    keldoCommand geo = makeCommand(-6, 1, 1, 1, georadiusGetKeys);
    EXPECT_EQ(keysOf(geo, {"georadius", "g", "0", "0", "10", "km"}), V({1}));
    // STORE and STOREDIST share one destination, the last given: "s2" at position 9 replaces "s1"
    // at 7.
    EXPECT_EQ(keysOf(geo, {"georadius", "g", "0", "0", "10", "km", "STORE", "s1", "storedist", "s2"}),
              V({1, 9}));
    EXPECT_EQ(keysOf(geo, {"georadius", "g", "0", "0", "10", "km", "store"}), V({1}));

    keldoCommand lcs = makeCommand(-2, 0, 0, 0, lcsGetKeys);
    EXPECT_EQ(keysOf(lcs, {"stralgo", "lcs", "keys", "a", "b", "len"}), V({3, 4}));
    // After "strings" the arguments are literal data, so "keys" is not read as an option here.
    EXPECT_EQ(keysOf(lcs, {"stralgo", "lcs", "strings", "keys", "a", "b"}), V());
    EXPECT_EQ(keysOf(lcs, {"stralgo", "lcs", "keys", "a"}), V());

    keldoCommand memory = makeCommand(-2, 0, 0, 0, memoryGetKeys);
    EXPECT_EQ(keysOf(memory, {"memory", "USAGE", "k"}), V({2}));
    EXPECT_EQ(keysOf(memory, {"memory", "usage"}), V());
    EXPECT_EQ(keysOf(memory, {"memory", "stats", "k"}), V());

    keldoCommand xread = makeCommand(-4, 0, 0, 0, xreadGetKeys);
    // What follows "streams" is split in half, keys first and then IDs: four arguments from
    // position 2 give keys at 2 and 3.
    EXPECT_EQ(keysOf(xread, {"xread", "STREAMS", "a", "b", "0", "0"}), V({2, 3}));
    // Three arguments cannot be split into keys and IDs, so none is reported.
    EXPECT_EQ(keysOf(xread, {"xread", "streams", "a", "b", "0"}), V());
    EXPECT_EQ(keysOf(xread, {"xread", "count", "5", "block", "0", "streams", "a", "0"}), V({6}));
    // "group" takes two operands and "noack" none, which puts "streams" at position 5 and its key
    // at 6.
    EXPECT_EQ(keysOf(xread, {"xreadgroup", "group", "g", "c", "noack", "streams", "s", ">"}), V({6}));
    EXPECT_EQ(keysOf(xread, {"xread", "bogus", "streams", "a", "0"}), V());
}

TEST_F(KeyExtraction, ResultMovesToTheHeapPast256Keys) {
    // 256 is the last count that fits the inline buffer; 300 has to move to the heap.
    for (int n : {256, 300}) {
        std::vector<std::string> args{"del"};
        for (int j = 0; j < n; j++) args.push_back("k" + std::to_string(j));
        Argv argv(args);
        keldoCommand del = makeCommand(-2, 1, -1, 1);
        keysResult result = GETKEYS_RESULT_INIT;
        ASSERT_EQ(getKeysFromCommand(&del, argv.data(), argv.argc(), &result), n);
        EXPECT_EQ(result.keys == result.keysbuf, n <= MAX_KEYS_BUFFER);
        // The name takes position 0, so the n-th key is at position n.
        EXPECT_EQ(result.keys[n - 1], n);
        getKeysFreeResult(&result);
    }

    // Growing a result keeps the positions already stored.
    keysResult result = GETKEYS_RESULT_INIT;
    int *keys = getKeysPrepareResult(&result, 2);
    keys[0] = 7;
    keys[1] = 9;
    // Stored before growing, so the result itself says that two positions are in use.
    result.numkeys = 2;
    // Take the returned pointer again after growing, because the array moves from the inline
    // buffer to the heap.
    keys = getKeysPrepareResult(&result, 1000);
    EXPECT_EQ(keys[0], 7);
    EXPECT_EQ(keys[1], 9);
    EXPECT_EQ(result.size, 1000);
    getKeysFreeResult(&result);
}

} // namespace
