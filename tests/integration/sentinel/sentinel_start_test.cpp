// Sentinel mode at start: the configuration file it needs, its id, the
// command table, the fatal report for bad "sentinel" lines and the
// configuration it writes back.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <regex>

#include "integration/sentinel/sentinel_fixture.h"
#include "support/fake_instance.h"
#include "support/server_run.h"

namespace {

using namespace sentineltest;
using servertest::ServerRun;
using servertest::TempDir;
using servertest::WriteFile;

// Adds nothing to the base fixture but a suite name of its own. The helpers used below, such as
// StartSentinel, Ask and Conf, come with the base or the imported namespaces.
class SentinelStartTest : public SentinelTest {};

TEST_F(SentinelStartTest, NoConfigurationFileExitsWithStatus1) {
    TempDir dir;
    // The arguments name no configuration file, so the sentinel has nowhere to keep its state and
    // must refuse to start.
    ServerRun run(dir, {"--sentinel", "--port", std::to_string(keldotest::FreePort())});
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_NE(run.out().find("Sentinel needs config file on disk to save state. Exiting..."),
              std::string::npos)
        << run.out();
}

TEST_F(SentinelStartTest, ReadOnlyConfigurationFileExitsWithStatus1) {
    // Permission bits do not stop root, so under root the 0444 file below would still be writable
    // and the expected refusal would not come.
    if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
    TempDir dir;
    std::string conf = dir.file("s.conf");
    WriteFile(conf, "port " + std::to_string(keldotest::FreePort()) + "\n");
    // The mode changes after the write: a file already read-only could not be filled by a user who
    // is not root.
    chmod(conf.c_str(), 0444);
    ServerRun run(dir, {conf, "--sentinel"});
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_NE(run.out().find("is not writable"), std::string::npos) << run.out();
}

// Each bad line ends the start with the four-line report on standard error.
TEST_F(SentinelStartTest, BadSentinelLinesGiveTheFatalReport) {
    // In each case the last line is the bad one; a line before it defines the master it names. The
    // large numbers are chosen for what wrapping would make of them: 4294967297 is 2^32 + 1 and
    // would become quorum 1, and 4294973675 is 2^32 + 6379 and would become port 6379. Both would
    // then look valid, so the expected error proves that the whole number was checked.
    struct Case {
        std::vector<std::string> lines;
        std::string error;
    } cases[] = {
        {{"sentinel monitor mymaster 127.0.0.1 6379 0"}, "Quorum must be 1 or greater."},
        {{"sentinel monitor a,b 127.0.0.1 6379 2"}, "Master names may not contain ',', spaces, CR or LF."},
        {{"sentinel monitor \"a b\" 127.0.0.1 6379 2"},
         "Master names may not contain ',', spaces, CR or LF."},
        {{"sentinel monitor \"a\\nb\" 127.0.0.1 6379 2"},
         "Master names may not contain ',', spaces, CR or LF."},
        {{"sentinel monitor m 127.0.0.1 6379 2", "sentinel parallel-syncs m 0"},
         "parallel-syncs must be 1 or greater."},
        {{"sentinel monitor m 127.0.0.1 6379 2", "sentinel parallel-syncs m -3"},
         "parallel-syncs must be 1 or greater."},
        {{"sentinel announce-port 65536"}, "Invalid port number."},
        {{"sentinel announce-port -1"}, "Invalid port number."},
        {{"sentinel monitor m 127.0.0.1 70000 2"}, "Invalid port number."},
        {{"sentinel monitor m not-an-address 6379 2"}, "Can't resolve instance hostname."},
        {{"sentinel monitor m 127.0.0.1 6379 2", "sentinel monitor m 127.0.0.1 6380 2"},
         "Duplicate master name."},
        {{"sentinel down-after-milliseconds nope 100"}, "No such master with specified name."},
        {{"sentinel monitor m 127.0.0.1 6379 2", "sentinel down-after-milliseconds m 0"},
         "negative or zero time parameter."},
        {{"sentinel myid abc"}, "Malformed Sentinel id in myid option."},
        {{"sentinel deny-scripts-reconfig maybe"},
         "Please specify yes or no for the deny-scripts-reconfig options."},
        {{"sentinel monitor m 127.0.0.1 6379"}, "Unrecognized sentinel configuration statement."},
        {{"sentinel monitor m 127.0.0.1 6379 2", "sentinel notification-script m /nonexistent/script"},
         "Notification script seems non existing or non executable."},
        // Numbers are whole decimal numbers in their range, never wrapped or
        // cut at the first non-digit.
        {{"sentinel monitor m 127.0.0.1 6379 4294967297"}, "Invalid quorum."},
        {{"sentinel monitor m 127.0.0.1 6379 9223372036854775807"}, "Invalid quorum."},
        {{"sentinel monitor m 127.0.0.1 6379 2x"}, "Invalid quorum."},
        {{"sentinel monitor m 127.0.0.1 abc 2"}, "Invalid port number."},
        {{"sentinel monitor m 127.0.0.1 -1 2"}, "Invalid port number."},
        {{"sentinel monitor m 127.0.0.1 4294973675 2"}, "Invalid port number."},
        {{"sentinel monitor m 127.0.0.1 6379 2", "sentinel known-replica m 127.0.0.1 65536"},
         "Invalid port number."},
        {{"sentinel monitor m 127.0.0.1 6379 2",
          "sentinel known-sentinel m 127.0.0.1 x " + std::string(40, 'a')},
         "Invalid port number."},
        {{"sentinel announce-port 7000x"}, "Invalid port number."},
        {{"sentinel current-epoch -1"}, "Invalid epoch."},
        {{"sentinel current-epoch 9223372036854775808"}, "Invalid epoch."},
        {{"sentinel monitor m 127.0.0.1 6379 2", "sentinel config-epoch m 18446744073709551615"},
         "Invalid epoch."},
        {{"sentinel monitor m 127.0.0.1 6379 2", "sentinel leader-epoch m x"}, "Invalid epoch."},
    };
    for (const Case &k : cases) {
        TempDir dir;
        std::string conf = dir.file("s.conf");
        std::string text = "port " + std::to_string(keldotest::FreePort()) + "\n";
        for (const auto &l : k.lines) text += l + "\n";
        WriteFile(conf, text);
        ServerRun run(dir, {conf, "--sentinel"});
        EXPECT_EQ(run.exitCode(), 1) << k.lines.back();
        std::string err = run.err();
        // The text stops after the opening bracket, so the check does not depend on the version
        // printed there.
        EXPECT_NE(err.find("*** FATAL CONFIG FILE ERROR (Keldo "), std::string::npos) << err;
        EXPECT_NE(err.find("Reading the configuration file, at line " + std::to_string(k.lines.size() + 1)),
                  std::string::npos)
            << err;
        // The report quotes the line as it stands in the file, with its own double quotes and with
        // \n still as a backslash and an n.
        EXPECT_NE(err.find(">>> '" + k.lines.back() + "'"), std::string::npos) << err;
        // The newlines on both sides make the message fill a whole line of the report, so a longer
        // message that merely contains it does not pass.
        EXPECT_NE(err.find("\n" + k.error + "\n"), std::string::npos) << k.error << " in: " << err;
    }
}

// Port 0 is the saved form of an address found invalid, and older files may
// hold it for a master or a replica too: such a file still loads, and its
// next rewrite keeps the lines.
TEST_F(SentinelStartTest, PortZeroInTheFileLoads) {
    // Both lines have port 0, one for the master and one for its replica, since each is read by
    // its own directive.
    ServerProcess *s = StartSentinel({"sentinel monitor m 127.0.0.1 0 2", "sentinel known-replica m 127.0.0.2 0"});
    ASSERT_TRUE(s);
    EXPECT_EQ(ToFields(Ask(s, "SENTINEL MASTER m").get())["port"], "0");
    auto replicas = ToFieldList(Ask(s, "SENTINEL REPLICAS m").get());
    ASSERT_EQ(replicas.size(), 1u);
    EXPECT_EQ(replicas[0]["port"], "0");
    // The flush is answered before the file is read, so the checks below look at a configuration
    // written by this sentinel and not at the text the test supplied.
    EXPECT_EQ(Show(Ask(s, "SENTINEL FLUSHCONFIG").get()), "+OK");
    std::string conf = Conf(s);
    // The closing newline belongs to the check: without it a quorum such as 20 would match too.
    EXPECT_NE(conf.find("sentinel monitor m 127.0.0.1 0 2\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("sentinel known-replica m 127.0.0.2 0\n"), std::string::npos) << conf;
}

// A restart keeps the file the sentinel wrote: when that file does not load,
// the restart fails (it is not retried with a fresh file).
TEST_F(SentinelStartTest, RestartOnAFileThatDoesNotLoadFails) {
    // The test drives its own ServerProcess because it starts the same instance twice and expects
    // the second start to fail.
    ServerOptions options;
    options.sentinel = true;
    options.config = {MonitorLine("mymaster", 6379)};
    ServerProcess s;
    ASSERT_TRUE(s.Start(options));
    // The sentinel must be down before the file is changed, or a rewrite of its own could drop the
    // added line.
    ASSERT_TRUE(s.Stop());
    // Append mode keeps what the sentinel wrote. The stream is a temporary, closed at the end of
    // this statement, so the line is in the file before the next Start reads it.
    std::ofstream(s.path("keldo.conf"), std::ios::app) << "sentinel current-epoch x\n";
    EXPECT_FALSE(s.Start(options));
    // The reason is looked for in the output too, so that a start failing for some other cause,
    // such as a busy port, does not pass.
    EXPECT_NE(ReadFile(s.path("stdout.log")).find("Invalid epoch."), std::string::npos);
    // This process did not come from StartSentinel, so the test cleans up after it itself.
    s.Cleanup();
}

TEST_F(SentinelStartTest, FirstStartWritesItsIdAndKeepsItOverRestarts) {
    ServerProcess *s = StartSentinel({MonitorLine("mymaster", 6379)});
    ASSERT_TRUE(s);
    // The id is written before it is logged.
    ASSERT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "Sentinel ID is "));
    // The match refers to the characters of conf, so conf must stay unchanged until the id has
    // been copied out.
    std::smatch m;
    std::string conf = Conf(s);
    // The newlines and the count of 40 demand a full line with exactly 40 lowercase hexadecimal
    // digits; a longer or shorter id does not match.
    ASSERT_TRUE(std::regex_search(conf, m, std::regex("\nsentinel myid ([0-9a-f]{40})\n"))) << conf;
    std::string id = m[1];
    // The first wait showed that some id was logged; this one shows that it is the id in the file.
    ASSERT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "Sentinel ID is " + id));
    EXPECT_TRUE(
        keldotest::WaitForFileText(s->path("keldo.log"), "+monitor master mymaster 127.0.0.1 6379 quorum 2"));
    EXPECT_EQ(Show(Ask(s, "SENTINEL MYID").get()), "\"" + id + "\"");
    // Nobody is asked for a password: the start says so.
    EXPECT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "Sentinel has no password set"));

    // The second start finds the id in the file and must take it over instead of making a new one.
    ASSERT_TRUE(s->Restart());
    EXPECT_EQ(Show(Ask(s, "SENTINEL MYID").get()), "\"" + id + "\"");
    // Comparing offsets checks more than the id: the line must also stand at the same place in the
    // file. The regular expression has already found the line in conf, so two failed searches
    // cannot count as equal.
    EXPECT_EQ(Conf(s).find("sentinel myid " + id), conf.find("sentinel myid " + id));
}

TEST_F(SentinelStartTest, NoPasswordWarningOnlyWithoutPassword) {
    ServerProcess *s = StartSentinel({"requirepass secret", MonitorLine("mymaster", 6379)});
    ASSERT_TRUE(s);
    // A missing warning proves nothing while the log is still empty, so the test first waits for a
    // line that the start writes.
    ASSERT_TRUE(keldotest::WaitForFileText(s->path("keldo.log"), "Sentinel ID is"));
    EXPECT_EQ(ReadFile(s->path("keldo.log")).find("Sentinel has no password set"), std::string::npos);
}

TEST_F(SentinelStartTest, OnlyTheSentinelCommandsExist) {
    ServerProcess *s = StartSentinel({MonitorLine("mymaster", 6379)});
    ASSERT_TRUE(s);
    ContextPtr c = ConnectContext(s->port());
    ASSERT_TRUE(c);
    ReplyPtr all = Command(c.get(), "COMMAND");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->type, KELDO_REPLY_ARRAY);
    std::vector<std::string> names;
    // COMMAND gives one array per command, with the name as its first element.
    for (size_t i = 0; i < all->elements; i++) names.push_back(all->element[i]->element[0]->str);
    // Sorting makes the comparison independent of the order of the reply. The list must match
    // exactly, so adding a command to sentinel mode means adding it here.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"acl", "auth", "client", "command", "hello", "info", "ping",
                                               "psubscribe", "publish", "punsubscribe", "role", "sentinel",
                                               "shutdown", "subscribe", "unsubscribe"}));
    // The name is echoed as the client typed it, and each argument is followed by a comma and a
    // space, the last one too.
    EXPECT_EQ(Show(Command(c.get(), "GET k").get()),
              "-ERR unknown command `GET`, with args beginning with: `k`, ");
    EXPECT_EQ(Show(Command(c.get(), "PING").get()), "+PONG");
    EXPECT_EQ(Show(Command(c.get(), "ROLE").get()), "[\"sentinel\", [\"mymaster\"]]");
    // PUBLISH is in the table but refuses this channel; the quoting test below publishes to
    // __sentinel__:hello and is accepted.
    EXPECT_EQ(Show(Command(c.get(), "PUBLISH %s %s", "news", "x").get()),
              "-ERR Only HELLO messages are accepted by Sentinel instances.");
    std::string info = keldotest::ReplyText(Command(c.get(), "INFO"));
    EXPECT_NE(info.find("# Server\r\n"), std::string::npos);
    EXPECT_NE(info.find("# Sentinel\r\nsentinel_masters:1\r\nsentinel_tilt:0\r\n"), std::string::npos)
        << info;
    // No other sentinel is configured here, so the count of 1 is this sentinel itself.
    EXPECT_NE(info.find("master0:name=mymaster,status=ok,address=127.0.0.1:6379,slaves=0,sentinels=1\r\n"),
              std::string::npos)
        << info;
    // A section name that sentinel mode does not serve gives an empty text, not an error.
    EXPECT_EQ(keldotest::ReplyText(Command(c.get(), "INFO everything")), "");
    // rfind with position 0 can match at the start alone, so this also shows that no other section
    // comes first.
    EXPECT_EQ(keldotest::ReplyText(Command(c.get(), "INFO sentinel")).rfind("# Sentinel\r\n", 0), 0u);
    EXPECT_EQ(Show(Command(c.get(), "INFO a b").get()), "-ERR syntax error");
}

// A known-replica line before its monitor line loads: monitor lines are
// applied first.
TEST_F(SentinelStartTest, LinesNamingALaterMasterLoad) {
    // Two lines name mymaster before the line that defines it. The file also sets the current
    // epoch to 3, below the master's configuration epoch of 7.
    ServerProcess *s =
        StartSentinel({"sentinel known-replica mymaster 127.0.0.1 6390", "sentinel config-epoch mymaster 7",
                       MonitorLine("mymaster", 6379), "sentinel current-epoch 3"});
    ASSERT_TRUE(s);
    auto replicas = ToFieldList(Ask(s, "SENTINEL REPLICAS mymaster").get());
    ASSERT_EQ(replicas.size(), 1u);
    // A replica known from the file alone is named after its address and port.
    EXPECT_EQ(replicas[0]["name"], "127.0.0.1:6390");
    EXPECT_EQ(replicas[0]["port"], "6390");
    // The configuration epoch 7 raised the current epoch.
    EXPECT_NE(Conf(s).find("sentinel current-epoch 7"), std::string::npos) << Conf(s);
}

// Strings written back are quoted: a password with a space and a newline
// comes back as the same single argument and cannot add a directive.
TEST_F(SentinelStartTest, RewriteQuotesPasswordsAndScriptPaths) {
    // The fake instance plays the master and records what the sentinel sends it, so the test can
    // see the password as it goes over the wire.
    keldotest::FakeInstance fake;
    ASSERT_TRUE(fake.Start());
    fake.SetInfo("# Replication\r\nrole:master\r\n");
    // The doubled backslash puts the two characters \n into the file, where the quoted argument
    // turns them into a real newline. The password thus has two lines, the second shaped like a
    // monitor directive.
    std::string pass = "pa ss\\nsentinel monitor evil 127.0.0.1 1 1";
    keldotest::TempDir dir;
    std::string script = dir.file("notify me.sh");
    keldotest::WriteFile(script, "#!/bin/sh\nexit 0\n");
    // The script must exist and be executable, or the notification-script line ends the start.
    chmod(script.c_str(), 0755);
    ServerProcess *s = StartSentinel(
        {MonitorLine("mymaster", fake.port()), "sentinel notification-script mymaster \"" + script + "\"",
         "sentinel auth-pass mymaster \"" + pass + "\"", "sentinel auth-user mymaster \"us er\"",
         "sentinel sentinel-pass \"a'b\\\"c\""});
    ASSERT_TRUE(s);
    // The expected text has a real newline, so the quoted argument was decoded on load and sent as
    // one argument.
    EXPECT_TRUE(fake.WaitForCommand({"AUTH", "us er", "pa ss\nsentinel monitor evil 127.0.0.1 1 1"}));
    // A peer's hello is data too: a run id with a space and a newline.
    std::string hello = "127.0.0.1,26999,id x\nsentinel monitor evil2 127.0.0.1 2 1,0,mymaster,127.0.0.1," +
                        std::to_string(fake.port()) + ",0";
    // The %s arguments keep their spaces and newline, so the hello arrives as one argument. Its
    // third comma-separated field is the run id.
    EXPECT_EQ(Show(Ask(s, "PUBLISH %s %s", "__sentinel__:hello", hello.c_str()).get()), ":1");
    EXPECT_EQ(Show(Ask(s, "SENTINEL FLUSHCONFIG").get()), "+OK");
    std::string conf = Conf(s);
    // The run id must be written on one line, with its newline turned back into \n inside quotes.
    EXPECT_NE(conf.find("sentinel known-sentinel mymaster 127.0.0.1 26999 \"id x\\nsentinel monitor evil2 "
                        "127.0.0.1 2 1\"\n"),
              std::string::npos)
        << conf;
    EXPECT_NE(conf.find("sentinel notification-script mymaster \"" + script + "\"\n"), std::string::npos)
        << conf;
    EXPECT_NE(conf.find("sentinel auth-pass mymaster \"pa ss\\nsentinel monitor evil 127.0.0.1 1 1\"\n"),
              std::string::npos)
        << conf;
    EXPECT_NE(conf.find("sentinel auth-user mymaster \"us er\"\n"), std::string::npos) << conf;
    // No line may begin with this text. As a prefix it covers evil2 from the hello as well as evil
    // from the password.
    EXPECT_EQ(conf.find("\nsentinel monitor evil"), std::string::npos) << conf;

    // Reading the file back is the real proof: after the restart there is still one master, and
    // the strings are equal to those before.
    ASSERT_TRUE(s->Restart());
    EXPECT_EQ(Show(Ask(s, "ROLE").get()), "[\"sentinel\", [\"mymaster\"]]");
    auto others = ToFieldList(Ask(s, "SENTINEL SENTINELS mymaster").get());
    ASSERT_EQ(others.size(), 1u);
    // The run id can only come from the known-sentinel line here, and it again has its real
    // newline.
    EXPECT_EQ(others[0]["runid"], "id x\nsentinel monitor evil2 127.0.0.1 2 1");
    EXPECT_EQ(ToFields(Ask(s, "SENTINEL MASTER mymaster").get())["notification-script"], script);
}

// After REMOVE the flush drops every line of the master; MONITOR writes
// its line at once.
TEST_F(SentinelStartTest, MonitorAndRemoveRewriteTheFile) {
    // The known-slave spelling is accepted on load, and the checks below expect it to come back as
    // known-replica.
    ServerProcess *s = StartSentinel({MonitorLine("old", 6379), "sentinel down-after-milliseconds old 5000",
                                      "sentinel known-slave old 127.0.0.1 6391"});
    ASSERT_TRUE(s);
    EXPECT_EQ(Show(Ask(s, "SENTINEL MONITOR new 127.0.0.1 6400 3").get()), "+OK");
    // No FLUSHCONFIG is sent first: the new master must be in the file once MONITOR has answered.
    std::string conf = Conf(s);
    EXPECT_NE(conf.find("sentinel monitor new 127.0.0.1 6400 3\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("sentinel known-replica old 127.0.0.1 6391\n"), std::string::npos) << conf;
    EXPECT_EQ(conf.find("known-slave"), std::string::npos) << conf;

    EXPECT_EQ(Show(Ask(s, "SENTINEL REMOVE old").get()), "+OK");
    conf = Conf(s);
    // With a space on each side the name matches as an argument of any directive, so monitor,
    // down-after-milliseconds and known-replica lines are all covered.
    EXPECT_EQ(conf.find(" old "), std::string::npos) << conf;
    EXPECT_NE(conf.find("sentinel monitor new"), std::string::npos) << conf;

    // The restart shows that the removed master does not come back and that the added one was
    // really saved.
    ASSERT_TRUE(s->Restart());
    EXPECT_EQ(Show(Ask(s, "ROLE").get()), "[\"sentinel\", [\"new\"]]");
}

} // namespace
