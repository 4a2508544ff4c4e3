// Hash commands end to end: replies and errors, when a hash leaves the
// compact encoding (and which commands convert on length), KWP2 and KWP3 forms,
// HRANDFIELD's count rules, and HSET/HMSET under rename-command.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::Show;

// Sends commands to a running server over one client connection and compares the printed form of
// the replies with literals. In that form a colon marks an integer, quotes a string, a plus a
// status and a minus an error. Check takes a table of commands with their expected replies, and
// Run yields a single reply as text; code that needs the reply's structure calls CommandArgv and
// walks the elements. Rows and steps within a test share the server's keys, so a later expectation
// often rests on what earlier rows wrote, and reordering them changes the results. The rename test
// at the end starts its server itself, because it needs its own configuration lines.
class HashCommandsTest : public keldotest::ConnectedServerTest {};

// The rows form one running story. The three arity errors must leave h absent, which EXISTS
// confirms. HSET counts new fields and not updates: writing a and c when a and b exist gives 1.
// HDEL counts a repeated name once, so with a already gone, deleting b, c, b gives 2 and empties
// the hash. HSTRLEN measures the text, so -12 has length 3. The fixed order of HKEYS, HVALS and
// HGETALL relies on h being small enough to stay compact.
TEST_F(HashCommandsTest, WritesReadsAndTheirErrors) {
    const std::string wrongtype = "-WRONGTYPE Operation against a key holding the wrong kind of value";
    Check({
        {{"HSET", "h", "f"}, "-ERR wrong number of arguments for 'hset' command"},
        {{"HSET", "h", "a", "1", "b"}, "-ERR wrong number of arguments for 'hset' command"},
        {{"HMSET", "h", "f"}, "-ERR wrong number of arguments for 'hmset' command"},
        {{"EXISTS", "h"}, ":0"},
        {{"HSET", "h", "a", "1", "b", "2"}, ":2"},
        {{"HSET", "h", "a", "10", "c", "3"}, ":1"},
        {{"HMSET", "h", "a", "1", "c", "3"}, "+OK"},
        {{"HSETNX", "h", "a", "x"}, ":0"},
        {{"HGET", "h", "a"}, "\"1\""},
        {{"HSETNX", "n", "f", "v"}, ":1"},
        {{"HGET", "n", "f"}, "\"v\""},
        {{"HGET", "h", "zz"}, "(nil)"},
        {{"HGET", "missing", "a"}, "(nil)"},
        {{"HMGET", "h", "a", "zz", "c"}, "[\"1\", (nil), \"3\"]"},
        {{"HMGET", "missing", "a", "b"}, "[(nil), (nil)]"},
        {{"HLEN", "h"}, ":3"},
        {{"HLEN", "missing"}, ":0"},
        {{"HEXISTS", "h", "b"}, ":1"},
        {{"HEXISTS", "h", "zz"}, ":0"},
        {{"HEXISTS", "missing", "b"}, ":0"},
        {{"HKEYS", "h"}, "[\"a\", \"b\", \"c\"]"},
        {{"HVALS", "h"}, "[\"1\", \"2\", \"3\"]"},
        {{"HGETALL", "h"}, "[\"a\", \"1\", \"b\", \"2\", \"c\", \"3\"]"},
        {{"HKEYS", "missing"}, "[]"},
        {{"HVALS", "missing"}, "[]"},
        {{"HGETALL", "missing"}, "[]"},
        {{"HSET", "neg", "v", "-12", "n", "12345", "s", "abc"}, ":3"},
        {{"HSTRLEN", "neg", "v"}, ":3"},
        {{"HSTRLEN", "neg", "n"}, ":5"},
        {{"HSTRLEN", "neg", "s"}, ":3"},
        {{"HSTRLEN", "neg", "zz"}, ":0"},
        {{"HSTRLEN", "missing", "zz"}, ":0"},
        {{"HDEL", "h", "zz"}, ":0"},
        {{"HDEL", "h", "a", "a", "zz"}, ":1"},
        {{"HDEL", "missing", "a"}, ":0"},
        // Deleting the last field deletes the key.
        {{"HDEL", "h", "b", "c", "b"}, ":2"},
        {{"EXISTS", "h"}, ":0"},
        {{"SET", "str", "x"}, "+OK"},
        {{"HSET", "str", "a", "1"}, wrongtype},
        {{"HGET", "str", "a"}, wrongtype},
        {{"HMGET", "str", "a"}, wrongtype},
        {{"HGETALL", "str"}, wrongtype},
        {{"HINCRBY", "str", "a", "1"}, wrongtype},
        {{"HRANDFIELD", "str"}, wrongtype},
        {{"HSCAN", "str", "0"}, wrongtype},
        {{"HDEL", "str", "a"}, wrongtype},
        {{"HSCAN", "missing", "0"}, "[\"0\", []]"},
        {{"HSCAN", "neg", "x"}, "-ERR invalid cursor"},
    });
}

// An increment is parsed before anything is created, so a bad one leaves nokey absent. Stored
// numbers must be in strict form: a leading space or leading zeros make HINCRBY refuse them. The
// two ends of the 64-bit range are tried from both sides: the minimum plus the maximum gives -1.
// In the float rows 10.50 + 0.1 is stored as 10.6 without trailing zeros, and n, left at -5
// earlier, becomes -2.5. The value 1e4932 fits an 80-bit long double, whose maximum is about
// 1.19e4932, but its double does not, and the failed command leaves the old text.
TEST_F(HashCommandsTest, Counters) {
    const std::string overflow = "-ERR increment or decrement would overflow";
    Check({
        {{"HINCRBY", "h", "n", "0"}, ":0"},
        {{"HINCRBY", "h", "n", "-5"}, ":-5"},
        {{"HINCRBY", "h", "n", "x"}, "-ERR value is not an integer or out of range"},
        {{"HINCRBY", "nokey", "n", "x"}, "-ERR value is not an integer or out of range"},
        {{"EXISTS", "nokey"}, ":0"},
        {{"HSET", "h", "big", "9223372036854775807", "small", "-9223372036854775808"}, ":2"},
        {{"HINCRBY", "h", "big", "1"}, overflow},
        {{"HINCRBY", "h", "small", "-1"}, overflow},
        {{"HINCRBY", "h", "big", "-1"}, ":9223372036854775806"},
        {{"HINCRBY", "h", "small", "9223372036854775807"}, ":-1"},
        {{"HSET", "h", "s", "abc", "sp", " 1", "z", "007"}, ":3"},
        {{"HINCRBY", "h", "s", "1"}, "-ERR hash value is not an integer"},
        {{"HINCRBY", "h", "sp", "1"}, "-ERR hash value is not an integer"},
        {{"HINCRBY", "h", "z", "1"}, "-ERR hash value is not an integer"},
        {{"HGET", "h", "s"}, "\"abc\""},

        {{"HSET", "h", "f", "10.50"}, ":1"},
        {{"HINCRBYFLOAT", "h", "f", "0.1"}, "\"10.6\""},
        {{"HGET", "h", "f"}, "\"10.6\""},
        {{"HINCRBYFLOAT", "h", "f", "-10.6"}, "\"0\""},
        {{"HINCRBYFLOAT", "h", "n", "2.5"}, "\"-2.5\""},
        {{"HINCRBYFLOAT", "h", "new", "3.0e3"}, "\"3000\""},
        {{"HINCRBYFLOAT", "h", "f", "inf"}, "-ERR value is NaN or Infinity"},
        {{"HINCRBYFLOAT", "h", "f", "-inf"}, "-ERR value is NaN or Infinity"},
        {{"HINCRBYFLOAT", "h", "f", "nan"}, "-ERR value is not a valid float"},
        {{"HINCRBYFLOAT", "h", "f", "x"}, "-ERR value is not a valid float"},
        {{"HINCRBYFLOAT", "h", "s", "1"}, "-ERR hash value is not a float"},
        {{"HSET", "h", "huge", "1e4932"}, ":1"},
        {{"HINCRBYFLOAT", "h", "huge", "1e4932"}, "-ERR increment would produce NaN or Infinity"},
        {{"HGET", "h", "huge"}, "\"1e4932\""},
    });
}

// Tests the two conversion rules apart: h crosses the field count with tiny values, then k crosses
// the length limit with very few fields.
TEST_F(HashCommandsTest, CompactEncodingLimits) {
    // 512 fields stay compact; the 513th converts, and deletes never
    // convert back.
    std::vector<std::string> args = {"HSET", "h"};
    for (int i = 0; i < 512; i++) {
        args.push_back("f" + std::to_string(i));
        args.push_back("v");
    }
    // All 512 pairs go in one command, so this also covers a single HSET that lands exactly on the
    // limit.
    EXPECT_EQ(Run(args), ":512");
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "h"}), "\"ziplist\"");
    // Updating an existing field adds no entry, so the count stays at 512 and the encoding must
    // not change.
    EXPECT_EQ(Run({"HSET", "h", "f0", "updated"}), ":0");
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "h"}), "\"ziplist\"");
    EXPECT_EQ(Run({"HSET", "h", "f512", "v"}), ":1");
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "h"}), "\"hashtable\"");
    // 513 minus 3 leaves 510 fields, back under the limit, yet the encoding stays a hashtable.
    EXPECT_EQ(Run({"HDEL", "h", "f512", "f511", "f510"}), ":3");
    EXPECT_EQ(Run({"OBJECT", "ENCODING", "h"}), "\"hashtable\"");
    EXPECT_EQ(Run({"HLEN", "h"}), ":510");

    // A field or value over 64 bytes converts HSET, HMSET and HSETNX at
    // once; HINCRBY and HINCRBYFLOAT are bound by the field count only.
    const std::string v64(64, 'v'), v65(65, 'v');
    // Each case holds the command to run on k and the printed encoding expected afterwards. The
    // lengths 64 and 65 sit on either side of the limit, once as the field and once as the value.
    struct Case {
        std::vector<std::string> command;
        const char *encoding;
    } cases[] = {
        {{"HSET", "k", "f", v64}, "\"ziplist\""},
        {{"HSET", "k", v64, "v"}, "\"ziplist\""},
        {{"HSET", "k", "f", v65}, "\"hashtable\""},
        {{"HSET", "k", v65, "v"}, "\"hashtable\""},
        {{"HMSET", "k", "f", v65}, "\"hashtable\""},
        {{"HSETNX", "k", v65, "v"}, "\"hashtable\""},
        {{"HINCRBY", "k", v64, "1"}, "\"ziplist\""},
        {{"HINCRBY", "k", v65, "1"}, "\"ziplist\""},
        {{"HINCRBYFLOAT", "k", v65, "1.5"}, "\"ziplist\""},
        // A computed value longer than the limit.
        {{"HINCRBYFLOAT", "k", "f", "1e100"}, "\"ziplist\""},
    };
    for (const Case &k : cases) {
        // The first round finds no k and later rounds do, so the reply may be 0 or 1; the check
        // just rules out an error.
        ASSERT_EQ(Run({"DEL", "k"}).substr(0, 1), ":");
        // The seed field makes k an existing compact hash before the command runs, so a conversion
        // has an entry to carry over. The HGET at the end of the round checks that it survived.
        ASSERT_EQ(Run({"HSET", "k", "a", "1"}), ":1");
        std::string reply = Run(k.command);
        // Successful replies differ in kind (a count, OK, or the new number), so the test asks
        // merely that it is not an error.
        EXPECT_NE(reply.substr(0, 1), "-") << k.command[0] << " " << reply;
        EXPECT_EQ(Run({"OBJECT", "ENCODING", "k"}), k.encoding) << k.command[0] << " " << k.command[2].size();
        EXPECT_EQ(Run({"HGET", "k", "a"}), "\"1\"") << k.command[0];
    }
    // k still holds the last case, where f became a number far beyond the 64-bit range. HINCRBY
    // therefore refuses it, although HINCRBYFLOAT wrote it.
    EXPECT_EQ(Run({"HINCRBY", "k", "f", "1"}), "-ERR hash value is not an integer");
}

// With a small value limit, what HINCRBY and HINCRBYFLOAT write never
// converts on length (a long field, a long number, an update to a long
// number), while HSET, HMSET and HSETNX still do. A compact hash holding such
// values goes through DEBUG RELOAD and an AOF rewrite and reload whole (the
// loader may convert it on the length rule).
TEST_F(HashCommandsTest, CountersAreBoundByTheFieldCountOnly) {
    // The limit of 4 has to be set before the writes. In h4 the value 1 fits, and adding 99999
    // makes it 100000, six characters, through an update in place. The s keys write texts of
    // similar length through the commands that do convert.
    Check({
        {{"CONFIG", "SET", "hash-max-ziplist-value", "4"}, "+OK"},
        {{"HINCRBY", "h", "f", "12345"}, ":12345"},
        {{"HINCRBY", "h2", "longfield", "1"}, ":1"},
        {{"HINCRBYFLOAT", "h3", "f", "1.2345"}, "\"1.2345\""},
        {{"HSET", "h4", "a", "1"}, ":1"},
        {{"HINCRBY", "h4", "a", "99999"}, ":100000"},
        {{"HINCRBYFLOAT", "h4", "b", "123456.5"}, "\"123456.5\""},
        {{"HSET", "s1", "a", "12345"}, ":1"},
        {{"HMSET", "s2", "longfield", "1"}, "+OK"},
        {{"HSETNX", "s3", "a", "1.2345"}, ":1"},
    });
    for (const char *key : {"h", "h2", "h3", "h4"})
        EXPECT_EQ(Run({"OBJECT", "ENCODING", key}), "\"ziplist\"") << key;
    for (const char *key : {"s1", "s2", "s3"})
        EXPECT_EQ(Run({"OBJECT", "ENCODING", key}), "\"hashtable\"") << key;

    const std::vector<std::string> keys = {"h", "h2", "h3", "h4", "s1", "s2", "s3"};
    // Every pair of every key, in field order (a reload may change the
    // encoding and with it the order of HGETALL).
    auto contents = [&] {
        // Entries are named key.field, such as h4.b, so equal field names in different hashes do
        // not collide.
        std::map<std::string, std::string> all;
        for (const std::string &key : keys) {
            keldotest::ReplyPtr r = keldotest::CommandArgv(c_.get(), {"HGETALL", key});
            EXPECT_TRUE(r && r->type == KELDO_REPLY_ARRAY) << key;
            // ASSERT macros return without a value and cannot be used in a lambda that returns a
            // map, so a bad reply is recorded by the EXPECT above and then skipped here.
            if (!r || r->type != KELDO_REPLY_ARRAY) continue;
            // HGETALL replies a flat list of field, value, field, value, hence the step of two.
            for (size_t i = 0; i + 1 < r->elements; i += 2)
                all[key + "." + keldotest::ReplyText(r->element[i])] =
                    keldotest::ReplyText(r->element[i + 1]);
        }
        return all;
    };
    const auto before = contents();
    // h4 has two fields and the other six keys have one each. Pinning the total at 8 keeps the
    // later comparisons from passing on two empty maps.
    EXPECT_EQ(before.size(), 8u);
    EXPECT_EQ(Run({"DEBUG", "RELOAD"}), "+OK");
    EXPECT_EQ(contents(), before);
    // Turning the AOF on rewrites it (as commands, without a preamble) in
    // the background; LOADAOF replays that rewrite.
    Check({
        {{"CONFIG", "SET", "aof-use-ksf-preamble", "no"}, "+OK"},
        {{"CONFIG", "SET", "appendonly", "yes"}, "+OK"},
    });
    std::string info;
    // All three conditions are needed: a rewrite may be running, or still waiting to start, and a
    // size above zero shows that the file has content to replay. The text is kept outside the
    // lambda so that the assertion below can test and print the last one seen.
    keldotest::WaitUntil([&] {
        info = keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "persistence"}));
        return keldotest::InfoField(info, "aof_rewrite_in_progress") == 0 &&
               keldotest::InfoField(info, "aof_rewrite_scheduled") == 0 &&
               keldotest::InfoField(info, "aof_current_size") > 0;
    });
    ASSERT_GT(keldotest::InfoField(info, "aof_current_size"), 0) << info;
    EXPECT_EQ(Run({"DEBUG", "LOADAOF"}), "+OK");
    EXPECT_EQ(contents(), before);
}

// 3 fields stay compact, while 600 exceed the 512 limit and give a hashtable that needs several
// HSCAN calls at COUNT 100.
TEST_F(HashCommandsTest, ScanOverBothEncodings) {
    for (int n : {3, 600}) {
        std::vector<std::string> args = {"HSET", "h" + std::to_string(n)};
        for (int i = 0; i < n; i++) {
            args.push_back("f" + std::to_string(i));
            args.push_back("v" + std::to_string(i));
        }
        Run(args);
        // A set, because a scan may return the same field more than once; the final size then
        // counts distinct fields.
        std::set<std::string> fields;
        std::string cursor = "0";
        // Caps the loop at 1000 calls, so that a cursor that does not come back to 0 ends the test
        // instead of hanging it.
        int rounds = 0;
        do {
            auto r =
                keldotest::CommandArgv(c_.get(), {"HSCAN", "h" + std::to_string(n), cursor, "COUNT", "100"});
            ASSERT_TRUE(r);
            ASSERT_EQ(r->elements, 2u);
            // The cursor is passed back exactly as received; 0 both starts the scan and marks its
            // end.
            cursor = std::string(r->element[0]->str, r->element[0]->len);
            // Borrowed from r, which owns the whole reply, so items is valid just within this
            // round.
            keldoReply *items = r->element[1];
            ASSERT_EQ(items->elements % 2, 0u);
            for (size_t i = 0; i < items->elements; i += 2) {
                std::string f(items->element[i]->str, items->element[i]->len);
                // Field and value share their number: f17 gives 17, so the value must be v17. This
                // catches pairs that were shifted or mixed up.
                EXPECT_EQ(std::string(items->element[i + 1]->str), "v" + f.substr(1));
                fields.insert(f);
            }
        } while (cursor != "0" && ++rounds < 1000);
        EXPECT_EQ(fields.size(), (size_t)n);
    }
    // Uses the three-field hash left by the first round. Among f0, f1 and f2 the pattern matches
    // f1 alone, and a compact hash is returned whole in one call, so the cursor is already 0.
    EXPECT_EQ(Run({"HSCAN", "h3", "0", "MATCH", "f1*"}), "[\"0\", [\"f1\", \"v1\"]]");
}

// The hash named one has a single field, which makes random picks predictable. A negative count
// allows repeats, so -5 gives f five times. With WITHVALUES the reply has twice as many elements:
// 4611686018427387904 is 2^62, and doubled it is 2^63, one more than a signed 64-bit integer
// holds, so either sign is refused.
TEST_F(HashCommandsTest, RandomFieldCountsAndTexts) {
    Check({
        {{"HRANDFIELD", "missing"}, "(nil)"},
        {{"HRANDFIELD", "missing", "5"}, "[]"},
        {{"HRANDFIELD", "missing", "-5", "WITHVALUES"}, "[]"},
        {{"HSET", "one", "f", "v"}, ":1"},
        {{"HRANDFIELD", "one"}, "\"f\""},
        {{"HRANDFIELD", "one", "0"}, "[]"},
        {{"HRANDFIELD", "one", "-5"}, "[\"f\", \"f\", \"f\", \"f\", \"f\"]"},
        {{"HRANDFIELD", "one", "-2", "withvalues"}, "[\"f\", \"v\", \"f\", \"v\"]"},
        {{"HRANDFIELD", "one", "4611686018427387904", "WITHVALUES"}, "-ERR value is out of range"},
        {{"HRANDFIELD", "one", "-4611686018427387904", "WITHVALUES"}, "-ERR value is out of range"},
        {{"HRANDFIELD", "one", "1", "WITHSCORES"}, "-ERR syntax error"},
        {{"HRANDFIELD", "one", "1", "WITHVALUES", "x"}, "-ERR syntax error"},
        {{"HRANDFIELD", "one", "x"}, "-ERR value is not an integer or out of range"},
        {{"HRANDFIELD", "one", "-9223372036854775808"},
         "-ERR value is out of range, value must between -9223372036854775807 and 9223372036854775807"},
        // Picks with repeats are bounded: refused at once, the server stays.
        {{"HRANDFIELD", "one", "-9223372036854775807"},
         "-ERR value is out of range, value must between -10000000 and 9223372036854775807"},
        {{"PING"}, "+PONG"},
    });

    // Every count strategy, over both encodings: distinct fields for a
    // positive count, each with its own value.
    for (int n : {3, 30, 600}) {
        std::string key = "h" + std::to_string(n);
        std::vector<std::string> args = {"HSET", key};
        for (int i = 0; i < n; i++) {
            args.push_back("f" + std::to_string(i));
            args.push_back("v" + std::to_string(i));
        }
        Run(args);
        // For n = 600 these are 1, 2, 200, 300, 599, 600, 605 and -7: from a few picks up to the
        // whole hash, then more than it holds, then picks with repeats.
        for (int count : {1, 2, n / 3, n / 2, n - 1, n, n + 5, -7}) {
            // A size below 3 would make n / 3 zero; with the sizes above no count is skipped.
            if (count == 0) continue;
            auto r =
                keldotest::CommandArgv(c_.get(), {"HRANDFIELD", key, std::to_string(count), "WITHVALUES"});
            ASSERT_TRUE(r);
            // A positive count is capped at the hash size, a negative one is not. With n = 3,
            // count 8 expects 3 fields and count -7 expects 7.
            size_t expected = count < 0 ? (size_t)-count : (size_t)std::min(count, n);
            ASSERT_EQ(r->elements, 2 * expected) << key << " " << count;
            std::set<std::string> seen;
            for (size_t i = 0; i < r->elements; i += 2) {
                std::string f = r->element[i]->str, v = r->element[i + 1]->str;
                EXPECT_EQ(v, "v" + f.substr(1));
                seen.insert(f);
            }
            // Distinctness is required for positive counts alone: -7 on 3 fields has to repeat
            // some.
            if (count > 0) { EXPECT_EQ(seen.size(), expected) << key << " " << count; }
        }
    }
}

// Compares the exact bytes on the wire: a missing hash is an empty array for HGETALL, but a null
// bulk string for HGET and for HRANDFIELD without a count.
TEST_F(HashCommandsTest, Kwp2NullAndEmptyForms) {
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // Requests are written out by hand, so each $ length must equal the byte count of the argument
    // after it, as 7 does for HGETALL.
    ASSERT_TRUE(raw->Send("*2\r\n$7\r\nHGETALL\r\n$7\r\nmissing\r\n"));
    EXPECT_TRUE(raw->Expect("*0\r\n"));
    ASSERT_TRUE(raw->Send("*3\r\n$4\r\nHGET\r\n$7\r\nmissing\r\n$1\r\nf\r\n"));
    EXPECT_TRUE(raw->Expect("$-1\r\n"));
    ASSERT_TRUE(raw->Send("*2\r\n$10\r\nHRANDFIELD\r\n$7\r\nmissing\r\n"));
    EXPECT_TRUE(raw->Expect("$-1\r\n"));
}

// COPY makes a hash of its own, in either encoding.
TEST_F(HashCommandsTest, CopyIsDeep) {
    for (const std::string &value : {std::string("small"), std::string(100, 'x')}) {
        // Clears the previous round. Otherwise HSET would count no new fields, and COPY without
        // REPLACE would refuse the existing h2.
        Run({"DEL", "h", "h2"});
        ASSERT_EQ(Run({"HSET", "h", "a", value, "n", "5"}), ":2");
        EXPECT_EQ(Run({"COPY", "h", "h2"}), ":1");
        EXPECT_EQ(Run({"TYPE", "h2"}), "+hash");
        EXPECT_EQ(Run({"OBJECT", "ENCODING", "h2"}), Run({"OBJECT", "ENCODING", "h"}));
        // The source is changed after the copy, one field updated and one deleted. If the two keys
        // shared storage, the checks on h2 below would see it.
        EXPECT_EQ(Run({"HINCRBY", "h", "n", "1"}), ":6");
        EXPECT_EQ(Run({"HDEL", "h", "a"}), ":1");
        // The copy kept both fields and their values (the table's order is
        // not fixed).
        EXPECT_EQ(Run({"HLEN", "h2"}), ":2");
        EXPECT_EQ(Run({"HGET", "h2", "a"}), "\"" + value + "\"");
        EXPECT_EQ(Run({"HGET", "h2", "n"}), "\"5\"");
    }
}

// The reply of HSET and HMSET follows the command, not the name it was
// typed under.
class HashRenameTest : public keldotest::ServerTest {};

// HS must answer OK like HMSET, and storepairs must answer a count like HSET: a exists already and
// c is new, so 1. The arity errors also name the original commands and not the configured ones.
TEST_F(HashRenameTest, RenamedHsetAndHmsetKeepTheirReplies) {
    ASSERT_TRUE(StartServer({"rename-command hmset hs", "rename-command hset storepairs"}));
    auto c = Connect();
    ASSERT_TRUE(c);
    EXPECT_EQ(Show(Cmd(c, "HS h a 1 b 2").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "storepairs h a 1 c 3").get()), ":1");
    EXPECT_EQ(Show(Cmd(c, "storepairs h a").get()), "-ERR wrong number of arguments for 'hset' command");
    EXPECT_EQ(Show(Cmd(c, "HS h a").get()), "-ERR wrong number of arguments for 'hmset' command");
    EXPECT_EQ(Show(Cmd(c, "HLEN h").get()), ":3");
}

} // namespace
