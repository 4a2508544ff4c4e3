// A seeded random workload of string writes over a few keys in two
// databases (overwrites of every length around the embedded-string limit,
// renames, moves, copies, TTLs, expiries, deletions, lazy freeing, swaps and
// reloads), checked reply by reply against a model of the keyspace.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

namespace {

// What the model knows of a key.
struct ModelKey {
    std::string value;
    bool ttl = false; // a TTL far in the future
};
using ModelDb = std::map<std::string, ModelKey>;

class HostedWorkloadTest : public keldotest::ConnectedServerTest {
protected:
    // Enough names for the tables to grow, shrink and rehash.
    static constexpr int kNames = 40;
    std::mt19937 rng_;
    ModelDb dbs_[2];
    int selected_ = 0;
    std::string trace_; // the last commands, for a failure message

    int Pick(int n) { return (int)(rng_() % (unsigned)n); }
    std::string Key() {
        // Mostly a handful of short names; now and then one too long to be
        // kept inside an entry.
        if (Pick(30) == 0) return std::string(300, 'L');
        return "k" + std::to_string(Pick(2) ? Pick(4) : Pick(kNames));
    }
    std::string Value() {
        static const int lengths[] = {0, 1, 3, 3, 5, 8, 20, 43, 44, 45, 60};
        int len = lengths[Pick(sizeof(lengths) / sizeof(lengths[0]))];
        std::string v;
        for (int i = 0; i < len; i++) v += (char)('a' + Pick(26));
        if (Pick(8) == 0) v = std::to_string(Pick(100000)) + "x"; // never an integer
        return v;
    }
    static std::string Bulk(const ModelKey *k) { return k ? "\"" + k->value + "\"" : "(nil)"; }
    ModelKey *Find(int db, const std::string &key) {
        auto it = dbs_[db].find(key);
        return it == dbs_[db].end() ? nullptr : &it->second;
    }
    // Runs a command and checks its reply (when expected is not empty).
    void Expect(const std::vector<std::string> &args, const std::string &expected) {
        std::string cmd;
        for (auto &a : args) cmd += (a.size() > 20 ? a.substr(0, 20) + "..." : a) + " ";
        trace_ = trace_.size() > 4000 ? trace_.substr(trace_.size() - 2000) : trace_;
        trace_ += "db" + std::to_string(selected_) + ": " + cmd + "\n";
        std::string got = Run(args);
        if (!expected.empty()) { ASSERT_EQ(got, expected) << "recent commands:\n" << trace_; }
    }
    void Select(int db) {
        if (db == selected_) return;
        Expect({"SELECT", std::to_string(db)}, "+OK");
        selected_ = db;
    }
    // Every key of both databases: value and TTL state.
    void CheckAll() {
        for (int db = 0; db < 2; db++) {
            Select(db);
            std::vector<std::string> names{std::string(300, 'L')};
            for (int i = 0; i < kNames; i++) names.push_back("k" + std::to_string(i));
            for (const std::string &key : names) {
                ModelKey *k = Find(db, key);
                Expect({"GET", key}, Bulk(k));
                std::string ttl = Run({"TTL", key});
                if (!k)
                    EXPECT_EQ(ttl, ":-2") << key << "\n" << trace_;
                else if (k->ttl)
                    EXPECT_TRUE((ttl.size() == 4 && ttl >= ":900" && ttl <= ":999") || ttl == ":1000")
                        << key << " " << ttl << "\n"
                        << trace_;
                else
                    EXPECT_EQ(ttl, ":-1") << key << "\n" << trace_;
            }
        }
    }

    void Step() {
        int db = Pick(2);
        Select(db);
        ModelDb &m = dbs_[db];
        std::string key = Key(), key2 = Key(), v = Value();
        ModelKey *k = Find(db, key);
        switch (Pick(24)) {
            case 0:
            case 1: { // SET, with the options that keep or set a TTL, or GET
                int opt = Pick(4);
                std::vector<std::string> args{"SET", key, v};
                bool ttl = false;
                if (opt == 1) args.push_back("KEEPTTL"), ttl = k && k->ttl;
                if (opt == 2) args.insert(args.end(), {"EX", "1000"}), ttl = true;
                if (opt == 3) args.push_back("GET");
                Expect(args, opt == 3 ? Bulk(k) : "+OK");
                m[key] = {v, ttl};
                break;
            }
            case 2: { // SET NX / XX
                bool nx = Pick(2);
                bool done = nx ? k == nullptr : k != nullptr;
                Expect({"SET", key, v, nx ? "NX" : "XX"}, done ? "+OK" : "(nil)");
                if (done) m[key] = {v, false};
                break;
            }
            case 3: // GETSET
                Expect({"GETSET", key, v}, Bulk(k));
                m[key] = {v, false};
                break;
            case 4: { // MSET, possibly the same key twice
                std::string v2 = Value();
                Expect({"MSET", key, v, key2, v2}, "+OK");
                m[key] = {v, false};
                m[key2] = {v2, false};
                break;
            }
            case 5: // APPEND
                Expect({"APPEND", key, v}, ":" + std::to_string((k ? k->value.size() : 0) + v.size()));
                if (k)
                    k->value += v;
                else
                    m[key] = {v, false};
                break;
            case 6: { // SETRANGE
                std::string cur = k ? k->value : "";
                size_t off = (size_t)Pick((int)cur.size() + 1); // no zero padding
                if (v.empty()) v = "z";
                if (cur.size() < off + v.size()) cur.resize(off + v.size());
                cur.replace(off, v.size(), v);
                Expect({"SETRANGE", key, std::to_string(off), v}, ":" + std::to_string(cur.size()));
                if (k)
                    k->value = cur;
                else
                    m[key] = {cur, false};
                break;
            }
            case 7: // RENAME
                if (!k) {
                    Expect({"RENAME", key, key2}, "-ERR no such key");
                } else if (key != key2) {
                    Expect({"RENAME", key, key2}, "+OK");
                    ModelKey moved = *k;
                    m.erase(key);
                    m[key2] = moved;
                } else {
                    Expect({"RENAME", key, key2}, "+OK");
                }
                break;
            case 8: { // MOVE to the other database
                ModelKey *there = Find(1 - db, key);
                bool done = k && !there;
                Expect({"MOVE", key, std::to_string(1 - db)}, done ? ":1" : ":0");
                if (done) {
                    dbs_[1 - db][key] = *k;
                    m.erase(key);
                }
                break;
            }
            case 9: { // COPY, to this or the other database, REPLACE or not
                int to = Pick(2);
                bool replace = Pick(2);
                if (to == db && key == key2) break;
                ModelKey *there = Find(to, key2);
                std::vector<std::string> args{"COPY", key, key2, "DB", std::to_string(to)};
                if (replace) args.push_back("REPLACE");
                bool done = k && (!there || replace);
                Expect(args, done ? ":1" : ":0");
                if (done) dbs_[to][key2] = *k;
                break;
            }
            case 10: // DEL / UNLINK
                Expect({Pick(2) ? "DEL" : "UNLINK", key}, k ? ":1" : ":0");
                m.erase(key);
                break;
            case 11: // GETDEL
                Expect({"GETDEL", key}, Bulk(k));
                m.erase(key);
                break;
            case 12: // EXPIRE far away / PERSIST
                if (Pick(2)) {
                    Expect({"EXPIRE", key, "1000"}, k ? ":1" : ":0");
                    if (k) k->ttl = true;
                } else {
                    Expect({"PERSIST", key}, k && k->ttl ? ":1" : ":0");
                    if (k) k->ttl = false;
                }
                break;
            case 13: // a TTL that passes at once: the key is gone for every later read
                if (k) {
                    Expect({"PEXPIRE", key, "1"}, ":1");
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    m.erase(key);
                } else {
                    Expect({"SET", key, v, "PX", "1"}, "+OK");
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                break;
            case 14: // GETEX
                if (Pick(2)) {
                    Expect({"GETEX", key, "PERSIST"}, Bulk(k));
                    if (k) k->ttl = false;
                } else {
                    Expect({"GETEX", key, "EX", "1000"}, Bulk(k));
                    if (k) k->ttl = true;
                }
                break;
            case 15: // INCRBYFLOAT over a number stored as text
                Expect({"SET", key, "1.5", "KEEPTTL"}, "+OK");
                Expect({"INCRBYFLOAT", key, "1"}, "\"2.5\"");
                m[key] = {"2.5", k && k->ttl};
                break;
            case 16: // lazy freeing on or off
                Expect({"CONFIG", "SET", "lazyfree-lazy-server-del", Pick(2) ? "yes" : "no"}, "+OK");
                Expect({"CONFIG", "SET", "lazyfree-lazy-user-del", Pick(2) ? "yes" : "no"}, "+OK");
                break;
            case 17: // SWAPDB
                if (Pick(4) == 0) {
                    Expect({"SWAPDB", "0", "1"}, "+OK");
                    std::swap(dbs_[0], dbs_[1]);
                }
                break;
            case 18: // DEBUG RELOAD, now and then
                if (Pick(15) == 0) Expect({"DEBUG", "RELOAD"}, "+OK");
                break;
            case 19: // FLUSHDB ASYNC, rarely
                if (Pick(40) == 0) {
                    Expect({"FLUSHDB", "ASYNC"}, "+OK");
                    m.clear();
                }
                break;
            case 20: // reads that must not disturb anything
                Expect({"STRLEN", key}, ":" + std::to_string(k ? k->value.size() : 0));
                if (k) {
                    Expect({"GETRANGE", key, "0", "-1"}, Bulk(k));
                    Expect({"MEMORY", "USAGE", key}, "");
                    Expect({"DEBUG", "OBJECT", key}, "");
                    Expect({"OBJECT", "FREQ", key}, "");
                }
                break;
            case 21: { // two overwrites in a transaction, then a read
                std::string v2 = Value();
                Expect({"MULTI"}, "+OK");
                Expect({"SET", key, v}, "+QUEUED");
                Expect({"SET", key, v2, "KEEPTTL"}, "+QUEUED");
                Expect({"GET", key}, "+QUEUED");
                Expect({"EXEC"}, "[+OK, +OK, \"" + v2 + "\"]");
                m[key] = {v2, false};
                break;
            }
            case 22: { // the same from a script
                std::string v2 = Value();
                Expect({"EVAL",
                        "keldo.call('SET', KEYS[1], ARGV[1]) keldo.call('SET', KEYS[1], ARGV[2]) "
                        "return keldo.call('GET', KEYS[1])",
                        "1", key, v, v2},
                       "\"" + v2 + "\"");
                m[key] = {v2, false};
                break;
            }
            default: // GET
                Expect({"GET", key}, Bulk(k));
                break;
        }
    }
};

// Each seed runs its own sequence; the whole keyspace is compared now and
// then and at the end.
TEST_F(HostedWorkloadTest, RandomWritesMatchTheModel) {
    Expect({"CONFIG", "SET", "maxmemory-policy", "allkeys-lfu"}, "+OK"); // OBJECT FREQ works
    for (unsigned seed : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        rng_.seed(seed);
        Expect({"FLUSHALL"}, "+OK");
        dbs_[0].clear();
        dbs_[1].clear();
        for (int i = 0; i < 1500; i++) {
            Step();
            if (HasFatalFailure()) return;
            if (i % 250 == 249) CheckAll();
        }
        CheckAll();
    }
}

} // namespace

namespace {

// Eviction under every policy, with and without lazy freeing, while hosted
// keys are overwritten in place and swapped: every key read back is either
// gone or holds its last value, and its TTL state is the one last set.
TEST_F(HostedWorkloadTest, EvictionKeepsSurvivorsIntact) {
    long long base =
        keldotest::InfoField(keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO"})), "used_memory");
    ASSERT_GT(base, 0);
    const char *policies[] = {"allkeys-lru",  "allkeys-lfu",     "allkeys-random", "volatile-lru",
                              "volatile-lfu", "volatile-random", "volatile-ttl"};
    rng_.seed(7);
    for (const char *policy : policies) {
        for (const char *lazy : {"no", "yes"}) {
            SCOPED_TRACE(std::string(policy) + " lazyfree-lazy-eviction " + lazy);
            Expect({"CONFIG", "SET", "maxmemory", "0"}, "+OK");
            Expect({"FLUSHALL"}, "+OK");
            Expect({"CONFIG", "RESETSTAT"}, "+OK");
            Expect({"CONFIG", "SET", "maxmemory-policy", policy}, "+OK");
            Expect({"CONFIG", "SET", "lazyfree-lazy-eviction", lazy}, "+OK");
            Expect({"CONFIG", "SET", "maxmemory", std::to_string(base + 96 * 1024)}, "+OK");
            std::map<std::string, ModelKey> model;
            for (int i = 0; i < 4000; i++) {
                std::string key = "e" + std::to_string(Pick(5000));
                auto it = model.find(key);
                if (Pick(3) == 0) {
                    std::string got = Run({"GET", key});
                    if (it == model.end()) {
                        ASSERT_EQ(got, "(nil)") << key;
                    } else if (got == "(nil)") {
                        model.erase(it); // evicted
                    } else {
                        ASSERT_EQ(got, Bulk(&it->second)) << key;
                    }
                    continue;
                }
                // Same length most of the time: rewrites in place.
                std::string v = it != model.end() && Pick(2)
                                    ? std::string(it->second.value.size(), 'a' + Pick(26))
                                    : Value();
                bool ttl = Pick(2);
                std::vector<std::string> args{"SET", key, v};
                if (ttl) args.insert(args.end(), {"EX", "1000"});
                std::string got = Run(args);
                if (got != "+OK") {
                    // Nothing left to evict under a volatile policy.
                    ASSERT_EQ(got.rfind("-OOM", 0), 0u) << got;
                    continue;
                }
                model[key] = {v, ttl};
            }
            long long evicted = keldotest::InfoField(
                keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO"})), "evicted_keys");
            EXPECT_GT(evicted, 0);
            for (auto &[key, k] : model) {
                std::string got = Run({"GET", key});
                if (got == "(nil)") continue;
                ASSERT_EQ(got, Bulk(&k)) << key;
                std::string t = Run({"TTL", key});
                EXPECT_EQ(t == ":-1", !k.ttl) << key << " " << t;
            }
        }
    }
    Expect({"CONFIG", "SET", "maxmemory", "0"}, "+OK");
}

} // namespace
