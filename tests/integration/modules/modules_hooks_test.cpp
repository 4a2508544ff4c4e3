// Modules told about the server: server events with their records, keyspace
// subscribers, timers, command filters, module users, memory queries and
// the module fork child, through the "hooks" test module (its log command
// returns what its callbacks saw).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

// The "user-changed" lines of a log reply, each followed by ";".
std::string UserLines(const std::string &log) {
    std::string out;
    for (size_t pos = log.find("user-changed"); pos != std::string::npos;
         pos = log.find("user-changed", pos)) {
        size_t end = log.find('"', pos);
        out += log.substr(pos, end - pos) + ";";
        pos = end;
    }
    return out;
}

class ModuleHooksTest : public keldotest::ConnectedServerTest {
protected:
    void SetUp() override {
        ConnectedServerTest::SetUp();
        ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("hooks")}), "+OK");
        Run({"hooks.log"});
    }

    // Polls the log (bounded) until a line containing text shows up. Every
    // line read goes to *seen in the order the module logged it, quoted and
    // separated by ", " as in a log reply, however the polls split the lines.
    bool WaitForLog(const std::string &text, std::string *seen) {
        return keldotest::WaitUntil([&] {
            keldotest::ReplyPtr r = keldotest::CommandArgv(c_.get(), {"hooks.log"});
            for (size_t j = 0; r && r->type == KELDO_REPLY_ARRAY && j < r->elements; j++)
                *seen += (seen->empty() ? "" : ", ") + keldotest::Show(r->element[j]);
            return seen->find(text) != std::string::npos;
        });
    }
};

TEST_F(ModuleHooksTest, SubEventSupportAndSubscriptionRules) {
    struct {
        const char *id, *sub;
        const char *supported;
    } cases[] = {
        {"1", "4", ":1"}, {"1", "5", ":0"},  {"3", "4", ":1"},  {"12", "2", ":1"}, {"12", "3", ":0"},
        {"5", "0", ":0"}, {"5", "-1", ":1"}, {"8", "0", ":0"},  {"11", "0", ":0"}, {"4", "1", ":1"},
        {"4", "2", ":0"}, {"13", "1", ":1"}, {"14", "0", ":0"}, {"0", "1", ":1"},
    };
    for (auto &k : cases)
        EXPECT_EQ(Run({"hooks.supported", k.id, k.sub}), k.supported) << k.id << " " << k.sub;

    Check({
        {{"hooks.subscribe", "14", "first"}, ":1"},
        // A second subscription replaces the callback of the first.
        {{"hooks.subscribe", "11", "second"}, ":0"},
        {{"SWAPDB", "0", "1"}, "+OK"},
        {{"hooks.log"}, "[\"second 11 0\"]"},
        // Unsubscribing, also from an event never subscribed to.
        {{"hooks.subscribe", "11", "none"}, ":0"},
        {{"hooks.subscribe", "6", "none"}, ":0"},
        {{"SWAPDB", "0", "1"}, "+OK"},
        {{"hooks.log"}, "[]"},
    });
}

TEST_F(ModuleHooksTest, FlushSwapAndClientEvents) {
    Check({
        {{"SELECT", "3"}, "+OK"},
        {{"FLUSHDB"}, "+OK"},
        {{"hooks.log"}, "[\"flush 0 db=3 selected=3 sync=1\", \"flush 1 db=3 selected=3 sync=1\"]"},
        {{"FLUSHALL"}, "+OK"},
        {{"hooks.log"}, "[\"flush 0 db=-1 selected=0 sync=1\", \"flush 1 db=-1 selected=0 sync=1\"]"},
        {{"SWAPDB", "2", "5"}, "+OK"},
        {{"hooks.log"}, "[\"swapdb 2 5\"]"},
    });

    auto other = Connect();
    ASSERT_TRUE(other);
    std::string id = Show(Cmd(other, "CLIENT ID").get()).substr(1);
    other.reset();
    std::string seen;
    ASSERT_TRUE(WaitForLog("client 1 ", &seen)) << seen;
    EXPECT_NE(seen.find("client 0 id=" + id + " ctxid=" + id), std::string::npos) << seen;
    EXPECT_NE(seen.find("client 1 id=" + id + " ctxid=" + id), std::string::npos) << seen;
}

TEST_F(ModuleHooksTest, CronModuleChangeAndShutdownEvents) {
    Run({"hooks.cron"});
    // Each call gives the count since the last one: wait for a cron run.
    std::string cron;
    EXPECT_TRUE(keldotest::WaitUntil([&] {
        cron = Run({"hooks.cron"});
        return cron.rfind("[:0, ", 0) != 0;
    })) << cron;
    EXPECT_NE(cron.find(", :10]"), std::string::npos) << cron; // the default hz

    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    ASSERT_EQ(Run({"MODULE", "UNLOAD", "basics"}), "+OK");
    // A second hooks module sees the first one's events, never its own.
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("hooks"), "name", "other"}), "+OK");
    EXPECT_EQ(Run({"hooks.log"}), "[\"module 0 basics 3\", \"module 1 basics 3\", \"module 0 other 3\"]");
    EXPECT_EQ(Run({"other.log"}), "[]");
    ASSERT_EQ(Run({"MODULE", "UNLOAD", "other"}), "+OK");
    EXPECT_EQ(Run({"hooks.log"}), "[\"module 1 other 3\"]");

    c_.reset();
    ASSERT_TRUE(server().Stop());
    EXPECT_EQ(keldotest::ReadFile(server().path("shutdown-event.txt")), "shutdown 0\n");
}

TEST_F(ModuleHooksTest, LoadingEventsAndProgress) {
    Check({{{"CONFIG", "SET", "appendonly", "yes"}, "+OK"}});
    EXPECT_TRUE(keldotest::WaitUntil([&] {
        return Run({"INFO", "persistence"}).find("aof_rewrite_in_progress:0") != std::string::npos;
    }));
    Check({{{"SET", "a", "1"}, "+OK"}, {{"DEBUG", "LOADAOF"}, "+OK"}});
    std::string log = Run({"hooks.log"});
    // Start of an append-only-file load, a progress report (its position is
    // past the KSF preamble the rewrite wrote), the end.
    EXPECT_NE(log.find("\"event 3 1\", \"progress 1 hz=10 progress="), std::string::npos) << log;
    EXPECT_NE(log.find("\"event 3 3\""), std::string::npos) << log;
}

TEST_F(ModuleHooksTest, KeyspaceSubscribers) {
    Check({
        {{"CONFIG", "GET", "notify-keyspace-events"}, "[\"notify-keyspace-events\", \"\"]"},
        {{"SELECT", "2"}, "+OK"},
        {{"SET", "k", "v"}, "+OK"},
        {{"DEL", "k"}, ":1"},
        // Classes the subscriber did not ask for reach nobody.
        {{"LPUSH", "l", "a"}, ":1"},
        {{"hooks.log"}, "[\"ks1 8 set k db=2\", \"ks1 4 del k db=2\"]"},
        // The first subscriber raises a module event from its callback: the
        // second subscriber gets it, the first is not called again.
        {{"hooks.notify", "echo"}, ":0"},
        {{"hooks.log"}, "[\"ks1 8 custom echo db=2\", \"ks2 8192 echoed echo\"]"},
    });
}

TEST_F(ModuleHooksTest, TimersFireInOrderAndBelongToTheirModule) {
    Run({"hooks.timers", "3", "0"});
    std::string seen;
    ASSERT_TRUE(WaitForLog("timer t2", &seen)) << seen;
    size_t t0 = seen.find("timer t0"), t1 = seen.find("timer t1"), t2 = seen.find("timer t2");
    EXPECT_LT(t0, t1);
    EXPECT_LT(t1, t2);
    // A subscriber the timer callback reached switched its client's
    // database: the timer's own context is back on its database.
    EXPECT_NE(seen.find("timer t0 db=0 after=0"), std::string::npos) << seen;

    // A timer of another module can be neither read nor stopped.
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("hooks"), "name", "other", "noevents"}), "+OK");
    auto r = keldotest::CommandArgv(c_.get(), {"hooks.timers", "1", "100000"});
    ASSERT_TRUE(r && r->elements == 1);
    std::string id(r->element[0]->str, r->element[0]->len);
    EXPECT_EQ(Run({"other.stoptimer", id}), ":1");
    EXPECT_EQ(Run({"other.timerinfo", id}), "[:1, :0, \"\"]");
    std::string info = Run({"hooks.timerinfo", id});
    EXPECT_EQ(info.substr(0, 5), "[:0, ") << info;
    EXPECT_NE(info.find("\"t0\"]"), std::string::npos) << info;
    EXPECT_EQ(Run({"hooks.stoptimer", id}), ":0");
    EXPECT_EQ(Run({"hooks.stoptimer", id}), ":1");

    // Timers of an unloaded module are gone with it.
    r = keldotest::CommandArgv(c_.get(), {"other.timers", "2", "50"});
    ASSERT_EQ(Run({"MODULE", "UNLOAD", "other"}), "+OK");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

TEST_F(ModuleHooksTest, TimerCallbacksStoppingAndChaining) {
    EXPECT_EQ(Run({"hooks.selfstop"}), "+OK");
    std::string seen;
    ASSERT_TRUE(WaitForLog("chained", &seen)) << seen;
    // The running timer is no longer pending; the one it created ran after.
    EXPECT_NE(seen.find("\"selfstop rc=1\", \"chained\""), std::string::npos) << seen;
}

TEST_F(ModuleHooksTest, CommandFilters) {
    Check({
        {{"hooks.filter", "on"}, ":1"},
        // Insert at argc appends; argc + 1 is refused (the first element).
        {{"filtered.append", "a", "b"}, "[:1, \"hooks.argv\", \"a\", \"b\", \"appended\"]"},
        // Every argument removed: refused, the connection stays usable.
        {{"filtered.empty", "x"}, "-ERR unknown command ``, with args beginning with: "},
        {{"EVAL", "return keldo.pcall('filtered.empty')", "0"},
         "-@user_script: 1: Unknown Keldo command called from Lua script"},
        {{"filtered.outside"}, "-ERR unknown command `filtered.outside`, with args beginning with: "},
        {{"hooks.log"}, "[\"filter get=1 delete=1 replace=1\"]"},
        // Filters also see what a module calls; an emptied call is an
        // unknown command there too.
        {{"MODULE", "LOAD", modulePath("calls")}, "+OK"},
        {{"calls.run", "filtered.append", "x"}, "[:1, \"hooks.argv\", \"x\", \"appended\"]"},
        {{"calls.run", "filtered.empty"}, "-ERR call failed"},
        {{"PING"}, "+PONG"},
        {{"hooks.filter", "off"}, ":0"},
        {{"filtered.append", "a"}, "-ERR unknown command `filtered.append`, with args beginning with: `a`, "},
        {{"hooks.filter", "on"}, ":1"},
    });
    // The module's filters go with it at unload.
    EXPECT_NE(Run({"INFO", "modules"}).find("filters=1"), std::string::npos);
    ASSERT_EQ(Run({"MODULE", "UNLOAD", "hooks"}), "+OK");
    EXPECT_EQ(Run({"filtered.empty"}), "-ERR unknown command `filtered.empty`, with args beginning with: ");
}

TEST_F(ModuleHooksTest, ModuleUsersAndAuthenticationCallbacks) {
    auto other = Connect();
    ASSERT_TRUE(other);
    std::string id = Show(Cmd(other, "hooks.auth first").get()).substr(1);
    EXPECT_EQ(Show(Cmd(other, "ACL WHOAMI").get()), "\"modulebound\"");
    // Authenticating again tells the first callback, once.
    EXPECT_EQ(Show(Cmd(other, "hooks.auth second").get()), ":" + id);
    EXPECT_EQ(UserLines(Run({"hooks.log"})), "user-changed " + id + " first;");
    // The module closes the client: the second callback runs once.
    EXPECT_EQ(Run({"hooks.deauth", id}), ":0");
    EXPECT_EQ(Run({"hooks.deauth", "999999"}), ":1");
    EXPECT_EQ(UserLines(Run({"hooks.log"})), "user-changed " + id + " second;");
    // The client is closed.
    EXPECT_TRUE(keldotest::WaitUntil([&] {
        return Run({"CLIENT", "LIST"}).find("id=" + id + " ") == std::string::npos;
    }));

    Check({
        {{"ACL", "SETUSER", "off-user", "off"}, "+OK"},
        {{"hooks.auth", "acl", "off-user"}, ":-1"},
        {{"hooks.auth", "acl", "nobody"}, ":-1"},
        {{"hooks.badrule"}, ":-1"},
    });
    // The module user is not an ACL user.
    EXPECT_EQ(Run({"ACL", "USERS"}), "[\"default\", \"off-user\"]");
}

TEST_F(ModuleHooksTest, MemoryQueries) {
    EXPECT_EQ(Run({"hooks.memory"}), "[:1, :0]");
    Check({{{"CONFIG", "SET", "maxmemory", "100000000"}, "+OK"}});
    std::string r = Run({"hooks.memory"});
    EXPECT_EQ(r.substr(0, 4), "[:1,") << r;
    EXPECT_NE(r, "[:1, :0]") << r; // some memory is in use
}

TEST_F(ModuleHooksTest, ForkChildren) {
    std::string pid = Run({"hooks.fork", "7", "0"}).substr(1);
    ASSERT_NE(pid, "-1");
    std::string seen;
    ASSERT_TRUE(WaitForLog("fork-done", &seen)) << seen;
    EXPECT_NE(seen.find("fork-done 7 0 data"), std::string::npos) << seen;
    EXPECT_NE(server().LogTail().find("Module fork exited pid: " + pid + ", retcode: 7, bysignal: 0"),
              std::string::npos);

    // A module child beside a snapshot child or a rewrite child: refused.
    // The two commands arrive together, before the other child can be reaped.
    Check({{{"DEBUG", "POPULATE", "100000"}, "+OK"}});
    auto raw = Raw();
    ASSERT_TRUE(raw);
    ASSERT_TRUE(raw->Send("*1\r\n$6\r\nBGSAVE\r\n*3\r\n$10\r\nhooks.fork\r\n$1\r\n0\r\n$1\r\n0\r\n"));
    ASSERT_TRUE(raw->Expect("+Background saving started\r\n:-1\r\n"));
    EXPECT_NE(server().LogTail().find("Can't fork for module: "), std::string::npos);
    EXPECT_TRUE(keldotest::WaitUntil([&] {
        return Run({"INFO", "persistence"}).find("ksf_bgsave_in_progress:0") != std::string::npos;
    }));
    ASSERT_TRUE(raw->Send("*1\r\n$12\r\nBGREWRITEAOF\r\n*3\r\n$10\r\nhooks.fork\r\n$1\r\n0\r\n$1\r\n0\r\n"));
    ASSERT_TRUE(raw->Expect("+Background append only file rewriting started\r\n:-1\r\n"));
    EXPECT_NE(server().LogTail().find("Can't fork for module: "), std::string::npos);
    // The rewrite child cannot be killed as a module child (when it is
    // still running to be asked about).
    std::string pidtext = std::to_string(server().pid());
    std::string children = keldotest::ReadFile("/proc/" + pidtext + "/task/" + pidtext + "/children");
    if (!children.empty()) { EXPECT_EQ(Run({"hooks.kill", children.substr(0, children.find(' '))}), ":1"); }

    // Killing: a pid that is not the module child is refused; the module
    // child is stopped without its done handler.
    std::string waiting;
    ASSERT_TRUE(keldotest::WaitUntil([&] {
        waiting = Run({"hooks.fork", "0", "10000"});
        return waiting != ":-1"; // the rewrite child has ended
    }));
    std::string child = waiting.substr(1);
    EXPECT_EQ(Run({"hooks.kill", std::to_string(server().pid())}), ":1");
    EXPECT_EQ(Run({"hooks.kill", child}), ":0");
    EXPECT_EQ(Run({"hooks.kill", child}), ":1");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(Run({"hooks.log"}).find("fork-done"), std::string::npos);
    EXPECT_NE(kill(std::stoi(child), 0), 0); // reaped

    // A module unloaded while its child runs: the done handler went with
    // the module's code, the child is still reaped.
    std::string last = Run({"hooks.fork", "4", "300"}).substr(1);
    ASSERT_NE(last, "-1");
    ASSERT_EQ(Run({"MODULE", "UNLOAD", "hooks"}), "+OK");
    ASSERT_TRUE(keldotest::WaitForFileText(server().path("keldo.log"),
                                           "Module fork exited pid: " + last + ", retcode: 4, bysignal: 0"));
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

} // namespace
