// Feeds a sentinel hostile INFO replies (from a fake master it monitors)
// and hostile hello messages (published to it directly), checks that it
// answers PING after each round, and that it restarts from the
// configuration it flushed. Not part of the test suite: built with
// -DKELDO_FUZZ=ON, run by hand against the asan build.
//
//   FUZZ_SECONDS=120 FUZZ_SEED=7 build/asan/sentinel_net_fuzz

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_random.h"
#include "support/client.h"
#include "support/fake_instance.h"
#include "support/files.h"
#include "support/server.h"

namespace {

using namespace fuzz;

// Runs a sentinel against random INFO replies and hello messages that mix well-formed fields with
// broken ones. Small generators return one field each; InfoText and Hello join them into messages,
// which the test gives to the fake master and publishes to the sentinel. They share one random
// source, so it is seeded before the first message is built. Regular restarts make the sentinel
// read back the configuration it kept under this input.
std::string Bytes(size_t n) {
    std::string s;
    for (size_t j = 0; j < n; j++) s += Below(3) ? (char)Below(256) : ",:= \r\n"[Below(6)];
    return s;
}

// Half the results are 0 to 69999, so some already exceed the largest port, 65535; the rest sit at
// or past integer limits, or are empty or not a number.
std::string Number() {
    static const char *kNumbers[] = {"0",
                                     "1",
                                     "-1",
                                     "",
                                     "65535",
                                     "65536",
                                     "99999999999999999999",
                                     "9223372036854775807",
                                     "-9223372036854775808",
                                     "18446744073709551615",
                                     "x"};
    if (Below(2)) return std::to_string(Below(70000));
    return kNumbers[Below(sizeof(kNumbers) / sizeof(kNumbers[0]))];
}

std::string Ip() {
    switch (Below(5)) {
        case 0: return "127.0.0.1";
        case 1: return "::1";
        case 2: return "";
        case 3: return Bytes(Below(70));
        default: return "10.0.0." + std::to_string(Below(300));
    }
}

// The well-formed id is one hex digit repeated 40 times, so there are just 16 of them and they
// soon recur under other addresses.
std::string RunId() { return Below(2) ? std::string(40, "0123456789abcdef"[Below(16)]) : Bytes(Below(60)); }

std::string InfoText(int master_port) {
    std::vector<std::string> lines = {"# Server", "run_id:" + RunId(), "# Replication"};
    lines.push_back(Below(2) ? "role:master" : "role:slave");
    // Up to three lines share the indexes 0 to 2, so duplicates occur, in either of two layouts.
    for (size_t j = Below(4); j > 0; j--) {
        if (Below(2))
            lines.push_back("slave" + std::to_string(Below(3)) + ":ip=" + Ip() + ",port=" + Number() +
                            ",state=online,offset=0,lag=0");
        else
            lines.push_back("slave" + std::to_string(Below(3)) + ":" + Ip() + "," + Number() + ",online");
    }
    lines.push_back("master_host:" + (Below(2) ? "127.0.0.1" : Ip()));
    lines.push_back("master_port:" + (Below(2) ? std::to_string(master_port) : Number()));
    lines.push_back("master_link_status:" + std::string(Below(2) ? "up" : "down"));
    lines.push_back("master_link_down_since_seconds:" + Number());
    lines.push_back("slave_priority:" + Number());
    lines.push_back("slave_repl_offset:" + Number());
    lines.push_back("replica_announced:" + Number());
    std::string text;
    for (auto &l : lines) {
        if (Below(6) == 0) continue;
        // One kept line in eight is cut to a prefix; the + 1 lets a 10-byte line keep anything
        // from 0 to 10 bytes.
        text += (Below(8) == 0 ? l.substr(0, Below(l.size() + 1)) : l) + "\r\n";
    }
    if (Below(5) == 0) text += Bytes(Below(100));
    return text;
}

std::string Hello(int master_port) {
    std::vector<std::string> f = {Below(2) ? "127.0.0.1" : Ip(),
                                  Below(2) ? std::to_string(20000 + Below(100)) : Number(),
                                  RunId(),
                                  Number(),
                                  Below(4) ? "mymaster" : Bytes(Below(10)),
                                  Below(2) ? "127.0.0.1" : Ip(),
                                  Below(2) ? std::to_string(master_port) : Number(),
                                  Number()};
    std::string h;
    // Usually all eight fields are sent. Otherwise n is 0 to 9: 3 stops after the run id, and 9
    // adds up to 4 random bytes as a field past the end of f.
    size_t n = Below(6) == 0 ? Below(10) : 8;
    for (size_t j = 0; j < n; j++) h += (j ? "," : "") + (j < f.size() ? f[j] : Bytes(Below(5)));
    return h;
}

TEST(SentinelNetFuzz, InfoAndHellos) {
    // Writing to a connection the sentinel has closed then returns an error instead of killing the
    // test.
    signal(SIGPIPE, SIG_IGN);
    SeedFromEnv();

    keldotest::FakeInstance fake;
    ASSERT_TRUE(fake.Start());
    fake.SetInfo(InfoText(fake.port()));
    keldotest::ServerProcess sentinel;
    keldotest::ServerOptions options;
    options.sentinel = true;
    options.config = {"sentinel monitor mymaster 127.0.0.1 " + std::to_string(fake.port()) + " 1",
                      "sentinel down-after-milliseconds mymaster 1000", "loglevel verbose"};
    ASSERT_TRUE(sentinel.Start(options));

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
    long rounds = 0;
    while (std::chrono::steady_clock::now() < until) {
        fake.SetInfo(InfoText(fake.port()));
        auto c = keldotest::ConnectContext(sentinel.port());
        ASSERT_TRUE(c);
        for (size_t j = Below(4); j > 0; j--)
            keldotest::CommandArgv(c.get(), {"PUBLISH", "__sentinel__:hello", Hello(fake.port())});
        std::this_thread::sleep_for(std::chrono::milliseconds(Below(150)));
        ASSERT_EQ(keldotest::Show(keldotest::CommandArgv(c.get(), {"PING"}).get()), "+PONG")
            << sentinel.LogTail();
        if (++rounds % 50 == 0) {
            ASSERT_TRUE(sentinel.Restart()) << keldotest::ReadFile(sentinel.path("keldo.conf"));
        }
    }
    printf("sentinel campaign: %ld rounds\n", rounds);
    // Covers the rounds since the last multiple of 50: after 120 rounds, the final 20.
    ASSERT_TRUE(sentinel.Restart()) << keldotest::ReadFile(sentinel.path("keldo.conf"));
    std::string out = keldotest::ReadFile(sentinel.path("stdout.log"));
    // A sanitizer report that does not stop the process would get past the PING checks, so the
    // output is searched too.
    EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 20000);
    EXPECT_EQ(out.find("runtime error"), std::string::npos) << out.substr(0, 20000);
}

} // namespace
