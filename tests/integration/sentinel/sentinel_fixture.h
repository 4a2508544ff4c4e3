#pragma once
// Shared by the sentinel integration tests: a fixture that starts masters
// and sentinels (each in its own directory, stopped in reverse order at the
// end), bounded polling, and the flat KWP2 maps of SENTINEL replies.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/client.h"
#include "support/files.h"
#include "support/peer_listener.h"
#include "support/raw.h"
#include "support/server.h"
#include "support/wait.h"

namespace sentineltest {

using keldotest::Command;
using keldotest::ConnectContext;
using keldotest::ContextPtr;
using keldotest::ReadFile;
using keldotest::ReplyPtr;
using keldotest::ServerOptions;
using keldotest::ServerProcess;
using keldotest::Show;

// Polls pred every 50 ms until it holds or the bound passes.
inline bool WaitUntil(const std::function<bool()> &pred,
                      std::chrono::milliseconds bound = keldotest::kWaitBound) {
    return keldotest::WaitUntil(pred, bound, std::chrono::milliseconds(50));
}

using Fields = std::map<std::string, std::string>;

// A flat KWP2 map (an array of alternating keys and values) as a map.
inline Fields ToFields(const keldoReply *r) {
    Fields f;
    if (r == nullptr || r->type != KELDO_REPLY_ARRAY) return f;
    for (size_t i = 0; i + 1 < r->elements; i += 2)
        f[std::string(r->element[i]->str, r->element[i]->len)] =
            r->element[i + 1]->str ? std::string(r->element[i + 1]->str, r->element[i + 1]->len) : "";
    return f;
}

// An array of flat maps (SENTINEL MASTERS, REPLICAS, SENTINELS).
inline std::vector<Fields> ToFieldList(const keldoReply *r) {
    std::vector<Fields> list;
    if (r == nullptr || r->type != KELDO_REPLY_ARRAY) return list;
    for (size_t i = 0; i < r->elements; i++) list.push_back(ToFields(r->element[i]));
    return list;
}

// "sentinel monitor NAME 127.0.0.1 PORT QUORUM".
inline std::string MonitorLine(const std::string &name, int port, int quorum = 2) {
    return "sentinel monitor " + name + " 127.0.0.1 " + std::to_string(port) + " " + std::to_string(quorum);
}

class SentinelTest : public ::testing::Test {
protected:
    // A plain server (no snapshots) that sentinels can monitor.
    ServerProcess *StartMaster(const std::vector<std::string> &config = {}) {
        ServerOptions options;
        options.config = {"save \"\""};
        options.config.insert(options.config.end(), config.begin(), config.end());
        return Launch(options);
    }

    // A sentinel whose keldo.conf ends with these lines.
    ServerProcess *StartSentinel(const std::vector<std::string> &config) {
        ServerOptions options;
        options.sentinel = true;
        options.config = config;
        return Launch(options);
    }

    // The reply of a command on a new connection to the process.
    template <typename... Args> ReplyPtr Ask(ServerProcess *p, const char *format, Args... args) {
        ContextPtr c = ConnectContext(p->port());
        if (!c) return nullptr;
        return Command(c.get(), format, args...);
    }

    std::string Conf(ServerProcess *p) { return ReadFile(p->path("keldo.conf")); }

    void TearDown() override {
        for (auto it = procs_.rbegin(); it != procs_.rend(); ++it) (*it)->Cleanup();
        procs_.clear();
    }

private:
    ServerProcess *Launch(const ServerOptions &options) {
        auto p = std::make_unique<ServerProcess>();
        ::testing::AssertionResult started = p->Start(options);
        if (!started) {
            ADD_FAILURE() << started.message();
            return nullptr;
        }
        procs_.push_back(std::move(p));
        return procs_.back().get();
    }

    std::vector<std::unique_ptr<ServerProcess>> procs_;
};

} // namespace sentineltest
