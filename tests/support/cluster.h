#pragma once
// Cluster-mode test support: reserved port pairs, a guard for stopped
// processes, bounded waits that dump every node's view, and a fixture that
// runs several nodes.
//
//   class ThreeMasters : public keldotest::ClusterTest {};
//   TEST_F(ThreeMasters, Join) {
//       ASSERT_TRUE(StartNodes(3));
//       Run(0, {"CLUSTER", "MEET", "127.0.0.1", std::to_string(Port(1))});
//       ASSERT_TRUE(WaitUntil([&] { return KnownNodes(1) == 2; }, "node 1 learns node 0"));
//   }
//
// Cluster mode needs the client port P and the bus port P + 10000 and
// refuses P above 55535, so ports come from 10000..22767 and are held by a
// lock file per port (in cluster-ports/ beside the server under test) for the test's life:
// parallel tests never share one.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/files.h"
#include "support/server.h"

namespace keldotest {

class ClusterPort {
public:
    // Reserves a port; port() is 0 when none could be found.
    ClusterPort();
    ~ClusterPort();
    ClusterPort(const ClusterPort &) = delete;
    ClusterPort &operator=(const ClusterPort &) = delete;
    int port() const { return port_; }

private:
    int port_ = 0;
    int lock_fd_ = -1;
};

// Sends SIGSTOP to processes and SIGCONT to every one still stopped when it
// goes away, so that teardown never waits on a frozen server.
class StopGuard {
public:
    StopGuard() = default;
    StopGuard(const StopGuard &) = delete;
    StopGuard &operator=(const StopGuard &) = delete;
    ~StopGuard() { ResumeAll(); }
    void Stop(pid_t pid);
    void Resume(pid_t pid);
    void ResumeAll();

private:
    std::set<pid_t> stopped_;
};

// Runs keldo-server in dir with a configuration file of these lines (and
// port/dir/logfile lines first) until it exits; returns its wait status, or
// -1 when it ran past the bound (it is killed then). The log is dir/keldo.log.
int RunServerToExit(const std::string &dir, int port, const std::vector<std::string> &config,
                    std::chrono::milliseconds bound = kWaitBound);

class ClusterTest : public ::testing::Test {
protected:
    // Starts n cluster nodes with these timeouts and extra lines.
    ::testing::AssertionResult StartNodes(int n, const std::vector<std::string> &extra = {},
                                          int node_timeout_ms = 800);
    // Starts one more node; its index is returned through *index.
    ::testing::AssertionResult StartNode(const std::vector<std::string> &extra, int node_timeout_ms,
                                         int *index, bool bind_loopback = true);
    int Port(int i) const { return ports_[i]->port(); }
    ServerProcess &Server(int i) { return *servers_[i]; }
    // Restarts node i (same port, directory and options).
    ::testing::AssertionResult Restart(int i);
    int Count() const { return (int)servers_.size(); }

    // A command on node i; the reply as Show renders it / its text.
    std::string Run(int i, const std::vector<std::string> &args);
    std::string Text(int i, const std::vector<std::string> &args);
    // The field of CLUSTER INFO (-1 when missing) and the state text.
    long long InfoNumber(int i, const std::string &field);
    std::string State(int i);
    std::string MyId(int i);
    // The flags field of node id in node i's CLUSTER NODES ("" when absent).
    std::string FlagsOf(int i, const std::string &id);

    // Polls until pred holds, every 50 ms, at most bound_ms; on time-out
    // the failure carries every node's CLUSTER NODES and CLUSTER INFO.
    ::testing::AssertionResult WaitUntil(const std::function<bool()> &pred, int bound_ms, const char *what);
    // The same with the generous bound of every wait.
    ::testing::AssertionResult WaitUntil(const std::function<bool()> &pred, const char *what) {
        return WaitUntil(pred, (int)kWaitBound.count(), what);
    }
    std::string DumpViews();

    // Assigns the 16384 slots to the first n nodes in even ranges and joins
    // every node to node 0 with MEET.
    void AssignAndMeet(int masters);

    void TearDown() override;

    StopGuard guard_;

private:
    ContextPtr &Context(int i);
    std::vector<std::unique_ptr<ClusterPort>> ports_;
    std::vector<std::unique_ptr<ServerProcess>> servers_;
    std::vector<ContextPtr> contexts_;
};

} // namespace keldotest
