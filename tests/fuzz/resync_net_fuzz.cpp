// Replicas under a stressed link: a master and two replicas (the second one
// behind the master or chained behind the first) receive random writes over
// strings, lists, hashes, sets, sorted sets, streams and expiries while, at
// random moments, the driver breaks the links from either end, stops a
// replica (SIGSTOP) long enough for a small backlog to overflow or not,
// restarts a replica from its files (cleanly or after SIGKILL), promotes a
// replica with REPLICAOF NO ONE and points the old master at it, or hands
// the role over with FAILOVER. Every so often the driver quiesces (every
// process running, links up, WAIT, equal offsets) and compares DEBUG DIGEST
// and DBSIZE of every node; a write acknowledged by every direct replica
// through WAIT must still be on whichever node is the master afterwards.
// On a difference it names the keys (DEBUG DIGEST-VALUE), prints the last
// link events and keeps the servers' directories.
//
// Not part of the test suite: built with -DKELDO_FUZZ=ON, run by hand (at
// most three at once: each runs three servers).
//
//   FUZZ_SECONDS=120 FUZZ_SEED=7 build/asan/resync_net_fuzz [--gtest_filter=*.Chained*]
//   FUZZ_EVENTS=1 prints the last link events at the end; FUZZ_SELFCHECK=1
//   writes a key on a replica alone, which the first comparison must report.

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_random.h"
#include "support/fixture.h"

namespace {

using namespace fuzz;
using keldotest::ContextPtr;
using keldotest::ReplyPtr;
using Argv = std::vector<std::string>;

constexpr int kNodes = 3;
constexpr int kDbs[] = {0, 1, 9};

long long NowMs() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return (long long)tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void SleepMs(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string N(size_t n) { return std::to_string(Below(n)); }

struct Campaign {
    bool chained = false; // the second replica starts behind the first
    bool diskless_sync = false;
    const char *diskless_load = "disabled";
    bool aof = false;
    bool roles = true; // role changes among the events
    const char *backlog = "16kb";
};

class Cluster {
public:
    explicit Cluster(const Campaign &k) : k_(k) {}
    ~Cluster() {
        for (auto &n : nodes_)
            if (n.stopped && n.proc.running()) kill(n.proc.pid(), SIGCONT);
        for (auto &n : nodes_) n.c.reset();
        // The harness removes a server's directory unless told to keep it.
        if (keep_) setenv("KELDO_KEEP_TEST_DIR", "1", 1);
        for (auto &n : nodes_) n.proc.Cleanup();
    }

    void Run(int seconds);

private:
    struct Node {
        keldotest::ServerProcess proc;
        ContextPtr c;
        bool stopped = false;
    };

    keldotest::ServerOptions Options(int i, int master) {
        keldotest::ServerOptions o;
        o.config = {"repl-backlog-size " + std::string(k_.backlog),
                    std::string("repl-diskless-sync ") + (k_.diskless_sync ? "yes" : "no"),
                    "repl-diskless-sync-delay 0",
                    std::string("repl-diskless-load ") + k_.diskless_load,
                    std::string("appendonly ") + (k_.aof ? "yes" : "no"),
                    "save 3600 1",
                    "repl-ping-replica-period 1",
                    "loglevel verbose"};
        if (master >= 0)
            o.config.push_back("replicaof 127.0.0.1 " + std::to_string(nodes_[master].proc.port()));
        (void)i;
        return o;
    }

    // A command on node i; null when the node does not answer (the context
    // is dropped and made again next time).
    ReplyPtr Do(int i, const Argv &a) {
        Node &n = nodes_[i];
        if (n.stopped || !n.proc.running()) return nullptr;
        if (!n.c) {
            struct timeval tv = {10, 0};
            keldoContext *c = keldoConnectWithTimeout("127.0.0.1", n.proc.port(), tv);
            if (!c || c->err) {
                if (c) keldoFree(c);
                return nullptr;
            }
            n.c.reset(c);
        }
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (auto &s : a) {
            argv.push_back(s.data());
            lens.push_back(s.size());
        }
        auto *r = (keldoReply *)keldoContextCommandArgv(n.c.get(), (int)a.size(), argv.data(), lens.data());
        if (!r) {
            n.c.reset();
            return nullptr;
        }
        return ReplyPtr(r);
    }
    std::string Text(int i, const Argv &a) { return keldotest::Show(Do(i, a).get()); }
    std::string Info(int i) { return keldotest::ReplyText(Do(i, {"INFO", "replication"})); }

    // The node i replicates from (by port), -1 for a master.
    int MasterOf(int i) {
        std::string info = Info(i);
        if (keldotest::InfoText(info, "role") != "slave") return -1;
        long long port = keldotest::InfoField(info, "master_port");
        for (int j = 0; j < kNodes; j++)
            if (nodes_[j].proc.port() == port) return j;
        return -1;
    }
    int FindMaster() {
        for (int j = 0; j < kNodes; j++)
            if (keldotest::InfoText(Info(j), "role") == "master") return j;
        return -1;
    }
    std::vector<int> DirectReplicas(int m) {
        std::vector<int> out;
        for (int j = 0; j < kNodes; j++)
            if (j != m && MasterOf(j) == m) out.push_back(j);
        return out;
    }

    void Event(const std::string &e) {
        events_.push_back(std::to_string(NowMs() - start_) + "ms " + e);
        event_counts_[e.substr(0, e.find_first_of("0123456789(:"))]++;
        if (events_.size() > 60) events_.pop_front();
    }

    void Write();
    std::string Key() { return "k" + N(24); }
    void Select(const std::string &db) {
        if (db != db_) {
            Do(master_, {"SELECT", db});
            db_ = db;
        }
    }
    void Resume() {
        for (int i = 0; i < kNodes; i++)
            if (nodes_[i].stopped) {
                kill(nodes_[i].proc.pid(), SIGCONT);
                nodes_[i].stopped = false;
                Event("SIGCONT " + std::to_string(i));
            }
    }
    void MasterReconnected() {
        nodes_[master_].c.reset();
        db_ = "0";
    }
    // DBSIZE of every database written, as text.
    std::string Sizes(int i) {
        std::string out;
        for (int db : kDbs) {
            Do(i, {"SELECT", std::to_string(db)});
            out += keldotest::Show(Do(i, {"DBSIZE"}).get()) + " ";
        }
        Do(i, {"SELECT", i == master_ ? db_ : "0"});
        return out;
    }
    bool Marker();
    void RestartReplica(int i, bool hard);
    void WaitRewrite(int i);
    void RestartMaster();
    void Promote();
    void Failover();
    bool Quiesce(const char *why);
    void Explain();

    Campaign k_;
    Node nodes_[kNodes];
    int master_ = 0;
    std::string db_ = "0";
    long long ttl_until_ = 0;
    long long start_ = NowMs();
    int markers_ = 0, acked_total_ = 0;
    std::map<std::string, std::string> acked_; // marker key -> value
    std::deque<std::string> events_;
    std::deque<std::string> commands_;
    bool keep_ = false;
    long long writes_ = 0, compares_ = 0;
    std::map<std::string, int> counts_, event_counts_;
};

// One random write (or a MULTI/EXEC of a few) on the master.
void Cluster::Write() {
    if (Below(20) == 0) Select(std::to_string(kDbs[Below(3)]));
    std::string k = Key();
    std::string v = Below(8) == 0 ? std::string(200 + Below(1800), (char)('a' + Below(26))) : "v" + N(1000);
    Argv a;
    switch (Below(34)) {
        case 0: a = {"SET", k, v}; break;
        case 1: {
            long long ms = 200 + Below(1200);
            ttl_until_ = std::max(ttl_until_, NowMs() + ms);
            a = {"SET", k, v, "PX", std::to_string(ms)};
            break;
        }
        case 2: a = {"SET", k, v, "EX", std::to_string(1000 + Below(1000))}; break;
        case 3: a = {"APPEND", k, v}; break;
        case 4: a = {"INCRBY", "n" + N(6), N(100)}; break;
        case 5: a = {"INCRBYFLOAT", "n" + N(6), "1.5"}; break;
        case 6: a = {"DEL", k, Key()}; break;
        case 7: a = {"EXPIRE", k, std::to_string(500 + Below(500))}; break;
        case 8: {
            long long ms = 100 + Below(1000);
            ttl_until_ = std::max(ttl_until_, NowMs() + ms);
            a = {"PEXPIRE", k, std::to_string(ms)};
            break;
        }
        case 9: a = {"PERSIST", k}; break;
        case 10: a = {"RPUSH", "l" + N(6), v, "x" + N(9)}; break;
        case 11: a = {"LPUSH", "l" + N(6), v}; break;
        case 12: a = {"LPOP", "l" + N(6)}; break;
        case 13: a = {"LTRIM", "l" + N(6), "0", N(20)}; break;
        case 14: a = {"LMOVE", "l" + N(6), "l" + N(6), "LEFT", "RIGHT"}; break;
        case 15: a = {"HSET", "h" + N(6), "f" + N(20), v}; break;
        case 16: a = {"HDEL", "h" + N(6), "f" + N(20)}; break;
        case 17: a = {"HINCRBY", "h" + N(6), "c" + N(3), N(10)}; break;
        case 18: a = {"SADD", "s" + N(6), "m" + N(30), N(100)}; break;
        case 19: a = {"SPOP", "s" + N(6)}; break;
        case 20: a = {"SREM", "s" + N(6), "m" + N(30)}; break;
        case 21: a = {"ZADD", "z" + N(6), N(100), "m" + N(40)}; break;
        case 22: a = {"ZINCRBY", "z" + N(6), "2.5", "m" + N(40)}; break;
        case 23: a = {"ZPOPMIN", "z" + N(6)}; break;
        case 24: a = {"ZREMRANGEBYRANK", "z" + N(6), "0", N(3)}; break;
        case 25: a = {"XADD", "x" + N(4), "MAXLEN", "~", "50", "*", "f", v}; break;
        case 26: a = {"XADD", "x" + N(4), "*", "a", N(10), "b", v}; break;
        case 27: a = {"XTRIM", "x" + N(4), "MAXLEN", N(30)}; break;
        case 28: a = {"XDEL", "x" + N(4), "0-1"}; break;
        case 29: a = {"RENAME", k, Key()}; break;
        case 30: a = {"GETEX", k, "EX", std::to_string(100 + Below(100))}; break;
        case 31: a = {"SETRANGE", k, N(50), v}; break;
        case 32: a = {"COPY", k, Key(), "REPLACE"}; break;
        default: {
            Do(master_, {"MULTI"});
            int n = 1 + (int)Below(4);
            for (int j = 0; j < n; j++) Do(master_, {"RPUSH", "l" + N(6), v});
            a = {"EXEC"};
        }
    }
    std::string line;
    for (auto &s : a) line += (s.size() > 30 ? s.substr(0, 30) + "..." : s) + " ";
    commands_.push_back("db" + db_ + ": " + line);
    if (commands_.size() > 200) commands_.pop_front();
    ReplyPtr r = Do(master_, a);
    if (!r) MasterReconnected();
    counts_[a[0]]++;
    writes_++;
}

// A marker in database 0 followed by WAIT: when every direct replica
// acknowledged it, it must survive any later role change. True when it was
// acknowledged by all of them.
bool Cluster::Marker() {
    Select("0");
    std::string key = "ack:" + std::to_string(markers_++);
    std::string value = "w" + std::to_string(NowMs());
    if (Text(master_, {"SET", key, value}) != "+OK") {
        MasterReconnected();
        return false;
    }
    size_t replicas = DirectReplicas(master_).size();
    ReplyPtr r = Do(master_, {"WAIT", std::to_string(replicas), "300"});
    bool all = r && r->type == KELDO_REPLY_INTEGER && replicas > 0 && (size_t)r->integer >= replicas;
    if (all) {
        acked_[key] = value;
        acked_total_++;
    }
    Event("marker " + key + " on " + std::to_string(master_) + " WAIT " + std::to_string(replicas) + ": " +
          keldotest::Show(r.get()));
    return all;
}

// A server refuses SIGTERM while it writes its first AOF after a
// synchronisation: waits (bounded) for that rewrite to end.
// A SIGTERM that arrives just before such a rewrite is refused too: SIGTERM
// is sent again until the process has ended (the harness then reaps it).
void Cluster::WaitRewrite(int i) {
    for (int t = 0; t < 100; t++) {
        std::string p = keldotest::ReplyText(Do(i, {"INFO", "persistence"}));
        if (keldotest::InfoField(p, "aof_rewrite_in_progress") != 1 &&
            keldotest::InfoField(p, "aof_rewrite_scheduled") != 1)
            break;
        SleepMs(50);
    }
    nodes_[i].c.reset();
    pid_t pid = nodes_[i].proc.pid();
    for (int t = 0; t < 100; t++) {
        if (t % 10 == 0) kill(pid, SIGTERM);
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string field;
        stat >> field >> field >> field; // pid, (name), state
        if (!stat || field == "Z") break;
        SleepMs(50);
    }
}

// SIGTERM to the master and a start from its files: everything it
// acknowledged is in them, and its replicas follow it again.
void Cluster::RestartMaster() {
    Resume();
    Marker();
    Event("restart master " + std::to_string(master_));
    WaitRewrite(master_);
    EXPECT_TRUE(nodes_[master_].proc.Stop());
    ASSERT_TRUE(nodes_[master_].proc.Start(Options(master_, -1)));
    MasterReconnected();
}

void Cluster::RestartReplica(int i, bool hard) {
    int m = MasterOf(i);
    if (nodes_[i].stopped) {
        kill(nodes_[i].proc.pid(), SIGCONT);
        nodes_[i].stopped = false;
    }
    nodes_[i].c.reset();
    if (m < 0) m = master_;
    Event(std::string(hard ? "SIGKILL+start " : "restart ") + std::to_string(i) + " behind " +
          std::to_string(m));
    if (hard) {
        nodes_[i].proc.KillAndWait(SIGKILL);
    } else {
        WaitRewrite(i);
        EXPECT_TRUE(nodes_[i].proc.Stop());
    }
    ASSERT_TRUE(nodes_[i].proc.Start(Options(i, m)));
}

// REPLICAOF NO ONE on a direct replica of the master, then the old master
// (and maybe the other replica) behind it.
void Cluster::Promote() {
    Resume();
    std::vector<int> rs = DirectReplicas(master_);
    if (rs.empty()) return;
    if (!Marker()) {
        // A replica that did not acknowledge may miss acknowledged writes
        // (it may have been restarted from old files): promoting it may
        // lose them, which is no fault.
        if (Below(2)) return;
        Event("promote without acknowledgement: earlier markers may go");
        acked_.clear();
    }
    int r = rs[Below(rs.size())];
    int old = master_;
    Event("promote " + std::to_string(r) + " (old master " + std::to_string(old) + ")");
    EXPECT_EQ(Text(r, {"REPLICAOF", "NO", "ONE"}), "+OK");
    master_ = r;
    db_ = "0";
    Do(r, {"SELECT", "0"});
    std::string port = std::to_string(nodes_[r].proc.port());
    EXPECT_EQ(Text(old, {"REPLICAOF", "127.0.0.1", port}), "+OK");
    for (int j = 0; j < kNodes; j++)
        if (j != r && j != old && MasterOf(j) == old && Below(2)) {
            Event("replica " + std::to_string(j) + " follows " + std::to_string(r));
            EXPECT_EQ(Text(j, {"REPLICAOF", "127.0.0.1", port}), "+OK");
        }
}

// FAILOVER (to a named replica or any), then the new master found by role.
void Cluster::Failover() {
    Resume();
    std::vector<int> rs = DirectReplicas(master_);
    if (rs.empty()) return;
    Marker();
    int old = master_;
    Argv a = {"FAILOVER"};
    if (Below(2)) {
        int r = rs[Below(rs.size())];
        a.insert(a.end(), {"TO", "127.0.0.1", std::to_string(nodes_[r].proc.port())});
    }
    a.insert(a.end(), {"TIMEOUT", "5000"});
    std::string reply = Text(old, a);
    Event("failover from " + std::to_string(old) + ": " + reply);
    if (reply != "+OK") return;
    for (int t = 0; t < 200; t++) {
        if (keldotest::InfoText(Info(old), "master_failover_state") == "no-failover") break;
        SleepMs(50);
    }
    int m = FindMaster();
    if (m >= 0) master_ = m;
    MasterReconnected();
    for (int j = 0; j < kNodes; j++) nodes_[j].c.reset();
    Event("master now " + std::to_string(master_));
}

// Waits until every node runs, every link is up, the offsets are equal and
// then compares the data. False on a difference (explained).
bool Cluster::Quiesce(const char *why) {
    Resume();
    long long wait = ttl_until_ - NowMs();
    if (wait > 0) SleepMs(wait + 50);
    // Expired keys are removed on the master by looking them up, so that
    // every replica receives their deletions.
    for (int db : kDbs) {
        Do(master_, {"SELECT", std::to_string(db)});
        ReplyPtr keys = Do(master_, {"KEYS", "*"});
        if (keys && keys->type == KELDO_REPLY_ARRAY)
            for (size_t j = 0; j < keys->elements; j++)
                Do(master_, {"EXISTS", std::string(keys->element[j]->str, keys->element[j]->len)});
    }
    Do(master_, {"SELECT", db_});
    compares_++;
    for (int t = 0; t < 600; t++) {
        int m = FindMaster();
        if (m >= 0 && m != master_) {
            Event("master found at " + std::to_string(m));
            master_ = m;
            MasterReconnected();
        }
        Do(master_, {"WAIT", "2", "100"});
        bool ok = true;
        std::string master_off = keldotest::InfoText(Info(master_), "master_repl_offset");
        std::string digest = Text(master_, {"DEBUG", "DIGEST"});
        std::string sizes = Sizes(master_);
        for (int j = 0; j < kNodes && ok; j++) {
            if (j == master_) continue;
            std::string info = Info(j);
            if (keldotest::InfoText(info, "master_link_status") != "up") ok = false;
            if (keldotest::InfoText(info, "master_repl_offset") != master_off) ok = false;
            if (ok && Text(j, {"DEBUG", "DIGEST"}) != digest) ok = false;
            if (ok && Sizes(j) != sizes) ok = false;
        }
        if (ok && keldotest::InfoText(Info(master_), "master_repl_offset") == master_off &&
            Text(master_, {"DEBUG", "DIGEST"}) == digest) {
            // Acknowledged markers survive.
            Do(master_, {"SELECT", "0"});
            for (auto &[key, value] : acked_) {
                std::string got = Text(master_, {"GET", key});
                if (got != "\"" + value + "\"") {
                    ADD_FAILURE() << "acknowledged write " << key << "=" << value << " is " << got
                                  << " on master " << master_ << " (" << why << ")";
                    Explain();
                    Do(master_, {"SELECT", db_});
                    return false;
                }
            }
            Do(master_, {"SELECT", db_});
            return true;
        }
        SleepMs(100);
    }
    ADD_FAILURE() << "nodes differ or never catch up (" << why << ")";
    Explain();
    return false;
}

// Prints what differs: roles, offsets, sizes and the keys whose values differ.
void Cluster::Explain() {
    keep_ = true;
    std::string out;
    for (int j = 0; j < kNodes; j++) {
        std::string info = Info(j);
        out += "node " + std::to_string(j) + " port " + std::to_string(nodes_[j].proc.port()) + " dir " +
               nodes_[j].proc.dir() + " role " + keldotest::InfoText(info, "role") + " link " +
               keldotest::InfoText(info, "master_link_status") + " offset " +
               keldotest::InfoText(info, "master_repl_offset") + " replid " +
               keldotest::InfoText(info, "master_replid") + " digest " + Text(j, {"DEBUG", "DIGEST"}) + "\n";
    }
    for (int db : kDbs) {
        std::set<std::string> keys;
        for (int j = 0; j < kNodes; j++) {
            Do(j, {"SELECT", std::to_string(db)});
            ReplyPtr r = Do(j, {"KEYS", "*"});
            if (r && r->type == KELDO_REPLY_ARRAY)
                for (size_t e = 0; e < r->elements; e++)
                    keys.insert(std::string(r->element[e]->str, r->element[e]->len));
        }
        int shown = 0;
        for (auto &key : keys) {
            std::string d[kNodes];
            for (int j = 0; j < kNodes; j++)
                d[j] = Text(j, {"DEBUG", "DIGEST-VALUE", key}) + Text(j, {"PTTL", key});
            if ((d[0] != d[1] || d[1] != d[2]) && shown++ < 20) {
                out += "db" + std::to_string(db) + " key " + key + ":";
                for (int j = 0; j < kNodes; j++) out += " [" + std::to_string(j) + "] " + d[j];
                out += "\n";
            }
        }
        for (int j = 0; j < kNodes; j++) Do(j, {"SELECT", "0"});
    }
    db_ = "0";
    out += "events:\n";
    for (auto &e : events_) out += "  " + e + "\n";
    out += "last commands:\n";
    for (auto &c : commands_) out += "  " + c + "\n";
    fprintf(stderr, "%s", out.c_str());
}

void Cluster::Run(int seconds) {
    ASSERT_TRUE(nodes_[0].proc.Start(Options(0, -1)));
    ASSERT_TRUE(nodes_[1].proc.Start(Options(1, 0)));
    ASSERT_TRUE(nodes_[2].proc.Start(Options(2, k_.chained ? 1 : 0)));
    long long end = NowMs() + seconds * 1000LL;
    if (getenv("FUZZ_SELFCHECK")) {
        // The comparison must see a write made on a replica alone (after
        // its first synchronisation, which would remove it).
        if (!Quiesce("start")) return;
        Text(1, {"CONFIG", "SET", "replica-read-only", "no"});
        Event("self-check: write on replica 1: " + Text(1, {"SET", "selfcheck", "1"}));
        Quiesce("self-check");
        return;
    }
    while (NowMs() < end) {
        int batch = 1 + (int)Below(Below(4) == 0 ? 600 : 60);
        for (int j = 0; j < batch; j++) Write();
        int replica = master_;
        while (replica == master_) replica = (int)Below(kNodes);
        switch (Below(17)) {
            case 0:
            case 1:
                if (!nodes_[replica].stopped) {
                    Event("CLIENT KILL TYPE master on " + std::to_string(replica) + ": " +
                          Text(replica, {"CLIENT", "KILL", "TYPE", "master"}));
                }
                break;
            case 2:
            case 3: {
                int m = MasterOf(replica);
                if (m < 0 || nodes_[m].stopped) m = master_;
                Event("CLIENT KILL TYPE replica on " + std::to_string(m) + ": " +
                      Text(m, {"CLIENT", "KILL", "TYPE", "replica"}));
                if (m == master_) MasterReconnected();
                break;
            }
            case 4:
            case 5:
                if (!nodes_[replica].stopped) {
                    kill(nodes_[replica].proc.pid(), SIGSTOP);
                    nodes_[replica].stopped = true;
                    Event("SIGSTOP " + std::to_string(replica));
                }
                break;
            case 6:
            case 7: Resume(); break;
            case 8: RestartReplica(replica, Below(2)); break;
            case 9:
            case 10: Marker(); break;
            case 11:
                if (k_.roles) Promote();
                break;
            case 12:
                if (k_.roles) Failover();
                break;
            case 13:
                if (!Quiesce("periodic")) return;
                break;
            case 14: {
                // The synchronisation settings of one node, on the fly.
                int j = (int)Below(kNodes);
                Argv a;
                switch (Below(3)) {
                    case 0: a = {"CONFIG", "SET", "repl-diskless-sync", Below(2) ? "yes" : "no"}; break;
                    case 1:
                        a = {"CONFIG", "SET", "repl-diskless-load",
                             std::vector<std::string>{"disabled", "on-empty-db", "swapdb"}[Below(3)]};
                        break;
                    default: a = {"CONFIG", "SET", "repl-backlog-size", Below(2) ? "16kb" : "1mb"};
                }
                Event("config on " + std::to_string(j) + ": " + a[2] + " " + a[3] + " " + Text(j, a));
                break;
            }
            case 15:
                if (Below(3) == 0) RestartMaster();
                break;
            default: break;
        }
        if (::testing::Test::HasFatalFailure()) return;
    }
    Quiesce("end");
    fprintf(stderr, "writes %lld, comparisons %lld, markers acknowledged %d/%d\n", writes_, compares_,
            acked_total_, markers_);
    std::string ev;
    for (auto &[k, n] : counts_) ev += k + "=" + std::to_string(n) + " ";
    fprintf(stderr, "%s\n", ev.c_str());
    for (int j = 0; j < kNodes; j++) {
        std::string st = keldotest::ReplyText(Do(j, {"INFO", "stats"}));
        fprintf(stderr, "node %d: sync_full %lld sync_partial_ok %lld sync_partial_err %lld\n", j,
                keldotest::InfoField(st, "sync_full"), keldotest::InfoField(st, "sync_partial_ok"),
                keldotest::InfoField(st, "sync_partial_err"));
    }
    std::string evs;
    for (auto &[k, n] : event_counts_) evs += k + "=" + std::to_string(n) + " ";
    fprintf(stderr, "events: %s\n", evs.c_str());
    if (getenv("FUZZ_EVENTS"))
        for (auto &e : events_) fprintf(stderr, "  %s\n", e.c_str());
}

class ResyncFuzz : public ::testing::Test {
protected:
    void SetUp() override { SeedFromEnv(); }
    void Go(const Campaign &k) { Cluster(k).Run(Seconds()); }
};

TEST_F(ResyncFuzz, DiskSync) { Go({}); }

TEST_F(ResyncFuzz, ChainedDisklessSync) {
    Campaign k;
    k.chained = true;
    k.diskless_sync = true;
    Go(k);
}

TEST_F(ResyncFuzz, DisklessLoadSwapdb) {
    Campaign k;
    k.diskless_sync = true;
    k.diskless_load = "swapdb";
    Go(k);
}

TEST_F(ResyncFuzz, DisklessLoadOnEmptyAof) {
    Campaign k;
    k.diskless_sync = true;
    k.diskless_load = "on-empty-db";
    k.aof = true;
    Go(k);
}

TEST_F(ResyncFuzz, ChainedAofDiskLargeBacklog) {
    Campaign k;
    k.chained = true;
    k.aof = true;
    k.backlog = "1mb";
    Go(k);
}

} // namespace
