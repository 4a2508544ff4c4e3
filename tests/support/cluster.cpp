// Cluster-mode test support (see cluster.h).
#include "support/cluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace keldotest {

namespace {

constexpr int kFirstPort = 10000;
// The bus port lies 10000 above the client port, so the highest one used is 32767, just below the
// start of Linux's default ephemeral range at 32768.
constexpr int kLastPort = 22767;

// Only probes: the socket is closed again, so the port is free for the server to take. Without
// SO_REUSEADDR, a port that still has lingering connections can count as taken. Binding to all
// addresses also detects a use on a single one.
bool canBind(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bool ok = bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

// In the build tree beside the server under test, so a test run leaves no
// lock files behind in shared temporary space.
std::string lockDir() {
    std::string server = KELDO_SERVER_PATH;
    return server.substr(0, server.rfind('/') + 1) + "cluster-ports";
}

} // namespace

// Claims a client port whose bus port is free too. The lock file, held through an open descriptor,
// keeps other ClusterPort users off that number between the probe and the server's own bind, and
// the kernel drops it if the test process dies. When no pair is found, StartNode recognizes it by
// port() being 0.
ClusterPort::ClusterPort() {
    std::string dir = lockDir();
    mkdir(dir.c_str(), 0777);
    std::random_device rd;
    std::mt19937 gen(rd() ^ (unsigned)getpid());
    int span = kLastPort - kFirstPort + 1;
    int start = (int)(gen() % (unsigned)span);
    for (int k = 0; k < span; k++) {
        // Starts at a random place and wraps round, trying each port once. The span is 12768, so
        // from start 12760 the step k = 8 comes back to port 10000.
        int p = kFirstPort + (start + k) % span;
        std::string path = dir + "/" + std::to_string(p) + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd == -1) continue;
        // Does not wait: a lock held elsewhere means the port is in use by another test, so the
        // search moves on.
        if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
            close(fd);
            continue;
        }
        if (canBind(p) && canBind(p + 10000)) {
            port_ = p;
            lock_fd_ = fd;
            return;
        }
        close(fd);
    }
}

ClusterPort::~ClusterPort() {
    if (lock_fd_ != -1) close(lock_fd_); // releases the lock
}

void StopGuard::Stop(pid_t pid) {
    // kill treats 0 and negative numbers as process groups or as every process it may signal, so a
    // pid of a server that never started must not reach it.
    if (pid <= 0) return;
    // Only processes that were really signalled are remembered; ResumeAll continues exactly those
    // not yet resumed.
    if (kill(pid, SIGSTOP) == 0) stopped_.insert(pid);
}

void StopGuard::Resume(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGCONT);
    stopped_.erase(pid);
}

void StopGuard::ResumeAll() {
    for (pid_t pid : stopped_) kill(pid, SIGCONT);
    stopped_.clear();
}

// Returns the raw wait status, to be decoded with the WIF macros, or -1 when the fork failed or
// the server outlived the bound and was killed. The config file is written in an inner block so
// that the stream is flushed and closed before the child can read it.
int RunServerToExit(const std::string &dir, int port, const std::vector<std::string> &config,
                    std::chrono::milliseconds bound) {
    std::string conf = dir + "/keldo.conf";
    {
        std::ofstream out(conf, std::ios::trunc);
        out << "port " << port << "\n";
        out << "bind 127.0.0.1\n";
        out << "dir " << dir << "\n";
        out << "logfile " << dir << "/keldo.log\n";
        for (const std::string &line : config) out << line << "\n";
    }
    std::string binary = KELDO_SERVER_PATH;
    std::vector<std::string> store = {binary, conf};
    std::vector<char *> argv;
    // These pointers lead into store, which must not change before execv. The array is built
    // before the fork, so the child need not allocate for it.
    for (std::string &a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string outPath = dir + "/stdout.log";
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == -1) return -1;
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that case.
        if (getppid() != parent) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in == -1 || out == -1) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Closes the two originals just duplicated and any other inherited descriptor, so the
        // server holds no sockets or lock files of the test.
        close_range(3, ~0U, 0);
        if (chdir(dir.c_str()) != 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Polls every 10 ms rather than blocking, so the deadline can be enforced. After the kill,
        // the blocking waitpid reaps the child and leaves no zombie.
        if (r == pid) return status;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---------------------------------------------------------------------------
// The fixture.

::testing::AssertionResult ClusterTest::StartNode(const std::vector<std::string> &extra, int node_timeout_ms,
                                                  int *index, bool bind_loopback) {
    // The port claim, the server and the context slot share one index across three containers, so
    // they are stored together and only after the node is fully up. On an early return the local
    // server is destroyed before the port claim, as it is declared later.
    auto port = std::make_unique<ClusterPort>();
    if (port->port() == 0) return ::testing::AssertionFailure() << "no free cluster port pair";
    ServerOptions options;
    options.port = port->port();
    options.bind_loopback = bind_loopback;
    options.config = {"cluster-enabled yes", "cluster-node-timeout " + std::to_string(node_timeout_ms),
                      "appendonly no", "save \"\""};
    options.config.insert(options.config.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ServerProcess>();
    ::testing::AssertionResult started = server->Start(options);
    if (!started) return started;
    // The client port accepts (into its backlog) before the bus listens.
    if (!WaitForPort(options.port + 10000, std::chrono::milliseconds(10000)))
        return ::testing::AssertionFailure() << "the bus port never accepted\n" << server->LogTail();
    ports_.push_back(std::move(port));
    servers_.push_back(std::move(server));
    contexts_.emplace_back();
    if (index) *index = (int)servers_.size() - 1;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ClusterTest::StartNodes(int n, const std::vector<std::string> &extra,
                                                   int node_timeout_ms) {
    for (int i = 0; i < n; i++) {
        ::testing::AssertionResult r = StartNode(extra, node_timeout_ms, nullptr);
        if (!r) return r;
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ClusterTest::Restart(int i) {
    // The old connection ends with the old process; dropping it makes Context open a new one on
    // next use.
    contexts_[i].reset();
    ::testing::AssertionResult r = servers_[i]->Restart();
    if (r && !WaitForPort(Port(i) + 10000, std::chrono::milliseconds(10000)))
        return ::testing::AssertionFailure() << "the bus port never accepted after the restart";
    return r;
}

// Connects on first use and keeps the connection. A failed attempt leaves the slot null, so the
// next call tries again.
ContextPtr &ClusterTest::Context(int i) {
    if (!contexts_[i]) contexts_[i] = ConnectContext(Port(i));
    return contexts_[i];
}

std::string ClusterTest::Run(int i, const std::vector<std::string> &args) {
    ContextPtr &c = Context(i);
    if (!c) return "(no connection)";
    ReplyPtr r = CommandArgv(c.get(), args);
    // After a failed command the connection cannot be used further, so it is dropped and the next
    // call reconnects.
    if (!r) contexts_[i].reset();
    return Show(r.get());
}

// Works like Run but gives the reply's plain bytes, without the type prefix or escaping, for
// parsing. An error reply therefore comes back as ordinary text.
std::string ClusterTest::Text(int i, const std::vector<std::string> &args) {
    ContextPtr &c = Context(i);
    if (!c) return "";
    ReplyPtr r = CommandArgv(c.get(), args);
    if (!r) contexts_[i].reset();
    return ReplyText(r.get());
}

long long ClusterTest::InfoNumber(int i, const std::string &field) {
    return InfoField(Text(i, {"CLUSTER", "INFO"}), field);
}

std::string ClusterTest::State(int i) {
    std::string info = Text(i, {"CLUSTER", "INFO"});
    // Searches without a leading CRLF, so the field is found even on the first line, where
    // InfoField would miss it.
    const std::string key = "cluster_state:";
    size_t p = info.find(key);
    if (p == std::string::npos) return "";
    size_t e = info.find("\r\n", p);
    return info.substr(p + key.size(), e - p - key.size());
}

std::string ClusterTest::MyId(int i) { return Text(i, {"CLUSTER", "MYID"}); }

std::string ClusterTest::FlagsOf(int i, const std::string &id) {
    std::istringstream nodes(Text(i, {"CLUSTER", "NODES"}));
    std::string line;
    while (std::getline(nodes, line)) {
        if (line.compare(0, id.size(), id) != 0) continue;
        std::istringstream fields(line);
        std::string name, addr, flags;
        // The flags are the third space-separated field of the line; an id that is not listed
        // gives an empty string.
        fields >> name >> addr >> flags;
        return flags;
    }
    return "";
}

std::string ClusterTest::DumpViews() {
    std::string out;
    for (int i = 0; i < Count(); i++) {
        out += "---- node " + std::to_string(i) + " (port " + std::to_string(Port(i)) + ") ----\n";
        if (!servers_[i]->running()) {
            out += "(not running)\n";
            continue;
        }
        int pid = servers_[i]->pid();
        // A process halted by SIGSTOP cannot answer, so querying it would only block until the
        // command time-out and add a failure.
        if (ProcessState(pid) == 'T') {
            out += "(stopped)\n";
            continue;
        }
        out += Text(i, {"CLUSTER", "NODES"});
        out += Text(i, {"CLUSTER", "INFO"});
    }
    return out;
}

::testing::AssertionResult ClusterTest::WaitUntil(const std::function<bool()> &pred, int bound_ms,
                                                  const char *what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(bound_ms);
    for (;;) {
        // The condition is tested before the clock, so it is checked at least once, even with a
        // bound of 0, and once more after the last sleep.
        if (pred()) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionFailure()
           << "timed out after " << bound_ms << " ms waiting for: " << what << "\n"
           << DumpViews();
}

void ClusterTest::AssignAndMeet(int masters) {
    const int slots = 16384;
    for (int m = 0; m < masters; m++) {
        // Multiplying before dividing spreads the remainder without gaps or overlaps: three
        // masters get 0-5460, 5461-10921 and 10922-16383.
        int first = slots * m / masters, last = slots * (m + 1) / masters - 1;
        std::vector<std::string> args = {"CLUSTER", "ADDSLOTS"};
        for (int s = first; s <= last; s++) args.push_back(std::to_string(s));
        EXPECT_EQ(Run(m, args), "+OK");
    }
    // Node 0 is introduced to each other node, including those beyond the masters, which own no
    // slots.
    for (int i = 1; i < Count(); i++)
        EXPECT_EQ(Run(0, {"CLUSTER", "MEET", "127.0.0.1", std::to_string(Port(i))}), "+OK");
}

void ClusterTest::TearDown() {
    // Stopped processes are continued first, since until then they act on no signal but SIGKILL.
    // Ports are released last, so another test cannot claim a pair while its server is still
    // alive.
    guard_.ResumeAll();
    contexts_.clear();
    for (auto &s : servers_) s->Cleanup();
    servers_.clear();
    ports_.clear();
}

} // namespace keldotest
