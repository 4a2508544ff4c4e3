// SLOWLOG and LATENCY against a running server: what gets logged, how long
// arguments are shortened, redaction, the entry's shape and the replies of
// the subcommands.

#include <string>
#include <vector>

#include "support/fixture.h"

using keldotest::CommandArgv;
using keldotest::ReplyPtr;
using keldotest::Show;

namespace {

class SlowlogTest : public keldotest::ConnectedServerTest {
protected:
    // The newest entry's argument vector as Show text.
    std::string newestArgs() {
        ReplyPtr r = CommandArgv(c_.get(), {"SLOWLOG", "GET", "1"});
        if (!r || r->type != KELDO_REPLY_ARRAY || r->elements != 1) return "(no entry)";
        return Show(r->element[0]->element[3]);
    }
};

TEST_F(SlowlogTest, EveryCommandWithThresholdZero) {
    Check({
        {{"CLIENT", "SETNAME", "logger"}, "+OK"},
        {{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK"},
        {{"SLOWLOG", "RESET"}, "+OK"},
        {{"SLOWLOG", "LEN"}, ":1"}, // the RESET itself
        {{"SLOWLOG", "GET", "0"}, "[]"},
    });
    ReplyPtr r = CommandArgv(c_.get(), {"SLOWLOG", "GET"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->type, KELDO_REPLY_ARRAY);
    ASSERT_EQ(r->elements, 3u); // LEN, GET 0, RESET: newest first
    // [id, time, microseconds, arguments, "ip:port", name]
    keldoReply *e = r->element[0];
    ASSERT_EQ(e->elements, 6u);
    EXPECT_EQ(e->element[0]->type, KELDO_REPLY_INTEGER);
    EXPECT_EQ(e->element[1]->type, KELDO_REPLY_INTEGER);
    EXPECT_GT(e->element[1]->integer, 1600000000);
    EXPECT_EQ(e->element[2]->type, KELDO_REPLY_INTEGER);
    EXPECT_GE(e->element[2]->integer, 0);
    EXPECT_EQ(Show(e->element[3]), "[\"SLOWLOG\", \"GET\", \"0\"]");
    EXPECT_EQ(std::string(e->element[4]->str).rfind("127.0.0.1:", 0), 0u);
    EXPECT_EQ(Show(e->element[5]), "\"logger\"");
    // Ids grow by one per entry.
    EXPECT_EQ(r->element[1]->element[0]->integer + 1, e->element[0]->integer);
    EXPECT_EQ(Show(r->element[2]->element[3]), "[\"SLOWLOG\", \"RESET\"]");
}

TEST_F(SlowlogTest, LongVectorsAndLongArgumentsAreShortened) {
    Check({{{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK"}});
    std::vector<std::string> del = {"DEL"};
    for (int j = 1; j < 40; j++) del.push_back("k" + std::to_string(j));
    EXPECT_EQ(Run(del), ":0");
    std::string expected = "[\"DEL\"";
    for (int j = 1; j <= 30; j++) expected += ", \"k" + std::to_string(j) + "\"";
    expected += ", \"... (9 more arguments)\"]";
    EXPECT_EQ(newestArgs(), expected);

    std::string big(200, 'x');
    EXPECT_EQ(Run({"SET", "k", big}), "+OK");
    EXPECT_EQ(newestArgs(), "[\"SET\", \"k\", \"" + std::string(128, 'x') + "... (72 more bytes)\"]");
    // Exactly 128 bytes stay whole; integers are logged as their text.
    std::string edge(128, 'y');
    EXPECT_EQ(Run({"SET", "k", edge}), "+OK");
    EXPECT_EQ(newestArgs(), "[\"SET\", \"k\", \"" + edge + "\"]");
    EXPECT_EQ(Run({"SET", "k", "12345"}), "+OK");
    EXPECT_EQ(newestArgs(), "[\"SET\", \"k\", \"12345\"]");

    // A cut never splits a UTF-8 character: x and 100 times é keep x and 63
    // of them; bytes that are not UTF-8 are cut where they fall.
    std::string e100;
    for (int j = 0; j < 100; j++) e100 += "\xC3\xA9";
    const std::pair<std::string, std::string> cuts[] = {
        {"x" + e100, "x" + e100.substr(0, 126) + "... (74 more bytes)"},
        {"x\xFFz" + e100, "x\xFFz" + e100.substr(0, 125) + "... (75 more bytes)"},
    };
    for (const auto &k : cuts) {
        EXPECT_EQ(Run({"SET", "k", k.first}), "+OK");
        ReplyPtr r = CommandArgv(c_.get(), {"SLOWLOG", "GET", "1"});
        ASSERT_TRUE(r);
        ASSERT_EQ(r->elements, 1u);
        const keldoReply *arg = r->element[0]->element[3]->element[2];
        EXPECT_EQ(std::string(arg->str, arg->len), k.second);
    }
}

// A client name is cut like an argument: a long name does not multiply by
// the number of entries.
TEST_F(SlowlogTest, LongClientNamesAreCut) {
    auto used = [&]() {
        return keldotest::InfoField(keldotest::ReplyText(CommandArgv(c_.get(), {"INFO", "memory"})),
                                    "used_memory");
    };
    const std::string name(1 << 20, 'n');
    Check({
        {{"CLIENT", "SETNAME", name}, "+OK"},
        {{"CONFIG", "SET", "slowlog-max-len", "128"}, "+OK"},
        {{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK"},
    });
    long long before = used();
    for (int j = 0; j < 128; j++) ASSERT_EQ(Run({"PING"}), "+PONG");
    EXPECT_LT(used() - before, 16LL << 20);
    ReplyPtr r = CommandArgv(c_.get(), {"SLOWLOG", "GET", "1"});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->elements, 1u);
    ASSERT_EQ(r->element[0]->elements, 6u);
    EXPECT_EQ(Show(r->element[0]->element[3]), "[\"INFO\", \"memory\"]");
    EXPECT_EQ(Show(r->element[0]->element[5]), "\"" + name.substr(0, 128) + "... (1048448 more bytes)\"");
}

TEST_F(SlowlogTest, AuthIsRedactedWhateverItsArguments) {
    Check({{{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK"}});
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"AUTH", "secret"}, "[\"AUTH\", \"(redacted)\"]"},
        {{"AUTH", "alice", "secret"}, "[\"AUTH\", \"(redacted)\", \"(redacted)\"]"},
        // Too many arguments: refused, still nothing readable in the log.
        {{"AUTH", "a", "secret", "more"}, "[\"AUTH\", \"(redacted)\", \"(redacted)\", \"(redacted)\"]"},
    };
    for (const auto &k : cases) {
        Run(k.first);
        EXPECT_EQ(newestArgs(), k.second);
    }
    EXPECT_EQ(Run({"AUTH", "a", "secret", "more"}), "-ERR syntax error");
}

TEST_F(SlowlogTest, ThresholdAndLengthLimits) {
    Check({
        // The CONFIG SET that lowers the threshold is logged itself.
        {{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK"},
        {{"PING"}, "+PONG"},
        {{"PING"}, "+PONG"},
        {{"CONFIG", "SET", "slowlog-log-slower-than", "-1"}, "+OK"},
        // Disabled: nothing is logged and nothing trimmed.
        {{"CONFIG", "SET", "slowlog-max-len", "1"}, "+OK"},
        {{"SLOWLOG", "LEN"}, ":3"},
        // The shorter length applies at the next offered command.
        {{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK"},
        {{"SLOWLOG", "LEN"}, ":1"},
        {{"CONFIG", "SET", "slowlog-max-len", "128"}, "+OK"},
        {{"CONFIG", "SET", "slowlog-log-slower-than", "100000000"}, "+OK"},
        {{"SLOWLOG", "RESET"}, "+OK"},
        {{"PING"}, "+PONG"},
        {{"SLOWLOG", "LEN"}, ":0"},
    });
}

TEST_F(SlowlogTest, GetCountsAndSubcommandErrors) {
    Check({{{"CONFIG", "SET", "slowlog-log-slower-than", "0"}, "+OK"}});
    for (int j = 0; j < 12; j++) Run({"PING"});
    ReplyPtr all = CommandArgv(c_.get(), {"SLOWLOG", "GET", "-1"});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->elements, 13u); // the CONFIG SET and the PINGs
    ReplyPtr dflt = CommandArgv(c_.get(), {"SLOWLOG", "GET"});
    ASSERT_TRUE(dflt);
    EXPECT_EQ(dflt->elements, 10u);
    Check({
        {{"SLOWLOG", "GET", "x"}, "-ERR value is not an integer or out of range"},
        {{"SLOWLOG", "GET", "1", "2"},
         "-ERR Unknown subcommand or wrong number of arguments for 'GET'. Try SLOWLOG HELP."},
        {{"SLOWLOG", "LEN", "1"},
         "-ERR Unknown subcommand or wrong number of arguments for 'LEN'. Try SLOWLOG HELP."},
        {{"SLOWLOG", "nosuch"},
         "-ERR Unknown subcommand or wrong number of arguments for 'nosuch'. Try SLOWLOG HELP."},
        {{"SLOWLOG"}, "-ERR wrong number of arguments for 'slowlog' command"},
    });
    EXPECT_EQ(
        Run({"SLOWLOG", "help"}),
        "[+SLOWLOG <subcommand> [<arg> [value] [opt] ...]. Subcommands are:, +GET [<count>], +    Return "
        "top <count> entries from the slowlog (default: 10). Entries are, +    made of:, +    id, timestamp, "
        "time in microseconds, arguments array, client IP and port,, +    client name, +LEN, +    Return "
        "the length of the slowlog., +RESET, +    Reset the slowlog., +HELP, +    Prints this help.]");
}

class LatencyMonitorTest : public keldotest::ConnectedServerTest {};

TEST_F(LatencyMonitorTest, FreshServerHasNoSamples) {
    Check({
        {{"LATENCY", "LATEST"}, "[]"},
        {{"LATENCY", "HISTORY", "command"}, "[]"},
        {{"LATENCY", "GRAPH", "command"}, "-ERR No samples available for event 'command'"},
        {{"LATENCY", "RESET"}, ":0"},
    });
    std::string doctor = keldotest::ReplyText(CommandArgv(c_.get(), {"LATENCY", "DOCTOR"}));
    EXPECT_EQ(doctor.rfind("I'm sorry, Ruko, I can't do that. Latency monitoring is disabled", 0), 0u)
        << doctor;
    // An event name with line breaks cannot break the error line.
    EXPECT_EQ(Run({"LATENCY", "GRAPH", "a\r\nb"}), "-ERR No samples available for event 'a  b'");
}

// The command sleeps for the whole threshold: it is sampled, and nothing
// else is unless the machine stalls the server for as long (with a
// threshold of 1 ms, a busy machine made other commands spikes too).
TEST_F(LatencyMonitorTest, ASlowCommandIsSampled) {
    Check({{{"CONFIG", "SET", "latency-monitor-threshold", "1000"}, "+OK"}});
    ASSERT_EQ(Run({"DEBUG", "SLEEP", "1"}), "+OK");
    ReplyPtr latest = CommandArgv(c_.get(), {"LATENCY", "LATEST"});
    ASSERT_TRUE(latest);
    ASSERT_GE(latest->elements, 1u) << Show(latest.get());
    keldoReply *cmd = nullptr;
    for (size_t j = 0; j < latest->elements; j++)
        if (std::string(latest->element[j]->element[0]->str) == "command") cmd = latest->element[j];
    ASSERT_NE(cmd, nullptr) << Show(latest.get());
    EXPECT_GE(cmd->element[2]->integer, 1000);
    EXPECT_EQ(cmd->element[3]->integer, cmd->element[2]->integer);

    ReplyPtr history = CommandArgv(c_.get(), {"LATENCY", "HISTORY", "command"});
    ASSERT_TRUE(history);
    EXPECT_EQ(history->elements, 1u);
    std::string graph = keldotest::ReplyText(CommandArgv(c_.get(), {"LATENCY", "GRAPH", "command"}));
    EXPECT_EQ(graph.rfind("command - high ", 0), 0u) << graph;
    std::string doctor = keldotest::ReplyText(CommandArgv(c_.get(), {"LATENCY", "DOCTOR"}));
    EXPECT_NE(doctor.find("1. command: 1 latency spikes"), std::string::npos) << doctor;
    // KWP3 gets both as verbatim text.
    auto c3 = Connect(3);
    ASSERT_TRUE(c3);
    for (const char *sub : {"GRAPH", "DOCTOR"}) {
        std::vector<std::string> args = {"LATENCY", sub};
        if (std::string(sub) == "GRAPH") args.push_back("command");
        ReplyPtr r = CommandArgv(c3.get(), args);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->type, KELDO_REPLY_VERB) << sub;
    }
    Check({
        {{"LATENCY", "RESET", "command"}, ":1"},
        {{"LATENCY", "HISTORY", "command"}, "[]"},
    });
}

} // namespace
