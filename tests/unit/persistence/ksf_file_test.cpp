// The KSF file writer and reader over buffer streams: the layout of the
// header, aux records, database sections and trailer, the end-marked form,
// round trips, and what the reader refuses, skips and reports.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/digest.h"
#include "foundation/hashing/crc64.h"
#include "foundation/dict.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/clocks/ustime.h"
#include "persistence/ksf.h"
#include "persistence/ksf_encoding.h"
#include "server/keyspace/db.h"
#include "server/objects/object.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "unit/keyspace_fixture.h"
#include "unit/persistence/ksf_test_support.h"
#include "unit/server_fixture.h"

namespace {

using keldotest::Hex;

// It bounds the allocation, server.dbnum and the loops below, so the tests may use database ids 0
// to 3 and nothing higher.
const int kDbs = 4;

// Runs the writer and reader against a private array of databases hung on the global server. Tests
// fill it through Set and SetString, Save turns it into a byte string and Load parses such a
// string back into the same array. Load empties nothing beforehand, so a test that loads twice
// calls EmptyAll in between or passes KSF_FLAGS_ALLOW_DUP.
class KsfFileTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        keldotest::ensureSharedObjects();
        keldotest::ensureCrc64();
        set(server.pid, getpid());
        set(server.in_fork_child, 0);
        keep(server.child_info_pipe);
        server.child_info_pipe[0] = server.child_info_pipe[1] = -1;
        set(server.loading, 0);
        set(server.masterhost, nullptr);
        server.cluster_enabled = 0;
        server.ksf_checksum = 1;
        server.ksf_compression = 1;
        set(server.skip_checksum_validation, 0);
        server.ksf_key_save_delay = 0;
        server.key_load_delay = 0;
        server.loading_process_events_interval_bytes = 0;
        set(server.lua_scripts, nullptr);
        server.list_max_ziplist_size = -2;
        server.list_compress_depth = 0;
        server.set_max_intset_entries = 512;
        keep(server.replid);
        // A recognisable replication id with its terminator at index CONFIG_RUN_ID_SIZE. The
        // replication test expects these forty sevens back from repl-id, and the offset 1234 set
        // below from repl-offset.
        memset(server.replid, '7', CONFIG_RUN_ID_SIZE);
        server.replid[CONFIG_RUN_ID_SIZE] = '\0';
        set(server.master_repl_offset, 1234);
        keep(server.loading_ksf_used_mem);
        // Must equal the length of the array allocated next, so that no index below dbnum falls
        // outside it.
        server.dbnum = kDbs;
        set(server.db, (keyspaceDb *)zcalloc(sizeof(keyspaceDb) * kDbs));
        keldotest::initTestDbs(server.db, kDbs);
    }
    // The order matters: keys go first, releaseTestDbs still needs the array, and zfree reads
    // server.db, so the base class, which undoes the settings, has to run last.
    void TearDown() override {
        EmptyAll();
        keldotest::releaseTestDbs(server.db, kDbs);
        zfree(server.db);
        RestoringTest::TearDown();
    }

    // Clears expires along with dict, so no TTL outlives its key. The dictionaries themselves stay
    // usable, which lets a test load into them again.
    void EmptyAll() {
        for (int j = 0; j < kDbs; j++) {
            dictEmpty(server.db[j].dict, NULL);
            dictEmpty(server.db[j].expires, NULL);
        }
    }

    // Stores val under key, with -1 meaning no TTL. The caller's reference to val passes to the
    // database, so callers don't release it. The key object is made here and released here, but
    // only after setExpire has used it.
    void Set(int dbid, const std::string &key, robj *val, long long expire = -1) {
        robj *k = createStringObject(key.data(), key.size());
        dbAdd(server.db + dbid, k, val);
        if (expire != -1) setExpire(NULL, server.db + dbid, k, expire);
        decrRefCount(k);
    }
    void SetString(int dbid, const std::string &key, const std::string &val, long long expire = -1) {
        Set(dbid, key, createStringObject(val.data(), val.size()), expire);
    }

    // A failed save is reported from inside the lambda, and the bytes written so far are still
    // returned. With rsi left NULL no replication fields are written.
    std::string Save(int flags = KSF_FLAGS_NONE, ksfSaveInfo *rsi = NULL) {
        return keldotest::Written([&](rio *r) { EXPECT_EQ(ksfSaveRio(r, NULL, flags, rsi), C_OK); });
    }
    // Returns the reader's status unchecked, since many tests expect C_ERR. The stream works on a
    // copy, so the same string can be loaded repeatedly.
    int Load(const std::string &bytes, int flags = KSF_FLAGS_NONE, ksfSaveInfo *rsi = NULL) {
        keldotest::ReadStream rs(bytes);
        return ksfLoadRio(rs.get(), flags, rsi);
    }

    // Two hex characters for each digest byte plus the terminator. Comparing this text before a
    // save and after a load covers all the databases at once.
    std::string Digest() {
        unsigned char d[kDigestSize];
        char hex[kDigestSize * 2 + 1];
        computeDatasetDigest(d);
        digestToHex(d, hex);
        return hex;
    }
    // Counts stored entries without looking at their TTL, which is how the preamble test can see a
    // key whose time has already passed.
    long long Keys(int dbid) { return (long long)dictSize(server.db[dbid].dict); }
};

// An aux record as the writer encodes it: 0xFA, then two strings.
std::string Aux(const std::string &key, const std::string &encoded_val) {
    // The key length is written as one byte, which works for keys shorter than 64 bytes. The value
    // goes in as given, so the caller supplies its encoding, such as c0 40 for the integer 64.
    return std::string("\xfa", 1) + (char)key.size() + key + encoded_val;
}

// Least significant byte first whatever the host order: 0x0102 becomes 02 01 and six zero bytes.
// It serves both the CRC trailer and the millisecond times after 0xFC.
std::string Le64(uint64_t v) {
    std::string out;
    for (int j = 0; j < 8; j++) out += (char)((v >> (8 * j)) & 0xff);
    return out;
}

// A header, the given records, 0xFF and a valid trailer.
std::string File(const std::string &records, const std::string &version = "0009") {
    // The checksum covers the signature, the version, the records and the 0xFF opcode, so the
    // opcode has to be in place before crc64 runs.
    std::string body = "KELDO" + version + records + "\xff";
    return body + Le64(crc64(0, (const unsigned char *)body.data(), body.size()));
}

// Empty set records: type 2, key, member count 0.
std::string EmptySet(const std::string &key) {
    // The final zero is added as a char, because appending the literal "\0" would add nothing.
    return std::string("\x02", 1) + (char)key.size() + key + '\0';
}

// A string key record: type 0, key, value.
std::string StrRec(const std::string &key, const std::string &val) {
    // The explicit length 1 keeps the zero type byte, which a plain C string constructor would
    // take as the end of the text.
    return std::string("\x00", 1) + (char)key.size() + key + (char)val.size() + val;
}

TEST_F(KsfFileTest, HeaderAuxFieldsAndTrailerOfAnEmptyDataset) {
    std::string out = Save();
    // 18 is nine header bytes, the end opcode and eight trailer bytes. Anything longer has room
    // for aux fields and makes the substr calls below valid.
    ASSERT_GT(out.size(), 18u);
    EXPECT_EQ(out.substr(0, 9), "KELDO0009");
    // keldo-ver first, then keldo-bits as the integer-encoded 64.
    std::string ver = Aux("keldo-ver", std::string(1, (char)strlen(KELDO_VERSION)) + KELDO_VERSION);
    EXPECT_EQ(out.substr(9, ver.size()), ver);
    // The 14 bytes are fa, the length 0a, the ten letters of keldo-bits, and c0 40, an 8-bit
    // integer 64. The expectation therefore holds for a 64-bit build.
    EXPECT_EQ(Hex(out.substr(9 + ver.size(), 14)), Hex(std::string("\xfa\x0akeldo-bits\xc0\x40", 14)));
    // ctime, used-mem, aof-preamble in this order; nothing replication-related.
    size_t ctime = out.find("ctime"), usedmem = out.find("used-mem"), aof = out.find("aof-preamble");
    EXPECT_LT(ctime, usedmem);
    EXPECT_LT(usedmem, aof);
    EXPECT_EQ(out.find("repl-"), std::string::npos);
    EXPECT_EQ(Hex(out.substr(aof + 12, 2)), "c0 00");
    // No select record, the end opcode and the CRC-64 of everything before.
    EXPECT_EQ((unsigned char)out[aof + 14], 0xff);
    // aof-preamble has 12 letters and a two-byte value, so the end opcode sits at offset 14 and
    // only it and the eight-byte trailer follow.
    EXPECT_EQ(out.size(), aof + 14 + 1 + 8);
    uint64_t crc = crc64(0, (const unsigned char *)out.data(), out.size() - 8);
    EXPECT_EQ(out.substr(out.size() - 8), Le64(crc));

    server.ksf_checksum = 0;
    std::string nocrc = Save();
    // Switching checksums off keeps the trailer's size but fills it with zeros, the form
    // TrailerChecks feeds to the reader.
    EXPECT_EQ(nocrc.substr(nocrc.size() - 8), std::string(8, '\0'));
}

TEST_F(KsfFileTest, AofPreambleAndReplicationAuxFields) {
    std::string pre = Save(KSF_FLAGS_AOF_PREAMBLE);
    size_t aof = pre.find("aof-preamble");
    ASSERT_NE(aof, std::string::npos);
    EXPECT_EQ(Hex(pre.substr(aof + 12, 2)), "c0 01");

    ksfSaveInfo rsi = KSF_SAVE_INFO_INIT;
    // The id and offset come from the server settings in SetUp, while the stream database comes
    // from this struct.
    rsi.repl_stream_db = 3;
    std::string out = Save(KSF_FLAGS_NONE, &rsi);
    size_t db = out.find("repl-stream-db"), id = out.find("repl-id"), off = out.find("repl-offset");
    ASSERT_NE(db, std::string::npos);
    EXPECT_LT(out.find("used-mem"), db);
    EXPECT_LT(db, id);
    EXPECT_LT(id, off);
    EXPECT_LT(off, out.find("aof-preamble"));

    // The reader hands the fields back.
    ksfSaveInfo back = KSF_SAVE_INFO_INIT;
    ASSERT_EQ(Load(out, KSF_FLAGS_NONE, &back), C_OK);
    EXPECT_EQ(back.repl_stream_db, 3);
    EXPECT_EQ(back.repl_id_is_set, 1);
    EXPECT_EQ(std::string(back.repl_id), std::string(40, '7'));
    EXPECT_EQ(back.repl_offset, 1234);
}

TEST_F(KsfFileTest, SelectRecordsOnlyForNonEmptyDatabases) {
    SetString(0, "a", "1");
    SetString(3, "b", "2", mstime() + 100000);
    std::string out = Save();
    // Reads as select database 0, then a size hint of one key and none with a TTL. Database 3
    // below has 01 01, as its single key has one. The explicit length keeps the zero bytes in the
    // search text.
    size_t db0 = out.find(std::string("\xfe\x00\xfb\x01\x00", 5));
    size_t db3 = out.find(std::string("\xfe\x03\xfb\x01\x01", 5));
    ASSERT_NE(db0, std::string::npos);
    ASSERT_NE(db3, std::string::npos);
    EXPECT_LT(db0, db3);
    EXPECT_EQ(out.find(std::string("\xfe\x01", 2)), std::string::npos);
    EXPECT_EQ(out.find(std::string("\xfe\x02", 2)), std::string::npos);
}

TEST_F(KsfFileTest, KeyRecordPrefixesFollowThePolicy) {
    // A fixed time far ahead, so that the eight bytes after fc are the same in each run.
    long long when = 1900000000000LL;
    SetString(0, "k", "v", when);
    struct {
        int policy;
        std::string before_type; // hex of what precedes the type byte
    } cases[] = {
        {MAXMEMORY_NO_EVICTION, "fc " + Hex(Le64((uint64_t)when))},
        {MAXMEMORY_ALLKEYS_LFU, "fc " + Hex(Le64((uint64_t)when)) + " f9"},
        {MAXMEMORY_ALLKEYS_LRU, "fc " + Hex(Le64((uint64_t)when)) + " f8 00"},
    };
    for (const auto &c : cases) {
        server.maxmemory_policy = c.policy;
        std::string out = Save();
        // Finds the size hint of one key, one with a TTL. The key's record starts three bytes
        // later.
        size_t rec = out.find(std::string("\xfb\x01\x01", 3));
        ASSERT_NE(rec, std::string::npos);
        std::string prefix = Hex(out.substr(rec + 3));
        // Only the leading bytes are compared, so for LFU the text ends at f9 and the counter
        // after it may take any value. LRU expects an idle time of 00, as the key was just
        // created.
        EXPECT_EQ(prefix.compare(0, c.before_type.size(), c.before_type), 0) << c.policy << ": " << prefix;
        // The LFU counter byte, then the string type and the key.
        size_t type_at = rec + 3 + 9 + (c.policy == MAXMEMORY_ALLKEYS_LFU ? 2 : 0) +
                         (c.policy == MAXMEMORY_ALLKEYS_LRU ? 2 : 0);
        // The type follows nine bytes of expiry (fc and the time) and two more under LFU or LRU.
        // Then come 00 for a string, 01 6b for "k" and 01 76 for "v".
        EXPECT_EQ(Hex(out.substr(type_at, 5)), "00 01 6b 01 76") << c.policy;
    }
}

TEST_F(KsfFileTest, EveryDatabaseAndTtlRoundTrips) {
    long long when = mstime() + 1000000;
    SetString(0, "plain", "value");
    SetString(0, "int", "12345");
    SetString(1, "long", std::string(5000, 'x'), when);
    robj *list = createQuicklistObject();
    // Set before the first push, so that the nodes are built under the fixture's limits.
    quicklistSetOptions((quicklist *)list->ptr, server.list_max_ziplist_size, server.list_compress_depth);
    for (int j = 0; j < 300; j++) {
        robj *v = createStringObjectFromLongLong(j);
        listTypePush(list, v, LIST_TAIL);
        decrRefCount(v);
    }
    // One millisecond later than the TTL of "long", so a load that mixed up the two times would
    // fail the getExpire check.
    Set(2, "list", list, when + 1);
    robj *set = createSetObject();
    for (const char *m : {"a", "b", "c"}) {
        sds member = sdsnew(m);
        setTypeAdd(set, member);
        sdsfree(member);
    }
    Set(3, "set", set);
    std::string before = Digest();
    std::string out = Save();

    EmptyAll();
    ASSERT_EQ(Load(out), C_OK);
    EXPECT_EQ(Digest(), before);
    robj *k = createStringObject("list", 4);
    EXPECT_EQ(getExpire(server.db + 2, k), when + 1);
    decrRefCount(k);

    // The same bytes again with MERGE-like loading replace the keys.
    ASSERT_EQ(Load(out, KSF_FLAGS_ALLOW_DUP), C_OK);
    EXPECT_EQ(Digest(), before);
}

TEST_F(KsfFileTest, BadHeadersAreRefusedWithEinval) {
    std::string good = File(StrRec("k", "v"));
    // One wrong letter in the signature, a version above the supported range and one below it.
    // Everything after the header is unchanged, and the intact file loading at the end shows that
    // the header alone caused the refusals.
    for (std::string bad :
         {"KELDA" + good.substr(5), "KELDO0010" + good.substr(9), "KELDO0000" + good.substr(9)}) {
        keldotest::LogCapture log;
        // Cleared first, so that EINVAL can only come from this load.
        errno = 0;
        EXPECT_EQ(Load(bad), C_ERR) << bad.substr(0, 9);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(Keys(0), 0);
        EXPECT_TRUE(log.Has("Wrong signature trying to load DB from file") ||
                    log.Has("Can't handle KSF format version"));
    }
    EXPECT_EQ(Load(good), C_OK);
    EXPECT_EQ(Keys(0), 1);
}

TEST_F(KsfFileTest, TrailerChecks) {
    std::string good = File(StrRec("k", "v"));
    std::string zero = good.substr(0, good.size() - 8) + std::string(8, '\0');
    std::string wrong = good;
    // Flips one bit in the stored checksum and leaves the records intact, so the reader gets
    // through the whole body before the comparison fails.
    wrong[wrong.size() - 1] ^= 1;
    {
        keldotest::LogCapture log;
        EXPECT_EQ(Load(zero), C_OK);
        EXPECT_TRUE(log.Has("KSF file was saved with checksum disabled: no check performed."));
    }
    EmptyAll();
    {
        keldotest::LogCapture log;
        EXPECT_EQ(Load(wrong), C_ERR);
        EXPECT_TRUE(log.Has("Wrong KSF checksum expected"));
    }
    EmptyAll();
    server.ksf_checksum = 0; // a wrong trailer goes unnoticed
    EXPECT_EQ(Load(wrong), C_OK);
    EmptyAll();
    // Version 4 has no trailer at all.
    std::string v4 = "KELDO0004" + StrRec("k", "v") + "\xff";
    EXPECT_EQ(Load(v4), C_OK);
    EXPECT_EQ(Keys(0), 1);
}

TEST_F(KsfFileTest, EmptyKeysAreSkippedAndCounted) {
    std::string recs;
    // Distinct names such as e33 for 3 and e010 for 10, so no record is a duplicate of an earlier
    // one.
    for (int j = 0; j < 12; j++) recs += EmptySet("e" + std::to_string(j % 10) + std::to_string(j));
    recs += StrRec("k", "v");
    keldotest::LogCapture log;
    ASSERT_EQ(Load(File(recs)), C_OK);
    std::string text = log.Text();
    size_t count = 0;
    for (size_t at = text.find("ksfLoadObject skipping empty key: "); at != std::string::npos;
         at = text.find("ksfLoadObject skipping empty key: ", at + 1))
        count++;
    // The reader names ten skipped keys one by one, while its closing summary counts all 12. The
    // key "k" after them shows that skipping doesn't end the load.
    EXPECT_EQ(count, 10u);
    EXPECT_TRUE(log.Has("Done loading KSF, keys loaded: 1, keys expired: 0, empty keys skipped: 12."));
    EXPECT_EQ(Keys(0), 1);
}

TEST_F(KsfFileTest, ExpiredKeysDroppedOnAMasterKeptInAPreamble) {
    // The expiry opcode applies to the next record only, so "old" ran out ten seconds ago and
    // "new" has no TTL.
    std::string past = std::string("\xfc", 1) + Le64((uint64_t)(mstime() - 10000));
    std::string file = File(past + StrRec("old", "v") + StrRec("new", "v"));
    {
        keldotest::LogCapture log;
        ASSERT_EQ(Load(file), C_OK);
        EXPECT_TRUE(log.Has("Done loading KSF, keys loaded: 1, keys expired: 1."));
    }
    EXPECT_EQ(Keys(0), 1);
    EmptyAll();
    ASSERT_EQ(Load(file, KSF_FLAGS_AOF_PREAMBLE), C_OK);
    EXPECT_EQ(Keys(0), 2);
}

TEST_F(KsfFileTest, AuxRecordsOfTheReader) {
    // One character short of a replication id of forty, so the reader must leave repl_id_is_set at
    // 0 and still accept the file.
    std::string id39 = std::string(1, (char)39) + std::string(39, 'a');
    std::string file = File(Aux("%note", std::string(1, (char)5) + "hello") + Aux("repl-id", id39) +
                            Aux("something", std::string("\xc0\x01", 2)) +
                            Aux("used-mem", std::string("\xc2\x00\x00\x10\x00", 5)));
    ksfSaveInfo rsi = KSF_SAVE_INFO_INIT;
    keldotest::LogCapture log;
    ASSERT_EQ(Load(file, KSF_FLAGS_NONE, &rsi), C_OK);
    EXPECT_TRUE(log.Has("KSF '%note': hello"));
    EXPECT_TRUE(log.Has("KSF memory usage when created 1.00 Mb"));
    // The value c2 00 00 10 00 is a 32-bit little-endian integer, 0x00100000, which is 1048576
    // bytes or the 1.00 Mb in the log.
    EXPECT_EQ(server.loading_ksf_used_mem, 1048576);
    EXPECT_EQ(rsi.repl_id_is_set, 0);
}

TEST_F(KsfFileTest, TruncatedStreamsFailCleanly) {
    SetString(0, "k", std::string(100, 'y'));
    SetString(1, "n", "42", mstime() + 100000);
    std::string out = Save();
    EmptyAll();
    keldotest::LogCapture log;
    // Starts after the complete header and stops before the prefix that would include 0xFF, so no
    // tested stream has its end opcode.
    for (size_t cut = 9; cut < out.size() - 8; cut++) {
        EXPECT_EQ(Load(out.substr(0, cut)), C_ERR) << cut;
        // Keys read before the cut may already be in the databases and would collide with the next
        // round.
        EmptyAll();
    }
    EXPECT_TRUE(log.Has("Short read or OOM loading DB. Unrecoverable error, aborting now."));
}

TEST_F(KsfFileTest, HugeResizeHintIsIgnored) {
    // 0xFB with 2^62 keys: a hint no allocation can meet.
    std::string hint = std::string("\xfb\x81\x40\x00\x00\x00\x00\x00\x00\x00\x00", 11);
    // After fb, the byte 81 announces a 64-bit big-endian length, here 2^62, and the last 00 is
    // the count of keys with a TTL. The load must go on to the real record.
    ASSERT_EQ(Load(File(hint + StrRec("k", "v"))), C_OK);
    EXPECT_EQ(Keys(0), 1);
}

TEST_F(KsfFileTest, EndMarkedForm) {
    SetString(0, "k", "v");
    std::string out =
        keldotest::Written([&](rio *r) { EXPECT_EQ(ksfSaveRioWithEOFMark(r, NULL, NULL), C_OK); });
    ASSERT_GT(out.size(), 100u);
    EXPECT_EQ(out.substr(0, 5), "$EOF:");
    std::string mark = out.substr(5, 40);
    EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(out.substr(45, 2), "\r\n");
    EXPECT_EQ(out.substr(out.size() - 40), mark);
    // Between the marks, a complete snapshot.
    std::string body = out.substr(47, out.size() - 87);
    EmptyAll();
    ASSERT_EQ(Load(body), C_OK);
    EXPECT_EQ(Keys(0), 1);
}

} // namespace
