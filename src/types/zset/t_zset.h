#pragma once
// Sorted sets: distinct member strings mapped to double scores, kept in
// (score, member) order.
//
// Two encodings:
//  - OBJ_ENCODING_ZIPLIST: small sets live in one ziplist of alternating
//    member and score entries ("pair ziplist", compact.cpp);
//  - OBJ_ENCODING_SKIPLIST: a `zset` holder pairing a dict (member -> score)
//    with a skiplist that keeps the order and, through the span of every
//    link, the rank of every node (skiplist.cpp).
// The type layer (t_zset.cpp) chooses between them and converts both ways.
//
// Order: A precedes B when A.score < B.score, or the scores are equal and
// A.member < B.member by sdscmp (memcmp over the shorter length, then the
// shorter first). Scores are never NaN.
//
// Invariants of a skiplist set:
//  1. The dict and the skiplist hold exactly the same members, and share the
//     member sds (owned by the skiplist node).
//  2. Each dict value points at the `score` field of its member's live node.
//  3. header->level[i].span counts the level-0 steps to level[i].forward (or,
//     when forward is NULL, the nodes after the node); the header has rank 0.
//  4. zsl->level >= 1 is the highest level in use; tail is the last node.
//
// Main thread only.

#include <cstddef>
#include <cstdint>

#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/encodings/ziplist.h"
#include "server/objects/object.h"

typedef struct client client;

#define ZSKIPLIST_MAXLEVEL 32 // levels of the header, and the most any node gets
#define ZSKIPLIST_P 0.25      // chance of one more level

// ---- Skiplist --------------------------------------------------------------

typedef struct zskiplistNode {
    sds ele; // owned by the node; the dict key is this same sds
    double score;
    struct zskiplistNode *backward; // previous node at level 0, NULL for the first
    struct zskiplistLevel {
        struct zskiplistNode *forward;
        unsigned long span;
    } level[];
} zskiplistNode;

typedef struct zskiplist {
    struct zskiplistNode *header, *tail;
    unsigned long length;
    int level;
} zskiplist;

// Payload of a sorted set in the skiplist encoding.
typedef struct zset {
    struct dict *dict; // zsetMemberDictType: member sds -> pointer to the node's score
    zskiplist *zsl;
} zset;

// A score range; minex / maxex set means the bound itself is excluded.
typedef struct {
    double min, max;
    int minex, maxex;
} zrangespec;

// A member range. A bound is a private sds, or one of the sentinels
// shared.minstring ("-", below everything) / shared.maxstring ("+", above
// everything), recognised by pointer and never freed.
typedef struct {
    sds min, max;
    int minex, maxex;
} zlexrangespec;

// New empty skiplist.
zskiplist *zslCreate(void);
// Frees every node with its member, the header and the record.
void zslFree(zskiplist *zsl);
// A node of `level` levels; takes over ele (NULL for the header).
zskiplistNode *zslCreateNode(int level, double score, sds ele);
// Frees the node's member, then the node.
void zslFreeNode(zskiplistNode *node);
// 1..ZSKIPLIST_MAXLEVEL, each further level with probability ZSKIPLIST_P.
int zslRandomLevel(void);
// Inserts a new node and returns it. Takes over ele.
// REQUIRES: ele is not in the skiplist; score is not NaN.
zskiplistNode *zslInsert(zskiplist *zsl, double score, sds ele);
// Unlinks x given update[i], the last node before x at each level.
void zslDeleteNode(zskiplist *zsl, zskiplistNode *x, zskiplistNode **update);
// Removes the node with exactly this score and member: 0 when absent, else
// 1. With node non-NULL the unlinked node is handed over (not freed);
// otherwise it is freed with its member.
int zslDelete(zskiplist *zsl, double score, sds ele, zskiplistNode **node);
// Moves ele from curscore to newscore and returns the node now holding it
// (the same node when the order allows, else a new one; the caller re-points
// the dict value). REQUIRES: (curscore, ele) is in the skiplist.
zskiplistNode *zslUpdateScore(zskiplist *zsl, double curscore, sds ele, double newscore);
int zslValueGteMin(double value, const zrangespec *range);
int zslValueLteMax(double value, const zrangespec *range);
// 1 when some node may lie in the range.
int zslIsInRange(zskiplist *zsl, const zrangespec *range);
// First / last node inside the range, or NULL.
zskiplistNode *zslFirstInRange(zskiplist *zsl, const zrangespec *range);
zskiplistNode *zslLastInRange(zskiplist *zsl, const zrangespec *range);
// Remove the nodes of a range from the skiplist and from dict; return the
// number removed. Ranks are 1-based and inclusive.
unsigned long zslDeleteRangeByScore(zskiplist *zsl, const zrangespec *range, dict *dict);
unsigned long zslDeleteRangeByLex(zskiplist *zsl, const zlexrangespec *range, dict *dict);
unsigned long zslDeleteRangeByRank(zskiplist *zsl, unsigned long start, unsigned long end, dict *dict);
// 1-based rank of (score, ele); 0 when absent.
unsigned long zslGetRank(zskiplist *zsl, double score, sds ele);
// Node of a 1-based rank, NULL beyond the length. REQUIRES: rank >= 1.
zskiplistNode *zslGetElementByRank(zskiplist *zsl, unsigned long rank);

// Score bounds: an integer-encoded object is its value; "(" makes the bound
// exclusive; the rest must be wholly a strtod number other than NaN.
// C_OK or C_ERR.
int zslParseRange(robj *min, robj *max, zrangespec *range);
// One member bound: "(" or "[" followed by the text, or a lone "+" / "-".
// On C_OK *dest is a new sds or a sentinel.
int zslParseLexRangeItem(robj *item, sds *dest, int *ex);
// Both member bounds; C_ERR (nothing left allocated) for an integer-encoded
// bound or a malformed one.
int zslParseLexRange(robj *min, robj *max, zlexrangespec *range);
// Frees the non-sentinel bounds.
void zslFreeLexRange(zlexrangespec *range);
// The member order extended by the sentinels.
int sdscmplex(sds a, sds b);
int zslLexValueGteMin(sds value, const zlexrangespec *range);
int zslLexValueLteMax(sds value, const zlexrangespec *range);
int zslIsInLexRange(zskiplist *zsl, const zlexrangespec *range);
zskiplistNode *zslFirstInLexRange(zskiplist *zsl, const zlexrangespec *range);
zskiplistNode *zslLastInLexRange(zskiplist *zsl, const zlexrangespec *range);

// ---- Compact encoding (pair ziplist) ---------------------------------------
// Entries alternate member, score; pair i has its member at entry 2i. A
// score is stored as d2string text (integral values usually become integer
// entries). A position is (eptr, sptr), both NULL past the end. Every call
// that changes the ziplist returns the possibly moved blob.

// strtod of at most the first 127 bytes.
double zzlStrtod(unsigned char *vstr, unsigned int vlen);
double zzlGetScore(unsigned char *sptr);
// The entry as a new sds (an integer entry in decimal).
sds zzlGetObject(unsigned char *sptr);
// memcmp of the entry's text against cstr over the shorter length, then the
// length difference.
int zzlCompareElements(unsigned char *eptr, unsigned char *cstr, unsigned int clen);
// Number of pairs.
unsigned int zzlLength(unsigned char *zl);
void zzlNext(unsigned char *zl, unsigned char **eptr, unsigned char **sptr);
void zzlPrev(unsigned char *zl, unsigned char **eptr, unsigned char **sptr);
int zzlIsInRange(unsigned char *zl, const zrangespec *range);
// Member entry of the first / last pair in the range, or NULL.
unsigned char *zzlFirstInRange(unsigned char *zl, const zrangespec *range);
unsigned char *zzlLastInRange(unsigned char *zl, const zrangespec *range);
int zzlLexValueGteMin(unsigned char *p, const zlexrangespec *range);
int zzlLexValueLteMax(unsigned char *p, const zlexrangespec *range);
int zzlIsInLexRange(unsigned char *zl, const zlexrangespec *range);
unsigned char *zzlFirstInLexRange(unsigned char *zl, const zlexrangespec *range);
unsigned char *zzlLastInLexRange(unsigned char *zl, const zlexrangespec *range);
// Member entry of ele, or NULL; *score (when not NULL) is set only on a hit.
unsigned char *zzlFind(unsigned char *zl, sds ele, double *score);
// Deletes the pair whose member entry is eptr.
unsigned char *zzlDelete(unsigned char *zl, unsigned char *eptr);
// Inserts the pair before the pair at eptr, or at the tail when eptr is NULL.
unsigned char *zzlInsertAt(unsigned char *zl, unsigned char *eptr, sds ele, double score);
// Inserts the pair at its ordered place. REQUIRES: ele is absent.
unsigned char *zzlInsert(unsigned char *zl, sds ele, double score);
// Delete the pairs of a range; *deleted (when not NULL) gets their number.
// Ranks are 1-based and inclusive.
unsigned char *zzlDeleteRangeByScore(unsigned char *zl, const zrangespec *range, unsigned long *deleted);
unsigned char *zzlDeleteRangeByLex(unsigned char *zl, const zlexrangespec *range, unsigned long *deleted);
unsigned char *zzlDeleteRangeByRank(unsigned char *zl, unsigned long start, unsigned long end,
                                    unsigned long *deleted);

// ---- Type layer --------------------------------------------------------------

// Input flags of zsetAdd.
#define ZADD_IN_NONE 0
#define ZADD_IN_INCR (1 << 0) // add to the current score (a missing member starts at 0)
#define ZADD_IN_NX (1 << 1)   // only add new members
#define ZADD_IN_XX (1 << 2)   // only update existing members
#define ZADD_IN_GT (1 << 3)   // update only to a greater score
#define ZADD_IN_LT (1 << 4)   // update only to a lower score

// Output flags of zsetAdd.
#define ZADD_OUT_NOP (1 << 0)     // refused by NX, XX, GT or LT
#define ZADD_OUT_NAN (1 << 1)     // the (resulting) score is NaN; nothing done
#define ZADD_OUT_ADDED (1 << 2)   // the member was added
#define ZADD_OUT_UPDATED (1 << 3) // the member's score changed

unsigned long zsetLength(const robj *zobj);
// Converts in place to OBJ_ENCODING_SKIPLIST or OBJ_ENCODING_ZIPLIST; the
// current encoding is left alone.
void zsetConvert(robj *zobj, int encoding);
// A skiplist set whose length and member lengths fit the compact limits
// becomes compact.
void zsetConvertToZiplistIfNeeded(robj *zobj, size_t maxelelen, size_t totelelen);
// C_OK with *score, or C_ERR when absent (or zobj / member NULL).
int zsetScore(robj *zobj, sds member, double *score);
// Adds or updates ele (not taken over) under the flags. Returns 0 only for
// NaN (out flag ZADD_OUT_NAN, set unchanged), else 1 with the out flags.
// *newscore (when not NULL) gets the resulting score whenever the member was
// added or an update was allowed.
int zsetAdd(robj *zobj, double score, sds ele, int in_flags, int *out_flags, double *newscore);
// 1 when removed, 0 when absent.
int zsetDel(robj *zobj, sds ele);
// 0-based rank in ascending order (descending when reverse), -1 when absent.
long zsetRank(robj *zobj, sds ele, int reverse);
// A deep copy. REQUIRES: o is a sorted set.
robj *zsetDup(robj *o);
// 1 when a pair-ziplist payload of `size` bytes is safe; deep also walks
// every entry and refuses duplicate members, scores that do not read as a
// number (or read as NaN) and an odd entry count.
int zsetZiplistValidateIntegrity(unsigned char *zl, size_t size, int deep);
// One random member (borrowed: points into the set) and, when score is not
// NULL, its score. REQUIRES: count == zsetLength(zsetobj) > 0.
void zsetTypeRandomElement(robj *zsetobj, unsigned long count, ziplistEntry *key, double *score);
// The entry's member as a new sds / as a bulk reply.
sds zsetSdsFromZiplistEntry(ziplistEntry *e);
void zsetReplyFromZiplistEntry(client *c, ziplistEntry *e);

// ---- Command helpers shared with other components ----------------------------

// Pop ends.
#define ZSET_MIN 0
#define ZSET_MAX 1

// Pops from the first non-empty sorted set of keys[0..keyc) (see the ZPOPMIN
// command); emitkey replies the key name first (the blocking pops);
// countarg NULL pops one member.
void genericZpopCommand(client *c, robj **keyv, int keyc, int where, int emitkey, robj *countarg);
