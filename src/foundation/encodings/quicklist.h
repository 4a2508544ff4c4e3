#pragma once
// Quicklist: the list encoding. A doubly linked list of nodes, each holding a
// ziplist of bounded size; inner nodes may be LZF-compressed so that long
// lists used mostly at their ends cost little memory.
//
// fill > 0: at most fill entries per node (and never past 8192 bytes);
// fill -1..-5: at most 4096, 8192, 16384, 32768 or 65536 bytes per node.
// compress: number of nodes kept raw at each end (0: no compression).

#include <cstddef>
#include <cstdint>

#define QUICKLIST_HEAD 0
#define QUICKLIST_TAIL -1

#define QUICKLIST_NODE_ENCODING_RAW 1
#define QUICKLIST_NODE_ENCODING_LZF 2

#define QUICKLIST_NODE_CONTAINER_NONE 1
#define QUICKLIST_NODE_CONTAINER_ZIPLIST 2

#define AL_START_HEAD 0
#define AL_START_TAIL 1

#define QUICKLIST_MAX_BOOKMARKS 15

typedef struct quicklistNode {
    struct quicklistNode *prev;
    struct quicklistNode *next;
    unsigned char *zl;           // the ziplist, or a quicklistLZF when compressed
    unsigned int sz;             // byte size of the uncompressed ziplist
    unsigned int count : 16;     // entries in the ziplist
    unsigned int encoding : 2;   // RAW or LZF
    unsigned int container : 2;  // always ZIPLIST
    unsigned int recompress : 1; // decompressed for use; compress again when done
    unsigned int extra : 11;     // spare
} quicklistNode;

// A compressed node's payload: compressed length, then the LZF bytes.
typedef struct quicklistLZF {
    unsigned int sz;
    char compressed[];
} quicklistLZF;

typedef struct quicklistBookmark {
    quicklistNode *node;
    char *name;
} quicklistBookmark;

typedef struct quicklist {
    quicklistNode *head;
    quicklistNode *tail;
    unsigned long count;        // entries over all nodes
    unsigned long len;          // number of nodes
    int fill : 16;              // fill factor (see above)
    unsigned int compress : 16; // raw nodes kept at each end
    unsigned int bookmark_count : 4;
    quicklistBookmark bookmarks[]; // grown by reallocating the record
} quicklist;

typedef struct quicklistIter {
    const struct ::quicklist *quicklist;
    quicklistNode *current;
    unsigned char *zi; // current ziplist entry, NULL before positioning
    long offset;       // entry index inside the node (negative: from its end)
    int direction;     // AL_START_HEAD or AL_START_TAIL
} quicklistIter;

typedef struct quicklistEntry {
    const struct ::quicklist *quicklist;
    quicklistNode *node;
    unsigned char *zi;
    unsigned char *value; // string bytes inside the ziplist, NULL for an integer
    long long longval;    // integer value when value is NULL
    unsigned int sz;      // string length
    int offset;           // as in the iterator
} quicklistEntry;

// An empty quicklist with fill -2 and no compression.
quicklist *quicklistCreate(void);
// An empty quicklist with the given (clamped) options.
quicklist *quicklistNew(int fill, int compress);
// Clamp fill to -5..32767 and depth to 0..65535.
void quicklistSetCompressDepth(quicklist *quicklist, int compress);
void quicklistSetFill(quicklist *quicklist, int fill);
void quicklistSetOptions(quicklist *quicklist, int fill, int depth);
// Frees every node, every bookmark name and the quicklist.
void quicklistRelease(quicklist *quicklist);

// Adds a value at one end; 1 when a new node was created, else 0.
int quicklistPushHead(quicklist *quicklist, void *value, const size_t sz);
int quicklistPushTail(quicklist *quicklist, void *value, const size_t sz);
// where is QUICKLIST_HEAD or QUICKLIST_TAIL; anything else does nothing.
void quicklistPush(quicklist *quicklist, void *value, const size_t sz, int where);

// Adopts a whole ziplist as the new tail node.
void quicklistAppendZiplist(quicklist *quicklist, unsigned char *zl);
// Pushes every entry of zl at the tail and frees zl; returns quicklist.
quicklist *quicklistAppendValuesFromZiplist(quicklist *quicklist, unsigned char *zl);
quicklist *quicklistCreateFromZiplist(int fill, int compress, unsigned char *zl);

// Inserts next to an entry returned by quicklistIndex or quicklistNext.
void quicklistInsertAfter(quicklist *quicklist, quicklistEntry *entry, void *value, const size_t sz);
void quicklistInsertBefore(quicklist *quicklist, quicklistEntry *entry, void *value, const size_t sz);

// Deletes the entry the iterator just returned; the next quicklistNext call
// returns the entry that followed it.
void quicklistDelEntry(quicklistIter *iter, quicklistEntry *entry);
// Replaces the entry at index; 1, or 0 when there is no such index.
int quicklistReplaceAtIndex(quicklist *quicklist, long index, void *data, int sz);
// Deletes up to count entries from start; 1 when start exists (and count > 0).
int quicklistDelRange(quicklist *quicklist, const long start, const long count);

quicklistIter *quicklistGetIterator(const quicklist *quicklist, int direction);
// Iterator on the entry at idx, or NULL when there is none.
quicklistIter *quicklistGetIteratorAtIdx(const quicklist *quicklist, int direction, const long long idx);
// 1 and the next entry, or 0 at the end.
int quicklistNext(quicklistIter *iter, quicklistEntry *entry);
// Recompresses the current node as needed and frees the iterator.
void quicklistReleaseIterator(quicklistIter *iter);

// Deep copy (bookmarks are not copied).
quicklist *quicklistDup(quicklist *orig);
// 1 and the entry at index (negative from the tail), or 0. The entry's node
// is left decompressed; run the compression step when done with it.
int quicklistIndex(const quicklist *quicklist, const long long index, quicklistEntry *entry);
// Moves the tail entry to the head.
void quicklistRotate(quicklist *quicklist);
// Pops an end entry: a string goes through saver, an integer into *sval
// (with *data NULL). 1, or 0 when empty or where is not an end.
int quicklistPopCustom(quicklist *quicklist, int where, unsigned char **data, unsigned int *sz,
                       long long *sval, void *(*saver)(unsigned char *data, unsigned int sz));
// quicklistPopCustom with a saver that copies the bytes into a new allocation.
int quicklistPop(quicklist *quicklist, int where, unsigned char **data, unsigned int *sz, long long *slong);
unsigned long quicklistCount(const quicklist *ql);
int quicklistCompare(unsigned char *p1, unsigned char *p2, int p2_len);
// Compressed length of a compressed node; *data points at the LZF bytes.
size_t quicklistGetLzf(const quicklistNode *node, void **data);

// Sets (or adds) the named bookmark; may move the quicklist (*ql_ref is
// updated). 0 when 15 bookmarks already exist.
int quicklistBookmarkCreate(quicklist **ql_ref, const char *name, quicklistNode *node);
int quicklistBookmarkDelete(quicklist *ql, const char *name);
quicklistNode *quicklistBookmarkFind(quicklist *ql, const char *name);
void quicklistBookmarksClear(quicklist *ql);
