#pragma once
// Helpers of the server integration tests: run the built keldo-server with
// bounded waits, inside a private temporary directory, on loopback only.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/server.h"

namespace servertest {

// Shared with the harness of the fixture-based tests.
using keldotest::AcceptsConnections;
using keldotest::FileExists;
using keldotest::FreePort;
using keldotest::ReadFile;
using keldotest::TempDir;
using keldotest::WaitForFileText;
using keldotest::WaitForPort;
using keldotest::WriteFile;

// A started server process: standard output and error go to files of the
// temporary directory; the working directory is that directory.
class ServerRun {
public:
    ServerRun(const TempDir &dir, std::vector<std::string> args, const std::string &stdin_text = "",
              const std::string &program = KELDO_SERVER_PATH)
        : out_(dir.file("stdout.log")), err_(dir.file("stderr.log")) {
        std::string in_path = dir.file("stdin.txt");
        WriteFile(in_path, stdin_text);
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(127);
            int in = open(in_path.c_str(), O_RDONLY);
            int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            std::vector<char *> argv;
            argv.push_back(const_cast<char *>(program.c_str()));
            for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            setenv("LC_ALL", "C", 1);
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
    }
    ~ServerRun() {
        if (pid_ > 0 && !exited()) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status_, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return ReadFile(out_); }
    std::string err() const { return ReadFile(err_); }

    // Waits until standard output contains the text; false after the limit.
    bool waitForOutput(const std::string &text, int timeout_ms = keldotest::kWaitBound.count()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < deadline) {
            if (out().find(text) != std::string::npos) return true;
            if (exited()) return out().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Waits for the process to end; the raw wait status, or -1 on time-out.
    int wait(int timeout_ms = keldotest::kWaitBound.count()) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!exited()) {
            if (std::chrono::steady_clock::now() >= deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }

    // Exit code when the process exited normally in time, else -1.
    int exitCode(int timeout_ms = keldotest::kWaitBound.count()) {
        int st = wait(timeout_ms);
        if (st == -1 || !WIFEXITED(st)) return -1;
        return WEXITSTATUS(st);
    }

private:
    // Reaps the process when it has ended; true once it has.
    bool exited() {
        int st;
        if (status_ == -1 && waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
        return status_ != -1;
    }

    std::string out_, err_;
    pid_t pid_ = -1;
    int status_ = -1; // the wait status once reaped (never -1)
};

// Splits text into lines without their newlines.
inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> res;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) res.push_back(line);
    return res;
}

} // namespace servertest
