// Threaded I/O against a running server: many clients pipelining at once get
// every reply, in order, with threaded writes and with threaded reads.

#include <gtest/gtest.h>
#include <unistd.h>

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

    // Once the clients are quiet, the I/O threads wait for work instead of
    // spinning, whether the last batch stopped them or not: the whole server
    // uses little CPU (three spinning threads would use three CPUs).
    // Replies too big for one write leave every client to its write
    // handler, so the last batch handed to the threads is followed by
    // passes with nothing queued for writing.
    std::string big(300000, 'v');
    ASSERT_TRUE(conns[0]->Send("*3\r\n$3\r\nSET\r\n$3\r\nbig\r\n$300000\r\n" + big + "\r\n"));
    ASSERT_TRUE(conns[0]->Expect("+OK\r\n"));
    for (int attempt = 0; attempt < 3; attempt++) {
        for (int i = 0; i < kClients; i++) ASSERT_TRUE(conns[i]->Send("GET big\r\n"));
        for (int i = 0; i < kClients; i++)
            EXPECT_TRUE(conns[i]->Expect("$300000\r\n" + big + "\r\n", milliseconds(20000)));
        std::this_thread::sleep_for(milliseconds(100));
        double before = keldotest::CpuSeconds(server().pid());
        std::this_thread::sleep_for(milliseconds(500));
        double used = keldotest::CpuSeconds(server().pid()) - before;
        EXPECT_GE(before, 0.0);
        EXPECT_LT(used, 0.15) << "attempt " << attempt;
    }
}

// The byte and call counters stay exact while I/O threads serve the
// clients: the threads gather their figures apart and hand them over after
// each batch, and INFO (run between batches) sees every byte moved.
TEST_P(ClientsIOThreadsTest, NetworkCountersAddUpWhileThreadsServe) {
    ASSERT_TRUE(StartServer({"save \"\"", "io-threads 4", std::string("io-threads-do-reads ") + GetParam()}));
    const int kClients = 16, kCommands = 200;
    std::vector<std::unique_ptr<keldotest::RawConnection>> conns;
    for (int i = 0; i < kClients; i++) {
        conns.push_back(Raw());
        ASSERT_TRUE(conns.back());
    }
    auto info = Raw();
    ASSERT_TRUE(info);

    // INFO's own request is counted before it runs, its reply after.
    std::string header, body;
    auto stats = [&](size_t *request_bytes, size_t *reply_bytes) -> std::string {
        const std::string req = "INFO stats\r\n";
        if (!info->Send(req) || !info->ReadLine(&header) || header.size() < 3 || header[0] != '$') return "";
        if (!info->ReadExact(std::stoul(header.substr(1)) + 2, &body)) return "";
        *request_bytes = req.size();
        *reply_bytes = header.size() + body.size();
        return body;
    };
    size_t req0, reply0;
    std::string before = stats(&req0, &reply0);
    ASSERT_FALSE(before.empty());

    long long sent = 0, received = 0;
    const bool threaded_reads = std::string(GetParam()) == "yes";
    std::string after;
    size_t req1 = 0, reply1 = 0;
    // While the server sleeps every client sends its burst, so that all of
    // them are served in the same loop pass, by the threads.
    const std::string pause = "DEBUG SLEEP 0.2\r\n", ok = "+OK\r\n";
    for (int attempt = 0; attempt < 5; attempt++) {
        ASSERT_TRUE(info->Send(pause));
        sent += (long long)pause.size();
        std::vector<std::string> expected(kClients);
        for (int i = 0; i < kClients; i++) {
            std::string req;
            for (int j = 0; j < kCommands; j++) {
                std::string arg = "v" + std::to_string(attempt * kCommands + j) + std::string(i % 5, 'x');
                req += "*2\r\n$4\r\nECHO\r\n$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
                expected[i] += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
            }
            ASSERT_TRUE(conns[i]->Send(req));
            sent += (long long)req.size();
        }
        ASSERT_TRUE(info->Expect(ok));
        received += (long long)ok.size();
        for (int i = 0; i < kClients; i++) {
            ASSERT_TRUE(conns[i]->Expect(expected[i], milliseconds(20000))) << "client " << i;
            received += (long long)expected[i].size();
        }
        after = stats(&req1, &reply1);
        ASSERT_FALSE(after.empty());
        sent += (long long)req1;
        if (InfoField(after, "io_threaded_writes_processed") > 0 &&
            (!threaded_reads || InfoField(after, "io_threaded_reads_processed") > 0))
            break;
        received += (long long)reply1;
    }
    ASSERT_GT(InfoField(after, "io_threaded_writes_processed"), 0) << after;

    // Everything sent since the first snapshot, this INFO request included;
    // everything received, the first INFO reply included.
    EXPECT_EQ(InfoField(after, "total_net_input_bytes") - InfoField(before, "total_net_input_bytes"), sent)
        << after;
    EXPECT_EQ(InfoField(after, "total_net_output_bytes") - InfoField(before, "total_net_output_bytes"),
              received + (long long)reply0)
        << after;
    // Each client needed at least one read and one write per burst.
    EXPECT_GE(InfoField(after, "total_reads_processed") - InfoField(before, "total_reads_processed"),
              kClients);
    EXPECT_GE(InfoField(after, "total_writes_processed") - InfoField(before, "total_writes_processed"),
              kClients);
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
