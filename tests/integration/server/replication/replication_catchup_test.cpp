// A replica that took its master's stream in while a script ran past its
// time limit catches up in time proportional to the bytes once the script
// ends: it answers PING and honours SIGTERM meanwhile, and its own replica
// and backlog receive exactly the bytes it applied, in order, through
// transactions, scripts, database switches and big values in the stream.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::EncodeCommand;
using keldotest::InfoField;
using keldotest::Show;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

const char *kBusy = "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.";

// Bytes of master stream piled up behind the script: when every applied
// command moved the rest of the pending stream, minutes of catching up on
// the ASan build, with no PING answered meanwhile.
const size_t kStreamBytes = 20u << 20;

// Pipelined writes of at least `bytes` bytes: mostly plain SETs, with
// transactions, scripts that write (effects replicated as MULTI/EXEC), writes
// to another database and values big enough for the parser's zero-copy path
// mixed in.
std::string Writes(size_t bytes) {
    std::string out;
    const std::string big(40000, 'b');
    for (int i = 0; out.size() < bytes; i++) {
        std::string n = std::to_string(i), value = std::string(96, 'v') + n;
        if (i % 1000 == 999) {
            out += EncodeCommand({"SET", "big:" + n, big + n});
        } else if (i % 200 == 199) {
            out += EncodeCommand({"MULTI"}) + EncodeCommand({"INCR", "tx:count"}) +
                   EncodeCommand({"SET", "tx:" + n, value}) + EncodeCommand({"EXEC"});
        } else if (i % 500 == 499) {
            out +=
                EncodeCommand({"EVAL", "keldo.call('SET', KEYS[1], ARGV[1]) return keldo.call('INCR', 'sc')",
                               "1", "script:" + n, value});
        } else if (i % 300 == 299) {
            out += EncodeCommand({"SELECT", "1"}) + EncodeCommand({"SET", "db1:" + n, value}) +
                   EncodeCommand({"SELECT", "0"});
        } else {
            out += EncodeCommand({"SET", "key:" + n, value});
        }
    }
    return out;
}

class ReplicationCatchupTest : public keldotest::ServerTest {
protected:
    // The fixture's server is the master, replica_ its replica with a short
    // script time limit.
    void StartPair() {
        ASSERT_TRUE(StartServer({"save \"\"", "repl-backlog-size 64mb"}));
        keldotest::ServerOptions options;
        options.config = {"save \"\"", "repl-backlog-size 64mb", "lua-time-limit 100",
                          "replicaof 127.0.0.1 " + std::to_string(server().port())};
        ASSERT_TRUE(replica_.Start(options));
        m_ = Connect();
        r_ = keldotest::ConnectContext(replica_.port());
        ASSERT_TRUE(m_ && r_);
        ASSERT_TRUE(WaitLinkUp(r_));
    }
    void TearDown() override {
        // A test that stopped early may leave the script running, which
        // SIGTERM does not end.
        if (runner_ && replica_.running()) {
            keldotest::RawConnection kill;
            if (kill.Connect(replica_.port())) kill.Send(EncodeCommand({"SCRIPT", "KILL"}));
            kill.ReadAvailable(milliseconds(500));
        }
        m_.reset();
        r_.reset();
        sub_.Cleanup();
        replica_.Cleanup();
        ServerTest::TearDown();
    }

    static std::string Info(const keldotest::ContextPtr &c) {
        return keldotest::ReplyText(keldotest::Command(c.get(), "INFO replication"));
    }
    static bool WaitLinkUp(const keldotest::ContextPtr &c) {
        for (int i = 0; i < 400; i++) {
            if (keldotest::InfoText(Info(c), "master_link_status") == "up") return true;
            std::this_thread::sleep_for(milliseconds(25));
        }
        return false;
    }

    // Starts a read-only script that spins on the replica until killed, and
    // waits (bounded) until the replica answers BUSY.
    void StartBusyScript() {
        runner_ = std::make_unique<keldotest::RawConnection>();
        ASSERT_TRUE(runner_->Connect(replica_.port()));
        ASSERT_TRUE(runner_->Send(EncodeCommand({"EVAL", "while true do end", "0"})));
        for (int i = 0; i < 500; i++) {
            if (Show(keldotest::Command(r_.get(), "PING").get()) == kBusy) return;
            std::this_thread::sleep_for(milliseconds(10));
        }
        FAIL() << "the script never became busy";
    }

    // Sends the writes to the master in one pipeline (replies off), waits for
    // the master to have run them and for its replica link to be drained,
    // so that the stream lies in the busy replica. Returns the master's
    // offset after the writes.
    long long PileUpStream(size_t bytes) {
        keldotest::RawConnection writer;
        EXPECT_TRUE(writer.Connect(server().port()));
        std::string pipeline = EncodeCommand({"CLIENT", "REPLY", "OFF"}) + Writes(bytes) +
                               EncodeCommand({"CLIENT", "REPLY", "ON"});
        EXPECT_TRUE(writer.Send(pipeline, milliseconds(120000)));
        EXPECT_TRUE(writer.Expect("+OK\r\n", milliseconds(120000)));
        long long end = InfoField(Info(m_), "master_repl_offset");
        for (int i = 0; i < 1200; i++) {
            std::string list = keldotest::ReplyText(Cmd(m_, "CLIENT LIST TYPE replica"));
            if (list.find(" omem=0 ") != std::string::npos) break;
            std::this_thread::sleep_for(milliseconds(25));
        }
        return end;
    }

    // SCRIPT KILL on the replica; the script's caller gets the kill error.
    void KillScript() {
        EXPECT_EQ(Show(keldotest::Command(r_.get(), "SCRIPT KILL").get()), "+OK");
        std::string line;
        EXPECT_TRUE(runner_->ReadLine(&line, milliseconds(10000)));
        EXPECT_NE(line.find("Script killed by user with SCRIPT KILL"), std::string::npos) << line;
    }

    // The stream bytes [from, to] that a server serves from its backlog to a
    // partial resynchronisation asking for them.
    static std::string Backlog(int port, const std::string &replid, long long from, long long to) {
        keldotest::RawConnection raw;
        std::string line, bytes;
        EXPECT_TRUE(raw.Connect(port));
        EXPECT_TRUE(raw.Send(EncodeCommand({"PSYNC", replid, std::to_string(from)})));
        EXPECT_TRUE(raw.ReadLine(&line));
        EXPECT_EQ(line, "+CONTINUE\r\n");
        EXPECT_TRUE(raw.ReadExact((size_t)(to - from + 1), &bytes, milliseconds(60000)));
        return bytes;
    }

    keldotest::ServerProcess replica_, sub_;
    keldotest::ContextPtr m_, r_;
    std::unique_ptr<keldotest::RawConnection> runner_;
};

TEST_F(ReplicationCatchupTest, StreamTakenInDuringABusyScriptIsAppliedWhileThePingsAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    keldotest::ServerOptions options;
    options.config = {"save \"\"", "replicaof 127.0.0.1 " + std::to_string(replica_.port())};
    ASSERT_TRUE(sub_.Start(options));
    keldotest::ContextPtr s = keldotest::ConnectContext(sub_.port());
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitLinkUp(s));

    long long start = InfoField(Info(m_), "master_repl_offset");
    ASSERT_NO_FATAL_FAILURE(StartBusyScript());
    long long end = PileUpStream(kStreamBytes);
    ASSERT_GT(end - start, (long long)kStreamBytes / 2);
    KillScript();

    // Catching up: every sampled PING is answered promptly, and the whole
    // stream is applied within a generous bound.
    Clock::time_point killed = Clock::now();
    milliseconds slowest(0);
    int samples = 0;
    while (InfoField(Info(r_), "slave_repl_offset") < end) {
        ASSERT_LT(Clock::now() - killed, std::chrono::seconds(60)) << "not caught up";
        Clock::time_point t = Clock::now();
        ASSERT_EQ(Show(keldotest::Command(r_.get(), "PING").get()), "+PONG");
        milliseconds took = std::chrono::duration_cast<milliseconds>(Clock::now() - t);
        if (took > slowest) slowest = took;
        samples++;
        std::this_thread::sleep_for(milliseconds(20));
    }
    EXPECT_LT(slowest, milliseconds(1000)) << samples << " PINGs while catching up";

    // The same offset on the chain, the same data on all three servers.
    for (int i = 0; i < 400; i++) {
        if (InfoField(Info(s), "slave_repl_offset") == InfoField(Info(r_), "master_repl_offset")) break;
        std::this_thread::sleep_for(milliseconds(25));
    }
    EXPECT_EQ(InfoField(Info(s), "slave_repl_offset"), InfoField(Info(r_), "master_repl_offset"));
    std::string digest = Show(Cmd(m_, "DEBUG DIGEST").get());
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "DEBUG DIGEST").get()), digest);
    EXPECT_EQ(Show(keldotest::Command(s.get(), "DEBUG DIGEST").get()), digest);
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "GET tx:count").get()), Show(Cmd(m_, "GET tx:count").get()));
    EXPECT_EQ(Show(keldotest::Command(s.get(), "DBSIZE").get()), Show(Cmd(m_, "DBSIZE").get()));

    // The replica's backlog holds the master's stream byte for byte.
    std::string replid = keldotest::InfoText(Info(m_), "master_replid");
    EXPECT_EQ(keldotest::InfoText(Info(r_), "master_replid"), replid);
    std::string ours = Backlog(server().port(), replid, start + 1, end);
    std::string theirs = Backlog(replica_.port(), replid, start + 1, end);
    EXPECT_EQ(ours.size(), theirs.size());
    EXPECT_TRUE(ours == theirs) << "the replica's backlog differs from the master's stream";
}

TEST_F(ReplicationCatchupTest, SigtermEndsAReplicaThatIsCatchingUp) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    ASSERT_NO_FATAL_FAILURE(StartBusyScript());
    long long end = PileUpStream(kStreamBytes);
    KillScript();
    // Answering, and still catching up: SIGTERM ends it at once.
    long long applied = InfoField(Info(r_), "slave_repl_offset");
    EXPECT_GT(applied, 0);
    EXPECT_LT(applied, end);
    r_.reset();
    Clock::time_point t = Clock::now();
    EXPECT_TRUE(replica_.Stop());
    EXPECT_LT(Clock::now() - t, std::chrono::seconds(5));
}

} // namespace
