#pragma once
// A scripted stand-in for a server that a sentinel monitors: it listens on a
// free loopback port, answers the commands a sentinel sends with canned
// replies and records every command it receives.
//
//   keldotest::FakeInstance fake;
//   ASSERT_TRUE(fake.Start());
//   fake.SetInfo("# Replication\r\nrole:master\r\nslave0:ip=127.0.0.1,port=7,state=online,offset=0,lag=0\r\n");
//   ... start a sentinel that monitors 127.0.0.1:fake.port() ...
//   EXPECT_TRUE(fake.WaitForCommand({"CLIENT", "SETNAME", "sentinel-..."}));
//
// Replies: PING +PONG; INFO the configured text as a bulk string; SUBSCRIBE
// the subscription confirmation; PUBLISH :0; everything else +OK. One
// thread serves every connection; the destructor stops it and closes them.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace keldotest {

class FakeInstance {
public:
    FakeInstance() = default;
    FakeInstance(const FakeInstance &) = delete;
    FakeInstance &operator=(const FakeInstance &) = delete;
    ~FakeInstance();

    // Binds a free loopback port and starts serving; false on failure.
    bool Start();
    int port() const { return port_; }

    // The text INFO replies with.
    void SetInfo(const std::string &info);
    // Every command received so far, in order, as argument vectors.
    std::vector<std::vector<std::string>> Commands();
    // Waits (bounded) until a command whose first arguments equal prefix
    // (the first compared ignoring case) has been received.
    bool WaitForCommand(const std::vector<std::string> &prefix,
                        std::chrono::milliseconds bound = std::chrono::milliseconds(10000));

private:
    void Serve();

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::string info_;
    std::vector<std::vector<std::string>> commands_;
};

} // namespace keldotest
