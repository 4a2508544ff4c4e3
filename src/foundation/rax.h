#pragma once
// rax: an ordered map from binary-safe byte strings to untyped pointers,
// stored as a radix tree. Chains of single-child nodes are compressed into
// one node holding a string. Keys are kept in byte-wise lexicographic order,
// which raxIterator walks.
//
// A missing key is reported with the process-wide raxNotFound marker: NULL is
// a valid stored value. Broken internal invariants stop the process through
// the C library's assert().
//
// Node layout (one allocation):
//   OFFSET            SIZE        DESCRIPTION
//   0                 4           header: bit 0 iskey, bit 1 isnull,
//                                 bit 2 iscompr, bits 3..31 size
//   4                 size        normal node: first byte of each child's
//                                 edge, ascending; compressed node: the
//                                 string leading to its only child
//   4+size            pad         zeros so 4+size+pad is a multiple of 8
//   4+size+pad        8*children  child pointers (size of them for a normal
//                                 node, one for a compressed node)
//   ...               8           value pointer, only when iskey && !isnull

#include <cstddef>
#include <cstdint>

#define RAX_NODE_MAX_SIZE ((1 << 29) - 1)

typedef struct raxNode {
    uint32_t iskey : 1;   // the path to this node is a key
    uint32_t isnull : 1;  // the key's value is NULL: no value slot stored
    uint32_t iscompr : 1; // compressed node: data is a string, one child
    uint32_t size : 29;   // number of children, or compressed string length
    unsigned char data[];
} raxNode;

typedef struct rax {
    raxNode *head;
    uint64_t numele;   // number of keys
    uint64_t numnodes; // number of nodes; 1 for an empty tree
} rax;

// Node stack of a walk, shared with the iterator. The first
// RAX_STACK_STATIC_ITEMS entries live inside the record.
#define RAX_STACK_STATIC_ITEMS 32
typedef struct raxStack {
    void **stack;
    size_t items, maxitems;
    void *static_items[RAX_STACK_STATIC_ITEMS];
    int oom; // set when growing failed; the stack then misses entries
} raxStack;

// Called with the address of the node pointer whenever a forward iteration
// step enters a child. A non-zero result stores the (possibly replaced) node
// pointer back into the parent's child slot.
typedef int (*raxNodeCallback)(raxNode **noderef);

#define RAX_ITER_STATIC_LEN 128
#define RAX_ITER_JUST_SEEKED (1 << 0) // next step returns the seeked element
#define RAX_ITER_EOF (1 << 1)         // no current element

typedef struct raxIterator {
    int flags;
    rax *rt;
    unsigned char *key; // current key: key_static_string or a heap buffer
    void *data;         // current key's value
    size_t key_len;
    size_t key_max;
    unsigned char key_static_string[RAX_ITER_STATIC_LEN];
    raxNode *node;  // node of the current key
    raxStack stack; // path from the head to node's parent
    raxNodeCallback node_cb;
} raxIterator;

// Returned by raxFind for a missing key; distinct from NULL and any value.
extern void *raxNotFound;

// Allocation functions for nodes, trees and iterator buffers. Failures are
// handled (see raxInsert). They default to ztrymalloc, ztryrealloc and
// zfree; tests replace them to inject allocation failures.
extern void *(*rax_malloc)(size_t size);
extern void *(*rax_realloc)(void *ptr, size_t size);
extern void (*rax_free)(void *ptr);

// New empty tree; NULL when allocation fails.
rax *raxNew(void);

// Inserts s (len bytes) -> data, or overwrites the value of an existing key.
// 1 when the key is new. 0 when it existed (errno 0, *old gets the previous
// value when old is not NULL) or on out of memory (errno ENOMEM; the tree
// then holds the same keys and values as before).
int raxInsert(rax *rax, unsigned char *s, size_t len, void *data, void **old);

// As raxInsert, but an existing key keeps its value (still handed out).
int raxTryInsert(rax *rax, unsigned char *s, size_t len, void *data, void **old);

// 1 and *old (when not NULL) = the value when the key was removed; 0 when
// it was not present.
int raxRemove(rax *rax, unsigned char *s, size_t len, void **old);

// The value of the key (possibly NULL), or raxNotFound.
void *raxFind(rax *rax, unsigned char *s, size_t len);

// Number of keys.
uint64_t raxSize(rax *rax);

// Frees every node and the tree; values are the caller's.
void raxFree(rax *rax);

// As raxFree, calling free_callback on every stored non-NULL value first.
void raxFreeWithCallback(rax *rax, void (*free_callback)(void *));

// Iterator. raxStart leaves it at EOF; raxSeek positions it; raxStop must be
// called once it may have allocated. The tree must not change while an
// iterator is used, except through node_cb; a seek revalidates it.
void raxStart(raxIterator *it, rax *rt);

// Operators: "^" first key, "$" last key, "=", ">", ">=", "<", "<=".
// 1 on success (also when there is no such element: the iterator is then at
// EOF); 0 on an unknown operator (errno 0) or out of memory (errno ENOMEM).
int raxSeek(raxIterator *it, const char *op, unsigned char *ele, size_t len);

// 1 with key/data set to the next (previous) element; 0 at the end (errno 0)
// or on out of memory (errno ENOMEM).
int raxNext(raxIterator *it);
int raxPrev(raxIterator *it);

// Moves to a random key, walking `steps` keys (0 = choose). 1, or 0 on an
// empty tree (EOF set) or out of memory.
int raxRandomWalk(raxIterator *it, size_t steps);

// 1 when the current key compares with key as op ("==", ">", ">=", "<",
// "<=") says, else 0.
int raxCompare(raxIterator *iter, const char *op, unsigned char *key, size_t key_len);

// Non-zero when the iterator has no current element.
int raxEOF(raxIterator *it);

// Frees the iterator's heap key buffer and stack, if any.
void raxStop(raxIterator *it);
