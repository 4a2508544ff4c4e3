// The sorted-set skiplist: ordered nodes with per-link spans (so every walk
// also counts ranks), the score and member range descriptions with their
// parsers, and the range, rank and deletion walks.

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"
#include "server/objects/sharedobjects.h"
#include "types/zset/t_zset.h"

// Keeps nodes sorted by score, then by member bytes, and finds places by walking from the header's
// top level down to level 0. Insertion and deletion record in update[] the last node before the
// target on each level, then repair links and spans there. Bounds parsed from text become range
// structs, which the range walks test against scores or members. The range deletions also remove
// each member from the caller's dict, which shares the member strings with the nodes, so the two
// structures must change together.
zskiplistNode *zslCreateNode(int level, double score, sds ele) {
    // The level array trails the struct and has exactly the requested number of slots, so a node
    // must not be indexed at or above its own level. Links, spans and backward are left unset for
    // the caller to fill, and the node takes the member without copying it.
    zskiplistNode *zn =
        (zskiplistNode *)zmalloc(sizeof(*zn) + (size_t)level * sizeof(struct zskiplistNode::zskiplistLevel));
    zn->score = score;
    zn->ele = ele;
    return zn;
}

zskiplist *zslCreate(void) {
    zskiplist *zsl = (zskiplist *)zmalloc(sizeof(*zsl));
    zsl->level = 1;
    zsl->length = 0;
    // The header gets every possible level up front, so raising the list's level later needs no
    // reallocation. Its NULL member marks it as not being an element.
    zsl->header = zslCreateNode(ZSKIPLIST_MAXLEVEL, 0, NULL);
    for (int j = 0; j < ZSKIPLIST_MAXLEVEL; j++) {
        zsl->header->level[j].forward = NULL;
        zsl->header->level[j].span = 0;
    }
    zsl->header->backward = NULL;
    zsl->tail = NULL;
    return zsl;
}

void zslFreeNode(zskiplistNode *node) {
    sdsfree(node->ele);
    zfree(node);
}

// Frees the nodes with their members along level 0, which links every node. The first node is read
// before the header is freed, and each successor before its node is.
void zslFree(zskiplist *zsl) {
    zskiplistNode *node = zsl->header->level[0].forward, *next;
    zfree(zsl->header);
    while (node) {
        next = node->level[0].forward;
        zslFreeNode(node);
        node = next;
    }
    zfree(zsl);
}

// Both masked bits must be zero to climb, a chance of 1 in 4 per step: about 3/4 of nodes get
// level 1, 3/16 get level 2, and so on, capped at ZSKIPLIST_MAXLEVEL.
int zslRandomLevel(void) {
    int level = 1;
    while ((random() & 0xC000) == 0) level++;
    return (level < ZSKIPLIST_MAXLEVEL) ? level : ZSKIPLIST_MAXLEVEL;
}

// True when node x precedes (score, ele).
static inline int precedes(const zskiplistNode *x, double score, sds ele) {
    return x->score < score || (x->score == score && sdscmp(x->ele, ele) < 0);
}

// Takes ownership of ele and returns its node. Nothing here looks for the same member under
// another score, so the caller must have ruled that out, as the dict lookups in zsetAdd do.
zskiplistNode *zslInsert(zskiplist *zsl, double score, sds ele) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL], *x;
    unsigned long rank[ZSKIPLIST_MAXLEVEL];
    int i, level;

    // A NaN compares false with everything, so it has no place in the order and would break later
    // walks.
    serverAssert(!isnan(score));
    // In a large list every hop is a cache miss: on landing on a node, the
    // forward node of the next level down is fetched ahead, so that miss
    // overlaps the comparisons at this level.
    x = zsl->header;
    for (i = zsl->level - 1; i >= 0; i--) {
        // rank[i] is the number of nodes passed to reach update[i]. Each level starts from the
        // count of the level above, because the walk continues from the same node.
        rank[i] = i == (zsl->level - 1) ? 0 : rank[i + 1];
        while (x->level[i].forward && precedes(x->level[i].forward, score, ele)) {
            rank[i] += x->level[i].span;
            x = x->level[i].forward;
            if (i > 0) __builtin_prefetch(x->level[i - 1].forward);
        }
        if (i > 0) __builtin_prefetch(x->level[i - 1].forward);
        update[i] = x;
    }
    level = zslRandomLevel();
    if (level > zsl->level) {
        for (i = zsl->level; i < level; i++) {
            rank[i] = 0;
            update[i] = zsl->header;
            // A link without a forward node has a span that counts the nodes left to the end. On a
            // new level the header therefore starts with the whole length, which lets the split
            // below work unchanged: with length 10 and rank[0] 4, the new node gets 10 - 4 = 6 and
            // the header 5.
            update[i]->level[i].span = zsl->length;
        }
        zsl->level = level;
    }
    x = zslCreateNode(level, score, ele);
    for (i = 0; i < level; i++) {
        x->level[i].forward = update[i]->level[i].forward;
        update[i]->level[i].forward = x;
        // The old span is split around the new node. With rank[0] 5, rank[i] 3 and an old span of
        // 4, the new node gets 4 - 2 = 2 and update[i] gets 3; the sum is one more than before,
        // for the added node.
        x->level[i].span = update[i]->level[i].span - (rank[0] - rank[i]);
        update[i]->level[i].span = (rank[0] - rank[i]) + 1;
    }
    // Links on levels above the new node pass over it, so they now cover one node more.
    for (i = level; i < zsl->level; i++) update[i]->level[i].span++;

    // The first element has a NULL backward instead of the header, so backward walks end without
    // meeting the header.
    x->backward = (update[0] == zsl->header) ? NULL : update[0];
    if (x->level[0].forward)
        x->level[0].forward->backward = x;
    else
        zsl->tail = x;
    zsl->length++;
    return x;
}

// Unlinks x without freeing it. update[i] must be the last node before x on each level in use; a
// stale entry would corrupt spans without any sign.
void zslDeleteNode(zskiplist *zsl, zskiplistNode *x, zskiplistNode **update) {
    for (int i = 0; i < zsl->level; i++) {
        if (update[i]->level[i].forward == x) {
            // The two links merge and x itself no longer counts: spans of 3 and 2 become 3 + 2 - 1
            // = 4. x->level[i] is read only where x is linked, so its shorter level array is not
            // overrun.
            update[i]->level[i].span += x->level[i].span - 1;
            update[i]->level[i].forward = x->level[i].forward;
        } else {
            update[i]->level[i].span -= 1;
        }
    }
    if (x->level[0].forward) {
        x->level[0].forward->backward = x->backward;
    } else {
        zsl->tail = x->backward;
    }
    while (zsl->level > 1 && zsl->header->level[zsl->level - 1].forward == NULL) zsl->level--;
    zsl->length--;
}

// Returns 1 if a node with this exact score and member was removed, else 0. With a NULL node
// argument the node and its member are freed; otherwise the unlinked node is handed to the caller,
// who must free it.
int zslDelete(zskiplist *zsl, double score, sds ele, zskiplistNode **node) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL], *x;

    x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && precedes(x->level[i].forward, score, ele)) x = x->level[i].forward;
        update[i] = x;
    }
    x = x->level[0].forward;
    // The walk stops at the first node that does not precede the target, which may be a different
    // element or the end of the list, so both parts of the key are compared.
    if (x && score == x->score && sdscmp(x->ele, ele) == 0) {
        zslDeleteNode(zsl, x, update);
        if (!node)
            zslFreeNode(x);
        else
            *node = x;
        return 1;
    }
    return 0;
}

// The member must be present under curscore, or the assertion below stops the server. With scores
// 1, 3, 5, moving 3 to 4 changes the node in place, while moving it to 5 or 6 relinks it. The
// returned node may differ from the old one, so pointers to the old score must be refreshed.
zskiplistNode *zslUpdateScore(zskiplist *zsl, double curscore, sds ele, double newscore) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL], *x;

    x = zsl->header; // the same walk as zslInsert's, prefetching included
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && precedes(x->level[i].forward, curscore, ele)) {
            x = x->level[i].forward;
            if (i > 0) __builtin_prefetch(x->level[i - 1].forward);
        }
        update[i] = x;
    }
    x = x->level[0].forward;
    serverAssert(x && curscore == x->score && sdscmp(x->ele, ele) == 0);

    // Strictly between its neighbours: the position holds, change in place.
    // An equal neighbour score takes the slow path so the member tie-break
    // is applied.
    if ((x->backward == NULL || x->backward->score < newscore) &&
        (x->level[0].forward == NULL || x->level[0].forward->score > newscore)) {
        x->score = newscore;
        return x;
    }

    // Relink: unlink, insert a new node that reuses the member, free the old
    // node without its member.
    zslDeleteNode(zsl, x, update);
    // The same member string moves to the new node, so a dict key that points to it stays valid.
    // Clearing x->ele afterwards keeps zslFreeNode from freeing it.
    zskiplistNode *newnode = zslInsert(zsl, newscore, x->ele);
    x->ele = NULL;
    zslFreeNode(x);
    return newnode;
}

int zslValueGteMin(double value, const zrangespec *range) {
    return range->minex ? (value > range->min) : (value >= range->min);
}

int zslValueLteMax(double value, const zrangespec *range) {
    return range->maxex ? (value < range->max) : (value <= range->max);
}

// Compares just the two ends of the list with the range, so 1 means overlap, not that an element
// lies inside. Scores 1 and 10 with the range 4 to 6 give 1, which is why the callers test the
// node they find once more.
int zslIsInRange(zskiplist *zsl, const zrangespec *range) {
    // A reversed range is empty, and so is a single point with either end exclusive, such as (5 to
    // 5.
    if (range->min > range->max || (range->min == range->max && (range->minex || range->maxex))) return 0;
    zskiplistNode *x = zsl->tail;
    if (x == NULL || !zslValueGteMin(x->score, range)) return 0;
    x = zsl->header->level[0].forward;
    if (x == NULL || !zslValueLteMax(x->score, range)) return 0;
    return 1;
}

// Passes every node below the minimum; the next one is the lowest candidate. It exists because the
// tail was found to meet the minimum, but it may lie above the maximum, and then the result is
// NULL.
zskiplistNode *zslFirstInRange(zskiplist *zsl, const zrangespec *range) {
    if (!zslIsInRange(zsl, range)) return NULL;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslValueGteMin(x->level[i].forward->score, range))
            x = x->level[i].forward;
    }
    x = x->level[0].forward;
    serverAssert(x != NULL);
    if (!zslValueLteMax(x->score, range)) return NULL;
    return x;
}

// Mirror of zslFirstInRange: it advances while the next node is within the maximum, so x ends on
// the last such node. The first element meets the maximum, so x is not the header when its score
// is tested.
zskiplistNode *zslLastInRange(zskiplist *zsl, const zrangespec *range) {
    if (!zslIsInRange(zsl, range)) return NULL;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && zslValueLteMax(x->level[i].forward->score, range))
            x = x->level[i].forward;
    }
    serverAssert(x != NULL);
    if (!zslValueGteMin(x->score, range)) return NULL;
    return x;
}

// Removes the nodes in range from both the list and the dict and returns how many went. An empty
// or reversed range removes none.
unsigned long zslDeleteRangeByScore(zskiplist *zsl, const zrangespec *range, dict *dict) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL], *x;
    unsigned long removed = 0;

    x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslValueGteMin(x->level[i].forward->score, range))
            x = x->level[i].forward;
        // update[] serves the whole loop: the removed nodes are consecutive and directly follow
        // these predecessors, which themselves stay in the list.
        update[i] = x;
    }
    x = x->level[0].forward;
    while (x && zslValueLteMax(x->score, range)) {
        zskiplistNode *next = x->level[0].forward;
        zslDeleteNode(zsl, x, update);
        // The lookup reads the member's bytes, so the dict entry must go before zslFreeNode
        // releases them.
        dictDelete(dict, x->ele);
        zslFreeNode(x);
        removed++;
        x = next;
    }
    return removed;
}

// Walks by member alone, which matches the list order only if all scores are equal; with mixed
// scores the walk could stop in the wrong place.
unsigned long zslDeleteRangeByLex(zskiplist *zsl, const zlexrangespec *range, dict *dict) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL], *x;
    unsigned long removed = 0;

    x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslLexValueGteMin(x->level[i].forward->ele, range))
            x = x->level[i].forward;
        update[i] = x;
    }
    x = x->level[0].forward;
    while (x && zslLexValueLteMax(x->ele, range)) {
        zskiplistNode *next = x->level[0].forward;
        zslDeleteNode(zsl, x, update);
        dictDelete(dict, x->ele);
        zslFreeNode(x);
        removed++;
        x = next;
    }
    return removed;
}

// Ranks start at 1 and both ends are included. For start 3 and end 4 the walk halts with traversed
// at 2, the increment makes it 3, and the nodes of rank 3 and 4 are removed. An end past the list
// simply stops at the last node.
unsigned long zslDeleteRangeByRank(zskiplist *zsl, unsigned long start, unsigned long end, dict *dict) {
    zskiplistNode *update[ZSKIPLIST_MAXLEVEL], *x;
    unsigned long traversed = 0, removed = 0;

    x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && (traversed + x->level[i].span) < start) {
            traversed += x->level[i].span;
            x = x->level[i].forward;
        }
        update[i] = x;
    }
    traversed++;
    x = x->level[0].forward;
    while (x && traversed <= end) {
        zskiplistNode *next = x->level[0].forward;
        zslDeleteNode(zsl, x, update);
        dictDelete(dict, x->ele);
        zslFreeNode(x);
        removed++;
        traversed++;
        x = next;
    }
    return removed;
}

// Returns a rank starting at 1, so 0 is free to mean not found. Unlike precedes, the comparison
// accepts equality and steps onto the member itself, which lets the search finish on an upper
// level.
unsigned long zslGetRank(zskiplist *zsl, double score, sds ele) {
    zskiplistNode *x = zsl->header;
    unsigned long rank = 0;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward &&
               (x->level[i].forward->score < score ||
                (x->level[i].forward->score == score && sdscmp(x->level[i].forward->ele, ele) <= 0))) {
            rank += x->level[i].span;
            x = x->level[i].forward;
        }
        // x may be the header, whose ele is NULL. A walk for a higher score
        // stops on the last node of the level, which may hold the member
        // under its own score: the score must match too.
        if (x->ele && x->score == score && sdscmp(x->ele, ele) == 0) return rank;
    }
    return 0;
}

// Ranks start at 1, and one beyond the length gives NULL. A link is taken only if it does not
// overshoot: for rank 5 with 3 nodes traversed, a span of 4 is refused and the search drops a
// level.
zskiplistNode *zslGetElementByRank(zskiplist *zsl, unsigned long rank) {
    zskiplistNode *x = zsl->header;
    unsigned long traversed = 0;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && (traversed + x->level[i].span) <= rank) {
            traversed += x->level[i].span;
            x = x->level[i].forward;
        }
        if (traversed == rank) return x;
    }
    return NULL;
}

// ---- Range parsing -----------------------------------------------------------

// One score bound: C_ERR unless the text is wholly a number other than NaN.
static int parseScoreBound(robj *o, double *value, int *ex) {
    // An integer-encoded object holds its value in the pointer itself, so there is no text to
    // parse.
    if (o->encoding == OBJ_ENCODING_INT) {
        *value = (long)o->ptr;
        return C_OK;
    }
    const char *s = (const char *)o->ptr;
    char *eptr;
    // A leading parenthesis makes the bound exclusive: "(5" gives 5 with *ex set. The inclusive
    // path leaves *ex alone, so the caller must clear it first.
    if (s[0] == '(') {
        *value = strtod(s + 1, &eptr);
        if (eptr[0] != '\0' || isnan(*value)) return C_ERR;
        *ex = 1;
    } else {
        *value = strtod(s, &eptr);
        if (eptr[0] != '\0' || isnan(*value)) return C_ERR;
    }
    return C_OK;
}

// A minimum above the maximum is accepted here; zslIsInRange later treats such a range as empty.
int zslParseRange(robj *min, robj *max, zrangespec *range) {
    range->minex = range->maxex = 0;
    // strtod stops at a NUL byte: a bound with an embedded NUL is refused
    // because the parse must reach the sds's end.
    if (sdsEncodedObject(min) && strlen((char *)min->ptr) != sdslen((sds)min->ptr)) return C_ERR;
    if (sdsEncodedObject(max) && strlen((char *)max->ptr) != sdslen((sds)max->ptr)) return C_ERR;
    if (parseScoreBound(min, &range->min, &range->minex) != C_OK) return C_ERR;
    if (parseScoreBound(max, &range->max, &range->maxex) != C_OK) return C_ERR;
    return C_OK;
}

// "[foo" gives an inclusive and "(foo" an exclusive copy of foo, while a lone "+" or "-" gives a
// shared sentinel. Text without one of these prefixes is refused. The item must hold an sds, not
// an encoded integer.
int zslParseLexRangeItem(robj *item, sds *dest, int *ex) {
    char *c = (char *)item->ptr;
    size_t len = sdslen((sds)c);
    if (len == 0) return C_ERR;
    switch (c[0]) {
        case '+':
            if (len != 1) return C_ERR;
            *ex = 1;
            *dest = shared.maxstring;
            return C_OK;
        case '-':
            if (len != 1) return C_ERR;
            *ex = 1;
            *dest = shared.minstring;
            return C_OK;
        case '(':
            *ex = 1;
            *dest = sdsnewlen(c + 1, len - 1);
            return C_OK;
        case '[':
            *ex = 0;
            *dest = sdsnewlen(c + 1, len - 1);
            return C_OK;
        default: return C_ERR;
    }
}

// The sentinels are shared by all ranges and must survive; the other bounds are copies owned by
// the range.
void zslFreeLexRange(zlexrangespec *range) {
    if (range->min != shared.minstring && range->min != shared.maxstring) sdsfree(range->min);
    if (range->max != shared.minstring && range->max != shared.maxstring) sdsfree(range->max);
}

int zslParseLexRange(robj *min, robj *max, zlexrangespec *range) {
    // An encoded integer has no sds to read, and its decimal text could not start with a required
    // prefix anyway.
    if (min->encoding == OBJ_ENCODING_INT || max->encoding == OBJ_ENCODING_INT) return C_ERR;
    // If the first item fails, the second is not parsed, so both bounds need a value that the
    // cleanup can handle. After C_OK the caller must release the range with zslFreeLexRange.
    range->min = range->max = NULL;
    if (zslParseLexRangeItem(min, &range->min, &range->minex) == C_ERR ||
        zslParseLexRangeItem(max, &range->max, &range->maxex) == C_ERR) {
        // sdsfree accepts NULL; the sentinels are skipped.
        zslFreeLexRange(range);
        return C_ERR;
    }
    return C_OK;
}

// Sentinels are recognised by address, not content, so a member with the same bytes is still
// ordinary. The identity test comes first; otherwise a sentinel compared with itself would come
// out as smaller or larger.
int sdscmplex(sds a, sds b) {
    if (a == b) return 0;
    if (a == shared.minstring || b == shared.maxstring) return -1;
    if (a == shared.maxstring || b == shared.minstring) return 1;
    return sdscmp(a, b);
}

int zslLexValueGteMin(sds value, const zlexrangespec *range) {
    return range->minex ? (sdscmplex(value, range->min) > 0) : (sdscmplex(value, range->min) >= 0);
}

int zslLexValueLteMax(sds value, const zlexrangespec *range) {
    return range->maxex ? (sdscmplex(value, range->max) < 0) : (sdscmplex(value, range->max) <= 0);
}

// Like zslIsInRange, but by member: it relies on equal scores throughout, and 1 does not promise a
// match. Members a and z with the range [m to [n pass here.
int zslIsInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    int cmp = sdscmplex(range->min, range->max);
    if (cmp > 0 || (cmp == 0 && (range->minex || range->maxex))) return 0;
    zskiplistNode *x = zsl->tail;
    if (x == NULL || !zslLexValueGteMin(x->ele, range)) return 0;
    x = zsl->header->level[0].forward;
    if (x == NULL || !zslLexValueLteMax(x->ele, range)) return 0;
    return 1;
}

zskiplistNode *zslFirstInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    if (!zslIsInLexRange(zsl, range)) return NULL;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && !zslLexValueGteMin(x->level[i].forward->ele, range))
            x = x->level[i].forward;
    }
    x = x->level[0].forward;
    serverAssert(x != NULL);
    if (!zslLexValueLteMax(x->ele, range)) return NULL;
    return x;
}

// Stops on the last member within the maximum. For members a and z with the range [m to [n that is
// a, which fails the minimum, so the result is NULL.
zskiplistNode *zslLastInLexRange(zskiplist *zsl, const zlexrangespec *range) {
    if (!zslIsInLexRange(zsl, range)) return NULL;
    zskiplistNode *x = zsl->header;
    for (int i = zsl->level - 1; i >= 0; i--) {
        while (x->level[i].forward && zslLexValueLteMax(x->level[i].forward->ele, range))
            x = x->level[i].forward;
    }
    serverAssert(x != NULL);
    if (!zslLexValueGteMin(x->ele, range)) return NULL;
    return x;
}
