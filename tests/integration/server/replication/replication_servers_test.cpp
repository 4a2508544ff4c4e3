// Two real servers: a full synchronisation from disk and from the socket
// that leaves identical data, read-only replicas, a broken link continued
// by a partial resynchronisation, WAIT, FAILOVER swapping the roles
// without losing an acknowledged write, and a full synchronisation that
// waits for a busy script on the replica.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/fixture.h"
#include "support/peer_listener.h"

using keldotest::InfoField;
using keldotest::Show;

namespace {

class ReplicationServersTest : public keldotest::ServerTest {
protected:
    // The fixture's server is the master; replica_ the second one.
    void Start(const std::vector<std::string> &master_config,
               const std::vector<std::string> &replica_config) {
        ASSERT_TRUE(StartServer(master_config));
        keldotest::ServerOptions options;
        options.config = replica_config;
        ASSERT_TRUE(replica_.Start(options));
        m_ = Connect();
        r_ = keldotest::ConnectContext(replica_.port());
        ASSERT_TRUE(m_);
        ASSERT_TRUE(r_);
    }
    void TearDown() override {
        m_.reset();
        r_.reset();
        replica_.Cleanup();
        ServerTest::TearDown();
    }

    static std::string Info(const keldotest::ContextPtr &c) {
        return keldotest::ReplyText(keldotest::Command(c.get(), "INFO all"));
    }
    static std::string Digest(const keldotest::ContextPtr &c) {
        return Show(keldotest::Command(c.get(), "DEBUG DIGEST").get());
    }
    // Waits (bounded) until INFO of c shows the link up.
    static bool WaitLinkUp(const keldotest::ContextPtr &c) {
        return keldotest::WaitUntil(
            [&] { return keldotest::InfoText(Info(c), "master_link_status") == "up"; });
    }
    // Waits (bounded) until the replica applied everything the master has.
    bool WaitCaughtUp(const keldotest::ContextPtr &master, const keldotest::ContextPtr &replica) {
        return keldotest::WaitUntil([&] {
            long long m = InfoField(Info(master), "master_repl_offset");
            return InfoField(Info(replica), "slave_repl_offset") == m && Digest(master) == Digest(replica);
        });
    }
    // Waits (bounded) until the replica's append-only file is on again and
    // its rewrite after the synchronisation finished well.
    bool WaitAofRewritten() {
        return keldotest::WaitUntil([&] {
            std::string info = Info(r_);
            return InfoField(info, "aof_enabled") == 1 && InfoField(info, "aof_rewrite_in_progress") == 0 &&
                   InfoField(info, "aof_rewrite_scheduled") == 0 &&
                   keldotest::InfoText(info, "aof_last_bgrewrite_status") == "ok" &&
                   keldotest::ReadFile(replica_.path("keldo.log"))
                           .find("Background AOF rewrite finished successfully") != std::string::npos;
        });
    }
    void Populate() {
        EXPECT_EQ(Show(Cmd(m_, "DEBUG POPULATE 2000 key 32").get()), "+OK");
        EXPECT_EQ(Show(Cmd(m_, "RPUSH list a b c").get()), ":3");
        EXPECT_EQ(Show(Cmd(m_, "HSET hash f1 v1 f2 v2").get()), ":2");
        EXPECT_EQ(Show(Cmd(m_, "SADD set x y z").get()), ":3");
        EXPECT_EQ(Show(Cmd(m_, "ZADD zset 1 a 2 b").get()), ":2");
        EXPECT_EQ(Show(Cmd(m_, "XADD stream 1-1 f v").get()), "\"1-1\"");
        EXPECT_EQ(Show(Cmd(m_, "SET ttl v EX 1000").get()), "+OK");
        EXPECT_EQ(Show(Cmd(m_, "SELECT 3").get()), "+OK");
        EXPECT_EQ(Show(Cmd(m_, "SET in3 v").get()), "+OK");
        EXPECT_EQ(Show(Cmd(m_, "SELECT 0").get()), "+OK");
    }

    void SyncThenBreakTheLink(const std::vector<std::string> &master,
                              const std::vector<std::string> &replica);

    keldotest::ServerProcess replica_;
    keldotest::ContextPtr m_, r_;
};

// REPLICAOF, a full synchronisation with these options, then a broken link
// continued from the backlog.
void ReplicationServersTest::SyncThenBreakTheLink(const std::vector<std::string> &master,
                                                  const std::vector<std::string> &replica) {
    Start(master, replica);
    Populate();
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "SET local 1").get()), "+OK");
    std::string port = std::to_string(server().port());
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");
    ASSERT_TRUE(WaitLinkUp(r_));
    ASSERT_TRUE(WaitCaughtUp(m_, r_));
    std::string role = Show(keldotest::Command(r_.get(), "ROLE").get());
    EXPECT_EQ(role.rfind("[\"slave\", \"127.0.0.1\", :" + port + ", \"connected\", :", 0), 0u) << role;
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "GET local").get()), "(nil)");
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "SET k v").get()),
              "-READONLY You can't write against a read only replica.");
    EXPECT_EQ(InfoField(Info(m_), "sync_full"), 1);

    // Writes flow, and WAIT sees the replica acknowledge them.
    EXPECT_EQ(Show(Cmd(m_, "INCR counter").get()), ":1");
    EXPECT_EQ(Show(Cmd(m_, "WAIT 1 5000").get()), ":1");

    // A broken link continues from the backlog.
    EXPECT_EQ(Show(Cmd(m_, "CLIENT KILL TYPE replica").get()), ":1");
    EXPECT_EQ(Show(Cmd(m_, "INCR counter").get()), ":2");
    ASSERT_TRUE(WaitLinkUp(r_));
    ASSERT_TRUE(WaitCaughtUp(m_, r_));
    std::string info = Info(m_);
    EXPECT_EQ(InfoField(info, "sync_partial_ok"), 1);
    EXPECT_EQ(InfoField(info, "sync_full"), 1);
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "GET counter").get()), "\"2\"");
    EXPECT_EQ(Show(Cmd(m_, "WAIT 1 5000").get()), ":1");
}

// Replaying the AOF (DEBUG LOADAOF) rebuilds the master's data set only:
// the effects that replayed commands propagate themselves (the XCLAIM of a
// group read, the commands of a script) must not reach the replica again,
// where an old XCLAIM would bring back an acknowledged pending entry.
TEST_F(ReplicationServersTest, ReloadingTheAppendOnlyFileSendsNothingToReplicas) {
    ASSERT_TRUE(StartServer({"appendonly yes"}));
    keldotest::ServerOptions options;
    options.config = {"replicaof 127.0.0.1 " + std::to_string(server().port())};
    ASSERT_TRUE(replica_.Start(options));
    m_ = Connect();
    r_ = keldotest::ConnectContext(replica_.port());
    ASSERT_TRUE(m_ && r_);
    ASSERT_TRUE(WaitLinkUp(r_));
    EXPECT_EQ(Show(Cmd(m_, "XADD s 1-1 f v").get()), "\"1-1\"");
    EXPECT_EQ(Show(Cmd(m_, "XGROUP CREATE s g 0").get()), "+OK");
    EXPECT_EQ(Show(Cmd(m_, "XREADGROUP GROUP g c STREAMS s >").get()),
              "[[\"s\", [[\"1-1\", [\"f\", \"v\"]]]]]");
    EXPECT_EQ(Show(Cmd(m_, "XACK s g 1-1").get()), ":1");
    EXPECT_EQ(Show(Cmd(m_, "EVAL %s 1 k", "keldo.call('SET', KEYS[1], 'v') return 1").get()), ":1");
    EXPECT_EQ(Show(Cmd(m_, "DEL k").get()), ":1");
    EXPECT_EQ(Show(Cmd(m_, "WAIT 1 5000").get()), ":1");
    long long offset = InfoField(Info(m_), "master_repl_offset");

    EXPECT_EQ(Show(Cmd(m_, "DEBUG LOADAOF").get()), "+OK");
    EXPECT_EQ(InfoField(Info(m_), "master_repl_offset"), offset);
    EXPECT_EQ(Show(Cmd(m_, "INCR n").get()), ":1");
    ASSERT_TRUE(WaitCaughtUp(m_, r_));
    const char *pending = "[:0, (nil), (nil), (nil)]";
    EXPECT_EQ(Show(Cmd(m_, "XPENDING s g").get()), pending);
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "XPENDING s g").get()), pending);
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "EXISTS k").get()), ":0");
}

TEST_F(ReplicationServersTest, DiskSyncThenPartialResync) { SyncThenBreakTheLink({}, {}); }

TEST_F(ReplicationServersTest, DisklessSyncThenPartialResync) {
    SyncThenBreakTheLink({"repl-diskless-sync yes", "repl-diskless-sync-delay 0"},
                         {"repl-diskless-load swapdb"});
}

// A replica with the append-only file on stops it for the load and turns it
// back on (rewritten from the loaded data) afterwards: a restart from the
// file brings back the master's data.
TEST_F(ReplicationServersTest, AppendOnlyReplicaRewritesItsFileAfterTheSync) {
    Start({}, {"appendonly yes"});
    Populate();
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "SET local 1").get()), "+OK");
    std::string port = std::to_string(server().port());
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");
    ASSERT_TRUE(WaitLinkUp(r_));
    ASSERT_TRUE(WaitCaughtUp(m_, r_));
    EXPECT_EQ(Show(Cmd(m_, "SET after sync").get()), "+OK");
    ASSERT_TRUE(WaitCaughtUp(m_, r_));
    ASSERT_TRUE(WaitAofRewritten()) << replica_.LogTail();
    std::string digest = Digest(m_);
    r_.reset();
    ASSERT_TRUE(replica_.Restart());
    r_ = keldotest::ConnectContext(replica_.port());
    ASSERT_TRUE(r_);
    EXPECT_TRUE(keldotest::WaitUntil([&] { return InfoField(Info(r_), "loading") == 0; }));
    EXPECT_EQ(Digest(r_), digest);
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "GET local").get()), "(nil)");
}

// A script sees only its own writes: a full synchronisation that arrives
// while a script runs past its limit on the replica is received, but the
// dataset is emptied and loaded (and the append-only file rewritten) only
// after the script ended. The script watches its dataset and the transfer
// and stops a moment after the payload was all there (or, for a load from
// the socket, after the size line), or at the first change it sees.
TEST_F(ReplicationServersTest, ABusyScriptSeesNoFullSync) {
    struct Case {
        const char *load; // repl-diskless-load
        bool own_key;     // on-empty-db loads from the socket only when empty
        bool aof;
    } cases[] = {
        {"disabled", true, false},
        {"on-empty-db", false, false},
        {"swapdb", true, false},
        {"disabled", true, true},
    };
    const char *script = R"lua(
local expected, mine, disk = tonumber(ARGV[1]), ARGV[2], ARGV[3] == 'disk'
local function now()
  local t = keldo.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function field(info, name) return tonumber(string.match(info, name .. ':(%-?%d+)')) end
local start, ready, polls = now(), nil, 0
while true do
  for i = 1, 20000 do end
  polls = polls + 1
  local size = keldo.call('DBSIZE')
  if size ~= expected then return {'dbsize ' .. size, polls} end
  if mine ~= '' and keldo.call('EXISTS', mine) ~= 1 then return {'own key gone', polls} end
  local aof = keldo.call('INFO', 'persistence')
  if field(aof, 'aof_rewrite_in_progress') ~= 0 or field(aof, 'aof_rewrite_scheduled') ~= 0 then
    return {'rewrite', polls}
  end
  local repl = keldo.call('INFO', 'replication')
  if string.find(repl, 'master_link_status:up', 1, true) then return {'link up', polls} end
  local total = field(repl, 'master_sync_total_bytes')
  if not ready and total and total > 0 and (not disk or field(repl, 'master_sync_left_bytes') == 0) then
    ready = now()
  end
  if ready and now() - ready > 300 then return {'unchanged', polls} end
  if now() - start > 20000 then return {'no transfer', polls} end
end
)lua";

    ASSERT_TRUE(StartServer(std::vector<std::string>{}));
    m_ = Connect();
    ASSERT_TRUE(m_);
    EXPECT_EQ(Show(Cmd(m_, "DEBUG POPULATE 50000").get()), "+OK");
    std::string port = std::to_string(server().port());
    int syncs = 0;

    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.load) + (k.aof ? " appendonly" : ""));
        keldotest::ServerOptions options;
        options.config = {"lua-time-limit 50", std::string("repl-diskless-load ") + k.load,
                          k.aof ? "appendonly yes" : "appendonly no"};
        ASSERT_TRUE(replica_.Start(options));
        r_ = keldotest::ConnectContext(replica_.port());
        ASSERT_TRUE(r_);
        if (k.own_key) { EXPECT_EQ(Show(keldotest::Command(r_.get(), "SET mine 1").get()), "+OK"); }

        EXPECT_EQ(Show(keldotest::Command(r_.get(), "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");
        keldotest::RawConnection runner;
        ASSERT_TRUE(runner.Connect(replica_.port()));
        ASSERT_TRUE(runner.Send(
            keldotest::EncodeCommand({"EVAL", script, "0", k.own_key ? "1" : "0", k.own_key ? "mine" : "",
                                      std::string(k.load) == "disabled" ? "disk" : "socket"})));
        // Once the master took its snapshot for the replica, what it writes
        // follows the payload on the link.
        syncs++;
        EXPECT_TRUE(keldotest::WaitUntil([&] { return InfoField(Info(m_), "sync_full") >= syncs; }));
        EXPECT_EQ(Show(Cmd(m_, "SET after %d", syncs).get()), "+OK");
        // The reply: what ended the script, and the number of polls.
        std::string head, len, seen, polls;
        ASSERT_TRUE(runner.ReadLine(&head, std::chrono::milliseconds(30000)));
        ASSERT_EQ(head, "*2\r\n") << replica_.LogTail();
        ASSERT_TRUE(runner.ReadLine(&len) && runner.ReadLine(&seen) && runner.ReadLine(&polls));
        EXPECT_EQ(seen, "unchanged\r\n") << replica_.LogTail();

        // Then the replica loads the master's data at once, and applies the
        // stream that followed it.
        ASSERT_TRUE(WaitLinkUp(r_)) << replica_.LogTail();
        std::string after = "\"" + std::to_string(syncs) + "\"";
        EXPECT_TRUE(keldotest::WaitUntil(
            [&] { return Show(keldotest::Command(r_.get(), "GET after").get()) == after; }));
        EXPECT_EQ(Digest(r_), Digest(m_));
        EXPECT_EQ(Show(keldotest::Command(r_.get(), "EXISTS mine").get()), ":0");
        if (k.aof) { EXPECT_TRUE(WaitAofRewritten()) << replica_.LogTail(); }
        r_.reset();
        replica_.Cleanup();
    }
}

// A replica restarted from its snapshot continues from the master and
// offset the snapshot recorded: a partial resynchronisation, not a full one.
TEST_F(ReplicationServersTest, RestartedReplicaContinuesFromItsSnapshot) {
    ASSERT_TRUE(StartServer(std::vector<std::string>{}));
    m_ = Connect();
    ASSERT_TRUE(m_);
    Populate(); // DEBUG POPULATE is not propagated: before the first sync
    keldotest::ServerOptions options;
    options.config = {"replicaof 127.0.0.1 " + std::to_string(server().port())};
    ASSERT_TRUE(replica_.Start(options));
    r_ = keldotest::ConnectContext(replica_.port());
    ASSERT_TRUE(r_);
    EXPECT_EQ(Show(Cmd(m_, "SELECT 3").get()), "+OK");
    EXPECT_EQ(Show(Cmd(m_, "SET in3 again").get()), "+OK");
    ASSERT_TRUE(WaitLinkUp(r_));
    ASSERT_TRUE(WaitCaughtUp(m_, r_));
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "SAVE").get()), "+OK");
    r_.reset();
    ASSERT_TRUE(replica_.Stop());

    // Written while the replica is down, in the database the stream had
    // selected: the backlog carries them without a new SELECT.
    EXPECT_EQ(Show(Cmd(m_, "SET while down").get()), "+OK");
    EXPECT_EQ(Show(Cmd(m_, "SELECT 0").get()), "+OK");
    EXPECT_EQ(Show(Cmd(m_, "INCR counter").get()), ":1");
    ASSERT_TRUE(replica_.Start(options));
    r_ = keldotest::ConnectContext(replica_.port());
    ASSERT_TRUE(r_);
    ASSERT_TRUE(WaitLinkUp(r_));
    ASSERT_TRUE(WaitCaughtUp(m_, r_));
    std::string info = Info(m_);
    EXPECT_EQ(InfoField(info, "sync_full"), 1);
    EXPECT_EQ(InfoField(info, "sync_partial_ok"), 1);
    EXPECT_NE(keldotest::ReadFile(replica_.path("keldo.log")).find("Successful partial resynchronization"),
              std::string::npos)
        << replica_.LogTail();
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "SELECT 3").get()), "+OK");
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "GET while").get()), "\"down\"");
}

// Without persistence and with ksf-del-sync-files, neither side keeps the
// snapshot file that only served the synchronisation.
TEST_F(ReplicationServersTest, SyncFilesAreRemovedWithoutPersistence) {
    Start({"save \"\"", "ksf-del-sync-files yes"}, {"save \"\"", "ksf-del-sync-files yes"});
    Populate();
    std::string port = std::to_string(server().port());
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");
    ASSERT_TRUE(WaitLinkUp(r_));
    ASSERT_TRUE(WaitCaughtUp(m_, r_));
    EXPECT_TRUE(keldotest::WaitForFileText(
        server().path("keldo.log"),
        "Removing the KSF file used to feed replicas in a persistence-less instance"));
    EXPECT_TRUE(keldotest::WaitForFileText(
        replica_.path("keldo.log"),
        "Removing the KSF file obtained from the master. This replica has persistence disabled"));
    // The line is logged just before the file is removed.
    EXPECT_TRUE(keldotest::WaitUntil([&] { return !keldotest::FileExists(server().path("dump.ksf")); }));
    EXPECT_TRUE(keldotest::WaitUntil([&] { return !keldotest::FileExists(replica_.path("dump.ksf")); }));
}

// FAILOVER while a writer keeps writing: every write the old master
// acknowledged is on the new master; the old master follows it.
TEST_F(ReplicationServersTest, FailoverSwapsRolesWithoutLosingAcknowledgedWrites) {
    Start({}, {});
    Populate();
    std::string mport = std::to_string(server().port());
    std::string rport = std::to_string(replica_.port());
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "REPLICAOF 127.0.0.1 %s", mport.c_str()).get()), "+OK");
    ASSERT_TRUE(WaitLinkUp(r_));
    ASSERT_TRUE(WaitCaughtUp(m_, r_));

    // The writer counts the increments the old master confirmed. Its writes
    // wait while the failover holds them: its time-out is past the
    // failover's, which is past the time the replica takes to catch up.
    std::atomic<long long> acknowledged{0};
    std::thread writer([&] {
        auto w = keldotest::ConnectContext(server().port(), 2, keldotest::kWaitBound);
        if (!w) return;
        for (int i = 0; i < 100000; i++) {
            auto reply = keldotest::Command(w.get(), "INCR n");
            std::string text = Show(reply.get());
            if (text[0] != ':') break; // READONLY once the roles changed
            acknowledged = std::stoll(text.substr(1));
        }
    });
    EXPECT_TRUE(keldotest::WaitUntil([&] { return acknowledged > 0; }));
    EXPECT_EQ(Show(Cmd(m_, "FAILOVER TO 127.0.0.1 %s TIMEOUT 20000", rport.c_str()).get()), "+OK");
    writer.join();
    EXPECT_GT(acknowledged.load(), 0);

    ASSERT_TRUE(WaitLinkUp(m_));
    std::string role = Show(Cmd(m_, "ROLE").get());
    EXPECT_EQ(role.rfind("[\"slave\", \"127.0.0.1\", :" + rport + ", \"connected\", :", 0), 0u) << role;
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "ROLE").get()).rfind("[\"master\"", 0), 0u);
    EXPECT_EQ(keldotest::InfoText(Info(m_), "master_failover_state"), "no-failover");
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "GET n").get()),
              "\"" + std::to_string(acknowledged.load()) + "\"");

    // The new master takes writes and the old one follows it.
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "INCR n").get()),
              ":" + std::to_string(acknowledged.load() + 1));
    EXPECT_EQ(Show(keldotest::Command(r_.get(), "WAIT 1 5000").get()), ":1");
    ASSERT_TRUE(WaitCaughtUp(r_, m_));
    // The hand-over continued the history: no full synchronisation.
    EXPECT_EQ(InfoField(Info(r_), "sync_full"), 0);
    EXPECT_EQ(InfoField(Info(r_), "sync_partial_ok"), 1);
}

} // namespace
