#pragma once
// Generic doubly linked list of untyped pointer values. The list never looks
// inside a value: optional callbacks copy (listDup), free (node deletion,
// listEmpty, listRelease) and compare (listSearchKey) values.
//
// Invariants: len equals the number of nodes reachable from head; head and
// tail are both NULL exactly when len is 0; head->prev and tail->next are
// NULL. Not thread-safe.

typedef struct listNode {
    struct listNode *prev; /* NULL at the head */
    struct listNode *next; /* NULL at the tail */
    void *value;
} listNode;

typedef struct listIter {
    listNode *next; /* node the next listNext() returns */
    int direction;  /* LIST_FROM_HEAD / LIST_FROM_TAIL */
} listIter;

typedef struct list {
    listNode *head;
    listNode *tail;
    void *(*dup)(void *ptr);            /* copy for listDup; NULL result = failure; NULL = share */
    void (*free)(void *ptr);            /* value destructor; NULL = values not owned */
    int (*match)(void *ptr, void *key); /* non-zero when equal; NULL = pointer equality */
    unsigned long len;
} list;

// Field accessors. The callbacks and a node's neighbours are read and set
// directly on the records.
#define listLength(l) ((l)->len)
#define listFirst(l) ((l)->head)
#define listLast(l) ((l)->tail)
#define listNodeValue(n) ((n)->value)

// Iterator directions.
#define LIST_FROM_HEAD 0
#define LIST_FROM_TAIL 1

// New empty list (no callbacks); NULL when allocation fails.
list *listCreate(void);
// listEmpty, then frees the list record.
void listRelease(list *list);
// Frees every node (calling free on each value when set); keeps the record
// and its callbacks.
void listEmpty(list *list);
// Adds a node before the head / after the tail. Returns the list, or NULL
// (list unchanged) when the node cannot be allocated.
list *listAddNodeHead(list *list, void *value);
list *listAddNodeTail(list *list, void *value);
// Adds a node after old_node (after != 0) or before it. Returns the list or NULL.
list *listInsertNode(list *list, listNode *old_node, void *value, int after);
// Unlinks and frees the node, calling free on its value when set.
void listDelNode(list *list, listNode *node);
// Links a node the caller owns (embedded in a record, say) before the head,
// and unlinks one without freeing it or its value. A list holding such
// nodes is emptied with listUnlinkNode, never listEmpty or listDelNode.
// (Inline: the pending-write queue links and unlinks a client for every
// reply.)
static inline void listLinkNodeHead(list *list, listNode *node) {
    node->prev = nullptr;
    node->next = list->head;
    if (list->len == 0)
        list->tail = node;
    else
        list->head->prev = node;
    list->head = node;
    list->len++;
}
static inline void listUnlinkNode(list *list, listNode *node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->tail = node->prev;
    node->prev = node->next = nullptr;
    list->len--;
}
// Allocated iterator starting at the head (LIST_FROM_HEAD) or the tail; NULL
// on allocation failure. Release with listReleaseIterator.
listIter *listGetIterator(list *list, int direction);
// Returns the next node, or NULL at the end. The node just returned may be
// deleted with listDelNode; deleting any other node invalidates the iterator.
listNode *listNext(listIter *iter);
void listReleaseIterator(listIter *iter);
// Deep copy through the dup callback (shared values without one); NULL on
// failure, in which case the copies made so far are passed to free.
list *listDup(list *orig);
// First node from the head whose value matches key; NULL when none.
listNode *listSearchKey(list *list, void *key);
// Node at a zero-based index; negative indexes count from the tail (-1 is
// the tail). NULL when out of range.
listNode *listIndex(list *list, long index);
// Reset a caller-owned iterator to the head / to the tail.
void listRewind(list *list, listIter *li);
void listRewindTail(list *list, listIter *li);
// Move the tail node to the head / the head node to the tail.
void listRotateTailToHead(list *list);
void listRotateHeadToTail(list *list);
// Moves every node of o to the end of l; o is left empty (not freed).
void listJoin(list *l, list *o);
