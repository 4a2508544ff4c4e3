// Threaded I/O against a running server: many clients pipelining at once get
// every reply, in order, with threaded writes and with threaded reads.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/server_run.h"
#include "support/fixture.h"

namespace {

using keldotest::milliseconds;

// The text of one INFO section, read over a raw connection.
std::string infoSection(keldotest::RawConnection &conn, const std::string &section) {
    if (!conn.Send("INFO " + section + "\r\n")) return "";
    std::string header, body;
    if (!conn.ReadLine(&header) || header.empty() || header[0] != '$') return "";
    if (!conn.ReadExact(std::stoul(header.substr(1)) + 2, &body)) return "";
    return body;
}

using keldotest::InfoField;

class ClientsIOThreadsTest : public keldotest::ServerTest,
                             public ::testing::WithParamInterface<const char *> {};

TEST_P(ClientsIOThreadsTest, PipelinedClientsGetEveryReplyInOrder) {
    ASSERT_TRUE(StartServer({"save \"\"", "io-threads 4", std::string("io-threads-do-reads ") + GetParam()}));
    const int kClients = 24, kCommands = 400; // well above the 8 pending clients that wake the threads

    std::vector<std::unique_ptr<keldotest::RawConnection>> conns;
    for (int i = 0; i < kClients; i++) {
        conns.push_back(Raw());
        ASSERT_TRUE(conns.back());
    }
    // Every client sends its whole pipeline before any reply is read, so the
    // replies of many clients are pending in the same loop pass. On a loaded
    // machine the server may still see the clients one at a time, so the
    // burst is repeated (a bounded number of times) until the threads took
    // part; every burst must be answered in full and in order.
    auto burst = [&](int attempt) {
        std::vector<std::string> expected(kClients);
        for (int i = 0; i < kClients; i++) {
            std::string req;
            for (int j = 0; j < kCommands; j++) {
                std::string arg =
                    "c" + std::to_string(i) + "-" + std::to_string(j) + "-" + std::to_string(attempt);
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
    };
    const bool threaded_reads = std::string(GetParam()) == "yes";
    for (int attempt = 0; attempt < 20; attempt++) {
        burst(attempt);
        if (HasFatalFailure() || HasFailure()) return;
        std::string stats = infoSection(*conns[0], "stats");
        if (InfoField(stats, "io_threaded_writes_processed") > 0 &&
            (!threaded_reads || InfoField(stats, "io_threaded_reads_processed") > 0))
            break;
    }

    // Several rounds with all clients active keep working (threads stopped
    // and started again between batches).
    for (int round = 0; round < 20; round++) {
        for (int i = 0; i < kClients; i++)
            ASSERT_TRUE(conns[i]->Send("PING\r\nECHO r" + std::to_string(round) + "\r\n"));
        std::string tail =
            "$" + std::to_string(1 + std::to_string(round).size()) + "\r\nr" + std::to_string(round) + "\r\n";
        for (int i = 0; i < kClients; i++) EXPECT_TRUE(conns[i]->Expect("+PONG\r\n" + tail));
    }

    // The threads did take part: batches were handed to them.
    std::string stats = infoSection(*conns[0], "stats");
    EXPECT_GT(InfoField(stats, "io_threaded_writes_processed"), 0) << stats;
    if (threaded_reads)
        EXPECT_GT(InfoField(stats, "io_threaded_reads_processed"), 0) << stats;
    else
        EXPECT_EQ(InfoField(stats, "io_threaded_reads_processed"), 0) << stats;
    long long errors_before = InfoField(stats, "total_error_replies");

    // A protocol error parsed on an I/O thread still answers and closes, and
    // is counted once with its error code.
    auto bad = Raw();
    ASSERT_TRUE(bad);
    ASSERT_TRUE(bad->Send("*1\r\nx\r\n"));
    EXPECT_TRUE(bad->Expect("-ERR Protocol error: expected '$', got 'x'\r\n"));
    EXPECT_TRUE(bad->ExpectClosed());
    stats = infoSection(*conns[0], "stats");
    EXPECT_EQ(InfoField(stats, "total_error_replies"), errors_before + 1) << stats;
    std::string errorstats = infoSection(*conns[0], "errorstats");
    EXPECT_NE(errorstats.find("errorstat_ERR:count="), std::string::npos) << errorstats;
}

// More I/O threads than the 128 allowed stop the server at start with
// status 1 (the option's range check refuses the value).
TEST(ClientsIOThreadsLimitTest, MoreThan128ThreadsStopTheServerAtStart) {
    servertest::TempDir dir;
    servertest::ServerRun run(
        dir, {"--port", std::to_string(servertest::FreePort()), "--save", "", "--io-threads", "129"});
    EXPECT_EQ(run.exitCode(), 1);
    EXPECT_NE((run.out() + run.err()).find("io-threads"), std::string::npos) << run.out() << run.err();
}

INSTANTIATE_TEST_SUITE_P(Reads, ClientsIOThreadsTest, ::testing::Values("no", "yes"));

} // namespace
