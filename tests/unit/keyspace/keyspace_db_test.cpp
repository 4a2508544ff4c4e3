// The keyspace layer: lookups with expiry on access (master, replica,
// loading), statistics, TTL bookkeeping, overwrite semantics, random keys,
// swapping, emptying and backing up databases, the slot-to-key index, the
// active expiry cycle and the writable-replica expiry table.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cluster/cluster.h"
#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/objects/dicttypes.h"
#include "server/keyspace/expire.h"
#include "server/keyspace/keys.h"
#include "server/keyspace/notify.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"

namespace {

// Every operation the keyspace hands to propagate(), as text.
std::vector<std::vector<std::string>> propagated;

void captureProp(keldoCommand *, int, robj **argv, int argc, int) {
    std::vector<std::string> v;
    for (int j = 0; j < argc; j++) {
        robj *d = getDecodedObject(argv[j]);
        v.emplace_back((char *)d->ptr, sdslen((sds)d->ptr));
        decrRefCount(d);
    }
    propagated.push_back(v);
}

robj *str(const std::string &s) { return createStringObject(s.data(), s.size()); }

class KeyspaceDbTest : public keldotest::ServerTest {
protected:
    KeyspaceDbTest() : ServerTest(3) {}

    void SetUp() override {
        ServerTest::SetUp();
        set(server.master, nullptr);
        set(server.loading, 0);
        set(server.fixed_time_expire, 0);
        server.active_expire_effort = 1;
        server.repl_slave_ro = 1;
        set(server.stat_expiredkeys, 0);
        set(server.stat_keyspace_hits, 0);
        set(server.stat_keyspace_misses, 0);
        set(server.stat_expired_stale_perc, 0);
        propagated.clear();
        keyspacePropagateHook = captureProp;
    }

    void TearDown() override {
        flushSlaveKeysWithExpireList();
        if (server.cluster_enabled) slotToKeyFlush(0);
        ServerTest::TearDown();
    }

    keyspaceDb *db0() { return &server.db[0]; }

    // Adds key -> value, with a TTL of ttl_ms from now when non-zero.
    void add(const std::string &k, const std::string &v, long long ttl_ms = 0, int dbid = 0) {
        robj *key = str(k);
        dbAdd(&server.db[dbid], key, str(v));
        if (ttl_ms) setExpire(NULL, &server.db[dbid], key, mstime() + ttl_ms);
        decrRefCount(key);
    }

    std::string valueOf(robj *o) {
        robj *d = getDecodedObject(o);
        std::string s((char *)d->ptr, sdslen((sds)d->ptr));
        decrRefCount(d);
        return s;
    }
};

TEST_F(KeyspaceDbTest, ReadOfExpiredKeyOnMasterDeletesPropagatesAndCountsMiss) {
    add("k", "v", -10);
    robj *key = str("k");
    EXPECT_EQ(lookupKeyRead(db0(), key), nullptr);
    EXPECT_EQ(dictSize(db0()->dict), 0u);
    EXPECT_EQ(dictSize(db0()->expires), 0u);
    EXPECT_EQ(server.stat_expiredkeys, 1);
    EXPECT_EQ(server.stat_keyspace_misses, 1);
    EXPECT_EQ(server.stat_keyspace_hits, 0);
    ASSERT_EQ(propagated.size(), 1u);
    EXPECT_EQ(propagated[0], (std::vector<std::string>{"DEL", "k"}));

    // Lazy expiry propagates UNLINK instead.
    server.lazyfree_lazy_expire = 1;
    add("k", "v", -10);
    EXPECT_EQ(lookupKeyWrite(db0(), key), nullptr);
    ASSERT_EQ(propagated.size(), 2u);
    EXPECT_EQ(propagated[1], (std::vector<std::string>{"UNLINK", "k"}));
    decrRefCount(key);
}

TEST_F(KeyspaceDbTest, ReplicaKeepsExpiredKeyAndHidesItOnlyFromReadOnlyCommands) {
    add("k", "v", -10);
    char host[] = "127.0.0.1";
    server.masterhost = host;
    robj *key = str("k");

    // No current client (internal caller): the stored value is returned.
    EXPECT_NE(lookupKeyRead(db0(), key), nullptr);

    client *c = (client *)zcalloc(sizeof(client));
    keldoCommand getcmd = {};
    getcmd.flags = CMD_READONLY;
    keldoCommand setcmd = {};
    setcmd.flags = CMD_WRITE;
    server.current_client = c;

    c->cmd = &getcmd;
    EXPECT_EQ(lookupKeyRead(db0(), key), nullptr);
    c->cmd = &setcmd;
    EXPECT_NE(lookupKeyRead(db0(), key), nullptr);
    // The master link always sees the data.
    c->cmd = &getcmd;
    server.master = c;
    EXPECT_NE(lookupKeyRead(db0(), key), nullptr);

    EXPECT_EQ(dictSize(db0()->dict), 1u);
    EXPECT_TRUE(propagated.empty());
    EXPECT_EQ(server.stat_expiredkeys, 0);

    server.current_client = NULL;
    server.master = NULL;
    zfree(c);
    decrRefCount(key);
}

TEST_F(KeyspaceDbTest, NothingExpiresWhileLoadingAndTimeStandsStillInACommand) {
    add("k", "v", -10);
    robj *key = str("k");
    server.loading = 1;
    EXPECT_FALSE(keyIsExpired(db0(), key));
    server.loading = 0;
    EXPECT_TRUE(keyIsExpired(db0(), key));

    // While a command runs, "now" is the cached clock.
    server.fixed_time_expire = 1;
    server.mstime = mstime() - 1000;
    EXPECT_FALSE(keyIsExpired(db0(), key));
    server.fixed_time_expire = 0;
    decrRefCount(key);
}

TEST_F(KeyspaceDbTest, SetKeyDropsTtlUnlessKeepTtlAndOverwriteKeepsIt) {
    add("k", "v", 100000);
    robj *key = str("k");
    robj *v2 = str("v2");
    genericSetKey(NULL, db0(), key, v2, 1, 0);
    EXPECT_NE(getExpire(db0(), key), -1);
    dbOverwrite(db0(), key, str("v3"));
    EXPECT_NE(getExpire(db0(), key), -1);
    EXPECT_EQ(valueOf(lookupKeyRead(db0(), key)), "v3");
    setKey(NULL, db0(), key, v2);
    EXPECT_EQ(getExpire(db0(), key), -1);
    EXPECT_EQ(v2->refcount, 2); // the caller's and the database's
    EXPECT_EQ(removeExpire(db0(), key), 0);
    decrRefCount(v2);
    decrRefCount(key);
}

TEST_F(KeyspaceDbTest, SetKeyOverAnExpiredKey) {
    robj *key = str("k");
    robj *v = str("new");

    // Master: the expired key is deleted (and propagated) before the add.
    add("k", "old", -10);
    setKey(NULL, db0(), key, v);
    EXPECT_EQ(server.stat_expiredkeys, 1);
    ASSERT_EQ(propagated.size(), 1u);
    EXPECT_EQ(propagated[0], (std::vector<std::string>{"DEL", "k"}));
    EXPECT_EQ(getExpire(db0(), key), -1);
    EXPECT_EQ(valueOf(lookupKeyRead(db0(), key)), "new");
    EXPECT_EQ(dictSize(db0()->expires), 0u);
    dbSyncDelete(db0(), key);

    // Replica: the key stays and is overwritten; KEEPTTL keeps the past
    // TTL, a plain set drops it.
    char host[] = "127.0.0.1";
    server.masterhost = host;
    add("k", "old", -10);
    genericSetKey(NULL, db0(), key, v, 1, 0);
    EXPECT_NE(getExpire(db0(), key), -1);
    setKey(NULL, db0(), key, v);
    EXPECT_EQ(getExpire(db0(), key), -1);
    EXPECT_EQ(dictSize(db0()->expires), 0u);
    EXPECT_EQ(propagated.size(), 1u);
    EXPECT_EQ(server.stat_expiredkeys, 1);
    server.masterhost = NULL;

    // Another key's TTL is left alone.
    add("other", "x", 100000);
    setKey(NULL, db0(), key, v);
    robj *other = str("other");
    EXPECT_NE(getExpire(db0(), other), -1);
    decrRefCount(other);
    decrRefCount(v);
    decrRefCount(key);
}

// The key's entry, and whether its TTL entry shares the entry's key sds.
dictEntry *entryOf(keyspaceDb *db, robj *key) { return dictFind(db->dict, key->ptr); }
bool ttlSharesKey(keyspaceDb *db, robj *key) {
    dictEntry *kde = dictFind(db->dict, key->ptr), *ede = dictFind(db->expires, key->ptr);
    return kde && ede && dictGetKey(kde) == dictGetKey(ede);
}

// SET's store of embedded strings: the value is hosted in its key's entry
// (one allocation), overwrites replace the block in place or rewrite it
// when nothing else references it, and the TTL entry always points at the
// live key. A table of overwrites: same or other length, with another
// reference to the old value alive, under lazy freeing, with a value that
// cannot be hosted (long, integer) and back.
TEST_F(KeyspaceDbTest, HostedStringValuesOverwriteRules) {
    keldotest::startBioOnce();
    struct Case {
        const char *from, *to;
        bool hold, lazy, keepttl;
        bool in_place; // the old block is rewritten
    };
    const std::string long_value(60, 'r');
    const Case cases[] = {
        {"abc", "xyz", false, false, true, true},
        {"abc", "xyz", true, false, true, false},     // a holder of the old value
        {"abc", "abcdef", false, false, true, false}, // another length
        {"abc", "abcdef", false, true, true, false},  // lazy free of the old value
        {"abc", "xyz", false, false, false, true},    // the TTL is dropped
        {"abc", long_value.c_str(), true, true, true, false},
        {"abc", "12345", false, false, true, false}, // an integer: not hosted
        {long_value.c_str(), "abc", true, false, true, false},
        {"12345", "abc", false, true, true, false},
    };
    robj *key = str("some:key");
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.from) + " -> " + k.to + (k.hold ? " held" : "") + (k.lazy ? " lazy" : ""));
        server.lazyfree_lazy_server_del = k.lazy;
        robj *v1 = tryObjectEncoding(str(k.from));
        setStringKey(NULL, db0(), key, v1, 0);
        EXPECT_EQ(v1->refcount, objectCanBeHosted(v1, 8) ? 1 : 2) << "a hosted value is a copy";
        long long when = mstime() + 100000;
        setExpire(NULL, db0(), key, when);
        robj *old = lookupKeyRead(db0(), key);
        EXPECT_EQ(dictEntryIsHosted(entryOf(db0(), key)), objectCanBeHosted(v1, 8));
        EXPECT_TRUE(ttlSharesKey(db0(), key));
        if (k.hold) incrRefCount(old);

        robj *v2 = tryObjectEncoding(str(k.to));
        setStringKey(NULL, db0(), key, v2, k.keepttl);
        robj *now = lookupKeyRead(db0(), key);
        EXPECT_EQ(valueOf(now), k.to);
        EXPECT_EQ(now == old, k.in_place);
        EXPECT_EQ(now->refcount, objectCanBeHosted(v2, 8) ? 1 : 2);
        EXPECT_EQ(dictEntryIsHosted(entryOf(db0(), key)), objectCanBeHosted(v2, 8));
        EXPECT_EQ(getExpire(db0(), key), k.keepttl ? when : -1);
        if (k.keepttl) { EXPECT_TRUE(ttlSharesKey(db0(), key)); }
        if (k.hold) {
            EXPECT_EQ(valueOf(old), k.from) << "the holder sees the old value intact";
            EXPECT_EQ(old->refcount, old == v1 ? 2 : 1); // a plain value is the caller's too
            decrRefCount(old);
        }
        // Back to a value of the first kind, then a delete of the TTL key.
        setStringKey(NULL, db0(), key, v1, 1);
        EXPECT_EQ(valueOf(lookupKeyRead(db0(), key)), k.from);
        if (k.keepttl) { EXPECT_TRUE(ttlSharesKey(db0(), key)); }
        EXPECT_EQ(dbGenericDelete(db0(), key, k.lazy), 1);
        EXPECT_EQ(dictSize(db0()->dict), 0u);
        EXPECT_EQ(dictSize(db0()->expires), 0u);
        decrRefCount(v1);
        decrRefCount(v2);
    }
    server.lazyfree_lazy_server_del = 0;
    decrRefCount(key);
}

// Every other path that stores a value over or beside a hosted one: an
// overwrite by dbOverwrite (INCRBYFLOAT) or through dbUnshareStringValue
// (APPEND, SETRANGE) gives the key a plain entry and the TTL follows; dbAdd
// of a hosted value (RENAME, MOVE) stores a copy under the new key and never
// shares the block; the snapshot loader hosts what it adds.
TEST_F(KeyspaceDbTest, HostedValuesNeverServeTwoKeys) {
    robj *key = str("k"), *key2 = str("k2");
    for (int lazy = 0; lazy <= 1; lazy++) {
        server.lazyfree_lazy_server_del = lazy;
        robj *v = str("1.5");
        setStringKey(NULL, db0(), key, v, 0);
        decrRefCount(v);
        setExpire(NULL, db0(), key, mstime() + 100000);
        ASSERT_TRUE(dictEntryIsHosted(entryOf(db0(), key)));
        dbOverwrite(db0(), key, str("2.5"));
        EXPECT_FALSE(dictEntryIsHosted(entryOf(db0(), key)));
        EXPECT_TRUE(ttlSharesKey(db0(), key));
        EXPECT_EQ(valueOf(lookupKeyRead(db0(), key)), "2.5");

        v = str("abc");
        setStringKey(NULL, db0(), key, v, 1);
        decrRefCount(v);
        ASSERT_TRUE(dictEntryIsHosted(entryOf(db0(), key)));
        robj *o = dbUnshareStringValue(db0(), key, lookupKeyWrite(db0(), key));
        EXPECT_EQ(o->encoding, OBJ_ENCODING_RAW);
        EXPECT_EQ(lookupKeyWrite(db0(), key), o);
        EXPECT_TRUE(ttlSharesKey(db0(), key));
        o->ptr = sdscat((sds)o->ptr, "def");
        EXPECT_EQ(valueOf(lookupKeyRead(db0(), key)), "abcdef");

        // RENAME's order: a reference for dbAdd, then the old key goes.
        v = str("moved");
        setStringKey(NULL, db0(), key, v, 1);
        decrRefCount(v);
        long long when = getExpire(db0(), key);
        o = lookupKeyWrite(db0(), key);
        ASSERT_TRUE(objectIsHosted(o));
        incrRefCount(o);
        dbAdd(&server.db[1], key2, o);
        setExpire(NULL, &server.db[1], key2, when);
        dbDelete(db0(), key);
        robj *moved = lookupKeyRead(&server.db[1], key2);
        EXPECT_NE(moved, o);
        EXPECT_TRUE(objectIsHosted(moved));
        EXPECT_EQ(moved->refcount, 1);
        EXPECT_EQ(valueOf(moved), "moved");
        EXPECT_EQ(getExpire(&server.db[1], key2), when);
        EXPECT_TRUE(ttlSharesKey(&server.db[1], key2));
        EXPECT_EQ(dictSize(db0()->dict), 0u);
        EXPECT_EQ(dbDelete(&server.db[1], key2), 1);

        // A key too long for an entry keeps a plain entry with a copy.
        robj *longkey = str(std::string(300, 'k'));
        v = str("short");
        setStringKey(NULL, db0(), key, v, 0);
        decrRefCount(v);
        o = lookupKeyWrite(db0(), key);
        incrRefCount(o);
        dbAdd(db0(), longkey, o);
        EXPECT_FALSE(dictEntryIsHosted(entryOf(db0(), longkey)));
        EXPECT_FALSE(objectIsHosted(lookupKeyRead(db0(), longkey)));
        EXPECT_EQ(valueOf(lookupKeyRead(db0(), longkey)), "short");
        EXPECT_EQ(dbDelete(db0(), key), 1);
        EXPECT_EQ(dbDelete(db0(), longkey), 1);
        decrRefCount(longkey);
    }
    server.lazyfree_lazy_server_del = 0;

    // The loader: an embedded string it alone references is hosted.
    sds name = sdsnew("loaded");
    robj *stored = dbAddKSFLoad(db0(), name, str("val"));
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(objectIsHosted(stored));
    robj *loaded = str("loaded");
    EXPECT_EQ(lookupKeyRead(db0(), loaded), stored);
    decrRefCount(loaded);
    robj *again = str("other");
    EXPECT_EQ(dbAddKSFLoad(db0(), name, again), nullptr);
    decrRefCount(again);
    robj *shared_v = str("shared");
    incrRefCount(shared_v);
    sds name2 = sdsnew("loaded2");
    EXPECT_EQ(dbAddKSFLoad(db0(), name2, shared_v), shared_v) << "referenced elsewhere: stored as it is";
    decrRefCount(shared_v);
    sdsfree(name);
    sdsfree(name2);
    decrRefCount(key);
    decrRefCount(key2);
}

// A seeded random sequence of the keyspace's string writes (SET with and
// without KEEPTTL over every length around the embedded limit, INCRBYFLOAT's
// overwrite, APPEND's unshare, RENAME's and MOVE's dbAdd, deletions, TTLs
// set and removed), under and without lazy freeing, while both tables of
// both databases are kept in the middle of rehashes, growing and shrinking.
// After every step each TTL entry shares its key's sds (the repoint found it
// in whichever table it sat) and the values match a model.
TEST_F(KeyspaceDbTest, HostedValuesSurviveRandomWritesDuringRehashes) {
    keldotest::startBioOnce();
    std::map<std::string, std::pair<std::string, long long>> model[2];
    unsigned long long state = 88172645463325252ULL;
    auto pick = [&](unsigned n) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (unsigned)(state % n);
    };
    auto value = [&]() {
        static const unsigned lengths[] = {0, 1, 3, 3, 7, 43, 44, 45};
        std::string v(lengths[pick(8)], 'a');
        for (char &ch : v) ch = (char)('a' + pick(26));
        return v;
    };
    const long long when = mstime() + 1000000;
    int overwrites_in_rehash = 0; // overwrites of a key with a TTL, expires rehashing
    for (int step = 0; step < 20000; step++) {
        server.lazyfree_lazy_server_del = (int)pick(2);
        int dbid = (int)pick(2);
        keyspaceDb *db = &server.db[dbid];
        // Start a rehash (to a larger or smaller table) whenever none runs.
        for (dict *d : {db->dict, db->expires}) {
            if (!dictIsRehashing(d) && dictSize(d) > 0 && pick(3) == 0)
                dictExpand(d, pick(2) ? dictSize(d) * 4 : dictSize(d));
        }
        std::string k = "key:" + std::to_string(pick(64));
        robj *key = str(k);
        auto &m = model[dbid];
        auto it = m.find(k);
        switch (pick(8)) {
            case 0:
            case 1:
            case 2: { // SET / SET KEEPTTL
                std::string v = value();
                robj *val = tryObjectEncoding(str(v));
                int keepttl = (int)pick(2);
                if (it != m.end() && it->second.second != -1 && dictIsRehashing(db->expires))
                    overwrites_in_rehash++;
                setStringKey(NULL, db, key, val, keepttl);
                decrRefCount(val);
                long long ttl = keepttl && it != m.end() ? it->second.second : -1;
                m[k] = {v, ttl};
                break;
            }
            case 3: // EXPIRE / PERSIST
                if (it != m.end()) {
                    if (pick(2)) {
                        setExpire(NULL, db, key, when);
                        it->second.second = when;
                    } else {
                        removeExpire(db, key);
                        it->second.second = -1;
                    }
                }
                break;
            case 4: // INCRBYFLOAT-like overwrite, or APPEND's unshare
                if (it != m.end() && lookupKeyWrite(db, key)->type == OBJ_STRING) {
                    if (pick(2)) {
                        dbOverwrite(db, key, str("2.5"));
                        it->second.first = "2.5";
                    } else {
                        robj *o = dbUnshareStringValue(db, key, lookupKeyWrite(db, key));
                        o->ptr = sdscat((sds)o->ptr, "+");
                        it->second.first += "+";
                    }
                }
                break;
            case 5: { // RENAME, or MOVE to the other database
                int to = (int)pick(2);
                std::string k2 = "key:" + std::to_string(pick(64));
                if (it == m.end() || (to == dbid && k2 == k)) break;
                robj *key2 = str(k2);
                keyspaceDb *dst = &server.db[to];
                robj *o = lookupKeyWrite(db, key);
                incrRefCount(o);
                long long ttl = getExpire(db, key);
                dbDelete(dst, key2);
                dbAdd(dst, key2, o);
                if (ttl != -1) setExpire(NULL, dst, key2, ttl);
                dbDelete(db, key);
                model[to][k2] = it->second;
                m.erase(it);
                decrRefCount(key2);
                break;
            }
            case 6: // delete
                EXPECT_EQ(dbGenericDelete(db, key, (int)pick(2)), it != m.end() ? 1 : 0);
                if (it != m.end()) m.erase(it);
                break;
            default: // read
                if (it != m.end()) { ASSERT_EQ(valueOf(lookupKeyRead(db, key)), it->second.first) << k; }
                break;
        }
        decrRefCount(key);
        // Every TTL entry shares its key's sds; the model agrees.
        for (int j = 0; j < 2; j++) {
            keyspaceDb *cdb = &server.db[j];
            ASSERT_EQ(dictSize(cdb->dict), model[j].size()) << "step " << step;
            dictIterator *di = dictGetIterator(cdb->expires);
            dictEntry *ede;
            while ((ede = dictNext(di)) != NULL) {
                dictEntry *kde = dictFind(cdb->dict, dictGetKey(ede));
                ASSERT_NE(kde, nullptr);
                ASSERT_EQ(dictGetKey(kde), dictGetKey(ede)) << "step " << step;
            }
            dictReleaseIterator(di);
        }
    }
    for (int j = 0; j < 2; j++) {
        for (auto &[k, v] : model[j]) {
            robj *key = str(k);
            EXPECT_EQ(valueOf(lookupKeyRead(&server.db[j], key)), v.first) << k;
            EXPECT_EQ(getExpire(&server.db[j], key), v.second) << k;
            decrRefCount(key);
        }
    }
    EXPECT_GT(overwrites_in_rehash, 100);
    server.lazyfree_lazy_server_del = 0;
}

TEST_F(KeyspaceDbTest, UnshareStringValueGivesAPrivateRawCopy) {
    robj *key = str("k");
    robj *shared_int = tryObjectEncoding(str("12"));
    ASSERT_EQ(shared_int->encoding, OBJ_ENCODING_INT);
    dbAdd(db0(), key, shared_int);
    robj *o = dbUnshareStringValue(db0(), key, lookupKeyWrite(db0(), key));
    EXPECT_EQ(o->encoding, OBJ_ENCODING_RAW);
    EXPECT_EQ(o->refcount, 1);
    EXPECT_EQ(lookupKeyWrite(db0(), key), o);
    EXPECT_EQ(valueOf(o), "12");
    // Already private and raw: the same object.
    EXPECT_EQ(dbUnshareStringValue(db0(), key, o), o);
    decrRefCount(key);
}

TEST_F(KeyspaceDbTest, RandomKeyEndsOnReplicaWhenEveryKeyIsLogicallyExpired) {
    for (int j = 0; j < 50; j++) add("k" + std::to_string(j), "v", -10);
    char host[] = "127.0.0.1";
    server.masterhost = host;
    robj *k = dbRandomKey(db0());
    ASSERT_NE(k, nullptr);
    decrRefCount(k);
    EXPECT_EQ(dictSize(db0()->dict), 50u);
    server.masterhost = NULL;

    // On a master the expired keys are removed instead, leaving nothing.
    EXPECT_EQ(dbRandomKey(db0()), nullptr);
    EXPECT_EQ(dictSize(db0()->dict), 0u);

    add("live", "v", 100000);
    add("dead", "v", -10);
    k = dbRandomKey(db0());
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(valueOf(k), "live");
    decrRefCount(k);
}

// Clients paused for writes until far in the future, or not paused.
static void setTestPause(bool on) {
    server.client_pause_type = on ? CLIENT_PAUSE_WRITE : CLIENT_PAUSE_OFF;
    server.client_pause_end_time = on ? mstime() + 3600 * 1000 : 0;
}

TEST_F(KeyspaceDbTest, PausedMasterHidesExpiredKeysKeepsThemAndRandomKeyEnds) {
    for (int j = 0; j < 20; j++) add("k" + std::to_string(j), "v", -10);
    setTestPause(true);
    robj *key = str("k0");
    // Reported missing (a miss), but neither deleted nor propagated.
    EXPECT_EQ(lookupKeyRead(db0(), key), nullptr);
    EXPECT_EQ(server.stat_keyspace_misses, 1);
    // A write lookup still finds the stored value (no write runs during a
    // pause anyway).
    EXPECT_NE(lookupKeyWrite(db0(), key), nullptr);
    // Every key is volatile and logically expired: RANDOMKEY still ends.
    robj *k = dbRandomKey(db0());
    ASSERT_NE(k, nullptr);
    decrRefCount(k);
    // The active cycle does nothing during a pause.
    activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
    EXPECT_EQ(dictSize(db0()->dict), 20u);
    EXPECT_TRUE(propagated.empty());
    EXPECT_EQ(server.stat_expiredkeys, 0);

    // After the pause the first access deletes and propagates.
    setTestPause(false);
    EXPECT_EQ(lookupKeyRead(db0(), key), nullptr);
    EXPECT_EQ(dictSize(db0()->dict), 19u);
    ASSERT_EQ(propagated.size(), 1u);
    EXPECT_EQ(propagated[0], (std::vector<std::string>{"DEL", "k0"}));
    decrRefCount(key);
}

std::vector<std::string> missEvents;
void captureMissEvent(int, const char *event, robj *key, int) {
    missEvents.push_back(std::string(event) + ":" + std::string((char *)key->ptr, sdslen((sds)key->ptr)));
}

TEST_F(KeyspaceDbTest, AccessStampAndMissNotification) {
    add("k", "v");
    robj *key = str("k");
    robj *val = lookupKey(db0(), key, LOOKUP_NOTOUCH);
    ASSERT_NE(val, nullptr);

    // LRU: reads refresh the stamp, except with LOOKUP_NOTOUCH or while a
    // fork child runs.
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LRU;
    unsigned int saved_clock = server.lruclock;
    server.lruclock = 4242; // what LRU_CLOCK() answers at the default hz
    val->lru = 0;
    lookupKeyReadWithFlags(db0(), key, LOOKUP_NOTOUCH);
    EXPECT_EQ(val->lru, 0u);
    server.child_pid = 12345;
    lookupKeyRead(db0(), key);
    EXPECT_EQ(val->lru, 0u);
    server.child_pid = -1;
    lookupKeyRead(db0(), key);
    EXPECT_EQ(val->lru, 4242u);
    server.lruclock = saved_clock;

    // LFU: an overwritten value hands its whole stamp to the new one.
    server.maxmemory_policy = MAXMEMORY_ALLKEYS_LFU;
    val->lru = 0xABCDEF;
    robj *nv = str("w");
    dbOverwrite(db0(), key, nv);
    EXPECT_EQ(nv->lru, 0xABCDEFu);
    server.maxmemory_policy = MAXMEMORY_NO_EVICTION;

    // LOOKUP_NONOTIFY counts the miss but fires no event.
    keyspaceEventHook = captureMissEvent;
    robj *missing = str("missing");
    EXPECT_EQ(lookupKeyReadWithFlags(db0(), missing, LOOKUP_NONOTIFY), nullptr);
    EXPECT_EQ(server.stat_keyspace_misses, 1);
    EXPECT_TRUE(missEvents.empty());
    EXPECT_EQ(lookupKeyRead(db0(), missing), nullptr);
    EXPECT_EQ(server.stat_keyspace_misses, 2);
    EXPECT_EQ(missEvents, (std::vector<std::string>{"keymiss:missing"}));
    keyspaceEventHook = NULL;
    // Hits are counted by read lookups only.
    long long hits = server.stat_keyspace_hits;
    lookupKeyWrite(db0(), key);
    EXPECT_EQ(server.stat_keyspace_hits, hits);
    lookupKeyRead(db0(), key);
    EXPECT_EQ(server.stat_keyspace_hits, hits + 1);
    decrRefCount(missing);
    decrRefCount(key);
}

TEST_F(KeyspaceDbTest, SwapEmptyAndRangeErrors) {
    add("a", "1", 100000, 0);
    add("b", "2", 0, 1);
    add("c", "3", 0, 1);
    db0()->avg_ttl = 77;
    EXPECT_EQ(dbSwapDatabases(0, 3), C_ERR);
    EXPECT_EQ(dbSwapDatabases(-1, 0), C_ERR);
    EXPECT_EQ(dbSwapDatabases(1, 1), C_OK);
    EXPECT_EQ(dbSwapDatabases(0, 1), C_OK);
    EXPECT_EQ(dictSize(server.db[0].dict), 2u);
    EXPECT_EQ(dictSize(server.db[1].dict), 1u);
    EXPECT_EQ(dictSize(server.db[1].expires), 1u);
    EXPECT_EQ(server.db[1].avg_ttl, 77);
    EXPECT_EQ(server.db[0].id, 0); // numbers stay with the records

    EXPECT_EQ(dbTotalServerKeyCount(), 3);
    errno = 0;
    EXPECT_EQ(emptyDb(3, EMPTYDB_NO_FLAGS, NULL), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(emptyDb(-2, EMPTYDB_NO_FLAGS, NULL), -1);
    EXPECT_EQ(emptyDb(0, EMPTYDB_NO_FLAGS, NULL), 2);
    EXPECT_EQ(emptyDb(-1, EMPTYDB_NO_FLAGS, NULL), 1);
    EXPECT_EQ(dbTotalServerKeyCount(), 0);
    EXPECT_EQ(dictSize(server.db[1].expires), 0u);
}

TEST_F(KeyspaceDbTest, BackupRestoreAndDiscard) {
    add("a", "1", 100000);
    dbBackup *b = backupDb();
    EXPECT_EQ(dbTotalServerKeyCount(), 0);
    restoreDbBackup(b);
    EXPECT_EQ(dictSize(db0()->dict), 1u);
    EXPECT_EQ(dictSize(db0()->expires), 1u);

    b = backupDb();
    add("new", "x");
    EXPECT_EQ(dictSize(db0()->dict), 1u);
    discardDbBackup(b, EMPTYDB_NO_FLAGS, NULL);
    robj *k = str("new");
    EXPECT_NE(lookupKeyRead(db0(), k), nullptr);
    decrRefCount(k);
}

TEST_F(KeyspaceDbTest, SlotIndexFollowsAddsAndDeletes) {
    server.cluster_enabled = 1;
    slotToKeyFlush(0);
    // Keys sharing a hash tag share a slot.
    add("{user}a", "1");
    add("{user}b", "2");
    add("other", "3");
    unsigned int slot = keyHashSlot((char *)"{user}a", 7);
    EXPECT_EQ(countKeysInSlot(slot), 2u);
    EXPECT_EQ(slotToKeyIndexSize(), 3u);

    robj *keys[10];
    unsigned int n = getKeysInSlot(slot, keys, 10);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(valueOf(keys[0]), "{user}a");
    EXPECT_EQ(valueOf(keys[1]), "{user}b");
    for (unsigned j = 0; j < n; j++) decrRefCount(keys[j]);
    EXPECT_EQ(getKeysInSlot(slot, keys, 1), 1u);
    decrRefCount(keys[0]);

    // Add and delete of the same key leave the index as it was.
    robj *k = str("{user}c");
    dbAdd(db0(), k, str("x"));
    EXPECT_EQ(countKeysInSlot(slot), 3u);
    EXPECT_EQ(dbSyncDelete(db0(), k), 1);
    EXPECT_EQ(countKeysInSlot(slot), 2u);
    decrRefCount(k);

    // setKey adds through its own path: indexed too, overwrites not twice.
    robj *sk = str("{user}set");
    robj *sv = str("v");
    setKey(NULL, db0(), sk, sv);
    setKey(NULL, db0(), sk, sv);
    EXPECT_EQ(countKeysInSlot(slot), 3u);
    EXPECT_EQ(dbSyncDelete(db0(), sk), 1);
    decrRefCount(sv);
    decrRefCount(sk);

    // A key longer than the stack buffer.
    std::string longkey(200, 'z');
    add(longkey, "v");
    EXPECT_EQ(slotToKeyIndexSize(), 4u);

    EXPECT_EQ(delKeysInSlot(slot), 2u);
    EXPECT_EQ(countKeysInSlot(slot), 0u);
    EXPECT_EQ(dictSize(db0()->dict), 2u);
    emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    EXPECT_EQ(slotToKeyIndexSize(), 0u);
}

TEST_F(KeyspaceDbTest, ActiveExpiryRemovesExpiredKeysWithinItsBudget) {
    for (int j = 0; j < 10000; j++) add("k" + std::to_string(j), "v", -1);
    for (int j = 0; j < 100; j++) add("live" + std::to_string(j), "v", 1000000);
    long long deadline = mstime() + 5000;
    // As the server timer does: a cycle, then shrink and rehash the tables
    // (a nearly empty expires table is not sampled until it shrinks).
    while (dictSize(db0()->dict) > 100 && mstime() < deadline) {
        activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
        tryResizeHashTables(0);
        incrementallyRehash(0);
    }
    EXPECT_EQ(dictSize(db0()->dict), 100u);
    EXPECT_EQ(server.stat_expiredkeys, 10000);
    EXPECT_EQ(propagated.size(), 10000u);
    EXPECT_GT(server.stat_expired_stale_perc, 0);
    EXPECT_GT(db0()->avg_ttl, 0);

    // A fast cycle runs only while the stale share is high (or the last
    // cycle ran out of time: a quiet slow cycle clears that first).
    activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
    server.stat_expired_stale_perc = 0;
    add("x", "v", -1);
    activeExpireCycle(ACTIVE_EXPIRE_CYCLE_FAST);
    EXPECT_EQ(dictSize(db0()->dict), 101u);
}

TEST_F(KeyspaceDbTest, ActiveExpiryEffortTimeLimitAndFastCycle) {
    // With a huge hz the slow cycle's budget is 1 us: it stops at its first
    // clock check, after 16 loops over the first database it visits. Every
    // database is full of expired keys, so each loop deletes about one
    // sample's worth: 20 keys at effort 1, 20 + 5 x 9 = 65 at effort 10.
    struct Case {
        int effort;
        long long min_expired, max_expired;
    };
    for (const Case &k : std::vector<Case>{{1, 16 * 20, 16 * 65 - 1}, {10, 16 * 65, 16 * 130}}) {
        for (int d = 0; d < server.dbnum; d++) {
            emptyDb(d, EMPTYDB_NO_FLAGS, NULL);
            for (int j = 0; j < 3000; j++) add("k" + std::to_string(j), "v", -1, d);
        }
        server.active_expire_effort = k.effort;
        server.hz = 1000000;
        server.stat_expiredkeys = 0;
        long long capped = server.stat_expired_time_cap_reached_count;
        activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
        EXPECT_EQ(server.stat_expired_time_cap_reached_count, capped + 1) << "effort " << k.effort;
        EXPECT_GE(server.stat_expiredkeys, k.min_expired) << "effort " << k.effort;
        EXPECT_LE(server.stat_expiredkeys, k.max_expired) << "effort " << k.effort;

        // The previous cycle ran out of time: a fast cycle goes on with the
        // work (it is skipped only when that is not so and few keys are
        // stale).
        long long before = server.stat_expiredkeys;
        usleep(3000 + 500 * k.effort); // past the fast cycle's rate limit
        activeExpireCycle(ACTIVE_EXPIRE_CYCLE_FAST);
        EXPECT_GT(server.stat_expiredkeys, before) << "effort " << k.effort;
    }
    // Leave the cycle's state quiet for the next tests: a cycle with time
    // to spare clears the time-limit mark.
    server.active_expire_effort = 1;
    server.hz = CONFIG_DEFAULT_HZ;
    emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
}

TEST_F(KeyspaceDbTest, ActiveExpiryArithmeticStaysDefinedForExtremeTimes) {
    // Times at both ends of the 64-bit range (as a master or an old file may
    // store them): sums and differences must not overflow (UBSan checks).
    for (int j = 0; j < 40; j++) {
        robj *key = str("far" + std::to_string(j));
        dbAdd(db0(), key, str("v"));
        setExpire(NULL, db0(), key, LLONG_MAX - j);
        decrRefCount(key);
    }
    robj *key = str("past");
    dbAdd(db0(), key, str("v"));
    setExpire(NULL, db0(), key, LLONG_MIN + 1);
    for (int j = 0; j < 20; j++) activeExpireCycle(ACTIVE_EXPIRE_CYCLE_SLOW);
    EXPECT_EQ(dictSize(db0()->dict), 40u);
    EXPECT_GT(db0()->avg_ttl, 0);
    decrRefCount(key);
}

TEST_F(KeyspaceDbTest, WritableReplicaExpiresKeysItGaveATtl) {
    char host[] = "127.0.0.1";
    server.masterhost = host;
    server.repl_slave_ro = 0;
    client *c = (client *)zcalloc(sizeof(client));
    add("k", "v");
    add("k", "v", 0, 1);
    robj *key = str("k");
    setExpire(c, &server.db[0], key, mstime() - 10);
    setExpire(c, &server.db[1], key, mstime() + 100000);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 1u);
    expireSlaveKeys();
    EXPECT_EQ(dictSize(server.db[0].dict), 0u);
    EXPECT_EQ(dictSize(server.db[1].dict), 1u);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 1u); // still tracked for db 1

    // TTLs set by the master link are not tracked.
    c->flags = CLIENT_MASTER;
    add("m", "v", 0, 2);
    robj *m = str("m");
    setExpire(c, &server.db[2], m, mstime() - 10);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 1u);

    // Emptying one database keeps the table; emptying all drops it.
    emptyDb(1, EMPTYDB_NO_FLAGS, NULL);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 1u);
    emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    EXPECT_EQ(getSlaveKeyWithExpireCount(), 0u);
    decrRefCount(m);
    decrRefCount(key);
    zfree(c);
}

} // namespace
