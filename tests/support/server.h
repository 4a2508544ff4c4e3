#pragma once
// Starting and stopping a keldo-server for an integration test.
//
// Each ServerProcess runs one server in a fresh temporary directory, on a
// free loopback port, with a configuration file written by the harness:
//
//   port <free port>
//   bind 127.0.0.1          (unless bind_loopback is false)
//   dir <temp dir>
//   logfile <temp dir>/keldo.log
//   <the test's own lines, in order>
//
// The file is <temp dir>/keldo.conf and is passed as the first argument,
// followed by ServerOptions::args. The server's standard output and error
// (where sanitizer reports go) are captured in <temp dir>/stdout.log. Stop()
// sends SIGTERM and requires exit status 0 within a bound (then SIGKILL);
// every failure message carries the tail of both logs. The destructor stops a
// running server (a bad exit fails the test) and removes the directory (kept
// when the environment variable KELDO_KEEP_TEST_DIR is set).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/wait.h"

namespace keldotest {

struct ServerOptions {
    // Configuration lines appended after the harness's own lines.
    std::vector<std::string> config;
    // Extra command-line arguments after the configuration file.
    std::vector<std::string> args;
    // Runs the executable in sentinel mode ("--sentinel" after the
    // configuration file). A sentinel keeps its state in keldo.conf, so
    // Restart() leaves the file as the sentinel last wrote it.
    bool sentinel = false;
    // The executable (the build's keldo-server by default).
    std::string binary = KELDO_SERVER_PATH;
    // How long the server may take to accept connections.
    std::chrono::milliseconds start_timeout = kWaitBound;
    // How long the server may take to exit after SIGTERM.
    std::chrono::milliseconds stop_timeout = kWaitBound;
    // A fixed client port (0: a free port picked by the harness). A server
    // on a fixed port is not retried on another one.
    int port = 0;
    // Without it the harness writes no "bind 127.0.0.1" line (the server
    // then listens on every address).
    bool bind_loopback = true;
    // "NAME=value" entries for the server's environment, in place of the
    // test process's values of the same names.
    std::vector<std::string> env;
};

class ServerProcess {
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess();

    // Creates the directory (first start only), writes keldo.conf, starts the
    // server and waits until it accepts connections on its port.
    ::testing::AssertionResult Start(const ServerOptions &options = {});
    // SIGTERM, then a bounded wait; success only for exit status 0. A server
    // still running after the bound is killed with SIGKILL (a failure).
    ::testing::AssertionResult Stop();
    // Stop, then Start again with the same options, directory and port.
    ::testing::AssertionResult Restart();
    // Sends a signal and waits (bounded) for the process to end; returns its
    // wait status, or -1 when it did not end (or its status could not be
    // read). For crash and kill tests.
    int KillAndWait(int sig, std::chrono::milliseconds bound = kWaitBound);
    // Stops a running server (reporting a bad exit as a test failure) and
    // removes the directory.
    void Cleanup();

    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    const std::string &dir() const { return dir_; }
    // Path of a file in the server's directory.
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // The tail of keldo.log and stdout.log, for failure messages.
    std::string LogTail(size_t max_bytes = 16384) const;

private:
    ::testing::AssertionResult StartOnce(bool *endedEarly, bool writeConfig);
    ::testing::AssertionResult WaitForExit(std::chrono::milliseconds bound, int *status);

    ServerOptions options_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// A loopback port that was free a moment ago.
int FreePort();
// True when something accepts TCP connections on 127.0.0.1:port.
bool AcceptsConnections(int port);
// Waits, bounded, until something accepts TCP connections on
// 127.0.0.1:port; false when nothing did in time.
bool WaitForPort(int port, std::chrono::milliseconds bound = kWaitBound);
// The pids of the direct children of a process (empty when it has none or
// is gone).
std::vector<pid_t> ChildrenOf(pid_t pid);
// The state letter of a process as /proc shows it ('R', 'S', 'T' when
// stopped, 'Z' for a zombie...), 0 when it is gone.
char ProcessState(pid_t pid);
// Describes a wait status ("exit status 3", "killed by signal 11").
std::string DescribeWaitStatus(int status);
// The executable for tests that measure time: the release build's server of
// this checkout when it was linked after the last change of the server's
// sources and patches (a stale one would test old code), else this build's.
std::string TimingServerBinary();
// User plus system CPU time of a live process, in seconds (-1 when it cannot
// be read): the cost of work to compare with another's measured in the same
// run, which unlike the time on the clock does not grow with the machine's
// load.
double CpuSeconds(pid_t pid);
// Bytes a live process has written so far, to files and sockets alike (-1
// when it cannot be read): a cost that grows with the work done, not with
// the time it took.
long long WrittenBytes(pid_t pid);

} // namespace keldotest
