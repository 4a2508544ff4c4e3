#pragma once
// Internals shared by the sorted-set command files: range kinds, the extra
// ZADD option bit, and the encoding-independent input iterator over sorted
// sets and plain sets used by the multi-key operations and ZRANDMEMBER.

#include <cstdint>

#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "types/zset/t_zset.h"

// Range kinds (ZRANGE and the range removals) and directions.
#define ZRANGE_AUTO 0
#define ZRANGE_RANK 1
#define ZRANGE_SCORE 2
#define ZRANGE_LEX 3
#define ZRANGE_DIRECTION_AUTO 0
#define ZRANGE_DIRECTION_FORWARD 1
#define ZRANGE_DIRECTION_REVERSE 2

// ZADD's CH: a reply option only, never passed to zsetAdd.
#define ZADD_CH (1 << 5)

// ---- Input iterator ----------------------------------------------------------
// One input of ZUNION/ZINTER/ZDIFF: a sorted set of either encoding, a set of
// either encoding (members score 1), or NULL for a missing key (empty).
// Sorted sets are visited from the highest score down, intsets in ascending
// order, hash-table sets in dict order.

typedef struct {
    robj *subject;
    int type; // OBJ_SET or OBJ_ZSET
    int encoding;
    double weight;

    union {
        union {
            struct {
                intset *is;
                int ii;
            } is;
            struct {
                struct dict *dict;
                dictIterator *di;
                dictEntry *de;
            } ht;
        } set;
        union {
            struct {
                unsigned char *zl;
                unsigned char *eptr, *sptr;
            } zl;
            struct {
                zset *zs;
                zskiplistNode *node;
            } sl;
        } zset;
    } iter;
} zsetopsrc;

// Flags of the current element.
#define OPVAL_DIRTY_SDS 1 // ele was made for this value and is freed with it
#define OPVAL_DIRTY_LL 2  // the integer conversion was tried
#define OPVAL_VALID_LL 4  // ell holds the member as an integer

// The current element of an iteration: a member as a borrowed or owned sds,
// as ziplist bytes, or as an integer; and its score.
typedef struct {
    int flags;
    unsigned char _buf[32]; // decimal text of an integer member
    sds ele;
    unsigned char *estr;
    unsigned int elen;
    long long ell;
    double score;
} zsetopval;

void zuiInitIterator(zsetopsrc *op);
void zuiClearIterator(zsetopsrc *op);
unsigned long zuiLength(zsetopsrc *op);
// Frees what val owned, then loads the next element: 1, or 0 at the end.
int zuiNext(zsetopsrc *op, zsetopval *val);
int zuiLongLongFromValue(zsetopval *val);
// The member as an sds owned by val.
sds zuiSdsFromValue(zsetopval *val);
// The member as an sds the caller owns.
sds zuiNewSdsFromValue(zsetopval *val);
// Makes estr/elen hold the member's bytes; returns 1.
int zuiBufferFromValue(zsetopval *val);
// 1 with *score when val's member is in op.
int zuiFind(zsetopsrc *op, zsetopval *val, double *score);
