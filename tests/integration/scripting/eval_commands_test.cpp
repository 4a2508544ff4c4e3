// EVAL, EVALSHA and SCRIPT end to end: argument errors, the script cache
// as clients use it (EVALSHA with a fallback to EVAL on NOSCRIPT, several
// pipelined), the conversions of returned values in both protocols, the
// arguments a script hands to commands, the checks of keldo.call, the
// script API helpers, and what INFO reports.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"

namespace {

using keldotest::Show;

// SHA1 of "return 1".
const char *kReturnOneSha = "e0e1f9fabfc9d4800c877a703b823ac0578ff8db";

// Encodes a command as an array of bulk strings, the form a client sends. {"MONITOR"} becomes
// "*1\r\n$7\r\nMONITOR\r\n". Lengths are byte counts taken from size(), so an argument may hold
// spaces, quotes or line breaks. Several results can be concatenated into one Send to form a
// pipeline.
std::string Req(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

class EvalTest : public keldotest::ConnectedServerTest {
protected:
    // The 40 digits of a body, as the server names it.
    std::string Sha(const std::string &body) {
        // Run gives a string reply in quotes, so a digest of 40 digits arrives as 42 characters
        // and substr(1, 40) takes the quotes off. A reply of another length, such as a compile
        // error, gives "?", which makes the caller's comparison fail instead of letting substr
        // throw on an empty string. The call also leaves the body in the script cache, so it must
        // not be used where a test needs the body to be unknown.
        std::string r = Run({"SCRIPT", "LOAD", body});
        return r.size() == 42 ? r.substr(1, 40) : "?";
    }
    // The EVAL error of a script that raised msg through the API at line 1.
    std::string RunError(const std::string &body, const std::string &msg) {
        return "-ERR Error running script (call to f_" + Sha(body) +
               "): @user_script:1: @user_script: 1: " + msg;
    }
};

// The first row asks for two keys when only one argument follows. The digest at the end is written
// out because SCRIPT LOAD, which Sha relies on, cannot name a body that does not compile.
TEST_F(EvalTest, ArgumentErrors) {
    Check({
        {{"EVAL", "return 1", "2", "a"}, "-ERR Number of keys can't be greater than number of args"},
        {{"EVAL", "return 1", "-1"}, "-ERR Number of keys can't be negative"},
        {{"EVAL", "return 1", "x"}, "-ERR value is not an integer or out of range"},
        {{"EVAL", "return 1"}, "-ERR wrong number of arguments for 'eval' command"},
        // numkeys equal to the remaining arguments: ARGV is empty.
        {{"EVAL", "return {#KEYS, #ARGV}", "2", "a", "b"}, "[:2, :0]"},
        {{"EVAL", "return {KEYS[1], ARGV[1], ARGV[2]}", "1", "k", "a", "b"}, "[\"k\", \"a\", \"b\"]"},
        {{"EVAL", "return 'x", "0"},
         "-ERR Error compiling script (new function): user_script:1: unfinished string near '<eof>'"},
    });
    // The body that did not compile is not cached.
    EXPECT_EQ(Run({"SCRIPT", "EXISTS", "659aca0c326d4bc96c1f3cad61ea3ac97d556b7c"}), "[:0]");
}

// Proxies whose finalizer calls a command or raises used to end the server
// when the collector ran them between scripts (a flush runs them all).
TEST_F(EvalTest, ProxiesCannotCarryFinalizers) {
    // newproxy(true) returns a userdata with a metatable of its own, on which the script tries to
    // set __gc. The finalizer would leave two traces: key n incremented, and an error raised
    // outside a running script.
    const std::string body = "for i = 1, 100 do local p = newproxy(true) getmetatable(p).__gc = function() "
                             "keldo.call('incr', 'n') error('boom') end end return 1";
    std::string reply = Run({"EVAL", body, "0"});
    // The assignment to __gc is what fails, so the loop stops at its first proxy and no finalizer
    // is ever attached.
    EXPECT_NE(reply.find("Attempt to modify a readonly table"), std::string::npos) << reply;
    // Sixty different bodies, each compiled and run on its own, give the collector chances to work
    // between scripts. Each reply must still be the script's own number, not a stray error.
    for (int j = 0; j < 60; j++)
        EXPECT_EQ(Run({"EVAL", "return " + std::to_string(j), "0"}), ":" + std::to_string(j));
    EXPECT_EQ(Run({"SCRIPT", "FLUSH"}), "+OK");
    // newproxy itself stays available to scripts; only changing the metatable is refused.
    EXPECT_EQ(Run({"EVAL", "return type(newproxy(true))", "0"}), "\"userdata\"");
    // A missing n proves that no finalizer reached keldo.call('incr', 'n').
    EXPECT_EQ(Run({"GET", "n"}), "(nil)");
}

// The rows share one cache and depend on their order: the first EVALSHA must come before the first
// LOAD, and the EXISTS rows after a FLUSH and after an EVAL show that one empties the cache and
// the other fills it. Digests match in either case of letters, and one of 39 digits is simply
// unknown, not a syntax error.
TEST_F(EvalTest, ScriptCacheAsClientsUseIt) {
    Check({
        {{"EVALSHA", kReturnOneSha, "0"}, "-NOSCRIPT No matching script. Please use EVAL."},
        {{"SCRIPT", "LOAD", "return 1"}, std::string("\"") + kReturnOneSha + "\""},
        {{"SCRIPT", "LOAD", "return 1"}, std::string("\"") + kReturnOneSha + "\""},
        {{"EVALSHA", kReturnOneSha, "0"}, ":1"},
        {{"EVALSHA", "E0E1F9FABFC9D4800C877A703B823AC0578FF8DB", "0"}, ":1"},
        {{"EVALSHA", std::string(kReturnOneSha).substr(0, 39), "0"},
         "-NOSCRIPT No matching script. Please use EVAL."},
        {{"SCRIPT", "EXISTS"}, "[]"},
        {{"SCRIPT", "EXISTS", kReturnOneSha, "E0E1F9FABFC9D4800C877A703B823AC0578FF8DB", "ffff"},
         "[:1, :1, :0]"},
        {{"SCRIPT", "FLUSH", "SYNC"}, "+OK"},
        {{"SCRIPT", "EXISTS", kReturnOneSha}, "[:0]"},
        {{"EVAL", "return 1", "0"}, ":1"},
        {{"SCRIPT", "EXISTS", kReturnOneSha}, "[:1]"},
        {{"SCRIPT", "FLUSH", "ASYNC"}, "+OK"},
        {{"SCRIPT", "FLUSH"}, "+OK"},
        {{"SCRIPT", "FLUSH", "LATER"}, "-ERR SCRIPT FLUSH only support SYNC|ASYNC option"},
        {{"SCRIPT", "FLUSH", "SYNC", "X"}, "-ERR SCRIPT FLUSH only support SYNC|ASYNC option"},
        {{"SCRIPT", "KILL", "X"},
         "-ERR Unknown subcommand or wrong number of arguments for 'KILL'. Try SCRIPT HELP."},
        {{"SCRIPT", "LOAD"},
         "-ERR Unknown subcommand or wrong number of arguments for 'LOAD'. Try SCRIPT HELP."},
        {{"SCRIPT", "NOPE", "X"},
         "-ERR Unknown subcommand or wrong number of arguments for 'NOPE'. Try SCRIPT HELP."},
        {{"SCRIPT", "DEBUG", "MAYBE"}, "-ERR Use SCRIPT DEBUG YES/SYNC/NO"},
        {{"SCRIPT", "KILL"}, "-NOTBUSY No scripts in execution right now."},
    });
    // rfind with position 0 can match only at the start, so this is a prefix test; the help lines
    // that follow DEBUG may change without failing it.
    std::string help = Run({"SCRIPT", "HELP"});
    EXPECT_EQ(
        help.rfind("[+SCRIPT <subcommand> [<arg> [value] [opt] ...]. Subcommands are:, +DEBUG (YES|SYNC|NO)",
                   0),
        0u)
        << help;

    // A client wrapping a script: EVALSHA pipelined, NOSCRIPT for each,
    // then EVAL, then EVALSHA again.
    auto raw = Raw();
    ASSERT_TRUE(raw);
    const std::string body = "return ARGV[1]";
    // The digest of body is a literal because asking the server for it through Sha would load the
    // script, and the NOSCRIPT replies expected below would not come.
    const std::string sha = "098e0f0d1448c0a81dafe820f66d460eb09263da";
    const std::string noscript = "-NOSCRIPT No matching script. Please use EVAL.\r\n";
    // All three requests go out before a reply is read. Each must get its own NOSCRIPT, since a
    // client matches pipelined replies to requests by order alone.
    ASSERT_TRUE(raw->Send(Req({"EVALSHA", sha, "0", "a"}) + Req({"EVALSHA", sha, "0", "b"}) +
                          Req({"EVALSHA", sha, "0", "c"})));
    EXPECT_TRUE(raw->Expect(noscript + noscript + noscript));
    // Commands of one connection run in order, so the EVAL at the head of the pipeline has cached
    // the body by the time the two EVALSHA behind it run. The replies a, b and c also show that
    // ARGV is set afresh for each call.
    ASSERT_TRUE(raw->Send(Req({"EVAL", body, "0", "a"}) + Req({"EVALSHA", sha, "0", "b"}) +
                          Req({"EVALSHA", sha, "0", "c"})));
    EXPECT_TRUE(raw->Expect("$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"));
}

// A Lua number loses its fraction (3.7 gives 3), so a script that needs it returns a string or a
// double table. On protocol 2 the double becomes a string of 17 significant digits, hence
// 3.7000000000000002. An array ends at its first nil, which drops the 4 of {1, 2, nil, 4}. In a
// status, CR and LF each become a space, so A\r\nB has two.
TEST_F(EvalTest, ReturnedValuesInBothProtocols) {
    Check({
        {{"EVAL", "return 3.7", "0"}, ":3"},
        {{"EVAL", "return '3.7'", "0"}, "\"3.7\""},
        {{"EVAL", "return {double = 3.7}", "0"}, "\"3.7000000000000002\""},
        {{"EVAL", "return {1, 2, 3, 'ciao', {1, 2}}", "0"}, "[:1, :2, :3, \"ciao\", [:1, :2]]"},
        {{"EVAL", "return {1, 2, nil, 4}", "0"}, "[:1, :2]"},
        {{"EVAL", "return {err = 'MYCODE something'}", "0"}, "-MYCODE something"},
        {{"EVAL", "return keldo.error_reply('My Error')", "0"}, "-My Error"},
        {{"EVAL", "return {ok = 'fine'}", "0"}, "+fine"},
        {{"EVAL", "return keldo.status_reply('A\\r\\nB')", "0"}, "+A  B"},
        {{"EVAL", "return true", "0"}, ":1"},
        {{"EVAL", "return false", "0"}, "(nil)"},
        {{"EVAL", "return nil", "0"}, "(nil)"},
        // A boolean reply, which a protocol-2 caller reads as a number.
        {{"EVAL", "keldo.setkwp(3) return false", "0"}, ":0"},
        {{"EVAL", "keldo.setkwp(2) return false", "0"}, "(nil)"},
    });

    // Two protocols are at play: the one the client speaks, here 3, and the one the script chose
    // with setkwp, which decides what false means. Without setkwp(3) false is a null even for this
    // client; with it, a real boolean. Double, map and set tables need no setkwp to be sent in
    // their protocol 3 form.
    auto c3 = Connect(3);
    ASSERT_TRUE(c3);
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    } kwp3[] = {
        {{"EVAL", "return false", "0"}, "(nil)"},
        {{"EVAL", "keldo.setkwp(3) return false", "0"}, "#f"},
        {{"EVAL", "keldo.setkwp(3) return true", "0"}, "#t"},
        {{"EVAL", "return {double = 3.5}", "0"}, ",3.5"},
        {{"EVAL", "return {map = {a = 1}}", "0"}, "{\"a\": :1}"},
        {{"EVAL", "return {set = {a = true}}", "0"}, "~[\"a\"]"},
        // A map reply reaches a protocol-3 script as a map table and goes
        // back as a map.
        {{"EVAL", "keldo.setkwp(3) local r = keldo.call('MEMORY', 'STATS') return r.map['keys.count']", "0"},
         ":0"},
        {{"EVAL",
          "keldo.setkwp(3) local r = keldo.call('MEMORY', 'STATS') return "
          "type(r.map['peak.percentage'].double)",
          "0"},
         "\"number\""},
        {{"EVAL", "local r = keldo.call('MEMORY', 'STATS') return r[1]", "0"}, "\"peak.allocated\""},
        // Each run starts at protocol 2 again.
        {{"EVAL", "return true", "0"}, ":1"},
    };
    // The rows run on one connection, so the later ones, which expect protocol 2 behaviour, would
    // fail if setkwp(3) outlived its script. The keys.count row needs an empty database, so no row
    // before it may write a key.
    for (const Case &tc : kwp3)
        EXPECT_EQ(Show(keldotest::CommandArgv(c3.get(), tc.args).get()), tc.reply) << tc.args[1];

    auto raw = Raw();
    ASSERT_TRUE(raw);
    // Read as raw bytes, the null is pinned to the bulk form $-1, which the text "(nil)" does not
    // tell. 0.5 is exact in binary, so its 17 digits shorten to three characters, unlike 3.7
    // above.
    ASSERT_TRUE(raw->Send(Req({"EVAL", "return false", "0"}) + Req({"EVAL", "return {double = 0.5}", "0"})));
    EXPECT_TRUE(raw->Expect("$-1\r\n$3\r\n0.5\r\n"));
}

TEST_F(EvalTest, RepliesReachTheScript) {
    // The list is for the LRANGE row. In the rows on missing keys tostring is essential: false and
    // nil would both be returned as a null, and the difference between protocols 2 and 3 would not
    // show. The INCR row relies on the SET before it having stored a text in k.
    ASSERT_EQ(Run({"RPUSH", "l", "a", "b"}), ":2");
    Check({
        // Nil bulk and nil array reach the script as false.
        {{"EVAL", "return tostring(keldo.call('GET', 'missing'))", "0"}, "\"false\""},
        {{"EVAL", "return tostring(keldo.call('LPOP', 'missing', '2'))", "0"}, "\"false\""},
        {{"EVAL", "return keldo.call('LRANGE', 'l', 0, -1)", "0"}, "[\"a\", \"b\"]"},
        {{"EVAL", "return keldo.call('SET', 'k', 'v').ok", "0"}, "\"OK\""},
        {{"EVAL", "return type(keldo.call('INCR', 'n'))", "0"}, "\"number\""},
        {{"EVAL", "return keldo.pcall('INCR', 'k')", "0"}, "-ERR value is not an integer or out of range"},
        // With protocol 3 a null reaches the script as nil.
        {{"EVAL", "keldo.setkwp(3) return tostring(keldo.call('GET', 'missing'))", "0"}, "\"nil\""},
    });
}

TEST_F(EvalTest, CommandArgumentsAndChecks) {
    // Numbers become arguments without a fraction when they are whole and with 17 significant
    // digits otherwise. 1234567890123456 must arrive with all its digits; Lua's own conversion
    // keeps 14 and would switch to an exponent.
    Check({
        {{"EVAL", "return keldo.call('SET', 'n', 3.0)", "0"}, "+OK"},
        {{"GET", "n"}, "\"3\""},
        {{"EVAL", "return keldo.call('SET', 'n', 0.1)", "0"}, "+OK"},
        {{"GET", "n"}, "\"0.10000000000000001\""},
        {{"EVAL", "return keldo.call('SET', 'n', 1234567890123456)", "0"}, "+OK"},
        {{"GET", "n"}, "\"1234567890123456\""},
    });
    // The body is kept in a variable because RunError must hash exactly the text that EVAL ran.
    const std::string table_arg = "return keldo.call('SET', 'n', {})";
    EXPECT_EQ(Run({"EVAL", table_arg, "0"}),
              RunError(table_arg, "Lua keldo() command arguments must be strings or integers"));
    struct Case {
        const char *code;
        const char *error_end;
    } errors[] = {
        {"return keldo.pcall('nosuch')", "Unknown Keldo command called from Lua script"},
        {"return keldo.pcall('GET')", "Wrong number of args calling Keldo command From Lua script"},
        {"return keldo.pcall('EVAL', 'return 1', '0')", "This Keldo command is not allowed from scripts"},
        {"return keldo.pcall()", "Please specify at least one argument for keldo.call()"},
        {"return keldo.call('nosuch')", "Unknown Keldo command called from Lua script"},
        {"return keldo.pcall(true)", "Lua keldo() command arguments must be strings or integers"},
        {"return keldo.sha1hex()", "wrong number of arguments"},
        {"keldo.log('x', 'msg')", "First argument must be a number (log level)."},
        {"keldo.log(9, 'msg')", "Invalid debug level."},
        {"keldo.log(1)", "keldo.log() requires two arguments or more."},
        {"keldo.setkwp(4)", "KWP version must be 2 or 3."},
        {"keldo.setkwp()", "keldo.setkwp() requires one argument."},
    };
    // Only the end of the reply is compared, because its start depends on the route: pcall returns
    // an error table with a short position, while a raised error also carries the function name
    // with its digest. The size test comes first so that the subtraction cannot wrap around.
    for (const Case &tc : errors) {
        std::string reply = Run({"EVAL", tc.code, "0"});
        std::string end = tc.error_end;
        EXPECT_TRUE(reply.size() >= end.size() &&
                    reply.compare(reply.size() - end.size(), end.size(), end) == 0)
            << tc.code << " -> " << reply;
        EXPECT_EQ(reply[0], '-') << tc.code;
    }
    // pcall's error tables name the script position.
    EXPECT_EQ(Run({"EVAL", "return keldo.pcall('nosuch')", "0"}),
              "-@user_script: 1: Unknown Keldo command called from Lua script");
    // sha1hex(1) hashes the text "1". error_reply(5) does not raise: it returns an error table,
    // which is why type() sees a table and returning it gives an error reply.
    Check({
        {{"EVAL", "return keldo.sha1hex('')", "0"}, "\"da39a3ee5e6b4b0d3255bfef95601890afd80709\""},
        {{"EVAL", "return keldo.sha1hex(1)", "0"}, "\"356a192b7913b04c54574d18c28d46e6395428ab\""},
        {{"EVAL", "return type(keldo.error_reply(5))", "0"}, "\"table\""},
        {{"EVAL", "return keldo.error_reply(5)", "0"}, "-@user_script: 1: wrong number or type of arguments"},
        {{"EVAL", "return keldo.breakpoint()", "0"}, "(nil)"},
        {{"EVAL", "keldo.debug('x') return 1", "0"}, ":1"},
    });
    // replicate_commands comes first so that the check of the flags is reached, and not the
    // refusal tested next.
    const std::string bad_flags = "keldo.replicate_commands() keldo.set_repl(7)";
    EXPECT_EQ(
        Run({"EVAL", bad_flags, "0"}),
        RunError(bad_flags, "Invalid replication flags. Use REPL_AOF, REPL_REPLICA, REPL_ALL or REPL_NONE."));
    // REPL_ALL is a valid flag, so the refusal can come only from the replication mode.
    const std::string no_effects = "keldo.set_repl(keldo.REPL_ALL)";
    ASSERT_EQ(Run({"CONFIG", "SET", "lua-replicate-commands", "no"}), "+OK");
    EXPECT_EQ(Run({"EVAL", no_effects, "0"}),
              RunError(no_effects,
                       "You can set the replication behavior only after turning on single commands "
                       "replication with keldo.replicate_commands()."));
}

// INCRBYFLOAT rewrites itself with one argument more than it was called
// with, reallocating the argument array the script calls share; the calls
// after it, longer than the rewritten array but not than the array had
// been before, must find room (the C library may shrink the array in
// place, which once left the calls writing past its end).
TEST_F(EvalTest, CallsAfterAnArgumentRewriteFindRoom) {
    // In numbers: the first MSET has 11 arguments, INCRBYFLOAT has 3 and is rewritten to 4, and
    // each MSET of the loop has 9. Nine fits the array as it was at first but not the rewritten
    // one, so the array must grow again.
    const std::string body =
        "keldo.call('MSET', 'a', '1', 'b', '2', 'c', '3', 'd', '4', 'e', '5') "
        "keldo.call('INCRBYFLOAT', 'f', '1.5') "
        "for i = 1, 20 do keldo.call('MSET', 'a', '6', 'b', '7', 'c', '8', 'd', '9') end "
        "return keldo.call('MGET', 'a', 'b', 'c', 'd', 'e', 'f')";
    for (int round = 1; round <= 5; round++) {
        // f is the one key no MSET resets, so it gains 1.5 a round: 1.5, 3, 4.5, 6, 7.5. The
        // integer division gives the whole part, 3 * 3 / 2 = 4, and odd rounds add ".5". Key e
        // stays 5 because the loop sets only a to d.
        std::string f = round == 1 ? "1.5" : std::to_string(round * 3 / 2) + (round % 2 ? ".5" : "");
        ASSERT_EQ(Run({"EVAL", body, "0"}), "[\"6\", \"7\", \"8\", \"9\", \"5\", \"" + f + "\"]")
            << "round " << round;
    }
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

TEST_F(EvalTest, ScriptsRunWithTheCallersPermissions) {
    // The user may run EVAL and GET, on keys starting with allowed. Each refusal below then has
    // one cause: GET on secret fails by its key, SET on allowed1 by its command.
    Check({
        {{"ACL", "SETUSER", "limited", "on", "nopass", "+eval", "+get", "~allowed*"}, "+OK"},
        {{"SET", "secret", "s"}, "+OK"},
    });
    auto lim = Connect();
    ASSERT_TRUE(lim);
    ASSERT_EQ(Show(keldotest::Command(lim.get(), "AUTH limited x").get()), "+OK");
    auto run = [&](const std::string &body) {
        return Show(keldotest::CommandArgv(lim.get(), {"EVAL", body, "0"}).get());
    };
    // allowed1 was never set, so a null means that the read was permitted.
    EXPECT_EQ(run("return keldo.pcall('GET', 'allowed1')"), "(nil)");
    EXPECT_EQ(
        run("return keldo.pcall('GET', 'secret')"),
        "-@user_script: 1: The user executing the script can't access at least one of the keys mentioned in "
        "the command arguments");
    EXPECT_EQ(run("return keldo.pcall('SET', 'allowed1', 'x')"),
              "-@user_script: 1: The user executing the script can't run this command or subcommand");
    // The log is read over the fixture's own connection, as limited has no right to ACL. Only the
    // newest entry is asked for, so the refused SET must be the last denial before this line.
    std::string log = Run({"ACL", "LOG", "1"});
    EXPECT_NE(log.find("\"context\", \"lua\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"object\", \"set\""), std::string::npos) << log;
}

TEST_F(EvalTest, SortedRepliesFollowTheReplicationMode) {
    // The keys are created out of order, so a sorted reply cannot be mere insertion order. KEYS
    // '*' must return exactly these four, so no other key may be written before it.
    for (const char *k : {"c", "a", "b", "d"}) ASSERT_EQ(Run({"SET", k, "1"}), "+OK");
    ASSERT_EQ(Run({"CONFIG", "SET", "lua-replicate-commands", "no"}), "+OK");
    EXPECT_EQ(Run({"EVAL", "return keldo.call('KEYS', '*')", "0"}), "[\"a\", \"b\", \"c\", \"d\"]");
    // A script that replaced its thread's globals still gets a sorted reply,
    // and the next script's calls still work.
    EXPECT_EQ(Run({"EVAL", "setfenv(0, {}) return keldo.call('KEYS', '*')", "0"}),
              "[\"a\", \"b\", \"c\", \"d\"]");
    // The environment replaced by the script before must not reach this one, whose keldo.call has
    // to be found and work.
    EXPECT_EQ(Run({"EVAL", "return keldo.call('EXISTS', 'a')", "0"}), ":1");
    // Random then write fails only without effects replication.
    std::string reply = Run({"EVAL", "keldo.call('RANDOMKEY') keldo.call('SET', 'x', '1')", "0"});
    EXPECT_NE(reply.find("Write commands not allowed after non deterministic commands"), std::string::npos)
        << reply;
    // The write was refused before it took effect, not merely reported as an error.
    EXPECT_EQ(Run({"EXISTS", "x"}), ":0");
    ASSERT_EQ(Run({"CONFIG", "SET", "lua-replicate-commands", "yes"}), "+OK");
    // The same pair of commands is accepted once effects are replicated, since replicas then get
    // the SET itself and do not run the script again.
    EXPECT_EQ(Run({"EVAL", "keldo.call('RANDOMKEY') return keldo.call('SET', 'x', '1')", "0"}), "+OK");
}

TEST_F(EvalTest, LogLinesCannotBeForged) {
    // The doubled backslash leaves the escape to Lua, so the message holds a real line break. In
    // the log it becomes a space, the number 7 is written as text and the table is left out.
    ASSERT_EQ(Run({"EVAL", "keldo.log(keldo.LOG_WARNING, 'first\\nforged', 7, {}, 'end')", "0"}), "(nil)");
    // Waiting for the whole message first is what gives the next check its meaning: a search for a
    // forged line in a log not yet written would pass for nothing.
    EXPECT_TRUE(keldotest::WaitForFileText(server().path("keldo.log"), "first forged 7 end"));
    EXPECT_EQ(keldotest::ReadFile(server().path("keldo.log")).find("\nforged"), std::string::npos);
}

TEST_F(EvalTest, InfoReportsTheInterpreterAndTheCache) {
    std::string info = keldotest::ReplyText(keldotest::Command(c_.get(), "INFO memory"));
    long long lua_before = keldotest::InfoField(info, "used_memory_lua");
    EXPECT_GT(lua_before, 0);
    EXPECT_EQ(keldotest::InfoField(info, "number_of_cached_scripts"), 0);
    // Each body differs by its number, so each takes an entry of its own; equal bodies would share
    // one. LOAD only compiles them, and string.rep never runs.
    for (int j = 0; j < 20; j++)
        Run({"SCRIPT", "LOAD", "return " + std::to_string(j) + " .. string.rep('x', 100)"});
    ASSERT_EQ(
        Run({"EVAL", "local t = {} for i = 1, 20000 do t[i] = i end keldo.call('SET', 'big', #t)", "0"}),
        "(nil)");
    info = keldotest::ReplyText(keldotest::Command(c_.get(), "INFO memory"));
    EXPECT_EQ(keldotest::InfoField(info, "number_of_cached_scripts"), 21); // the EVAL's too
    // The 21 sources come to fewer than 800 bytes together, so passing 2000 requires the figure to
    // count the cost of each cache entry as well as its text.
    EXPECT_GT(keldotest::InfoField(info, "used_memory_scripts"), 20 * 100);
    EXPECT_GT(keldotest::InfoField(info, "used_memory_lua"), lua_before);
    ASSERT_EQ(Run({"SCRIPT", "FLUSH"}), "+OK");
    info = keldotest::ReplyText(keldotest::Command(c_.get(), "INFO memory"));
    EXPECT_EQ(keldotest::InfoField(info, "number_of_cached_scripts"), 0);
    EXPECT_EQ(keldotest::InfoField(info, "used_memory_scripts"), 0);
}

TEST_F(EvalTest, MonitorSeesTheEvalBeforeItsCommands) {
    auto mon = Raw();
    ASSERT_TRUE(mon);
    ASSERT_TRUE(mon->Send(Req({"MONITOR"})));
    // The EVAL goes over another connection, so the +OK must be read first; otherwise the script
    // could run before the monitor is registered and its lines would be missed.
    ASSERT_TRUE(mon->Expect("+OK\r\n"));
    ASSERT_EQ(Run({"EVAL", "return keldo.call('SET', 'k', 'v')", "0"}), "+OK");
    std::string line;
    // Lines are read one at a time because their order is what is tested: the EVAL first, then the
    // SET it made. The searches skip the start of each line, which varies from run to run.
    ASSERT_TRUE(mon->ReadLine(&line));
    EXPECT_NE(line.find("\"EVAL\" \"return keldo.call('SET', 'k', 'v')\" \"0\""), std::string::npos) << line;
    ASSERT_TRUE(mon->ReadLine(&line));
    // A command called by a script shows "lua" where a client's address would stand, after the
    // database number 0.
    EXPECT_NE(line.find("[0 lua] \"SET\" \"k\" \"v\""), std::string::npos) << line;
}

} // namespace
