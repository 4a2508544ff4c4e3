// The compact sorted-set encoding: member/score pairs in one ziplist.
//
//   entry 0      entry 1     entry 2      entry 3    ...
//   +----------+-----------+----------+-----------+
//   | member 0 | score 0   | member 1 | score 1   | ...   (pairs ordered as
//   +----------+-----------+----------+-----------+        the skiplist)
//
// A member is stored as the ziplist stores any string (an integer entry when
// the text is a canonical 64-bit decimal) and read back as text. A score is
// stored as its d2string text and read back with strtod.

#include <stdlib.h>
#include <string.h>

#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "types/zset/t_zset.h"

// Bytes of a score text read back (the rest of a longer entry is ignored).
static const size_t kScoreTextMax = 128;

// Ziplist strings have no terminating zero, so the text is copied and terminated before strtod
// reads it. Without the copy strtod could run on into the next entry.
double zzlStrtod(unsigned char *vstr, unsigned int vlen) {
    char buf[kScoreTextMax];
    if (vlen > sizeof(buf) - 1) vlen = sizeof(buf) - 1;
    memcpy(buf, vstr, vlen);
    buf[vlen] = '\0';
    return strtod(buf, NULL);
}

// A score such as "3" is stored as an integer entry, for which ziplistGet leaves vstr NULL and
// fills vlong. Both forms must be handled, and sptr must point at a score, not at a member.
double zzlGetScore(unsigned char *sptr) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;

    serverAssert(sptr != NULL);
    serverAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
    if (vstr) return zzlStrtod(vstr, vlen);
    return (double)vlong;
}

// Returns a new string that the caller must free. An integer entry is turned back into its decimal
// text, so callers need not know how the member was stored.
sds zzlGetObject(unsigned char *sptr) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;

    serverAssert(sptr != NULL);
    serverAssert(ziplistGet(sptr, &vstr, &vlen, &vlong));
    if (vstr) return sdsnewlen((char *)vstr, vlen);
    return sdsfromlonglong(vlong);
}

// Orders bytewise like memcmp, with the shorter string first on a common prefix: "ab" against
// "abc" gives 2 - 3 = -1. An integer entry 10 sorts before "9", since the text is compared and not
// the number.
int zzlCompareElements(unsigned char *eptr, unsigned char *cstr, unsigned int clen) {
    unsigned char *vstr;
    unsigned int vlen;
    long long vlong;
    unsigned char vbuf[32];

    serverAssert(ziplistGet(eptr, &vstr, &vlen, &vlong));
    if (vstr == NULL) {
        // An integer entry compares as its decimal text.
        vlen = (unsigned int)ll2string((char *)vbuf, sizeof(vbuf), vlong);
        vstr = vbuf;
    }
    unsigned int minlen = (vlen < clen) ? vlen : clen;
    int cmp = memcmp(vstr, cstr, minlen);
    if (cmp == 0) return (int)vlen - (int)clen;
    return cmp;
}

// Each element takes two entries, its member and its score, so the entry count is always even.
unsigned int zzlLength(unsigned char *zl) { return ziplistLen(zl) / 2; }

// Moves both pointers to the next pair, or sets both to NULL after the last one. A member without
// a score after it breaks the layout and trips the assertion.
void zzlNext(unsigned char *zl, unsigned char **eptr, unsigned char **sptr) {
    unsigned char *_eptr, *_sptr;
    serverAssert(*eptr != NULL && *sptr != NULL);

    _eptr = ziplistNext(zl, *sptr);
    if (_eptr != NULL) {
        _sptr = ziplistNext(zl, _eptr);
        serverAssert(_sptr != NULL);
    } else {
        _sptr = NULL;
    }
    *eptr = _eptr;
    *sptr = _sptr;
}

// Walking backwards meets the entries in reverse, so the entry before the current member is the
// previous pair's score, and its member lies one further back. Both pointers become NULL before
// the first pair.
void zzlPrev(unsigned char *zl, unsigned char **eptr, unsigned char **sptr) {
    unsigned char *_eptr, *_sptr;
    serverAssert(*eptr != NULL && *sptr != NULL);

    _sptr = ziplistPrev(zl, *eptr);
    if (_sptr != NULL) {
        _eptr = ziplistPrev(zl, _sptr);
        serverAssert(_eptr != NULL);
    } else {
        _eptr = NULL;
    }
    *eptr = _eptr;
    *sptr = _sptr;
}

// A quick test on the two ends of the list: the highest score must reach the minimum and the
// lowest must not pass the maximum. A nonzero result does not prove a match: scores 1 and 5 pass
// for the range 2 to 3, though neither lies inside.
int zzlIsInRange(unsigned char *zl, const zrangespec *range) {
    // An inverted range is empty, and so is a range of a single value with either end exclusive.
    if (range->min > range->max || (range->min == range->max && (range->minex || range->maxex))) return 0;

    unsigned char *p = ziplistIndex(zl, -1); // last score
    if (p == NULL) return 0;
    if (!zslValueGteMin(zzlGetScore(p), range)) return 0;

    p = ziplistIndex(zl, 1); // first score
    serverAssert(p != NULL);
    return zslValueLteMax(zzlGetScore(p), range);
}

// Scores ascend, so the first one that reaches the minimum decides: if it is above the maximum,
// all later ones are too. With scores 1 and 5 and the range 2 to 3, the walk stops at 5 and
// returns NULL.
unsigned char *zzlFirstInRange(unsigned char *zl, const zrangespec *range) {
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    if (!zzlIsInRange(zl, range)) return NULL;

    while (eptr != NULL) {
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        double score = zzlGetScore(sptr);
        if (zslValueGteMin(score, range)) {
            if (zslValueLteMax(score, range)) return eptr;
            return NULL;
        }
        eptr = ziplistNext(zl, sptr);
    }
    return NULL;
}

// The mirror of zzlFirstInRange, walking from the tail. Index -2 is the last member, as -1 is its
// score. The first score at or below the maximum decides, because everything before it is no
// higher.
unsigned char *zzlLastInRange(unsigned char *zl, const zrangespec *range) {
    unsigned char *eptr = ziplistIndex(zl, -2), *sptr;
    if (!zzlIsInRange(zl, range)) return NULL;

    while (eptr != NULL) {
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        double score = zzlGetScore(sptr);
        if (zslValueLteMax(score, range)) {
            if (zslValueGteMin(score, range)) return eptr;
            return NULL;
        }
        // Back over the previous pair: its score, then its member.
        sptr = ziplistPrev(zl, eptr);
        if (sptr != NULL)
            serverAssert((eptr = ziplistPrev(zl, sptr)) != NULL);
        else
            eptr = NULL;
    }
    return NULL;
}

// The member is copied out as text so that the skiplist's own comparison can be reused. The copy
// lives only for this call.
int zzlLexValueGteMin(unsigned char *p, const zlexrangespec *range) {
    sds value = zzlGetObject(p);
    int res = zslLexValueGteMin(value, range);
    sdsfree(value);
    return res;
}

int zzlLexValueLteMax(unsigned char *p, const zlexrangespec *range) {
    sds value = zzlGetObject(p);
    int res = zslLexValueLteMax(value, range);
    sdsfree(value);
    return res;
}

// Tests the ends by member instead of score. Lexical ranges make sense only when all scores are
// equal, because the list is ordered by score first and by member only among equal scores.
int zzlIsInLexRange(unsigned char *zl, const zlexrangespec *range) {
    int cmp = sdscmplex(range->min, range->max);
    if (cmp > 0 || (cmp == 0 && (range->minex || range->maxex))) return 0;

    unsigned char *p = ziplistIndex(zl, -2); // last member
    if (p == NULL) return 0;
    if (!zzlLexValueGteMin(p, range)) return 0;

    p = ziplistIndex(zl, 0); // first member
    serverAssert(p != NULL);
    return zzlLexValueLteMax(p, range);
}

// As in the score version, the range test above only rules out clear misses, so the first member
// that reaches the minimum must still be checked against the maximum.
unsigned char *zzlFirstInLexRange(unsigned char *zl, const zlexrangespec *range) {
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;
    if (!zzlIsInLexRange(zl, range)) return NULL;

    while (eptr != NULL) {
        if (zzlLexValueGteMin(eptr, range)) {
            if (zzlLexValueLteMax(eptr, range)) return eptr;
            return NULL;
        }
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        eptr = ziplistNext(zl, sptr);
    }
    return NULL;
}

// Walks from the last member towards the head. The first member not above the maximum is the
// answer, or there is none if it falls below the minimum.
unsigned char *zzlLastInLexRange(unsigned char *zl, const zlexrangespec *range) {
    unsigned char *eptr = ziplistIndex(zl, -2), *sptr;
    if (!zzlIsInLexRange(zl, range)) return NULL;

    while (eptr != NULL) {
        if (zzlLexValueLteMax(eptr, range)) {
            if (zzlLexValueGteMin(eptr, range)) return eptr;
            return NULL;
        }
        sptr = ziplistPrev(zl, eptr);
        if (sptr != NULL)
            serverAssert((eptr = ziplistPrev(zl, sptr)) != NULL);
        else
            eptr = NULL;
    }
    return NULL;
}

// A linear search that compares members only and steps over the scores, so a score with the same
// text as ele cannot match. score may be NULL when the caller needs only the position, and it is
// left unset when nothing is found.
unsigned char *zzlFind(unsigned char *zl, sds ele, double *score) {
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;

    while (eptr != NULL) {
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        if (ziplistCompare(eptr, (unsigned char *)ele, (unsigned int)sdslen(ele))) {
            if (score != NULL) *score = zzlGetScore(sptr);
            return eptr;
        }
        eptr = ziplistNext(zl, sptr);
    }
    return NULL;
}

// Two deletions at the same position remove the member and then its score, which has moved into
// the member's place. The list may be reallocated, so callers must use the returned pointer and
// drop older ones.
unsigned char *zzlDelete(unsigned char *zl, unsigned char *eptr) {
    unsigned char *p = eptr;
    // ziplistDelete leaves p at the entry that took the deleted one's place.
    zl = ziplistDelete(zl, &p);
    zl = ziplistDelete(zl, &p);
    return zl;
}

// eptr must point at a member or be NULL, which appends. Inserting at a score would split a pair.
// The caller must continue with the returned list.
unsigned char *zzlInsertAt(unsigned char *zl, unsigned char *eptr, sds ele, double score) {
    unsigned char *sptr;
    char scorebuf[MAX_D2STRING_CHARS];
    int scorelen = d2string(scorebuf, sizeof(scorebuf), score);

    // The member is pushed before the score to keep the pair order. Each push may move the list,
    // so zl is reassigned every time.
    if (eptr == NULL) {
        zl = ziplistPush(zl, (unsigned char *)ele, (unsigned int)sdslen(ele), ZIPLIST_TAIL);
        zl = ziplistPush(zl, (unsigned char *)scorebuf, (unsigned int)scorelen, ZIPLIST_TAIL);
    } else {
        // The member takes eptr's place; the score goes before the entry
        // that now follows it (the old member).
        size_t offset = (size_t)(eptr - zl);
        zl = ziplistInsert(zl, eptr, (unsigned char *)ele, (unsigned int)sdslen(ele));
        eptr = zl + offset;
        serverAssert((sptr = ziplistNext(zl, eptr)) != NULL);
        zl = ziplistInsert(zl, sptr, (unsigned char *)scorebuf, (unsigned int)scorelen);
    }
    return zl;
}

// Finds the first pair that must follow the new one. With a:1 and c:2 in the list, b:2 stops at c,
// because the scores are equal and "c" sorts after "b". An existing copy of ele is not looked for,
// so the caller must have removed it first.
unsigned char *zzlInsert(unsigned char *zl, sds ele, double score) {
    unsigned char *eptr = ziplistIndex(zl, 0), *sptr;

    while (eptr != NULL) {
        sptr = ziplistNext(zl, eptr);
        serverAssert(sptr != NULL);
        double s = zzlGetScore(sptr);
        if (s > score) return zzlInsertAt(zl, eptr, ele, score);
        if (s == score && zzlCompareElements(eptr, (unsigned char *)ele, (unsigned int)sdslen(ele)) > 0)
            return zzlInsertAt(zl, eptr, ele, score);
        eptr = ziplistNext(zl, sptr);
    }
    // No pair sorts after the new one, or the list is empty, so the pair goes at the tail.
    return zzlInsertAt(zl, NULL, ele, score);
}

// Only the maximum is tested in the loop: the start already meets the minimum and later scores are
// no lower. deleted may be NULL, and it is set to 0 first so that the early return reports a
// correct count.
unsigned char *zzlDeleteRangeByScore(unsigned char *zl, const zrangespec *range, unsigned long *deleted) {
    unsigned char *eptr, *sptr;
    unsigned long num = 0;

    if (deleted != NULL) *deleted = 0;
    eptr = zzlFirstInRange(zl, range);
    if (eptr == NULL) return zl;

    // eptr keeps pointing at the pair that moved into the deleted one's place.
    while (eptr && (sptr = ziplistNext(zl, eptr)) != NULL) {
        if (!zslValueLteMax(zzlGetScore(sptr), range)) break;
        // The first call removes the member and the second its score. After the last pair eptr is
        // at the end mark, where ziplistNext returns NULL and ends the loop.
        zl = ziplistDelete(zl, &eptr);
        zl = ziplistDelete(zl, &eptr);
        num++;
    }
    if (deleted != NULL) *deleted = num;
    return zl;
}

// Same scheme as the score version, but the bound is tested on the member at eptr; sptr serves
// only to detect the end of the list.
unsigned char *zzlDeleteRangeByLex(unsigned char *zl, const zlexrangespec *range, unsigned long *deleted) {
    unsigned char *eptr, *sptr;
    unsigned long num = 0;

    if (deleted != NULL) *deleted = 0;
    eptr = zzlFirstInLexRange(zl, range);
    if (eptr == NULL) return zl;

    while (eptr && (sptr = ziplistNext(zl, eptr)) != NULL) {
        if (!zzlLexValueLteMax(eptr, range)) break;
        zl = ziplistDelete(zl, &eptr);
        zl = ziplistDelete(zl, &eptr);
        num++;
    }
    if (deleted != NULL) *deleted = num;
    return zl;
}

unsigned char *zzlDeleteRangeByRank(unsigned char *zl, unsigned long start, unsigned long end,
                                    unsigned long *deleted) {
    // A ziplist holds far fewer than 2^31 entries (it is capped at 1 GiB), so
    // a range that fits the ziplist fits the entry index; one that does not
    // deletes nothing.
    unsigned long pairs = zzlLength(zl);
    // Ranks count from 1 and both ends are inclusive. A start beyond the last pair deletes
    // nothing, while an end beyond it is cut to the last pair.
    if (start < 1 || start > end || start > pairs) {
        if (deleted != NULL) *deleted = 0;
        return zl;
    }
    if (end > pairs) end = pairs;
    unsigned long num = end - start + 1;
    if (deleted != NULL) *deleted = num;
    // Ranks become entry positions by doubling: start 2 and end 3 give num = 2, so four entries
    // are removed from index 2 on, which are the second and third pairs.
    return ziplistDeleteRange(zl, (int)(2 * (start - 1)), (unsigned int)(2 * num));
}
