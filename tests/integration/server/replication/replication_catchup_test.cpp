// A replica that took its master's stream in while a script ran past its
// time limit catches up in time proportional to the bytes once the script
// ends (its CPU time for it is of the order of the master's for running the
// same writes): it answers PING and honours SIGTERM meanwhile, and its own
// replica and backlog receive exactly the bytes it applied, in order,
// through transactions, scripts, database switches and big values in the
// stream.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::EncodeCommand;
using keldotest::InfoField;
using keldotest::Show;
using std::chrono::milliseconds;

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
    // The options of the servers of these tests: tens of megabytes of data
    // to digest, and to go through at exit; a link to a replica that keeps
    // still while its script runs, however long piling up the stream takes.
    static keldotest::ServerOptions Options(const std::vector<std::string> &config) {
        keldotest::ServerOptions options;
        options.config = {"save \"\"", "repl-backlog-size 64mb", "repl-timeout 3600"};
        options.config.insert(options.config.end(), config.begin(), config.end());
        options.stop_timeout = keldotest::kBulkTimeout;
        return options;
    }
    static keldotest::ContextPtr ContextOn(int port) {
        return keldotest::ConnectContext(port, 2, keldotest::kBulkTimeout);
    }

    // The fixture's server is the master, replica_ its replica with a short
    // script time limit.
    void StartPair() {
        ASSERT_TRUE(StartServer(Options({})));
        ASSERT_TRUE(replica_.Start(
            Options({"lua-time-limit 100", "replicaof 127.0.0.1 " + std::to_string(server().port())})));
        m_ = ContextOn(server().port());
        r_ = ContextOn(replica_.port());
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
        return keldotest::WaitUntil(
            [&] { return keldotest::InfoText(Info(c), "master_link_status") == "up"; });
    }

    // Starts a read-only script that spins on the replica until killed, and
    // waits (bounded) until the replica answers BUSY.
    void StartBusyScript() {
        runner_ = std::make_unique<keldotest::RawConnection>();
        ASSERT_TRUE(runner_->Connect(replica_.port()));
        ASSERT_TRUE(runner_->Send(EncodeCommand({"EVAL", "while true do end", "0"})));
        ASSERT_TRUE(keldotest::WaitUntil([&] {
            return Show(keldotest::Command(r_.get(), "PING").get()) == kBusy;
        })) << "the script never became busy";
    }

    // Sends the writes to the master in one pipeline (replies off), waits for
    // the master to have run them and for its replica link to be drained,
    // so that the stream lies in the busy replica. Returns the master's
    // offset after the writes; its CPU seconds for them go to *cost.
    long long PileUpStream(size_t bytes, double *cost = nullptr) {
        keldotest::RawConnection writer;
        EXPECT_TRUE(writer.Connect(server().port()));
        std::string pipeline = EncodeCommand({"CLIENT", "REPLY", "OFF"}) + Writes(bytes) +
                               EncodeCommand({"CLIENT", "REPLY", "ON"});
        double before = keldotest::CpuSeconds(server().pid());
        EXPECT_TRUE(writer.Send(pipeline, keldotest::kBulkTimeout));
        EXPECT_TRUE(writer.Expect("+OK\r\n", keldotest::kBulkTimeout));
        long long end = InfoField(Info(m_), "master_repl_offset");
        EXPECT_TRUE(keldotest::WaitUntil(
            [&] {
                return keldotest::ReplyText(Cmd(m_, "CLIENT LIST TYPE replica")).find(" omem=0 ") !=
                       std::string::npos;
            },
            keldotest::kBulkTimeout));
        if (cost) *cost = keldotest::CpuSeconds(server().pid()) - before;
        return end;
    }

    // SCRIPT KILL on the replica; the script's caller gets the kill error.
    void KillScript() {
        EXPECT_EQ(Show(keldotest::Command(r_.get(), "SCRIPT KILL").get()), "+OK");
        std::string line;
        EXPECT_TRUE(runner_->ReadLine(&line, keldotest::kWaitBound));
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
        EXPECT_TRUE(raw.ReadExact((size_t)(to - from + 1), &bytes, keldotest::kBulkTimeout));
        return bytes;
    }

    keldotest::ServerProcess replica_, sub_;
    keldotest::ContextPtr m_, r_;
    std::unique_ptr<keldotest::RawConnection> runner_;
};

TEST_F(ReplicationCatchupTest, StreamTakenInDuringABusyScriptIsAppliedWhileThePingsAreAnswered) {
    ASSERT_NO_FATAL_FAILURE(StartPair());
    ASSERT_TRUE(sub_.Start(Options({"replicaof 127.0.0.1 " + std::to_string(replica_.port())})));
    keldotest::ContextPtr s = ContextOn(sub_.port());
    ASSERT_TRUE(s);
    ASSERT_TRUE(WaitLinkUp(s));

    long long start = InfoField(Info(m_), "master_repl_offset");
    ASSERT_NO_FATAL_FAILURE(StartBusyScript());
    double writing = -1;
    long long end = PileUpStream(kStreamBytes, &writing);
    ASSERT_GT(end - start, (long long)kStreamBytes / 2);
    KillScript();

    // Catching up: PINGs are answered while the replica is still behind
    // (an offset short of the end follows them), and the whole stream costs
    // the replica CPU time of the order of what running the same writes
    // cost the master.
    double before = keldotest::CpuSeconds(replica_.pid());
    int answered_behind = 0;
    EXPECT_TRUE(keldotest::WaitUntil(
        [&] {
            if (InfoField(Info(r_), "slave_repl_offset") >= end) return true;
            EXPECT_EQ(Show(keldotest::Command(r_.get(), "PING").get()), "+PONG");
            if (InfoField(Info(r_), "slave_repl_offset") < end) answered_behind++;
            return false;
        },
        keldotest::kBulkTimeout, milliseconds(20)))
        << "not caught up";
    double catching_up = keldotest::CpuSeconds(replica_.pid()) - before;
    EXPECT_GT(answered_behind, 0);
    EXPECT_GT(writing, 0);
    EXPECT_LT(catching_up, 4 * writing) << "CPU seconds: the master's " << writing << " for the writes";

    // The same offset on the chain, the same data on all three servers.
    EXPECT_TRUE(keldotest::WaitUntil([&] {
        return InfoField(Info(s), "slave_repl_offset") == InfoField(Info(r_), "master_repl_offset");
    }));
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
    // Answering, and still catching up.
    std::string replid = keldotest::InfoText(Info(r_), "master_replid");
    long long applied = InfoField(Info(r_), "slave_repl_offset");
    EXPECT_GT(applied, 0);
    EXPECT_LT(applied, end);
    // What it applies from here on reaches a replica of its own: SIGTERM
    // ends it at once, well short of the end of the stream.
    keldotest::RawConnection follower;
    ASSERT_TRUE(follower.Connect(replica_.port()));
    ASSERT_TRUE(follower.Send(EncodeCommand({"PSYNC", replid, std::to_string(applied + 1)})));
    std::string line;
    ASSERT_TRUE(follower.ReadLine(&line, keldotest::kWaitBound));
    ASSERT_EQ(line, "+CONTINUE\r\n");
    r_.reset();
    EXPECT_TRUE(replica_.Stop());
    long long followed = (long long)follower.ReadAvailable(keldotest::kWaitBound).size();
    EXPECT_TRUE(follower.peer_closed());
    EXPECT_LT(applied + followed, end) << followed << " bytes applied after offset " << applied;
}

} // namespace
