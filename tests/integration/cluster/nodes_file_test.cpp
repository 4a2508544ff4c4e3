// The nodes file: a fresh identity, the identity surviving a restart, the
// lock, the port limit and the loader's refusal of corrupt files.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/bus_peer.h"
#include "support/cluster.h"

namespace {

using keldotest::ClusterPort;
using keldotest::ReadFile;
using keldotest::RunServerToExit;

// A scratch directory removed with the object.
struct ScratchDir {
    // Stays empty when mkdtemp fails, and the destructor tests for that before it removes the
    // tree.
    std::string path;
    ScratchDir() {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldo-nodes-XXXXXX";
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer. The copy
        // taken from the string's range has no terminator, which is why one is pushed separately.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
    }
    ~ScratchDir() {
        // The error_code overload reports a failed removal through ec, so a file that cannot be
        // deleted does not throw out of the destructor.
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

// Replaces the whole content. Binary mode keeps the bytes as given, and the stream is closed on
// return, so a server started afterwards reads the finished file.
void writeFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << content;
}

// Takes a wait status, not a plain exit code. The value -1 is ruled out before the macros decode
// it, and death by a signal gives false, so a crash cannot pass for a refusal with the same
// number.
bool exitedWith(int status, int code) {
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == code;
}

class NodesFileTest : public keldotest::ClusterTest {};

TEST_F(NodesFileTest, FreshNodeWritesItsIdentityAndKeepsItAcrossRestarts) {
    ASSERT_TRUE(StartNodes(1));
    std::string id = MyId(0);
    ASSERT_EQ(id.size(), 40u);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{40}")));

    // The file is written before the node learns its address or ports.
    EXPECT_EQ(ReadFile(Server(0).path("nodes.conf")),
              id + " :0@0 myself,master - 0 0 0 connected\nvars currentEpoch 0 lastVoteEpoch 0\n");
    // The running node reports its real ports, with the bus port 10000 above the client port,
    // while the file checked just before still holds 0@0. The address before the colon is empty in
    // both.
    EXPECT_EQ(Text(0, {"CLUSTER", "NODES"}), id + " :" + std::to_string(Port(0)) + "@" +
                                                 std::to_string(Port(0) + 10000) +
                                                 " myself,master - 0 0 0 connected\n");

    ASSERT_TRUE(Restart(0));
    EXPECT_EQ(MyId(0), id);
    // The equal id shows that the identity survived; this log line shows that it did so by being
    // loaded from the file.
    EXPECT_NE(ReadFile(Server(0).path("keldo.log")).find("Node configuration loaded, I'm " + id),
              std::string::npos);
}

TEST_F(NodesFileTest, SecondServerOnTheSameFileRefusesToStart) {
    ASSERT_TRUE(StartNodes(1));
    ScratchDir dir;
    ClusterPort port;
    ASSERT_NE(port.port(), 0);
    // The second server has its own directory and port and shares nothing but the nodes file, so
    // neither a busy port nor leftover data can be what stops it. Exit code 1 could have other
    // causes, hence the check of the message as well.
    int status =
        RunServerToExit(dir.path, port.port(),
                        {"cluster-enabled yes", "cluster-config-file " + Server(0).path("nodes.conf")});
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    EXPECT_NE(ReadFile(dir.path + "/keldo.log")
                  .find("Sorry, the cluster configuration file " + Server(0).path("nodes.conf") +
                        " is already used by a different Keldo Cluster node. Please make sure that different "
                        "nodes use different cluster configuration files."),
              std::string::npos)
        << ReadFile(dir.path + "/keldo.log");
    // The running node is untouched.
    EXPECT_EQ(MyId(0).size(), 40u);
}

TEST(NodesFilePort, ClientPortAbove55535IsRefused) {
    // The ports above 55535 are not reserved by the harness: another process
    // may hold one, so a port found busy is passed over for the next.
    std::unique_ptr<ScratchDir> run;
    int status = 0;
    // 55536 is the first port whose bus port, 55536 + 10000 = 65536, passes the highest TCP port,
    // 65535. At most 64 ports are tried.
    for (int port = 55536; port < 55600; port++) {
        // A new directory for each attempt keeps the log of a busy port out of the next search.
        // The assignment also destroys the previous directory.
        run = std::make_unique<ScratchDir>();
        status = RunServerToExit(run->path, port, {"cluster-enabled yes"});
        // Stops at the first run that did not fail on a busy port. If the range runs out, the last
        // run is the one judged below, and its missing message fails the test.
        if (ReadFile(run->path + "/keldo.log").find("Address already in use") == std::string::npos) break;
    }
    // The loop body runs at least once, so run is set here.
    ScratchDir &dir = *run;
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    EXPECT_NE(
        ReadFile(dir.path + "/keldo.log")
            .find("Keldo port number too high. Cluster communication port is 10,000 port numbers higher "
                  "than your Keldo port. Your Keldo port number must be 55535 or less."),
        std::string::npos)
        << ReadFile(dir.path + "/keldo.log");
}

TEST(NodesFileCorrupt, EveryCorruptFileEndsTheProcess) {
    const std::string me = keldotest::FakeNodeName(1);
    const std::string other = keldotest::FakeNodeName(2);
    const std::string vars = "vars currentEpoch 0 lastVoteEpoch 0\n";
    // A well-formed line of eight fields without slots. Many cases append one bad item or a
    // second, faulty line to it, so the defect named in the case is what the loader has to object
    // to.
    const std::string myline = me + " 127.0.0.1:7000@17000 myself,master - 0 0 0 connected";
    // Some values sit just past a limit: slots end at 16383, so 16384 is refused both alone and as
    // the end of a range. The wrapping port 4294974297 is 2^32 + 7001, which would look like 7001
    // if it were cut to 32 bits before the range check.
    struct Case {
        const char *what;
        std::string content;
    } cases[] = {
        {"vars with an even argument count", myline + "\nvars currentEpoch 0 lastVoteEpoch\n"},
        {"node line with 7 arguments", me + " 127.0.0.1:7000@17000 myself,master - 0 0 0\n" + vars},
        {"address without a colon", me + " 127.0.0.1 myself,master - 0 0 0 connected\n" + vars},
        {"slot 16384", myline + " 16384\n" + vars},
        {"range ending at 16384", myline + " 0-16384\n" + vars},
        {"negative slot", myline + " -1\n" + vars},
        {"bracketed item without a dash", myline + " [5]\n" + vars},
        {"bracketed slot out of range", myline + " [16384->-" + other + "]\n" + vars},
        {"short migrating item", myline + " [5->-abc]\n" + vars},
        {"second myself line",
         myline + "\n" + other + " 127.0.0.1:7001@17001 myself,master - 0 0 0 connected\n" + vars},
        {"no myself line", other + " 127.0.0.1:7001@17001 master - 0 0 0 connected\n" + vars},
        {"name of 39 characters",
         me.substr(1) + " 127.0.0.1:7000@17000 myself,master - 0 0 0 connected\n" + vars},
        {"name of 41 characters", me + "a 127.0.0.1:7000@17000 myself,master - 0 0 0 connected\n" + vars},
        {"master name of 39 characters",
         myline + "\n" + other + " 127.0.0.1:7001@17001 slave " + me.substr(1) + " 0 0 0 connected\n" + vars},
        {"address longer than 45 characters",
         me + " " + std::string(60, '1') + ":7000@17000 myself,master - 0 0 0 connected\n" + vars},
        {"node that is its own master",
         me + " 127.0.0.1:7000@17000 myself,slave " + me + " 0 0 0 connected\n" + vars},
        {"unbalanced quotes", myline + " \"0\n" + vars},
        // A port this node could be told to follow as its master.
        {"master port above 65535", me + " 127.0.0.1:7000@17000 myself,slave " + other +
                                        " 0 0 0 connected\n" + other +
                                        " 127.0.0.1:99999@17001 master - 0 0 0 connected\n" + vars},
        {"port that wraps to a valid one",
         myline + "\n" + other + " 127.0.0.1:4294974297@17001 master - 0 0 0 connected\n" + vars},
        {"negative port", myline + "\n" + other + " 127.0.0.1:-1@17001 master - 0 0 0 connected\n" + vars},
        {"bus port above 65535",
         myline + "\n" + other + " 127.0.0.1:7001@70000 master - 0 0 0 connected\n" + vars},
    };
    ClusterPort port;
    ASSERT_NE(port.port(), 0);
    for (const Case &k : cases) {
        // Each case starts in an empty directory, so the log searched below cannot hold the
        // message of an earlier case. The port can be shared because each server has ended before
        // the next one starts.
        ScratchDir dir;
        writeFile(dir.path + "/nodes.conf", k.content);
        int status = RunServerToExit(dir.path, port.port(), {"cluster-enabled yes"});
        std::string log = ReadFile(dir.path + "/keldo.log");
        EXPECT_TRUE(exitedWith(status, 1)) << k.what << ": " << status << "\n" << log;
        EXPECT_NE(log.find("Unrecoverable error: corrupted cluster config file."), std::string::npos)
            << k.what << "\n"
            << log;
        // AddressSanitizer also exits with code 1 by default, so the status alone would not tell a
        // memory error in the loader from an orderly refusal. In a build without the sanitizer
        // this check has nothing to find.
        EXPECT_EQ(ReadFile(dir.path + "/stdout.log").find("ERROR: AddressSanitizer"), std::string::npos)
            << k.what;
    }
}

// A flag word the server does not know is refused through the panic path,
// with its report, wherever the word stands in the flag list.
TEST(NodesFileCorrupt, AnUnknownFlagEndsInAPanic) {
    const std::string me = keldotest::FakeNodeName(1);
    const std::string vars = "vars currentEpoch 0 lastVoteEpoch 0\n";
    ClusterPort port;
    ASSERT_NE(port.port(), 0);
    // The unknown word stands last, then first, then last again as "fail!", which differs from a
    // real flag only in its final character and so catches a match by prefix.
    for (const char *flags : {"myself,bogus", "Bogus,myself,master", "myself,master,fail!"}) {
        ScratchDir dir;
        writeFile(dir.path + "/nodes.conf",
                  me + " 127.0.0.1:7000@17000 " + flags + " - 0 0 0 connected\n" + vars);
        int status = RunServerToExit(dir.path, port.port(), {"cluster-enabled yes"});
        std::string log = ReadFile(dir.path + "/keldo.log");
        // The panic path ends in abort, so the process must die by SIGABRT; an exit with code 1,
        // as for the corrupt files above, fails here.
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
            << flags << ": " << status << "\n"
            << log;
        EXPECT_NE(log.find("Guru Meditation: Unknown flag in keldo cluster config file"), std::string::npos)
            << flags << "\n"
            << log;
        // The closing marker shows that the report was written to its end and that the crash
        // handling did not itself break off halfway.
        EXPECT_NE(log.find("KELDO BUG REPORT END"), std::string::npos) << flags;
        EXPECT_EQ(log.find("Unrecoverable error: corrupted cluster config file."), std::string::npos)
            << flags;
        EXPECT_EQ(ReadFile(dir.path + "/stdout.log").find("ERROR: AddressSanitizer"), std::string::npos)
            << flags;
    }
}

class NodesFileLoad : public keldotest::ClusterTest {};

// Fields of one line of CLUSTER NODES, by node name.
std::map<std::string, std::vector<std::string>> nodeLines(const std::string &text) {
    // Each line is split at whitespace: 0 is the name, 1 the address, 2 the flags, 3 the master, 6
    // the epoch, 7 the link state, and slot items start at 8. A later line with the same name
    // would replace the earlier one.
    std::map<std::string, std::vector<std::string>> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> v;
        std::string f;
        while (fields >> f) v.push_back(f);
        if (!v.empty()) out[v[0]] = v;
    }
    return out;
}

TEST_F(NodesFileLoad, LinesInAnyOrderAndCaseAreAccepted) {
    // A file written elsewhere: the vars line first, mixed-case words, a
    // replica naming its master before the master's own line, an IPv6
    // address without a bus port, and two lines claiming slot 5.
    ASSERT_TRUE(StartNodes(1));
    // The file must describe the node under test as itself, so its generated id is taken from the
    // first start; the other two nodes exist only as lines in the file.
    const std::string me = MyId(0);
    const std::string m = keldotest::FakeNodeName(7), r = keldotest::FakeNodeName(8);
    // The unknown pair "someVar 1" must be skipped without an error. Slot 5 is listed for this
    // node and again in the range 5-10 of m, whose line comes later.
    std::string content = "VARS currentEpoch 9 LASTVOTEEPOCH 4 someVar 1\n" + r +
                          " 127.0.0.1:7002@17002 SLAVE " + m + " 0 0 1 disconnected\n" + me + " :" +
                          std::to_string(Port(0)) + "@" + std::to_string(Port(0) + 10000) +
                          " MySelf,Master - 0 0 2 connected 0-4 5 [11-<-" + r + "]\n" + m +
                          " ::1:7001 master,fail? - 0 0 3 disconnected 5-10\n";
    // The node saves nothing while it is alone, so the file written now is
    // the one the restart reads.
    writeFile(Server(0).path("nodes.conf"), content);
    ASSERT_TRUE(Restart(0));

    auto lines = nodeLines(Text(0, {"CLUSTER", "NODES"}));
    ASSERT_EQ(lines.size(), 3u) << Text(0, {"CLUSTER", "NODES"});
    EXPECT_EQ(lines[me][2], "myself,master");
    EXPECT_EQ(lines[me][6], "2");
    // Eight fixed fields and two slot items. The separate entries 0-4 and 5 come back joined as
    // 0-5, followed by the importing mark for slot 11. The size is asserted first because indexing
    // past the end is undefined.
    ASSERT_EQ(lines[me].size(), 10u);
    EXPECT_EQ(lines[me][8], "0-5");
    EXPECT_EQ(lines[me][9], "[11-<-" + r + "]");
    // The port is what follows the last colon, so "::1:7001" splits into ::1 and 7001. With no bus
    // port given, 7001 + 10000 = 17001 is filled in.
    EXPECT_EQ(lines[m][1], "::1:7001@17001");
    // Compares the leading word alone, so a failure flag after it may be present or not.
    EXPECT_EQ(lines[m][2].substr(0, 6), "master");
    ASSERT_EQ(lines[m].size(), 9u);
    // The line read first keeps a slot claimed twice: this node already holds 5, so 5-10 shrinks
    // to 6-10 for m.
    EXPECT_EQ(lines[m][8], "6-10");
    EXPECT_EQ(lines[r][2], "slave");
    EXPECT_EQ(lines[r][3], m);
    EXPECT_EQ(lines[r][6], "3"); // a replica shows its master's epoch
    EXPECT_EQ(InfoNumber(0, "cluster_current_epoch"), 9);

    // An empty file is a missing one: a new identity is written.
    writeFile(Server(0).path("nodes.conf"), "");
    ASSERT_TRUE(Restart(0));
    std::string fresh = MyId(0);
    EXPECT_NE(fresh, me);
    EXPECT_EQ(ReadFile(Server(0).path("nodes.conf")),
              fresh + " :0@0 myself,master - 0 0 0 connected\nvars currentEpoch 0 lastVoteEpoch 0\n");
}

TEST(NodesFileData, KeysOfUnboundSlotsAreTakenAtStartUp) {
    ScratchDir dir;
    ClusterPort port;
    ASSERT_NE(port.port(), 0);
    // An append-only file with foo (slot 12182) in database 0.
    writeFile(dir.path + "/appendonly.aof", "*3\r\n$3\r\nSET\r\n$3\r\nfoo\r\n$3\r\nbar\r\n");
    keldotest::ServerProcess server;
    keldotest::ServerOptions options;
    options.port = port.port();
    // The dataset and the nodes file live in the scratch directory, while the log is read from the
    // server's own path; the checks below therefore look in two places.
    options.config = {"cluster-enabled yes", "appendonly yes", "dir " + dir.path};
    ASSERT_TRUE(server.Start(options));
    // The client port accepts before the dataset is loaded.
    std::string log;
    // An accepted connection does not prove that loading is over, so the test waits for the ready
    // line. The text read is handed back in log, and the nodes file is opened only afterwards.
    keldotest::WaitForFileText(server.path("keldo.log"), "Ready to accept connections", keldotest::kWaitBound,
                               &log);
    EXPECT_NE(log.find("I have keys for unassigned slot 12182. Taking responsibility for it."),
              std::string::npos)
        << log;
    std::string file = ReadFile(dir.path + "/nodes.conf");
    // Slot 12182 directly after "connected" and before the line end means that it is the one slot
    // taken. The epoch field is still 0, so claiming it raised no epoch.
    EXPECT_NE(file.find("myself,master - 0 0 0 connected 12182\n"), std::string::npos) << file;
    server.Cleanup();
}

// A snapshot with keys outside database 0 cannot start a cluster node.
TEST(NodesFileData, KeysOutsideDatabaseZeroStopTheStart) {
    keldotest::ServerProcess plain;
    ASSERT_TRUE(plain.Start());
    {
        // SELECT applies to one connection, so the SET must go through the same context to land in
        // database 1. The inner scope closes that connection before the server is stopped.
        keldotest::ContextPtr c = keldotest::ConnectContext(plain.port());
        ASSERT_TRUE(c);
        EXPECT_EQ(keldotest::Show(keldotest::CommandArgv(c.get(), {"SELECT", "1"}).get()), "+OK");
        EXPECT_EQ(keldotest::Show(keldotest::CommandArgv(c.get(), {"SET", "k", "v"}).get()), "+OK");
        EXPECT_EQ(keldotest::Show(keldotest::CommandArgv(c.get(), {"SAVE"}).get()), "+OK");
    }
    ASSERT_TRUE(plain.Stop());
    ClusterPort port;
    ASSERT_NE(port.port(), 0);
    // Starting in the stopped server's directory makes the cluster node find the snapshot that
    // SAVE wrote there.
    int status = RunServerToExit(plain.dir(), port.port(), {"cluster-enabled yes"});
    EXPECT_TRUE(exitedWith(status, 1)) << status;
    std::string log = ReadFile(plain.dir() + "/keldo.log");
    EXPECT_NE(log.find("You can't have keys in a DB different than DB 0 when in Cluster mode. Exiting."),
              std::string::npos)
        << log;
}

} // namespace
