// DEBUG over the wire: help and argument checks, POPULATE, DIGEST and
// DIGEST-VALUE, PROTOCOL in both protocols, ERROR, SLEEP, OBJECT, SDSLEN,
// HTSTATS, LOG, and the watchdog report of a stalled main thread; SLEEP
// lasts its whole time through signals.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fixture.h"
#include "support/files.h"
#include "support/signals.h"

namespace {

using keldotest::Show;

// Forty zeros stand for "nothing": the tests expect this digest for an empty dataset and for a key
// that does not exist.
const std::string kZero(40, '0');

// Frames a request as an array of length-prefixed strings, so {"HELLO", "3"} becomes
// "*2\r\n$5\r\nHELLO\r\n$1\r\n3\r\n". Since sizes are byte counts, an argument may itself hold CR
// LF, which the DEBUG ERROR case relies on.
std::string mbulk(std::initializer_list<std::string> args) {
    std::string s = "*" + std::to_string(args.size()) + "\r\n";
    for (auto &a : args) s += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return s;
}

// The search resumes one character after each hit, so overlapping matches count too: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The tests below use c_, Run and Check without starting a server themselves; that is left to the
// base fixture.
class DebugCommandTest : public keldotest::ConnectedServerTest {};

TEST_F(DebugCommandTest, ArgumentChecksAndSimpleSubcommands) {
    // Each row pairs a command with its reply as shown text: '+' marks a status, '-' an error, ':'
    // an integer, quotes a bulk string and brackets an array. Row order matters, because the last
    // CONFIG GET reads back what the row before it switched.
    Check({
        {{"DEBUG", "HELP", "x"},
         "-ERR Unknown subcommand or wrong number of arguments for 'HELP'. Try DEBUG HELP."},
        {{"DEBUG", "LOG"}, "-ERR Unknown subcommand or wrong number of arguments for 'LOG'. Try DEBUG HELP."},
        {{"DEBUG", "NOSUCH"},
         "-ERR Unknown subcommand or wrong number of arguments for 'NOSUCH'. Try DEBUG HELP."},
        {{"DEBUG", "LOG", "hello from the test"}, "+OK"},
        {{"DEBUG", "POPULATE", "-1"}, "-ERR value is out of range, must be positive"},
        {{"DEBUG", "RELOAD", "FAST"},
         "-ERR DEBUG RELOAD only supports the MERGE, NOFLUSH and NOSAVE options."},
        {{"DEBUG", "HTSTATS", "16"}, "-ERR Out of range database"},
        {{"DEBUG", "HTSTATS", "-1"}, "-ERR Out of range database"},
        {{"DEBUG", "OBJECT", "nokey"}, "-ERR no such key"},
        {{"DEBUG", "SDSLEN", "nokey"}, "-ERR no such key"},
        {{"DEBUG", "HTSTATS-KEY", "nokey"}, "-ERR no such key"},
        {{"DEBUG", "ZIPLIST", "nokey"}, "-ERR no such key"},
        {{"DEBUG", "STRUCTSIZE"},
         "\"bits:64 robj:16 dictentry:24 sdshdr5:1 sdshdr8:3 sdshdr16:5 sdshdr32:9 sdshdr64:17 \""},
        {{"DEBUG", "SET-ACTIVE-EXPIRE", "1"}, "+OK"},
        {{"DEBUG", "LUA-ALWAYS-REPLICATE-COMMANDS", "0"}, "+OK"},
        {{"CONFIG", "GET", "lua-replicate-commands"}, "[\"lua-replicate-commands\", \"no\"]"},
    });
    auto help = Cmd(c_, "DEBUG HELP");
    ASSERT_TRUE(help);
    std::string shown = Show(help.get());
    // rfind with position 0 can match only at the very start, so this is a prefix test; the same
    // idiom is used throughout.
    EXPECT_EQ(
        shown.rfind("[+DEBUG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:, +AOF-FLUSH-SLEEP", 0),
        0u)
        << shown;
    // 79 elements in all, the first being the heading matched above. A line added to or removed
    // from the help text has to change this sum.
    EXPECT_EQ(help->elements, 1u + 76 + 2);
    // The LOG row above was answered with a bare +OK; its text goes to the server's log file, so
    // it is looked for there.
    EXPECT_TRUE(keldotest::WaitForFileText(server().path("keldo.log"), "DEBUG LOG: hello from the test"));
}

TEST_F(DebugCommandTest, PopulateAndDigests) {
    // Has to run before any key is written, since one key is enough to change the digest.
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), "+" + kZero);
    // The optional arguments are a key prefix, "key" by default, and a value size. Size 3 cuts
    // "value:1" to "val"; size 12 pads the 7 bytes of "value:0" with five zero bytes.
    Check({{{"DEBUG", "POPULATE", "3"}, "+OK"},
           {{"DBSIZE"}, ":3"},
           {{"GET", "key:0"}, "\"value:0\""},
           {{"GET", "key:2"}, "\"value:2\""},
           {{"SET", "key:1", "mine"}, "+OK"},
           {{"DEBUG", "POPULATE", "3"}, "+OK"}, // existing keys are left alone
           {{"GET", "key:1"}, "\"mine\""},
           {{"DBSIZE"}, ":3"},
           {{"DEBUG", "POPULATE", "2", "p", "3"}, "+OK"},
           {{"GET", "p:1"}, "\"val\""},
           {{"DEBUG", "POPULATE", "1", "q", "12"}, "+OK"},
           {{"GET", "q:0"}, "\"value:0\\x00\\x00\\x00\\x00\\x00\""}});

    std::string all = Run({"DEBUG", "DIGEST"});
    EXPECT_NE(all, "+" + kZero);
    std::string both = Run({"DEBUG", "DIGEST-VALUE", "key:0", "missing"});
    // The last 43 characters are a space, a '+', the 40 digits of the missing key's digest and the
    // closing bracket.
    EXPECT_EQ(both.substr(both.size() - 43), " +" + kZero + "]") << both;
    // Bracket, '+' with 40 digits, comma and space, '+' with 40 digits, bracket: 86 characters, so
    // exactly two digests came back.
    EXPECT_EQ(both.size(), 1 + 41 + 2 + 41 + 1u) << both;
    EXPECT_EQ(Run({"DEBUG", "DIGEST-VALUE"}), "[]");

    // A TTL counts, its value does not; the value digest has no key name.
    Check({{{"EXPIRE", "key:0", "1000"}, ":1"}});
    std::string ttl = Run({"DEBUG", "DIGEST"});
    EXPECT_NE(ttl, all);
    Check({{{"EXPIRE", "key:0", "2000"}, ":1"}});
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), ttl);
    Check({{{"SET", "a", "same"}, "+OK"}, {{"SET", "b", "same"}, "+OK"}});
    EXPECT_EQ(Run({"DEBUG", "DIGEST-VALUE", "a"}), Run({"DEBUG", "DIGEST-VALUE", "b"}));

    // The same data in the other order on a fresh dataset gives the same digest.
    Check({{{"FLUSHALL"}, "+OK"}, {{"RPUSH", "l", "x", "y"}, ":2"}, {{"SET", "s", "1"}, "+OK"}});
    std::string d1 = Run({"DEBUG", "DIGEST"});
    Check({{{"FLUSHALL"}, "+OK"}, {{"SET", "s", "1"}, "+OK"}, {{"RPUSH", "l", "x", "y"}, ":2"}});
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), d1);
    // Key order was free above, but the order inside a list is part of its value: y, x must not
    // digest like x, y.
    Check({{{"FLUSHALL"}, "+OK"}, {{"SET", "s", "1"}, "+OK"}, {{"RPUSH", "l", "y", "x"}, ":2"}});
    EXPECT_NE(Run({"DEBUG", "DIGEST"}), d1);
}

TEST_F(DebugCommandTest, ObjectSdslenAndHtstats) {
    // The three keys cover an integer-encoded string, a plain string and a list, because the
    // subcommands below accept or refuse a value by its encoding.
    Check({{{"SET", "n", "12345"}, "+OK"}, {{"SET", "s", "hello"}, "+OK"}, {{"RPUSH", "l", "a", "b"}, ":2"}});
    std::string obj = Run({"DEBUG", "OBJECT", "n"});
    EXPECT_NE(obj.find(" encoding:int "), std::string::npos) << obj;
    EXPECT_EQ(obj.rfind("+Value at:0x", 0), 0u) << obj;
    std::string ql = Run({"DEBUG", "OBJECT", "l"});
    EXPECT_NE(ql.find("encoding:quicklist"), std::string::npos) << ql;
    // Both elements sit in a single node, hence an average of 2.00 per node. The limit that
    // follows is left unmatched.
    EXPECT_NE(ql.find(" ql_nodes:1 ql_avg_node:2.00 ql_ziplist_max:"), std::string::npos) << ql;
    std::string sl = Run({"DEBUG", "SDSLEN", "s"});
    // The lengths are those of "s" (1) and "hello" (5); the spare space reported next to them is
    // not pinned.
    EXPECT_EQ(sl.rfind("+key_sds_len:1, key_sds_avail:", 0), 0u) << sl;
    EXPECT_NE(sl.find(", val_sds_len:5, "), std::string::npos) << sl;
    // "n" is a string to its clients, yet it is refused like the list, because 12345 is held as an
    // integer.
    Check({{{"DEBUG", "SDSLEN", "n"}, "-ERR Not an sds encoded string."},
           {{"DEBUG", "SDSLEN", "l"}, "-ERR Not an sds encoded string."},
           {{"DEBUG", "ZIPLIST", "s"}, "-ERR Not a ziplist encoded object."},
           {{"DEBUG", "HTSTATS-KEY", "l"},
            "-ERR The value stored at the specified key is not represented using an hash table"}});
    std::string ht = Run({"DEBUG", "HTSTATS", "0"});
    // The shown form of a bulk reply escapes newlines, so the text to match holds a backslash and
    // an 'n', not a line break.
    EXPECT_EQ(ht.rfind("\"[Dictionary HT]\\nHash table 0 stats", 0), 0u) << ht;
    EXPECT_NE(ht.find("[Expires HT]\\n"), std::string::npos) << ht;
}

TEST_F(DebugCommandTest, ProtocolRepliesAndRawError) {
    // A raw connection is needed because the exact bytes of each type are under test. It starts
    // out in KWP2.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    // KWP2 lacks most of these types, so they fall back: a set becomes an array, a map of three
    // pairs a flat array of six, booleans 1 and 0, and an attribute is dropped before its reply.
    // "TRUE" also shows that type names ignore case.
    struct {
        const char *type;
        const char *kwp2;
    } v2[] = {
        {"string", "$11\r\nHello World\r\n"},
        {"integer", ":12345\r\n"},
        {"double", "$18\r\n3.1415926535900001\r\n"},
        {"bignum", "$37\r\n1234567999999999999999999999999999999\r\n"},
        {"null", "$-1\r\n"},
        {"array", "*3\r\n:0\r\n:1\r\n:2\r\n"},
        {"set", "*3\r\n:0\r\n:1\r\n:2\r\n"},
        {"map", "*6\r\n:0\r\n:0\r\n:1\r\n:1\r\n:2\r\n:0\r\n"},
        {"TRUE", ":1\r\n"},
        {"false", ":0\r\n"},
        {"attrib", "$39\r\nSome real reply following the attribute\r\n"},
        {"verbatim", "$25\r\nThis is a verbatim\nstring\r\n"},
        {"push", "-ERR KWP2 is not supported by this command\r\n"},
        {"nope", "-ERR Wrong protocol type name. Please use one of the following: "
                 "string|integer|double|bignum|null|array|set|map|attrib|push|verbatim|true|false\r\n"},
    };
    for (auto &tc : v2) {
        ASSERT_TRUE(raw->Send(mbulk({"DEBUG", "PROTOCOL", tc.type})));
        EXPECT_TRUE(raw->Expect(tc.kwp2)) << tc.type;
    }
    // CR and LF each turn into a space, hence two between a and b. A line break let through would
    // end the error early and leave the rest to be read as another reply.
    ASSERT_TRUE(raw->Send(mbulk({"DEBUG", "ERROR", "BOOM a\r\nb"})));
    EXPECT_TRUE(raw->Expect("-BOOM a  b\r\n"));

    // The switch holds for the rest of the connection, so the KWP2 cases must come before it.
    ASSERT_TRUE(raw->Send(mbulk({"HELLO", "3"})));
    // The HELLO reply has to be drained, or the first Expect below would meet it instead of a
    // DEBUG reply.
    ASSERT_FALSE(raw->ReadAvailable(std::chrono::milliseconds(300)).empty());
    // The same data in its native types. The verbatim length grows from 25 to 29 for the "txt:"
    // prefix, and the attribute and the push message each precede an ordinary reply that must be
    // read too.
    struct {
        const char *type;
        const char *kwp3;
    } v3[] = {
        {"double", ",3.1415926535900001\r\n"},
        {"bignum", "(1234567999999999999999999999999999999\r\n"},
        {"null", "_\r\n"},
        {"set", "~3\r\n:0\r\n:1\r\n:2\r\n"},
        {"map", "%3\r\n:0\r\n#f\r\n:1\r\n#t\r\n:2\r\n#f\r\n"},
        {"true", "#t\r\n"},
        {"attrib", "|1\r\n$14\r\nkey-popularity\r\n*2\r\n$7\r\nkey:123\r\n:90\r\n"
                   "$39\r\nSome real reply following the attribute\r\n"},
        {"push",
         ">2\r\n$16\r\nserver-cpu-usage\r\n:42\r\n$40\r\nSome real reply following the push reply\r\n"},
        {"verbatim", "=29\r\ntxt:This is a verbatim\nstring\r\n"},
    };
    for (auto &tc : v3) {
        ASSERT_TRUE(raw->Send(mbulk({"DEBUG", "PROTOCOL", tc.type})));
        EXPECT_TRUE(raw->Expect(tc.kwp3)) << tc.type;
    }
}

TEST_F(DebugCommandTest, SleepAndWatchdog) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"DEBUG", "SLEEP", "0.5"}), "+OK");
    auto took = std::chrono::steady_clock::now() - start;
    // The floor is 10 ms below the requested half second, leaving some slack in the timing.
    EXPECT_GE(took, std::chrono::milliseconds(490));
    start = std::chrono::steady_clock::now();
    // Text that is not a number is no error here: the reply is still +OK, and it comes without a
    // noticeable sleep.
    EXPECT_EQ(Run({"DEBUG", "SLEEP", "abc"}), "+OK");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

    // The period must be set before the sleep that stalls the main thread. The PING after it shows
    // that the server still serves commands once the stall is over.
    Check({{{"CONFIG", "SET", "watchdog-period", "200"}, "+OK"},
           {{"CONFIG", "GET", "watchdog-period"}, "[\"watchdog-period\", \"200\"]"},
           {{"DEBUG", "SLEEP", "1"}, "+OK"},
           {{"PING"}, "+PONG"}});
    std::string log = server().path("keldo.log");
    ASSERT_TRUE(keldotest::WaitForFileText(log, "--- WATCHDOG TIMER EXPIRED ---"));
    // The second 0 checks that switching off a watchdog that is already off is accepted.
    Check({{{"CONFIG", "SET", "watchdog-period", "0"}, "+OK"},
           {{"CONFIG", "SET", "watchdog-period", "0"}, "+OK"}});
    // One stall gives one report, not one for every period that fits into the second. Counting
    // after the switch-off keeps later reports out.
    EXPECT_EQ(countOf(keldotest::ReadFile(log), "--- WATCHDOG TIMER EXPIRED ---"), 1u);
}

// A sleep whose microseconds pass 2^63 (1e300 seconds, inf) lasts as long as
// the clock can count instead of ending at once; the shutdown signal still
// ends it.
TEST_F(DebugCommandTest, SleepPastTheClockLastsUntilShutdown) {
    // Run would wait for a reply that is not due; a raw connection can send and go on.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send(mbulk({"DEBUG", "SLEEP", "1e300"})));
    // Silence for 300 ms means that the sleep did not end at once, since its +OK would have
    // arrived by then.
    EXPECT_EQ(raw->ReadAvailable(std::chrono::milliseconds(300)), "");
    EXPECT_TRUE(server().Stop());
}

// Signals handled meanwhile (a script watcher's late one, say) do not cut
// the sleep short.
TEST_F(DebugCommandTest, SleepLastsThroughSignals) {
    // Created before the clock starts, so that the signals are already under way when the sleep
    // begins.
    keldotest::MainThreadSignals storm(server().pid());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run({"DEBUG", "SLEEP", "0.5"}), "+OK");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(490));
    // Without this the test could pass with hardly any signal sent, and would prove nothing about
    // interruptions.
    EXPECT_GT(storm.Sent(), 20);
}

} // namespace
