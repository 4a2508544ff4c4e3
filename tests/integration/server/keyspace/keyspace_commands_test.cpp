// Generic key and database commands end to end: DEL/EXISTS counting,
// RENAME/MOVE/COPY/SWAPDB/SELECT with their error texts, FLUSHDB/FLUSHALL
// arguments, KEYS/TYPE/RANDOMKEY/DBSIZE, and SCAN (options, cursor parsing,
// completeness across rehashing, TYPE and MATCH filters).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::Show;

// Drives key and database commands over a live connection and compares each reply, rendered as
// text, with the expected one. Rows of a Check table run in order on the same connection, so a row
// depends on the keys and the selected database left by the rows before it, and the tests count on
// starting with an empty database 0. Replies whose order or exact value may vary go through Run
// and looser assertions. FullScan works on the raw reply structure instead, because it must feed
// each returned cursor into the next call.
class KeyspaceTest : public keldotest::ConnectedServerTest {};

TEST_F(KeyspaceTest, DelExistsUnlink) {
    // EXISTS counts every mention of a key, so k named twice gives 2, while DEL counts removals,
    // so the second k in the same call finds nothing and the reply is 1.
    Check({
        {{"SET", "k", "v"}, "+OK"},
        {{"EXISTS", "k", "k", "missing"}, ":2"},
        {{"DEL", "k", "k"}, ":1"},
        {{"DEL", "k"}, ":0"},
        {{"MSET", "a", "1", "b", "2"}, "+OK"},
        {{"UNLINK", "a", "b", "c"}, ":2"},
        {{"DBSIZE"}, ":0"},
    });
}

TEST_F(KeyspaceTest, RenameFamily) {
    // The time to live travels with the renamed key and replaces that of the target: dst had 5000
    // seconds and shows 100 after the rename, and fresh loses its 100 when plain, which has none,
    // is renamed over it. Renaming a key to itself succeeds with RENAME but gives 0 with RENAMENX,
    // since the target exists.
    Check({
        {{"RENAME", "missing", "x"}, "-ERR no such key"},
        {{"RENAMENX", "missing", "x"}, "-ERR no such key"},
        {{"SET", "k", "v", "EX", "100"}, "+OK"},
        {{"RENAME", "k", "k"}, "+OK"},
        {{"RENAMENX", "k", "k"}, ":0"},
        {{"SET", "dst", "old", "EX", "5000"}, "+OK"},
        {{"RENAME", "k", "dst"}, "+OK"},
        {{"EXISTS", "k"}, ":0"},
        {{"GET", "dst"}, "\"v\""},
        {{"TTL", "dst"}, ":100"},
        {{"SET", "other", "x"}, "+OK"},
        {{"RENAMENX", "dst", "other"}, ":0"},
        {{"RENAMENX", "dst", "fresh"}, ":1"},
        {{"TTL", "fresh"}, ":100"},
        {{"SET", "plain", "p"}, "+OK"},
        {{"RENAME", "plain", "fresh"}, "+OK"},
        {{"TTL", "fresh"}, ":-1"},
    });
}

TEST_F(KeyspaceTest, MoveCopySwapdbSelect) {
    // The DBSIZE replies follow from the rows above. Database 0 ends with k0, t and t2, which is
    // 3; database 1 holds the moved k and k0, which is 2 and becomes visible at index 0 after the
    // swap. Its k0 reads y rather than x because COPY with REPLACE overwrote it. APPEND to t2
    // leaves t at v, which shows that a copy shares no later changes with its source. Adding a key
    // anywhere here changes these counts.
    Check({
        {{"SELECT", "16"}, "-ERR DB index is out of range"},
        {{"SELECT", "-1"}, "-ERR DB index is out of range"},
        {{"SELECT", "abc"}, "-ERR value is not an integer or out of range"},
        {{"SET", "k", "v", "EX", "100"}, "+OK"},
        {{"MOVE", "k", "0"}, "-ERR source and destination objects are the same"},
        {{"MOVE", "k", "16"}, "-ERR DB index is out of range"},
        {{"MOVE", "missing", "1"}, ":0"},
        {{"MOVE", "k", "1"}, ":1"},
        {{"EXISTS", "k"}, ":0"},
        {{"SELECT", "1"}, "+OK"},
        {{"TTL", "k"}, ":100"},
        {{"SET", "k0", "x"}, "+OK"},
        {{"SELECT", "0"}, "+OK"},
        {{"SET", "k0", "y"}, "+OK"},
        {{"MOVE", "k0", "1"}, ":0"},

        {{"COPY", "k0", "k0"}, "-ERR source and destination objects are the same"},
        {{"COPY", "k0", "k0", "DB", "0"}, "-ERR source and destination objects are the same"},
        {{"COPY", "k0", "k0", "DB", "16"}, "-ERR DB index is out of range"},
        {{"COPY", "k0", "k0", "DB"}, "-ERR syntax error"},
        {{"COPY", "k0", "k0", "bogus"}, "-ERR syntax error"},
        {{"COPY", "missing", "x"}, ":0"},
        {{"COPY", "k0", "k0", "DB", "2"}, ":1"},
        {{"COPY", "k0", "k0", "DB", "1"}, ":0"},
        {{"COPY", "k0", "k0", "DB", "1", "REPLACE"}, ":1"},
        {{"SET", "t", "v", "EX", "100"}, "+OK"},
        {{"COPY", "t", "t2"}, ":1"},
        {{"TTL", "t2"}, ":100"},
        {{"APPEND", "t2", "w"}, ":2"},
        {{"GET", "t"}, "\"v\""},

        {{"SWAPDB", "0", "16"}, "-ERR DB index is out of range"},
        {{"SWAPDB", "x", "1"}, "-ERR invalid first DB index"},
        {{"SWAPDB", "0", "y"}, "-ERR invalid second DB index"},
        {{"DBSIZE"}, ":3"},
        {{"SWAPDB", "0", "1"}, "+OK"},
        {{"DBSIZE"}, ":2"},
        {{"GET", "k0"}, "\"y\""},
        {{"SWAPDB", "0", "0"}, "+OK"},
    });
}

TEST_F(KeyspaceTest, FlushKeysTypeRandomkey) {
    // The SHUTDOWN rows must be refused while parsing the arguments; if one were accepted, the
    // server would be gone for the rest of the test.
    Check({
        {{"RANDOMKEY"}, "(nil)"},
        {{"MSET", "one", "1", "two", "2", "three", "3"}, "+OK"},
        {{"TYPE", "one"}, "+string"},
        {{"TYPE", "missing"}, "+none"},
        {{"FLUSHDB", "bogus"}, "-ERR syntax error"},
        {{"FLUSHDB", "sync", "async"}, "-ERR syntax error"},
        {{"FLUSHALL", "bogus"}, "-ERR syntax error"},
        {{"SHUTDOWN", "bogus"}, "-ERR syntax error"},
        {{"SHUTDOWN", "nosave", "save"}, "-ERR syntax error"},
    });

    // KEYS promises no order, so both orders of the two matches are accepted.
    std::string keys = Run({"KEYS", "t*"});
    EXPECT_TRUE(keys == "[\"two\", \"three\"]" || keys == "[\"three\", \"two\"]") << keys;
    // Three names can come in six orders, but each rendering has the same length, so comparing
    // lengths is enough here.
    EXPECT_EQ(Run({"KEYS", "*"}).size(), std::string("[\"two\", \"three\", \"one\"]").size());
    std::string rk = Run({"RANDOMKEY"});
    EXPECT_TRUE(rk == "\"one\"" || rk == "\"two\"" || rk == "\"three\"") << rk;

    Check({
        {{"SET", "gone", "v", "PX", "1"}, "+OK"},
    });
    // Twenty milliseconds outlast the 1 ms time to live set just above.
    usleep(20000);
    // Expired keys are not listed by KEYS.
    EXPECT_EQ(Run({"KEYS", "g*"}), "[]");
    // The time itself varies from run to run, so only the integer reply type is checked.
    EXPECT_EQ(Run({"LASTSAVE"}).substr(0, 1), ":");
    // DBSIZE must read 0 right after the ASYNC flush, whatever memory is still being released. The
    // later DBSIZE runs in database 3, the one that held x.
    Check({
        {{"FLUSHDB", "ASYNC"}, "+OK"},
        {{"DBSIZE"}, ":0"},
        {{"SELECT", "3"}, "+OK"},
        {{"SET", "x", "1"}, "+OK"},
        {{"FLUSHALL", "sync"}, "+OK"},
        {{"DBSIZE"}, ":0"},
        {{"FLUSHALL"}, "+OK"},
    });
}

TEST_F(KeyspaceTest, ScanOptionsAndCursor) {
    // The cursor is an unsigned 64-bit number: 18446744073709551615 is the largest accepted value
    // and one more is invalid. Until a is set the database is empty, so each valid scan finishes
    // at once with cursor 0. The literal holding byte a0 is split in two because a hex escape
    // would otherwise take in the following 1 as another digit.
    Check({
        {{"SCAN", "0", "COUNT", "0"}, "-ERR syntax error"},
        {{"SCAN", "0", "COUNT", "-1"}, "-ERR syntax error"},
        {{"SCAN", "0", "COUNT"}, "-ERR syntax error"},
        {{"SCAN", "0", "MATCH"}, "-ERR syntax error"},
        {{"SCAN", "0", "bogus", "1"}, "-ERR syntax error"},
        {{"SCAN", "0", "COUNT", "x"}, "-ERR value is not an integer or out of range"},
        {{"SCAN", " 0"}, "-ERR invalid cursor"},
        {{"SCAN", "0x"}, "-ERR invalid cursor"},
        {{"SCAN", "18446744073709551616"}, "-ERR invalid cursor"},
        {{"SCAN", "0"}, "[\"0\", []]"},
        {{"SCAN", "18446744073709551615"}, "[\"0\", []]"},
        // A first byte above 127 is neither white space nor a digit.
        {{"SCAN", "\xff"}, "-ERR invalid cursor"},
        {{"SCAN", "\xa0"
                  "1"},
         "-ERR invalid cursor"},
        {{"SCAN", "\t0"}, "-ERR invalid cursor"},
        {{"SCAN", "0", "TYPE"}, "-ERR syntax error"},
        {{"SCAN", "0", "MATCH", "*", "COUNT"}, "-ERR syntax error"},
        {{"SCAN", "0", "count", "9223372036854775807"}, "[\"0\", []]"},
        {{"SET", "a", "1"}, "+OK"},
        // The last occurrence of an option wins.
        {{"SCAN", "0", "MATCH", "zz*", "MATCH", "a", "COUNT", "1", "COUNT", "100"}, "[\"0\", [\"a\"]]"},
        {{"SCAN", "0", "TYPE", "list", "type", "string"}, "[\"0\", [\"a\"]]"},
    });
}

TEST_F(KeyspaceTest, IndexArgumentErrors) {
    const std::string notint = "-ERR value is not an integer or out of range";
    // An index that parses but does not fit an int gets the int range text.
    const std::string notintrange =
        "-ERR value is out of range, value must between -2147483648 and 2147483647";
    // The limits sit one step outside the int range: 2147483648 and -2147483649. The value
    // 4294967296 is 2 to the power 32 and would turn into 0 if cut to 32 bits, so the range text
    // proves it is rejected before any narrowing. SWAPDB has its own texts and reports the first
    // bad index when both are bad. After the failed rows, EXISTS and DBSIZE confirm that nothing
    // was moved or copied.
    Check({
        {{"SET", "k", "v"}, "+OK"},
        {{"SELECT", "2147483648"}, notintrange},
        {{"SELECT", "1.5"}, notint},
        {{"MOVE", "k", "abc"}, notint},
        {{"MOVE", "k", "-1"}, "-ERR DB index is out of range"},
        {{"MOVE", "k", "4294967296"}, notintrange},
        {{"COPY", "k", "k2", "DB", "-2147483649"}, notintrange},
        {{"COPY", "k", "k2", "DB", "x"}, notint},
        {{"COPY", "k", "k2", "DB", "-1"}, "-ERR DB index is out of range"},
        {{"COPY", "k", "k2", "REPLACE", "DB"}, "-ERR syntax error"},
        {{"SWAPDB", "0", "-1"}, "-ERR DB index is out of range"},
        {{"SWAPDB", "2147483648", "0"}, "-ERR invalid first DB index"},
        {{"SWAPDB", "0", "2147483648"}, "-ERR invalid second DB index"},
        {{"SWAPDB", "x", "y"}, "-ERR invalid first DB index"},
        {{"EXISTS", "k"}, ":1"},
        {{"DBSIZE"}, ":1"},
        // Options are case-insensitive and may come in any order.
        {{"COPY", "k", "k2", "replace", "db", "3"}, ":1"},
        {{"COPY", "k", "k2", "db", "3"}, ":0"},
        {{"COPY", "k", "k2", "DB", "3", "REPLACE"}, ":1"},
        {{"SELECT", "3"}, "+OK"},
        {{"GET", "k2"}, "\"v\""},
        {{"FLUSHDB"}, "+OK"},
        {{"SELECT", "0"}, "+OK"},
        // FLUSHDB empties only the selected database.
        {{"DBSIZE"}, ":1"},
    });
}

// Runs a full SCAN with COUNT 100, adding `during` extra keys after the
// first call (which makes the table grow and rehash meanwhile).
std::set<std::string> FullScan(keldoContext *c, int during, const std::string &extra) {
    // A set, because SCAN may return the same key more than once, above all while the table is
    // being resized.
    std::set<std::string> seen;
    std::string cursor = "0";
    // Serves both to recognise the first pass and to cap the loop, so a cursor that never comes
    // back to 0 cannot hang the test.
    int calls = 0;
    do {
        keldotest::ReplyPtr r = keldotest::CommandArgv(c, {"SCAN", cursor, "COUNT", "100"});
        // Leaves the loop with a recorded failure and returns the keys gathered so far; the caller
        // is not stopped.
        if (!r || r->type != KELDO_REPLY_ARRAY || r->elements != 2) {
            ADD_FAILURE() << "bad SCAN reply " << Show(r.get());
            break;
        }
        // The cursor is passed back exactly as received and never interpreted, apart from the
        // comparison with 0 that ends the loop.
        cursor = std::string(r->element[0]->str, r->element[0]->len);
        for (size_t j = 0; j < r->element[1]->elements; j++)
            seen.insert(std::string(r->element[1]->element[j]->str, r->element[1]->element[j]->len));
        // The extra keys go in after the first reply and before the second call, so the cursor in
        // use was issued for the smaller table.
        if (calls++ == 0) {
            for (int j = 0; j < during; j++)
                keldotest::CommandArgv(c, {"SET", extra + std::to_string(j), "v"});
        }
    } while (cursor != "0" && calls < 100000);
    return seen;
}

TEST_F(KeyspaceTest, FullScanReturnsEveryKeyAlsoWhileRehashing) {
    const int N = 10000;
    // Ten MSET calls of 1000 pairs each create key:0 to key:9999.
    for (int base = 0; base < N; base += 1000) {
        std::vector<std::string> mset{"MSET"};
        for (int j = base; j < base + 1000; j++) {
            mset.push_back("key:" + std::to_string(j));
            mset.push_back("v");
        }
        ASSERT_EQ(Run(mset), "+OK");
    }
    // Without concurrent writes the set must hold exactly the N keys, neither fewer nor others.
    std::set<std::string> seen = FullScan(c_.get(), 0, "");
    EXPECT_EQ(seen.size(), (size_t)N);

    // Growing the table by many keys during the scan starts a rehash; every
    // key present for the whole scan is still returned.
    seen = FullScan(c_.get(), 20000, "more:");
    // Only the original keys are looked up, since a key added during a scan may or may not be
    // returned. Stopping at the first missing one keeps a failure short.
    for (int j = 0; j < N; j++) {
        if (!seen.count("key:" + std::to_string(j))) {
            ADD_FAILURE() << "missing key:" << j;
            break;
        }
    }
}

TEST_F(KeyspaceTest, ScanMatchAndTypeFilters) {
    ASSERT_EQ(Run({"MSET", "a1", "x", "a2", "x", "b1", "x"}), "+OK");
    // COUNT is far above the three stored keys, so one call is expected to cover the table and
    // return cursor 0.
    std::string r = Run({"SCAN", "0", "MATCH", "a*", "COUNT", "1000"});
    EXPECT_TRUE(r == "[\"0\", [\"a1\", \"a2\"]]" || r == "[\"0\", [\"a2\", \"a1\"]]") << r;
    EXPECT_EQ(Run({"SCAN", "0", "TYPE", "list", "COUNT", "1000"}), "[\"0\", []]");
    // The upper-case STRING shows that type names are matched without regard to case, and that
    // both filters must hold for a key to be returned.
    r = Run({"SCAN", "0", "TYPE", "STRING", "MATCH", "b*", "COUNT", "1000"});
    EXPECT_EQ(r, "[\"0\", [\"b1\"]]");
    // Expired keys are dropped from the result.
    EXPECT_EQ(Run({"SET", "bx", "v", "PX", "1"}), "+OK");
    usleep(20000);
    EXPECT_EQ(Run({"SCAN", "0", "MATCH", "bx", "COUNT", "1000"}), "[\"0\", []]");
    EXPECT_EQ(Run({"EXISTS", "bx"}), ":0");
}

// Key names on either side of the length the table keeps inside its
// entries (255 bytes), through writes, expiry, renames, moves, copies and
// deletion: every key keeps its name, value and time to live.
TEST_F(KeyspaceTest, KeysOfEveryLengthKeepNamesValuesAndTtls) {
    std::vector<std::string> names;
    // Renaming appends one character, so 254 becomes 255 and 255 becomes 256: the rename itself
    // crosses the limit in one case.
    for (size_t len : {1, 16, 254, 255, 256, 257, 1000}) names.push_back(std::string(len, 'k'));
    for (const std::string &k : names) {
        // Each round leaves two keys. The original name ends in database 1 with its first value
        // and the time to live it carried through RENAME and COPY. The name with r stays in
        // database 0, where the plain SET drops its time to live and APPEND makes the value wx,
        // hence the 2.
        Check({{{"SET", k, "v" + std::to_string(k.size())}, "+OK"},
               {{"PEXPIRE", k, "100000"}, ":1"},
               {{"RENAME", k, k + "r"}, "+OK"},
               {{"COPY", k + "r", k}, ":1"},
               {{"SET", k + "r", "w"}, "+OK"},
               {{"MOVE", k, "1"}, ":1"},
               {{"SELECT", "1"}, "+OK"},
               {{"GET", k}, "\"v" + std::to_string(k.size()) + "\""},
               {{"SELECT", "0"}, "+OK"},
               {{"APPEND", k + "r", "x"}, ":2"}});
        EXPECT_EQ(Run({"TTL", k + "r"}), ":-1") << k.size();
    }
    std::string keys = Run({"KEYS", "k*"});
    // The quotes matter: without the opening one, a short name such as kr would also be found at
    // the end of a longer one.
    for (const std::string &k : names) EXPECT_NE(keys.find("\"" + k + "r\""), std::string::npos) << k.size();
    Check({{{"SELECT", "1"}, "+OK"}});
    for (const std::string &k : names) {
        std::string ttl = Run({"PTTL", k});
        // Allows ten seconds to pass since the 100000 ms were set. The checks before stol keep it
        // from parsing a reply that is not an integer.
        EXPECT_TRUE(ttl.size() > 2 && ttl[0] == ':' && std::stol(ttl.substr(1)) > 90000)
            << k.size() << " " << ttl;
        Check({{{"PEXPIRE", k, "1"}, ":1"}});
    }
    // The expire cycle and the lookups both remove the keys.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (const std::string &k : names) EXPECT_EQ(Run({"EXISTS", k}), ":0") << k.size();
    // Database 0 still has one key for each of the seven lengths, so expiry in database 1 did not
    // touch them.
    Check({{{"DBSIZE"}, ":0"}, {{"SELECT", "0"}, "+OK"}, {{"DBSIZE"}, ":7"}, {{"FLUSHALL"}, "+OK"}});
}

TEST_F(KeyspaceTest, ShutdownNosaveEndsTheServerCleanly) {
    // A raw socket is used because a successful SHUTDOWN closes the connection instead of
    // replying.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // The command is written out as a protocol array of two strings, so the 8 and 6 must match the
    // byte lengths of the words.
    ASSERT_TRUE(raw->Send("*2\r\n$8\r\nSHUTDOWN\r\n$6\r\nNOSAVE\r\n"));
    EXPECT_TRUE(raw->ExpectClosed());
    int status = server().KillAndWait(0);
    ASSERT_NE(status, -1);
    // A closed socket alone would also follow a crash; the wait status tells a normal exit with
    // code 0 from death by a signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

} // namespace
