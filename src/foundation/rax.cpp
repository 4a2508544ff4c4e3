// rax: radix tree with compressed single-child chains (layout in rax.h).
#include "foundation/rax.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"

static const char raxNotFoundMarker[] = "rax-not-found-pointer";
void *raxNotFound = (void *)raxNotFoundMarker;

void *(*rax_malloc)(size_t size) = ztrymalloc;
void *(*rax_realloc)(void *ptr, size_t size) = ztryrealloc;
void (*rax_free)(void *ptr) = zfree;

/* ---------------------------------------------------------------------------
 * Walk stack
 * ------------------------------------------------------------------------- */

static inline void raxStackInit(raxStack *ts) {
    ts->stack = ts->static_items;
    ts->items = 0;
    ts->maxitems = RAX_STACK_STATIC_ITEMS;
    ts->oom = 0;
}

// Pushes ptr; on allocation failure sets oom and errno ENOMEM, keeps the
// stack as it was and returns 0.
static inline int raxStackPush(raxStack *ts, void *ptr) {
    if (ts->items == ts->maxitems) {
        void **grown;
        if (ts->stack == ts->static_items) {
            grown = (void **)rax_malloc(sizeof(void *) * ts->maxitems * 2);
            if (grown) memcpy(grown, ts->static_items, sizeof(void *) * ts->maxitems);
        } else {
            grown = (void **)rax_realloc(ts->stack, sizeof(void *) * ts->maxitems * 2);
        }
        if (grown == NULL) {
            ts->oom = 1;
            errno = ENOMEM;
            return 0;
        }
        ts->stack = grown;
        ts->maxitems *= 2;
    }
    ts->stack[ts->items++] = ptr;
    return 1;
}

static inline void *raxStackPop(raxStack *ts) {
    if (ts->items == 0) return NULL;
    return ts->stack[--ts->items];
}

static inline void *raxStackPeek(raxStack *ts) {
    if (ts->items == 0) return NULL;
    return ts->stack[ts->items - 1];
}

static inline void raxStackFree(raxStack *ts) {
    if (ts->stack != ts->static_items) rax_free(ts->stack);
}

/* ---------------------------------------------------------------------------
 * Node layout helpers
 * ------------------------------------------------------------------------- */

// Bytes after 4 + size so that the child pointers are 8-byte aligned.
static inline size_t raxPadding(size_t size) {
    return (sizeof(void *) - ((size + 4) % sizeof(void *))) & (sizeof(void *) - 1);
}

static inline size_t raxChildCount(const raxNode *n) { return n->iscompr ? 1 : n->size; }

static inline int raxHasValueSlot(const raxNode *n) { return n->iskey && !n->isnull; }

// Length of a node with the given shape.
static inline size_t raxNodeLength(size_t size, int iscompr, int hasvalue) {
    size_t children = iscompr ? 1 : size;
    return sizeof(raxNode) + size + raxPadding(size) + sizeof(raxNode *) * children +
           (hasvalue ? sizeof(void *) : 0);
}

static inline size_t raxNodeCurrentLength(const raxNode *n) {
    return raxNodeLength(n->size, n->iscompr, raxHasValueSlot(n));
}

// Address of child slot i.
static inline raxNode **raxChildSlot(raxNode *n, size_t i) {
    return (raxNode **)(n->data + n->size + raxPadding(n->size)) + i;
}

static inline raxNode *raxGetChild(raxNode *n, size_t i) {
    raxNode *c;
    memcpy(&c, raxChildSlot(n, i), sizeof(c));
    return c;
}

static inline void raxSetChild(raxNode *n, size_t i, raxNode *c) {
    memcpy(raxChildSlot(n, i), &c, sizeof(c));
}

// Address of the value slot (valid when the node has one).
static inline void **raxValueSlot(raxNode *n) { return (void **)raxChildSlot(n, raxChildCount(n)); }

static inline void *raxGetData(raxNode *n) {
    if (!raxHasValueSlot(n)) return NULL;
    void *data;
    memcpy(&data, raxValueSlot(n), sizeof(data));
    return data;
}

// Makes n a key holding data. A non-NULL data needs a value slot the
// allocation already has room for.
static inline void raxSetData(raxNode *n, void *data) {
    n->iskey = 1;
    if (data != NULL) {
        n->isnull = 0;
        memcpy(raxValueSlot(n), &data, sizeof(data));
    } else {
        n->isnull = 1;
    }
}

static inline void raxLink(raxNode **link, raxNode *n) { memcpy(link, &n, sizeof(n)); }

// Gives n the key flag and value of src. n's shape must be final, with room
// for a value when src has one.
static inline void raxCopyKey(raxNode *n, raxNode *src) {
    n->iskey = src->iskey;
    n->isnull = src->isnull;
    if (raxHasValueSlot(src)) memcpy(raxValueSlot(n), raxValueSlot(src), sizeof(void *));
}

// Fills a freshly allocated node as a non-key with the len edge bytes at s
// (compressed when more than one) leading to child.
static void raxInitChainNode(raxNode *n, const unsigned char *s, size_t len, raxNode *child) {
    n->iskey = 0;
    n->isnull = 0;
    n->iscompr = len > 1;
    n->size = (uint32_t)len;
    memcpy(n->data, s, len);
    memset(n->data + len, 0, raxPadding(len));
    raxSetChild(n, 0, child);
}

// A normal node with `children` child slots (edge bytes and pointers left
// for the caller), with room for a value when datafield is set.
static raxNode *raxNewNode(size_t children, int datafield) {
    size_t len = raxNodeLength(children, 0, datafield);
    raxNode *n = (raxNode *)rax_malloc(len);
    if (n == NULL) return NULL;
    memset(n, 0, len);
    n->size = (uint32_t)children;
    return n;
}

// Grows n so that it can hold a value; nothing to do for NULL data.
static raxNode *raxReallocForData(raxNode *n, void *data) {
    if (data == NULL) return n;
    return (raxNode *)rax_realloc(n, raxNodeCurrentLength(n) + sizeof(void *));
}

// Adds a child for edge byte c to the normal node n, keeping the edge bytes
// sorted. Returns the new node (n is freed) with *childptr = the new empty
// child and *parentlink = its slot, or NULL with n untouched on out of
// memory.
static raxNode *raxAddChild(raxNode *n, unsigned char c, raxNode **childptr, raxNode ***parentlink) {
    serverAssert(n->iscompr == 0);

    raxNode *child = raxNewNode(0, 0);
    if (child == NULL) return NULL;
    size_t oldsize = n->size, newsize = oldsize + 1;
    raxNode *nn = (raxNode *)rax_malloc(raxNodeLength(newsize, 0, raxHasValueSlot(n)));
    if (nn == NULL) {
        rax_free(child);
        return NULL;
    }

    size_t pos = 0;
    while (pos < oldsize && n->data[pos] <= c) pos++;

    nn->iscompr = 0;
    nn->size = (uint32_t)newsize;
    memcpy(nn->data, n->data, pos);
    nn->data[pos] = c;
    memcpy(nn->data + pos + 1, n->data + pos, oldsize - pos);
    memset(nn->data + newsize, 0, raxPadding(newsize));
    memcpy(raxChildSlot(nn, 0), raxChildSlot(n, 0), sizeof(raxNode *) * pos);
    raxSetChild(nn, pos, child);
    memcpy(raxChildSlot(nn, pos + 1), raxChildSlot(n, pos), sizeof(raxNode *) * (oldsize - pos));
    raxCopyKey(nn, n);
    rax_free(n);

    *childptr = child;
    *parentlink = raxChildSlot(nn, pos);
    return nn;
}

// Turns the childless normal node n into a compressed node holding s (len
// bytes) with one new empty child, keeping n's key flag and value. Returns
// the new node (n is freed) with *child set, or NULL on out of memory.
static raxNode *raxCompressNode(raxNode *n, unsigned char *s, size_t len, raxNode **child) {
    serverAssert(n->size == 0 && n->iscompr == 0);

    *child = raxNewNode(0, 0);
    if (*child == NULL) return NULL;
    raxNode *nn = (raxNode *)rax_malloc(raxNodeLength(len, 1, raxHasValueSlot(n)));
    if (nn == NULL) {
        rax_free(*child);
        return NULL;
    }
    nn->iscompr = 1;
    nn->size = (uint32_t)len;
    memcpy(nn->data, s, len);
    memset(nn->data + len, 0, raxPadding(len));
    raxSetChild(nn, 0, *child);
    raxCopyKey(nn, n);
    rax_free(n);
    return nn;
}

/* ---------------------------------------------------------------------------
 * Tree
 * ------------------------------------------------------------------------- */

rax *raxNew(void) {
    rax *r = (rax *)rax_malloc(sizeof(*r));
    if (r == NULL) return NULL;
    r->numele = 0;
    r->numnodes = 1;
    r->head = raxNewNode(0, 0);
    if (r->head == NULL) {
        rax_free(r);
        return NULL;
    }
    return r;
}

// Follows s from the head as far as the tree matches it. Returns the number
// of key bytes matched; *stopnode = the node reached, *plink = the link
// pointing to it, *splitpos = the bytes matched inside a compressed stop
// node (0 when it was not entered). Nodes left behind are pushed on ts.
static size_t raxLowWalk(rax *rax, unsigned char *s, size_t len, raxNode **stopnode, raxNode ***plink,
                         size_t *splitpos, raxStack *ts) {
    raxNode *h = rax->head;
    raxNode **parentlink = &rax->head;
    size_t i = 0, j = 0;

    while (h->size && i < len) {
        unsigned char *v = h->data;
        if (h->iscompr) {
            for (j = 0; j < h->size && i < len; j++, i++) {
                if (v[j] != s[i]) break;
            }
            if (j != h->size) break;
            j = 0; // the next child
        } else {
            for (j = 0; j < h->size; j++) {
                if (v[j] == s[i]) break;
            }
            if (j == h->size) break;
            i++;
        }
        if (ts) raxStackPush(ts, h);
        parentlink = raxChildSlot(h, j);
        memcpy(&h, parentlink, sizeof(h));
        j = 0;
    }
    *stopnode = h;
    if (plink) *plink = parentlink;
    if (splitpos && h->iscompr)
        *splitpos = j;
    else if (splitpos)
        *splitpos = 0;
    return i;
}

static int raxGenericInsert(rax *rax, unsigned char *s, size_t len, void *data, void **old, int overwrite) {
    size_t i, j = 0;
    size_t added = 0; // nodes created for the new key's path
    raxNode *h, **parentlink;

    i = raxLowWalk(rax, s, len, &h, &parentlink, &j, NULL);

    // The key's node exists: turn it into a key, or update it.
    if (i == len && (!h->iscompr || j == 0)) {
        if (!h->iskey || (h->isnull && overwrite)) {
            raxNode *grown = raxReallocForData(h, data);
            if (grown == NULL) {
                errno = ENOMEM;
                return 0;
            }
            h = grown;
            raxLink(parentlink, h);
        }
        if (h->iskey) {
            if (old) *old = raxGetData(h);
            if (overwrite) raxSetData(h, data);
            errno = 0;
            return 0;
        }
        raxSetData(h, data);
        rax->numele++;
        return 1;
    }

    if (h->iscompr && i != len) {
        // Mismatch at byte j of a compressed node: split it into
        //   [trimmed: bytes 0..j-1] -> [split: byte j, normal] -> [postfix: bytes j+1..] -> old child
        // where trimmed exists when j > 0 and postfix when bytes remain.
        // The split node is built with its second edge (the key's byte at
        // i) and that edge's empty child already in place, and everything is
        // allocated before the tree changes: a failure later on only has to
        // remove the new key's partial path, after which recompression
        // merges the pieces of h again.
        size_t trimmedlen = j;
        size_t postfixlen = h->size - j - 1;
        int split_node_is_key = !trimmedlen && raxHasValueSlot(h);
        raxNode *splitnode = raxNewNode(2, split_node_is_key);
        raxNode *newchild = raxNewNode(0, 0);
        raxNode *trimmed = NULL, *postfix = NULL;
        if (trimmedlen)
            trimmed = (raxNode *)rax_malloc(raxNodeLength(trimmedlen, trimmedlen > 1, raxHasValueSlot(h)));
        if (postfixlen) postfix = (raxNode *)rax_malloc(raxNodeLength(postfixlen, postfixlen > 1, 0));
        if (splitnode == NULL || newchild == NULL || (trimmedlen && trimmed == NULL) ||
            (postfixlen && postfix == NULL)) {
            rax_free(splitnode);
            rax_free(newchild);
            rax_free(trimmed);
            rax_free(postfix);
            errno = ENOMEM;
            return 0;
        }
        // The two edges differ (that is the mismatch); keep them ascending.
        size_t oldpos = h->data[j] < s[i] ? 0 : 1, newpos = 1 - oldpos;
        splitnode->data[oldpos] = h->data[j];
        splitnode->data[newpos] = s[i];
        raxNode *oldchild = raxGetChild(h, 0);

        if (j == 0) {
            // The split node takes h's place, key flag and value.
            if (h->iskey) raxSetData(splitnode, raxGetData(h));
            raxLink(parentlink, splitnode);
        } else {
            raxInitChainNode(trimmed, h->data, trimmedlen, splitnode);
            raxCopyKey(trimmed, h);
            raxLink(parentlink, trimmed);
            rax->numnodes++;
        }

        if (postfixlen) {
            raxInitChainNode(postfix, h->data + j + 1, postfixlen, oldchild);
            rax->numnodes++;
        } else {
            postfix = oldchild;
        }
        raxSetChild(splitnode, oldpos, postfix);
        raxSetChild(splitnode, newpos, newchild);
        rax_free(h);

        // Continue below the new edge.
        parentlink = raxChildSlot(splitnode, newpos);
        h = newchild;
        i++;
        rax->numnodes++;
        added++;
    } else if (h->iscompr && i == len) {
        // The key ends at byte j > 0 of a compressed node:
        //   [trimmed: bytes 0..j-1] -> [postfix: bytes j.., the new key] -> old child
        size_t postfixlen = h->size - j;
        size_t trimmedlen = j;
        raxNode *postfix = (raxNode *)rax_malloc(raxNodeLength(postfixlen, postfixlen > 1, data != NULL));
        raxNode *trimmed =
            (raxNode *)rax_malloc(raxNodeLength(trimmedlen, trimmedlen > 1, raxHasValueSlot(h)));
        if (postfix == NULL || trimmed == NULL) {
            rax_free(postfix);
            rax_free(trimmed);
            errno = ENOMEM;
            return 0;
        }
        raxNode *oldchild = raxGetChild(h, 0);

        raxInitChainNode(postfix, h->data + j, postfixlen, oldchild);
        raxSetData(postfix, data);

        raxInitChainNode(trimmed, h->data, trimmedlen, postfix);
        raxCopyKey(trimmed, h);

        raxLink(parentlink, trimmed);
        rax_free(h);
        rax->numnodes++;
        rax->numele++;
        return 1;
    }

    // Add the bytes still missing below h.
    while (i < len) {
        raxNode *child, *grown;
        if (h->size == 0 && len - i > 1) {
            size_t comprsize = len - i;
            if (comprsize > RAX_NODE_MAX_SIZE) comprsize = RAX_NODE_MAX_SIZE;
            grown = raxCompressNode(h, s + i, comprsize, &child);
            if (grown == NULL) goto oom;
            h = grown;
            raxLink(parentlink, h);
            parentlink = raxChildSlot(h, 0);
            i += comprsize;
        } else {
            raxNode **new_parentlink;
            grown = raxAddChild(h, s[i], &child, &new_parentlink);
            if (grown == NULL) goto oom;
            h = grown;
            raxLink(parentlink, h);
            parentlink = new_parentlink;
            i++;
        }
        rax->numnodes++;
        added++;
        h = child;
    }
    {
        raxNode *grown = raxReallocForData(h, data);
        if (grown == NULL) goto oom;
        h = grown;
        if (!h->iskey) rax->numele++;
        raxSetData(h, data);
        raxLink(parentlink, h);
        return 1;
    }

oom:
    // When nodes were added, h is the childless node at the end of the
    // partial path: make it a key so that removing it frees the partial path
    // again. Without added nodes h is a node that was there before (maybe an
    // existing key) and must be left alone.
    if (added && h->size == 0) {
        h->isnull = 1;
        h->iskey = 1;
        rax->numele++;
        int removed = raxRemove(rax, s, i, NULL);
        serverAssert(removed != 0);
    }
    errno = ENOMEM;
    return 0;
}

int raxInsert(rax *rax, unsigned char *s, size_t len, void *data, void **old) {
    return raxGenericInsert(rax, s, len, data, old, 1);
}

int raxTryInsert(rax *rax, unsigned char *s, size_t len, void *data, void **old) {
    return raxGenericInsert(rax, s, len, data, old, 0);
}

void *raxFind(rax *rax, unsigned char *s, size_t len) {
    raxNode *h;
    size_t j = 0;
    size_t i = raxLowWalk(rax, s, len, &h, NULL, &j, NULL);
    if (i != len || (h->iscompr && j != 0) || !h->iskey) return raxNotFound;
    return raxGetData(h);
}

// Link that points to child: a slot of parent, or the head pointer.
static raxNode **raxFindParentLink(rax *rax, raxNode *parent, raxNode *child) {
    if (parent == NULL) return &rax->head;
    size_t children = raxChildCount(parent);
    for (size_t k = 0; k < children; k++) {
        if (raxGetChild(parent, k) == child) return raxChildSlot(parent, k);
    }
    serverAssert(0 && "child not found in its parent");
    return NULL;
}

// Parent of target on the path of key s, found by walking from the head.
// Used when the walk stack could not hold the whole path.
static raxNode *raxParentOnPath(rax *rax, unsigned char *s, size_t len, raxNode *target) {
    raxNode *h = rax->head, *parent = NULL;
    size_t i = 0;
    while (h != target) {
        serverAssert(h->size && i < len);
        parent = h;
        if (h->iscompr) {
            i += h->size;
            h = raxGetChild(h, 0);
        } else {
            size_t k = 0;
            while (k < h->size && h->data[k] != s[i]) k++;
            serverAssert(k < h->size);
            i++;
            h = raxGetChild(h, k);
        }
    }
    return parent;
}

// Parent of the node just left: popped from the walk stack, or found again
// from the head when the stack is incomplete.
static raxNode *raxPopParent(rax *rax, raxStack *ts, unsigned char *s, size_t len, raxNode *child) {
    if (!ts->oom) return (raxNode *)raxStackPop(ts);
    return raxParentOnPath(rax, s, len, child);
}

// Removes child from parent. A compressed parent becomes a childless normal
// node; a normal parent loses the edge byte and pointer and is shrunk.
// Returns the possibly moved parent.
static raxNode *raxRemoveChild(raxNode *parent, raxNode *child) {
    int hasvalue = raxHasValueSlot(parent);
    void *value = raxGetData(parent);

    if (parent->iscompr) {
        parent->iscompr = 0;
        parent->size = 0;
        memset(parent->data, 0, raxPadding(0));
        if (hasvalue) memcpy(raxValueSlot(parent), &value, sizeof(value));
        return parent;
    }

    size_t oldsize = parent->size, k = 0;
    while (k < oldsize && raxGetChild(parent, k) != child) k++;
    serverAssert(k < oldsize);

    // Compact in place: the new layout is no longer than the old one and
    // every field moves towards the start, so copy through locals.
    unsigned char edges[256];
    raxNode *children[256];
    serverAssert(oldsize <= 256); // one edge per byte value
    memcpy(edges, parent->data, oldsize);
    memcpy(children, raxChildSlot(parent, 0), sizeof(raxNode *) * oldsize);
    memmove(edges + k, edges + k + 1, oldsize - k - 1);
    memmove(children + k, children + k + 1, sizeof(raxNode *) * (oldsize - k - 1));

    size_t newsize = oldsize - 1;
    parent->size = (uint32_t)newsize;
    memcpy(parent->data, edges, newsize);
    memset(parent->data + newsize, 0, raxPadding(newsize));
    memcpy(raxChildSlot(parent, 0), children, sizeof(raxNode *) * newsize);
    if (hasvalue) memcpy(raxValueSlot(parent), &value, sizeof(value));

    raxNode *shrunk = (raxNode *)rax_realloc(parent, raxNodeCurrentLength(parent));
    return shrunk ? shrunk : parent; // a failed shrink keeps the old block
}

int raxRemove(rax *rax, unsigned char *s, size_t len, void **old) {
    raxNode *h;
    raxStack ts;
    size_t j = 0;

    raxStackInit(&ts);
    size_t i = raxLowWalk(rax, s, len, &h, NULL, &j, &ts);
    if (i != len || (h->iscompr && j != 0) || !h->iskey) {
        raxStackFree(&ts);
        return 0;
    }
    if (old) *old = raxGetData(h);
    h->iskey = 0;
    rax->numele--;

    int trycompress = 0;
    if (h->size == 0) {
        // Free the childless node and every parent that only existed to
        // lead to it.
        raxNode *child = NULL;
        while (h != rax->head) {
            child = h;
            h = raxPopParent(rax, &ts, s, len, child);
            rax_free(child);
            rax->numnodes--;
            if (h->iskey || (!h->iscompr && h->size != 1)) break;
        }
        if (child) {
            raxNode *newh = raxRemoveChild(h, child);
            if (newh != h) {
                raxNode *grandparent =
                    ts.oom ? raxParentOnPath(rax, s, len, h) : (raxNode *)raxStackPeek(&ts);
                raxLink(raxFindParentLink(rax, grandparent, h), newh);
                h = newh;
            }
            if (h->size == 1 && h->iskey == 0) trycompress = 1;
        }
    } else if (raxChildCount(h) == 1) {
        trycompress = 1;
    }

    // Without the full path the chain cannot be found: leave it, the tree
    // is still correct.
    if (trycompress && ts.oom) trycompress = 0;

    if (trycompress) {
        // Climb to the highest node of the chain of non-key single-child
        // nodes that contains h.
        raxNode *parent;
        for (;;) {
            parent = (raxNode *)raxStackPop(&ts);
            if (!parent || parent->iskey || (!parent->iscompr && parent->size != 1)) break;
            h = parent;
        }
        raxNode *start = h;

        // Measure the chain downwards.
        size_t comprsize = h->size;
        int nodes = 1;
        while (h->size != 0) {
            h = raxGetChild(h, 0);
            if (h->iskey || (!h->iscompr && h->size != 1)) break;
            if (comprsize + h->size > RAX_NODE_MAX_SIZE) break;
            nodes++;
            comprsize += h->size;
        }

        if (nodes > 1) {
            raxNode *merged = (raxNode *)rax_malloc(raxNodeLength(comprsize, 1, 0));
            if (merged != NULL) {
                merged->iskey = 0;
                merged->isnull = 0;
                merged->iscompr = 1;
                merged->size = (uint32_t)comprsize;
                rax->numnodes++;

                size_t pos = 0;
                h = start;
                for (int k = 0; k < nodes; k++) {
                    raxNode *next = raxGetChild(h, 0);
                    memcpy(merged->data + pos, h->data, h->size);
                    pos += h->size;
                    rax_free(h);
                    rax->numnodes--;
                    h = next;
                }
                memset(merged->data + comprsize, 0, raxPadding(comprsize));
                raxSetChild(merged, 0, h);
                raxLink(raxFindParentLink(rax, parent, start), merged);
            }
        }
    }
    raxStackFree(&ts);
    return 1;
}

uint64_t raxSize(rax *rax) { return rax->numele; }

void raxFreeWithCallback(rax *rax, void (*free_callback)(void *)) {
    // Depth-first, children (from the last to the first) before their
    // parent, with an explicit stack of (node, children left) frames so that
    // deep trees cannot exhaust the call stack.
    struct Frame {
        raxNode *node;
        size_t left;
    };
    size_t cap = 64, depth = 0;
    Frame *frames = (Frame *)zmalloc(sizeof(Frame) * cap);
    frames[depth++] = {rax->head, raxChildCount(rax->head)};
    while (depth) {
        Frame *f = &frames[depth - 1];
        if (f->left) {
            raxNode *child = raxGetChild(f->node, --f->left);
            if (depth == cap) {
                cap *= 2;
                frames = (Frame *)zrealloc(frames, sizeof(Frame) * cap);
            }
            frames[depth++] = {child, raxChildCount(child)};
            continue;
        }
        raxNode *n = f->node;
        depth--;
        if (free_callback && raxHasValueSlot(n)) free_callback(raxGetData(n));
        rax_free(n);
        rax->numnodes--;
    }
    zfree(frames);
    serverAssert(rax->numnodes == 0);
    rax_free(rax);
}

void raxFree(rax *rax) { raxFreeWithCallback(rax, NULL); }

/* ---------------------------------------------------------------------------
 * Iterator
 * ------------------------------------------------------------------------- */

void raxStart(raxIterator *it, rax *rt) {
    it->flags = RAX_ITER_EOF;
    it->rt = rt;
    it->key_len = 0;
    it->key = it->key_static_string;
    it->key_max = RAX_ITER_STATIC_LEN;
    it->data = NULL;
    it->node = NULL;
    it->node_cb = NULL;
    raxStackInit(&it->stack);
}

// Appends len bytes to the iterator's key; 0 (errno ENOMEM) when the buffer
// cannot grow, the key then being unchanged.
static int raxIteratorAddChars(raxIterator *it, const unsigned char *s, size_t len) {
    if (len == 0) return 1;
    if (it->key_max < it->key_len + len) {
        size_t new_max = (it->key_len + len) * 2;
        unsigned char *grown;
        if (it->key == it->key_static_string) {
            grown = (unsigned char *)rax_malloc(new_max);
            if (grown) memcpy(grown, it->key_static_string, it->key_len);
        } else {
            grown = (unsigned char *)rax_realloc(it->key, new_max);
        }
        if (grown == NULL) {
            errno = ENOMEM;
            return 0;
        }
        it->key = grown;
        it->key_max = new_max;
    }
    memmove(it->key + it->key_len, s, len);
    it->key_len += len;
    return 1;
}

static inline void raxIteratorDelChars(raxIterator *it, size_t count) { it->key_len -= count; }

// Enters child slot k of the current node during a forward step, letting
// node_cb replace the child.
static inline void raxIteratorEnterChild(raxIterator *it, size_t k, int use_cb) {
    raxNode **slot = raxChildSlot(it->node, k);
    memcpy(&it->node, slot, sizeof(it->node));
    if (use_cb && it->node_cb && it->node_cb(&it->node)) memcpy(slot, &it->node, sizeof(it->node));
}

// Where a step started; restored when the step runs off the end.
struct raxStepOrigin {
    size_t key_len;
    size_t stack_items;
    raxNode *node;
};

// Common start of a step in either direction. Returns 0 when there is
// nothing to walk: at EOF, or right after a seek (which already put the
// iterator on the element to return). Otherwise records the origin.
static int raxIteratorStepStart(raxIterator *it, raxStepOrigin *orig) {
    if (it->flags & RAX_ITER_EOF) return 0;
    if (it->flags & RAX_ITER_JUST_SEEKED) {
        it->flags &= ~RAX_ITER_JUST_SEEKED;
        return 0;
    }
    orig->key_len = it->key_len;
    orig->stack_items = it->stack.items;
    orig->node = it->node;
    return 1;
}

// Common climb of a step: pops the parent off the stack (with *noup set the
// current node is kept instead and *noup cleared), then drops that node's
// edge bytes from the key; *prevchild receives the last key byte before the
// drop, the edge that led down. Returns 0 at the head: EOF is set and the
// iterator is put back where the step began.
static int raxIteratorClimb(raxIterator *it, int *noup, const raxStepOrigin *orig, unsigned char *prevchild) {
    if (!*noup && it->node == it->rt->head) {
        it->flags |= RAX_ITER_EOF;
        it->stack.items = orig->stack_items;
        it->key_len = orig->key_len;
        it->node = orig->node;
        return 0;
    }
    *prevchild = it->key[it->key_len - 1];
    if (!*noup)
        it->node = (raxNode *)raxStackPop(&it->stack);
    else
        *noup = 0;
    raxIteratorDelChars(it, it->node->iscompr ? it->node->size : 1);
    return 1;
}

// One step forward in key order. With noup the current node's subtree is
// skipped (the seek has put the key of a position inside it). Returns 1 (also
// when the end is reached: EOF set, state kept) or 0 on out of memory.
static int raxIteratorNextStep(raxIterator *it, int noup) {
    raxStepOrigin orig;
    if (!raxIteratorStepStart(it, &orig)) return 1;

    for (;;) {
        size_t children = raxChildCount(it->node);
        if (!noup && children) {
            // Down to the first child.
            if (!raxStackPush(&it->stack, it->node)) return 0;
            if (!raxIteratorAddChars(it, it->node->data, it->node->iscompr ? it->node->size : 1)) return 0;
            raxIteratorEnterChild(it, 0, 1);
            if (it->node->iskey) {
                it->data = raxGetData(it->node);
                return 1;
            }
            continue;
        }
        // Up until a parent has a next sibling edge.
        for (;;) {
            int old_noup = noup;
            unsigned char prevchild;
            if (!raxIteratorClimb(it, &noup, &orig, &prevchild)) return 1;

            if (!it->node->iscompr && it->node->size > (old_noup ? 0u : 1u)) {
                size_t k = 0;
                while (k < it->node->size && it->node->data[k] <= prevchild) k++;
                if (k < it->node->size) {
                    if (!raxIteratorAddChars(it, it->node->data + k, 1)) return 0;
                    if (!raxStackPush(&it->stack, it->node)) return 0;
                    raxIteratorEnterChild(it, k, 1);
                    if (it->node->iskey) {
                        it->data = raxGetData(it->node);
                        return 1;
                    }
                    break; // descend from this child
                }
            }
        }
    }
}

// Descends from the current node to the greatest key below it.
static int raxSeekGreatest(raxIterator *it) {
    while (it->node->size) {
        size_t last;
        if (it->node->iscompr) {
            if (!raxIteratorAddChars(it, it->node->data, it->node->size)) return 0;
            last = 0;
        } else {
            last = it->node->size - 1;
            if (!raxIteratorAddChars(it, it->node->data + last, 1)) return 0;
        }
        if (!raxStackPush(&it->stack, it->node)) return 0;
        raxIteratorEnterChild(it, last, 0);
    }
    return 1;
}

// One step backwards; as raxIteratorNextStep.
static int raxIteratorPrevStep(raxIterator *it, int noup) {
    raxStepOrigin orig;
    if (!raxIteratorStepStart(it, &orig)) return 1;

    for (;;) {
        int old_noup = noup;
        unsigned char prevchild;
        if (!raxIteratorClimb(it, &noup, &orig, &prevchild)) return 1;

        if (!it->node->iscompr && it->node->size > (old_noup ? 0u : 1u)) {
            size_t k = it->node->size;
            while (k > 0 && it->node->data[k - 1] >= prevchild) k--;
            if (k > 0) {
                k--;
                if (!raxIteratorAddChars(it, it->node->data + k, 1)) return 0;
                if (!raxStackPush(&it->stack, it->node)) return 0;
                raxIteratorEnterChild(it, k, 0);
                if (!raxSeekGreatest(it)) return 0;
            }
        }
        if (it->node->iskey) {
            it->data = raxGetData(it->node);
            return 1;
        }
    }
}

int raxSeek(raxIterator *it, const char *op, unsigned char *ele, size_t len) {
    int eq = 0, lt = 0, gt = 0, first = 0, last = 0;

    it->stack.items = 0;
    it->stack.oom = 0; // only a failure of this seek counts
    it->flags |= RAX_ITER_JUST_SEEKED;
    it->flags &= ~RAX_ITER_EOF;
    it->key_len = 0;
    it->node = NULL;

    if (op[0] == '>') {
        gt = 1;
        if (op[1] == '=') eq = 1;
    } else if (op[0] == '<') {
        lt = 1;
        if (op[1] == '=') eq = 1;
    } else if (op[0] == '=') {
        eq = 1;
    } else if (op[0] == '^') {
        first = 1;
    } else if (op[0] == '$') {
        last = 1;
    } else {
        errno = 0;
        return 0;
    }

    if (it->rt->numele == 0) {
        it->flags |= RAX_ITER_EOF;
        return 1;
    }

    if (first) return raxSeek(it, ">=", NULL, 0);

    if (last) {
        it->node = it->rt->head;
        if (!raxSeekGreatest(it)) return 0;
        serverAssert(it->node->iskey);
        it->data = raxGetData(it->node);
        return 1;
    }

    size_t splitpos = 0;
    size_t i = raxLowWalk(it->rt, ele, len, &it->node, NULL, &splitpos, &it->stack);
    if (it->stack.oom) return 0;

    if (eq && i == len && (!it->node->iscompr || splitpos == 0) && it->node->iskey) {
        // Exact match.
        if (!raxIteratorAddChars(it, ele, len)) return 0;
        it->data = raxGetData(it->node);
        return 1;
    }
    if (!lt && !gt) {
        it->flags |= RAX_ITER_EOF;
        return 1;
    }

    // Rebuild the key of the stop node from the path.
    if (!raxStackPush(&it->stack, it->node)) return 0;
    for (size_t k = 1; k < it->stack.items; k++) {
        raxNode *parent = (raxNode *)it->stack.stack[k - 1];
        raxNode *child = (raxNode *)it->stack.stack[k];
        if (parent->iscompr) {
            if (!raxIteratorAddChars(it, parent->data, parent->size)) return 0;
        } else {
            size_t e = 0;
            while (e < parent->size && raxGetChild(parent, e) != child) e++;
            serverAssert(e < parent->size);
            if (!raxIteratorAddChars(it, parent->data + e, 1)) return 0;
        }
    }
    raxStackPop(&it->stack);

    if (i == len) {
        // The whole key matched up to (or into) the stop node.
        it->flags &= ~RAX_ITER_JUST_SEEKED;
        if (it->node->iscompr && it->node->iskey && splitpos && lt) {
            // The stop node's own key is a prefix of the sought key.
            it->data = raxGetData(it->node);
        } else {
            if (gt && !raxIteratorNextStep(it, 0)) return 0;
            if (lt && !raxIteratorPrevStep(it, 0)) return 0;
        }
        it->flags |= RAX_ITER_JUST_SEEKED;
    } else if (it->node->iscompr) {
        // Mismatch inside a compressed node: its whole subtree is either
        // above or below the sought key.
        unsigned char nodechar = it->node->data[splitpos];
        unsigned char keychar = ele[i];
        it->flags &= ~RAX_ITER_JUST_SEEKED;
        if (gt) {
            if (nodechar > keychar) {
                if (!raxIteratorNextStep(it, 0)) return 0;
            } else {
                if (!raxIteratorAddChars(it, it->node->data, it->node->size)) return 0;
                if (!raxIteratorNextStep(it, 1)) return 0;
            }
        }
        if (lt) {
            if (nodechar < keychar) {
                if (!raxSeekGreatest(it)) return 0;
                it->data = raxGetData(it->node);
            } else {
                if (!raxIteratorAddChars(it, it->node->data, it->node->size)) return 0;
                if (!raxIteratorPrevStep(it, 1)) return 0;
            }
        }
        it->flags |= RAX_ITER_JUST_SEEKED;
    } else {
        // Mismatch in a normal node: look for the nearest sibling edge.
        if (!raxIteratorAddChars(it, ele + i, 1)) return 0;
        it->flags &= ~RAX_ITER_JUST_SEEKED;
        if (lt && !raxIteratorPrevStep(it, 1)) return 0;
        if (gt && !raxIteratorNextStep(it, 1)) return 0;
        it->flags |= RAX_ITER_JUST_SEEKED;
    }
    return 1;
}

// The caller's view of a step (stepped: the step's own result): 1 on an
// element; 0 with errno ENOMEM when memory ran out, 0 with errno 0 at the end.
static int raxStepOutcome(raxIterator *it, int stepped) {
    if (!stepped) {
        errno = ENOMEM;
        return 0;
    }
    if (it->flags & RAX_ITER_EOF) {
        errno = 0;
        return 0;
    }
    return 1;
}

int raxNext(raxIterator *it) { return raxStepOutcome(it, raxIteratorNextStep(it, 0)); }

int raxPrev(raxIterator *it) { return raxStepOutcome(it, raxIteratorPrevStep(it, 0)); }

int raxRandomWalk(raxIterator *it, size_t steps) {
    if (it->rt->numele == 0) {
        it->flags |= RAX_ITER_EOF;
        return 0;
    }

    if (steps == 0) {
        size_t fle = 1 + (size_t)floor(log((double)it->rt->numele));
        fle *= 2;
        steps = 1 + (size_t)rand() % fle;
    }

    // Without a current position (never seeked, or at the end, where the
    // key need not match the node) start from the head.
    if (it->node == NULL || (it->flags & RAX_ITER_EOF)) {
        it->node = it->rt->head;
        it->stack.items = 0;
        it->key_len = 0;
        it->flags &= ~RAX_ITER_EOF;
    }

    raxNode *n = it->node;
    while (steps > 0 || !n->iskey) {
        size_t numchildren = raxChildCount(n);
        // The head cannot go up; a head without children is then the only
        // key (the empty one) and the walk cannot move.
        size_t choices = numchildren + (n == it->rt->head ? 0 : 1);
        if (choices == 0) break;
        size_t r = (size_t)rand() % choices;

        if (r == numchildren) {
            n = (raxNode *)raxStackPop(&it->stack);
            raxIteratorDelChars(it, n->iscompr ? n->size : 1);
        } else {
            if (n->iscompr) {
                if (!raxIteratorAddChars(it, n->data, n->size)) return 0;
            } else {
                if (!raxIteratorAddChars(it, n->data + r, 1)) return 0;
            }
            if (!raxStackPush(&it->stack, n)) return 0;
            n = raxGetChild(n, r);
        }
        if (n->iskey) steps--;
    }
    it->node = n;
    it->data = raxGetData(n);
    return 1;
}

int raxCompare(raxIterator *iter, const char *op, unsigned char *key, size_t key_len) {
    int eq = 0, lt = 0, gt = 0;

    if (op[0] == '\0') return 0;
    if (op[0] == '=' || op[1] == '=') eq = 1;
    if (op[0] == '>') {
        gt = 1;
    } else if (op[0] == '<') {
        lt = 1;
    } else if (op[0] != '=' || op[1] != '=') {
        return 0; // only "==" starts with something else than '<' or '>'
    }

    size_t minlen = key_len < iter->key_len ? key_len : iter->key_len;
    int cmp = minlen ? memcmp(iter->key, key, minlen) : 0;

    if (lt == 0 && gt == 0) return cmp == 0 && key_len == iter->key_len;

    if (cmp == 0) {
        if (eq && key_len == iter->key_len) return 1;
        if (lt) return iter->key_len < key_len;
        if (gt) return iter->key_len > key_len;
        return 0;
    }
    return cmp > 0 ? gt : lt;
}

int raxEOF(raxIterator *it) { return it->flags & RAX_ITER_EOF; }

void raxStop(raxIterator *it) {
    if (it->key != it->key_static_string) rax_free(it->key);
    raxStackFree(&it->stack);
}
