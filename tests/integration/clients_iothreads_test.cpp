// Threaded I/O against a running server: many clients pipelining at once get
// every reply, in order, with threaded writes and with threaded reads.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

using keldotest::milliseconds;

class ClientsIOThreadsTest : public keldotest::ServerTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(ClientsIOThreadsTest, PipelinedClientsGetEveryReplyInOrder) {
    ASSERT_TRUE(StartServer({"save \"\"", "io-threads 4", std::string("io-threads-do-reads ") + GetParam()}));
    const int kClients = 8, kCommands = 1000;

    std::vector<std::unique_ptr<keldotest::RawConnection>> conns;
    for (int i = 0; i < kClients; i++) {
        conns.push_back(Raw());
        ASSERT_TRUE(conns.back());
    }
    // Every client sends its whole pipeline before any reply is read, so the
    // replies of many clients are pending in the same loop pass.
    std::vector<std::string> expected(kClients);
    for (int i = 0; i < kClients; i++) {
        std::string req;
        for (int j = 0; j < kCommands; j++) {
            std::string arg = "c" + std::to_string(i) + "-" + std::to_string(j);
            if (j % 2)
                req += "*2\r\n$4\r\nECHO\r\n$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
            else
                req += "ECHO " + arg + "\r\n";
            expected[i] += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
        }
        ASSERT_TRUE(conns[i]->Send(req));
    }
    std::vector<std::thread> readers;
    std::vector<std::string> got(kClients);
    for (int i = 0; i < kClients; i++) {
        readers.emplace_back([&, i] {
            std::string out;
            conns[i]->ReadExact(expected[i].size(), &out, milliseconds(20000));
            got[i] = out;
        });
    }
    for (auto &t : readers) t.join();
    for (int i = 0; i < kClients; i++) EXPECT_EQ(got[i], expected[i]) << "client " << i;

    // Several rounds with all clients active keep working (threads stopped
    // and started again between batches).
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < kClients; i++) ASSERT_TRUE(conns[i]->Send("PING\r\nECHO r" + std::to_string(round) + "\r\n"));
        std::string tail = "$" + std::to_string(1 + std::to_string(round).size()) + "\r\nr" + std::to_string(round) + "\r\n";
        for (int i = 0; i < kClients; i++) EXPECT_TRUE(conns[i]->Expect("+PONG\r\n" + tail));
    }

    // A protocol error parsed on an I/O thread still answers and closes.
    auto bad = Raw();
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->Send("*1\r\nx\r\n"));
    EXPECT_TRUE(bad->Expect("-ERR Protocol error: expected '$', got 'x'\r\n"));
    EXPECT_TRUE(bad->ExpectClosed());
}

INSTANTIATE_TEST_SUITE_P(Reads, ClientsIOThreadsTest, ::testing::Values("no", "yes"));

} // namespace
