// KSF value payloads: every type and encoding saved and loaded back, the
// byte layouts that matter, the encoding the loader picks, and hostile
// payloads (a table of hand-made corrupt ones and every truncation of every
// valid one).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "foundation/encodings/intset.h"
#include "foundation/encodings/listpack.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/rax.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/encodings/zipmap.h"
#include "persistence/ksf_encoding.h"
#include "persistence/ksf_values.h"
#include "modules/module.h"
#include "server/objects/object.h"
#include "types/stream/t_stream.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/zset/t_zset.h"
#include "support/payload_fixtures.h"
#include "unit/keyspace_fixture.h"
#include "unit/persistence/ksf_test_support.h"
#include "unit/server_fixture.h"

using keldotest::Hex;
using keldotest::LogCapture;
using keldotest::ReadStream;
using keldotest::Written;

namespace {

using Strings = std::vector<std::string>;

// Works on loose objects rather than databases: builders make a value, Payload writes it to bytes,
// Load reads it back and Describe compares contents. The limits set here decide which encoding a
// builder or the loader picks, so the expected encodings in the tests depend on them. Tests that
// need other limits change them in their own body.
class KsfValuesTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        keldotest::ensureSharedObjects();
        keldotest::ensureCrc64();
        set(server.loading, 0);
        server.ksf_compression = 1;
        // Deep validation is off by default, and tests that want it switch it on before calling
        // Load.
        server.sanitize_dump_payload = SANITIZE_DUMP_NO;
        server.hash_max_ziplist_entries = 128;
        // A value of 65 bytes is the first to be too long for a ziplist hash, which is what the
        // limits test below uses.
        server.hash_max_ziplist_value = 64;
        server.set_max_intset_entries = 512;
        server.zset_max_ziplist_entries = 128;
        server.zset_max_ziplist_value = 64;
        server.list_max_ziplist_size = -2;
        server.list_compress_depth = 0;
        server.stream_node_max_bytes = 4096;
        server.stream_node_max_entries = 100;
        set(server.current_client, nullptr);
    }
};

// ---- Value builders.

robj *Str(const std::string &s) { return createStringObject(s.data(), s.size()); }

// Reads the list limits when called, so a test that wants other nodes sets server.list_* first.
// The options are applied before the pushes, as they govern how nodes split and compress. Each
// pushed object keeps the caller's reference, which is dropped here.
robj *MakeList(const Strings &items) {
    robj *o = createQuicklistObject();
    quicklistSetOptions((quicklist *)o->ptr, server.list_max_ziplist_size, server.list_compress_depth);
    for (const std::string &s : items) {
        robj *v = Str(s);
        listTypePush(o, v, LIST_TAIL);
        decrRefCount(v);
    }
    return o;
}

// The first member decides the starting encoding, so members must not be empty. An integer such as
// "1" starts an intset, which setTypeAdd converts once a member or the count no longer fits. The
// set keeps its own copies, so each sds is freed here.
robj *MakeSet(const Strings &members, bool table = false) {
    sds first = sdsnewlen(members[0].data(), members[0].size());
    robj *o = setTypeCreate(first);
    sdsfree(first);
    for (const std::string &m : members) {
        sds s = sdsnewlen(m.data(), m.size());
        setTypeAdd(o, s);
        sdsfree(s);
    }
    // Forces a hash table on members that would fit an intset, to test that the loader goes back
    // to the compact form. A set that already became a table needs no conversion.
    if (table && o->encoding == OBJ_ENCODING_INTSET) setTypeConvert(o, OBJ_ENCODING_HT);
    return o;
}

// The flag picks the starting encoding, so a small sorted set can be written as a skiplist even
// though the limits would allow a ziplist.
robj *MakeZset(const std::vector<std::pair<std::string, double>> &pairs, bool skiplist = false) {
    robj *o = skiplist ? createZsetObject() : createZsetZiplistObject();
    for (const auto &p : pairs) {
        sds m = sdsnewlen(p.first.data(), p.first.size());
        int out = 0;
        zsetAdd(o, p.second, m, ZADD_IN_NONE, &out, NULL);
        sdsfree(m);
    }
    return o;
}

// A hash written pair by pair as HSET writes it (the length rule first).
robj *MakeHash(const std::vector<std::pair<std::string, std::string>> &pairs, bool table = false) {
    robj *o = createHashObject();
    // Converted while still empty, so that even a few short pairs end up in a table.
    if (table) hashTypeConvert(o, OBJ_ENCODING_HT);
    for (const auto &p : pairs) {
        robj *argv[2] = {createStringObject(p.first.data(), p.first.size()),
                         createStringObject(p.second.data(), p.second.size())};
        // Checks the lengths of the field and value before they are stored. A 300-byte value
        // therefore turns the hash into a table first, as the ziplist may hold values up to 64
        // bytes.
        hashTypeTryConversion(o, argv, 0, 1);
        decrRefCount(argv[0]);
        decrRefCount(argv[1]);
        // The TAKE flags hand both new strings to the hash, so they are not freed here.
        hashTypeSet(o, sdsnewlen(p.first.data(), p.first.size()), sdsnewlen(p.second.data(), p.second.size()),
                    HASH_SET_TAKE_FIELD | HASH_SET_TAKE_VALUE);
    }
    return o;
}

// A stream of n entries with ids 1-1 .. n-1, of which the last `deleted`
// are deleted again, and, when groups is set, two groups: "g1" with
// consumers "alice" (ids 1 and 2 pending) and "bob" (no pending entries),
// "g2" with no consumers.
robj *MakeStream(int n, bool groups, int deleted = 0) {
    robj *o = createStreamObject();
    stream *s = (stream *)o->ptr;
    for (int j = 1; j <= n; j++) {
        // The second value has j % 7 letters, so lengths run from 0 to 6 and entry 7 carries an
        // empty value.
        robj *argv[4] = {Str("field"), Str(std::to_string(j)), Str("f2"), Str(std::string(j % 7, 'x'))};
        streamID id = {(uint64_t)j, 1};
        EXPECT_EQ(streamAppendItem(s, argv, 2, NULL, &id), C_OK);
        for (robj *a : argv) decrRefCount(a);
    }
    // Deletes from the newest entry down: n = 250 with deleted = 1 removes only 250-1, and deleted
    // = n leaves a stream without entries.
    for (int j = n; j > n - deleted; j--) {
        streamID id = {(uint64_t)j, 1};
        EXPECT_EQ(streamDeleteItem(s, &id), 1);
    }
    if (groups) {
        // The group's last delivered ID is 2-1, which matches the two entries left pending below.
        streamID gid = {2, 1};
        streamCG *g1 = streamCreateCG(s, "g1", 2, &gid);
        sds alice = sdsnew("alice"), bob = sdsnew("bob");
        streamConsumer *a = streamLookupConsumer(g1, alice, 0, NULL);
        // Fixed times replace whatever the lookup stored, so the output can be predicted. The
        // layout test searches for bob's 5678.
        a->seen_time = 1234;
        streamConsumer *b = streamLookupConsumer(g1, bob, 0, NULL);
        b->seen_time = 5678;
        sdsfree(alice);
        sdsfree(bob);
        for (uint64_t ms : {1, 2}) {
            streamID id = {ms, 1};
            unsigned char raw[16];
            streamEncodeID(raw, &id);
            streamNACK *nack = streamCreateNACK(a);
            nack->delivery_time = 1000 + ms;
            nack->delivery_count = 3;
            // One NACK is entered in both trees, the group's and alice's. The loader relies on the
            // same pairing: each ID of a consumer must be found in the group's list, and each
            // entry of the group must end up with an owner.
            raxInsert(g1->pel, raw, 16, nack, NULL);
            raxInsert(a->pel, raw, 16, nack, NULL);
        }
        streamID g2id = {0, 0};
        streamCreateCG(s, "g2", 2, &g2id);
    }
    return o;
}

// ---- A canonical text of a value's content, independent of encoding.

std::string Sds(sds s) { return std::string(s, sdslen(s)); }

// Gives the type number and then each part in brackets, such as 2:[1][2][x]. The encoding is left
// out on purpose, so a skiplist and the ziplist it loads as compare equal. Sets and hashes are
// sorted because their iteration order depends on the encoding, whereas lists, sorted sets and
// streams keep theirs, as there the order belongs to the value.
std::string Describe(robj *o) {
    std::vector<std::string> parts;
    bool sorted = false;
    switch (o->type) {
        case OBJ_STRING: {
            // Turns an integer-encoded string into text, so both forms describe alike. The
            // reference it returns has to be released.
            robj *d = getDecodedObject(o);
            parts.push_back(Sds((sds)d->ptr));
            decrRefCount(d);
            break;
        }
        case OBJ_LIST: {
            // Starts at index 0 and moves towards the tail, so the parts follow the list order.
            listTypeIterator *li = listTypeInitIterator(o, 0, LIST_TAIL);
            listTypeEntry entry;
            while (listTypeNext(li, &entry)) {
                robj *v = listTypeGet(&entry);
                robj *d = getDecodedObject(v);
                parts.push_back(Sds((sds)d->ptr));
                decrRefCount(d);
                decrRefCount(v);
            }
            listTypeReleaseIterator(li);
            break;
        }
        case OBJ_SET: {
            setTypeIterator *si = setTypeInitIterator(o);
            sds m;
            // Each call returns a new string, which is freed as soon as it has been copied.
            while ((m = setTypeNextObject(si)) != NULL) {
                parts.push_back(Sds(m));
                sdsfree(m);
            }
            setTypeReleaseIterator(si);
            sorted = true;
            break;
        }
        case OBJ_ZSET: {
            if (o->encoding == OBJ_ENCODING_ZIPLIST) {
                unsigned char *zl = (unsigned char *)o->ptr;
                // An empty ziplist has no first entry, so the score pointer is only looked up when
                // a member exists. After that zzlNext moves both pointers together.
                unsigned char *eptr = ziplistIndex(zl, 0), *sptr = eptr ? ziplistNext(zl, eptr) : NULL;
                while (eptr) {
                    sds m = zzlGetObject(eptr);
                    // std::to_string prints six decimals, so 1.5 appears as 1.500000, the form the
                    // expected texts in OldFormsLoad use.
                    parts.push_back(Sds(m) + "=" + std::to_string(zzlGetScore(sptr)));
                    sdsfree(m);
                    zzlNext(zl, &eptr, &sptr);
                }
            } else {
                zskiplist *zsl = ((zset *)o->ptr)->zsl;
                // The header node holds no member, so the walk starts after it. Level 0 links
                // every node in ascending order, the same order as the ziplist branch.
                for (zskiplistNode *n = zsl->header->level[0].forward; n; n = n->level[0].forward)
                    parts.push_back(Sds(n->ele) + "=" + std::to_string(n->score));
            }
            break;
        }
        case OBJ_HASH: {
            hashTypeIterator *hi = hashTypeInitIterator(o);
            while (hashTypeNext(hi) == C_OK) {
                sds f = hashTypeCurrentObjectNewSds(hi, HASH_ITEM_FIELD);
                sds v = hashTypeCurrentObjectNewSds(hi, HASH_ITEM_VALUE);
                parts.push_back(Sds(f) + "=" + Sds(v));
                sdsfree(f);
                sdsfree(v);
            }
            hashTypeReleaseIterator(hi);
            sorted = true;
            break;
        }
        case OBJ_STREAM: {
            stream *s = (stream *)o->ptr;
            // Length and last ID are stored apart from the entries, so they are listed even when
            // the stream holds none.
            parts.push_back("len " + std::to_string(s->length) + " last " + std::to_string(s->last_id.ms) +
                            "-" + std::to_string(s->last_id.seq));
            streamIterator si;
            streamIteratorStart(&si, s, NULL, NULL, 0);
            streamID id;
            int64_t numfields;
            while (streamIteratorGetID(&si, &id, &numfields)) {
                std::string e = std::to_string(id.ms) + "-" + std::to_string(id.seq);
                while (numfields--) {
                    unsigned char *f, *v;
                    int64_t fl, vl;
                    streamIteratorGetField(&si, &f, &v, &fl, &vl);
                    // The pointers come with lengths and no terminator, so the strings are built
                    // from both.
                    e += " " + std::string((char *)f, fl) + "=" + std::string((char *)v, vl);
                }
                parts.push_back(e);
            }
            streamIteratorStop(&si);
            if (s->cgroups) {
                raxIterator ri;
                raxStart(&ri, s->cgroups);
                // The "^" operator seeks to the smallest key, and raxNext then returns the keys in
                // order, so groups need no sorting.
                raxSeek(&ri, "^", NULL, 0);
                while (raxNext(&ri)) {
                    streamCG *cg = (streamCG *)ri.data;
                    std::string g = "group " + std::string((char *)ri.key, ri.key_len) + " " +
                                    std::to_string(cg->last_id.ms) + "-" + std::to_string(cg->last_id.seq);
                    raxIterator pi;
                    raxStart(&pi, cg->pel);
                    raxSeek(&pi, "^", NULL, 0);
                    while (raxNext(&pi)) {
                        // Reads the owner through the NACK, which is how a pending entry attached
                        // to the wrong consumer would show up. An entry without one is printed as
                        // "-".
                        streamNACK *n = (streamNACK *)pi.data;
                        streamID pid;
                        streamDecodeID(pi.key, &pid);
                        g += " pel " + std::to_string(pid.ms) + " t" + std::to_string(n->delivery_time) +
                             " c" + std::to_string(n->delivery_count) + " " +
                             (n->consumer ? Sds(n->consumer->name) : "-");
                    }
                    raxStop(&pi);
                    raxIterator ci;
                    raxStart(&ci, cg->consumers);
                    raxSeek(&ci, "^", NULL, 0);
                    while (raxNext(&ci)) {
                        streamConsumer *c = (streamConsumer *)ci.data;
                        // The size of the consumer's own list is enough here, since the group's
                        // list above already names the owner of each ID.
                        g += " consumer " + Sds(c->name) + " seen" + std::to_string(c->seen_time) + " pel" +
                             std::to_string(raxSize(c->pel));
                    }
                    raxStop(&ci);
                    parts.push_back(g);
                }
                raxStop(&ri);
            }
            break;
        }
    }
    if (sorted) std::sort(parts.begin(), parts.end());
    std::string out = std::to_string(o->type) + ":";
    for (const std::string &p : parts) out += "[" + p + "]";
    return out;
}

// The type byte and payload of o.
std::string Payload(robj *o) {
    return Written([&](rio *r) {
        // ASSERT may be used here because the lambda returns void. It leaves only the lambda, so
        // Payload still returns what was written up to that point.
        ASSERT_EQ(ksfSaveObjectType(r, o), 1);
        ssize_t n = ksfSaveObject(r, o, NULL);
        ASSERT_NE(n, -1);
        // The size computed without a stream is exactly what was written.
        EXPECT_EQ((size_t)n, ksfSavedObjectLen(o, NULL));
        // One more than n, because ksfSaveObject counts the value alone and the type byte was
        // written before it.
        EXPECT_EQ((size_t)n + 1, sdslen(r->io.buffer.ptr));
    });
}

// Loads type byte and payload; NULL (with *error) on failure. Checks that a
// successful load consumed the whole payload.
robj *Load(const std::string &bytes, int *error = nullptr, bool whole = true) {
    // An input without a type byte never reaches ksfLoadObject, so err keeps its starting value of
    // -1, which the truncation test expects at cut 0. With whole set to false, unread bytes are
    // accepted, as random input may hold a short valid value followed by leftovers.
    ReadStream s(bytes);
    int type = ksfLoadType(s.get());
    int err = -1;
    robj *o = type == -1 ? nullptr : ksfLoadObject(type, s.get(), NULL, &err);
    if (error) *error = err;
    if (o && whole) { EXPECT_EQ(rioUnreadBytes(s.get()), 0u); }
    return o;
}

// Builds a payload from a type and a body put together by hand, for forms and damage that
// Payload(robj *) would not produce from a real object.
std::string Payload(int type, const std::string &body) { return std::string(1, (char)type) + body; }

// These helpers go through the writer's own functions, so a hand-built body uses the same length,
// string and double encodings as a saved one.
std::string Len(uint64_t n) {
    return Written([&](rio *r) { ksfSaveLen(r, n); });
}
// The writer picks the string form itself, so the result need not be a length byte followed by the
// raw text.
std::string KStr(const std::string &s) {
    return Written([&](rio *r) { ksfSaveRawString(r, (const unsigned char *)s.data(), s.size()); });
}
std::string Dbl(double d) {
    return Written([&](rio *r) { ksfSaveBinaryDoubleValue(r, d); });
}

// make builds a new object on each call, under the limits in force at that moment, and the caller
// releases it. The encoding can differ from the one built: zset-skiplist-small is made as a
// skiplist and comes back as a ziplist.
struct RoundTripCase {
    const char *name;
    std::function<robj *()> make;
    int encoding; // expected after load
};

std::vector<RoundTripCase> RoundTripCases() {
    // 300 bytes is too long for an embedded string and over the 64-byte limit for hash values, so
    // it serves both the raw string and the hash that must become a table.
    std::string big(300, 'b');
    Strings many;
    for (int j = 0; j < 300; j++) many.push_back("item-" + std::to_string(j));
    Strings ints;
    // Runs from -7 to 49000140, so the intset holds a negative member as well as values too wide
    // for 16 bits.
    for (int j = 0; j < 50; j++) ints.push_back(std::to_string(j * 1000003 - 7));
    std::vector<std::pair<std::string, double>> zpairs, zbig;
    // Scores go from -3 to 25.5 in steps of 1.5, so negative, zero and fractional ones are all
    // covered. Twenty pairs stay below the ziplist limit of 128.
    for (int j = 0; j < 20; j++) zpairs.push_back({"m" + std::to_string(j), j * 1.5 - 3});
    // 200 members share 17 scores, so many are ordered by name alone, and the count is over the
    // ziplist limit of 128.
    for (int j = 0; j < 200; j++) zbig.push_back({"member:" + std::to_string(j), (double)(j % 17)});
    std::vector<std::pair<std::string, std::string>> hpairs, hbig;
    for (int j = 0; j < 10; j++) hpairs.push_back({"f" + std::to_string(j), std::to_string(j)});
    // Values have at most 29 letters, within the 64-byte limit, so it is the count of 200 that
    // turns this hash into a table. Every thirtieth value is empty.
    for (int j = 0; j < 200; j++) hbig.push_back({"field:" + std::to_string(j), std::string(j % 30, 'v')});
    return {
        {"string-raw", [big] { return Str(big); }, OBJ_ENCODING_RAW},
        {"string-embstr", [] { return Str("hello"); }, OBJ_ENCODING_EMBSTR},
        {"string-int", [] { return createStringObjectFromLongLongForValue(-123456789012LL); },
         OBJ_ENCODING_INT},
        {"string-empty", [] { return Str(""); }, OBJ_ENCODING_EMBSTR},
        {"list-small",
         [] {
             return MakeList({"a", "1", "-5", "", "longer element"});
         },
         OBJ_ENCODING_QUICKLIST},
        {"list-many", [many] { return MakeList(many); }, OBJ_ENCODING_QUICKLIST},
        {"set-intset", [ints] { return MakeSet(ints); }, OBJ_ENCODING_INTSET},
        {"set-table",
         [] {
             return MakeSet({"x", "y", "1", "zzz"});
         },
         OBJ_ENCODING_HT},
        {"set-table-of-ints",
         [] {
             return MakeSet({"1", "2", "3"}, true);
         },
         OBJ_ENCODING_INTSET},
        {"zset-ziplist", [zpairs] { return MakeZset(zpairs); }, OBJ_ENCODING_ZIPLIST},
        {"zset-skiplist-big", [zbig] { return MakeZset(zbig, true); }, OBJ_ENCODING_SKIPLIST},
        {"zset-skiplist-small", [zpairs] { return MakeZset(zpairs, true); }, OBJ_ENCODING_ZIPLIST},
        {"zset-inf",
         [] {
             return MakeZset({{"lo", -INFINITY}, {"hi", INFINITY}}, true);
         },
         OBJ_ENCODING_ZIPLIST},
        {"hash-ziplist", [hpairs] { return MakeHash(hpairs); }, OBJ_ENCODING_ZIPLIST},
        {"hash-table-big", [hbig] { return MakeHash(hbig); }, OBJ_ENCODING_HT},
        {"hash-table-small", [hpairs] { return MakeHash(hpairs, true); }, OBJ_ENCODING_ZIPLIST},
        {"hash-long-value",
         [big] {
             return MakeHash({{"a", "1"}, {"b", big}});
         },
         OBJ_ENCODING_HT},
        {"stream-empty", [] { return MakeStream(0, false); }, OBJ_ENCODING_STREAM},
        {"stream-entries", [] { return MakeStream(250, false); }, OBJ_ENCODING_STREAM},
        {"stream-groups", [] { return MakeStream(5, true); }, OBJ_ENCODING_STREAM},
        {"stream-all-deleted", [] { return MakeStream(5, false, 5); }, OBJ_ENCODING_STREAM},
        {"stream-last-deleted", [] { return MakeStream(250, true, 1); }, OBJ_ENCODING_STREAM},
    };
}

TEST_F(KsfValuesTest, EveryTypeAndEncodingRoundTrips) {
    // Whatever the server writes passes deep validation too.
    for (bool deep : {false, true}) {
        // Read at load time, so it has to be set before Load is called. Both passes use the same
        // cases.
        server.sanitize_dump_payload = deep ? SANITIZE_DUMP_YES : SANITIZE_DUMP_NO;
        for (const RoundTripCase &c : RoundTripCases()) {
            robj *o = c.make();
            std::string bytes = Payload(o);
            robj *back = Load(bytes);
            ASSERT_NE(back, nullptr) << c.name << (deep ? " (deep)" : "");
            EXPECT_EQ(Describe(back), Describe(o)) << c.name;
            // Compared with the table rather than with o, because small tables and skiplists are
            // meant to come back in a compact form.
            EXPECT_EQ(back->encoding, (unsigned)c.encoding) << c.name;
            // Saving what was loaded gives the same bytes where the encodings
            // agree and iteration order is fixed.
            if (back->encoding == o->encoding && o->encoding != OBJ_ENCODING_HT) {
                // Hash tables are left out because their iteration order isn't fixed. A skiplist
                // that loads as a ziplist is excluded by the encoding test, since it is written
                // under another type byte.
                EXPECT_EQ(Payload(back), bytes) << c.name;
            }
            decrRefCount(back);
            decrRefCount(o);
        }
    }
}

TEST_F(KsfValuesTest, EveryTruncationOfEveryPayloadFailsCleanly) {
    for (bool deep : {false, true}) {
        server.sanitize_dump_payload = deep ? SANITIZE_DUMP_YES : SANITIZE_DUMP_NO;
        for (const RoundTripCase &c : RoundTripCases()) {
            robj *o = c.make();
            std::string bytes = Payload(o);
            // Only the bytes are needed from here on, and dropping the object early shows that
            // they don't depend on it.
            decrRefCount(o);
            // Long payloads: every prefix near the start and the end, and a
            // stride through the middle.
            for (size_t cut = 0; cut < bytes.size(); cut += (cut > 200 && cut + 200 < bytes.size()) ? 7 : 1) {
                int err = 0;
                robj *back = Load(bytes.substr(0, cut), &err);
                EXPECT_EQ(back, nullptr) << c.name << " cut at " << cut;
                if (back) decrRefCount(back);
                // At cut 0 there isn't even a type byte, so the -1 from Load remains. Any later
                // cut must be reported as a general error and not as an empty key, which the file
                // reader would skip and carry on.
                EXPECT_EQ(err, cut == 0 ? -1 : KSF_LOAD_ERR_OTHER) << c.name << " cut at " << cut;
            }
        }
    }
}

TEST_F(KsfValuesTest, SkiplistIsWrittenHighestScoreFirst) {
    robj *o = MakeZset({{"one", 1}, {"two", 2}, {"three", 3}}, true);
    ASSERT_EQ(o->encoding, (unsigned)OBJ_ENCODING_SKIPLIST);
    // The members go in ascending and must come out as three, two, one, each followed by its
    // binary score. Describe lists sorted sets ascending, so it could not reveal a change in this
    // order, and the raw bytes are compared instead.
    std::string expected = Payload(KSF_TYPE_ZSET_2, Len(3) + KStr("three") + Dbl(3) + KStr("two") + Dbl(2) +
                                                        KStr("one") + Dbl(1));
    EXPECT_EQ(Hex(Payload(o)), Hex(expected));
    decrRefCount(o);
}

TEST_F(KsfValuesTest, CompressedQuicklistNodeIsWrittenAsItsLzfBytes) {
    // Four entries per node split the 12 items into three nodes. A compress depth of 1 leaves the
    // first and last node plain, so only the middle one is compressed.
    server.list_max_ziplist_size = 4;
    server.list_compress_depth = 1;
    Strings items;
    // Each item is one letter repeated 40 times, from a to l, which compresses well enough for the
    // node to be stored as LZF.
    for (int j = 0; j < 12; j++) items.push_back(std::string(40, 'a' + j));
    robj *o = MakeList(items);
    quicklist *ql = (quicklist *)o->ptr;
    ASSERT_EQ(ql->len, 3u);
    quicklistNode *mid = ql->head->next;
    ASSERT_EQ(mid->encoding, (unsigned)QUICKLIST_NODE_ENCODING_LZF);
    void *data;
    // data points into the node, so it isn't freed here and is only valid while the list lives.
    size_t clen = quicklistGetLzf(mid, &data);
    // The expected bytes pair the compressed data with mid->sz, the size before compression.
    // Finding them unchanged in the payload shows that the node's own LZF data was written.
    std::string node = Written([&](rio *r) { ksfSaveLzfBlob(r, data, clen, mid->sz); });

    std::string bytes = Payload(o);
    EXPECT_NE(bytes.find(node), std::string::npos);
    robj *back = Load(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Describe(back), Describe(o));
    decrRefCount(back);
    decrRefCount(o);
}

TEST_F(KsfValuesTest, StreamGroupsAndConsumersLayout) {
    // No group ever: the count 0 ends the payload.
    robj *plain = MakeStream(1, false);
    std::string bytes = Payload(plain);
    // The count is the last field, so a single zero byte closes the payload. StreamPayload depends
    // on this when it swaps that byte for other groups.
    EXPECT_EQ((unsigned char)bytes.back(), 0);
    decrRefCount(plain);

    // bob has no pending entries: name, seen time, count 0.
    robj *o = MakeStream(3, true);
    bytes = Payload(o);
    std::string bob = KStr("bob") + Written([](rio *r) { ksfSaveMillisecondTime(r, 5678); }) + Len(0);
    // Searched for anywhere in the payload, so the check doesn't depend on what comes before bob.
    EXPECT_NE(bytes.find(bob), std::string::npos);
    robj *back = Load(bytes);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(Describe(back), Describe(o));
    decrRefCount(back);
    decrRefCount(o);
}

TEST_F(KsfValuesTest, SetEncodingChosenWhileLoading) {
    auto setPayload = [](const Strings &members) {
        std::string body = Len(members.size());
        for (const std::string &m : members) body += KStr(m);
        return Payload(KSF_TYPE_SET, body);
    };
    robj *o = Load(setPayload({"1", "2", "3"}));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_INTSET);
    decrRefCount(o);

    // The loader starts with integers and meets "x" last, so it has to switch to a table halfway
    // without losing the 1 and 2 already stored.
    o = Load(setPayload({"1", "2", "x"}));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_HT);
    EXPECT_EQ(Describe(o), "2:[1][2][x]");
    decrRefCount(o);

    // Three integers against a limit of two, so the count alone rules out an intset.
    server.set_max_intset_entries = 2;
    o = Load(setPayload({"1", "2", "3"}));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_HT);
    decrRefCount(o);
    // An intset blob above the limit is converted too.
    server.set_max_intset_entries = 512;
    // Built with the limit back at 512, so that it is saved as an intset blob. Under a limit of 2
    // it would be a table and take the member-by-member path tested above.
    robj *is = MakeSet({"5", "6", "7"});
    std::string blob = Payload(is);
    decrRefCount(is);
    // Lowered only after saving, so the blob of three members is over the limit when it is loaded.
    server.set_max_intset_entries = 2;
    o = Load(blob);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_HT);
    EXPECT_EQ(Describe(o), "2:[5][6][7]");
    decrRefCount(o);
}

TEST_F(KsfValuesTest, ZsetAndHashEncodingsFollowTheLimits) {
    robj *z = MakeZset({{"a", 1}, {"b", 2}, {"c", 3}}, true);
    std::string bytes = Payload(z);
    decrRefCount(z);
    robj *o = Load(bytes);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    decrRefCount(o);
    // The same bytes are loaded under both limits: three members fit into 128 but not into 2, so
    // the encoding comes from the reader's settings and not from the payload.
    server.zset_max_ziplist_entries = 2;
    o = Load(bytes);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_SKIPLIST);
    decrRefCount(o);

    // Two pairs, one value over hash-max-ziplist-value: a table with both.
    std::string body = Len(2) + KStr("f1") + KStr("v1") + KStr("f2") + KStr(std::string(65, 'v'));
    o = Load(Payload(KSF_TYPE_HASH, body));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_HT);
    // The pair f1 was read before the 65-byte value forced the table, so a count of 2 shows that
    // it was carried over.
    EXPECT_EQ(hashTypeLength(o), 2u);
    decrRefCount(o);
}

TEST_F(KsfValuesTest, OldFormsLoad) {
    // Linked list, text-double sorted set, ziplist list, zipmap hash.
    robj *o = Load(Payload(KSF_TYPE_LIST, Len(3) + KStr("a") + KStr("12") + KStr("c")));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(Describe(o), "1:[a][12][c]");
    decrRefCount(o);

    // Scores here are a length byte and text, as in 03 "1.5", with fe standing for positive
    // infinity. The literals are split because the hex escape would otherwise swallow the digit
    // that follows it.
    o = Load(Payload(KSF_TYPE_ZSET, Len(3) + KStr("x") +
                                        std::string("\x03"
                                                    "1.5",
                                                    4) +
                                        KStr("y") + std::string("\xfe", 1) + KStr("z") +
                                        std::string("\x01"
                                                    "0",
                                                    2)));
    ASSERT_NE(o, nullptr);
    // The members come back by score, z, x and y, although they were written as x, y, z.
    EXPECT_EQ(Describe(o), "3:[z=0.000000][x=1.500000][y=inf]");
    decrRefCount(o);

    unsigned char *zl = ziplistNew();
    zl = ziplistPush(zl, (unsigned char *)"p", 1, ZIPLIST_TAIL);
    zl = ziplistPush(zl, (unsigned char *)"77", 2, ZIPLIST_TAIL);
    // Copied by blob length, as a ziplist contains zero bytes, and before zfree releases it.
    std::string blob((char *)zl, ziplistBlobLen(zl));
    zfree(zl);
    o = Load(Payload(KSF_TYPE_LIST_ZIPLIST, KStr(blob)));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_QUICKLIST);
    EXPECT_EQ(Describe(o), "1:[p][77]");
    decrRefCount(o);

    unsigned char *zm = zipmapNew();
    // The map may move when it grows, so the returned pointer replaces the old one each time.
    zm = zipmapSet(zm, (unsigned char *)"name", 4, (unsigned char *)"keldo", 5, NULL);
    zm = zipmapSet(zm, (unsigned char *)"n", 1, (unsigned char *)"1", 1, NULL);
    std::string map((char *)zm, zipmapBlobLen(zm));
    zfree(zm);
    o = Load(Payload(KSF_TYPE_HASH_ZIPMAP, KStr(map)));
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->encoding, (unsigned)OBJ_ENCODING_ZIPLIST);
    // The fields are sorted by Describe, which is why n comes before name although name was
    // written first.
    EXPECT_EQ(Describe(o), "4:[n=1][name=keldo]");
    decrRefCount(o);
}

TEST_F(KsfValuesTest, EmptyValuesGiveTheEmptyKeyResult) {
    unsigned char *zl = ziplistNew();
    std::string empty_zl((char *)zl, ziplistBlobLen(zl));
    zfree(zl);
    // All of these are well formed and merely hold no elements, including a quicklist whose single
    // node is an empty ziplist. They must give KSF_LOAD_ERR_EMPTY_KEY and not the general error,
    // because the file reader skips empty keys and goes on.
    for (const std::string &p :
         {Payload(KSF_TYPE_ZSET_ZIPLIST, KStr(empty_zl)), Payload(KSF_TYPE_HASH_ZIPLIST, KStr(empty_zl)),
          Payload(KSF_TYPE_LIST_ZIPLIST, KStr(empty_zl)),
          Payload(KSF_TYPE_LIST_QUICKLIST, Len(1) + KStr(empty_zl)), Payload(KSF_TYPE_SET, Len(0)),
          Payload(KSF_TYPE_ZSET_2, Len(0)), Payload(KSF_TYPE_HASH, Len(0)), Payload(KSF_TYPE_LIST, Len(0)),
          Payload(KSF_TYPE_LIST_QUICKLIST, Len(0))}) {
        int err = 0;
        EXPECT_EQ(Load(p, &err), nullptr) << Hex(p);
        EXPECT_EQ(err, KSF_LOAD_ERR_EMPTY_KEY) << Hex(p);
    }
}

// Uses the sanitization counter as evidence that deep validation ran. It must stay put under "no",
// rise by one under "yes", rise again under "clients" outside loading, and stay put under
// "clients" while server.loading is set.
TEST_F(KsfValuesTest, DeepValidationIsCountedAndDecidedByTheOption) {
    robj *h = MakeHash({{"a", "1"}});
    std::string bytes = Payload(h);
    decrRefCount(h);
    long long before = server.stat_dump_payload_sanitizations;
    robj *o = Load(bytes);
    decrRefCount(o);
    EXPECT_EQ(server.stat_dump_payload_sanitizations, before);
    server.sanitize_dump_payload = SANITIZE_DUMP_YES;
    o = Load(bytes);
    decrRefCount(o);
    EXPECT_EQ(server.stat_dump_payload_sanitizations, before + 1);
    // "clients": deep for a client, not while loading.
    server.sanitize_dump_payload = SANITIZE_DUMP_CLIENTS;
    o = Load(bytes);
    decrRefCount(o);
    EXPECT_EQ(server.stat_dump_payload_sanitizations, before + 2);
    server.loading = 1;
    o = Load(bytes);
    decrRefCount(o);
    server.loading = 0;
    EXPECT_EQ(server.stat_dump_payload_sanitizations, before + 2);
}

// ---- Hand-made corrupt payloads.

std::string StreamPayload(const std::string &groups) {
    robj *s = MakeStream(2, false);
    std::string bytes = Payload(s);
    decrRefCount(s);
    // Relies on the group count being a single zero byte at the end. The groups argument must then
    // begin with its own count, or be empty if the caller adds the rest itself.
    bytes.pop_back(); // the group count 0
    return bytes + groups;
}

// Sixteen bytes without a length prefix, as pending lists store IDs. Where an ID serves as a node
// key, the caller wraps it in KStr.
std::string RawID(uint64_t ms, uint64_t seq) {
    streamID id = {ms, seq};
    unsigned char raw[16];
    streamEncodeID(raw, &id);
    return std::string((char *)raw, 16);
}

std::string Ms(long long t) {
    return Written([&](rio *r) { ksfSaveMillisecondTime(r, t); });
}

// deep marks payloads that are tested with deep validation switched on. The one with two equal
// hash fields, for example, loads without it, as HashDuplicatesWithoutDeepValidation shows.
struct CorruptCase {
    const char *name;
    std::string payload;
    const char *message; // logged; NULL: any failure
    bool deep;
};

// The type byte and value of a whole DUMP payload given as hex.
std::string Unwrap(const char *hex) {
    // Load reads only the type byte and the value, so the ten bytes that follow them in the
    // payload are cut off.
    std::string payload = keldotest::FromHex(hex);
    return payload.substr(0, payload.size() - 10);
}

std::vector<CorruptCase> CorruptCases() {
    // a 1 a 2 is a sound ziplist with whole pairs, so only a check for repeated fields or members
    // can refuse it.
    unsigned char *zl = ziplistNew();
    zl = ziplistPush(zl, (unsigned char *)"a", 1, ZIPLIST_TAIL);
    zl = ziplistPush(zl, (unsigned char *)"1", 1, ZIPLIST_TAIL);
    zl = ziplistPush(zl, (unsigned char *)"a", 1, ZIPLIST_TAIL);
    zl = ziplistPush(zl, (unsigned char *)"2", 1, ZIPLIST_TAIL);
    std::string dup_zl((char *)zl, ziplistBlobLen(zl));
    zfree(zl);
    std::string bad_zl = dup_zl;
    bad_zl[0] ^= 1; // total bytes no longer match
    // a 1 b: a field or member without its value or score.
    zl = ziplistNew();
    // Three entries leave "b" without a partner. The ziplist itself is sound, so the loader has to
    // notice the odd count.
    for (const char *e : {"a", "1", "b"}) zl = ziplistPush(zl, (unsigned char *)e, 1, ZIPLIST_TAIL);
    std::string half_pair_zl((char *)zl, ziplistBlobLen(zl));
    zfree(zl);

    std::string hash_dup = Len(2) + KStr("f") + KStr("1") + KStr("f") + KStr("2");
    // Claims 130 pairs, over the limit of 128, so the loader builds a table from the start. The
    // repeated field is its second pair, so the duplicate is reported before the missing pairs are
    // noticed.
    std::string big_hash_dup = Len(130) + KStr("f") + KStr("1") + KStr("f") + KStr("2");
    // A pending list of one entry: ID 1-1, delivery time 10, delivered once. pel2 adds 2-1 in the
    // same form.
    std::string pel1 = Len(1) + RawID(1, 1) + Ms(10) + Len(1);
    std::string pel2 = Len(2) + RawID(1, 1) + Ms(10) + Len(1) + RawID(2, 1) + Ms(10) + Len(1);
    // The group's name and its last delivered ID 0-0. The pending list and then the consumers have
    // to follow.
    std::string group = KStr("g") + Len(0) + Len(0);

    // Five bytes where a node key must have the 16 of a stream ID.
    std::string node_key_short = Payload(KSF_TYPE_STREAM_LISTPACKS, Len(1) + KStr("short"));
    unsigned char *lp = lpNew(0);
    std::string empty_lp((char *)lp, lpBytes(lp));
    lpFree(lp);
    std::string empty_node = Payload(KSF_TYPE_STREAM_LISTPACKS, Len(1) + KStr(RawID(1, 1)) + KStr(empty_lp));
    // A well-formed header and terminator around a first entry that claims
    // a 63-byte string: only the entry itself can tell.
    std::string bad_first_lp("\x08\x00\x00\x00\x01\x00\xbf\xff", 8);
    // The key is a proper 16-byte ID, so loading gets past the key check and reaches the listpack.
    std::string bad_first_node =
        Payload(KSF_TYPE_STREAM_LISTPACKS, Len(1) + KStr(RawID(1, 1)) + KStr(bad_first_lp));

    intset *is = intsetNew();
    // Has a valid header and no members. Unlike an empty set written member by member, which
    // counts as an empty key, this blob is refused as corrupt.
    std::string empty_is((char *)is, intsetBlobLen(is));
    zfree(is);

    // Two entries (1-1 and 2-1), no groups: length, last ID ms and seq, and
    // the group count close the payload.
    std::string two = StreamPayload("");
    // Replaces the last three bytes, the length 2 and the ID 2-1, with a length of 3, one more
    // than the entries present, and puts the group count back.
    std::string stream_length_over = two.substr(0, two.size() - 3) + Len(3) + Len(2) + Len(1) + Len(0);
    // Sets the last ID to 2-0, just below the existing entry 2-1, while the length stays correct.
    std::string stream_last_id_low = two.substr(0, two.size() - 3) + Len(2) + Len(2) + Len(0) + Len(0);
    // Confirms that those three fields take one byte each, without which the two cases above would
    // cut in the wrong place.
    EXPECT_EQ(two.substr(two.size() - 3), Len(2) + Len(2) + Len(1));

    // Each row breaks one rule. In "stream id claimed by two consumers", c1 owns 1-1 and c2 then
    // lists 2-1, which is free, and 1-1, which isn't. The LZF row promises 100 bytes from three.
    // The huge set and hash counts are 2^40 with at most one string behind them, so they must fail
    // without a matching allocation.
    return {
        {"type 8", std::string("\x08", 1), "Unknown KSF encoding type 8", false},
        {"bad length form", Payload(KSF_TYPE_SET, std::string("\x82", 1)),
         "Unknown length encoding 2 in ksfLoadLen()", false},
        {"set dup ints", Payload(KSF_TYPE_SET, Len(2) + KStr("1") + KStr("1")),
         "Duplicate set members detected", false},
        {"set dup strings", Payload(KSF_TYPE_SET, Len(3) + KStr("x") + KStr("1") + KStr("x")),
         "Duplicate set members detected", false},
        {"zset dup", Payload(KSF_TYPE_ZSET_2, Len(2) + KStr("m") + Dbl(1) + KStr("m") + Dbl(2)),
         "Duplicate zset fields detected", false},
        {"zset nan binary", Payload(KSF_TYPE_ZSET_2, Len(1) + KStr("m") + Dbl(NAN)),
         "Zset with NAN score detected", false},
        {"zset nan text", Payload(KSF_TYPE_ZSET, Len(1) + KStr("m") + std::string("\xfd", 1)),
         "Zset with NAN score detected", false},
        {"zset bad text double", Payload(KSF_TYPE_ZSET, Len(1) + KStr("m") + std::string("\x02xy", 3)), NULL,
         false},
        {"hash dup deep", Payload(KSF_TYPE_HASH, hash_dup), "Hash with dup elements", true},
        {"hash dup table", Payload(KSF_TYPE_HASH, big_hash_dup), "Duplicate hash fields detected", false},
        {"hash ziplist dup deep", Payload(KSF_TYPE_HASH_ZIPLIST, KStr(dup_zl)),
         "Hash ziplist integrity check failed.", true},
        {"hash ziplist bad header", Payload(KSF_TYPE_HASH_ZIPLIST, KStr(bad_zl)),
         "Hash ziplist integrity check failed.", false},
        {"zset ziplist bad", Payload(KSF_TYPE_ZSET_ZIPLIST, KStr(bad_zl)),
         "Zset ziplist integrity check failed.", false},
        {"zset ziplist dup deep", Payload(KSF_TYPE_ZSET_ZIPLIST, KStr(dup_zl)),
         "Zset ziplist integrity check failed.", true},
        {"hash ziplist half pair", Payload(KSF_TYPE_HASH_ZIPLIST, KStr(half_pair_zl)),
         "Hash ziplist integrity check failed.", false},
        {"zset ziplist half pair", Payload(KSF_TYPE_ZSET_ZIPLIST, KStr(half_pair_zl)),
         "Zset ziplist integrity check failed.", false},
        {"list ziplist bad", Payload(KSF_TYPE_LIST_ZIPLIST, KStr(bad_zl)),
         "List ziplist integrity check failed.", false},
        {"quicklist node bad", Payload(KSF_TYPE_LIST_QUICKLIST, Len(1) + KStr(bad_zl)),
         "Ziplist integrity check failed.", false},
        {"intset empty", Payload(KSF_TYPE_SET_INTSET, KStr(empty_is)), "Intset integrity check failed.",
         false},
        {"intset garbage", Payload(KSF_TYPE_SET_INTSET, KStr("abcdefghij")), "Intset integrity check failed.",
         false},
        {"zipmap garbage", Payload(KSF_TYPE_HASH_ZIPMAP, KStr("\x02garbage")),
         "Zipmap integrity check failed.", false},
        {"module unknown v2", Payload(KSF_TYPE_MODULE_2, Len(0x1234567890ULL << 10) + Len(0)),
         "no matching module type", false},
        {"module unknown v1", Payload(KSF_TYPE_MODULE, Len(42)), "no matching module type", false},
        {"module short id", Payload(KSF_TYPE_MODULE_2, ""), "Short read module id", false},
        {"stream node key size", node_key_short, "Stream node key entry is not the size of a stream ID",
         false},
        {"stream empty node", empty_node, NULL, false},
        {"stream node with a malformed first entry", bad_first_node,
         "Stream listpack integrity check failed.", false},
        {"stream dup group", StreamPayload(Len(2) + group + Len(0) + Len(0) + group + Len(0) + Len(0)),
         "Duplicated consumer group name g", false},
        {"stream dup global pel",
         StreamPayload(Len(1) + group + Len(2) + RawID(1, 1) + Ms(1) + Len(1) + RawID(1, 1) + Ms(1) + Len(1) +
                       Len(0)),
         "Duplicated global PEL entry loading stream consumer group", false},
        {"stream consumer id missing",
         StreamPayload(Len(1) + group + pel1 + Len(1) + KStr("c") + Ms(5) + Len(1) + RawID(9, 9)),
         "Consumer entry not found in group global PEL", false},
        {"stream consumer id twice",
         StreamPayload(Len(1) + group + pel1 + Len(1) + KStr("c") + Ms(5) + Len(2) + RawID(1, 1) +
                       RawID(1, 1)),
         "Duplicated consumer PEL entry  loading a stream consumer group", false},
        {"stream id claimed by two consumers",
         StreamPayload(Len(1) + group + pel2 + Len(2) + KStr("c1") + Ms(5) + Len(1) + RawID(1, 1) +
                       KStr("c2") + Ms(5) + Len(2) + RawID(2, 1) + RawID(1, 1)),
         "Duplicated consumer PEL entry  loading a stream consumer group", false},
        {"stream pel without owner", StreamPayload(Len(1) + group + pel1 + Len(0)),
         "Stream CG PEL entry without consumer", false},
        {"stream second pel entry without owner",
         StreamPayload(Len(1) + group + pel2 + Len(1) + KStr("c") + Ms(5) + Len(1) + RawID(1, 1)),
         "Stream CG PEL entry without consumer", false},
        {"stream length without entries deep", Unwrap(keldotest::kStreamLengthWithoutEntries),
         "Stream length or IDs inconsistent with its entries", true},
        {"stream length one over deep", stream_length_over,
         "Stream length or IDs inconsistent with its entries", true},
        {"stream last id below its entries deep", stream_last_id_low,
         "Stream length or IDs inconsistent with its entries", true},
        {"zset ziplist nan score deep", Unwrap(keldotest::kZsetNanScore),
         "Zset ziplist integrity check failed.", true},
        {"lzf lies about its size", Payload(KSF_TYPE_STRING, std::string("\xC3\x03\x40\x64", 4) + "abc"),
         NULL, false},
        {"string huge length",
         Payload(KSF_TYPE_STRING, std::string("\x81\x7f\xff\xff\xff\xff\xff\xff\xff", 9)), NULL, false},
        {"set huge count",
         Payload(KSF_TYPE_SET, std::string("\x81\x00\x00\x01\x00\x00\x00\x00\x00", 9) + KStr("a")), NULL,
         false},
        {"hash huge count",
         Payload(KSF_TYPE_HASH, std::string("\x81\x00\x00\x01\x00\x00\x00\x00\x00", 9) + KStr("a")), NULL,
         false},
        {"zset huge count", Payload(KSF_TYPE_ZSET_2, std::string("\x80\xff\xff\xff\xff", 5) + KStr("a")),
         NULL, false},
    };
}

TEST_F(KsfValuesTest, CorruptPayloadsAreRefusedWithTheirReport) {
    for (const CorruptCase &c : CorruptCases()) {
        server.sanitize_dump_payload = c.deep ? SANITIZE_DUMP_YES : SANITIZE_DUMP_NO;
        // A new capture for each case, so a message logged for an earlier payload can't satisfy
        // this one.
        LogCapture log;
        int err = 0;
        robj *o = Load(c.payload, &err);
        EXPECT_EQ(o, nullptr) << c.name;
        if (o) decrRefCount(o);
        // err starts at 0 here and Load overwrites it, so a refusal has to come with a nonzero
        // code.
        if (c.payload.size() > 1 || c.message) { EXPECT_NE(err, 0) << c.name; }
        if (c.message) { EXPECT_TRUE(log.Has(c.message)) << c.name << ": " << log.Text(); }
    }
}

// The same bytes are refused in the table above with deep validation on. Two pairs stay under the
// ziplist limit, so no table is built that would reject the second "f".
TEST_F(KsfValuesTest, HashDuplicatesWithoutDeepValidation) {
    // Small: goes into the ziplist unnoticed (only deep validation looks).
    robj *o = Load(Payload(KSF_TYPE_HASH, Len(2) + KStr("f") + KStr("1") + KStr("f") + KStr("2")));
    ASSERT_NE(o, nullptr);
    decrRefCount(o);
}

TEST_F(KsfValuesTest, RandomBytesNeverCrash) {
    // A fixed seed repeats the same inputs in each run, so a failure can be reproduced. It must
    // not be zero, since the shifts and XORs below would then yield zero forever.
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    auto next = [&x]() {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    for (bool deep : {false, true}) {
        server.sanitize_dump_payload = deep ? SANITIZE_DUMP_YES : SANITIZE_DUMP_NO;
        for (int round = 0; round < 3000; round++) {
            // Between 1 and 64 bytes, so inputs with nothing but a type byte occur too.
            std::string bytes(1 + next() % 64, '\0');
            for (char &ch : bytes) ch = (char)next();
            // Keeps the type between 0 and 15, so that more of the inputs get past the type check
            // and into the value decoders.
            bytes[0] = (char)(next() % 16);
            robj *o = Load(bytes, nullptr, false);
            if (o) decrRefCount(o);
        }
        // Valid payloads with a few bytes flipped. Without deep validation
        // a damaged blob whose header holds may be adopted as it is: only
        // deep validation promises to refuse it.
        if (!deep) continue;
        for (const RoundTripCase &c : RoundTripCases()) {
            robj *v = c.make();
            std::string bytes = Payload(v);
            decrRefCount(v);
            for (int round = 0; round < 40; round++) {
                std::string b = bytes;
                // The index starts at 1 to spare the type byte, and the mask lies between 1 and
                // 255, so each step changes its byte. This needs payloads of at least two bytes,
                // as the remainder is taken by size - 1.
                for (int k = 0; k < 3; k++) b[1 + next() % (b.size() - 1)] ^= (char)(1 + next() % 255);
                robj *o = Load(b, nullptr, false);
                if (o) {
                    // Whatever was accepted is whole enough to walk.
                    Describe(o);
                    decrRefCount(o);
                }
            }
        }
    }
}

TEST_F(KsfValuesTest, CheckerSkipsModuleItems) {
    // Each item is an opcode followed by its value, and the end opcode closes the list. The
    // checker has to know the size of every kind to find the next opcode.
    std::string items = Len(KSF_MODULE_OPCODE_UINT) + Len(77) + Len(KSF_MODULE_OPCODE_FLOAT) +
                        Written([](rio *r) { ksfSaveBinaryFloatValue(r, 1.5f); }) +
                        Len(KSF_MODULE_OPCODE_DOUBLE) + Dbl(2.5) + Len(KSF_MODULE_OPCODE_STRING) +
                        KStr("text") + Len(9) + Len(KSF_MODULE_OPCODE_EOF);
    ReadStream s(items + "after");
    robj *o = ksfLoadCheckModuleValue(s.get(), (char *)"mymodtype");
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ((sds)o->ptr, "module-dummy-value");
    decrRefCount(o);
    // The five letters of "after" are left over, which shows that the checker stopped right behind
    // the end opcode.
    EXPECT_EQ(rioUnreadBytes(s.get()), 5u);

    // A truncated one stops at the end, the latched error left for the caller.
    for (size_t cut = 0; cut + 1 < items.size(); cut++) {
        LogCapture log;
        ReadStream t(items.substr(0, cut));
        robj *p = ksfLoadCheckModuleValue(t.get(), (char *)"mymodtype");
        // Released without a check, since the placeholder object is expected even when the input
        // ends early.
        decrRefCount(p);
    }
}

TEST_F(KsfValuesTest, ModuleTypeNamesComeFromTheId) {
    // Nine characters and the terminator.
    char name[10];
    // "ABCDEFGHI": symbol values 0..8, first in the highest bits.
    uint64_t id = 0;
    // Each round shifts by six bits, so nine symbols fill 54 bits and A, with value 0, ends up
    // highest.
    for (int j = 0; j < 9; j++) id = (id << 6) | (uint64_t)j;
    // The low ten bits complete the 64-bit id. They are set to 5 to show that they don't affect
    // the name.
    id = (id << 10) | 5;
    moduleTypeNameByID(name, id);
    EXPECT_STREQ(name, "ABCDEFGHI");
}

} // namespace
