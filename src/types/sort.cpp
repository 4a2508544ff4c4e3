// SORT: the elements of a list, a set or a sorted set, sorted numerically or
// as strings, optionally by values of other keys (BY), windowed (LIMIT),
// replaced by values of other keys (GET), replied or stored as a list.

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/pqsort.h"
#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"
#include "server/acl/acl.h"
#include "server/commands/cmdopts.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/zset/t_zset.h"

// Loads the elements of a value into an array, gives each a sort key, sorts the array and sends or
// stores the chosen window. Patterns are resolved by one helper, both for the sort keys and for
// the output. The comparator has no context argument and reads its mode from fields of the global
// server object, which must be set before each sort. The array owns a reference to each element
// until the final cleanup, and the value itself is held for the whole run.
#define SORT_OP_GET 0

// One GET option: its pattern (borrowed from the arguments).
struct sortOperation {
    int type;
    robj *pattern;
};

// One element to sort: the element, and its numeric sort key or, for ALPHA
// with BY, the decoded by-value (NULL when missing).
struct sortObject {
    robj *obj;
    // The mode decides which member is valid, and the loaders first set cmpobj to NULL. In a
    // numeric sort, an element without a by-value keeps those zero bits, which read as score 0 on
    // the usual 64-bit platforms.
    union {
        double score;
        robj *cmpobj;
    } u;
};

static sortOperation *createSortOperation(int type, robj *pattern) {
    sortOperation *so = (sortOperation *)zmalloc(sizeof(*so));
    so->type = type;
    so->pattern = pattern;
    return so;
}

// The value a pattern designates for an element, as a new reference, or
// NULL: "#" is the element itself; otherwise the first "*" is replaced by
// the element's text, and a "->field" suffix reads that field of a hash.
static robj *lookupKeyByPattern(keyspaceDb *db, robj *pattern, robj *subst, int writeflag) {
    // For the pattern "w_*x->f" and the element "7", the prefix is "w_" and the field is "f". The
    // postfix length is 7 - 3 - 3 = 1, so the key is "w_7x" and field "f" of that hash is read.
    sds spat = (sds)pattern->ptr;
    size_t patlen = sdslen(spat);
    if (patlen == 1 && spat[0] == '#') {
        incrRefCount(subst);
        return subst;
    }

    // Fetching one fixed key for every element makes no sense.
    const char *p = (const char *)memchr(spat, '*', patlen);
    if (!p) return NULL;

    // A field only when "->" is followed by at least one byte.
    const char *end = spat + patlen;
    // The search starts after the "*", so an arrow before it remains part of the key name.
    const char *f = (const char *)memmem(p + 1, end - p - 1, "->", 2);
    robj *fieldobj = NULL;
    size_t fieldlen = 0;
    if (f != NULL && f + 2 < end) {
        fieldlen = end - f - 2;
        fieldobj = createStringObject(f + 2, fieldlen);
    }

    robj *decoded = getDecodedObject(subst);
    sds ssub = (sds)decoded->ptr;
    size_t prefixlen = p - spat;
    size_t sublen = sdslen(ssub);
    size_t postfixlen = patlen - (prefixlen + 1) - (fieldobj ? fieldlen + 2 : 0);
    // The length must equal the sum of the three copies below, which fill the new string in place.
    robj *keyobj = createRawStringObject(NULL, prefixlen + sublen + postfixlen);
    char *k = (char *)keyobj->ptr;
    memcpy(k, spat, prefixlen);
    memcpy(k + prefixlen, ssub, sublen);
    memcpy(k + prefixlen + sublen, p + 1, postfixlen);
    // Released only now, because ssub points into it.
    decrRefCount(decoded);

    robj *o = writeflag ? lookupKeyWrite(db, keyobj) : lookupKeyRead(db, keyobj);
    if (o != NULL) {
        // The looked-up value is borrowed from the database, so a plain string gets an extra
        // reference for the caller. A type that does not fit the pattern counts as missing.
        if (fieldobj) {
            o = o->type == OBJ_HASH ? hashTypeGetValueObject(o, (sds)fieldobj->ptr) : NULL;
        } else if (o->type == OBJ_STRING) {
            incrRefCount(o);
        } else {
            o = NULL;
        }
    }
    decrRefCount(keyobj);
    if (fieldobj) decrRefCount(fieldobj);
    return o;
}

// The qsort comparator, steered by the server's sort_* fields.
static int sortCompare(const void *s1, const void *s2) {
    const sortObject *so1 = (const sortObject *)s1, *so2 = (const sortObject *)s2;
    int cmp;
    if (!server.sort_alpha) {
        // Equal scores fall back to the elements' bytes: a stable answer.
        if (so1->u.score > so2->u.score)
            cmp = 1;
        else if (so1->u.score < so2->u.score)
            cmp = -1;
        else
            cmp = compareStringObjects(so1->obj, so2->obj);
    } else if (server.sort_bypattern) {
        // Missing by-values sort first.
        if (!so1->u.cmpobj || !so2->u.cmpobj) {
            if (so1->u.cmpobj == so2->u.cmpobj)
                cmp = 0;
            else if (so1->u.cmpobj == NULL)
                cmp = -1;
            else
                cmp = 1;
        } else if (server.sort_store) {
            // Byte order, unlike the collation used in the other branch, does not depend on the
            // locale, so a stored result does not either.
            cmp = compareStringObjects(so1->u.cmpobj, so2->u.cmpobj);
        } else {
            cmp = strcoll((const char *)so1->u.cmpobj->ptr, (const char *)so2->u.cmpobj->ptr);
        }
        // A stored result is replayed from the command (AOF, replicas),
        // where a set's internal order differs: equal by-values fall back to
        // the elements' bytes so that the stored list is the same there.
        if (cmp == 0 && server.sort_store) cmp = compareStringObjects(so1->obj, so2->obj);
    } else if (server.sort_store) {
        cmp = compareStringObjects(so1->obj, so2->obj);
    } else {
        cmp = collateStringObjects(so1->obj, so2->obj);
    }
    // Negating the result also reverses the tie-breaks and puts missing by-values last.
    return server.sort_desc ? -cmp : cmp;
}

// A pattern reads keys unless it is "#" or has no "*". Such patterns name
// keys that key extraction cannot see, so only a user who may read every key
// can use them.
static int sortPatternReadsKeys(robj *pattern) {
    sds p = (sds)pattern->ptr;
    size_t len = sdslen(p);
    if (len == 1 && p[0] == '#') return 0;
    return memchr(p, '*', len) != NULL;
}

// A client with no user attached is not restricted.
static int sortUserHasAllKeys(client *c) { return c->user == NULL || (c->user->flags & USER_FLAG_ALLKEYS); }

enum : uint64_t {
    SORTOPT_ASC = 1 << 0,
    SORTOPT_DESC = 1 << 1,
    SORTOPT_ALPHA = 1 << 2,
    SORTOPT_LIMIT = 1 << 3,
    SORTOPT_STORE = 1 << 4,
    SORTOPT_BY = 1 << 5,
    SORTOPT_GET = 1 << 6,
};
static const cmdOption sortOptions[] = {
    {"ASC", SORTOPT_ASC, 0, 0},     {"DESC", SORTOPT_DESC, 0, 0},   {"ALPHA", SORTOPT_ALPHA, 0, 0},
    {"LIMIT", SORTOPT_LIMIT, 0, 2}, {"STORE", SORTOPT_STORE, 0, 1}, {"BY", SORTOPT_BY, 0, 1},
    {"GET", SORTOPT_GET, 0, 1},
};

void sortCommand(client *c) {
    int desc = 0, alpha = 0, dontsort = 0, getop = 0, int_conversion_error = 0;
    long limit_start = 0, limit_count = -1;
    robj *sortby = NULL, *storekey = NULL;

    // The list frees only the sortOperation records; their patterns belong to the command
    // arguments.
    list *operations = listCreate();
    operations->free = zfree;

    // 1. Options.
    for (int j = 2; j < c->argc; j++) {
        const cmdOption *opt =
            cmdOptionFind(sortOptions, sizeof(sortOptions) / sizeof(sortOptions[0]), c->argv[j]);
        if (opt == NULL || c->argc - j - 1 < opt->nargs) {
            addReplyErrorObject(c, shared.syntaxerr);
            listRelease(operations);
            return;
        }
        robj *val = opt->nargs ? c->argv[j + 1] : NULL;
        switch (opt->flag) {
            // The last of ASC and DESC wins.
            case SORTOPT_ASC: desc = 0; break;
            case SORTOPT_DESC: desc = 1; break;
            case SORTOPT_ALPHA: alpha = 1; break;
            case SORTOPT_LIMIT:
                if (getLongFromObjectOrReply(c, c->argv[j + 1], &limit_start, NULL) != C_OK ||
                    getLongFromObjectOrReply(c, c->argv[j + 2], &limit_count, NULL) != C_OK) {
                    listRelease(operations);
                    return;
                }
                break;
            case SORTOPT_STORE: storekey = val; break;
            case SORTOPT_BY:
                sortby = val;
                // A BY pattern without "*" would give every element the same key, so it serves as
                // a request not to sort. It reads no key, which is why it skips the cluster and
                // permission checks.
                if (memchr(sortby->ptr, '*', sdslen((sds)sortby->ptr)) == NULL) {
                    dontsort = 1;
                } else if (server.cluster_enabled) {
                    addReplyError(c, "BY option of SORT denied in Cluster mode.");
                    listRelease(operations);
                    return;
                } else if (!sortUserHasAllKeys(c)) {
                    addACLLogEntry(c, ACL_DENIED_KEY, j + 1, NULL);
                    addReplyError(c, "BY option of SORT denied due to insufficient ACL permissions.");
                    listRelease(operations);
                    return;
                }
                break;
            case SORTOPT_GET:
                // In cluster mode every GET is refused, even "#", before the pattern is looked at.
                if (server.cluster_enabled) {
                    addReplyError(c, "GET option of SORT denied in Cluster mode.");
                    listRelease(operations);
                    return;
                }
                if (sortPatternReadsKeys(val) && !sortUserHasAllKeys(c)) {
                    addACLLogEntry(c, ACL_DENIED_KEY, j + 1, NULL);
                    addReplyError(c, "GET option of SORT denied due to insufficient ACL permissions.");
                    listRelease(operations);
                    return;
                }
                listAddNodeTail(operations, createSortOperation(SORT_OP_GET, val));
                getop++;
                break;
        }
        j += opt->nargs;
    }

    // 2. The value: a list, a set or a sorted set; missing is an empty list.
    robj *sortval = storekey ? lookupKeyWrite(c->db, c->argv[1]) : lookupKeyRead(c->db, c->argv[1]);
    if (sortval && sortval->type != OBJ_SET && sortval->type != OBJ_LIST && sortval->type != OBJ_ZSET) {
        addReplyErrorObject(c, shared.wrongtypeerr);
        listRelease(operations);
        return;
    }
    if (sortval)
        incrRefCount(sortval);
    else
        sortval = createQuicklistObject();

    // 3. A set's own order must not leak into stored or scripted output.
    if (dontsort && sortval->type == OBJ_SET && (storekey || (c->flags & CLIENT_SCRIPT))) {
        // Dropping BY and turning on ALPHA makes the elements compare by their own text, which
        // gives a defined order whatever they contain.
        dontsort = 0;
        alpha = 1;
        sortby = NULL;
    }

    // 4. Sorted sets are walked through their skiplist.
    if (sortval->type == OBJ_ZSET) zsetConvert(sortval, OBJ_ENCODING_SKIPLIST);

    // 5-7. The element count and the window.
    long vectorlen;
    // The default branch may read the dict of a sorted set because the conversion above left it in
    // skiplist encoding.
    switch (sortval->type) {
        case OBJ_LIST: vectorlen = (long)listTypeLength(sortval); break;
        case OBJ_SET: vectorlen = (long)setTypeSize(sortval); break;
        default: vectorlen = (long)dictSize(((zset *)sortval->ptr)->dict); break;
    }
    // start and end are inclusive, and end < start means an empty window. With 5 elements, LIMIT 1
    // 2 gives 1 to 2, while LIMIT 9 2 gives 4 to 3, which is empty. An empty value gives -1 to -2,
    // also of length 0.
    long start = limit_start < 0 ? 0 : limit_start, end;
    long count = limit_count < -1 ? -1 : limit_count;
    // Clamping the count first keeps start + count - 1 from overflowing for a huge LIMIT count.
    if (count > vectorlen) count = vectorlen;
    if (start >= vectorlen) {
        start = vectorlen - 1;
        end = vectorlen - 2;
    } else {
        end = count < 0 ? vectorlen - 1 : start + count - 1;
    }
    if (end >= vectorlen) end = vectorlen - 1;

    // Unsorted lists and sorted sets load only the window.
    if ((sortval->type == OBJ_ZSET || sortval->type == OBJ_LIST) && dontsort &&
        (start != 0 || end != vectorlen - 1))
        vectorlen = end - start + 1;

    // 8. Load the elements.
    sortObject *vector = (sortObject *)zmalloc(sizeof(sortObject) * (vectorlen > 0 ? vectorlen : 1));
    long j = 0;
    if (sortval->type == OBJ_LIST && dontsort) {
        if (end >= start) {
            // For DESC the walk runs from the tail towards the head: with 5 elements and start 1
            // it begins at index 5 - 1 - 1 = 3.
            listTypeIterator *li =
                listTypeInitIterator(sortval, desc ? (long)(listTypeLength(sortval) - start - 1) : start,
                                     desc ? LIST_HEAD : LIST_TAIL);
            listTypeEntry entry;
            while (j < vectorlen && listTypeNext(li, &entry)) {
                vector[j].obj = listTypeGet(&entry);
                vector[j].u.cmpobj = NULL;
                j++;
            }
            listTypeReleaseIterator(li);
            // The array holds only the window, so the window is shifted to begin at index 0; the
            // output loops index the array with it.
            end -= start;
            start = 0;
        }
    } else if (sortval->type == OBJ_LIST) {
        listTypeIterator *li = listTypeInitIterator(sortval, 0, LIST_TAIL);
        listTypeEntry entry;
        while (listTypeNext(li, &entry)) {
            // The array was sized from the count the value keeps; a walk
            // that finds more entries must not write past it.
            serverAssertWithInfo(c, sortval, j < vectorlen);
            vector[j].obj = listTypeGet(&entry);
            vector[j].u.cmpobj = NULL;
            j++;
        }
        listTypeReleaseIterator(li);
    } else if (sortval->type == OBJ_SET) {
        setTypeIterator *si = setTypeInitIterator(sortval);
        sds sdsele;
        while ((sdsele = setTypeNextObject(si)) != NULL) {
            serverAssertWithInfo(c, sortval, j < vectorlen);
            // The object takes over the string returned by the iterator, so the final release of
            // the element frees it as well.
            vector[j].obj = createObject(OBJ_STRING, sdsele);
            vector[j].u.cmpobj = NULL;
            j++;
        }
        setTypeReleaseIterator(si);
    } else if (sortval->type == OBJ_ZSET && dontsort) {
        zset *zs = (zset *)sortval->ptr;
        zskiplist *zsl = zs->zsl;
        zskiplistNode *ln;
        if (desc) {
            // Skiplist ranks count from 1. With 5 members and start 1, DESC begins at rank 4, the
            // second from the end, and the ascending case at rank 2. A start of 0 needs no rank
            // search.
            long zsetlen = (long)dictSize(zs->dict);
            ln = zsl->tail;
            if (start > 0) ln = zslGetElementByRank(zsl, zsetlen - start);
        } else {
            ln = zsl->header->level[0].forward;
            if (start > 0) ln = zslGetElementByRank(zsl, start + 1);
        }
        for (long rangelen = vectorlen; rangelen > 0; rangelen--) {
            serverAssertWithInfo(c, sortval, ln != NULL);
            vector[j].obj = createStringObject(ln->ele, sdslen(ln->ele));
            vector[j].u.cmpobj = NULL;
            j++;
            ln = desc ? ln->backward : ln->level[0].forward;
        }
        end -= start;
        start = 0;
    } else if (sortval->type == OBJ_ZSET) {
        // The dict order is arbitrary, which does no harm because these elements are sorted
        // afterwards.
        dictIterator *di = dictGetIterator(((zset *)sortval->ptr)->dict);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            sds sdsele = (sds)dictGetKey(de);
            vector[j].obj = createStringObject(sdsele, sdslen(sdsele));
            vector[j].u.cmpobj = NULL;
            j++;
        }
        dictReleaseIterator(di);
    } else {
        serverPanic("Unknown type");
    }
    // Later loops read and release vectorlen entries, so each slot must have been filled.
    serverAssertWithInfo(c, sortval, j == vectorlen);

    // 9. The sort keys, then the sort.
    if (!dontsort) {
        for (j = 0; j < vectorlen; j++) {
            robj *byval;
            if (sortby) {
                byval = lookupKeyByPattern(c->db, sortby, vector[j].obj, storekey != NULL);
                // The key keeps the NULL set on loading, so the element stays in the result.
                if (!byval) continue;
            } else {
                byval = vector[j].obj;
            }
            if (alpha) {
                // Without BY the comparator reads the element itself, so cmpobj stays NULL.
                if (sortby) vector[j].u.cmpobj = getDecodedObject(byval);
            } else if (sdsEncodedObject(byval)) {
                const char *s = (const char *)byval->ptr;
                char *eptr;
                errno = 0;
                vector[j].u.score = strtod(s, &eptr);
                // The whole text must be a number: for "12x" strtod stops after 2 of 3 bytes and
                // the element is refused. NaN is refused because it has no place in an ordering.
                // An empty string passes as 0. The error is only noted here and replied after the
                // loop, so the normal cleanup still runs.
                if (eptr != s + sdslen((sds)byval->ptr) || errno == ERANGE || std::isnan(vector[j].u.score))
                    int_conversion_error = 1;
            } else if (byval->encoding == OBJ_ENCODING_INT) {
                // An integer-encoded object keeps its number in the pointer field itself.
                vector[j].u.score = (long)byval->ptr;
            } else {
                serverAssertWithInfo(c, sortval, 1 != 1);
            }
            // Only a by-value carries its own reference; without BY, byval is the one the array
            // owns.
            if (sortby) decrRefCount(byval);
        }

        // The comparator reads these four fields, so they must be set before either sort call.
        server.sort_desc = desc;
        server.sort_alpha = alpha;
        server.sort_bypattern = sortby ? 1 : 0;
        server.sort_store = storekey ? 1 : 0;
        if (vectorlen > 1 && end >= start) {
            // Both sorts put the right elements at positions start to end; pqsort may leave those
            // outside the window unordered.
            if (sortby && (start != 0 || end != vectorlen - 1))
                pqsort(vector, vectorlen, sizeof(sortObject), sortCompare, start, end);
            else
                qsort(vector, vectorlen, sizeof(sortObject), sortCompare);
        }
    }

    // 10-13. Reply or store.
    long long outputlen = getop ? (long long)getop * (end - start + 1) : end - start + 1;
    // Tested before either output path, so a failed conversion leaves the destination key
    // unchanged.
    if (int_conversion_error) {
        addReplyError(c, "One or more scores can't be converted into double");
    } else if (storekey == NULL) {
        // Each GET yields one reply per element, so a window of 2 with three GETs announces 6. The
        // loop must send exactly that many, which is why a missing value still gets a null.
        addReplyArrayLen(c, outputlen);
        for (j = start; j <= end; j++) {
            // Once a GET is given, the element itself appears only where a "#" pattern asks for
            // it.
            if (!getop) addReplyBulk(c, vector[j].obj);
            listIter li;
            listNode *ln;
            listRewind(operations, &li);
            while ((ln = listNext(&li))) {
                sortOperation *sop = (sortOperation *)ln->value;
                serverAssertWithInfo(c, sortval, sop->type == SORT_OP_GET);
                robj *val = lookupKeyByPattern(c->db, sop->pattern, vector[j].obj, 0);
                if (!val) {
                    addReplyNull(c);
                } else {
                    addReplyBulk(c, val);
                    decrRefCount(val);
                }
            }
        }
    } else {
        robj *sobj = createQuicklistObject();
        for (j = start; j <= end; j++) {
            if (!getop) {
                listTypePush(sobj, vector[j].obj, LIST_TAIL);
                continue;
            }
            listIter li;
            listNode *ln;
            listRewind(operations, &li);
            while ((ln = listNext(&li))) {
                sortOperation *sop = (sortOperation *)ln->value;
                serverAssertWithInfo(c, sortval, sop->type == SORT_OP_GET);
                robj *val = lookupKeyByPattern(c->db, sop->pattern, vector[j].obj, 1);
                // A list has no null entry, so a missing value is stored as an empty string and
                // the list keeps one entry per GET.
                if (!val) val = createStringObject("", 0);
                listTypePush(sobj, val, LIST_TAIL);
                // The push does not take over the caller's reference, so it is dropped here.
                decrRefCount(val);
            }
        }
        if (outputlen) {
            setKey(c, c->db, storekey, sobj);
            notifyKeyspaceEvent(NOTIFY_LIST, "sortstore", storekey, c->db->id);
            // Counts the stored entries as changes to the dataset.
            server.dirty += outputlen;
        } else if (dbDelete(c->db, storekey)) {
            signalModifiedKey(c, c->db, storekey);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", storekey, c->db->id);
            server.dirty++;
        }
        decrRefCount(sobj);
        addReplyLongLong(c, outputlen);
    }

    // 14. Clean up.
    for (j = 0; j < vectorlen; j++) {
        // Same condition as where cmpobj is filled: in a numeric sort the union holds a score,
        // whose bits must not be used as a pointer.
        if (alpha && sortby && vector[j].u.cmpobj) decrRefCount(vector[j].u.cmpobj);
        decrRefCount(vector[j].obj);
    }
    // Pairs with the extra reference taken on an existing value, or frees the empty list made for
    // a missing one. Holding it until here keeps the source alive when STORE names the same key
    // and replaces it.
    decrRefCount(sortval);
    listRelease(operations);
    zfree(vector);
}
