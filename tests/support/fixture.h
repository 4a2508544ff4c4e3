#pragma once
// A GoogleTest fixture for server integration tests.
//
//   class StringsTest : public keldotest::ServerTest {};
//
//   TEST_F(StringsTest, SetThenGet) {
//       ASSERT_TRUE(StartServer({"appendonly no"}));
//       auto c = Connect();                       // KWP2 context
//       EXPECT_EQ(Show(Cmd(c, "SET %s %s", "k", "v").get()), "+OK");
//       auto raw = Raw();                          // byte-exact connection
//       ASSERT_TRUE(raw->Send("*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"));
//       EXPECT_TRUE(raw->Expect("$1\r\nv\r\n"));
//   }
//
// TearDown stops the server with SIGTERM and fails the test unless it exits
// 0 in time; the directory is then removed.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/client.h"
#include "support/raw.h"
#include "support/server.h"
#include "support/wait.h"

namespace keldotest {

class ServerTest : public ::testing::Test {
protected:
    // Starts the server with these configuration lines (see server.h).
    ::testing::AssertionResult StartServer(const std::vector<std::string> &config = {}) {
        ServerOptions options;
        options.config = config;
        return server_.Start(options);
    }
    ::testing::AssertionResult StartServer(const ServerOptions &options) { return server_.Start(options); }

    ServerProcess &server() { return server_; }

    // A blocking context (protocol 2, or 3 after HELLO 3); null on failure
    // (the failure is already reported).
    ContextPtr Connect(int protocol = 2) { return ConnectContext(server_.port(), protocol); }

    // A connected raw connection; null on failure (reported).
    std::unique_ptr<RawConnection> Raw() {
        auto raw = std::make_unique<RawConnection>();
        ::testing::AssertionResult connected = raw->Connect(server_.port());
        if (!connected) {
            ADD_FAILURE() << connected.message();
            return nullptr;
        }
        return raw;
    }

    // Connects *c and waits (bounded) until the server has loaded its files
    // (PING answered without -LOADING); the failure says which step failed.
    ::testing::AssertionResult ConnectLoaded(ContextPtr *c) {
        *c = Connect();
        if (!*c) return ::testing::AssertionFailure() << "no connection";
        if (!WaitLoaded(c->get())) return ::testing::AssertionFailure() << "still loading";
        return ::testing::AssertionSuccess();
    }
    // Starts the server (again, in the same directory and on the same port,
    // after a stop) and then ConnectLoaded(c).
    ::testing::AssertionResult StartLoaded(const ServerOptions &options, ContextPtr *c) {
        ::testing::AssertionResult started = server_.Start(options);
        if (!started) return started;
        return ConnectLoaded(c);
    }

    // Command on a context held in a ContextPtr.
    template <typename... Args> ReplyPtr Cmd(const ContextPtr &c, const char *format, Args... args) {
        if (!c) {
            ADD_FAILURE() << "no context";
            return nullptr;
        }
        return Command(c.get(), format, args...);
    }

    void TearDown() override { server_.Cleanup(); }

private:
    ServerProcess server_;
};

// A server with the default configuration and one context on it for the
// whole test, for tests that are mostly tables of commands and replies:
//
//   class StringsTest : public keldotest::ConnectedServerTest {};
//
//   TEST_F(StringsTest, Counters) {
//       Check({
//           {{"INCR", "n"}, ":1"},
//           {{"INCRBY", "n", "x"}, "-ERR value is not an integer or out of range"},
//       });
//       EXPECT_EQ(Run({"GET", "n"}), "\"1\"");
//   }
class ConnectedServerTest : public ServerTest {
protected:
    // A command as separate arguments and its reply as Show renders it.
    struct Case {
        std::vector<std::string> args;
        std::string reply;
    };

    void SetUp() override {
        ASSERT_TRUE(StartServer());
        c_ = Connect();
        ASSERT_TRUE(c_);
    }
    void TearDown() override {
        c_.reset();
        ServerTest::TearDown();
    }

    // The reply of a command given as separate arguments, as text.
    std::string Run(const std::vector<std::string> &args) { return Show(CommandArgv(c_.get(), args).get()); }
    // Runs the commands in order; each reply must be the expected text.
    void Check(const std::vector<Case> &cases) {
        for (const Case &k : cases) {
            std::string cmd;
            for (auto &a : k.args) cmd += a + " ";
            EXPECT_EQ(Run(k.args), k.reply) << "command: " << cmd;
        }
    }

    ContextPtr c_;
};

} // namespace keldotest
