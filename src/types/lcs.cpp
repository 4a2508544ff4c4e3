// STRALGO LCS: the longest common subsequence of two strings, given
// literally or read from two keys, replied as the subsequence, its length,
// or the matching ranges of both strings.

#include <cstdint>
#include <cstring>
#include <strings.h>

#include "foundation/zmalloc.h"
#include "server/commands/cmdopts.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"

// The table has (len(a) + 1) x (len(b) + 1) cells of 4 bytes, filled on the
// main thread in time proportional to its size: a request beyond this many
// cells (a 1 GiB table, about 16384 x 16384 bytes of input) is refused
// rather than stalling every other client.
#define LCS_MAX_CELLS (1ULL << 28)

// Parses the options of the command, takes the two strings from the arguments or from two keys,
// fills a dynamic-programming table of common lengths and answers from it. The last cell alone
// gives the length; for the subsequence or the ranges, a walk goes back from that cell to an edge
// of the table, so matches come out from last to first. Failures after option parsing begins and
// normal ends share one cleanup block, which frees only what has been set by then.
enum : uint64_t {
    LCS_IDX = 1 << 0,
    LCS_LEN = 1 << 1,
    LCS_WITHMATCHLEN = 1 << 2,
    LCS_MINMATCHLEN = 1 << 3,
    LCS_STRINGS = 1 << 4,
    LCS_KEYS = 1 << 5,
};
static const cmdOption lcsOptions[] = {
    {"IDX", LCS_IDX, 0, 0},
    {"LEN", LCS_LEN, 0, 0},
    {"WITHMATCHLEN", LCS_WITHMATCHLEN, 0, 0},
    {"MINMATCHLEN", LCS_MINMATCHLEN, 0, 1},
    {"STRINGS", LCS_STRINGS, 0, 2},
    {"KEYS", LCS_KEYS, 0, 2},
};

// Replies one match entry: [a-start, a-end], [b-start, b-end] and, with
// WITHMATCHLEN, the match length.
static void addReplyMatch(client *c, uint32_t astart, uint32_t aend, uint32_t bstart, uint32_t bend,
                          int withmatchlen) {
    // withmatchlen is added to the array length, so it has to be exactly 0 or 1. Both ends of a
    // range are inclusive, hence the + 1 in the length below.
    addReplyArrayLen(c, 2 + withmatchlen);
    addReplyArrayLen(c, 2);
    addReplyLongLong(c, astart);
    addReplyLongLong(c, aend);
    addReplyArrayLen(c, 2);
    addReplyLongLong(c, bstart);
    addReplyLongLong(c, bend);
    if (withmatchlen) addReplyLongLong(c, aend - astart + 1);
}

static void stralgoLCS(client *c) {
    long long minmatchlen = 0;
    sds a = NULL, b = NULL;
    int getlen = 0, getidx = 0, withmatchlen = 0;
    robj *obja = NULL, *objb = NULL;
    uint32_t *dp = NULL;
    sds result = NULL;

    if (c->argc < 3) {
        addReplyError(c, "Please specify two strings: STRINGS or KEYS options are mandatory");
        return;
    }

    for (int j = 2; j < c->argc; j++) {
        const cmdOption *opt =
            cmdOptionFind(lcsOptions, sizeof(lcsOptions) / sizeof(lcsOptions[0]), c->argv[j]);
        if (opt == NULL || c->argc - j - 1 < opt->nargs) {
            addReplyErrorObject(c, shared.syntaxerr);
            goto cleanup;
        }
        switch (opt->flag) {
            case LCS_IDX: getidx = 1; break;
            case LCS_LEN: getlen = 1; break;
            case LCS_WITHMATCHLEN: withmatchlen = 1; break;
            case LCS_MINMATCHLEN:
                if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &minmatchlen, NULL) != C_OK) goto cleanup;
                if (minmatchlen < 0) minmatchlen = 0;
                break;
            case LCS_STRINGS:
                // A non-NULL a means that a source was already given, so a repeated STRINGS or
                // KEYS is refused as well as a mix of both.
                if (a != NULL) {
                    addReplyError(c, "Either use STRINGS or KEYS");
                    goto cleanup;
                }
                // These point into the argument objects and are not owned here; obja and objb stay
                // NULL, so the cleanup leaves them alone.
                a = (sds)c->argv[j + 1]->ptr;
                b = (sds)c->argv[j + 2]->ptr;
                break;
            case LCS_KEYS: {
                if (a != NULL) {
                    addReplyError(c, "Either use STRINGS or KEYS");
                    goto cleanup;
                }
                robj *oa = lookupKeyRead(c->db, c->argv[j + 1]);
                robj *ob = lookupKeyRead(c->db, c->argv[j + 2]);
                // Both types are checked before any reference is taken, so this exit has nothing
                // to release.
                if ((oa && oa->type != OBJ_STRING) || (ob && ob->type != OBJ_STRING)) {
                    addReplyError(c, "The specified keys must contain string values");
                    goto cleanup;
                }
                // A missing key counts as an empty string. An integer-encoded value has no string
                // bytes to index, so the decoded form is used; its reference is held until the
                // cleanup because a and b point into it.
                obja = oa ? getDecodedObject(oa) : createStringObject("", 0);
                objb = ob ? getDecodedObject(ob) : createStringObject("", 0);
                a = (sds)obja->ptr;
                b = (sds)objb->ptr;
                break;
            }
        }
        j += opt->nargs;
    }

    if (a == NULL) {
        addReplyError(c, "Please specify two strings: STRINGS or KEYS options are mandatory");
        goto cleanup;
    } else if (getidx && getlen) {
        addReplyError(c, "If you want both the length and indexes, please just use IDX.");
        goto cleanup;
    }
    // The length tests come first: they keep each length plus one within 32 bits, so the 64-bit
    // product cannot wrap before it is compared with the limit.
    if (sdslen(a) >= UINT32_MAX - 1 || sdslen(b) >= UINT32_MAX - 1 ||
        (uint64_t)(sdslen(a) + 1) * (sdslen(b) + 1) > LCS_MAX_CELLS) {
        addReplyError(c, "String too long for LCS");
        goto cleanup;
    }

    {
        // The block scopes these initialized variables: C++ forbids the earlier jumps to cleanup
        // from entering their scope.
        uint32_t alen = (uint32_t)sdslen(a), blen = (uint32_t)sdslen(b);
        uint64_t cells = (uint64_t)(alen + 1) * (blen + 1);
        dp = (uint32_t *)ztrymalloc(cells * sizeof(uint32_t));
        if (dp == NULL) {
            addReplyError(c, "Insufficient memory");
            goto cleanup;
        }
#define LCS(A, B) dp[(B) + ((uint64_t)(A) * (blen + 1))]

        // Cell (i, j): the LCS length of a[0..i) and b[0..j).
        for (uint32_t i = 0; i <= alen; i++) {
            // Each cell needs its neighbours above, to the left and on the diagonal, all of which
            // this row order has already filled. For "ab" and "b", cell (2, 1) matches on 'b' and
            // becomes LCS(1, 0) + 1 = 1.
            for (uint32_t j = 0; j <= blen; j++) {
                if (i == 0 || j == 0)
                    LCS(i, j) = 0;
                else if (a[i - 1] == b[j - 1])
                    LCS(i, j) = LCS(i - 1, j - 1) + 1;
                else
                    LCS(i, j) = LCS(i - 1, j) > LCS(i, j - 1) ? LCS(i - 1, j) : LCS(i, j - 1);
            }
        }

        uint32_t lcslen = LCS(alen, blen), idx = lcslen;
        if (getlen) {
            addReplyLongLong(c, lcslen);
            goto cleanup;
        }

        // Walk back from the end, filling the result from its end and
        // closing a range of matches whenever the walk leaves the diagonal.
        result = sdsnewlen(SDS_NOINIT, idx);
        void *arraylenptr = NULL;
        long arraylen = 0;
        if (getidx) {
            addReplyMapLen(c, 2);
            addReplyBulkCString(c, "matches");
            arraylenptr = addReplyDeferredLen(c);
        }
        uint32_t i = alen, j = blen;
        // arange_start == alen means that no range is open; a real index is at most alen - 1. For
        // "xab1cd" and "ab2cd" the walk opens at 'd', grows to a 4-5 and b 3-4, closes at the
        // mismatch of '1' and '2', then collects a 1-2 and b 0-1.
        uint32_t arange_start = alen, arange_end = 0, brange_start = 0, brange_end = 0;
        while (i > 0 && j > 0) {
            int emit_range = 0;
            if (a[i - 1] == b[j - 1]) {
                result[idx - 1] = a[i - 1];
                if (arange_start == alen) {
                    arange_start = arange_end = i - 1;
                    brange_start = brange_end = j - 1;
                } else if (arange_start == i && brange_start == j) {
                    arange_start--;
                    brange_start--;
                } else {
                    emit_range = 1;
                }
                // A range that touches the start of either string must be emitted now, since the
                // loop ends before another step could close it.
                if (arange_start == 0 || brange_start == 0) emit_range = 1;
                idx--;
                i--;
                j--;
            } else {
                // The walk moves to the larger neighbour, which keeps the remaining length intact;
                // on a tie it steps back in b.
                if (LCS(i - 1, j) > LCS(i, j - 1))
                    i--;
                else
                    j--;
                if (arange_start != alen) emit_range = 1;
            }

            if (emit_range) {
                uint32_t match_len = arange_end - arange_start + 1;
                if (minmatchlen == 0 || match_len >= minmatchlen) {
                    if (arraylenptr) {
                        addReplyMatch(c, arange_start, arange_end, brange_start, brange_end, withmatchlen);
                        arraylen++;
                    }
                }
                // Marks the range as closed even when the minimum length filtered it out, so the
                // next match opens a new one.
                arange_start = alen;
            }
        }
#undef LCS

        if (getidx) {
            addReplyBulkCString(c, "len");
            addReplyLongLong(c, lcslen);
            // The number of ranges is known only after the walk, so the array length reserved
            // before it is filled in here.
            setDeferredArrayLen(c, arraylenptr, arraylen);
        } else {
            // The reply takes over the string; clearing the pointer keeps the cleanup from freeing
            // it again.
            addReplyBulkSds(c, result);
            result = NULL;
        }
    }

cleanup:
    if (obja) decrRefCount(obja);
    if (objb) decrRefCount(objb);
    sdsfree(result);
    zfree(dp);
}

void stralgoCommand(client *c) {
    if (!strcasecmp((const char *)c->argv[1]->ptr, "lcs"))
        stralgoLCS(c);
    else
        addReplyErrorObject(c, shared.syntaxerr);
}
