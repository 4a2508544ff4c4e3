// Value objects: reference counting, freeing of every container payload,
// the shared objects and the WRONGTYPE check.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "server/objects/dicttypes.h"
#include "server/objects/object.h"
#include "unit/reply_capture.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"
#include "unit/server_fixture.h"

namespace {

// Runs value objects through their whole life: creation, sharing, release by type and encoding,
// and the exit of the process on misuse. SetUp first fills in the server fields that object
// constructors read and then builds the shared objects, so the tables in shared are ready in each
// test body. EXPECT_DEATH runs its statement in a child process, so the parent's objects come
// through unchanged and still have to be released, sometimes after the test puts back a field it
// had altered. What release really frees is mostly left to the leak checker rather than asserted.
class ObjectRefcountTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ; // the LRU clock reads it
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        createSharedObjects();
    }
};

// Takes the length from the sds header, not from a terminating zero, so a zero byte inside the
// text would be kept. The object must hold an sds string: an integer-encoded one keeps a number in
// ptr and cannot be passed here.
std::string bytes(robj *o) { return std::string((const char *)o->ptr, sdslen((sds)o->ptr)); }

// Creation hands the caller one reference, so two increments give 3 and two decrements return to
// 1. The count may be read only up to that point, since the next decrement frees the object.
TEST_F(ObjectRefcountTest, CountsUpAndDown) {
    robj *o = createStringObject("abc", 3);
    incrRefCount(o);
    incrRefCount(o);
    EXPECT_EQ(o->refcount, 3);
    decrRefCount(o);
    decrRefCount(o);
    EXPECT_EQ(o->refcount, 1);
    decrRefCount(o); // freed; ASan reports any leak or double free
}

// A count equal to OBJ_SHARED_REFCOUNT takes an object out of counting. Increments and decrements
// leave it as it is, so callers can pair the calls without asking whether an object is shared.
TEST_F(ObjectRefcountTest, SharedObjectsAreNeverFreed) {
    robj *seven = shared.integers[7];
    for (int i = 0; i < 5; i++) decrRefCount(seven);
    incrRefCount(seven);
    EXPECT_EQ(seven->refcount, OBJ_SHARED_REFCOUNT);
    // An integer-encoded object stores the number in the pointer field itself, so ptr is cast to
    // long and must not be dereferenced.
    EXPECT_EQ((long)seven->ptr, 7);

    // Two holders of the shared 42: dropping one leaves the other intact.
    robj *a = createStringObjectFromLongLongForValue(42);
    robj *b = createStringObjectFromLongLongForValue(42);
    // Equal pointers prove that no object was allocated: both calls returned the shared 42. The
    // test relies on the maxmemory of 0 and the no-eviction policy from SetUp, because the
    // eviction settings take part in how value objects are made.
    EXPECT_EQ(a, b);
    decrRefCount(a);
    EXPECT_EQ((long)b->ptr, 42);
    decrRefCount(b);

    robj *r = shared.redacted;
    decrRefCount(r);
    EXPECT_EQ(bytes(r), "(redacted)");
}

TEST_F(ObjectRefcountTest, MakeObjectShared) {
    robj *o = createStringObject("x", 1);
    // The argument itself comes back, so a caller can create and share an object in one
    // expression.
    EXPECT_EQ(makeObjectShared(o), o);
    EXPECT_EQ(o->refcount, OBJ_SHARED_REFCOUNT);
    decrRefCount(o);
    EXPECT_EQ(o->refcount, OBJ_SHARED_REFCOUNT);
    o->refcount = 1; // only so the test can release it
    decrRefCount(o);

    robj *p = createStringObject("y", 1);
    incrRefCount(p);
    // The count is 2 here, and makeObjectShared insists on exactly 1. Overwriting the count while
    // somebody else holds a reference would lose track of that holder.
    EXPECT_DEATH(makeObjectShared(p), "o->refcount == 1");
    // Only the child process died, so p still has both references in this process and needs two
    // decrements.
    decrRefCount(p);
    decrRefCount(p);
}

TEST_F(ObjectRefcountTest, BrokenCountsEndTheProcess) {
    robj *o = createStringObject("x", 1);
    o->refcount = 0;
    EXPECT_DEATH(decrRefCount(o), "decrRefCount against refcount <= 0");
    // Puts a valid count back, so that the next decrement takes the normal path from 1 and frees
    // the object.
    o->refcount = 1;
    decrRefCount(o);

    robj stackobj;
    // Fills in an object that lives in this stack frame and only borrows its text, so nothing is
    // released afterwards. Retaining it could leave a pointer that outlives the frame, which is
    // why incrRefCount ends the process.
    initStaticStringObject(stackobj, (void *)"k");
    EXPECT_DEATH(incrRefCount(&stackobj), "You tried to retain an object allocated in the stack");

    robj *bad = createObject(OBJ_STRING, NULL);
    // Release picks its routine by type, and 9 matches none of them. The count is 1, so the
    // decrement does get as far as that choice.
    bad->type = 9;
    EXPECT_DEATH(decrRefCount(bad), "Unknown object type");
    bad->type = OBJ_STRING;
    // The integer encoding has no separate payload to free, which fits the NULL given at creation.
    // Only the object itself is left to release.
    bad->encoding = OBJ_ENCODING_INT;
    decrRefCount(bad);
}

TEST_F(ObjectRefcountTest, MisusedStringRoutinesEndTheProcess) {
    robj *list = createQuicklistObject();
    robj *str = createStringObject("s", 1);
    robj *odd = createStringObject("t", 1);
    odd->encoding = OBJ_ENCODING_HT; // a string with an impossible encoding
    // The object passes the type check and fails at the encoding. The next line fails earlier, at
    // the type, so the two messages tell the two checks apart.
    EXPECT_DEATH(dupStringObject(odd), "Wrong encoding.");
    EXPECT_DEATH(dupStringObject(list), "o->type == OBJ_STRING");
    // The complaint here is about the encoding, not the type: a list is turned away because its
    // encoding is not one of those a string can have.
    EXPECT_DEATH(getDecodedObject(list), "Unknown encoding type");
    EXPECT_DEATH(dictEncObjHash(odd), "Unknown string encoding");
    EXPECT_DEATH(compareStringObjects(str, list), "a->type == OBJ_STRING && b->type == OBJ_STRING");
    EXPECT_DEATH(stringObjectLen(list), "o->type == OBJ_STRING");
    EXPECT_DEATH(tryObjectEncoding(list), "o->type == OBJ_STRING");
    // Restores the encoding that a one-byte string was created with. Release depends on it, since
    // an embedded text shares the object's allocation while a table would be freed separately.
    odd->encoding = OBJ_ENCODING_EMBSTR;
    for (robj *o : {list, str, odd}) decrRefCount(o);
}

TEST_F(ObjectRefcountTest, ContainerPayloadsAreReleased) {
    // Each constructor's payload is freed by decrRefCount; the leak checker
    // of the test build verifies it.
    struct Case {
        // A plain function pointer is enough because each constructor in the table takes no
        // arguments, so one loop can serve them all.
        robj *(*make)();
        unsigned type, encoding;
    } cases[] = {
        {createQuicklistObject, OBJ_LIST, OBJ_ENCODING_QUICKLIST},
        {createSetObject, OBJ_SET, OBJ_ENCODING_HT},
        {createIntsetObject, OBJ_SET, OBJ_ENCODING_INTSET},
        {createHashObject, OBJ_HASH, OBJ_ENCODING_ZIPLIST},
        {createZsetZiplistObject, OBJ_ZSET, OBJ_ENCODING_ZIPLIST},
    };
    for (const Case &c : cases) {
        robj *o = c.make();
        EXPECT_EQ(o->type, c.type);
        EXPECT_EQ(o->encoding, c.encoding);
        EXPECT_EQ(o->refcount, 1);
        EXPECT_NE(o->ptr, nullptr);
        // The count is 1, so this call frees the payload by type and then by encoding. The two set
        // rows share a type but take different branches: one frees a table, the other an intset.
        decrRefCount(o);
    }

    // A set in the table encoding frees its members with it.
    robj *set = createSetObject();
    // The table takes over the new sds as its key, so the test must not free it. The value is NULL
    // because a set has only members.
    dictAdd((dict *)set->ptr, sdsnew("m1"), NULL);
    dictAdd((dict *)set->ptr, sdsnew("m2"), NULL);
    decrRefCount(set);

    // A ziplist list (only seen while converting old files) has no release.
    robj *zl = createZiplistObject();
    EXPECT_EQ(zl->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    // Release looks at the type first and the encoding second, and the list branch does not know a
    // ziplist.
    EXPECT_DEATH(decrRefCount(zl), "Unknown list encoding type");
    // An empty hash also starts as a ziplist, as the table above shows, so the hash branch can
    // free this payload. The object is still whole because the failed release ran in the child.
    zl->type = OBJ_HASH; // release it through the hash path
    decrRefCount(zl);
}

// checkType returns 1 when it has already sent the error, which tells a command to stop, and 0
// when the command may go on. NULL stands for a missing key and passes for the requested type.
TEST_F(ObjectRefcountTest, CheckTypeRepliesWrongType) {
    robj *s = createStringObject("v", 1);
    // Drops output left on the client, so that the empty-reply check below sees only what the two
    // passing calls wrote.
    keldotest::replyClear(keldotest::replyClient());
    EXPECT_EQ(checkType(keldotest::replyClient(), s, OBJ_STRING), 0);
    EXPECT_EQ(checkType(keldotest::replyClient(), NULL, OBJ_LIST), 0);
    EXPECT_EQ(keldotest::replyLastLine(keldotest::replyClient()), "");
    EXPECT_EQ(checkType(keldotest::replyClient(), s, OBJ_LIST), 1);
    EXPECT_EQ(keldotest::replyLastLine(keldotest::replyClient()),
              "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n");
    decrRefCount(s);
}

TEST_F(ObjectRefcountTest, SharedTexts) {
    // The rows copy pointers while the test body runs, after SetUp has created the objects. The
    // tables null, nullarray, emptymap and emptyset are indexed by protocol version: null[2] is
    // the RESP2 form $-1, null[3] the RESP3 form _. Length prefixes count the bytes of the text,
    // so punsubscribe has $12.
    struct Case {
        robj *o;
        const char *want;
    } cases[] = {
        {shared.crlf, "\r\n"},
        {shared.ok, "+OK\r\n"},
        {shared.emptybulk, "$0\r\n\r\n"},
        {shared.czero, ":0\r\n"},
        {shared.null[2], "$-1\r\n"},
        {shared.null[3], "_\r\n"},
        {shared.nullarray[2], "*-1\r\n"},
        {shared.emptymap[3], "%0\r\n"},
        {shared.emptyset[3], "~0\r\n"},
        {shared.emptyscan, "*2\r\n$1\r\n0\r\n*0\r\n"},
        {shared.oomerr, "-OOM command not allowed when used memory > 'maxmemory'.\r\n"},
        {shared.select[0], "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n"},
        {shared.select[3], "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n"},
        {shared.select[9], "*2\r\n$6\r\nSELECT\r\n$1\r\n9\r\n"},
        {shared.mbulkhdr[0], "*0\r\n"},
        {shared.mbulkhdr[31], "*31\r\n"},
        {shared.bulkhdr[12], "$12\r\n"},
        {shared.maphdr[7], "%7\r\n"},
        {shared.sethdr[30], "~30\r\n"},
        {shared.message, "$7\r\nmessage\r\n"},
        {shared.punsubscribe, "$12\r\npunsubscribe\r\n"},
        {shared.del, "DEL"},
        {shared.ping, "ping"},
        {shared.left, "left"},
        {shared.createconsumer, "CREATECONSUMER"},
        {shared.default_, "default"},
        {shared.asterisk, "*"},
        // The rest of the table, byte for byte.
        {shared.err, "-ERR\r\n"},
        {shared.cone, ":1\r\n"},
        {shared.pong, "+PONG\r\n"},
        {shared.space, " "},
        {shared.colon, ":"},
        {shared.queued, "+QUEUED\r\n"},
        {shared.nullarray[3], "_\r\n"},
        {shared.emptymap[2], "*0\r\n"},
        {shared.emptyset[2], "*0\r\n"},
        {shared.emptyarray, "*0\r\n"},
        {shared.wrongtypeerr, "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n"},
        {shared.nokeyerr, "-ERR no such key\r\n"},
        {shared.syntaxerr, "-ERR syntax error\r\n"},
        {shared.sameobjecterr, "-ERR source and destination objects are the same\r\n"},
        {shared.outofrangeerr, "-ERR index out of range\r\n"},
        {shared.noscripterr, "-NOSCRIPT No matching script. Please use EVAL.\r\n"},
        {shared.loadingerr, "-LOADING Keldo is loading the dataset in memory\r\n"},
        {shared.slowscripterr,
         "-BUSY Keldo is busy running a script. You can only call SCRIPT KILL or SHUTDOWN NOSAVE.\r\n"},
        {shared.bgsaveerr,
         "-MISCONF Keldo is configured to save KSF snapshots, but it is currently not able to persist on "
         "disk. "
         "Commands that may modify the data set are disabled, because this instance is configured to report "
         "errors during writes if KSF snapshotting fails (stop-writes-on-bgsave-error option). Please check "
         "the "
         "Keldo logs for details about the KSF error.\r\n"},
        {shared.masterdownerr,
         "-MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set to 'no'.\r\n"},
        {shared.roslaveerr, "-READONLY You can't write against a read only replica.\r\n"},
        {shared.execaborterr, "-EXECABORT Transaction discarded because of previous errors.\r\n"},
        {shared.noautherr, "-NOAUTH Authentication required.\r\n"},
        {shared.noreplicaserr, "-NOREPLICAS Not enough good replicas to write.\r\n"},
        {shared.busykeyerr, "-BUSYKEY Target key name already exists.\r\n"},
        {shared.plus, "+"},
        {shared.pmessage, "$8\r\npmessage\r\n"},
        {shared.subscribe, "$9\r\nsubscribe\r\n"},
        {shared.unsubscribe, "$11\r\nunsubscribe\r\n"},
        {shared.psubscribe, "$10\r\npsubscribe\r\n"},
        {shared.unlink, "UNLINK"},
        {shared.rpop, "RPOP"},
        {shared.lpop, "LPOP"},
        {shared.lpush, "LPUSH"},
        {shared.rpoplpush, "RPOPLPUSH"},
        {shared.lmove, "LMOVE"},
        {shared.blmove, "BLMOVE"},
        {shared.zpopmin, "ZPOPMIN"},
        {shared.zpopmax, "ZPOPMAX"},
        {shared.multi, "MULTI"},
        {shared.exec, "EXEC"},
        {shared.right, "right"},
        {shared.hset, "HSET"},
        {shared.srem, "SREM"},
        {shared.xgroup, "XGROUP"},
        {shared.xclaim, "XCLAIM"},
        {shared.script, "SCRIPT"},
        {shared.replconf, "REPLCONF"},
        {shared.eval, "EVAL"},
        {shared.persist, "PERSIST"},
        {shared.set, "SET"},
        {shared.pexpireat, "PEXPIREAT"},
        {shared.pexpire, "PEXPIRE"},
        {shared.time, "TIME"},
        {shared.pxat, "PXAT"},
        {shared.px, "PX"},
        {shared.retrycount, "RETRYCOUNT"},
        {shared.force, "FORCE"},
        {shared.justid, "JUSTID"},
        {shared.lastid, "LASTID"},
        {shared.setid, "SETID"},
        {shared.keepttl, "KEEPTTL"},
        {shared.load, "LOAD"},
        {shared.getack, "GETACK"},
        {shared.equals, "="},
    };
    for (const Case &c : cases) {
        // Stops the test at a missing object, because the following lines dereference it. The
        // expected text is printed to identify the row.
        ASSERT_NE(c.o, nullptr) << c.want;
        EXPECT_EQ(c.o->type, (unsigned)OBJ_STRING);
        EXPECT_TRUE(sdsEncodedObject(c.o));
        // These texts carry an ordinary count of 1, unlike the shared integers and redacted. A
        // decrement without a matching increment would therefore free them.
        EXPECT_EQ(c.o->refcount, 1) << c.want;
        EXPECT_EQ(bytes(c.o), c.want);
    }
    // Texts are raw strings; short names are embedded.
    EXPECT_EQ(shared.ok->encoding, (unsigned)OBJ_ENCODING_RAW);
    EXPECT_EQ(shared.del->encoding, (unsigned)OBJ_ENCODING_EMBSTR);
    // Slots 0 and 1 exist only so that the protocol version, 2 or 3, can be used directly as the
    // index.
    EXPECT_EQ(shared.null[0], nullptr);
    EXPECT_EQ(shared.null[1], nullptr);
    EXPECT_STREQ(shared.minstring, "minstring");
    EXPECT_STREQ(shared.maxstring, "maxstring");

    EXPECT_EQ(shared.redacted->refcount, OBJ_SHARED_REFCOUNT);
    EXPECT_EQ(bytes(shared.redacted), "(redacted)");
    for (robj **table : {shared.nullarray, shared.emptymap, shared.emptyset}) {
        EXPECT_EQ(table[0], nullptr);
        EXPECT_EQ(table[1], nullptr);
    }
    // Ten entries make select[9] the last prepared command. In the same way, the 32 entries of
    // mbulkhdr end at the header for 31 elements.
    EXPECT_EQ(sizeof(shared.select) / sizeof(shared.select[0]), 10u);
    EXPECT_EQ(sizeof(shared.mbulkhdr) / sizeof(shared.mbulkhdr[0]), 32u);
    // Samples 0, 1111, 2222 and so on below the limit, enough to see that each slot holds the
    // number of its own index.
    for (int i = 0; i < OBJ_SHARED_INTEGERS; i += 1111) {
        EXPECT_EQ(shared.integers[i]->encoding, (unsigned)OBJ_ENCODING_INT);
        EXPECT_EQ(shared.integers[i]->refcount, OBJ_SHARED_REFCOUNT);
        EXPECT_EQ((long)shared.integers[i]->ptr, i);
    }
}

} // namespace
