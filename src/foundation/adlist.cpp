// Generic doubly linked list.

#include "foundation/adlist.h"

#include "foundation/zmalloc.h"

list *listCreate(void) {
    list *l = (list *)zmalloc(sizeof(*l));
    if (l == NULL) return NULL;
    l->head = l->tail = NULL;
    l->len = 0;
    l->dup = NULL;
    l->free = NULL;
    l->match = NULL;
    return l;
}

// Counts down by len rather than testing for NULL, so len must match the chain. The ends and len
// are reset only after the loop, so a free callback must not use this list.
void listEmpty(list *list) {
    unsigned long len = list->len;
    listNode *current = list->head;
    while (len--) {
        listNode *next = current->next;
        if (list->free) list->free(current->value);
        zfree(current);
        current = next;
    }
    list->head = list->tail = NULL;
    list->len = 0;
}

void listRelease(list *list) {
    listEmpty(list);
    zfree(list);
}

list *listAddNodeHead(list *list, void *value) {
    listNode *node = (listNode *)zmalloc(sizeof(*node));
    if (node == NULL) return NULL;
    node->value = value;
    if (list->len == 0) {
        list->head = list->tail = node;
        node->prev = node->next = NULL;
    } else {
        // The old head gets its prev before head moves; in the other order the new node would
        // point back to itself.
        node->prev = NULL;
        node->next = list->head;
        list->head->prev = node;
        list->head = node;
    }
    list->len++;
    return list;
}

list *listAddNodeTail(list *list, void *value) {
    listNode *node = (listNode *)zmalloc(sizeof(*node));
    if (node == NULL) return NULL;
    node->value = value;
    if (list->len == 0) {
        list->head = list->tail = node;
        node->prev = node->next = NULL;
    } else {
        node->prev = list->tail;
        node->next = NULL;
        list->tail->next = node;
        list->tail = node;
    }
    list->len++;
    return list;
}

// old_node must be in this list. The new node takes its own links first, and the neighbours are
// then reached through them. Inserting X after B in A B C gives X the links B and C, then points
// B's next and C's prev at X. If B is the tail, tail moves to X instead.
list *listInsertNode(list *list, listNode *old_node, void *value, int after) {
    listNode *node = (listNode *)zmalloc(sizeof(*node));
    if (node == NULL) return NULL;
    node->value = value;
    if (after) {
        node->prev = old_node;
        node->next = old_node->next;
        if (list->tail == old_node) list->tail = node;
    } else {
        node->next = old_node;
        node->prev = old_node->prev;
        if (list->head == old_node) list->head = node;
    }
    if (node->prev != NULL) node->prev->next = node;
    if (node->next != NULL) node->next->prev = node;
    list->len++;
    return list;
}

// Unlinks first, so the free callback sees a list that no longer holds the node. The node must
// come from zmalloc, as those of the add functions do.
void listDelNode(list *list, listNode *node) {
    listUnlinkNode(list, node);
    if (list->free) list->free(node->value);
    zfree(node);
}

listIter *listGetIterator(list *list, int direction) {
    listIter *iter = (listIter *)zmalloc(sizeof(*iter));
    if (iter == NULL) return NULL;
    // Any direction other than LIST_FROM_HEAD walks from the tail, here and in listNext.
    if (direction == LIST_FROM_HEAD)
        iter->next = list->head;
    else
        iter->next = list->tail;
    iter->direction = direction;
    return iter;
}

void listReleaseIterator(listIter *iter) { zfree(iter); }

void listRewind(list *list, listIter *li) {
    li->next = list->head;
    li->direction = LIST_FROM_HEAD;
}

void listRewindTail(list *list, listIter *li) {
    li->next = list->tail;
    li->direction = LIST_FROM_TAIL;
}

listNode *listNext(listIter *iter) {
    listNode *current = iter->next;
    // Step first, so the caller may delete the node it gets back.
    if (current != NULL) {
        if (iter->direction == LIST_FROM_HEAD)
            iter->next = current->next;
        else
            iter->next = current->prev;
    }
    return current;
}

list *listDup(list *orig) {
    list *copy = listCreate();
    if (copy == NULL) return NULL;
    // Set before the first node is added, so that releasing a partial copy can call free on the
    // values already duplicated.
    copy->dup = orig->dup;
    copy->free = orig->free;
    copy->match = orig->match;

    listIter iter;
    listNode *node;
    listRewind(orig, &iter);
    while ((node = listNext(&iter)) != NULL) {
        void *value;
        if (copy->dup) {
            value = copy->dup(node->value);
            if (value == NULL) {
                listRelease(copy);
                return NULL;
            }
        } else {
            value = node->value;
        }
        if (listAddNodeTail(copy, value) == NULL) {
            // The value is not in the copy yet: release it here.
            if (copy->dup && copy->free) copy->free(value);
            listRelease(copy);
            return NULL;
        }
    }
    return copy;
}

listNode *listSearchKey(list *list, void *key) {
    listIter iter;
    listNode *node;
    listRewind(list, &iter);
    while ((node = listNext(&iter)) != NULL) {
        if (list->match) {
            // match gets the node's value first and the key second.
            if (list->match(node->value, key)) return node;
        } else {
            if (key == node->value) return node;
        }
    }
    return NULL;
}

// Index 2 takes two steps from the head; -3 takes two from the tail. Running off either end stops
// the walk at NULL.
listNode *listIndex(list *list, long index) {
    listNode *n;
    if (index < 0) {
        // -1 is the tail: follow prev (-index)-1 times. Negate in unsigned
        // arithmetic so LONG_MIN is safe.
        unsigned long steps = (0UL - (unsigned long)index) - 1;
        n = list->tail;
        while (steps-- && n) n = n->prev;
    } else {
        n = list->head;
        while (index-- && n) n = n->next;
    }
    return n;
}

void listRotateTailToHead(list *list) {
    // With a single node tail->prev is NULL, and the write through the new tail would dereference
    // it. A B C becomes C A B.
    if (listLength(list) <= 1) return;
    listNode *tail = list->tail;
    list->tail = tail->prev;
    list->tail->next = NULL;
    list->head->prev = tail;
    tail->prev = NULL;
    tail->next = list->head;
    list->head = tail;
}

void listRotateHeadToTail(list *list) {
    // The same guard for the other direction: A B C becomes B C A.
    if (listLength(list) <= 1) return;
    listNode *head = list->head;
    list->head = head->next;
    list->head->prev = NULL;
    list->tail->next = head;
    head->next = NULL;
    head->prev = list->tail;
    list->tail = head;
}

// Relinks o's nodes without copying them, so their values now fall under l's callbacks. l and o
// must be different lists, because o's ends and len are cleared last. When l is empty, o's head
// becomes its head, with prev set to NULL.
void listJoin(list *l, list *o) {
    if (o->len == 0) return;
    o->head->prev = l->tail;
    if (l->tail)
        l->tail->next = o->head;
    else
        l->head = o->head;
    l->tail = o->tail;
    l->len += o->len;
    o->head = o->tail = NULL;
    o->len = 0;
}
