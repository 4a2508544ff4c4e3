// The SENTINEL subcommands that read and manage state, and the script queue
// as PENDING-SCRIPTS shows it.
#include <signal.h>
#include <sys/stat.h>

#include "integration/sentinel/sentinel_fixture.h"
#include "support/files.h"

namespace {

using namespace sentineltest;

class SentinelCommandTest : public SentinelTest {
protected:
    // A fatal assertion here makes gtest skip the test body, so the tests use s_ and c_ without
    // checking them again. TearDown still runs then, and resetting an empty c_ does no harm.
    void SetUp() override {
        s_ = StartSentinel({MonitorLine("mymaster", 6379)});
        ASSERT_TRUE(s_);
        c_ = ConnectContext(s_->port());
        ASSERT_TRUE(c_);
    }
    // The connection is dropped before the base class cleans up. An override replaces the base
    // TearDown, so the call to it has to stay.
    void TearDown() override {
        c_.reset();
        SentinelTest::TearDown();
    }
    // Turns a reply into one line of text, so that a whole reply can be compared as a string:
    // errors start with "-", integers with ":", arrays are bracketed with their strings quoted,
    // and nil is "(nil)". The temporary reply lives until the full expression ends, so the pointer
    // handed to Show stays valid during the call.
    std::string Run(const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c_.get(), args).get());
    }

    // The same pointer stays in use across Restart(), but a connection made before the restart
    // does not: c_ has to be made anew.
    ServerProcess *s_ = nullptr;
    ContextPtr c_;
};

TEST_F(SentinelCommandTest, RepliesAndErrors) {
    // The rows run in order on one sentinel, and some depend on that: crash-after-election near
    // the end leaves a flag set that the INFO check after the loop reads. Rows with two bad
    // arguments pin which is checked first: MONITOR with port x and quorum x reports the quorum.
    // The MASTERS and masters rows show that the error repeats the subcommand as typed.
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {{"SENTINEL", "MASTERS", "x"}, "-ERR Wrong number of arguments for 'sentinel MASTERS'"},
        {{"SENTINEL", "masters", "x"}, "-ERR Wrong number of arguments for 'sentinel masters'"},
        {{"SENTINEL", "MYID", "x"},
         "-ERR Unknown subcommand or wrong number of arguments for 'MYID'. Try SENTINEL HELP."},
        {{"SENTINEL", "NOPE"},
         "-ERR Unknown subcommand or wrong number of arguments for 'NOPE'. Try SENTINEL HELP."},
        {{"SENTINEL", "MASTER", "nope"}, "-ERR No such master with that name"},
        {{"SENTINEL", "REPLICAS", "nope"}, "-ERR No such master with that name"},
        {{"SENTINEL", "SENTINELS", "nope"}, "-ERR No such master with that name"},
        {{"SENTINEL", "REMOVE", "nope"}, "-ERR No such master with that name"},
        {{"SENTINEL", "REPLICAS", "mymaster"}, "[]"},
        {{"SENTINEL", "SLAVES", "mymaster"}, "[]"},
        {{"SENTINEL", "GET-MASTER-ADDR-BY-NAME", "mymaster"}, "[\"127.0.0.1\", \"6379\"]"},
        {{"SENTINEL", "GET-MASTER-ADDR-BY-NAME", "nope"}, "(nil)"},
        {{"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "9", "0", "*"}, "[:0, \"*\", :0]"},
        {{"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "x", "0", "*"},
         "-ERR value is not an integer or out of range"},
        {{"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "6379", "0", "*"}, "[:0, \"*\", :0]"},
        {{"SENTINEL", "MONITOR", "m2", "127.0.0.1", "6380", "x"}, "-ERR Invalid quorum"},
        {{"SENTINEL", "MONITOR", "m2", "127.0.0.1", "x", "x"}, "-ERR Invalid quorum"},
        {{"SENTINEL", "MONITOR", "m2", "127.0.0.1", "x", "2"}, "-ERR Invalid port"},
        {{"SENTINEL", "MONITOR", "m2", "127.0.0.1", "6380", "0"}, "-ERR Quorum must be 1 or greater."},
        {{"SENTINEL", "MONITOR", "m2", "no.such.host", "6380", "2"},
         "-ERR Invalid IP address or hostname specified"},
        {{"SENTINEL", "MONITOR", "m2", "127.0.0.1", "70000", "2"}, "-ERR Invalid port number."},
        {{"SENTINEL", "MONITOR", "mymaster", "127.0.0.1", "6380", "2"}, "-ERR Duplicate master name."},
        {{"SENTINEL", "MONITOR", "a,b", "127.0.0.1", "6380", "2"},
         "-ERR Master names may not contain ',', spaces, CR or LF."},
        {{"SENTINEL", "MONITOR", "a b", "127.0.0.1", "6380", "2"},
         "-ERR Master names may not contain ',', spaces, CR or LF."},
        {{"SENTINEL", "MONITOR", "a\r\nb", "127.0.0.1", "6380", "2"},
         "-ERR Master names may not contain ',', spaces, CR or LF."},
        {{"SENTINEL", "SIMULATE-FAILURE", "HELP"}, "[\"crash-after-election\", \"crash-after-promotion\"]"},
        {{"SENTINEL", "SIMULATE-FAILURE", "nope"}, "-ERR Unknown failure simulation specified"},
        {{"SENTINEL", "SIMULATE-FAILURE", "crash-after-election"}, "+OK"},
        {{"SENTINEL", "PENDING-SCRIPTS"}, "[]"},
        {{"SENTINEL", "RESET", "nothing*"}, ":0"},
    };
    for (const Case &k : cases) {
        std::string cmd;
        for (auto &a : k.args) cmd += a + " ";
        EXPECT_EQ(Run(k.args), k.reply) << cmd;
    }
    // The flag is 1 because of the crash-after-election row alone; HELP and the refused name nope
    // add nothing to it.
    std::string info = keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "sentinel"}));
    EXPECT_NE(info.find("sentinel_simulate_failure_flags:1\r\n"), std::string::npos) << info;
    // Without a failure name the subcommand clears what was set before, so the flags go from 1
    // back to 0.
    EXPECT_EQ(Run({"SENTINEL", "SIMULATE-FAILURE"}), "+OK");
    info = keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "sentinel"}));
    EXPECT_NE(info.find("sentinel_simulate_failure_flags:0\r\n"), std::string::npos) << info;
    // The refused names left nothing behind.
    EXPECT_EQ(Run({"ROLE"}), "[\"sentinel\", [\"mymaster\"]]");
}

TEST_F(SentinelCommandTest, HelpListsTheSubcommands) {
    ReplyPtr help = keldotest::CommandArgv(c_.get(), {"SENTINEL", "HELP"});
    ASSERT_TRUE(help);
    // Fatal, because the lines below index into the elements, which only an array has.
    ASSERT_EQ(help->type, KELDO_REPLY_ARRAY);
    // Counts the heading as well as the help lines, so a line added to or taken from the help text
    // changes this number.
    EXPECT_EQ(help->elements, 46u);
    EXPECT_EQ(std::string(help->element[0]->str),
              "SENTINEL <subcommand> [<arg> [value] [opt] ...]. Subcommands are:");
    EXPECT_EQ(std::string(help->element[1]->str), "CKQUORUM <master-name>");
}

TEST_F(SentinelCommandTest, MasterDescription) {
    Fields f = ToFields(keldotest::CommandArgv(c_.get(), {"SENTINEL", "MASTER", "mymaster"}).get());
    EXPECT_EQ(f["name"], "mymaster");
    EXPECT_EQ(f["ip"], "127.0.0.1");
    EXPECT_EQ(f["port"], "6379");
    EXPECT_EQ(f["quorum"], "2");
    EXPECT_EQ(f["down-after-milliseconds"], "30000");
    EXPECT_EQ(f["failover-timeout"], "180000");
    EXPECT_EQ(f["parallel-syncs"], "1");
    EXPECT_EQ(f["num-slaves"], "0");
    EXPECT_EQ(f["num-other-sentinels"], "0");
    EXPECT_EQ(f["config-epoch"], "0");
    EXPECT_EQ(f["info-refresh"], "0");
    // These fields must be missing, not just empty, while no failover runs and the master is not
    // judged down. count() is used because reading f["..."] would insert the name.
    EXPECT_EQ(f.count("failover-state"), 0u);
    EXPECT_EQ(f.count("s-down-time"), 0u);
    auto masters = ToFieldList(keldotest::CommandArgv(c_.get(), {"SENTINEL", "MASTERS"}).get());
    ASSERT_EQ(masters.size(), 1u);
    EXPECT_EQ(masters[0]["name"], "mymaster");

    // KWP3 gives real maps.
    ContextPtr c3 = ConnectContext(s_->port(), 3);
    // The newer protocol gets a connection of its own, so c_ goes on receiving the flat arrays
    // that the other checks expect.
    ASSERT_TRUE(c3);
    ReplyPtr r = Command(c3.get(), "SENTINEL MASTER mymaster");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, KELDO_REPLY_MAP);
}

// A vote asked for a known master: granted once per epoch, the epoch is
// adopted and both reach the file.
TEST_F(SentinelCommandTest, IsMasterDownByAddrVotes) {
    std::string a(40, 'a'), b(40, 'b');
    // The reply holds the down state, the leader voted for and the epoch of that vote. The first
    // is 0 since the master is not judged down yet, and the vote is granted all the same.
    EXPECT_EQ(Run({"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "6379", "4", a}),
              "[:0, \"" + a + "\", :4]");
    // Epoch 4 already went to a, so b is not refused with an error but told of the recorded vote:
    // a, 4.
    EXPECT_EQ(Run({"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "6379", "4", b}),
              "[:0, \"" + a + "\", :4]");
    // A newer epoch frees the vote: b asks with 5, gets it, and the recorded leader changes from a
    // to b.
    EXPECT_EQ(Run({"SENTINEL", "IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "6379", "5", b}),
              "[:0, \"" + b + "\", :5]");
    std::string conf = Conf(s_);
    EXPECT_NE(conf.find("sentinel current-epoch 5\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("sentinel leader-epoch mymaster 5\n"), std::string::npos) << conf;
    EXPECT_TRUE(keldotest::WaitForFileText(s_->path("keldo.log"), "+vote-for-leader " + b + " 5"));
}

// A quorum outside 1..2^31-1 and a port outside 1..65535 are refused
// wherever a command sets them; everything accepted is saved in a form the
// next start loads.
TEST_F(SentinelCommandTest, QuorumsAndPortsOutOfRangeAreRefused) {
    const std::string maxint = "2147483647";
    // The large values would look valid if cut to 32 bits: 4294967297 is 2^32 + 1 and would become
    // quorum 1, and 4294973676 is 2^32 + 6380 and would become port 6380. 2147483648 is one past
    // the largest quorum. The refused MONITOR rows share the name q5 with the accepted one, whose
    // +OK therefore also shows that they created no master.
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    } cases[] = {
        {{"MONITOR", "q5", "127.0.0.1", "6380", "9223372036854775807"}, "-ERR Invalid quorum"},
        {{"MONITOR", "q5", "127.0.0.1", "6380", "2147483648"}, "-ERR Invalid quorum"},
        {{"MONITOR", "q5", "127.0.0.1", "6380", "4294967297"}, "-ERR Invalid quorum"},
        {{"MONITOR", "q5", "127.0.0.1", "0", "2"}, "-ERR Invalid port number."},
        {{"MONITOR", "q5", "127.0.0.1", "4294973676", "2"}, "-ERR Invalid port number."},
        {{"MONITOR", "q5", "127.0.0.1", "6380", maxint}, "+OK"},
        {{"SET", "mymaster", "quorum", "2147483648"},
         "-ERR Invalid argument '2147483648' for SENTINEL SET 'quorum'"},
        {{"SET", "mymaster", "quorum", maxint}, "+OK"},
        {{"IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "0", "0", "*"},
         "-ERR value is not an integer or out of range"},
        {{"IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "65536", "0", "*"},
         "-ERR value is not an integer or out of range"},
        {{"IS-MASTER-DOWN-BY-ADDR", "127.0.0.1", "6379", "0", "*"}, "[:0, \"*\", :0]"},
    };
    for (const Case &k : cases) {
        std::vector<std::string> args = {"SENTINEL"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        // Several rows share a subcommand, so the message adds the last argument to tell them
        // apart.
        EXPECT_EQ(Run(args), k.reply) << args[1] << " " << args.back();
    }
    c_.reset();

    ASSERT_TRUE(s_->Restart());
    c_ = ConnectContext(s_->port());
    ASSERT_TRUE(c_);
    // After the restart the quorums can only come from the saved file. One was set by SET and the
    // other by MONITOR, so both ways of saving are covered.
    for (const char *name : {"mymaster", "q5"})
        EXPECT_EQ(ToFields(keldotest::CommandArgv(c_.get(), {"SENTINEL", "MASTER", name}).get())["quorum"],
                  maxint)
            << name;
}

// Events are published on the channel named after their type.
TEST_F(SentinelCommandTest, EventsArePublished) {
    ContextPtr sub = ConnectContext(s_->port());
    ASSERT_TRUE(sub);
    // The confirmation is read before anything is monitored. This way the subscription is in place
    // when the event is sent, and the next reply read from sub is the first message.
    ReplyPtr r = Command(sub.get(), "PSUBSCRIBE *");
    ASSERT_TRUE(r);
    EXPECT_EQ(Run({"SENTINEL", "MONITOR", "other", "127.0.0.1", "6400", "3"}), "+OK");
    void *msg = nullptr;
    // Messages are read strictly in order, so another event published in between would be taken
    // for the expected one and fail the comparison.
    ASSERT_EQ(keldoGetReply(sub.get(), &msg), KELDO_OK);
    ReplyPtr m((keldoReply *)msg);
    EXPECT_EQ(Show(m.get()), "[\"pmessage\", \"*\", \"+monitor\", \"master other 127.0.0.1 6400 quorum 3\"]");
    EXPECT_EQ(Run({"SENTINEL", "REMOVE", "other"}), "+OK");
    ASSERT_EQ(keldoGetReply(sub.get(), &msg), KELDO_OK);
    // Frees the first message and takes ownership of the second.
    m.reset((keldoReply *)msg);
    EXPECT_EQ(Show(m.get()), "[\"pmessage\", \"*\", \"-monitor\", \"master other 127.0.0.1 6400\"]");
}

// Has no SetUp of its own because the test needs extra configuration lines when its sentinel
// starts.
class SentinelScriptTest : public SentinelTest {};

// A notification script that exits with 1 waits 30 s before its second
// start; PENDING-SCRIPTS shows it scheduled with one start made.
TEST_F(SentinelScriptTest, FailingNotificationScriptIsRetriedLater) {
    keldotest::TempDir dir;
    std::string script = dir.file("notify.sh");
    std::string marks = dir.file("marks");
    // Each run appends one line with the event type and its description, then fails. The mark is
    // written before the exit, so seeing it does not mean that the run has ended.
    keldotest::WriteFile(script, "#!/bin/sh\necho \"$1|$2\" >> " + marks + "\nexit 1\n");
    chmod(script.c_str(), 0755);
    ServerProcess *s =
        StartSentinel({MonitorLine("mymaster", 6379), "sentinel notification-script mymaster " + script});
    ASSERT_TRUE(s);
    ContextPtr c = ConnectContext(s->port());
    ASSERT_TRUE(c);
    // +monitor at start already ran the script once.
    EXPECT_TRUE(keldotest::WaitForFileText(marks, "+monitor|master mymaster 127.0.0.1 6379 quorum 2"));

    Fields job;
    // The job may still be listed as running when the mark appears, hence the polling until it is
    // scheduled. job lives outside the lambda so that the checks below see the last fields read.
    EXPECT_TRUE(WaitUntil([&] {
        ReplyPtr r = Command(c.get(), "SENTINEL PENDING-SCRIPTS");
        if (!r || r->elements != 1) return false;
        job = ToFields(r->element[0]);
        return job["flags"] == "scheduled";
    })) << job["flags"];
    EXPECT_EQ(job["retry-num"], "1");
    EXPECT_EQ(job["pid"], "0");
    // The delay counts down from 30000 ms, so a poll 200 ms after the failure would read about
    // 29800. The lower bound leaves a slow machine five seconds.
    long long delay = std::stoll(job["run-delay"]);
    EXPECT_GT(delay, 25000);
    EXPECT_LE(delay, 30000);
    ReplyPtr r = Command(c.get(), "SENTINEL PENDING-SCRIPTS");
    ASSERT_TRUE(r);
    // The job is a flat list of names and values, so element 1 is the value of its first field:
    // the script's path and its two arguments.
    EXPECT_EQ(Show(r->element[0]->element[1]),
              "[\"" + script + "\", \"+monitor\", \"master mymaster 127.0.0.1 6379 quorum 2\"]");
    std::string info = keldotest::ReplyText(Command(c.get(), "INFO sentinel"));
    EXPECT_NE(info.find("sentinel_scripts_queue_length:1\r\n"), std::string::npos) << info;
}

} // namespace

namespace {

class SentinelTimerTest : public SentinelTest {};

// A sentinel stopped for more than two seconds enters TILT at its next
// timer run.
TEST_F(SentinelTimerTest, LongStopEntersTilt) {
    ServerProcess *s = StartSentinel({MonitorLine("mymaster", 6379)});
    ASSERT_TRUE(s);
    // Stopping the process halts its timer too, so the next run sees a gap of about 2500 ms, above
    // the two-second threshold.
    ASSERT_EQ(kill(s->pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_EQ(kill(s->pid(), SIGCONT), 0);
    // Waiting for the log line first ensures that the timer has run before INFO is asked for the
    // state.
    EXPECT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "+tilt #tilt mode entered"));
    std::string info = keldotest::ReplyText(Ask(s, "INFO sentinel"));
    EXPECT_NE(info.find("sentinel_tilt:1\r\n"), std::string::npos) << info;
}

} // namespace
