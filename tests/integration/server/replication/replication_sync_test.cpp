// Full resynchronisation on both ends of the link.
//
// Master side, against raw fake replicas: "+FULLRESYNC <id> <offset>", the
// snapshot as "$<n>" from disk or end-marked from the socket, then the
// stream (after the first ACK for a socket transfer).
//
// Replica side, against a fake master on a listening socket: both framings
// loaded to disk or straight from the socket, the end mark recognised
// across reads, refused transfer sizes, a broken file that must not replace
// the last good snapshot, a cut socket transfer under swapdb that keeps
// the old data, and a transfer completed during a load that waits for it.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"
#include "support/signals.h"

using keldotest::InfoField;
using keldotest::RawConnection;
using keldotest::Show;

namespace {

bool isHex40(const std::string &s) {
    return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Files named temp-*.ksf in a directory.
int tempFiles(const std::string &dir) {
    int n = 0;
    DIR *d = opendir(dir.c_str());
    if (!d) return -1;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name.rfind("temp-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".ksf") n++;
    }
    closedir(d);
    return n;
}

class ReplicationSyncTest : public keldotest::ServerTest {
protected:
    void Start(const std::vector<std::string> &config = {}) {
        ASSERT_TRUE(StartServer(config));
        // Some tests make and load snapshots of tens of megabytes.
        c_ = keldotest::ConnectContext(server().port(), 2, keldotest::kBulkTimeout);
        ASSERT_TRUE(c_);
    }
    std::string Info() { return keldotest::ReplyText(Cmd(c_, "INFO all")); }
    std::string Log() { return keldotest::ReadFile(server().path("keldo.log")); }
    bool WaitLog(const std::string &text) {
        return keldotest::WaitForFileText(server().path("keldo.log"), text);
    }

    // A fake replica that announced the capabilities and asked PSYNC ? -1.
    std::unique_ptr<RawConnection> FullSyncRequest(const std::vector<std::string> &capas) {
        auto r = Raw();
        if (!r) return r;
        std::vector<std::string> conf = {"REPLCONF", "listening-port", "7001"};
        for (auto &c : capas) {
            conf.push_back("capa");
            conf.push_back(c);
        }
        EXPECT_TRUE(r->Send(keldotest::EncodeCommand(conf)));
        EXPECT_TRUE(r->Expect("+OK\r\n"));
        EXPECT_TRUE(r->Send(keldotest::EncodeCommand({"PSYNC", "?", "-1"})));
        return r;
    }

    // The server's own snapshot of its current data (SAVE, then the file).
    std::string Snapshot() {
        EXPECT_EQ(Show(Cmd(c_, "SAVE").get()), "+OK");
        return keldotest::ReadFile(server().path("dump.ksf"));
    }

    // Makes the server a replica of the fake master and answers the
    // handshake up to its PSYNC (that of a former master).
    void BecomeReplica() {
        std::string info = Info();
        std::string psync =
            keldotest::EncodeCommand({"PSYNC", keldotest::InfoText(info, "master_replid"),
                                      std::to_string(InfoField(info, "master_repl_offset") + 1)});
        std::string port = std::to_string(master_.port());
        EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");
        Answer(psync);
    }
    void Answer(const std::string &psync) {
        ASSERT_TRUE(master_.Accept());
        EXPECT_TRUE(master_.Expect(keldotest::EncodeCommand({"PING"})));
        ASSERT_TRUE(master_.Send("+PONG\r\n"));
        EXPECT_TRUE(master_.Expect(
            keldotest::EncodeCommand({"REPLCONF", "listening-port", std::to_string(server().port())}) +
            keldotest::EncodeCommand({"REPLCONF", "capa", "eof", "capa", "psync2"})));
        ASSERT_TRUE(master_.Send("+OK\r\n+OK\r\n"));
        EXPECT_TRUE(master_.Expect(psync));
    }

    // DEBUG LOADAOF on a connection of its own, its reply in *reply when the
    // returned thread ends; returns once the server is loading (bounded).
    std::thread LoadAofInTheBackground(std::string *reply) {
        std::thread reload([this, reply] {
            auto c = Connect();
            *reply = Show(Cmd(c, "DEBUG LOADAOF").get());
        });
        EXPECT_TRUE(keldotest::WaitUntil([&] { return InfoField(Info(), "loading") == 1; },
                                         keldotest::kWaitBound, std::chrono::milliseconds(5)));
        return reload;
    }

    bool WaitRole(const std::string &role) {
        if (keldotest::WaitUntil([&] { return Show(Cmd(c_, "ROLE").get()) == role; })) return true;
        ADD_FAILURE() << "ROLE is " << Show(Cmd(c_, "ROLE").get());
        return false;
    }
    // Waits (bounded) until GET key gives value.
    bool WaitValue(const std::string &key, const std::string &value) {
        return keldotest::WaitUntil([&] { return Show(Cmd(c_, "GET %s", key.c_str()).get()) == value; });
    }

    keldotest::ContextPtr c_;
    keldotest::PeerListener master_;
};

// The disk form: "+FULLRESYNC", keep-alives, "$<n>" and the file; the
// replica is then online and receives the stream from the snapshot's offset.
TEST_F(ReplicationSyncTest, MasterSendsTheFileThenTheStream) {
    Start({"repl-diskless-sync yes", "repl-diskless-sync-delay 0"});
    EXPECT_EQ(Show(Cmd(c_, "SET a 1").get()), "+OK");
    // Without "eof" a diskless master still sends from disk.
    auto r = FullSyncRequest({"psync2"});
    ASSERT_TRUE(r);
    std::string line;
    ASSERT_TRUE(r->ReadLine(&line));
    ASSERT_EQ(line.size(), 12u + 40 + 2 + 2) << keldotest::Escape(line);
    EXPECT_EQ(line.substr(0, 12), "+FULLRESYNC ");
    EXPECT_TRUE(isHex40(line.substr(12, 40)));
    EXPECT_EQ(line.substr(52), " 0\r\n");
    EXPECT_EQ(line.substr(12, 40), keldotest::InfoText(Info(), "master_replid"));

    ASSERT_TRUE(r->ReadLine(&line, std::chrono::milliseconds(10000)));
    size_t dollar = line.find('$');
    ASSERT_NE(dollar, std::string::npos);
    EXPECT_EQ(line.find_first_not_of('\n'), dollar);
    long long size = std::stoll(line.substr(dollar + 1));
    std::string payload;
    ASSERT_TRUE(r->ReadExact((size_t)size, &payload));
    EXPECT_EQ(payload.substr(0, 9), "KELDO0009");
    EXPECT_NE(payload.find("\x01"
                           "a"),
              std::string::npos);

    EXPECT_EQ(Show(Cmd(c_, "SET b 2").get()), "+OK");
    EXPECT_TRUE(r->Expect("*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n" + keldotest::EncodeCommand({"SET", "b", "2"})));
    std::string info = Info();
    EXPECT_NE(info.find("slave0:ip=127.0.0.1,port=7001,state=online"), std::string::npos) << info;
    EXPECT_EQ(InfoField(info, "sync_full"), 1);
}

// A snapshot child that fails (here its file cannot be renamed into place)
// drops every replica that waited for it; the next request tries again.
TEST_F(ReplicationSyncTest, FailedSnapshotChildDropsTheWaitingReplicas) {
    Start({"repl-diskless-sync no"});
    EXPECT_EQ(Show(Cmd(c_, "SET a 1").get()), "+OK");
    ASSERT_EQ(mkdir(server().path("dump.ksf").c_str(), 0700), 0);
    auto first = FullSyncRequest({"eof", "psync2"});
    auto second = FullSyncRequest({"psync2"});
    ASSERT_TRUE(first && second);
    for (auto *r : {first.get(), second.get()}) {
        std::string line;
        ASSERT_TRUE(r->ReadLine(&line));
        EXPECT_EQ(line.substr(0, 12), "+FULLRESYNC ") << keldotest::Escape(line);
        // Keep-alive newlines at most, then the end of the connection.
        std::string rest = r->ReadAvailable(keldotest::kWaitBound);
        EXPECT_EQ(rest.find_first_not_of('\n'), std::string::npos) << keldotest::Escape(rest);
        EXPECT_TRUE(r->ExpectClosed());
    }
    EXPECT_TRUE(WaitLog("SYNC failed. BGSAVE child returned an error"));
    EXPECT_EQ(InfoField(Info(), "connected_slaves"), 0);
    EXPECT_EQ(tempFiles(server().dir()), 0);

    ASSERT_EQ(rmdir(server().path("dump.ksf").c_str()), 0);
    auto again = FullSyncRequest({"psync2"});
    ASSERT_TRUE(again);
    std::string line;
    ASSERT_TRUE(again->ReadLine(&line));
    EXPECT_EQ(line.substr(0, 12), "+FULLRESYNC ");
    ASSERT_TRUE(again->ReadLine(&line, std::chrono::milliseconds(10000)));
    EXPECT_NE(line.find('$'), std::string::npos) << keldotest::Escape(line);
}

// The socket form: "$EOF:<mark>", the stream of the child, the mark; the
// stream starts only after the replica's first ACK, with what was written
// meanwhile.
TEST_F(ReplicationSyncTest, MasterStreamsTheSnapshotWithEndMarks) {
    Start({"repl-diskless-sync yes", "repl-diskless-sync-delay 0"});
    EXPECT_EQ(Show(Cmd(c_, "SET a 1").get()), "+OK");
    auto r = FullSyncRequest({"eof", "psync2"});
    ASSERT_TRUE(r);
    std::string line;
    ASSERT_TRUE(r->ReadLine(&line));
    EXPECT_EQ(line.substr(0, 12), "+FULLRESYNC ");
    ASSERT_TRUE(r->ReadLine(&line, std::chrono::milliseconds(10000)));
    ASSERT_EQ(line.size(), 5u + 40 + 2) << keldotest::Escape(line);
    EXPECT_EQ(line.substr(0, 5), "$EOF:");
    std::string mark = line.substr(5, 40);
    EXPECT_TRUE(isHex40(mark));

    std::string payload;
    EXPECT_TRUE(keldotest::WaitUntil([&] {
        payload += r->ReadAvailable(std::chrono::milliseconds(50));
        return payload.size() >= 40 && payload.compare(payload.size() - 40, 40, mark) == 0;
    }));
    ASSERT_GE(payload.size(), 49u);
    EXPECT_EQ(payload.substr(0, 9), "KELDO0009");
    EXPECT_EQ(payload.substr(payload.size() - 40), mark);

    EXPECT_EQ(Show(Cmd(c_, "SET b 2").get()), "+OK");
    // Nothing flows before the first acknowledgement.
    EXPECT_EQ(r->ReadAvailable(std::chrono::milliseconds(200)), "");
    // An acknowledgement counts once the master has reaped the child.
    EXPECT_TRUE(WaitLog("Streamed KSF transfer with replica 127.0.0.1:7001 succeeded (socket)"));
    ASSERT_TRUE(r->Send(keldotest::EncodeCommand({"REPLCONF", "ACK", "0"})));
    EXPECT_TRUE(r->Expect("*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n" + keldotest::EncodeCommand({"SET", "b", "2"})));
}

// A diskless transfer goes at the pace of its slowest replica; a replica
// that leaves is dropped while the others go on, and when the last one
// leaves the child is stopped.
TEST_F(ReplicationSyncTest, ReplicasLeavingADisklessTransfer) {
    // More than the socket buffers of the stuck replica hold.
    Start({"repl-diskless-sync yes", "repl-diskless-sync-delay 1", "ksfcompression no"});
    EXPECT_EQ(Show(Cmd(c_, "DEBUG POPULATE 200000 key 100").get()), "+OK");

    auto fast = FullSyncRequest({"eof", "psync2"});
    auto stuck = FullSyncRequest({"eof", "psync2"});
    ASSERT_TRUE(fast && stuck);
    std::string line;
    // Keep-alive newlines may come first while the transfer is delayed.
    ASSERT_TRUE(fast->ReadLine(&line, std::chrono::milliseconds(10000)));
    EXPECT_NE(line.find("+FULLRESYNC "), std::string::npos);
    ASSERT_TRUE(stuck->ReadLine(&line, std::chrono::milliseconds(10000)));
    EXPECT_NE(line.find("+FULLRESYNC "), std::string::npos);
    // The stuck replica reads nothing: the fast one cannot get everything.
    std::string got;
    ASSERT_TRUE(keldotest::WaitUntil([&] {
        got += fast->ReadAvailable(std::chrono::milliseconds(50));
        size_t at = got.find("$EOF:");
        return at != std::string::npos && got.find('\n', at) != std::string::npos;
    })) << got;
    stuck.reset();
    std::string mark = got.substr(got.find("$EOF:") + 5, 40);
    std::string payload = got.substr(got.find('\n', got.find("$EOF:")) + 1);
    size_t before_drop = payload.size();
    // Bounded by time; the mark is looked for anywhere in what arrived, as
    // a keep-alive newline may follow it in the same read.
    bool done = false;
    auto deadline = std::chrono::steady_clock::now() + keldotest::kBulkTimeout;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        size_t from = payload.size() >= 40 ? payload.size() - 40 : 0;
        payload += fast->ReadAvailable(std::chrono::milliseconds(50));
        size_t at = payload.find(mark, from);
        done = at != std::string::npos;
        if (done) payload.resize(at + 40);
    }
    ASSERT_TRUE(done) << payload.size() << " bytes read\n" << server().LogTail();
    EXPECT_EQ(payload.substr(0, 9), "KELDO0009");
    EXPECT_GT(payload.size(), (size_t)20000000);
    EXPECT_LT(before_drop, payload.size());
    EXPECT_TRUE(WaitLog("Diskless ksf transfer, done reading from pipe, 1 replicas still up."));
    // An acknowledgement counts once the master has reaped the child.
    EXPECT_TRUE(WaitLog("Streamed KSF transfer with replica 127.0.0.1:7001 succeeded (socket)"));
    ASSERT_TRUE(fast->Send(keldotest::EncodeCommand({"REPLCONF", "ACK", "0"})));
    EXPECT_TRUE(WaitLog("Synchronization with replica 127.0.0.1:7001 succeeded"));

    // The only replica of a transfer leaves: the child is stopped.
    auto lone = FullSyncRequest({"eof", "psync2"});
    ASSERT_TRUE(lone);
    ASSERT_TRUE(lone->ReadLine(&line, std::chrono::milliseconds(10000)));
    ASSERT_TRUE(lone->ReadLine(&line, std::chrono::milliseconds(10000)));
    EXPECT_NE(line.find("$EOF:"), std::string::npos);
    lone.reset();
    EXPECT_TRUE(WaitLog("Diskless ksf transfer, last replica dropped, killing fork child."));
    EXPECT_TRUE(WaitLog("Background transfer terminated by signal 10"));
    EXPECT_EQ(Show(Cmd(c_, "BGSAVE").get()), "+Background saving started");
}

// Each framing and load mode replaces the dataset with the master's and
// leaves the link connected at the offset of "+FULLRESYNC".
TEST_F(ReplicationSyncTest, ReplicaLoadsBothFramingsToDiskOrFromTheSocket) {
    struct Case {
        const char *load; // repl-diskless-load
        bool endmark;
        const char *mode; // in the log
    } cases[] = {
        {"disabled", false, "receiving %s bytes from master to disk"},
        {"disabled", true, "receiving streamed KSF from master with EOF to disk"},
        {"swapdb", true, "receiving streamed KSF from master with EOF to parser"},
        {"on-empty-db", false, "receiving %s bytes from master to parser"},
    };
    Start();
    EXPECT_EQ(Show(Cmd(c_, "SET a from-master").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "RPUSH l x y").get()), ":2");
    std::string payload = Snapshot();
    ASSERT_EQ(payload.substr(0, 9), "KELDO0009");
    std::string digest = Show(Cmd(c_, "DEBUG DIGEST").get());

    long long offset = 1000;
    for (auto &k : cases) {
        SCOPED_TRACE(k.load + std::string(k.endmark ? " end-marked" : " sized"));
        EXPECT_EQ(Show(Cmd(c_, "FLUSHALL").get()), "+OK");
        if (std::string(k.load) != "on-empty-db") {
            EXPECT_EQ(Show(Cmd(c_, "SET local 1").get()), "+OK");
            EXPECT_EQ(Show(Cmd(c_, "SAVE").get()), "+OK");
        }
        EXPECT_EQ(Show(Cmd(c_, "CONFIG SET repl-diskless-load %s", k.load).get()), "+OK");
        BecomeReplica();
        std::string id(40, 'e');
        ASSERT_TRUE(master_.Send("+FULLRESYNC " + id + " " + std::to_string(offset) + "\r\n\n\n"));
        if (k.endmark) {
            std::string mark(40, 'm');
            mark[0] = 'M';
            ASSERT_TRUE(master_.Send("$EOF:" + mark + "\r\n" + payload + mark.substr(0, 20)));
            // The mark is split over two reads.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_TRUE(master_.Send(mark.substr(20)));
            // After an end-marked load the offset is acknowledged at once.
            EXPECT_TRUE(master_.ExpectAfterNewlines(
                keldotest::EncodeCommand({"REPLCONF", "ACK", std::to_string(offset)})));
        } else {
            ASSERT_TRUE(master_.Send("$" + std::to_string(payload.size()) + "\r\n" + payload.substr(0, 10)));
            if (std::string(k.load) == "disabled") {
                std::string info;
                EXPECT_TRUE(keldotest::WaitUntil(
                    [&] { return InfoField(info = Info(), "master_sync_read_bytes") == 10; }));
                EXPECT_EQ(InfoField(info, "master_sync_in_progress"), 1);
                EXPECT_EQ(InfoField(info, "master_sync_total_bytes"), (long long)payload.size());
                EXPECT_EQ(InfoField(info, "master_sync_read_bytes"), 10);
                EXPECT_EQ(InfoField(info, "master_sync_left_bytes"), (long long)payload.size() - 10);
            }
            ASSERT_TRUE(master_.Send(payload.substr(10)));
        }
        std::string port = std::to_string(master_.port());
        ASSERT_TRUE(WaitRole("[\"slave\", \"127.0.0.1\", :" + port +
                             ", \"connected\", :" + std::to_string(offset) + "]"));
        EXPECT_EQ(Show(Cmd(c_, "DEBUG DIGEST").get()), digest);
        EXPECT_EQ(Show(Cmd(c_, "GET local").get()), "(nil)");
        std::string mode = k.mode;
        size_t pct = mode.find("%s");
        if (pct != std::string::npos) mode.replace(pct, 2, std::to_string(payload.size()));
        EXPECT_NE(Log().find(mode), std::string::npos) << mode;
        std::string info = Info();
        EXPECT_EQ(keldotest::InfoText(info, "master_replid"), id);
        EXPECT_EQ(InfoField(info, "master_repl_offset"), offset);
        // A disk load leaves the master's file as this server's snapshot.
        if (std::string(k.load) == "disabled") {
            EXPECT_EQ(keldotest::ReadFile(server().path("dump.ksf")), payload);
        }
        EXPECT_EQ(tempFiles(server().dir()), 0);

        // The stream then continues from the offset.
        ASSERT_TRUE(master_.Send(keldotest::EncodeCommand({"SET", "after", "sync"})));
        EXPECT_TRUE(WaitValue("after", "\"sync\""));
        EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
        master_.Drop();
        offset += 1000;
    }
}

// A load straight from the socket reads a blocking socket with a receive
// time-out, and a signal handler interrupts such a read (EINTR) whatever
// SA_RESTART says: the script watcher's signals while a script runs past its
// limit, or any other. The load goes on: one transfer replaces the dataset.
TEST_F(ReplicationSyncTest, SocketLoadGoesOnThroughSignals) {
    enum Source { kScriptPastItsLimit, kSignalsFromOutside };
    struct Case {
        const char *what;
        Source source;
    } cases[] = {
        {"a script runs past its time limit", kScriptPastItsLimit},
        {"signals from outside", kSignalsFromOutside},
    };
    // Spins for ARGV[1] microseconds without writing.
    const char *spin = "local t = keldo.call('TIME') local s = t[1] * 1000000 + t[2] "
                       "repeat t = keldo.call('TIME') until t[1] * 1000000 + t[2] - s > tonumber(ARGV[1]) "
                       "return 'spun'";
    const std::string busy =
        "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.";
    Start({"repl-diskless-load swapdb", "lua-time-limit 100"});
    EXPECT_EQ(Show(Cmd(c_, "SET a from-master").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "RPUSH l x y").get()), ":2");
    std::string payload = Snapshot();
    std::string digest = Show(Cmd(c_, "DEBUG DIGEST").get());
    const std::string mark(40, 'k');

    long long offset = 100;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(Show(Cmd(c_, "FLUSHALL").get()), "+OK");
        EXPECT_EQ(Show(Cmd(c_, "SET local 1").get()), "+OK");
        BecomeReplica();
        std::unique_ptr<RawConnection> runner;
        std::unique_ptr<keldotest::MainThreadSignals> storm;
        if (k.source == kScriptPastItsLimit) {
            runner = Raw();
            ASSERT_TRUE(runner);
            ASSERT_TRUE(runner->Send(keldotest::EncodeCommand({"EVAL", spin, "0", "2500000"})));
            ASSERT_TRUE(keldotest::WaitUntil([&] { return Show(Cmd(c_, "PING").get()) == busy; }));
        } else {
            storm = std::make_unique<keldotest::MainThreadSignals>(server().pid());
        }
        // The snapshot comes in pieces, with pauses in which the replica's
        // reads wait: 300 ms in the script, or until 20 more signals were
        // sent.
        auto pause = [&] {
            if (!storm) {
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                return;
            }
            int until = storm->Sent() + 20;
            EXPECT_TRUE(keldotest::WaitUntil([&] { return storm->Sent() >= until; }));
        };
        EXPECT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'e') + " " + std::to_string(offset) +
                                 "\r\n$EOF:" + mark + "\r\n" + payload.substr(0, 9)));
        for (size_t at = 9; at < payload.size(); at += payload.size() / 2) {
            pause();
            EXPECT_TRUE(master_.Send(payload.substr(at, payload.size() / 2)));
        }
        pause();
        EXPECT_TRUE(master_.Send(mark));
        if (runner) {
            EXPECT_TRUE(runner->Expect("$4\r\nspun\r\n", std::chrono::milliseconds(10000)));
        } else {
            EXPECT_TRUE(master_.ExpectAfterNewlines(
                keldotest::EncodeCommand({"REPLCONF", "ACK", std::to_string(offset)})));
            EXPECT_GT(storm->Sent(), 50);
            storm.reset();
        }
        // A failed load would have started the handshake again, which this
        // master does not answer.
        std::string port = std::to_string(master_.port());
        EXPECT_TRUE(WaitRole("[\"slave\", \"127.0.0.1\", :" + port +
                             ", \"connected\", :" + std::to_string(offset) + "]"));
        EXPECT_EQ(Show(Cmd(c_, "DEBUG DIGEST").get()), digest);
        EXPECT_EQ(Log().find("Failed trying to load the MASTER synchronization DB from socket"),
                  std::string::npos);
        EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
        master_.Drop();
        offset += 100;
    }
}

// The load mode chosen when the transfer starts holds until it ends, even
// when the dataset stops being empty while the master prepares (a writable
// replica takes a write).
TEST_F(ReplicationSyncTest, LoadModeIsDecidedOncePerTransfer) {
    Start({"repl-diskless-load on-empty-db", "replica-read-only no"});
    EXPECT_EQ(Show(Cmd(c_, "SET a 1").get()), "+OK");
    std::string payload = Snapshot();
    EXPECT_EQ(Show(Cmd(c_, "FLUSHALL").get()), "+OK");
    BecomeReplica();
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 7\r\n\n"));
    EXPECT_TRUE(WaitLog("Full resync from master"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Show(Cmd(c_, "SET local 1").get()), "+OK");
    ASSERT_TRUE(master_.Send("$" + std::to_string(payload.size()) + "\r\n" + payload));
    std::string port = std::to_string(master_.port());
    ASSERT_TRUE(WaitRole("[\"slave\", \"127.0.0.1\", :" + port + ", \"connected\", :7]"));
    EXPECT_NE(Log().find("receiving " + std::to_string(payload.size()) + " bytes from master to parser"),
              std::string::npos);
    EXPECT_EQ(Show(Cmd(c_, "GET a").get()), "\"1\"");
    EXPECT_EQ(Show(Cmd(c_, "GET local").get()), "(nil)");
    EXPECT_EQ(tempFiles(server().dir()), 0);
}

// A payload that is complete while the replica is busy replaying its
// append-only file (DEBUG LOADAOF serves events as it goes) is loaded after
// the replay: loaded inside it, the replay went on into the master's data.
TEST_F(ReplicationSyncTest, TransferCompletedDuringALoadIsLoadedAfterIt) {
    Start({"appendonly yes"});
    EXPECT_EQ(Show(Cmd(c_, "SET a from-master").get()), "+OK");
    std::string payload = Snapshot();
    std::string digest = Show(Cmd(c_, "DEBUG DIGEST").get());
    EXPECT_EQ(Show(Cmd(c_, "FLUSHALL").get()), "+OK");
    // 5,000 commands to replay, one millisecond every 5 of them.
    auto writer = Raw();
    ASSERT_TRUE(writer);
    std::string sets, replies;
    for (int i = 0; i < 5000; i++) {
        sets += keldotest::EncodeCommand({"SET", "local:" + std::to_string(i), "1"});
        replies += "+OK\r\n";
    }
    ASSERT_TRUE(writer->Send(sets));
    ASSERT_TRUE(writer->Expect(replies));
    EXPECT_EQ(Show(Cmd(c_, "CONFIG SET key-load-delay 200").get()), "+OK");

    BecomeReplica();
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 9\r\n$" +
                             std::to_string(payload.size()) + "\r\n" + payload.substr(0, 10)));
    EXPECT_TRUE(WaitLog("receiving " + std::to_string(payload.size()) + " bytes from master to disk"));

    std::string reloaded;
    std::thread reload = LoadAofInTheBackground(&reloaded);
    ASSERT_TRUE(master_.Send(payload.substr(10)));
    reload.join();
    EXPECT_EQ(reloaded, "+OK");
    EXPECT_EQ(Show(Cmd(c_, "CONFIG SET key-load-delay 0").get()), "+OK");

    std::string port = std::to_string(master_.port());
    ASSERT_TRUE(WaitRole("[\"slave\", \"127.0.0.1\", :" + port + ", \"connected\", :9]"));
    EXPECT_EQ(Show(Cmd(c_, "DEBUG DIGEST").get()), digest);
    EXPECT_EQ(Show(Cmd(c_, "GET local:4999").get()), "(nil)");
    // The file is rewritten from the master's data (and the server can stop).
    EXPECT_TRUE(WaitLog("Background AOF rewrite finished successfully"));
    std::string log = Log();
    EXPECT_LT(log.find("Append Only File loaded by DEBUG LOADAOF"),
              log.find("MASTER <-> REPLICA sync: Flushing old data"));
}

// Our master's commands that arrive while DEBUG LOADAOF replays the file
// wait for the replay and are applied after it, none refused as LOADING
// and lost while the offset counts them as applied.
TEST_F(ReplicationSyncTest, MasterStreamWaitsForALoadAndIsAppliedAfterIt) {
    Start({"appendonly yes", "aof-use-ksf-preamble no"});
    EXPECT_EQ(Show(Cmd(c_, "DEBUG POPULATE 5000 key 8").get()), "+OK");
    std::string payload = Snapshot();
    BecomeReplica();
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 0\r\n$" +
                             std::to_string(payload.size()) + "\r\n" + payload));
    std::string port = std::to_string(master_.port());
    ASSERT_TRUE(WaitRole("[\"slave\", \"127.0.0.1\", :" + port + ", \"connected\", :0]"));
    // The file the replay reads: the master's 5,000 keys, one command each.
    EXPECT_TRUE(WaitLog("Background AOF rewrite finished successfully"));
    EXPECT_EQ(Show(Cmd(c_, "CONFIG SET key-load-delay 200").get()), "+OK");

    std::string reloaded;
    std::thread reload = LoadAofInTheBackground(&reloaded);
    std::string stream;
    for (int i = 0; i < 20; i++) stream += keldotest::EncodeCommand({"SET", "w:" + std::to_string(i), "v"});
    ASSERT_TRUE(master_.Send(stream));
    reload.join();
    EXPECT_EQ(reloaded, "+OK");
    EXPECT_EQ(Show(Cmd(c_, "CONFIG SET key-load-delay 0").get()), "+OK");

    ASSERT_TRUE(WaitRole("[\"slave\", \"127.0.0.1\", :" + port + ", \"connected\", :" +
                         std::to_string(stream.size()) + "]"));
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(Show(Cmd(c_, "GET %s", ("w:" + std::to_string(i)).c_str()).get()), "\"v\"") << i;
    EXPECT_EQ(Show(Cmd(c_, "DBSIZE").get()), ":5020");
    EXPECT_EQ(InfoField(Info(), "total_error_replies"), 0);
}

// Sizes that are not a positive number are a protocol error: the transfer
// is dropped and the replica reconnects at once.
TEST_F(ReplicationSyncTest, ReplicaRefusesInvalidTransferSizes) {
    Start();
    const char *lines[] = {"$-5", "$0", "$12x", "$", "$99999999999999999999", "$EOF:tooshort"};
    BecomeReplica();
    for (const char *size : lines) {
        SCOPED_TRACE(size);
        ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 5\r\n" + size + "\r\nKELDO"));
        EXPECT_TRUE(WaitLog(std::string("the transfer size is not valid (we received '") + size + "')"));
        Answer(keldotest::EncodeCommand({"PSYNC", "?", "-1"}));
    }
    // An error line instead of the size aborts the same way.
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 5\r\n-ERR snapshot failed\r\n"));
    EXPECT_TRUE(WaitLog("MASTER aborted replication with an error: ERR snapshot failed"));
    Answer(keldotest::EncodeCommand({"PSYNC", "?", "-1"}));
    EXPECT_EQ(tempFiles(server().dir()), 0);
    EXPECT_EQ(Show(Cmd(c_, "PING").get()), "+PONG");
}

// A received file that does not load never replaces the last good snapshot.
TEST_F(ReplicationSyncTest, BrokenTransferKeepsTheLastGoodSnapshot) {
    Start();
    EXPECT_EQ(Show(Cmd(c_, "SET good 1").get()), "+OK");
    std::string good = Snapshot();
    BecomeReplica();
    std::string bad = "NOTASNAPSHOT-AT-ALL";
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 5\r\n$" + std::to_string(bad.size()) +
                             "\r\n" + bad));
    EXPECT_TRUE(WaitLog("Failed trying to load the MASTER synchronization DB from disk"));
    // Retried at once.
    Answer(keldotest::EncodeCommand({"PSYNC", "?", "-1"}));
    EXPECT_EQ(keldotest::ReadFile(server().path("dump.ksf")), good);
    EXPECT_EQ(tempFiles(server().dir()), 0);
}

// swapdb keeps the old databases aside: a transfer cut in the middle of the
// load brings them back.
TEST_F(ReplicationSyncTest, CutTransferUnderSwapdbKeepsTheOldData) {
    Start({"repl-diskless-load swapdb"});
    std::string value(200, 'v');
    for (int i = 0; i < 200; i++) Cmd(c_, "SET %s %s", ("new:" + std::to_string(i)).c_str(), value.c_str());
    std::string payload = Snapshot();
    EXPECT_EQ(Show(Cmd(c_, "FLUSHALL").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "SET old 1").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "HSET h f v").get()), ":1");
    std::string digest = Show(Cmd(c_, "DEBUG DIGEST").get());

    BecomeReplica();
    std::string mark(40, 'k');
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 5\r\n$EOF:" + mark + "\r\n" +
                             payload.substr(0, payload.size() / 2)));
    EXPECT_TRUE(WaitLog("receiving streamed KSF from master with EOF to parser"));
    master_.Drop();
    EXPECT_TRUE(WaitLog("Failed trying to load the MASTER synchronization DB from socket"));
    EXPECT_EQ(Show(Cmd(c_, "DEBUG DIGEST").get()), digest);
    EXPECT_EQ(Show(Cmd(c_, "GET old").get()), "\"1\"");
    EXPECT_EQ(Show(Cmd(c_, "DBSIZE").get()), ":2");
    Answer(keldotest::EncodeCommand({"PSYNC", "?", "-1"}));
}

// A snapshot whose first key states a length near 2^64 (the stream cannot
// hold it, sized or end-marked) is a read error while loading from the
// socket: the replica drops the transfer, keeps its old data under swapdb
// and connects again.
TEST_F(ReplicationSyncTest, HostileLengthInASocketLoadDropsTheTransfer) {
    Start({"repl-diskless-load swapdb"});
    EXPECT_EQ(Show(Cmd(c_, "SET old 1").get()), "+OK");
    const std::string bad("KELDO0009\xfe\x00\x00\x81\xff\xff\xff\xff\xff\xff\xff\xff"
                          "abc",
                          24);
    const std::string failed = "Failed trying to load the MASTER synchronization DB from socket";
    auto count = [&](const std::string &text) {
        std::string log = Log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    };
    BecomeReplica();
    const std::string mark(40, 'q');
    int n = 0;
    for (const std::string &framing :
         {"$" + std::to_string(bad.size()) + "\r\n" + bad, "$EOF:" + mark + "\r\n" + bad + mark}) {
        SCOPED_TRACE(framing.substr(0, 10));
        ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 5\r\n" + framing));
        n++;
        EXPECT_TRUE(keldotest::WaitUntil([&] { return count(failed) >= n; }));
        EXPECT_EQ(count(failed), n) << Log();
        EXPECT_EQ(count("Failure loading ksf format from socket, assuming connection error"), n);
        Answer(keldotest::EncodeCommand({"PSYNC", "?", "-1"}));
        EXPECT_EQ(Show(Cmd(c_, "GET old").get()), "\"1\"");
        EXPECT_EQ(Show(Cmd(c_, "PING").get()), "+PONG");
    }
}

// An offset in "+FULLRESYNC" past 64 bits is a reply of the wrong shape: the
// snapshot still loads, with the offset unknown, and the stream follows.
TEST_F(ReplicationSyncTest, FullresyncOffsetPast64BitsIsUnknown) {
    Start();
    BecomeReplica();
    const std::string empty = std::string("KELDO0009\xff", 10) + std::string(8, '\0');
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'f') + " 99999999999999999999\r\n$" +
                             std::to_string(empty.size()) + "\r\n" + empty));
    EXPECT_TRUE(WaitLog("Master replied with wrong +FULLRESYNC syntax."));
    ASSERT_TRUE(master_.Send(keldotest::EncodeCommand({"SET", "after", "sync"})));
    EXPECT_TRUE(WaitValue("after", "\"sync\""));
    EXPECT_EQ(keldotest::InfoText(Info(), "master_link_status"), "up");
}

} // namespace
