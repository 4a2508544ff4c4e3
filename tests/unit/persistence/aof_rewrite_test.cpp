// The rewritten file: the exact commands that recreate each value type and
// encoding (batches of 64 items), the streams' groups and pending entries,
// SELECT and PEXPIREAT, and the child's handshake with the parent over the
// pipes (run in this process).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "foundation/encodings/intset.h"
#include "foundation/rax.h"
#include "foundation/sds.h"
#include "foundation/util.h"
#include "foundation/encodings/ziplist.h"
#include "persistence/aof.h"
#include "persistence/aof_int.h"
#include "persistence/rio.h"
#include "server/keyspace/db.h"
#include "server/objects/dicttypes.h"
#include "server/objects/object.h"
#include "types/stream/t_stream.h"
#include "types/t_list.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// Builds the expected bytes of one command: an argument count, then each argument behind its byte
// length. rec({"SELECT", "0"}) gives "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n". Lengths come from
// size(), so an argument may itself contain \r\n.
std::string rec(const Strings &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// A file that can't be opened reads as an empty string, so comparing it with non-empty expected
// content fails instead of crashing.
std::string readAll(const char *path) {
    std::string out;
    FILE *fp = fopen(path, "rb");
    if (!fp) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), fp)) > 0) out.append(buf, n);
    fclose(fp);
    return out;
}

// Runs a writer over a buffer stream and returns what it wrote.
template <typename F> std::string written(F f) {
    rio r;
    rioInitWithBuffer(&r, sdsempty());
    EXPECT_TRUE(f(&r));
    // The text is read back through r.io.buffer.ptr, not the sds passed in, because the buffer may
    // move as it grows.
    std::string out(r.io.buffer.ptr, sdslen(r.io.buffer.ptr));
    sdsfree(r.io.buffer.ptr);
    return out;
}

// Common ground for the writer tests: each builds a value by hand in one encoding, runs its writer
// through written(), and compares the bytes with rec() output. The values don't enter a database
// here, so the fixture holds the references.
class AofRewriteTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        keldotest::ensureServerLists();
        server.list_max_ziplist_size = -2;
        server.list_compress_depth = 0;
        key_ = createStringObject("key", 3);
    }
    void TearDown() override {
        decrRefCount(key_);
        for (robj *o : values_) decrRefCount(o);
        RestoringTest::TearDown();
    }
    // A value freed at tear-down.
    robj *own(robj *o) {
        // Takes over the caller's reference, so a test must not release the object itself.
        values_.push_back(o);
        return o;
    }

    robj *key_;
    std::vector<robj *> values_;
};

TEST_F(AofRewriteTest, ListsGoInBatchesOf64) {
    robj *l = own(createQuicklistObject());
    Strings items;
    // 130 items make two full batches and a rest: 64 + 64 + 2. With RPUSH and the key, that gives
    // the argument counts 66, 66 and 4.
    for (int j = 0; j < 130; j++) {
        std::string v = j % 2 ? "e" + std::to_string(j) : std::to_string(j); // text and integers
        items.push_back(v);
        robj *e = createStringObject(v.data(), v.size());
        listTypePush(l, e, LIST_TAIL);
        decrRefCount(e);
    }
    std::string expected;
    // The expected text is cut the same way: start takes 0, 64 and 128, and the last batch stops
    // at items.size() with two items.
    for (size_t start = 0; start < items.size(); start += 64) {
        Strings cmd = {"RPUSH", "key"};
        for (size_t j = start; j < items.size() && j < start + 64; j++) cmd.push_back(items[j]);
        expected += rec(cmd);
    }
    std::string out = written([&](rio *r) { return rewriteListObject(r, key_, l); });
    EXPECT_EQ(out, expected);
    // Header counts 66, 66 and 4.
    EXPECT_EQ(out.compare(0, 5, "*66\r\n"), 0);
    EXPECT_NE(out.find("*4\r\n$5\r\nRPUSH"), std::string::npos);
}

TEST_F(AofRewriteTest, SetsOfBothEncodings) {
    robj *is = own(createIntsetObject());
    // Adding can reallocate the set, so ptr is stored again each time. The values are given in
    // ascending order, which is also the order an intset keeps and the writer emits.
    for (long long v : {-5LL, 7LL, LLONG_MAX}) is->ptr = intsetAdd((intset *)is->ptr, v, NULL);
    EXPECT_EQ(written([&](rio *r) { return rewriteSetObject(r, key_, is); }),
              rec({"SADD", "key", "-5", "7", std::to_string(LLONG_MAX)}));

    robj *ht = own(createSetObject());
    // A single member keeps the expected text independent of hash table order. Its \r\n shows that
    // the length prefix, not the line end, delimits an argument.
    dictAdd((dict *)ht->ptr, sdsnew("a\r\nb"), NULL);
    EXPECT_EQ(written([&](rio *r) { return rewriteSetObject(r, key_, ht); }), rec({"SADD", "key", "a\r\nb"}));
}

TEST_F(AofRewriteTest, SortedSetsInTheZiplistEncoding) {
    robj *z = own(createZsetZiplistObject());
    std::string expected_first, expected_second;
    Strings first = {"ZADD", "key"};
    // 65 pairs are one more than a batch holds. The first command carries 64 pairs, 2 + 64 * 2 =
    // 130 arguments, and the pair left over gets a ZADD of its own.
    for (int j = 0; j < 65; j++) {
        std::string member = j == 64 ? "12" : "m" + std::to_string(j); // the last member is an integer
        // The scores cover an infinity, a fraction and integers, and they ascend, as a sorted
        // set's ziplist must: -inf, 1.5, 2, 3 up to 64.
        std::string score = j == 0 ? "-inf" : j == 1 ? "1.5" : std::to_string(j);
        z->ptr =
            ziplistPush((unsigned char *)z->ptr, (unsigned char *)member.data(), member.size(), ZIPLIST_TAIL);
        z->ptr =
            ziplistPush((unsigned char *)z->ptr, (unsigned char *)score.data(), score.size(), ZIPLIST_TAIL);
        if (j < 64) {
            // The ziplist holds the member before its score, but ZADD takes the score first, so
            // the two are swapped here.
            first.push_back(score);
            first.push_back(member);
        }
    }
    std::string out = written([&](rio *r) { return rewriteSortedSetObject(r, key_, z); });
    EXPECT_EQ(out, rec(first) + rec({"ZADD", "key", "64", "12"}));
    EXPECT_EQ(out.compare(0, 6, "*130\r\n"), 0);
}

TEST_F(AofRewriteTest, HashesOfBothEncodings) {
    // The ziplist form is a flat run of field, value, field, value. The text "42" is stored as an
    // integer there and must come back as text.
    robj *zl = own(createHashObject());
    for (const char *s : {"f", "v", "n", "42"})
        zl->ptr = ziplistPush((unsigned char *)zl->ptr, (unsigned char *)s, strlen(s), ZIPLIST_TAIL);
    EXPECT_EQ(written([&](rio *r) { return rewriteHashObject(r, key_, zl); }),
              rec({"HMSET", "key", "f", "v", "n", "42"}));

    robj *ht = own(createObject(OBJ_HASH, dictCreate(&hashFieldDictType, NULL)));
    // createObject can't tell that the pointer is a dict, so the encoding is set by hand; the
    // writer picks its way of reading the value from it.
    ht->encoding = OBJ_ENCODING_HT;
    // The empty value must still be written as an argument of length 0, or the command would lose
    // its field and value pairing.
    dictAdd((dict *)ht->ptr, sdsnew("field"), sdsnew(""));
    EXPECT_EQ(written([&](rio *r) { return rewriteHashObject(r, key_, ht); }),
              rec({"HMSET", "key", "field", ""}));
}

// Adds helpers that build a stream with fixed IDs, times and counts, so that the rewritten
// commands can be compared exactly.
class AofRewriteStreamTest : public AofRewriteTest {
protected:
    stream *newStream() {
        robj *o = own(createStreamObject());
        // rewrite() works on the stream made last; the object itself is released through values_.
        stream_ = o;
        return (stream *)o->ptr;
    }
    void add(stream *s, streamID id, const Strings &pairs) {
        std::vector<robj *> argv;
        for (const std::string &p : pairs) argv.push_back(createStringObject(p.data(), p.size()));
        // The pairs are flat, so the number of fields is half their count. Passing &id fixes the
        // entry's ID instead of generating one, and IDs have to ascend from call to call.
        ASSERT_EQ(streamAppendItem(s, argv.data(), (int64_t)pairs.size() / 2, NULL, &id), C_OK);
        for (robj *o : argv) decrRefCount(o);
    }
    // A pending entry of the group owned by the consumer.
    void pending(streamCG *cg, streamConsumer *c, streamID id, long long time, uint64_t count) {
        unsigned char buf[sizeof(streamID)];
        streamEncodeID(buf, &id);
        streamNACK *nack = streamCreateNACK(c);
        // Fixed values replace the ones set at creation, so TIME and RETRYCOUNT are known in the
        // expected text.
        nack->delivery_time = time;
        nack->delivery_count = count;
        // The same record goes into the group's tree and the consumer's, under the same encoded
        // ID. The encoding is big-endian, so the trees iterate in ID order.
        raxInsert(cg->pel, buf, sizeof(buf), nack, NULL);
        raxInsert(c->pel, buf, sizeof(buf), nack, NULL);
    }
    std::string rewrite() {
        return written([&](rio *r) { return rewriteStreamObject(r, key_, stream_); });
    }

    robj *stream_ = nullptr;
};

TEST_F(AofRewriteStreamTest, AnEmptyStreamKeepsItsLastId) {
    stream *s = newStream();
    // With no entries to write, XADD with MAXLEN 0 creates the key and trims its own entry at
    // once. XSETID then raises the last ID from 0-1 to 5-3.
    s->last_id = {5, 3};
    EXPECT_EQ(rewrite(),
              rec({"XADD", "key", "MAXLEN", "0", "0-1", "x", "y"}) + rec({"XSETID", "key", "5-3"}));
}

TEST_F(AofRewriteStreamTest, EntriesGroupsConsumersAndPendingEntries) {
    stream *s = newStream();
    add(s, {1, 1}, {"f", "v"});
    add(s, {2, 0}, {"a", "1", "b", "2"});
    // Lies beyond the newest entry, 2-0, so replaying the entries alone would not restore it and
    // XSETID has to.
    s->last_id = {9, 9};
    streamID gid = {2, 0};
    sds gname = sdsnew("grp");
    streamCG *cg = streamCreateCG(s, gname, sdslen(gname), &gid);
    sds alice = sdsnew("alice"), bob = sdsnew("bob");
    streamConsumer *a = streamLookupConsumer(cg, alice, 0, NULL);
    // Has nothing pending, so no XCLAIM would bring this consumer back; the rewrite needs
    // CREATECONSUMER for it.
    streamLookupConsumer(cg, bob, 0, NULL);
    // Inserted with the higher ID first, while the expected claims run in ID order: 1-1, then 2-0.
    pending(cg, a, {2, 0}, 1000, 3);
    pending(cg, a, {1, 1}, 2000, 1);

    EXPECT_EQ(rewrite(), rec({"XADD", "key", "1-1", "f", "v"}) +
                             rec({"XADD", "key", "2-0", "a", "1", "b", "2"}) + rec({"XSETID", "key", "9-9"}) +
                             rec({"XGROUP", "CREATE", "key", "grp", "2-0"}) +
                             rec({"XCLAIM", "key", "grp", "alice", "0", "1-1", "TIME", "2000", "RETRYCOUNT",
                                  "1", "JUSTID", "FORCE"}) +
                             rec({"XCLAIM", "key", "grp", "alice", "0", "2-0", "TIME", "1000", "RETRYCOUNT",
                                  "3", "JUSTID", "FORCE"}) +
                             rec({"XGROUP", "CREATECONSUMER", "key", "grp", "bob"}));
    sdsfree(gname);
    sdsfree(alice);
    sdsfree(bob);
}

// XCLAIM ... FORCE creates no pending entry for an entry that is gone: the
// rewrite adds a stand-in entry for the claim and deletes it afterwards.
TEST_F(AofRewriteStreamTest, PendingEntriesOfDeletedEntriesAreKept) {
    stream *s = newStream();
    add(s, {1, 1}, {"f", "v"});
    add(s, {2, 0}, {"a", "1"});
    add(s, {3, 0}, {"b", "2"});
    streamID gid = {3, 0};
    sds gname = sdsnew("g"), cname = sdsnew("c");
    streamCG *cg = streamCreateCG(s, gname, sdslen(gname), &gid);
    streamConsumer *c = streamLookupConsumer(cg, cname, 0, NULL);
    pending(cg, c, {1, 1}, 10, 1);
    pending(cg, c, {3, 0}, 20, 2);
    streamID gone = {1, 1}, gone2 = {3, 0};
    // Deleting an entry leaves its pending record in place, which produces the state under test:
    // 1-1 and 3-0 are pending but gone, and 2-0 is still there.
    ASSERT_EQ(streamDeleteItem(s, &gone), 1);
    ASSERT_EQ(streamDeleteItem(s, &gone2), 1);

    auto claim = [](const char *id, const char *time, const char *count) {
        return rec(
            {"XCLAIM", "key", "g", "c", "0", id, "TIME", time, "RETRYCOUNT", count, "JUSTID", "FORCE"});
    };
    EXPECT_EQ(rewrite(), rec({"XADD", "key", "1-1", "x", "y"}) + rec({"XADD", "key", "2-0", "a", "1"}) +
                             rec({"XADD", "key", "3-0", "x", "y"}) + rec({"XSETID", "key", "3-0"}) +
                             rec({"XGROUP", "CREATE", "key", "g", "3-0"}) + claim("1-1", "10", "1") +
                             claim("3-0", "20", "2") + rec({"XDEL", "key", "1-1", "3-0"}));

    // All entries gone, one still pending: not the empty-stream form.
    streamID last = {2, 0};
    ASSERT_EQ(streamDeleteItem(s, &last), 1);
    std::string out = rewrite();
    EXPECT_EQ(
        out.compare(0, rec({"XADD", "key", "1-1", "x", "y"}).size(), rec({"XADD", "key", "1-1", "x", "y"})),
        0)
        << out;
    sdsfree(gname);
    sdsfree(cname);
}

class AofRewriteDbTest : public AofRewriteTest {
protected:
    void SetUp() override {
        AofRewriteTest::SetUp();
        // The count must match the array allocated below and the counts given to initTestDbs and
        // releaseTestDbs.
        server.dbnum = 3;
        set(server.db, (keyspaceDb *)zcalloc(sizeof(keyspaceDb) * 3));
        // Not a child: no progress reports to send.
        keep(server.child_info_pipe);
        server.child_info_pipe[0] = server.child_info_pipe[1] = -1;
        keldotest::initTestDbs(server.db, 3);
    }
    void TearDown() override {
        // The databases are emptied before their array is freed, and both happen before the base
        // tear-down, while server.db still points at the test's array.
        keldotest::releaseTestDbs(server.db, 3);
        zfree(server.db);
        AofRewriteTest::TearDown();
    }
    void add(int db, const char *key, robj *val) {
        robj *k = createStringObject(key, strlen(key));
        // The database takes over the reference to val, so callers don't release it; the key
        // object is only needed for the call.
        dbAdd(server.db + db, k, val);
        decrRefCount(k);
    }
};

TEST_F(AofRewriteDbTest, DatabasesWithKeysAndExpiries) {
    add(0, "s", createStringObjectFromLongLong(12345));
    robj *k = createStringObject("s", 1);
    // This time is already past, yet the key and its PEXPIREAT are both expected: the rewrite
    // doesn't drop expired keys.
    setExpire(NULL, server.db, k, 1234567890123LL);
    decrRefCount(k);
    robj *l = createQuicklistObject();
    robj *e = createStringObject("x", 1);
    listTypePush(l, e, LIST_TAIL);
    decrRefCount(e);
    add(2, "l", l);

    // Database 1 is empty and gets no SELECT, so the output goes from 0 straight to 2.
    EXPECT_EQ(written([](rio *r) { return rewriteAppendOnlyFileRio(r) == C_OK; }),
              rec({"SELECT", "0"}) + rec({"SET", "s", "12345"}) + rec({"PEXPIREAT", "s", "1234567890123"}) +
                  rec({"SELECT", "2"}) + rec({"RPUSH", "l", "x"}));
}

// ---------------------------------------------------------------------------
// The child's side of the exchange, run in this process.

class AofRewriteChildTest : public AofRewriteDbTest {
protected:
    // Puts both ends of the three pipes in this process, so a test can queue the parent's messages
    // before it calls the rewrite. The working directory becomes a private one because the
    // temporary file has a relative name.
    void SetUp() override {
        AofRewriteDbTest::SetUp();
        char tmpl[] = "/tmp/aof-rewrite-child-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_NE(getcwd(cwd_, sizeof(cwd_)), nullptr);
        ASSERT_EQ(chdir(dir_.c_str()), 0);
        int data[2], ack_to_parent[2], ack_to_child[2];
        ASSERT_EQ(pipe(data), 0);
        ASSERT_EQ(pipe(ack_to_parent), 0);
        ASSERT_EQ(pipe(ack_to_child), 0);
        // The write end stays open in this process, so a blocking read on the drained pipe would
        // wait forever instead of reporting that no data is left.
        fcntl(data[0], F_SETFL, O_NONBLOCK);
        for (int *fd : {&server.aof_pipe_read_data_from_parent, &server.aof_pipe_write_data_to_child,
                        &server.aof_pipe_read_ack_from_child, &server.aof_pipe_write_ack_to_parent,
                        &server.aof_pipe_read_ack_from_parent, &server.aof_pipe_write_ack_to_child})
            keep(*fd);
        server.aof_pipe_read_data_from_parent = data[0];
        server.aof_pipe_write_data_to_child = data[1];
        server.aof_pipe_read_ack_from_child = ack_to_parent[0];
        server.aof_pipe_write_ack_to_parent = ack_to_parent[1];
        server.aof_pipe_read_ack_from_parent = ack_to_child[0];
        server.aof_pipe_write_ack_to_child = ack_to_child[1];
        // Without the preamble the file is plain commands, which can be compared with rec()
        // output.
        server.aof_use_ksf_preamble = 0;
        server.aof_rewrite_incremental_fsync = 1;
    }
    void TearDown() override {
        for (int *fd : {&server.aof_pipe_read_data_from_parent, &server.aof_pipe_write_data_to_child,
                        &server.aof_pipe_read_ack_from_child, &server.aof_pipe_write_ack_to_parent,
                        &server.aof_pipe_read_ack_from_parent, &server.aof_pipe_write_ack_to_child}) {
            // Must run before the base tear-down, while the fields still hold the test's
            // descriptors.
            close(*fd);
        }
        // Leaves the directory before it is removed, so later tests don't run in one that no
        // longer exists.
        EXPECT_EQ(chdir(cwd_), 0);
        std::string cmd = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
        AofRewriteDbTest::TearDown();
    }
    // The rewrite runs in this process, so getpid() gives the number used in its file name.
    std::string tempName() const { return "temp-rewriteaof-" + std::to_string(getpid()) + ".aof"; }

    std::string dir_;
    char cwd_[4096];
};

TEST_F(AofRewriteChildTest, TheDiffFollowsTheDataset) {
    add(0, "k", createStringObject("v", 1));
    std::string diff = rec({"SELECT", "0"}) + rec({"DEL", "k"});
    // Both the diff and the answer are queued up front: the rewrite runs on this same thread, so
    // nobody could send them while it waits.
    ASSERT_EQ(write(server.aof_pipe_write_data_to_child, diff.data(), diff.size()), (ssize_t)diff.size());
    ASSERT_EQ(write(server.aof_pipe_write_ack_to_child, "!", 1), 1);

    char name[] = "done.aof";
    ASSERT_EQ(rewriteAppendOnlyFile(name), C_OK);
    // The snapshot still sets k and the diff then deletes it, so the order matters: replayed the
    // other way round, the key would survive.
    EXPECT_EQ(readAll(name), rec({"SELECT", "0"}) + rec({"SET", "k", "v"}) + diff);
    struct stat sb;
    ASSERT_EQ(stat(name, &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);
    // The child asked the parent to stop.
    char byte = 0;
    EXPECT_EQ(read(server.aof_pipe_read_ack_from_child, &byte, 1), 1);
    EXPECT_EQ(byte, '!');
    // On success the temporary name is gone and only the requested name is left.
    EXPECT_NE(access(tempName().c_str(), F_OK), 0);
}

TEST_F(AofRewriteChildTest, AnyAnswerButTheAckFailsAndLeavesNoFile) {
    add(0, "k", createStringObject("v", 1));
    // The pipe holds a byte other than the expected "!", so the rewrite gets an answer without
    // waiting and has to refuse it.
    ASSERT_EQ(write(server.aof_pipe_write_ack_to_child, "?", 1), 1);
    char name[] = "done.aof";
    EXPECT_EQ(rewriteAppendOnlyFile(name), C_ERR);
    // Neither name may exist afterwards: the dataset was not published under the final name, and
    // the temporary file was removed.
    EXPECT_NE(access(name, F_OK), 0);
    EXPECT_NE(access(tempName().c_str(), F_OK), 0);
}

} // namespace
