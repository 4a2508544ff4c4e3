/*
 * Checks the doubly linked list by building small lists, changing them and comparing the result
 * with the expected order. Most tests read a list back through one helper, which also verifies the
 * links, both ends and the length, so a broken link shows up even when the values look right.
 * Integers are mostly stored in the value pointers themselves; tests of ownership use heap values
 * or the caller's own nodes and compare the allocator's used memory before and after. Each test
 * releases its lists, and those memory comparisons depend on it.
 */
#include "foundation/adlist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/zmalloc.h"

namespace {

// The integer is the pointer's own bits, so nothing has to be allocated or freed, and such a value
// must not be dereferenced.
void *V(intptr_t i) { return (void *)i; }
intptr_t I(listNode *n) { return (intptr_t)listNodeValue(n); }

list *make(std::initializer_list<intptr_t> values) {
    list *l = listCreate();
    for (intptr_t v : values) listAddNodeTail(l, V(v));
    return l;
}

// Values from head to tail, checking every link and invariant on the way.
std::vector<intptr_t> values(list *l) {
    std::vector<intptr_t> out;
    // Head and tail must be null exactly when the length is 0; a mismatch on either side is a
    // failure.
    EXPECT_EQ(l->head == NULL, l->len == 0);
    EXPECT_EQ(l->tail == NULL, l->len == 0);
    if (l->head) { EXPECT_EQ(l->head->prev, nullptr); }
    if (l->tail) { EXPECT_EQ(l->tail->next, nullptr); }
    listNode *prev = NULL;
    for (listNode *n = l->head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(I(n));
        prev = n;
    }
    // After the walk prev is the last node visited, or null for an empty list, so this one check
    // covers both cases.
    EXPECT_EQ(prev, l->tail);
    EXPECT_EQ(out.size(), listLength(l));
    return out;
}

using Vec = std::vector<intptr_t>;

TEST(Adlist, AddAndInsert) {
    list *l = listCreate();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(values(l), Vec{});
    EXPECT_EQ(listAddNodeHead(l, V(2)), l);
    listAddNodeHead(l, V(1));
    listAddNodeTail(l, V(3));
    EXPECT_EQ(values(l), (Vec{1, 2, 3}));
    EXPECT_EQ(I(listFirst(l)), 1);
    EXPECT_EQ(I(listLast(l)), 3);

    EXPECT_EQ(listInsertNode(l, l->head, V(0), 0), l); /* before the head */
    EXPECT_EQ(I(l->head), 0);
    listInsertNode(l, l->tail, V(4), 1); /* after the tail */
    EXPECT_EQ(I(l->tail), 4);
    // Index 2 is the value 2 in 0 1 2 3 4. Inserting 15 after it gives 0 1 2 15 3 4; index 2 is
    // still the value 2, so 5 goes before it and the result is 0 1 5 2 15 3 4.
    listInsertNode(l, listIndex(l, 2), V(15), 1);
    listInsertNode(l, listIndex(l, 2), V(5), 0);
    EXPECT_EQ(values(l), (Vec{0, 1, 5, 2, 15, 3, 4}));
    listRelease(l);

    l = listCreate();
    listAddNodeTail(l, V(7));
    EXPECT_EQ(values(l), Vec{7});
    listRelease(l);
}

// Nodes the caller owns: linked and unlinked in any order, with no
// allocation, the list's free callback never called.
TEST(Adlist, LinkAndUnlinkCallerNodes) {
    // Taken before the list exists, so the last check also covers the list header; with_list is
    // taken after it and isolates the cost of linking.
    size_t start = zmalloc_used_memory();
    list *l = listCreate();
    l->free = [](void *) { ADD_FAILURE() << "free called on a caller's node"; };
    // The nodes live on the stack, so all of them have to be unlinked before listRelease, which
    // would otherwise try to free them.
    listNode nodes[4];
    size_t with_list = zmalloc_used_memory();
    for (intptr_t i = 0; i < 4; i++) {
        nodes[i].value = V(i);
        // Linking at the head reverses the order, so nodes 0 to 3 read back as 3, 2, 1, 0.
        listLinkNodeHead(l, &nodes[i]);
    }
    EXPECT_EQ(zmalloc_used_memory(), with_list);
    EXPECT_EQ(values(l), (Vec{3, 2, 1, 0}));
    listUnlinkNode(l, &nodes[1]); /* inside */
    EXPECT_EQ(values(l), (Vec{3, 2, 0}));
    listUnlinkNode(l, &nodes[3]); /* the head */
    EXPECT_EQ(values(l), (Vec{2, 0}));
    listUnlinkNode(l, &nodes[0]); /* the tail */
    EXPECT_EQ(values(l), Vec{2});
    listLinkNodeHead(l, &nodes[1]); /* again, after an unlink */
    EXPECT_EQ(values(l), (Vec{1, 2}));
    listUnlinkNode(l, &nodes[2]);
    listUnlinkNode(l, &nodes[1]);
    EXPECT_EQ(values(l), Vec{});
    listRelease(l);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Adlist, DeleteCallsFree) {
    size_t start = zmalloc_used_memory();
    list *l = listCreate();
    l->free = zfree;
    for (int i = 0; i < 5; i++) listAddNodeTail(l, zmalloc(100));
    listDelNode(l, l->head);
    listDelNode(l, l->tail);
    // Three of the five nodes remain at this point, so head->next is the middle one. Head, tail
    // and inner deletion are thus each tried once.
    listDelNode(l, l->head->next);
    EXPECT_EQ(listLength(l), 2u);
    // Called only for the link checks it makes; the values are heap addresses of no interest.
    values(l);
    listEmpty(l);
    EXPECT_EQ(values(l), Vec{});
    EXPECT_EQ(l->free, zfree); /* callbacks survive listEmpty */
    // Adding after listEmpty shows that the list is still usable, and gives listRelease a value to
    // free.
    listAddNodeTail(l, zmalloc(10));
    listRelease(l);
    // Equal memory use means that nodes, values and list header were all released.
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Adlist, IteratorsBothWays) {
    list *l = make({1, 2, 3, 4});
    for (int dir : {LIST_FROM_HEAD, LIST_FROM_TAIL}) {
        listIter *it = listGetIterator(l, dir);
        Vec seen;
        listNode *n;
        while ((n = listNext(it)) != NULL) seen.push_back(I(n));
        listReleaseIterator(it);
        EXPECT_EQ(seen, dir == LIST_FROM_HEAD ? (Vec{1, 2, 3, 4}) : (Vec{4, 3, 2, 1}));
    }
    listIter li;
    // The same iterator on the stack is rewound again and again; unlike the one from
    // listGetIterator, it needs no release.
    listRewindTail(l, &li);
    EXPECT_EQ(I(listNext(&li)), 4);
    listRewind(l, &li);
    EXPECT_EQ(I(listNext(&li)), 1);
    listRelease(l);

    list *empty = listCreate();
    listRewind(empty, &li);
    EXPECT_EQ(listNext(&li), nullptr);
    listRewindTail(empty, &li);
    EXPECT_EQ(listNext(&li), nullptr);
    listRelease(empty);
}

TEST(Adlist, DeleteWhileIterating) {
    for (int dir : {LIST_FROM_HEAD, LIST_FROM_TAIL}) {
        list *l = make({1, 2, 3, 4, 5, 6});
        listIter li;
        if (dir == LIST_FROM_HEAD)
            listRewind(l, &li);
        else
            listRewindTail(l, &li);
        Vec seen;
        listNode *n;
        while ((n = listNext(&li)) != NULL) {
            seen.push_back(I(n));
            // Deleting the node just returned is allowed only because the iterator has already
            // moved past it. The value 6 covers both extremes: it is the last node going forward
            // and the first going backward.
            if (I(n) % 2 == 0) listDelNode(l, n);
        }
        EXPECT_EQ(seen, dir == LIST_FROM_HEAD ? (Vec{1, 2, 3, 4, 5, 6}) : (Vec{6, 5, 4, 3, 2, 1}));
        EXPECT_EQ(values(l), (Vec{1, 3, 5}));
        listRelease(l);
    }
}

TEST(Adlist, Index) {
    list *l = make({10, 20, 30});
    // Negative indexes count from the tail: -1 is 30, -3 is 10 and -4 is past the head. LONG_MIN
    // is included because its negation does not fit in a long. Zero can stand for null since no
    // stored value is 0.
    struct {
        long index;
        intptr_t value; /* 0: NULL */
    } cases[] = {{0, 10},  {2, 30}, {3, 0},        {100, 0},     {-1, 30},
                 {-3, 10}, {-4, 0}, {LONG_MIN, 0}, {LONG_MAX, 0}};
    for (const auto &c : cases) {
        listNode *n = listIndex(l, c.index);
        if (c.value == 0) {
            EXPECT_EQ(n, nullptr) << c.index;
        } else {
            ASSERT_NE(n, nullptr) << c.index;
            EXPECT_EQ(I(n), c.value) << c.index;
        }
    }
    listRelease(l);
    list *empty = listCreate();
    EXPECT_EQ(listIndex(empty, 0), nullptr);
    EXPECT_EQ(listIndex(empty, -1), nullptr);
    listRelease(empty);
}

// A match callback returns nonzero for equal values, the opposite of strcmp.
int matchStrings(void *a, void *b) { return strcmp((const char *)a, (const char *)b) == 0; }

TEST(Adlist, SearchKey) {
    // The two "b" arrays have equal text but different addresses, which tells comparison by
    // pointer from comparison by content.
    char a[] = "a", b1[] = "b", b2[] = "b", c[] = "c";
    list *l = listCreate();
    listAddNodeTail(l, a);
    listAddNodeTail(l, b1);
    listAddNodeTail(l, b2);
    EXPECT_EQ(listSearchKey(l, b2), l->tail); /* pointer equality */
    EXPECT_EQ(listSearchKey(l, c), nullptr);
    l->match = matchStrings;
    EXPECT_EQ(listSearchKey(l, b2), l->head->next); /* first match wins */
    EXPECT_EQ(listSearchKey(l, c), nullptr);
    listRelease(l);
}

int dupCalls = 0, freeCalls = 0;
void *dupFailOnThird(void *v) {
    // The counter is global, so each use has to set it first; the third call after a reset to 0
    // fails as if memory had run out.
    if (++dupCalls == 3) return NULL;
    intptr_t *copy = (intptr_t *)zmalloc(sizeof(intptr_t));
    *copy = *(intptr_t *)v;
    return copy;
}
void countingFree(void *v) {
    freeCalls++;
    zfree(v);
}

TEST(Adlist, Dup) {
    // Without dup: values shared.
    list *l = make({1, 2, 3});
    // Set only to see that the callback is copied. It must not be called here, since these values
    // are integers and not strings.
    l->match = matchStrings;
    list *copy = listDup(l);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(values(copy), (Vec{1, 2, 3}));
    EXPECT_EQ(copy->match, matchStrings);
    listRelease(copy);
    listRelease(l);

    // With dup failing on the third value: NULL, and the two copies made
    // so far are freed; the source is untouched.
    size_t start = zmalloc_used_memory();
    intptr_t vals[4] = {1, 2, 3, 4};
    l = listCreate();
    // The source values are addresses in a local array, not heap blocks.
    for (auto &v : vals) listAddNodeTail(l, &v);
    l->dup = dupFailOnThird;
    l->free = countingFree;
    dupCalls = freeCalls = 0;
    EXPECT_EQ(listDup(l), nullptr);
    EXPECT_EQ(dupCalls, 3);
    EXPECT_EQ(freeCalls, 2);
    EXPECT_EQ(listLength(l), 4u);

    // A successful deep copy.
    dupCalls = -100;
    // The counter starts at -100, so the four calls end at -96 and never reach the failing value
    // 3.
    copy = listDup(l);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy->head->value, l->head->value);
    EXPECT_EQ(*(intptr_t *)copy->tail->value, 4);
    listRelease(copy);
    // The source still points at the local array, which must not be passed to zfree, so its
    // callback is removed before release.
    l->free = NULL;
    listRelease(l);
    EXPECT_EQ(zmalloc_used_memory(), start);
}

TEST(Adlist, Rotate) {
    list *l = make({1, 2, 3});
    listRotateTailToHead(l);
    EXPECT_EQ(values(l), (Vec{3, 1, 2}));
    listRotateHeadToTail(l);
    EXPECT_EQ(values(l), (Vec{1, 2, 3}));
    listRotateHeadToTail(l);
    EXPECT_EQ(values(l), (Vec{2, 3, 1}));
    listRelease(l);

    // With two nodes the new tail is also the old head, a case where links are easily mixed up.
    l = make({1, 2});
    listRotateTailToHead(l);
    EXPECT_EQ(values(l), (Vec{2, 1}));
    listRelease(l);

    for (auto init : {Vec{}, Vec{9}}) {
        l = listCreate();
        for (auto v : init) listAddNodeTail(l, V(v));
        // Null for the empty list, otherwise the single node. Both rotations must leave it in
        // place.
        listNode *only = l->head;
        listRotateTailToHead(l);
        listRotateHeadToTail(l);
        EXPECT_EQ(values(l), init);
        EXPECT_EQ(l->head, only);
        listRelease(l);
    }
}

TEST(Adlist, Join) {
    struct {
        Vec a, b, joined;
    } cases[] = {
        {{1, 2}, {3, 4}, {1, 2, 3, 4}},
        {{1, 2}, {}, {1, 2}},
        {{}, {3, 4}, {3, 4}},
        {{}, {}, {}},
    };
    for (const auto &c : cases) {
        list *a = listCreate(), *b = listCreate();
        for (auto v : c.a) listAddNodeTail(a, V(v));
        for (auto v : c.b) listAddNodeTail(b, V(v));
        // Saved before the join, because b is empty afterwards. They show that nodes are moved
        // into a, not copied.
        listNode *bhead = b->head, *btail = b->tail;
        listJoin(a, b);
        EXPECT_EQ(values(a), c.joined);
        EXPECT_EQ(values(b), Vec{});
        if (c.a.empty() && !c.b.empty()) {
            EXPECT_EQ(a->head, bhead);
            EXPECT_EQ(a->tail, btail);
        }
        listRelease(a);
        // Joining empties b but does not free it, so both lists still need their own release.
        listRelease(b);
    }
}

} // namespace
