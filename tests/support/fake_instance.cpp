// A scripted stand-in for a monitored server.
#include "support/fake_instance.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>

namespace keldotest {

namespace {

// Parses one multi-bulk request at the start of buf; returns the bytes it
// used, 0 when it is not complete yet, -1 when it is not a request.
long parseRequest(const std::string &buf, std::vector<std::string> *args) {
    if (buf.empty()) return 0;
    if (buf[0] != '*') return -1;
    size_t pos = buf.find("\r\n");
    if (pos == std::string::npos) return 0;
    long count = strtol(buf.c_str() + 1, nullptr, 10);
    if (count < 0 || count > 1024) return -1;
    size_t at = pos + 2;
    // A request that arrives in pieces is parsed again from its start, so arguments left by an
    // earlier, incomplete attempt are dropped here.
    args->clear();
    for (long i = 0; i < count; i++) {
        if (at >= buf.size()) return 0;
        if (buf[at] != '$') return -1;
        size_t end = buf.find("\r\n", at);
        if (end == std::string::npos) return 0;
        long len = strtol(buf.c_str() + at + 1, nullptr, 10);
        if (len < 0 || len > (1 << 20)) return -1;
        at = end + 2;
        // The argument and its CR LF must both have arrived before it is taken. For
        // "*1\r\n$4\r\nPING\r\n" the argument starts at 8, so 8 + 4 + 2 = 14 bytes are needed,
        // which is also the count returned.
        if (buf.size() < at + (size_t)len + 2) return 0;
        args->push_back(buf.substr(at, (size_t)len));
        at += (size_t)len + 2;
    }
    return (long)at;
}

std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

} // namespace

FakeInstance::~FakeInstance() {
    // The order matters: the flag lets Serve leave its loop, the join waits for that, and only
    // then is the listening socket closed, because Serve polls it until it ends.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ != -1) close(listen_fd_);
}

bool FakeInstance::Start() {
    // Close-on-exec keeps the socket out of programs the test process starts.
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ == -1) return false;
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    // The port in sa is still 0, so the kernel picks a free one at bind, and getsockname reads it
    // back for port_.
    if (bind(listen_fd_, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, (struct sockaddr *)&sa, &len) != 0)
        return false;
    port_ = ntohs(sa.sin_port);
    // Started last, so the thread finds listen_fd_ already set and listening.
    thread_ = std::thread([this] { Serve(); });
    return true;
}

void FakeInstance::SetInfo(const std::string &info) {
    std::lock_guard<std::mutex> lock(mu_);
    info_ = info;
}

std::vector<std::vector<std::string>> FakeInstance::Commands() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so the caller can walk it while Serve goes on appending.
    return commands_;
}

bool FakeInstance::WaitForCommand(const std::vector<std::string> &prefix, std::chrono::milliseconds bound) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    // Each round scans the whole history, so a command received before the call counts too. The
    // deadline is checked after the scan, so even a zero bound gets one look.
    for (;;) {
        for (const auto &cmd : Commands()) {
            if (cmd.size() < prefix.size()) continue;
            bool same = true;
            for (size_t i = 0; i < prefix.size() && same; i++)
                same = i == 0 ? strcasecmp(cmd[i].c_str(), prefix[i].c_str()) == 0 : cmd[i] == prefix[i];
            if (same) return true;
        }
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Runs on thread_ until stop_ is set. The clients map is local to this thread and needs no lock;
// only commands_ and info_ are shared with the test.
void FakeInstance::Serve() {
    std::map<int, std::string> clients; // descriptor -> unparsed input
    while (!stop_) {
        std::vector<struct pollfd> fds;
        fds.push_back({listen_fd_, POLLIN, 0});
        for (auto &kv : clients) fds.push_back({kv.first, POLLIN, 0});
        // The 50 ms limit makes the loop look at stop_ again even when no client sends anything.
        if (poll(fds.data(), fds.size(), 50) <= 0) continue;

        if (fds[0].revents & POLLIN) {
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            // The new client is not in fds yet, so its input is first read in the next round.
            if (fd != -1) clients[fd] = "";
        }
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int fd = fds[i].fd;
            char buf[16384];
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fd);
                clients.erase(fd);
                continue;
            }
            std::string &in = clients[fd];
            in.append(buf, (size_t)n);
            std::string out;
            std::vector<std::string> args;
            long used;
            // One read may bring several requests or only part of one. Complete ones are answered
            // in order into out, and an unfinished tail stays in the client's buffer.
            while ((used = parseRequest(in, &args)) > 0) {
                in.erase(0, (size_t)used);
                if (args.empty()) continue;
                std::string name = args[0];
                for (char &ch : name) ch = (char)toupper((unsigned char)ch);
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    commands_.push_back(args);
                    // INFO is answered under the lock because SetInfo may replace info_ at the
                    // same time; the chain below leaves it out so that it gets one reply.
                    if (name == "INFO") out += bulk(info_);
                }
                if (name == "PING") {
                    out += "+PONG\r\n";
                } else if (name == "SUBSCRIBE" && args.size() == 2) {
                    out += "*3\r\n" + bulk("subscribe") + bulk(args[1]) + ":1\r\n";
                } else if (name == "PUBLISH") {
                    out += ":0\r\n";
                } else if (name != "INFO") {
                    out += "+OK\r\n";
                }
            }
            // Without a valid request start the stream cannot be followed further, so the
            // connection is dropped, along with replies gathered in this round.
            if (used < 0) {
                close(fd);
                clients.erase(fd);
                continue;
            }
            if (!out.empty() && write(fd, out.data(), out.size()) < 0) {
                close(fd);
                clients.erase(fd);
            }
        }
    }
    for (auto &kv : clients) close(kv.first);
}

} // namespace keldotest
