// Starting and stopping a keldo-server for an integration test.
#include "support/server.h"

#include "support/files.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <thread>

namespace keldotest {

namespace {

// Wait status stored when the child was reaped by someone else; no real wait
// status has this value.
constexpr int kStatusUnknown = -1;

#ifdef KELDO_TSAN_SUPPRESSIONS
// In the ThreadSanitizer build every server a test starts (they inherit the
// test process's environment) reports every race instead of stopping at the
// first, exits with status 66 when it reported anything, and accepts only
// the reports the suppressions file explains. Options already in the
// environment come after ours, so they win.
const bool tsanOptionsSet = [] {
    std::string opts = "halt_on_error=0 exitcode=66 second_deadlock_stack=1 suppressions=";
    opts += KELDO_TSAN_SUPPRESSIONS;
    if (const char *own = getenv("TSAN_OPTIONS")) opts += std::string(" ") + own;
    return setenv("TSAN_OPTIONS", opts.c_str(), 1) == 0;
}();
#endif

// A sanitizer's report in the server's output (stdout.log): a fork child's
// report does not change the server's exit status, and a report the runtime
// does not turn into a failing exit status is a failure all the same.
bool hasSanitizerReport(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::string line;
    while (std::getline(in, line))
        if (line.find("WARNING: ThreadSanitizer:") != std::string::npos) return true;
    return false;
}

std::string readTail(const std::string &file, size_t max_bytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "(no " + file + ")\n";
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    if (all.size() > max_bytes) all = "...\n" + all.substr(all.size() - max_bytes);
    return all;
}

// The inodes of the sockets process pid holds; false when its descriptors
// cannot be listed.
bool socketInodes(pid_t pid, std::set<unsigned long> *inodes) {
    std::string fddir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fddir.c_str());
    if (d == nullptr) return false;
    while (struct dirent *e = readdir(d)) {
        char target[64];
        ssize_t n = readlink((fddir + "/" + e->d_name).c_str(), target, sizeof(target) - 1);
        if (n <= 0) continue;
        target[n] = '\0';
        unsigned long inode;
        if (sscanf(target, "socket:[%lu]", &inode) == 1) inodes->insert(inode);
    }
    closedir(d);
    return true;
}

// True when process pid itself listens on TCP port `port`. Another test's
// server may hold the port (it was free when picked, and our server then
// failed to bind it): accepting connections alone would let the test talk
// to that server. Where the kernel tables cannot be read, accepting
// connections has to do.
bool listensOnPort(pid_t pid, int port) {
    std::set<unsigned long> inodes;
    if (!socketInodes(pid, &inodes)) return true;
    bool readable = false;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        if (!in) continue;
        readable = true;
        std::string line;
        std::getline(in, line); // header
        while (std::getline(in, line)) {
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            char local[128];
            unsigned int state;
            unsigned long inode;
            if (sscanf(line.c_str(), " %*d: %127s %*s %x %*s %*s %*s %*d %*d %lu", local, &state, &inode) !=
                3)
                continue;
            const char *colon = strrchr(local, ':');
            if (colon == nullptr) continue;
            if (state == 0x0A && strtol(colon + 1, nullptr, 16) == port && inodes.count(inode)) return true;
        }
    }
    return !readable;
}

} // namespace

int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return -1;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    int port = -1;
    if (bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

bool AcceptsConnections(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1) return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0;
    close(fd);
    return ok;
}

bool WaitForPort(int port, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (!AcceptsConnections(port)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
    std::vector<pid_t> out;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    long p;
    while (in >> p) out.push_back((pid_t)p);
    return out;
}

char ProcessState(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t at = stat.rfind(')'); // the command name may hold blanks
    return at == std::string::npos || at + 2 >= stat.size() ? 0 : stat[at + 2];
}

std::string DescribeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

ServerProcess::~ServerProcess() { Cleanup(); }

std::string ServerProcess::LogTail(size_t max_bytes) const {
    if (dir_.empty()) return "(no server directory)\n";
    return "---- " + path("keldo.log") + " ----\n" + readTail(path("keldo.log"), max_bytes) + "---- " +
           path("stdout.log") + " ----\n" + readTail(path("stdout.log"), max_bytes) + "----\n";
}

::testing::AssertionResult ServerProcess::Start(const ServerOptions &options) {
    if (running()) return ::testing::AssertionFailure() << "server already running (pid " << pid_ << ")";
    options_ = options;
    if (dir_.empty()) {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/keldo-test-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
            return ::testing::AssertionFailure() << "mkdtemp failed: " << strerror(errno);
        dir_ = buf.data();
    }
    // A port that was free may be taken by someone else before the server
    // binds it: a server that exits during start-up is tried again on
    // another port.
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    if (options_.port != 0) port_ = options_.port;
    bool keepPort = port_ != 0;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (options_.port != 0 && attempt > 0) break;
        if (!keepPort || attempt > 0) port_ = FreePort();
        bool endedEarly = false;
        // A sentinel restarted on its own port keeps the file it wrote.
        bool writeConfig = !(options_.sentinel && keepPort && attempt == 0 && FileExists(path("keldo.conf")));
        size_t outBefore = ReadFile(path("stdout.log")).size();
        result = StartOnce(&endedEarly, writeConfig);
        if (result || !endedEarly) break;
        // A kept file that does not load is the failure itself: a fresh
        // file on another port would hide it.
        if (!writeConfig && ReadFile(path("stdout.log")).find("FATAL CONFIG FILE ERROR", outBefore) != std::string::npos)
            break;
    }
    return result;
}

::testing::AssertionResult ServerProcess::StartOnce(bool *endedEarly, bool writeConfig) {
    std::string conf = path("keldo.conf");
    if (writeConfig) {
        std::ofstream out(conf, std::ios::trunc);
        out << "port " << port_ << "\n";
        if (options_.bind_loopback) out << "bind 127.0.0.1\n";
        out << "dir " << dir_ << "\n";
        out << "logfile " << path("keldo.log") << "\n";
        for (const std::string &line : options_.config) out << line << "\n";
        if (!out) return ::testing::AssertionFailure() << "cannot write " << conf;
    }
    // Everything the child needs is prepared before fork.
    std::vector<std::string> argvStore = {options_.binary, conf};
    if (options_.sentinel) argvStore.push_back("--sentinel");
    argvStore.insert(argvStore.end(), options_.args.begin(), options_.args.end());
    std::vector<char *> argv;
    for (std::string &a : argvStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string outPath = path("stdout.log");
    pid_t parent = getpid();
    // The test process's environment with the options' entries in place of
    // the same names.
    std::vector<std::string> envStore;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string &own : options_.env)
            if (own.substr(0, own.find('=')) == name) replaced = true;
        if (!replaced) envStore.push_back(entry);
    }
    envStore.insert(envStore.end(), options_.env.begin(), options_.env.end());
    std::vector<char *> envp;
    for (std::string &e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid == -1) return ::testing::AssertionFailure() << "fork failed: " << strerror(errno);
    if (pid == 0) {
        // The server must not outlive a test process that dies.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(126);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (in == -1 || out == -1) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        // Descriptors of the test process (listeners, clients) stay behind.
        close_range(3, ~0U, 0);
        if (chdir(dir_.c_str()) != 0) _exit(126);
        execve(argv[0], argv.data(), envp.data());
        const char msg[] = "exec of the server failed\n";
        ssize_t ignored = write(2, msg, sizeof(msg) - 1);
        (void)ignored;
        _exit(127);
    }
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
    for (;;) {
        int status;
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_ || (r == -1 && errno == ECHILD)) {
            pid_ = -1;
            *endedEarly = true;
            return ::testing::AssertionFailure()
                   << "server " << options_.binary << " ended during start-up ("
                   << (r == -1 ? std::string("reaped elsewhere") : DescribeWaitStatus(status)) << ")\n"
                   << LogTail();
        }
        if (AcceptsConnections(port_) && listensOnPort(pid_, port_)) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    int status = 0;
    kill(pid_, SIGKILL);
    WaitForExit(std::chrono::milliseconds(5000), &status);
    return ::testing::AssertionFailure() << "server did not accept connections on port " << port_
                                         << " within " << options_.start_timeout.count() << " ms (killed)\n"
                                         << LogTail();
}

::testing::AssertionResult ServerProcess::WaitForExit(std::chrono::milliseconds bound, int *status) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        pid_t r = waitpid(pid_, status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return ::testing::AssertionSuccess();
        }
        if (r == -1 && errno == ECHILD) {
            // Reaped elsewhere (SIGCHLD ignored, say): it is gone, but how it
            // ended is unknown, which must not pass for a clean exit.
            pid_ = -1;
            *status = kStatusUnknown;
            return ::testing::AssertionSuccess();
        }
        if (std::chrono::steady_clock::now() > deadline) return ::testing::AssertionFailure();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

::testing::AssertionResult ServerProcess::Stop() {
    if (!running()) return ::testing::AssertionFailure() << "server is not running";
    kill(pid_, SIGTERM);
    int status = 0;
    if (!WaitForExit(options_.stop_timeout, &status)) {
        kill(pid_, SIGKILL);
        WaitForExit(std::chrono::milliseconds(5000), &status);
        return ::testing::AssertionFailure() << "server did not exit within " << options_.stop_timeout.count()
                                             << " ms after SIGTERM (killed with SIGKILL)\n"
                                             << LogTail();
    }
    if (status == kStatusUnknown)
        return ::testing::AssertionFailure()
               << "server ended after SIGTERM, but its exit status could not be "
                  "read (it was reaped elsewhere)\n"
               << LogTail();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure()
               << "server ended with " << DescribeWaitStatus(status) << " after SIGTERM\n"
               << LogTail();
    if (hasSanitizerReport(path("stdout.log")))
        return ::testing::AssertionFailure() << "server reported a data race or another thread fault\n"
                                             << LogTail();
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult ServerProcess::Restart() {
    ::testing::AssertionResult stopped = Stop();
    if (!stopped) return stopped;
    return Start(options_);
}

int ServerProcess::KillAndWait(int sig, std::chrono::milliseconds bound) {
    if (!running()) return -1;
    kill(pid_, sig);
    int status = 0;
    if (!WaitForExit(bound, &status) || status == kStatusUnknown) return -1;
    return status;
}

void ServerProcess::Cleanup() {
    if (running()) {
        ::testing::AssertionResult stopped = Stop();
        if (!stopped) ADD_FAILURE() << stopped.message();
    } else if (!dir_.empty() && hasSanitizerReport(path("stdout.log"))) {
        // A server that a test killed or saw end may have reported a race
        // before it ended.
        ADD_FAILURE() << "server reported a data race or another thread fault\n" << LogTail();
    }
    if (!dir_.empty()) {
        if (getenv("KELDO_KEEP_TEST_DIR") != nullptr) {
            printf("keeping server directory %s\n", dir_.c_str());
        } else {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
        dir_.clear();
    }
    port_ = 0;
}

std::string TimingServerBinary() {
    namespace fs = std::filesystem;
    std::error_code ec;
    auto release = fs::last_write_time(KELDO_RELEASE_SERVER_PATH, ec);
    if (ec) return KELDO_SERVER_PATH;
    // Current: linked after every change of the server's sources and of the
    // interpreter's patches.
    for (const char *dir : {"/src", "/scripts/lib"}) {
        for (fs::recursive_directory_iterator it(std::string(KELDO_SOURCE_DIR) + dir, ec), end;
             !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            auto changed = it->last_write_time(fec);
            if (!fec && changed > release) return KELDO_SERVER_PATH;
        }
    }
    return ec ? KELDO_SERVER_PATH : KELDO_RELEASE_SERVER_PATH;
}

double CpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t end = stat.rfind(')'); // the command name may hold blanks
    if (end == std::string::npos) return -1;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields from the state (third) on: utime and stime are the 14th and 15th.
    for (int i = 3; i <= 15 && fields >> field; i++) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return (double)(utime + stime) / (double)sysconf(_SC_CLK_TCK);
}

long long WrittenBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string name;
    long long value;
    while (in >> name >> value)
        if (name == "wchar:") return value;
    return -1;
}

} // namespace keldotest
