// The set type layer: which members keep the intset, conversion with its
// member texts, the entry limit, membership without conversion, the member
// hand-out convention, random members and deep copies.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/t_set.h"
#include "unit/server_fixture.h"

namespace {

// Exercises the set object layer directly, with no client and no keyspace. The helpers wrap a
// std::string in a temporary sds, call the layer and free the sds again, so the tests can use
// plain text. A set starts empty with an encoding picked from a sample member; the tests then add
// and remove members and look at the encoding, the size or the member texts. The intset limit is a
// server option, so SetUp sets it before a test runs and a test may change it midway.
class SetTypeTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        server.hz = CONFIG_DEFAULT_HZ;
        server.maxmemory = 0;
        server.maxmemory_policy = MAXMEMORY_NO_EVICTION;
        server.set_max_intset_entries = 512;
        createSharedObjects();
    }

    // Gives back what setTypeAdd reports: 1 for a new member, 0 for one already there. The sds is
    // freed right after the call, so the set has to hold its own copy of the bytes.
    static int Add(robj *s, const std::string &m) {
        sds v = sdsnewlen(m.data(), m.size());
        int r = setTypeAdd(s, v);
        sdsfree(v);
        return r;
    }
    static int Remove(robj *s, const std::string &m) {
        sds v = sdsnewlen(m.data(), m.size());
        int r = setTypeRemove(s, v);
        sdsfree(v);
        return r;
    }
    static int IsMember(robj *s, const std::string &m) {
        sds v = sdsnewlen(m.data(), m.size());
        int r = setTypeIsMember(s, v);
        sdsfree(v);
        return r;
    }
    // The sample only picks the encoding and is not stored. A test that wants it in the set has to
    // Add it as well.
    static robj *Create(const std::string &first) {
        sds v = sdsnewlen(first.data(), first.size());
        robj *s = setTypeCreate(v);
        sdsfree(v);
        return s;
    }
    // Every member as text, through setTypeNextObject.
    static std::set<std::string> Members(robj *s) {
        // A std::set makes the comparisons independent of the order in which the iterator visits
        // the members.
        std::set<std::string> out;
        setTypeIterator *si = setTypeInitIterator(s);
        sds ele;
        while ((ele = setTypeNextObject(si)) != NULL) {
            out.insert(std::string(ele, sdslen(ele)));
            // The string from setTypeNextObject belongs to the caller, unlike the one setTypeNext
            // hands out in the tests below.
            sdsfree(ele);
        }
        setTypeReleaseIterator(si);
        return out;
    }
};

TEST_F(SetTypeTest, CreateChoosesTheEncodingOfTheFirstMember) {
    // The intset takes only the exact decimal text of a signed 64-bit integer.
    // -9223372036854775808 is the smallest such number and fits, while 9223372036854775808 is one
    // above the largest and does not. 007, +1 and a leading space would come back as different
    // text if they were stored as numbers.
    struct Case {
        const char *member;
        unsigned encoding;
    } cases[] = {{"12", OBJ_ENCODING_INTSET}, {"-9223372036854775808", OBJ_ENCODING_INTSET},
                 {"x", OBJ_ENCODING_HT},      {"9223372036854775808", OBJ_ENCODING_HT},
                 {"007", OBJ_ENCODING_HT},    {"+1", OBJ_ENCODING_HT},
                 {" 1", OBJ_ENCODING_HT},     {"1.5", OBJ_ENCODING_HT}};
    for (const Case &c : cases) {
        robj *s = Create(c.member);
        EXPECT_EQ(s->encoding, c.encoding) << c.member;
        EXPECT_EQ(setTypeSize(s), 0u) << c.member;
        decrRefCount(s);
    }
}

TEST_F(SetTypeTest, NonIntegerMemberConvertsKeepingTheNumbersAsDecimalText) {
    for (const char *intruder : {"007", "+1", "1.5", "abc"}) {
        robj *s = Create("10");
        EXPECT_EQ(Add(s, "10"), 1);
        EXPECT_EQ(Add(s, "-3"), 1);
        EXPECT_EQ(Add(s, "7"), 1);
        EXPECT_EQ(Add(s, "7"), 0);
        ASSERT_EQ(s->encoding, (unsigned)OBJ_ENCODING_INTSET);
        EXPECT_EQ(Add(s, intruder), 1);
        EXPECT_EQ(s->encoding, (unsigned)OBJ_ENCODING_HT) << intruder;
        // With the intruder 007 the set ends up with four members, 7 and 007 side by side: the
        // numbers are written out as decimal text and the intruder is kept as given.
        EXPECT_EQ(Members(s), (std::set<std::string>{"10", "-3", "7", intruder}));
        EXPECT_EQ(IsMember(s, "7"), 1);
        decrRefCount(s);
    }
}

TEST_F(SetTypeTest, EntryLimitConverts) {
    robj *s = Create("0");
    // The numbers 0 to 511 are exactly 512 entries and still fit. The conversion comes when the
    // size goes above the limit, so the 513th member causes it.
    for (int i = 0; i < 512; i++) ASSERT_EQ(Add(s, std::to_string(i)), 1);
    EXPECT_EQ(s->encoding, (unsigned)OBJ_ENCODING_INTSET);
    EXPECT_EQ(Add(s, "511"), 0); // present: no conversion
    EXPECT_EQ(s->encoding, (unsigned)OBJ_ENCODING_INTSET);
    EXPECT_EQ(Add(s, "512"), 1);
    EXPECT_EQ(s->encoding, (unsigned)OBJ_ENCODING_HT);
    EXPECT_EQ(setTypeSize(s), 513u);
    EXPECT_EQ(IsMember(s, "0"), 1);
    EXPECT_EQ(IsMember(s, "512"), 1);
    decrRefCount(s);

    // The limit is the option's.
    server.set_max_intset_entries = 3;
    s = Create("1");
    // With a limit of 3 the first three members stay in the intset and the fourth converts it.
    for (const char *m : {"1", "2", "3"}) Add(s, m);
    EXPECT_EQ(s->encoding, (unsigned)OBJ_ENCODING_INTSET);
    Add(s, "4");
    EXPECT_EQ(s->encoding, (unsigned)OBJ_ENCODING_HT);
    decrRefCount(s);
}

TEST_F(SetTypeTest, IntsetQueriesWithNonIntegersNeverConvert) {
    robj *s = Create("1");
    Add(s, "1");
    Add(s, "2");
    // A text that is not an exact integer cannot be in an intset, so lookup and removal can answer
    // 0 without converting. 01 must not be taken for the stored 1.
    EXPECT_EQ(IsMember(s, "abc"), 0);
    EXPECT_EQ(IsMember(s, "01"), 0);
    EXPECT_EQ(Remove(s, "abc"), 0);
    EXPECT_EQ(Remove(s, "3"), 0);
    EXPECT_EQ(s->encoding, (unsigned)OBJ_ENCODING_INTSET);
    EXPECT_EQ(Remove(s, "2"), 1);
    EXPECT_EQ(Members(s), (std::set<std::string>{"1"}));
    decrRefCount(s);
}

TEST_F(SetTypeTest, HandOutConventionOfBothEncodings) {
    robj *is = Create("5");
    Add(is, "5");
    robj *ht = Create("x");
    Add(ht, "x");

    for (robj *s : {is, ht}) {
        setTypeIterator *si = setTypeInitIterator(s);
        sds sdsele;
        int64_t llele;
        // The return value tells which output to read: llele for an intset, sdsele for a table.
        // The other output gets a marker, nullptr or SET_NO_INTEGER.
        int enc = setTypeNext(si, &sdsele, &llele);
        EXPECT_EQ(enc, (int)s->encoding);
        if (enc == OBJ_ENCODING_INTSET) {
            EXPECT_EQ(sdsele, nullptr);
            EXPECT_EQ(llele, 5);
        } else {
            EXPECT_EQ(std::string(sdsele), "x");
            EXPECT_EQ(llele, SET_NO_INTEGER);
        }
        EXPECT_EQ(setTypeNext(si, &sdsele, &llele), -1);
        setTypeReleaseIterator(si);

        // With a single member the random pick is certain, so its value can be compared. A string
        // handed out here still belongs to the set and is not freed.
        enc = setTypeRandomElement(s, &sdsele, &llele);
        EXPECT_EQ(enc, (int)s->encoding);
        if (enc == OBJ_ENCODING_INTSET)
            EXPECT_EQ(llele, 5);
        else
            EXPECT_EQ(llele, SET_NO_INTEGER);
    }
    decrRefCount(is);
    decrRefCount(ht);
}

TEST_F(SetTypeTest, RandomElementReachesEveryMember) {
    for (const char *first : {"0", "m"}) {
        robj *s = Create(first);
        for (int i = 0; i < 8; i++) Add(s, first[0] == 'm' ? "m" + std::to_string(i) : std::to_string(i));
        std::set<std::string> seen;
        // With even picks, a given member out of 8 is missed in 400 draws with a chance of
        // (7/8)^400, about 6e-24, so a failure points at the selection and not at bad luck.
        for (int i = 0; i < 400; i++) {
            sds sdsele;
            int64_t llele;
            if (setTypeRandomElement(s, &sdsele, &llele) == OBJ_ENCODING_INTSET)
                seen.insert(std::to_string(llele));
            else
                seen.insert(sdsele);
        }
        EXPECT_EQ(seen, Members(s)) << first;
        decrRefCount(s);
    }
}

TEST_F(SetTypeTest, DupCopiesBothEncodingsDeeply) {
    for (const char *first : {"1", "a"}) {
        robj *s = Create(first);
        for (int i = 0; i < 20; i++) Add(s, (first[0] == 'a' ? "a" : "") + std::to_string(i));
        robj *copy = setTypeDup(s);
        EXPECT_EQ(copy->encoding, s->encoding);
        EXPECT_NE(copy->ptr, s->ptr);
        EXPECT_EQ(Members(copy), Members(s));
        // The original goes first, so the copy has to answer from storage of its own.
        decrRefCount(s);
        EXPECT_EQ(setTypeSize(copy), 20u);
        decrRefCount(copy);
    }
}

TEST_F(SetTypeTest, TableShrinksAfterRemovals) {
    robj *s = Create("a");
    for (int i = 0; i < 1000; i++) Add(s, "m" + std::to_string(i));
    unsigned long slots = dictSlots((dict *)s->ptr);
    for (int i = 0; i < 995; i++) ASSERT_EQ(Remove(s, "m" + std::to_string(i)), 1);
    // The shrink is a rehash into a smaller table.
    dict *d = (dict *)s->ptr;
    while (dictIsRehashing(d)) dictRehash(d, 100);
    // Compared only once the rehash has ended, because the old and the new table exist side by
    // side while it runs. Five members, m995 to m999, are left.
    EXPECT_LT(dictSlots(d), slots);
    EXPECT_EQ(setTypeSize(s), 5u);
    decrRefCount(s);
}

} // namespace
