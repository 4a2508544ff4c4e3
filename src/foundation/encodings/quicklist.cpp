// Quicklist: a doubly linked list of ziplist nodes with optional LZF
// compression of the inner nodes.
//
// Compressed node payload (quicklistLZF):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     sz: number of compressed bytes that follow (host order)
//   4       sz    LZF stream; decompresses to exactly node->sz bytes, the
//                 node's ziplist
#include "foundation/encodings/quicklist.h"

#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/zmalloc.h"

#include <cstring>

#if __has_include(<lzf.h>)
#include <lzf.h>
#else
#include <liblzf/lzf.h>
#endif

namespace {

// Byte limits per node for the negative fill factors -1..-5.
constexpr size_t optimization_level[] = {4096, 8192, 16384, 32768, 65536};
// Node size cap for positive fill factors.
constexpr size_t SIZE_SAFETY_LIMIT = 8192;
// Nodes smaller than this are never compressed.
constexpr unsigned int MIN_COMPRESS_BYTES = 48;
// Compression is kept only when it saves more than this many bytes.
constexpr unsigned int MIN_COMPRESS_IMPROVE = 8;

constexpr int FILL_MAX = (1 << 15) - 1;
constexpr int COMPRESS_MAX = (1 << 16) - 1;

constexpr long long ENTRY_INIT_LONGVAL = -123456789;
constexpr int ENTRY_INIT_OFFSET = 123456789;

void initEntry(quicklistEntry *e) {
    e->quicklist = nullptr;
    e->node = nullptr;
    e->zi = nullptr;
    e->value = nullptr;
    e->longval = ENTRY_INIT_LONGVAL;
    e->sz = 0;
    e->offset = ENTRY_INIT_OFFSET;
}

quicklistNode *quicklistCreateNode() {
    quicklistNode *node = (quicklistNode *)zmalloc(sizeof(*node));
    node->prev = node->next = nullptr;
    node->zl = nullptr;
    node->sz = 0;
    node->count = 0;
    node->encoding = QUICKLIST_NODE_ENCODING_RAW;
    node->container = QUICKLIST_NODE_CONTAINER_ZIPLIST;
    node->recompress = 0;
    node->extra = 0;
    return node;
}

inline void updateSz(quicklistNode *node) { node->sz = (unsigned int)ziplistBlobLen(node->zl); }

// A new, unlinked node holding just the value.
quicklistNode *quicklistNodeWithValue(unsigned char *value, size_t sz) {
    quicklistNode *node = quicklistCreateNode();
    node->zl = ziplistPush(ziplistNew(), value, (unsigned int)sz, ZIPLIST_HEAD);
    node->count = 1;
    updateSz(node);
    return node;
}

// ---- compression ----

// Compresses a raw node of at least MIN_COMPRESS_BYTES when that saves more
// than MIN_COMPRESS_IMPROVE bytes. Either way the node is no longer "in use".
bool quicklistCompressNode(quicklistNode *node) {
    if (node->encoding != QUICKLIST_NODE_ENCODING_RAW) return false;
    node->recompress = 0;
    if (node->sz < MIN_COMPRESS_BYTES) return false;
    quicklistLZF *lzf = (quicklistLZF *)zmalloc(sizeof(*lzf) + node->sz);
    lzf->sz = lzf_compress(node->zl, node->sz, lzf->compressed, node->sz);
    if (lzf->sz == 0 || lzf->sz + MIN_COMPRESS_IMPROVE >= node->sz) {
        zfree(lzf);
        return false;
    }
    lzf = (quicklistLZF *)zrealloc(lzf, sizeof(*lzf) + lzf->sz);
    zfree(node->zl);
    node->zl = (unsigned char *)lzf;
    node->encoding = QUICKLIST_NODE_ENCODING_LZF;
    return true;
}

// Turns a compressed node back into its ziplist. A stream that does not
// decompress to exactly the node's ziplist means the node is corrupt: going
// on would hand LZF bytes (or a partly written buffer) to the ziplist code.
void quicklistDecompressNode(quicklistNode *node) {
    if (node->encoding != QUICKLIST_NODE_ENCODING_LZF) return;
    quicklistLZF *lzf = (quicklistLZF *)node->zl;
    unsigned char *decompressed = (unsigned char *)zmalloc(node->sz);
    unsigned int got = lzf_decompress(lzf->compressed, lzf->sz, decompressed, node->sz);
    if (got != node->sz || !ziplistValidateIntegrity(decompressed, node->sz, 0, nullptr, nullptr)) {
        serverPanic("Corrupt quicklist node: %u compressed bytes decompressed to %u of the expected %u bytes "
                    "of a valid ziplist",
                    lzf->sz, got, node->sz);
    }
    zfree(lzf);
    node->zl = decompressed;
    node->encoding = QUICKLIST_NODE_ENCODING_RAW;
}

// Decompresses a node for a caller's operation; the node is compressed
// again when the operation ends (recompressOnly or the compression step).
void decompressForUse(quicklistNode *node) {
    if (node != nullptr && node->encoding == QUICKLIST_NODE_ENCODING_LZF) {
        quicklistDecompressNode(node);
        node->recompress = 1;
    }
}

void recompressOnly(quicklistNode *node) {
    if (node != nullptr && node->recompress) quicklistCompressNode(node);
}

// The compression step: keeps the `compress` nodes at each end raw and
// compresses node (when given and outside them) and the first node past the
// kept depth at each end.
void quicklistCompress(quicklist *ql, quicklistNode *node) {
    if (node != nullptr && node->recompress) {
        quicklistCompressNode(node);
        return;
    }
    if (ql->compress == 0 || ql->len < (unsigned long)ql->compress * 2) return;

    quicklistNode *forward = ql->head, *reverse = ql->tail;
    bool inDepth = false;
    for (unsigned int depth = 0; depth < ql->compress; depth++) {
        quicklistDecompressNode(forward);
        quicklistDecompressNode(reverse);
        if (forward == node || reverse == node) inDepth = true;
        // The walks met: every node is within the depth.
        if (forward == reverse || forward->next == reverse) return;
        forward = forward->next;
        reverse = reverse->prev;
    }
    if (!inDepth && node != nullptr) quicklistCompressNode(node);
    quicklistCompressNode(forward);
    quicklistCompressNode(reverse);
}

// End nodes are kept raw by the compression step; this guards the direct
// ziplist accesses at the ends against a node left compressed anyway.
inline void ensureRaw(quicklistNode *node) {
    if (node != nullptr) quicklistDecompressNode(node);
}

// ---- linking ----

void insertNode(quicklist *ql, quicklistNode *old_node, quicklistNode *new_node, bool after) {
    if (after) {
        new_node->prev = old_node;
        if (old_node != nullptr) {
            new_node->next = old_node->next;
            if (old_node->next != nullptr) old_node->next->prev = new_node;
            old_node->next = new_node;
        }
        if (ql->tail == old_node) ql->tail = new_node;
    } else {
        new_node->next = old_node;
        if (old_node != nullptr) {
            new_node->prev = old_node->prev;
            if (old_node->prev != nullptr) old_node->prev->next = new_node;
            old_node->prev = new_node;
        }
        if (ql->head == old_node) ql->head = new_node;
    }
    if (ql->len == 0) ql->head = ql->tail = new_node;
    ql->len++;
    if (old_node != nullptr) quicklistCompress(ql, old_node);
}

void bookmarkDeleteAt(quicklist *ql, unsigned int index) {
    zfree(ql->bookmarks[index].name);
    memmove(&ql->bookmarks[index], &ql->bookmarks[index + 1],
            (ql->bookmark_count - index - 1) * sizeof(quicklistBookmark));
    ql->bookmark_count--;
}

// Unlinks and frees a node; bookmarks on it move to the next node (or go
// when there is none).
void quicklistDelNode(quicklist *ql, quicklistNode *node) {
    for (unsigned int i = 0; i < ql->bookmark_count;) {
        if (ql->bookmarks[i].node == node) {
            if (node->next != nullptr) {
                ql->bookmarks[i].node = node->next;
            } else {
                bookmarkDeleteAt(ql, i);
                continue;
            }
        }
        i++;
    }
    if (node->next != nullptr) node->next->prev = node->prev;
    if (node->prev != nullptr) node->prev->next = node->next;
    if (node == ql->tail) ql->tail = node->prev;
    if (node == ql->head) ql->head = node->next;
    ql->len--;
    ql->count -= node->count;
    quicklistCompress(ql, nullptr);
    zfree(node->zl);
    zfree(node);
}

// Deletes the entry at *p of node; returns true when the node went with it.
bool quicklistDelIndex(quicklist *ql, quicklistNode *node, unsigned char **p) {
    bool gone = false;
    node->zl = ziplistDelete(node->zl, p);
    node->count--;
    if (node->count == 0) {
        gone = true;
        quicklistDelNode(ql, node);
    } else {
        updateSz(node);
    }
    ql->count--;
    return gone;
}

// ---- room tests ----

bool sizeMeetsOptimizationRequirement(size_t sz, int fill) {
    if (fill >= 0) return false;
    size_t offset = (size_t)(-fill) - 1;
    if (offset >= sizeof(optimization_level) / sizeof(*optimization_level)) return false;
    return sz <= optimization_level[offset];
}

bool quicklistNodeAllowInsert(const quicklistNode *node, int fill, size_t sz) {
    if (node == nullptr) return false;
    // Estimated ziplist overhead of the new entry: prevlen plus encoding.
    size_t overhead = sz < 254 ? 1 : 5;
    if (sz < 64)
        overhead += 1;
    else if (sz < 16384)
        overhead += 2;
    else
        overhead += 5;
    size_t newSz = node->sz + sz + overhead;
    if (fill < 0) return sizeMeetsOptimizationRequirement(newSz, fill);
    if (newSz > SIZE_SAFETY_LIMIT) return false;
    return (int)node->count < fill;
}

bool quicklistNodeAllowMerge(const quicklistNode *a, const quicklistNode *b, int fill) {
    if (a == nullptr || b == nullptr) return false;
    size_t mergeSz = (size_t)a->sz + b->sz - (ZIPLIST_HEADER_SIZE + ZIPLIST_END_SIZE);
    if (fill < 0) return sizeMeetsOptimizationRequirement(mergeSz, fill);
    if (mergeSz > SIZE_SAFETY_LIMIT) return false;
    return (int)(a->count + b->count) <= fill;
}

// ---- split and merge ----

// Joins b's ziplist with a's; the node that loses its ziplist is deleted.
quicklistNode *quicklistZiplistMerge(quicklist *ql, quicklistNode *a, quicklistNode *b) {
    quicklistDecompressNode(a);
    quicklistDecompressNode(b);
    if (ziplistMerge(&a->zl, &b->zl) == nullptr) return nullptr;
    quicklistNode *keep, *nokeep;
    if (a->zl == nullptr) {
        nokeep = a;
        keep = b;
    } else {
        nokeep = b;
        keep = a;
    }
    keep->count = ziplistLen(keep->zl);
    updateSz(keep);
    nokeep->count = 0;
    quicklistDelNode(ql, nokeep);
    quicklistCompress(ql, keep);
    return keep;
}

void quicklistMergeNodes(quicklist *ql, quicklistNode *center) {
    int fill = ql->fill;
    quicklistNode *prev = center->prev, *next = center->next;
    quicklistNode *prev_prev = prev ? prev->prev : nullptr;
    quicklistNode *next_next = next ? next->next : nullptr;

    if (quicklistNodeAllowMerge(prev, prev_prev, fill)) quicklistZiplistMerge(ql, prev_prev, prev);
    if (quicklistNodeAllowMerge(next, next_next, fill)) quicklistZiplistMerge(ql, next, next_next);

    quicklistNode *target;
    if (quicklistNodeAllowMerge(center, center->prev, fill))
        target = quicklistZiplistMerge(ql, center->prev, center);
    else
        target = center;
    if (target != nullptr && quicklistNodeAllowMerge(target, target->next, fill))
        quicklistZiplistMerge(ql, target, target->next);
}

// Splits node at offset into two: with after, node keeps 0..offset and the
// returned node holds offset+1..end; without, node keeps offset..end and the
// returned node holds 0..offset-1. The returned node is not linked.
quicklistNode *quicklistSplitNode(quicklistNode *node, int offset, bool after) {
    size_t zlSz = node->sz;
    quicklistNode *new_node = quicklistCreateNode();
    new_node->zl = (unsigned char *)zmalloc(zlSz);
    memcpy(new_node->zl, node->zl, zlSz);

    int origStart = after ? offset + 1 : 0;
    int origExtent = after ? -1 : offset;
    int newStart = after ? 0 : offset;
    int newExtent = after ? offset + 1 : -1;

    node->zl = ziplistDeleteRange(node->zl, origStart, (unsigned int)origExtent);
    node->count = ziplistLen(node->zl);
    updateSz(node);
    new_node->zl = ziplistDeleteRange(new_node->zl, newStart, (unsigned int)newExtent);
    new_node->count = ziplistLen(new_node->zl);
    updateSz(new_node);
    return new_node;
}

// Pushes the value at one end (ZIPLIST_HEAD / ZIPLIST_TAIL) of node; a
// compressed node is decompressed for the push and compressed again after.
void nodePushValue(quicklistNode *node, unsigned char *value, size_t sz, int where) {
    decompressForUse(node);
    node->zl = ziplistPush(node->zl, value, (unsigned int)sz, where);
    node->count++;
    updateSz(node);
    recompressOnly(node);
}

// Inserts next to the entry (after or before it).
void quicklistInsertAt(quicklist *ql, quicklistEntry *entry, void *value, const size_t sz, bool after) {
    serverAssert(sz < UINT32_MAX);
    int fill = ql->fill;
    quicklistNode *node = entry->node;
    unsigned char *v = (unsigned char *)value;

    if (node == nullptr) {
        // An empty list: the value becomes the only node.
        insertNode(ql, nullptr, quicklistNodeWithValue(v, sz), after);
        ql->count++;
        return;
    }

    // Offsets counted from the node's end (backward lookups) are made
    // absolute so that the boundary tests see the real position.
    long offset = entry->offset;
    if (offset < 0) offset += node->count;

    // atTail / atHead: inserting after the node's last / before its first entry.
    bool full = !quicklistNodeAllowInsert(node, fill, sz);
    bool atTail = false, atHead = false, fullNext = false, fullPrev = false;
    if (after && offset == (long)node->count - 1) {
        atTail = true;
        fullNext = !quicklistNodeAllowInsert(node->next, fill, sz);
    }
    if (!after && offset == 0) {
        atHead = true;
        fullPrev = !quicklistNodeAllowInsert(node->prev, fill, sz);
    }

    if (!full) {
        // Inserting after the node's last entry is appending to it.
        decompressForUse(node);
        unsigned char *at = after ? ziplistNext(node->zl, entry->zi) : entry->zi;
        if (at == nullptr)
            node->zl = ziplistPush(node->zl, v, (unsigned int)sz, ZIPLIST_TAIL);
        else
            node->zl = ziplistInsert(node->zl, at, v, (unsigned int)sz);
        node->count++;
        updateSz(node);
        recompressOnly(node);
    } else if (atTail && node->next && !fullNext) {
        // The neighbour takes the value; the entry's node, decompressed by
        // whoever found the entry, is compressed again.
        nodePushValue(node->next, v, sz, ZIPLIST_HEAD);
        recompressOnly(node);
    } else if (atHead && node->prev && !fullPrev) {
        nodePushValue(node->prev, v, sz, ZIPLIST_TAIL);
        recompressOnly(node);
    } else if ((atTail && node->next) || (atHead && node->prev)) {
        insertNode(ql, node, quicklistNodeWithValue(v, sz), after);
    } else {
        // Full, and no neighbour can take the value: split the node here.
        decompressForUse(node);
        quicklistNode *n = quicklistSplitNode(node, (int)offset, after);
        nodePushValue(n, v, sz, after ? ZIPLIST_HEAD : ZIPLIST_TAIL);
        insertNode(ql, node, n, after);
        quicklistMergeNodes(ql, node);
    }
    ql->count++;
}

void *copySaver(unsigned char *data, unsigned int sz) {
    unsigned char *vstr = nullptr;
    if (data != nullptr) {
        vstr = (unsigned char *)zmalloc(sz);
        memcpy(vstr, data, sz);
    }
    return vstr;
}

quicklistBookmark *bookmarkFindByName(quicklist *ql, const char *name) {
    for (unsigned int i = 0; i < ql->bookmark_count; i++)
        if (strcmp(ql->bookmarks[i].name, name) == 0) return &ql->bookmarks[i];
    return nullptr;
}

// Adds the value at the head (atHead) or the tail: into the end node when it
// has room, else in a new end node. 1 when a node was created.
int quicklistPushAtEnd(quicklist *ql, void *value, size_t sz, bool atHead) {
    serverAssert(sz < UINT32_MAX);
    unsigned char *v = (unsigned char *)value;
    quicklistNode *end = atHead ? ql->head : ql->tail;
    ql->count++;
    if (quicklistNodeAllowInsert(end, ql->fill, sz)) {
        ensureRaw(end);
        end->zl = ziplistPush(end->zl, v, (unsigned int)sz, atHead ? ZIPLIST_HEAD : ZIPLIST_TAIL);
        end->count++;
        updateSz(end);
        return 0;
    }
    insertNode(ql, end, quicklistNodeWithValue(v, sz), !atHead);
    return 1;
}

} // namespace

quicklist *quicklistCreate(void) {
    quicklist *ql = (quicklist *)zmalloc(sizeof(*ql));
    ql->head = ql->tail = nullptr;
    ql->len = 0;
    ql->count = 0;
    ql->compress = 0;
    ql->fill = -2;
    ql->bookmark_count = 0;
    return ql;
}

void quicklistSetCompressDepth(quicklist *ql, int compress) {
    if (compress > COMPRESS_MAX)
        compress = COMPRESS_MAX;
    else if (compress < 0)
        compress = 0;
    ql->compress = (unsigned int)compress;
}

void quicklistSetFill(quicklist *ql, int fill) {
    if (fill > FILL_MAX)
        fill = FILL_MAX;
    else if (fill < -5)
        fill = -5;
    ql->fill = fill;
}

void quicklistSetOptions(quicklist *ql, int fill, int depth) {
    quicklistSetFill(ql, fill);
    quicklistSetCompressDepth(ql, depth);
}

quicklist *quicklistNew(int fill, int compress) {
    quicklist *ql = quicklistCreate();
    quicklistSetOptions(ql, fill, compress);
    return ql;
}

unsigned long quicklistCount(const quicklist *ql) { return ql->count; }

void quicklistRelease(quicklist *ql) {
    quicklistNode *current = ql->head;
    while (current != nullptr) {
        quicklistNode *next = current->next;
        zfree(current->zl);
        zfree(current);
        current = next;
    }
    quicklistBookmarksClear(ql);
    zfree(ql);
}

int quicklistPushHead(quicklist *ql, void *value, size_t sz) {
    return quicklistPushAtEnd(ql, value, sz, true);
}

int quicklistPushTail(quicklist *ql, void *value, size_t sz) {
    return quicklistPushAtEnd(ql, value, sz, false);
}

void quicklistPush(quicklist *ql, void *value, const size_t sz, int where) {
    if (where == QUICKLIST_HEAD)
        quicklistPushHead(ql, value, sz);
    else if (where == QUICKLIST_TAIL)
        quicklistPushTail(ql, value, sz);
}

void quicklistAppendZiplist(quicklist *ql, unsigned char *zl) {
    unsigned int count = ziplistLen(zl);
    if (count > UINT16_MAX) {
        // More entries than a node can count: take them one by one instead.
        quicklistAppendValuesFromZiplist(ql, zl);
        return;
    }
    quicklistNode *node = quicklistCreateNode();
    node->zl = zl;
    node->count = count;
    updateSz(node);
    insertNode(ql, ql->tail, node, true);
    ql->count += node->count;
}

quicklist *quicklistAppendValuesFromZiplist(quicklist *ql, unsigned char *zl) {
    unsigned char *value;
    unsigned int sz;
    long long longval;
    char longstr[32] = {0};
    unsigned char *p = ziplistIndex(zl, 0);
    while (ziplistGet(p, &value, &sz, &longval)) {
        if (value == nullptr) {
            sz = (unsigned int)ll2string(longstr, sizeof(longstr), longval);
            value = (unsigned char *)longstr;
        }
        quicklistPushTail(ql, value, sz);
        p = ziplistNext(zl, p);
    }
    zfree(zl);
    return ql;
}

quicklist *quicklistCreateFromZiplist(int fill, int compress, unsigned char *zl) {
    return quicklistAppendValuesFromZiplist(quicklistNew(fill, compress), zl);
}

void quicklistInsertBefore(quicklist *ql, quicklistEntry *entry, void *value, const size_t sz) {
    quicklistInsertAt(ql, entry, value, sz, false);
}

void quicklistInsertAfter(quicklist *ql, quicklistEntry *entry, void *value, const size_t sz) {
    quicklistInsertAt(ql, entry, value, sz, true);
}

void quicklistDelEntry(quicklistIter *iter, quicklistEntry *entry) {
    quicklistNode *prev = entry->node->prev;
    quicklistNode *next = entry->node->next;
    bool gone = quicklistDelIndex((quicklist *)entry->quicklist, entry->node, &entry->zi);
    iter->zi = nullptr;
    if (gone) {
        if (iter->direction == AL_START_HEAD) {
            iter->current = next;
            iter->offset = 0;
        } else if (iter->direction == AL_START_TAIL) {
            iter->current = prev;
            iter->offset = -1;
        }
    }
    // Otherwise the offset stays: repositioning at it finds the entry that
    // followed the deleted one.
}

int quicklistReplaceAtIndex(quicklist *ql, long index, void *data, int sz) {
    quicklistEntry entry;
    if (!quicklistIndex(ql, index, &entry)) return 0;
    entry.node->zl = ziplistReplace(entry.node->zl, entry.zi, (unsigned char *)data, (unsigned int)sz);
    updateSz(entry.node);
    quicklistCompress(ql, entry.node);
    return 1;
}

int quicklistDelRange(quicklist *ql, const long start, const long count) {
    if (count <= 0) return 0;
    unsigned long extent = (unsigned long)count;
    if (start >= 0) {
        if ((unsigned long)start >= ql->count) return 0;
        if (extent > ql->count - (unsigned long)start) extent = ql->count - (unsigned long)start;
    } else {
        unsigned long back = 0UL - (unsigned long)start;
        if (extent > back) extent = back;
    }

    quicklistEntry entry;
    if (!quicklistIndex(ql, start, &entry)) return 0;
    quicklistNode *node = entry.node;
    while (extent > 0 && node != nullptr) {
        quicklistNode *next = node->next;
        unsigned long del;
        bool wholeNode = false;
        if (entry.offset == 0 && extent >= node->count) {
            wholeNode = true;
            del = node->count;
        } else if (entry.offset >= 0 && extent + entry.offset >= node->count) {
            del = node->count - entry.offset;
        } else if (entry.offset < 0) {
            del = (unsigned long)(-(long)entry.offset);
            if (del > extent) del = extent;
        } else {
            del = extent;
        }

        if (wholeNode) {
            quicklistDelNode(ql, node);
        } else {
            decompressForUse(node);
            node->zl = ziplistDeleteRange(node->zl, entry.offset, (unsigned int)del);
            updateSz(node);
            node->count -= del;
            ql->count -= del;
            if (node->count == 0)
                quicklistDelNode(ql, node);
            else
                recompressOnly(node);
        }
        extent -= del;
        node = next;
        entry.offset = 0;
    }
    return 1;
}

quicklistIter *quicklistGetIterator(const quicklist *ql, int direction) {
    quicklistIter *iter = (quicklistIter *)zmalloc(sizeof(*iter));
    if (direction == AL_START_HEAD) {
        iter->current = ql->head;
        iter->offset = 0;
    } else {
        iter->current = ql->tail;
        iter->offset = -1;
    }
    iter->direction = direction;
    iter->quicklist = ql;
    iter->zi = nullptr;
    return iter;
}

quicklistIter *quicklistGetIteratorAtIdx(const quicklist *ql, int direction, const long long idx) {
    quicklistEntry entry;
    if (!quicklistIndex(ql, idx, &entry)) return nullptr;
    quicklistIter *iter = quicklistGetIterator(ql, direction);
    iter->zi = nullptr;
    iter->current = entry.node;
    iter->offset = entry.offset;
    return iter;
}

// True when a walk that just ran out of entries in iter's node did so where
// the node's count says its entries end. The offset then is one past the
// last entry: count (or 0, for a walk that began at a negative offset) in
// direction head to tail; -count - 1 (or -1, for a walk that began at a
// non-negative offset) from tail to head. stepped: the walk left the node by
// stepping past its end rather than by positioning at an offset with no
// entry, which only happens after the node's end entry was deleted.
static bool walkEndMatchesCount(const quicklistIter *iter, bool stepped) {
    long count = (long)iter->current->count;
    if (iter->direction == AL_START_HEAD) return iter->offset == count || (stepped && iter->offset == 0);
    return iter->offset == -count - 1 || (stepped && iter->offset == -1);
}

int quicklistNext(quicklistIter *iter, quicklistEntry *entry) {
    initEntry(entry);
    for (;;) {
        if (iter->current == nullptr) return 0;
        entry->quicklist = iter->quicklist;
        entry->node = iter->current;
        bool stepped = iter->zi != nullptr;
        if (!stepped) {
            decompressForUse(iter->current);
            iter->zi = ziplistIndex(iter->current->zl, (int)iter->offset);
        } else if (iter->direction == AL_START_HEAD) {
            iter->zi = ziplistNext(iter->current->zl, iter->zi);
            iter->offset++;
        } else {
            iter->zi = ziplistPrev(iter->current->zl, iter->zi);
            iter->offset--;
        }
        entry->zi = iter->zi;
        entry->offset = (int)iter->offset;
        if (iter->zi != nullptr) {
            ziplistGet(entry->zi, &entry->value, &entry->sz, &entry->longval);
            return 1;
        }
        // A node whose count disagrees with its ziplist (a blob loaded with
        // a wrong header count) would let callers that sized a reply or an
        // array from the list's count walk past it.
        if (!walkEndMatchesCount(iter, stepped)) serverAssert(0);
        // This node is done: compress it again as needed and move on.
        quicklistCompress((quicklist *)iter->quicklist, iter->current);
        if (iter->direction == AL_START_HEAD) {
            iter->current = iter->current->next;
            iter->offset = 0;
        } else {
            iter->current = iter->current->prev;
            iter->offset = -1;
        }
        iter->zi = nullptr;
    }
}

void quicklistReleaseIterator(quicklistIter *iter) {
    if (iter->current != nullptr) quicklistCompress((quicklist *)iter->quicklist, iter->current);
    zfree(iter);
}

quicklist *quicklistDup(quicklist *orig) {
    quicklist *copy = quicklistNew(orig->fill, orig->compress);
    // The original's layout already satisfies the options, so nodes are
    // linked as they are, without running the compression step.
    for (quicklistNode *current = orig->head; current != nullptr; current = current->next) {
        quicklistNode *node = quicklistCreateNode();
        if (current->encoding == QUICKLIST_NODE_ENCODING_LZF) {
            quicklistLZF *lzf = (quicklistLZF *)current->zl;
            size_t lzfSz = sizeof(*lzf) + lzf->sz;
            node->zl = (unsigned char *)zmalloc(lzfSz);
            memcpy(node->zl, current->zl, lzfSz);
        } else {
            node->zl = (unsigned char *)zmalloc(current->sz);
            memcpy(node->zl, current->zl, current->sz);
        }
        node->count = current->count;
        node->sz = current->sz;
        node->encoding = current->encoding;
        node->prev = copy->tail;
        if (copy->tail != nullptr)
            copy->tail->next = node;
        else
            copy->head = node;
        copy->tail = node;
        copy->len++;
        copy->count += node->count;
    }
    return copy;
}

int quicklistIndex(const quicklist *ql, const long long idx, quicklistEntry *entry) {
    bool forward = idx >= 0;
    unsigned long long index = forward ? (unsigned long long)idx : 0ULL - (unsigned long long)idx - 1;
    initEntry(entry);
    entry->quicklist = ql;
    if (index >= ql->count) return 0;

    quicklistNode *n = forward ? ql->head : ql->tail;
    unsigned long long accum = 0;
    while (n != nullptr) {
        if (accum + n->count > index) break;
        accum += n->count;
        n = forward ? n->next : n->prev;
    }
    if (n == nullptr) return 0;

    entry->node = n;
    if (forward)
        entry->offset = (int)(index - accum);
    else
        entry->offset = (int)(-(long long)(index - accum) - 1);
    decompressForUse(n);
    entry->zi = ziplistIndex(n->zl, entry->offset);
    if (!ziplistGet(entry->zi, &entry->value, &entry->sz, &entry->longval)) serverAssert(0);
    return 1;
}

void quicklistRotate(quicklist *ql) {
    if (ql->count <= 1) return;
    ensureRaw(ql->tail);
    unsigned char *p = ziplistIndex(ql->tail->zl, -1);
    unsigned char *value = nullptr;
    unsigned int sz = 0;
    long long longval = 0;
    char longstr[32] = {0};
    ziplistGet(p, &value, &sz, &longval);

    // With a single node the head push may move the very ziplist the value
    // points into, so the value is copied first.
    bool single = ql->len == 1;
    unsigned char *copy = nullptr;
    if (value == nullptr) {
        sz = (unsigned int)ll2string(longstr, sizeof(longstr), longval);
        value = (unsigned char *)longstr;
    } else if (single) {
        copy = (unsigned char *)zmalloc(sz);
        memcpy(copy, value, sz);
        value = copy;
    }

    quicklistPushHead(ql, value, sz);
    if (single) p = ziplistIndex(ql->tail->zl, -1);
    quicklistDelIndex(ql, ql->tail, &p);
    zfree(copy);
}

int quicklistPopCustom(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *sval,
                       void *(*saver)(unsigned char *data, unsigned int sz)) {
    if (ql->count == 0) return 0;
    if (data != nullptr) *data = nullptr;
    if (sz != nullptr) *sz = 0;
    if (sval != nullptr) *sval = -123456789;

    quicklistNode *node;
    int pos;
    if (where == QUICKLIST_HEAD && ql->head != nullptr) {
        node = ql->head;
        pos = 0;
    } else if (where == QUICKLIST_TAIL && ql->tail != nullptr) {
        node = ql->tail;
        pos = -1;
    } else {
        return 0;
    }
    ensureRaw(node);
    unsigned char *p = ziplistIndex(node->zl, pos);
    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    long long vlong = 0;
    // The list is not empty, so its end node has an entry unless the node's
    // count disagrees with its ziplist.
    if (!ziplistGet(p, &vstr, &vlen, &vlong)) serverAssert(0);
    if (vstr != nullptr) {
        if (data != nullptr) *data = (unsigned char *)saver(vstr, vlen);
        if (sz != nullptr) *sz = vlen;
    } else {
        if (data != nullptr) *data = nullptr;
        if (sval != nullptr) *sval = vlong;
    }
    quicklistDelIndex(ql, node, &p);
    return 1;
}

int quicklistPop(quicklist *ql, int where, unsigned char **data, unsigned int *sz, long long *slong) {
    unsigned char *vstr = nullptr;
    unsigned int vlen = 0;
    long long vlong = 0;
    if (ql->count == 0) return 0;
    int ret = quicklistPopCustom(ql, where, &vstr, &vlen, &vlong, copySaver);
    if (data != nullptr) *data = vstr;
    if (slong != nullptr) *slong = vlong;
    if (sz != nullptr) *sz = vlen;
    return ret;
}

int quicklistCompare(unsigned char *p1, unsigned char *p2, int p2_len) {
    return (int)ziplistCompare(p1, p2, (unsigned int)p2_len);
}

size_t quicklistGetLzf(const quicklistNode *node, void **data) {
    quicklistLZF *lzf = (quicklistLZF *)node->zl;
    *data = lzf->compressed;
    return lzf->sz;
}

int quicklistBookmarkCreate(quicklist **ql_ref, const char *name, quicklistNode *node) {
    quicklist *ql = *ql_ref;
    quicklistBookmark *bm = bookmarkFindByName(ql, name);
    if (bm != nullptr) {
        bm->node = node;
        return 1;
    }
    if (ql->bookmark_count >= QUICKLIST_MAX_BOOKMARKS) return 0;
    ql = (quicklist *)zrealloc(ql, sizeof(quicklist) + (ql->bookmark_count + 1) * sizeof(quicklistBookmark));
    *ql_ref = ql;
    ql->bookmarks[ql->bookmark_count].node = node;
    ql->bookmarks[ql->bookmark_count].name = zstrdup(name);
    ql->bookmark_count++;
    return 1;
}

quicklistNode *quicklistBookmarkFind(quicklist *ql, const char *name) {
    quicklistBookmark *bm = bookmarkFindByName(ql, name);
    return bm != nullptr ? bm->node : nullptr;
}

int quicklistBookmarkDelete(quicklist *ql, const char *name) {
    quicklistBookmark *bm = bookmarkFindByName(ql, name);
    if (bm == nullptr) return 0;
    bookmarkDeleteAt(ql, (unsigned int)(bm - ql->bookmarks));
    return 1;
}

void quicklistBookmarksClear(quicklist *ql) {
    while (ql->bookmark_count > 0) zfree(ql->bookmarks[--ql->bookmark_count].name);
    // The record keeps its size; it is only ever grown.
}
