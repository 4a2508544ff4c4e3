// Throws hostile request bytes at a real server and checks that it stays up
// and answers PING after each burst, and that it exits cleanly (no sanitizer
// report) at the end. Not part of the test suite: built with -DKELDO_FUZZ=ON,
// run by hand against the asan build.
//
//   FUZZ_SECONDS=120 FUZZ_SEED=7 build/asan/protocol_net_fuzz [--gtest_filter=...]
//
// Campaigns: requests of a normal client (with and without a password), the
// replication stream a fake master sends to a replica after +CONTINUE, and
// the fake master's replies during the replica handshake.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_net.h"
#include "fuzz_random.h"
#include "support/fixture.h"
#include "support/files.h"
#include "support/peer_listener.h"

using keldotest::Show;

namespace {

using namespace fuzz;

const char *kCommands[] = {
    "PING",   "ECHO",     "SET",      "GET",       "DEL",         "LPUSH",      "RPUSH",   "LRANGE",
    "HSET",   "HGETALL",  "SADD",     "ZADD",      "ZRANGE",      "XADD",       "XRANGE",  "MSET",
    "MGET",   "INCR",     "APPEND",   "EXISTS",    "MULTI",       "EXEC",       "DISCARD", "WATCH",
    "SELECT", "AUTH",     "HELLO",    "SUBSCRIBE", "UNSUBSCRIBE", "PSUBSCRIBE", "PUBLISH", "EVAL",
    "BLPOP",  "SETRANGE", "GETRANGE", "BITFIELD",  "PFADD",       "OBJECT",     "TYPE",    "TTL",
    "EXPIRE", "REPLCONF", "COMMAND",  "INFO",      "DBSIZE",      "SCAN",       "KEYS",    "GEOADD",
    "SORT",   "RESET",    "post",     "host:",     "QUIT",        "SETBIT",     "STRALGO", "RESTORE",
    "DUMP"};

std::string Arg() {
    switch (Below(8)) {
        case 0: return Number();
        case 1: return RandomBytes(Below(20));
        case 2: return std::string(Below(4) == 0 ? 33000 + Below(20000) : Below(300), 'x');
        case 3: return "k" + std::to_string(Below(5));
        default: return std::to_string(Below(100));
    }
}

std::string ValidCommand(bool inline_form) {
    std::vector<std::string> args{kCommands[Below(sizeof(kCommands) / sizeof(kCommands[0]))]};
    size_t n = Below(5);
    for (size_t j = 0; j < n; j++) args.push_back(Arg());
    if (!inline_form) return keldotest::EncodeCommand(args);
    std::string line;
    for (auto &a : args) {
        if (!line.empty()) line += ' ';
        switch (Below(5)) {
            case 0: line += "\"" + a + "\""; break;
            case 1: line += "'" + a; break;
            case 2: line += "\"\\x" + a + "\""; break;
            default: line += a;
        }
    }
    return line + (Below(3) ? "\r\n" : "\n");
}

// One piece of a hostile request stream.
std::string Piece() {
    switch (Below(12)) {
        case 0:
        case 1:
        case 2: return ValidCommand(false);
        case 3: return ValidCommand(true);
        case 4: return "*" + Number() + (Below(4) ? "\r\n" : "\r");
        case 5: return "$" + Number() + (Below(4) ? "\r\n" : "\n");
        case 6: return RandomBytes(Below(40));
        case 7: return std::string(Below(2) ? 65530 + Below(12) : Below(70000), "ax \"\r*"[Below(6)]);
        case 8: return "\r\n";
        case 9: {
            // A well-formed header with a body of the wrong length.
            std::string n = Number();
            return "*1\r\n$" + n + "\r\n" + std::string(Below(50), 'y') + (Below(2) ? "\r\n" : "");
        }
        case 10: return "*" + std::to_string(1 + Below(3)) + "\r\n" + "*" + Number() + "\r\n";
        default: {
            // A valid command with a byte changed.
            std::string s = ValidCommand(Below(2));
            if (!s.empty()) s[Below(s.size())] = (char)Below(256);
            return s;
        }
    }
}

// Mostly large pieces, a third of the time a few bytes.
void Push(int fd, const std::string &bytes) {
    fuzz::Push(fd, bytes, [](size_t) { return 1 + Below(Below(3) == 0 ? 8 : 20000); });
}

std::string Stream(size_t pieces) {
    std::string s;
    for (size_t j = 0; j < pieces; j++) s += Piece();
    return s;
}

// The password of the server under test, when it has one.
std::string password;

void ExpectAlive(int port, const std::string &last) { fuzz::ExpectAlive(port, password, last); }

// Renamed away so that random bytes never stop, pause or reconfigure the
// server under test.
const std::vector<std::string> kSafety = {"rename-command DEBUG \"\"",
                                          "rename-command SHUTDOWN \"\"",
                                          "rename-command CLIENT \"\"",
                                          "rename-command CONFIG \"\"",
                                          "rename-command REPLICAOF fuzz-replicaof",
                                          "rename-command SLAVEOF \"\"",
                                          "rename-command FAILOVER \"\"",
                                          "rename-command MODULE \"\"",
                                          "rename-command ACL \"\"",
                                          "rename-command MONITOR \"\"",
                                          "rename-command SAVE \"\"",
                                          "rename-command BGSAVE \"\"",
                                          "rename-command BGREWRITEAOF \"\"",
                                          "rename-command FLUSHALL \"\"",
                                          "rename-command SCRIPT \"\"",
                                          "proto-max-bulk-len 1mb",
                                          "client-query-buffer-limit 4mb",
                                          "loglevel verbose",
                                          "save \"\""};

class ProtocolNetFuzz : public keldotest::ServerTest {
protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        SeedFromEnv();
    }
    void TearDown() override {
        std::string out = keldotest::ReadFile(server().path("stdout.log"));
        EXPECT_EQ(out.find("Sanitizer"), std::string::npos) << out.substr(0, 20000);
        EXPECT_EQ(out.find("runtime error"), std::string::npos) << out.substr(0, 20000);
        keldotest::ServerTest::TearDown();
    }

    void ClientCampaign(const std::vector<std::string> &extra) {
        std::vector<std::string> config = kSafety;
        config.insert(config.end(), extra.begin(), extra.end());
        ASSERT_TRUE(StartServer(config));
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
        long rounds = 0;
        while (std::chrono::steady_clock::now() < until) {
            std::vector<std::unique_ptr<keldotest::RawConnection>> conns;
            std::string last;
            for (size_t j = 0; j < 1 + Below(4); j++) {
                auto raw = std::make_unique<keldotest::RawConnection>();
                ASSERT_TRUE(raw->Connect(server().port()));
                conns.push_back(std::move(raw));
            }
            for (int step = 0; step < 8; step++) {
                auto &raw = conns[Below(conns.size())];
                last = Stream(1 + Below(12));
                Push(raw->fd(), last);
                if (Below(6) == 0) raw->Close();
                if (!raw->connected()) { ASSERT_TRUE(raw->Connect(server().port())); }
            }
            conns.clear();
            ExpectAlive(server().port(), last);
            if (HasFatalFailure()) return;
            rounds++;
        }
        printf("client campaign: %ld rounds\n", rounds);
    }
};

TEST_F(ProtocolNetFuzz, Client) { ClientCampaign({}); }

TEST_F(ProtocolNetFuzz, GopherClient) { ClientCampaign({"gopher-enabled yes"}); }

TEST_F(ProtocolNetFuzz, ThreadedReads) { ClientCampaign({"io-threads 4", "io-threads-do-reads yes"}); }

TEST_F(ProtocolNetFuzz, UnauthenticatedClient) {
    password = "secret";
    ClientCampaign({"requirepass secret"});
    password.clear();
}

// Bytes a master sends to its replica once the link is up.
// Commands a master never sends, which a broken or hostile one may.
const char *kMasterOnly[] = {
    "MONITOR",  "SUBSCRIBE", "PSUBSCRIBE",     "UNSUBSCRIBE", "WAIT",     "SYNC",    "PSYNC",  "MULTI",
    "EXEC",     "DISCARD",   "WATCH",          "SWAPDB",      "FLUSHALL", "FLUSHDB", "SELECT", "BLPOP",
    "BRPOP",    "BLMOVE",    "BZPOPMIN",       "BRPOPLPUSH",  "RESET",    "HELLO",   "QUIT",   "READONLY",
    "ASKING",   "PUBLISH",   "SLOWLOG",        "LATENCY",     "MEMORY",   "SAVE",    "BGSAVE", "BGREWRITEAOF",
    "FAILOVER", "ROLE",      "fuzz-replicaof", "EVALSHA",     "XGROUP"};

// A well-formed command the master link may carry, with few, small
// arguments so that it usually runs.
std::string MasterCommand() {
    std::vector<std::string> args;
    if (Below(2))
        args.push_back(kMasterOnly[Below(sizeof(kMasterOnly) / sizeof(kMasterOnly[0]))]);
    else
        args.push_back(kCommands[Below(sizeof(kCommands) / sizeof(kCommands[0]))]);
    static const char *kSmall[] = {"k0",        "k1",    "0", "1", "-1",       "NO",      "ONE",
                                   "127.0.0.1", "$",     ">", "*", "BLOCK",    "STREAMS", "LEFT",
                                   "RIGHT",     "GROUP", "g", "c", "MKSTREAM", "v"};
    for (size_t j = Below(6); j > 0; j--) args.push_back(kSmall[Below(sizeof(kSmall) / sizeof(kSmall[0]))]);
    return keldotest::EncodeCommand(args);
}

// Bytes a master sends to its replica once the link is up.
std::string MasterPiece() {
    switch (Below(12)) {
        case 0:
        case 1:
        case 2: return ValidCommand(false);
        case 3: return "\n";
        case 4: return keldotest::EncodeCommand({"REPLCONF", "GETACK", Below(2) ? "*" : Arg()});
        case 5: return keldotest::EncodeCommand({"PING"});
        case 6: return Piece();
        default: return MasterCommand();
    }
}

// Replies a master could give during the handshake, and bogus ones.
std::string HandshakeReply() {
    std::string id(40, "0123456789abcdef"[Below(16)]);
    switch (Below(14)) {
        case 0: return "+PONG\r\n";
        case 1: return "+OK\r\n";
        case 2: return "-NOAUTH Authentication required.\r\n";
        case 3: return "-ERR bogus\r\n";
        case 4: return "+FULLRESYNC " + id + " " + Number() + "\r\n";
        case 5: return "+FULLRESYNC" + std::string(Below(50), ' ') + "\r\n";
        case 6: return "+FULLRESYNC " + RandomBytes(Below(60)) + "\r\n";
        case 7: return "+CONTINUE " + (Below(2) ? id : RandomBytes(Below(50))) + "\r\n";
        case 8: return "+CONTINUE\r\n";
        case 9: return "$" + Number() + "\r\n" + RandomBytes(Below(200));
        case 10: return "$EOF:" + RandomBytes(Below(50)) + "\r\n" + RandomBytes(Below(200));
        case 11: return "-NOMASTERLINK x\r\n";
        case 12: return "\n\n" + RandomBytes(Below(10)) + "\r\n";
        default: return RandomBytes(Below(100));
    }
}

// The replica's renames: only what would stop, pause, detach or lock out
// the server under test.
const std::vector<std::string> kReplicaSafety = {"rename-command DEBUG \"\"",
                                                 "rename-command SHUTDOWN \"\"",
                                                 "rename-command CLIENT \"\"",
                                                 "rename-command CONFIG \"\"",
                                                 "rename-command REPLICAOF fuzz-replicaof",
                                                 "rename-command SLAVEOF \"\"",
                                                 "rename-command MODULE \"\"",
                                                 "rename-command ACL \"\"",
                                                 "loglevel verbose",
                                                 "save \"\""};

class ReplicaNetFuzz : public ProtocolNetFuzz {
protected:
    keldotest::ReplyPtr Follow(const keldotest::ContextPtr &c, int port) {
        return Cmd(c, "fuzz-replicaof 127.0.0.1 %d", port);
    }
    // Waits (bounded) for the replica to connect and answers its handshake
    // up to +CONTINUE, as a master that continues the replica's history.
    bool Handshake(keldotest::PeerListener &master) {
        if (!master.Accept(10000)) return false;
        std::string id(40, 'a');
        // Replies to PING, the two REPLCONFs and PSYNC, all sent at once.
        return master.Send("+PONG\r\n+OK\r\n+OK\r\n+CONTINUE " + id + "\r\n");
    }
    // Starts the replica with config, makes it follow a fake master and runs
    // rounds until the time is up. Each round waits for the replica's link
    // (answering the handshake first when handshake is set; a replica that
    // does not come back is an error then, and retried otherwise), sends
    // what round(master) sends, checks the server is alive and drops the
    // link.
    template <class Round>
    void MasterCampaign(const char *name, const std::vector<std::string> &config, bool handshake,
                        Round round) {
        ASSERT_TRUE(StartServer(config));
        keldotest::PeerListener master;
        ASSERT_NE(master.port(), 0);
        auto c = Connect();
        EXPECT_EQ(Show(Follow(c, master.port()).get()), "+OK");
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(Seconds());
        long rounds = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (handshake) {
                ASSERT_TRUE(Handshake(master));
            } else if (!master.Accept(10000)) {
                ExpectAlive(server().port(), "no reconnection");
                if (HasFatalFailure()) return;
                continue;
            }
            std::string sent = round(master);
            ExpectAlive(server().port(), sent);
            if (HasFatalFailure()) return;
            master.Drop();
            rounds++;
        }
        printf("%s campaign: %ld rounds\n", name, rounds);
    }
};

TEST_F(ReplicaNetFuzz, MasterStream) {
    MasterCampaign("master stream", kReplicaSafety, true, [&](keldotest::PeerListener &master) {
        std::string sent;
        for (int j = 0; j < 20; j++) {
            std::string piece = MasterPiece();
            sent += piece;
            if (!master.Send(piece)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(Below(30)));
        return sent;
    });
}

// A snapshot of a few keys of every type, made by a real server.
std::string SeedSnapshot() {
    keldotest::ServerProcess seed;
    keldotest::ServerOptions options;
    options.config = {"save \"\""};
    if (!seed.Start(options)) return "";
    auto c = keldotest::ConnectContext(seed.port());
    keldotest::CommandArgv(c.get(), {"RPUSH", "l", "a", "b"});
    keldotest::CommandArgv(c.get(), {"HSET", "h", "f", "v"});
    keldotest::CommandArgv(c.get(), {"ZADD", "z", "1", "m"});
    keldotest::CommandArgv(c.get(), {"SADD", "s", "1", "x"});
    keldotest::CommandArgv(c.get(), {"XADD", "x", "*", "f", "v"});
    keldotest::CommandArgv(c.get(), {"SET", "k", "v", "PX", "100000"});
    keldotest::CommandArgv(c.get(), {"SAVE"});
    c.reset();
    if (!seed.Stop()) return "";
    return keldotest::ReadFile(seed.path("dump.ksf"));
}

// Full resynchronisations whose snapshot is cut short, corrupted or framed
// wrongly, to disk and straight to the parser, followed by a stream.
TEST_F(ReplicaNetFuzz, FullSync) {
    std::string snapshot = SeedSnapshot();
    ASSERT_EQ(snapshot.substr(0, 5), "KELDO");
    std::vector<std::string> config = kReplicaSafety;
    config.push_back("repl-diskless-load " + std::string(Below(2) ? "swapdb" : "disabled"));
    config.push_back("repl-timeout 2");
    MasterCampaign("full sync", config, false, [&](keldotest::PeerListener &master) {
        // A snapshot that arrives corrupted ends the replica (exit 1) by
        // design; one that never arrives whole must not: framing varies,
        // the bytes that do arrive are intact.
        std::string body = Below(3) ? snapshot : snapshot.substr(0, Below(snapshot.size()));
        bool whole = body.size() == snapshot.size(), complete = false;
        std::string id(40, "0123456789abcdef"[Below(16)]);
        std::string sent =
            "+PONG\r\n+OK\r\n+OK\r\n+FULLRESYNC " + id + " " + std::to_string(Below(1000)) + "\r\n";
        if (Below(2)) {
            std::string mark(40, "abcdef"[Below(6)]);
            bool marked = whole && Below(4);
            sent += "$EOF:" + mark + "\r\n" + body + (marked ? mark : "");
            complete = marked;
        } else {
            size_t extra = Below(4) ? 0 : 1 + Below(10);
            sent += "$" + std::to_string(snapshot.size() + extra) + "\r\n" + body;
            complete = whole && extra == 0;
        }
        // Bytes after an unfinished payload would be read as more of it.
        if (complete)
            for (int j = Below(5); j > 0; j--) sent += MasterPiece();
        master.Send(sent);
        std::this_thread::sleep_for(std::chrono::milliseconds(Below(100)));
        return sent;
    });
}

TEST_F(ReplicaNetFuzz, HandshakeReplies) {
    MasterCampaign("handshake", kReplicaSafety, false, [&](keldotest::PeerListener &master) {
        std::string sent;
        for (int j = 0; j < 1 + (int)Below(6); j++) {
            std::string r = HandshakeReply();
            sent += r;
            if (!master.Send(r)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(Below(20)));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(Below(50)));
        return sent;
    });
}

} // namespace
