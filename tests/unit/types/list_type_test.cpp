// The list type layer: pushes and pops of integer-encoded values, equality
// with integer entries, iteration in both directions, conversion of an old
// ziplist list, copies, and compression: an iterator that stops on a
// compressed node (LINDEX, LRANGE, LPOS with MAXLEN, LINSERT) leaves every
// inner node compressed again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/encodings/quicklist.h"
#include "foundation/encodings/ziplist.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"
#include "types/t_list.h"
#include "unit/keyspace_fixture.h"
#include "unit/server_fixture.h"

namespace {

std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

robj *str(const std::string &s) { return createStringObject(s.data(), s.size()); }

class ListTypeTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        keldotest::setObjectDefaults();
        createSharedObjects();
        server.list_max_ziplist_size = -2;
        server.list_compress_depth = 0;
    }

    // A list of the given elements, pushed at the tail.
    static robj *makeList(const std::vector<std::string> &elements, int fill = -2, int depth = 0) {
        robj *o = createQuicklistObject();
        quicklistSetOptions((quicklist *)o->ptr, fill, depth);
        for (const std::string &e : elements) {
            robj *v = str(e);
            listTypePush(o, v, LIST_TAIL);
            decrRefCount(v);
        }
        return o;
    }

    // The elements visited by an iterator from index in direction.
    static std::vector<std::string> walk(robj *o, long index, unsigned char direction) {
        std::vector<std::string> out;
        listTypeIterator *li = listTypeInitIterator(o, index, direction);
        listTypeEntry entry;
        while (listTypeNext(li, &entry)) {
            robj *v = listTypeGet(&entry);
            out.push_back(text(v));
            decrRefCount(v);
        }
        listTypeReleaseIterator(li);
        return out;
    }

    // Nodes other than the `depth` ones at each end that are not compressed.
    static int rawInnerNodes(robj *o) {
        quicklist *ql = (quicklist *)o->ptr;
        int raw = 0;
        unsigned long pos = 0;
        for (quicklistNode *n = ql->head; n; n = n->next, pos++) {
            bool inner = pos >= ql->compress && pos + ql->compress < ql->len;
            if (inner && n->encoding != QUICKLIST_NODE_ENCODING_LZF) raw++;
        }
        return raw;
    }
};

TEST_F(ListTypeTest, IntegerValuesArePushedAsTextAndPoppedAsText) {
    robj *o = makeList({});
    robj *n = createStringObjectFromLongLong(42);
    ASSERT_EQ(n->encoding, OBJ_ENCODING_INT);
    listTypePush(o, n, LIST_HEAD);
    decrRefCount(n);
    EXPECT_EQ(listTypeLength(o), 1u);

    robj *v = listTypePop(o, LIST_TAIL);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(text(v), "42");
    decrRefCount(v);
    // Empty: NULL from either end.
    EXPECT_EQ(listTypePop(o, LIST_HEAD), nullptr);
    EXPECT_EQ(listTypePop(o, LIST_TAIL), nullptr);
    decrRefCount(o);
}

TEST_F(ListTypeTest, EqualityWithIntegerEntries) {
    robj *o = makeList({"10", "abc"});
    struct Case {
        long index;
        std::string other;
        bool equal;
    } cases[] = {
        {0, "10", true}, {0, "010", false}, {0, "1", false}, {1, "abc", true}, {1, "ab", false},
    };
    for (const Case &k : cases) {
        listTypeIterator *li = listTypeInitIterator(o, k.index, LIST_TAIL);
        listTypeEntry entry;
        ASSERT_TRUE(listTypeNext(li, &entry));
        robj *other = str(k.other);
        EXPECT_EQ(listTypeEqual(&entry, other) != 0, k.equal) << k.index << " vs " << k.other;
        decrRefCount(other);
        listTypeReleaseIterator(li);
    }
    decrRefCount(o);
}

TEST_F(ListTypeTest, IteratesInBothDirections) {
    robj *o = makeList({"a", "b", "c", "d"}, 2);
    EXPECT_EQ(walk(o, -1, LIST_HEAD), (std::vector<std::string>{"d", "c", "b", "a"}));
    EXPECT_EQ(walk(o, 1, LIST_TAIL), (std::vector<std::string>{"b", "c", "d"}));
    EXPECT_EQ(walk(o, -2, LIST_HEAD), (std::vector<std::string>{"c", "b", "a"}));
    // An index outside the list walks nothing.
    EXPECT_TRUE(walk(o, 4, LIST_TAIL).empty());
    EXPECT_TRUE(walk(o, -5, LIST_HEAD).empty());
    decrRefCount(o);
}

TEST_F(ListTypeTest, DeleteAndInsertUnderTheIterator) {
    robj *o = makeList({"a", "x", "b", "x", "c"}, 2);
    listTypeIterator *li = listTypeInitIterator(o, -1, LIST_HEAD);
    listTypeEntry entry;
    robj *x = str("x");
    while (listTypeNext(li, &entry))
        if (listTypeEqual(&entry, x)) listTypeDelete(li, &entry);
    listTypeReleaseIterator(li);
    EXPECT_EQ(walk(o, 0, LIST_TAIL), (std::vector<std::string>{"a", "b", "c"}));

    for (int where : {LIST_HEAD, LIST_TAIL}) {
        li = listTypeInitIterator(o, where == LIST_HEAD ? 1 : 2, LIST_TAIL);
        ASSERT_TRUE(listTypeNext(li, &entry));
        listTypeInsert(&entry, x, where);
        listTypeReleaseIterator(li);
    }
    EXPECT_EQ(walk(o, 0, LIST_TAIL), (std::vector<std::string>{"a", "x", "b", "x", "c"}));
    decrRefCount(x);
    decrRefCount(o);
}

TEST_F(ListTypeTest, ConvertsAnOldZiplistWithTheConfiguredOptions) {
    server.list_max_ziplist_size = 3;
    server.list_compress_depth = 1;
    robj *o = createZiplistObject();
    for (const char *e : {"a", "bb", "123", "c", "d", "e", "f"})
        o->ptr =
            ziplistPush((unsigned char *)o->ptr, (unsigned char *)e, (unsigned int)strlen(e), ZIPLIST_TAIL);
    listTypeConvert(o, OBJ_ENCODING_QUICKLIST);
    EXPECT_EQ(o->encoding, OBJ_ENCODING_QUICKLIST);
    quicklist *ql = (quicklist *)o->ptr;
    EXPECT_EQ(ql->fill, 3);
    EXPECT_EQ(ql->compress, 1u);
    EXPECT_EQ(walk(o, 0, LIST_TAIL), (std::vector<std::string>{"a", "bb", "123", "c", "d", "e", "f"}));
    decrRefCount(o);
}

// Compressible elements over many small nodes, two raw nodes at each end.
std::vector<std::string> compressibleElements() {
    std::vector<std::string> v;
    for (int i = 0; i < 64; i++) v.push_back(std::string(40, (char)('a' + i % 3)) + std::to_string(i));
    return v;
}

TEST_F(ListTypeTest, IteratorsLeaveCompressedNodesCompressed) {
    robj *o = makeList(compressibleElements(), 4, 2);
    ASSERT_GT(((quicklist *)o->ptr)->len, 8u);
    ASSERT_EQ(rawInnerNodes(o), 0);

    // An iterator that stops in the middle of the list (LINDEX, LPOS with
    // MAXLEN, a range that ends there), in both directions.
    for (long index : {9L, 30L, -20L}) {
        for (unsigned char direction : {LIST_HEAD, LIST_TAIL}) {
            listTypeIterator *li = listTypeInitIterator(o, index, direction);
            listTypeEntry entry;
            ASSERT_TRUE(listTypeNext(li, &entry));
            ASSERT_TRUE(listTypeNext(li, &entry));
            robj *v = listTypeGet(&entry);
            decrRefCount(v);
            listTypeReleaseIterator(li);
            EXPECT_EQ(rawInnerNodes(o), 0) << "index " << index << " direction " << (int)direction;
        }
    }

    // An insertion in the middle (LINSERT) is the iterator's last step. The
    // node it stood on is compressed again whatever the insertion did: a new
    // node after a full one (the one raw node it adds), the room left in
    // that new node, the room of a previous node, a split.
    robj *v = str(std::string(40, 'z'));
    struct Insert {
        long index;
        int where;
        int new_raw_nodes;
    } inserts[] = {{31, LIST_TAIL, 1}, {31, LIST_TAIL, 0}, {34, LIST_HEAD, 0}, {10, LIST_TAIL, 1}};
    for (const Insert &k : inserts) {
        int raw_before = rawInnerNodes(o);
        listTypeIterator *li = listTypeInitIterator(o, k.index, LIST_TAIL);
        listTypeEntry entry;
        ASSERT_TRUE(listTypeNext(li, &entry));
        listTypeInsert(&entry, v, k.where);
        listTypeReleaseIterator(li);
        EXPECT_EQ(rawInnerNodes(o), raw_before + k.new_raw_nodes) << "insert at " << k.index;
    }
    decrRefCount(v);
    std::vector<std::string> all = walk(o, 0, LIST_TAIL);
    EXPECT_EQ(all.size(), 68u);
    EXPECT_EQ(std::count(all.begin(), all.end(), std::string(40, 'z')), 4);

    // A copy keeps the compressed nodes compressed.
    robj *copy = listTypeDup(o);
    EXPECT_EQ(rawInnerNodes(copy), rawInnerNodes(o));
    EXPECT_EQ(walk(copy, 0, LIST_TAIL), walk(o, 0, LIST_TAIL));
    decrRefCount(copy);
    decrRefCount(o);
}

} // namespace
