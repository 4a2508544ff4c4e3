// Starts the server on hostile files: append-only files (plain and with a
// KSF preamble) and snapshot files that are cut short, carry bogus counts or
// flipped bytes; configuration files; ACL files; cluster nodes files; and
// runs both checkers on such files. Each start must end in "Ready to accept
// connections" (then a clean SIGTERM exit) or in exit status 1, within a
// bound, and never with a signal or a sanitizer report. The fixed shapes
// below, once fatal, must load (AOF) or be refused cleanly (snapshot).
//
// Long runs by hand against the asan build:
//   FUZZ_SECONDS=120 FUZZ_SEED=7 build/asan/files_net_fuzz [--gtest_filter=FilesNetFuzz.Aof]
// The tests run a bounded, seeded run of the Aof, Snapshot and Checkers
// campaigns (ctest fuzz.files.*).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashing/crc64.h"
#include "fuzz_random.h"
#include "support/cluster.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

namespace {

using namespace fuzz;

std::string Number() {
    static const char *kNumbers[] = {"0",
                                     "1",
                                     "2",
                                     "-1",
                                     "-2",
                                     "",
                                     "00",
                                     "+1",
                                     "1.5",
                                     "9223372036854775807",
                                     "9223372036854775808",
                                     "-9223372036854775808",
                                     "4294967296",
                                     "99999999999999999999",
                                     "16384",
                                     "65536",
                                     "1048576"};
    if (Below(2)) return std::to_string(Below(20));
    return kNumbers[Below(sizeof(kNumbers) / sizeof(kNumbers[0]))];
}

// Flips, cuts, duplicates or inserts a few bytes.
std::string Mutate(std::string s) {
    size_t n = 1 + Below(4);
    for (size_t j = 0; j < n && !s.empty(); j++) {
        size_t at = Below(s.size());
        switch (Below(5)) {
            case 0: s[at] = (char)Next(); break;
            case 1: s.resize(at); break;
            case 2: s.insert(at, Bytes(Below(8))); break;
            case 3: s.insert(at, Number()); break;
            default: s.erase(at, Below(10)); break;
        }
    }
    return s;
}

// Runs keldo-server in dir with keldo.conf as written there. 0 when the
// outcome is acceptable; otherwise a description in *why.
bool RunOnce(const std::string &dir, std::string *why) {
    std::string log = dir + "/keldo.log", out = dir + "/stdout.log";
    unlink(log.c_str());
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
        execl(KELDO_SERVER_PATH, KELDO_SERVER_PATH, "keldo.conf", (char *)nullptr);
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    bool ready = false, exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        if (keldotest::ReadFile(log).find("Ready to accept connections") != std::string::npos) {
            ready = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!exited && !ready) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        *why = "hung at start-up";
        return false;
    }
    if (ready) {
        kill(pid, SIGTERM);
        auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (waitpid(pid, &status, WNOHANG) != pid) {
            if (std::chrono::steady_clock::now() > stop) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                *why = "hung at shutdown";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string text = keldotest::ReadFile(out);
    if (text.find("Sanitizer") != std::string::npos || text.find("runtime error") != std::string::npos) {
        *why = "sanitizer report: " + text.substr(0, 6000);
        return false;
    }
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && WEXITSTATUS(status) != 1)) {
        *why = keldotest::DescribeWaitStatus(status) + "\n" + keldotest::ReadFile(log).substr(0, 6000) + text;
        return false;
    }
    return true;
}

class FilesNetFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        SeedFromEnv();
        char tmpl[] = "/tmp/keldo-files-fuzz-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        if (!dir_.empty() && !HasFailure()) {
            std::string cmd = "rm -rf '" + dir_ + "'";
            if (system(cmd.c_str()) != 0) ADD_FAILURE() << "could not remove " << dir_;
        } else if (!dir_.empty()) {
            printf("kept %s\n", dir_.c_str());
        }
    }

    // Writes keldo.conf (extra, then the harness lines) and starts the
    // server once; *ready tells whether it reached "Ready to accept".
    void StartOnce(const std::vector<std::string> &extra, bool *ready) {
        // The harness lines come last, so that nothing overrides them.
        std::string conf;
        for (auto &l : extra) conf += l + "\n";
        conf += "port " + std::to_string(port_) + "\nbind 127.0.0.1\ndir " + dir_ + "\nlogfile " + dir_ +
                "/keldo.log\nsave \"\"\ndaemonize no\n";
        keldotest::WriteFile(dir_ + "/keldo.conf", conf);
        std::string why;
        ASSERT_TRUE(RunOnce(dir_, &why)) << why << "\nconfig:\n" << keldotest::Escape(conf.substr(0, 4000));
        *ready = keldotest::ReadFile(dir_ + "/keldo.log").find("Ready to accept") != std::string::npos;
    }

    void Campaign(const std::function<std::vector<std::string>()> &prepare) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
        long rounds = 0, ready = 0;
        while (std::chrono::steady_clock::now() < until) {
            bool up = false;
            ASSERT_NO_FATAL_FAILURE(StartOnce(prepare(), &up));
            ready += up;
            rounds++;
        }
        printf("%ld starts, %ld reached ready\n", rounds, ready);
    }

    std::string dir_;
    int port_ = keldotest::FreePort();
};

std::string Command(const std::vector<std::string> &args) { return keldotest::EncodeCommand(args); }

std::string ValidAofRecord() {
    std::string k = "k" + std::to_string(Below(4));
    switch (Below(12)) {
        case 0: return Command({"SELECT", std::to_string(Below(3))});
        case 1: return Command({"RPUSH", k, "a", "b", "c"});
        case 2: return Command({"HSET", k, "f", "v"});
        case 3: return Command({"ZADD", k, "1.5", "m"});
        case 4: return Command({"SADD", k, "1", "2"});
        case 5: return Command({"XADD", k, "*", "f", "v"});
        case 6: return Command({"PEXPIREAT", k, std::to_string(Below(2) ? 1 : 4102444800000ULL)});
        case 7: return Command({"MULTI"});
        case 8: return Command({"EXEC"});
        case 9: return Command({"INCRBY", k, Number()});
        case 10: return Command({"DEL", k});
        default: return Command({"SET", k, std::string(Below(100), 'v')});
    }
}

// Append-only files that once crashed or recursed at start-up: a DISCARD
// queued inside MULTI (EXEC walked a freed queue), nested or unpaired
// transaction commands, and reloads, restarts and shutdowns replayed from
// the file. Each must load.
std::vector<std::string> AofShapes() {
    std::vector<std::vector<std::vector<std::string>>> files = {
        {{"MULTI"}, {"SET", "k", "v"}, {"DISCARD"}, {"SET", "q", "w"}, {"EXEC"}},
        {{"MULTI"}, {"MULTI"}, {"WATCH", "k"}, {"SET", "k", "v"}, {"EXEC"}, {"EXEC"}, {"DISCARD"}},
        {{"DEBUG", "RELOAD"}, {"DEBUG", "LOADAOF"}, {"MULTI"}, {"DEBUG", "LOADAOF"}, {"EXEC"}},
        {{"DEBUG", "RESTART"}, {"SHUTDOWN", "NOSAVE"}, {"MULTI"}, {"SHUTDOWN"}, {"EXEC"}},
    };
    std::vector<std::string> out;
    for (auto &records : files) {
        std::string aof = Command({"SET", "before", "1"});
        for (auto &r : records) aof += Command(r);
        out.push_back(aof + Command({"SET", "after", "1"}));
    }
    return out;
}

std::string Le64(uint64_t v) {
    std::string out;
    for (int j = 0; j < 8; j++) out += (char)((v >> (8 * j)) & 0xff);
    return out;
}

// Snapshot files that once crashed the loader or the checker: a key length
// near 2^64 (the whole 24-byte file), a value length of 2^40 in a short
// file, and a ctime aux field of -2^63 (its age overflowed).
std::vector<std::string> SnapshotShapes() {
    crc64Init();
    auto withTrailer = [](const std::string &body) {
        std::string f = body + "\xff";
        return f + Le64(crc64(0, (const unsigned char *)f.data(), f.size()));
    };
    return {
        std::string("KELDO0009\xfe\x00\x00\x81\xff\xff\xff\xff\xff\xff\xff\xff"
                    "abc",
                    24),
        withTrailer(std::string("KELDO0009\x00\x01k\x81\x00\x00\x01\x00\x00\x00\x00\x00v", 22)),
        withTrailer(std::string("KELDO0009\xfa\x05"
                                "ctime\x14-9223372036854775808\x00\x01k\x01v",
                                42)),
    };
}

// A rewritten AOF (a KSF preamble, "KELDO..." first) and a snapshot, made
// by a real server.
void SeedFiles(std::string *preamble, std::string *snapshot) {
    keldotest::ServerProcess seed;
    keldotest::ServerOptions options;
    options.config = {"appendonly yes", "save \"\""};
    ASSERT_TRUE(seed.Start(options));
    auto c = keldotest::ConnectContext(seed.port());
    keldotest::CommandArgv(c.get(), {"RPUSH", "l", "a", "b"});
    keldotest::CommandArgv(c.get(), {"HSET", "h", "f", "v"});
    keldotest::CommandArgv(c.get(), {"ZADD", "z", "1", "m"});
    keldotest::CommandArgv(c.get(), {"XADD", "x", "*", "f", "v"});
    keldotest::CommandArgv(c.get(), {"SET", "s", "v"});
    keldotest::CommandArgv(c.get(), {"PEXPIRE", "s", "100000"});
    keldotest::CommandArgv(c.get(), {"BGREWRITEAOF"});
    for (int j = 0; j < 200; j++) {
        std::string info = keldotest::ReplyText(keldotest::CommandArgv(c.get(), {"INFO", "persistence"}));
        if (info.find("aof_rewrite_in_progress:0") != std::string::npos &&
            info.find("aof_rewrite_scheduled:0") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    keldotest::CommandArgv(c.get(), {"SAVE"});
    c.reset();
    ASSERT_TRUE(seed.Stop());
    *preamble = keldotest::ReadFile(seed.path("appendonly.aof"));
    *snapshot = keldotest::ReadFile(seed.path("dump.ksf"));
    ASSERT_EQ(preamble->substr(0, 5), "KELDO");
    ASSERT_EQ(snapshot->substr(0, 5), "KELDO");
}

// Runs a checker mode on a file: exit status 0 or 1 within the bound, no
// signal, no sanitizer report.
bool RunChecker(const std::string &dir, const char *mode, const std::string &file, std::string *why) {
    std::string out = dir + "/checker.log";
    std::string exe = std::string(KELDO_SERVER_PATH);
    exe = exe.substr(0, exe.rfind('/') + 1) + mode;
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        // A length read from a bad file may ask for terabytes: the
        // allocator must say no, as it does outside ASan.
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1", 1);
        execl(exe.c_str(), exe.c_str(), file.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            *why = "hung";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    std::string text = keldotest::ReadFile(out);
    if (text.find("Sanitizer") != std::string::npos || text.find("runtime error") != std::string::npos ||
        !WIFEXITED(status) || WEXITSTATUS(status) > 1) {
        *why = keldotest::DescribeWaitStatus(status) + "\n" + text.substr(0, 6000);
        return false;
    }
    return true;
}

TEST_F(FilesNetFuzz, Aof) {
    std::string preamble, snapshot;
    ASSERT_NO_FATAL_FAILURE(SeedFiles(&preamble, &snapshot));
    std::vector<std::string> shapes = AofShapes();
    for (const auto &aof : shapes) {
        keldotest::WriteFile(dir_ + "/appendonly.aof", aof);
        bool up = false;
        ASSERT_NO_FATAL_FAILURE(StartOnce({"appendonly yes"}, &up));
        EXPECT_TRUE(up) << keldotest::Escape(aof) << "\n" << keldotest::ReadFile(dir_ + "/keldo.log");
    }
    Campaign([&] {
        std::string aof = Below(3) == 0 ? preamble : "";
        if (Below(4) == 0) aof += shapes[Below(shapes.size())];
        for (size_t j = Below(8); j > 0; j--) aof += ValidAofRecord();
        switch (Below(4)) {
            case 0: break;
            case 1: aof.resize(Below(aof.size() + 1)); break;
            case 2: aof += "*" + Number() + "\r\n$" + Number() + "\r\n" + Bytes(Below(10)); break;
            default: aof = Mutate(aof);
        }
        keldotest::WriteFile(dir_ + "/appendonly.aof", aof);
        return std::vector<std::string>{"appendonly yes",
                                        Below(2) ? "aof-load-truncated yes" : "aof-load-truncated no"};
    });
}

// Snapshot files at start-up: the server loads them or ends with status 1
// and the loader's report; the fixed shapes are refused (or, for the aux
// field, loaded) without a signal.
TEST_F(FilesNetFuzz, Snapshot) {
    std::string preamble, snapshot;
    ASSERT_NO_FATAL_FAILURE(SeedFiles(&preamble, &snapshot));
    std::vector<std::string> seeds = SnapshotShapes();
    for (size_t j = 0; j < seeds.size(); j++) {
        keldotest::WriteFile(dir_ + "/dump.ksf", seeds[j]);
        bool up = false;
        ASSERT_NO_FATAL_FAILURE(StartOnce({"appendonly no"}, &up));
        // Only the file with the aux field is sound.
        EXPECT_EQ(up, j == seeds.size() - 1) << keldotest::ReadFile(dir_ + "/keldo.log");
    }
    seeds.push_back(snapshot);
    Campaign([&] {
        std::string f = seeds[Below(seeds.size())];
        switch (Below(4)) {
            case 0: f.resize(Below(f.size() + 1)); break;
            case 1: f[Below(f.size())] ^= (char)(1 + Below(255)); break;
            default: f = Mutate(f);
        }
        // Half the time the trailer fits the bytes, so that a file the
        // loader reads to its end may load.
        if (f.size() > 8 && Below(2)) {
            f.resize(f.size() - 8);
            f += Le64(crc64(0, (const unsigned char *)f.data(), f.size()));
        }
        keldotest::WriteFile(dir_ + "/dump.ksf", f);
        return std::vector<std::string>{"appendonly no"};
    });
}

TEST_F(FilesNetFuzz, Checkers) {
    std::string preamble, snapshot;
    ASSERT_NO_FATAL_FAILURE(SeedFiles(&preamble, &snapshot));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
    long rounds = 0;
    std::string file = dir_ + "/input";
    std::vector<std::string> shapes = SnapshotShapes();
    for (const auto &f : shapes) {
        keldotest::WriteFile(file, f);
        std::string why;
        ASSERT_TRUE(RunChecker(dir_, "keldo-check-ksf", file, &why)) << why << "\ninput: " << keldotest::Escape(f);
    }
    while (std::chrono::steady_clock::now() < until) {
        bool aof = Below(2);
        std::string body = aof ? (Below(2) ? preamble : "") : (Below(4) == 0 ? shapes[Below(shapes.size())] : snapshot);
        if (aof)
            for (size_t j = Below(6); j > 0; j--) body += ValidAofRecord();
        switch (Below(3)) {
            case 0: body.resize(Below(body.size() + 1)); break;
            case 1: body += "*" + Number() + "\r\n$" + Number() + "\r\n" + Bytes(Below(10)); break;
            default: body = Mutate(body);
        }
        keldotest::WriteFile(file, body);
        std::string why;
        ASSERT_TRUE(RunChecker(dir_, aof ? "keldo-check-aof" : "keldo-check-ksf", file, &why))
            << why << "\ninput: " << keldotest::Escape(body.substr(0, 3000));
        rounds++;
    }
    printf("%ld checker runs\n", rounds);
}

TEST_F(FilesNetFuzz, Config) {
    static const char *kLines[] = {"maxmemory 10mb",
                                   "maxmemory-policy allkeys-lru",
                                   "hz 100",
                                   "databases 4",
                                   "save 900 1",
                                   "appendonly no",
                                   "requirepass \"se cret\"",
                                   "rename-command GET \"\"",
                                   "include nothing.conf",
                                   "user alice on >pw ~* +@all",
                                   "client-output-buffer-limit normal 0 0 0",
                                   "notify-keyspace-events KEA",
                                   "proto-max-bulk-len 1mb",
                                   "io-threads 2",
                                   "oom-score-adj-values 0 200 800",
                                   "bind 127.0.0.1 -::1",
                                   "logfile \"\"",
                                   "loglevel debug",
                                   "tcp-backlog 128",
                                   "latency-tracking-info-percentiles 50 99",
                                   "dbfilename x.ksf",
                                   "replicaof 127.0.0.1 1",
                                   "unixsocket \"\"",
                                   "maxclients 10"};
    Campaign([&] {
        std::vector<std::string> lines;
        for (size_t j = 1 + Below(5); j > 0; j--) {
            std::string l = kLines[Below(sizeof(kLines) / sizeof(kLines[0]))];
            switch (Below(6)) {
                case 0: l = Mutate(l); break;
                case 1: l += " \"" + Bytes(Below(6)); break;
                case 2: l = l.substr(0, l.find(' ') + 1) + Number(); break;
                case 3: l = l.substr(0, l.find(' ') + 1) + "'\\x" + Bytes(Below(4)) + "'"; break;
                default: break;
            }
            // A line may not break the harness lines that follow it.
            for (auto &ch : l)
                if (ch == '\n' || ch == '\r') ch = ' ';
            lines.push_back(l);
        }
        return lines;
    });
}

TEST_F(FilesNetFuzz, AclFile) {
    static const char *kUsers[] = {
        "user default on nopass ~* &* +@all",
        "user alice on >secret ~k* +get +set",
        "user bob off #5e884898da28047151d0e56f8dc6292773603d0d6aabbdd62a11ef721d1542d8",
        "user carol on resetchannels &ch* -@all +@read|get",
        "user dave on allkeys %R~r* %W~w*",
        "user eve on >a >b <a nocommands +client|setname"};
    Campaign([&] {
        std::string file;
        for (size_t j = 1 + Below(4); j > 0; j--) {
            std::string l = kUsers[Below(sizeof(kUsers) / sizeof(kUsers[0]))];
            if (Below(2)) l = Mutate(l);
            file += l + (Below(8) ? "\n" : "\r\n");
        }
        if (Below(5) == 0) file = Mutate(file);
        keldotest::WriteFile(dir_ + "/users.acl", file);
        return std::vector<std::string>{"aclfile " + dir_ + "/users.acl"};
    });
}

class NodesFilesFuzz : public FilesNetFuzz {};

TEST_F(NodesFilesFuzz, NodesFile) {
    keldotest::ClusterPort cport;
    ASSERT_NE(cport.port(), 0);
    port_ = cport.port();
    // A node file as a node writes it: this node (with slots and a
    // migration), a master, a replica of it, and the epochs.
    std::string me = std::string(40, 'a'), m = std::string(40, 'b'), r = std::string(40, 'c');
    std::string p = std::to_string(port_);
    std::vector<std::string> lines = {
        me + " 127.0.0.1:" + p + "@" + std::to_string(port_ + 10000) +
            " myself,master - 0 0 1 connected 0-100 200 [300->-" + m + "]",
        m + " 127.0.0.1:7001@17001 master - 0 1700000000000 2 connected 101-199 [5-<-" + me + "]",
        r + " 127.0.0.1:7002@17002,host slave " + m + " 0 1700000000000 2 disconnected",
        "vars currentEpoch 5 lastVoteEpoch 3"};
    Campaign([&] {
        std::string file;
        for (auto &l : lines) {
            if (Below(6) == 0) continue;
            file += (Below(3) == 0 ? Mutate(l) : l) + "\n";
        }
        if (Below(5) == 0) file = Mutate(file);
        keldotest::WriteFile(dir_ + "/nodes.conf", file);
        return std::vector<std::string>{"cluster-enabled yes", "cluster-config-file " + dir_ + "/nodes.conf"};
    });
}

} // namespace
