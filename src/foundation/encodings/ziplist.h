#pragma once
// Ziplist: a compact, pointer-free sequence of byte strings and 64-bit
// integers held in one contiguous allocation.
//
// The byte layout is also an on-disk format (snapshot files and DUMP payloads
// carry the blob byte for byte); see ziplist.cpp for the exact layout. Blobs
// that come from outside must pass ziplistValidateIntegrity before any other
// call touches them.
//
// Every operation that changes a ziplist may move it and returns the new
// address; every pointer into the old blob is dead afterwards. A position is
// a pointer to the first byte of an entry (or to the end byte).
//
// Broken invariants met while reading or changing a blob (an invalid
// encoding, an entry reaching outside the blob) end the process through
// serverAssert.

#include <cstddef>
#include <cstdint>

#define ZIPLIST_HEAD 0
#define ZIPLIST_TAIL 1

#define ZIPLIST_HEADER_SIZE 10
#define ZIPLIST_END_SIZE 1

// One decoded entry (see zipEntrySafe).
typedef struct zlentry {
    unsigned int prevrawlensize; // bytes of the prevlen field: 1 or 5
    unsigned int prevrawlen;     // size of the previous entry as stored
    unsigned int lensize;        // bytes of the encoding field: 1, 2 or 5 (0: invalid)
    unsigned int len;            // string length, or integer data width
    unsigned int headersize;     // prevrawlensize + lensize
    unsigned char encoding;      // first encoding byte (strings masked to 0x00/0x40/0x80)
    unsigned char *p;            // first byte of the entry
} zlentry;

// A value picked by the random-pair operations: sval points into the blob
// (NULL for an integer entry, whose value is then lval).
typedef struct ziplistEntry {
    unsigned char *sval;
    unsigned int slen;
    long long lval;
} ziplistEntry;

// Called by deep validation for each entry; a zero return rejects the blob.
typedef int (*ziplistValidateEntryCB)(unsigned char *p, void *userdata);

// A new empty ziplist (11 bytes).
unsigned char *ziplistNew(void);

// Joins *first and *second into one ziplist, keeping the blob with more
// entries (the first on a tie) and freeing the other; the freed side's
// pointer becomes NULL and the kept side's pointer the result. Returns NULL
// and changes nothing when a pointer or blob is NULL or both are the same.
unsigned char *ziplistMerge(unsigned char **first, unsigned char **second);

// Inserts s at the head (where == ZIPLIST_HEAD) or the tail (otherwise).
unsigned char *ziplistPush(unsigned char *zl, unsigned char *s, unsigned int slen, int where);

// Entry at index (0 first, -1 last), or NULL when out of range.
unsigned char *ziplistIndex(unsigned char *zl, int index);

// Entry after p; NULL when p is the end byte or the last entry.
unsigned char *ziplistNext(unsigned char *zl, unsigned char *p);

// Entry before p; for the end byte the last entry (NULL when empty); NULL for
// the first entry.
unsigned char *ziplistPrev(unsigned char *zl, unsigned char *p);

// Reads the entry at p: 0 when p is NULL or the end byte; otherwise 1 and
// either the string (*sval into the blob, *slen) or the integer (*lval, with
// *sval set to NULL). Any output may be NULL.
unsigned int ziplistGet(unsigned char *p, unsigned char **sval, unsigned int *slen, long long *lval);

// Inserts s so that it occupies position p (the end byte appends).
unsigned char *ziplistInsert(unsigned char *zl, unsigned char *p, unsigned char *s, unsigned int slen);

// Deletes the entry at *p; *p then points at the entry now at that position
// (possibly the end byte).
unsigned char *ziplistDelete(unsigned char *zl, unsigned char **p);

// Deletes up to num entries from index (negative counts from the tail);
// unchanged when the index does not exist.
unsigned char *ziplistDeleteRange(unsigned char *zl, int index, unsigned int num);

// Replaces the entry at p with s; in place when the new encoding and data
// take exactly the old room.
unsigned char *ziplistReplace(unsigned char *zl, unsigned char *p, unsigned char *s, unsigned int slen);

// 1 when the entry at p equals s (an integer entry equals a canonical decimal
// text of the same value), else 0.
unsigned int ziplistCompare(unsigned char *p, unsigned char *s, unsigned int slen);

// First entry from p on equal to vstr, comparing one entry and then passing
// over skip entries; NULL when none.
unsigned char *ziplistFind(unsigned char *zl, unsigned char *p, unsigned char *vstr, unsigned int vlen,
                           unsigned int skip);

// Number of entries (walks when the stored count is saturated).
unsigned int ziplistLen(unsigned char *zl);

// Total size of the blob in bytes.
size_t ziplistBlobLen(unsigned char *zl);

// Prints a readable dump to standard output.
void ziplistRepr(unsigned char *zl);

// 1 when zl (size bytes available) is safe to use. The shallow form checks
// the header and end byte only; deep walks every entry, checks it lies inside
// the blob and is consistent, and calls entry_cb (when not NULL) on each.
int ziplistValidateIntegrity(unsigned char *zl, size_t size, int deep, ziplistValidateEntryCB entry_cb,
                             void *cb_userdata);

// Counts the entries of a blob that passed the shallow check by walking
// them from the head, trusting no header field but the total size; stops
// once limit are counted. 1 with the count in *count, or 0 when an entry on
// the way is malformed.
int ziplistCountEntries(unsigned char *zl, unsigned int limit, unsigned int *count);

// One random key/value pair out of total_count pairs (val may be NULL).
void ziplistRandomPair(unsigned char *zl, unsigned long total_count, ziplistEntry *key, ziplistEntry *val);

// count random pairs, repeats possible, in draw order (vals may be NULL).
void ziplistRandomPairs(unsigned char *zl, unsigned int count, ziplistEntry *keys, ziplistEntry *vals);

// Up to count distinct random pairs in ziplist order; returns how many.
unsigned int ziplistRandomPairsUnique(unsigned char *zl, unsigned int count, ziplistEntry *keys,
                                      ziplistEntry *vals);

// 1 when adding add bytes keeps the blob (NULL: empty) within 1 GiB.
int ziplistSafeToAdd(unsigned char *zl, size_t add);

// Decodes the entry at p of a blob of zlbytes bytes into *e; 1 only when the
// entry's encoding is valid and its header and data lie inside the blob (and,
// with validate_prevlen, the previous entry's start as well).
int zipEntrySafe(unsigned char *zl, size_t zlbytes, unsigned char *p, zlentry *e, int validate_prevlen);
