#pragma once
// Lists: the encoding-independent list type API through which the list
// commands, blocked-client serving, SORT, COPY, persistence, modules and the
// digest handle list values, and the hooks of the list commands that the
// blocking machinery calls.
//
// Every list is a quicklist (OBJ_ENCODING_QUICKLIST) at run time; a ziplist
// list exists only while an old snapshot loads and is converted at once.
// Each call checks the encoding and ends the process with "Unknown list
// encoding" for any other. A list key never holds an empty list: whoever
// removes the last element deletes the key.
//
// Main thread only.

#include <cstdint>

#include "foundation/encodings/quicklist.h"
#include "server/objects/object.h"
#include "server/process/server.h"

// List ends. Every non-zero `where` counts as the tail.
#define LIST_HEAD 0
#define LIST_TAIL 1

// Longest element the commands accept ("Element too large").
#define LIST_MAX_ITEM_SIZE ((1ull << 32) - 1024)

// An iterator over a list. Invariant: the list is changed only through
// listTypeDelete on the current entry, or listTypeInsert as the last step
// before the iterator is released.
typedef struct listTypeIterator {
    robj *subject;
    unsigned char encoding;  // the subject's encoding when the iterator was made
    unsigned char direction; // LIST_HEAD walks towards the head, LIST_TAIL towards the tail
    quicklistIter *iter;
} listTypeIterator;

// The element an iterator stands on.
typedef struct listTypeEntry {
    listTypeIterator *li;
    quicklistEntry entry;
} listTypeEntry;

// Pushes value at where (LIST_HEAD / LIST_TAIL); an integer-encoded value is
// stored as its decimal text. The caller keeps its reference to value.
void listTypePush(robj *subject, robj *value, int where);
// Pops an end: a new string object owned by the caller, NULL when empty.
robj *listTypePop(robj *subject, int where);
unsigned long listTypeLength(const robj *subject);

// An iterator on the element at index (negative counts from the tail) that
// walks in direction; an index outside the list gives an empty walk.
listTypeIterator *listTypeInitIterator(robj *subject, long index, unsigned char direction);
// Frees the iterator; a compressed node it stopped on is compressed again.
void listTypeReleaseIterator(listTypeIterator *li);
// Steps to the next element: 1 and *entry filled, 0 at the end.
int listTypeNext(listTypeIterator *li, listTypeEntry *entry);
// A new string object holding the current element.
robj *listTypeGet(listTypeEntry *entry);
// Inserts value after (LIST_TAIL) or before (LIST_HEAD) the current element;
// any other where inserts nothing. The iterator must be released next.
void listTypeInsert(listTypeEntry *entry, robj *value, int where);
// 1 when the current element equals o's bytes (integers compare by value
// text). REQUIRES: o is a raw or embedded string.
int listTypeEqual(listTypeEntry *entry, robj *o);
// Deletes the current element; the iterator continues with the element
// after it in its direction.
void listTypeDelete(listTypeIterator *iter, listTypeEntry *entry);
// Converts a ziplist list (from an old snapshot) to a quicklist with the
// configured fill and compression. REQUIRES: subject is a ziplist list.
void listTypeConvert(robj *subject, int enc);
// A deep copy of a list value (compressed nodes stay compressed).
robj *listTypeDup(robj *o);

// ---- Serving clients blocked on lists (called by the blocking machinery).

// Completes the blocked command of receiver with value, popped from key at
// wherefrom: BLPOP/BRPOP reply [key, value]; BLMOVE/BRPOPLPUSH push value at
// whereto of dstkey and reply it. Propagates the deterministic form (LPOP,
// RPOP, LMOVE or RPOPLPUSH). C_ERR after replying WRONGTYPE when dstkey holds
// another type: the caller then pushes value back where it came from.
int serveClientBlockedOnList(client *receiver, robj *key, robj *dstkey, keyspaceDb *db, robj *value,
                             int wherefrom, int whereto);
