#pragma once
// Set-up pieces for unit tests that run server code on the process-wide
// server state without starting a server: the command table, the lists a
// running server always has, the arguments of a fake client, the strings
// the configuration options own, and the fixtures that put the state they
// change back at tear-down, so that each test sees the same state whatever
// ran before it.
//
// The hash seed is one for the whole test program: the command table and
// the other tables that live as long as the process are hashed with it, so
// a test that changes it must put it back before it looks anything up in
// them (RestoringTest::setHashSeed() does).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/io/ae.h"
#include "foundation/io/connection.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/config/config.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/objects/dicttypes.h"
#include "server/net/networking.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "unit/keyspace_fixture.h"

namespace keldotest {

// The command table, built on the first call of the process.
inline void ensureCommandTable() {
    if (server.commands) return;
    server.commands = dictCreate(&commandTableDictType, NULL);
    server.orig_commands = dictCreate(&commandTableDictType, NULL);
    populateCommandTable();
}

// What every running server has and no test frees: the shared objects, an
// event loop, the client lists and indexes and the error table. Each is
// made on the first call that finds it missing and lives as long as the
// process. Objects read the LRU clock: set the timer frequency first.
inline void ensureServerLists() {
    createSharedObjects();
    if (!server.el) {
        server.el = aeCreateEventLoop(1024);
        connSetEventLoop(server.el);
    }
    for (list **l :
         {&server.clients, &server.clients_to_close, &server.clients_pending_write,
          &server.clients_pending_read, &server.unblocked_clients, &server.slaves, &server.monitors,
          &server.tracking_pending_keys, &server.ready_keys, &server.paused_clients})
        if (!*l) *l = listCreate();
    for (rax **r : {&server.clients_index, &server.clients_timeout_table, &server.errors})
        if (!*r) *r = raxNew();
}

// Replaces the arguments of c with string objects holding args.
inline void setClientArgs(client *c, const std::vector<std::string> &args) {
    freeClientArgv(c);
    zfree(c->argv);
    c->argc = (int)args.size();
    c->argv = (robj **)zmalloc(sizeof(robj *) * args.size());
    for (size_t j = 0; j < args.size(); j++) c->argv[j] = createStringObject(args[j].data(), args[j].size());
}

// Frees the values of the string and sds options of the table, so that the
// next initConfigValues() does not leak them.
inline void freeConfigStringValues() {
    auto string_init = lookupConfig("pidfile")->interface.init;
    auto sds_init = lookupConfig("requirepass")->interface.init;
    for (standardConfig *c = configs; c->name; c++) {
        if (c->interface.init == string_init) {
            zfree(*c->data.string.config);
            *c->data.string.config = nullptr;
        } else if (c->interface.init == sds_init) {
            sdsfree(*c->data.sds.config);
            *c->data.sds.config = nullptr;
        }
    }
}

// Frees the strings of the settings outside the table that the
// configuration reader sets: bind addresses, master host, cluster file.
inline void freeSpecialConfigStrings() {
    for (int j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
    server.bindaddr_count = 0;
    zfree(server.masterhost);
    server.masterhost = nullptr;
    zfree(server.cluster_configfile);
    server.cluster_configfile = nullptr;
}

// Runs the configuration reader on a copy of text (it edits its input).
inline void loadConfigText(const std::string &text) {
    std::string copy = text;
    loadServerConfigFromString(copy.data());
}

// Remembers variables and puts them back, the latest first: keep(v)
// remembers v as it is now, set(v, x) remembers v and assigns x. Pointers
// are put back as pointers: what they point to is the test's to free.
class Restorer {
public:
    Restorer() = default;
    Restorer(const Restorer &) = delete;
    Restorer &operator=(const Restorer &) = delete;
    ~Restorer() { restore(); }

    template <typename T> void keep(T &var) {
        if constexpr (std::is_trivially_copyable_v<T>) {
            const unsigned char *p = reinterpret_cast<const unsigned char *>(&var);
            undo_.push_back([&var, bytes = std::vector<unsigned char>(p, p + sizeof(T))] {
                memcpy(static_cast<void *>(&var), bytes.data(), bytes.size());
            });
        } else {
            undo_.push_back([&var, old = var] { var = old; });
        }
    }
    template <typename T, typename V> void set(T &var, V &&value) {
        keep(var);
        var = std::forward<V>(value);
    }
    // Runs f when restoring, before what was kept until now is put back.
    void onRestore(std::function<void()> f) { undo_.push_back(std::move(f)); }

    void restore() {
        while (!undo_.empty()) {
            undo_.back()();
            undo_.pop_back();
        }
    }

private:
    std::vector<std::function<void()>> undo_;
};

// The value of every option of the table: save() copies them (strings
// included), restore() puts them back and frees the strings a test left
// in their place. So a test may assign options, load configuration text
// or run CONFIG SET, and the next test still finds the values of before.
// The strings of the options are the allocator's (never a literal): a
// test that replaces one frees the old one first, as CONFIG SET does
// (freeConfigStringValues() before initConfigValues()).
class OptionValues {
public:
    OptionValues() = default;
    OptionValues(const OptionValues &) = delete;
    OptionValues &operator=(const OptionValues &) = delete;
    ~OptionValues() { discard(); }

    void save() {
        discard();
        for (standardConfig *c = configs; c->name; c++) {
            Value v{c, kindOf(c), {}, nullptr, nullptr};
            switch (v.kind) {
                case Kind::String:
                    v.original = *c->data.string.config;
                    if (v.original) v.copy = zstrdup((char *)v.original);
                    break;
                case Kind::Sds:
                    v.original = *c->data.sds.config;
                    if (v.original) v.copy = sdsdup((sds)v.original);
                    break;
                default: memcpy(v.bytes, storage(c), width(c));
            }
            values_.push_back(v);
        }
    }

    void restore() {
        for (Value &v : values_) {
            standardConfig *c = v.config;
            if (v.kind == Kind::String) {
                char **p = c->data.string.config;
                if (*p == v.original && (!*p || !strcmp(*p, (char *)v.copy))) {
                    zfree(v.copy);
                } else {
                    zfree(*p);
                    *p = (char *)v.copy;
                }
            } else if (v.kind == Kind::Sds) {
                sds *p = c->data.sds.config;
                if (*p == v.original && (!*p || !sdscmp(*p, (sds)v.copy))) {
                    sdsfree((sds)v.copy);
                } else {
                    sdsfree(*p);
                    *p = (sds)v.copy;
                }
            } else {
                memcpy(storage(c), v.bytes, width(c));
            }
            v.copy = nullptr;
        }
        values_.clear();
    }

private:
    enum class Kind { Bool, Enum, Numeric, String, Sds };
    struct Value {
        standardConfig *config;
        Kind kind;
        unsigned char bytes[sizeof(long long)];
        void *original; // the string the option held when saved
        void *copy;     // our copy of it, ours to free
    };

    static Kind kindOf(standardConfig *c) {
        static const auto bool_init = lookupConfig("daemonize")->interface.init;
        static const auto enum_init = lookupConfig("loglevel")->interface.init;
        static const auto numeric_init = lookupConfig("maxmemory")->interface.init;
        static const auto string_init = lookupConfig("pidfile")->interface.init;
        static const auto sds_init = lookupConfig("requirepass")->interface.init;
        auto init = c->interface.init;
        if (init == bool_init) return Kind::Bool;
        if (init == enum_init) return Kind::Enum;
        if (init == numeric_init) return Kind::Numeric;
        if (init == string_init) return Kind::String;
        if (init == sds_init) return Kind::Sds;
        ADD_FAILURE() << "option " << c->name << " has a type OptionValues does not know";
        abort();
    }
    static void *storage(standardConfig *c) {
        switch (kindOf(c)) {
            case Kind::Bool: return c->data.yesno.config;
            case Kind::Enum: return c->data.enumd.config;
            default: return (void *)c->data.numeric.config.ll;
        }
    }
    static size_t width(standardConfig *c) {
        if (kindOf(c) != Kind::Numeric) return sizeof(int);
        switch (c->data.numeric.numeric_type) {
            case NUMERIC_TYPE_INT: return sizeof(int);
            case NUMERIC_TYPE_UINT: return sizeof(unsigned int);
            case NUMERIC_TYPE_LONG: return sizeof(long);
            case NUMERIC_TYPE_ULONG: return sizeof(unsigned long);
            case NUMERIC_TYPE_LONG_LONG: return sizeof(long long);
            case NUMERIC_TYPE_ULONG_LONG: return sizeof(unsigned long long);
            case NUMERIC_TYPE_SIZE_T: return sizeof(size_t);
            case NUMERIC_TYPE_SSIZE_T: return sizeof(ssize_t);
            case NUMERIC_TYPE_OFF_T: return sizeof(off_t);
            case NUMERIC_TYPE_TIME_T: return sizeof(time_t);
        }
        abort();
    }
    void discard() {
        for (Value &v : values_) {
            if (v.kind == Kind::String) zfree(v.copy);
            if (v.kind == Kind::Sds) sdsfree((sds)v.copy);
        }
        values_.clear();
    }

    std::vector<Value> values_;
};

// A fixture for tests that change the process-wide server state: every
// option and the timer frequency come back at tear-down, and so does each
// variable the test set with set() or named with keep() (the server
// record's other fields, the hooks, any global).
class RestoringTest : public ::testing::Test {
protected:
    void SetUp() override {
        options_.save();
        keep(server.hz);
    }
    void TearDown() override {
        restorer_.restore();
        options_.restore();
    }

    template <typename T> void keep(T &var) { restorer_.keep(var); }
    template <typename T, typename V> void set(T &var, V &&value) {
        restorer_.set(var, std::forward<V>(value));
    }

    // Runs f at tear-down, before the variables kept so far are put back.
    void onTearDown(std::function<void()> f) { restorer_.onRestore(std::move(f)); }

    // Every option at its default and the settings outside the table as
    // the configuration reader finds them before reading anything, as for
    // a server starting; a test may then load configuration text and run
    // CONFIG. All of it comes back at tear-down.
    void useDefaultConfig() {
        keep(server.bindaddr);
        keep(server.bindaddr_count);
        keep(server.masterhost);
        keep(server.masterport);
        keep(server.repl_state);
        keep(server.cluster_configfile);
        keep(server.configfile);
        keep(server.notify_keyspace_events);
        keep(server.client_obuf_limits);
        keep(server.oom_score_adj_values);
        keep(server.umask);
        keep(server.unixsocketperm);
        keep(server.logfile);
        keep(server.saveparams);
        keep(server.saveparamslen);
        onTearDown([] {
            freeSpecialConfigStrings();
            zfree(server.logfile);
            resetServerSaveParams();
        });
        server.bindaddr_count = 0;
        server.logfile = nullptr;
        server.masterhost = nullptr;
        server.cluster_configfile = nullptr;
        server.configfile = nullptr;
        server.saveparams = nullptr;
        server.saveparamslen = 0;
        freeConfigStringValues();
        initConfigValues();
        for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++)
            server.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
        for (int j = 0; j < CONFIG_OOM_COUNT; j++)
            server.oom_score_adj_values[j] = configOOMScoreAdjValuesDefaults[j];
    }

    // Hashes with seed until tear-down. Only for tables the test makes
    // itself: the process's own tables are hashed with the program's seed.
    void setHashSeed(const uint8_t (&seed)[16]) {
        auto &current = *reinterpret_cast<uint8_t(*)[16]>(dictGetHashFunctionSeed());
        keep(current);
        dictSetHashFunctionSeed(const_cast<uint8_t *>(seed));
    }

    // random() draws from its own sequence, started from seed, until
    // tear-down; then the program's sequence goes on where it was.
    void seedRandom(unsigned seed) {
        char *previous = initstate(seed, random_state_, sizeof(random_state_));
        onTearDown([previous] { setstate(previous); });
    }

    // Death tests of this test run in a new process that runs only this
    // test (the style is put back at tear-down): for what a fork of this
    // process cannot show, such as threads it started.
    void threadsafeDeathTests() { set(::testing::GTEST_FLAG(death_test_style), std::string("threadsafe")); }

private:
    OptionValues options_;
    Restorer restorer_;
    char random_state_[256];
};

// A fixture for tests that run server code as a running server would, on
// the process-wide state: the command table and the server's lists, a set
// of empty databases (dbnum_ of them), no eviction, no lazy freeing, no
// child, no master, no cluster, one thread, the default timer frequency,
// buffer limits and request sizes, warnings only in the log (on standard
// error), and the keyspace hooks unset. Tear-down frees the clients
// fakeClient() made and the databases, then puts back every option and
// each variable this fixture or the test set (see RestoringTest); a
// subclass frees what else it made first, then calls ServerTest::TearDown().
class ServerTest : public RestoringTest {
protected:
    explicit ServerTest(int dbnum = 1) : dbnum_(dbnum) {}

    void SetUp() override {
        RestoringTest::SetUp();
        set(keyspacePropagateHook, nullptr);
        set(keyspaceEventHook, nullptr);
        set(server.current_client, nullptr);
        set(server.hz, CONFIG_DEFAULT_HZ);
        set(server.child_pid, -1);
        set(server.masterhost, nullptr);
        keep(server.client_obuf_limits);
        for (int j = 0; j < CLIENT_TYPE_OBUF_COUNT; j++)
            server.client_obuf_limits[j] = clientBufferLimitsDefaults[j];
        server.verbosity = LL_WARNING;
        set(server.logfile, nullptr); // standard error, where death tests read it
        server.io_threads_num = 1;
        server.client_max_querybuf_len = 1024ULL * 1024 * 1024;
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        server.proto_max_bulk_len = 512LL * 1024 * 1024;
        server.lazyfree_lazy_eviction = 0;
        server.lazyfree_lazy_expire = 0;
        server.lazyfree_lazy_server_del = 0;
        server.lazyfree_lazy_user_del = 0;
        server.lazyfree_lazy_user_flush = 0;
        server.cluster_enabled = 0;
        ensureServerLists();
        ensureCommandTable();
        server.dbnum = dbnum_;
        set(server.db, (keyspaceDb *)zcalloc(sizeof(keyspaceDb) * dbnum_));
        initTestDbs(server.db, dbnum_);
    }

    void TearDown() override {
        for (client *c : clients_) freeClient(c);
        clients_.clear();
        releaseTestDbs(server.db, dbnum_);
        zfree(server.db);
        RestoringTest::TearDown();
    }

    // A client without a connection whose replies stay in its buffers (as
    // a module's do, so every reply form is accepted); freed at tear-down.
    client *fakeClient() {
        client *c = createClient(nullptr);
        c->flags |= CLIENT_MODULE;
        clients_.push_back(c);
        return c;
    }

    const int dbnum_;

private:
    std::vector<client *> clients_;
};

} // namespace keldotest
