// Lists: the list type layer over the quicklist, the list commands, and the
// service of clients blocked on lists. The blocking forms act at once when a
// list has elements and otherwise park the client through the blocking
// machinery (server/net/blocked.h), which calls back here when a list
// receives elements. A served or immediate blocking pop or move is
// propagated in its deterministic form (LPOP, RPOP, LMOVE, RPOPLPUSH).

#include "types/t_list.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <strings.h>

#include "foundation/util.h"
#include "server/commands/cmdopts.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/keyspace/expire.h"
#include "server/keyspace/notify.h"
#include "server/net/blocked.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"

// ===========================================================================
// The list type layer.

static inline quicklist *listQuicklist(const robj *subject) {
    // All access to the quicklist behind a list value passes through this check, so a value still
    // held as a ziplist must go through listTypeConvert first or the server panics.
    if (subject->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    return (quicklist *)subject->ptr;
}

// A new empty list value with the configured fill and compression.
static robj *createListObject(void) {
    robj *o = createQuicklistObject();
    // The fill and compression settings are read from the configuration each time a list is
    // created.
    quicklistSetOptions((quicklist *)o->ptr, server.list_max_ziplist_size, server.list_compress_depth);
    return o;
}

// The caller keeps its own reference to value and must release it: lmoveHandlePush, for one, still
// replies with the value after pushing it.
void listTypePush(robj *subject, robj *value, int where) {
    quicklist *ql = listQuicklist(subject);
    int pos = (where == LIST_HEAD) ? QUICKLIST_HEAD : QUICKLIST_TAIL;
    // An integer-encoded object keeps the number in the pointer field itself, so there is no
    // string to read and the number is printed first: 12 becomes the two bytes "12". The longest
    // 64-bit value takes 20 characters, which fits the buffer.
    if (value->encoding == OBJ_ENCODING_INT) {
        char buf[32];
        int len = ll2string(buf, sizeof(buf), (long long)(intptr_t)value->ptr);
        quicklistPush(ql, buf, (size_t)len, pos);
    } else {
        quicklistPush(ql, value->ptr, sdslen((sds)value->ptr), pos);
    }
}

// Turns a popped string into the object handed to the caller.
static void *listPopSaver(unsigned char *data, unsigned int sz) {
    // quicklistPopCustom calls this only for elements stored as strings, and its result ends up in
    // the value variable of listTypePop.
    return createStringObject((char *)data, sz);
}

// Returns an object whose reference belongs to the caller, or NULL when the list is empty. A list
// emptied by the pop stays under its key; deleting the key is left to the callers.
robj *listTypePop(robj *subject, int where) {
    quicklist *ql = listQuicklist(subject);
    int pos = (where == LIST_HEAD) ? QUICKLIST_HEAD : QUICKLIST_TAIL;
    robj *value = NULL;
    long long vlong;
    // One of two outputs is filled: the saver's object in value for a string, or vlong for an
    // integer, in which case value is still NULL.
    if (quicklistPopCustom(ql, pos, (unsigned char **)&value, NULL, &vlong, listPopSaver)) {
        // An element kept as an integer comes back as its text.
        if (value == NULL) value = createStringObjectFromLongLong(vlong);
    }
    return value;
}

// Counts elements, not quicklist nodes, so it can be compared directly with the indexes clients
// send.
unsigned long listTypeLength(const robj *subject) { return quicklistCount(listQuicklist(subject)); }

// Opens a walk at index, where negative indexes count from the tail and -1 is the last element.
// LIST_TAIL walks from head to tail and LIST_HEAD the other way. Each iterator must be given back
// with listTypeReleaseIterator.
listTypeIterator *listTypeInitIterator(robj *subject, long index, unsigned char direction) {
    quicklist *ql = listQuicklist(subject);
    listTypeIterator *li = (listTypeIterator *)zmalloc(sizeof(listTypeIterator));
    li->subject = subject;
    // Remembered so that listTypeNext can notice a change of encoding during the walk.
    li->encoding = (unsigned char)subject->encoding;
    li->direction = direction;
    // LIST_HEAD walks towards the head: the quicklist's walk from the tail.
    int iter_direction = (direction == LIST_HEAD) ? AL_START_TAIL : AL_START_HEAD;
    // This is NULL when the index lies outside the list. listTypeNext then reports the end at once
    // and the release skips it, so callers such as lindexCommand need no range check of their own.
    li->iter = quicklistGetIteratorAtIdx(ql, iter_direction, index);
    return li;
}

void listTypeReleaseIterator(listTypeIterator *li) {
    // The quicklist's release compresses again the node the walk stopped on.
    if (li->iter != NULL) quicklistReleaseIterator(li->iter);
    zfree(li);
}

// Returns 1 with entry filled in, or 0 at the end. The entry refers to memory inside the list, so
// it must not be used once the list has been changed.
int listTypeNext(listTypeIterator *li, listTypeEntry *entry) {
    // The list must not have been converted under the iterator.
    serverAssert(li->subject->encoding == li->encoding);
    entry->li = li;
    if (li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    if (li->iter == NULL) return 0;
    return quicklistNext(li->iter, &entry->entry);
}

// Creates a new object for the element, which the caller must release. A NULL value pointer in the
// entry means the element is stored as an integer in longval.
robj *listTypeGet(listTypeEntry *entry) {
    if (entry->li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    if (entry->entry.value != NULL) return createStringObject((char *)entry->entry.value, entry->entry.sz);
    return createStringObjectFromLongLong(entry->entry.longval);
}

// Inserts value next to entry: LIST_TAIL places it after, LIST_HEAD before. One insertion ends the
// walk, so the caller must stop iterating and only release the iterator.
void listTypeInsert(listTypeEntry *entry, robj *value, int where) {
    quicklist *ql = listQuicklist(entry->li->subject);
    // The bytes are needed as a string, so an integer-encoded value is turned into one here. In
    // either case a reference is gained, which the decrRefCount below gives back.
    value = getDecodedObject(value);
    sds str = (sds)value->ptr;
    size_t len = sdslen(str);
    if (where == LIST_TAIL) {
        quicklistInsertAfter(ql, &entry->entry, str, len);
    } else if (where == LIST_HEAD) {
        quicklistInsertBefore(ql, &entry->entry, str, len);
    }
    decrRefCount(value);
    // The insertion may split, merge or free the iterator's node: the
    // iterator is done and its release must not touch that node.
    if (entry->li->iter != NULL) {
        entry->li->iter->current = NULL;
        entry->li->iter->zi = NULL;
    }
}

int listTypeEqual(listTypeEntry *entry, robj *o) {
    if (entry->li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    // The comparison reads o's pointer as a string, which would be wrong for an integer-encoded
    // object.
    serverAssertWithInfo(NULL, o, sdsEncodedObject(o));
    // Equality is by content and not by storage form, so an element kept as the integer 12 matches
    // the string "12".
    return quicklistCompare(entry->entry.zi, (unsigned char *)o->ptr, (int)sdslen((sds)o->ptr));
}

// Deleting through the iterator keeps the walk usable: the next listTypeNext goes on with the
// neighbour in the walk's direction. lremCommand depends on this to remove several matches in one
// pass.
void listTypeDelete(listTypeIterator *iter, listTypeEntry *entry) {
    if (entry->li->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    quicklistDelEntry(iter->iter, &entry->entry);
}

void listTypeConvert(robj *subject, int enc) {
    // clang-format off
    serverAssertWithInfo(NULL, subject, subject->type==OBJ_LIST);
    // Only ziplist to quicklist is supported; a list that is already a quicklist must not be
    // passed in.
    serverAssertWithInfo(NULL, subject, subject->encoding==OBJ_ENCODING_ZIPLIST);
    // clang-format on
    if (enc != OBJ_ENCODING_QUICKLIST) serverPanic("Unsupported list conversion");
    // The value's pointer is replaced and the encoding is updated right after it, as listQuicklist
    // trusts the encoding when it casts the pointer. Pointers into the old ziplist must not be
    // used past this step.
    subject->ptr = quicklistCreateFromZiplist(server.list_max_ziplist_size, server.list_compress_depth,
                                              (unsigned char *)subject->ptr);
    subject->encoding = OBJ_ENCODING_QUICKLIST;
}

robj *listTypeDup(robj *o) {
    serverAssert(o->type == OBJ_LIST);
    // The copy gets its own quicklist, so later changes to either list do not show in the other.
    robj *lobj = createObject(OBJ_LIST, quicklistDup(listQuicklist(o)));
    lobj->encoding = o->encoding;
    return lobj;
}

// ===========================================================================
// Helpers of the commands.

// Element arguments longer than a list entry can hold are refused.
static int checkElementSizeOrReply(client *c, robj *o) {
    // stringObjectLen also gives the text length of integer-encoded objects, so the argument need
    // not be decoded first.
    if (stringObjectLen(o) > LIST_MAX_ITEM_SIZE) {
        addReplyError(c, "Element too large");
        return C_ERR;
    }
    return C_OK;
}

// 1 when the argument is word, ignoring ASCII case (binary-safe).
static int argIs(robj *arg, const char *word) {
    // The encoding is tested before the pointer is read as a string, and the lengths must agree
    // before the bytes are compared. A longer argument that merely starts with the word, such as
    // "leftmost" for "left", therefore does not match.
    size_t len = strlen(word);
    return sdsEncodedObject(arg) && sdslen((sds)arg->ptr) == len &&
           strncasecmp((char *)arg->ptr, word, len) == 0;
}

// "left" / "right" (any case) to LIST_HEAD / LIST_TAIL; the syntax error
// otherwise.
static int getListPositionFromObjectOrReply(client *c, robj *arg, int *position) {
    // On failure the error has already been sent and position is left unset, so callers must
    // return on anything but C_OK.
    if (argIs(arg, "right")) {
        *position = LIST_TAIL;
    } else if (argIs(arg, "left")) {
        *position = LIST_HEAD;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return C_ERR;
    }
    return C_OK;
}

static inline const char *popEvent(int where) { return where == LIST_HEAD ? "lpop" : "rpop"; }
static inline const char *pushEvent(int where) { return where == LIST_HEAD ? "lpush" : "rpush"; }

// Propagates an effect of serving a blocked client, which has no call() of
// its own to do it.
static void propagateServed(keldoCommand *cmd, int dbid, robj **argv, int argc) {
    // The hook is optional and, when set, sees the command before it goes to the AOF and the
    // replicas. Both get the same argument vector, which stays the caller's.
    if (keyspacePropagateHook) keyspacePropagateHook(cmd, dbid, argv, argc, PROPAGATE_AOF | PROPAGATE_REPL);
    propagate(cmd, dbid, argv, argc, PROPAGATE_AOF | PROPAGATE_REPL);
}

// Elements up to this size are replied as one piece by addListRangeReply.
#define LIST_SMALL_BULK 64

// Replies the elements start..end of o (negative indexes count from the
// tail), from the tail backwards when reverse is set.
static void addListRangeReply(client *c, robj *o, long start, long end, int reverse) {
    // With 5 elements, a range of -3 to -1 becomes 2 to 4 and gives 3 elements.
    long llen = (long)listTypeLength(o);
    if (start < 0) start = llen + start;
    if (end < 0) end = llen + end;
    // Only start is raised to 0. An end still below zero, such as -10 on 5 elements giving -5, is
    // left as it is and is caught by the start > end test.
    if (start < 0) start = 0;
    if (start > end || start >= llen) {
        addReply(c, shared.emptyarray);
        return;
    }
    if (end >= llen) end = llen - 1;
    long rangelen = (end - start) + 1;

    // The array length is sent before the elements, so the walk below has to produce exactly
    // rangelen of them.
    addReplyArrayLen(c, rangelen);
    // A reversed reply begins at end and walks towards the head. For the list a b c and the range
    // -2 to -1, it starts at index 2 and replies c, then b.
    listTypeIterator *li = listTypeInitIterator(o, reverse ? end : start, reverse ? LIST_HEAD : LIST_TAIL);
    listTypeEntry entry;
    // The counter is tested first, so the walk does not step past the last element wanted.
    while (rangelen-- && listTypeNext(li, &entry)) {
        quicklistEntry *qe = &entry.entry;
        if (qe->value != NULL && qe->sz <= LIST_SMALL_BULK) {
            // A short element goes out as one piece: "$<len>\r\n<bytes>\r\n".
            char buf[LIST_SMALL_BULK + 32];
            // For "abc" this builds "$3\r\nabc\r\n", 9 bytes. The largest case is 64 bytes of data
            // with 7 bytes of framing, 71 in all, within the 96 of the buffer.
            size_t len = 0;
            buf[len++] = '$';
            // ll2string also writes a closing NUL, which the '\r' that follows overwrites.
            len += (size_t)ll2string(buf + len, 21, (long long)qe->sz);
            buf[len++] = '\r';
            buf[len++] = '\n';
            memcpy(buf + len, qe->value, qe->sz);
            len += qe->sz;
            buf[len++] = '\r';
            buf[len++] = '\n';
            addReplyProto(c, buf, len);
        } else if (qe->value != NULL) {
            addReplyBulkCBuffer(c, qe->value, qe->sz);
        } else {
            addReplyBulkLongLong(c, qe->longval);
        }
    }
    listTypeReleaseIterator(li);
}

// After count elements were removed from the where end of the list o under
// key: events, deletion of an emptied key, signals and the change count.
static void listElementsRemoved(client *c, robj *key, int where, robj *o, long count) {
    // The pop event goes out before the possible "del", so subscribers see the cause before the
    // effect.
    notifyKeyspaceEvent(NOTIFY_LIST, popEvent(where), key, c->db->id);
    if (listTypeLength(o) == 0) {
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        // The list may be freed here, so neither this function nor its callers may touch o
        // afterwards. Callers send the reply first for that reason.
        dbDelete(c->db, key);
    }
    signalModifiedKey(c, c->db, key);
    // The change count grows by elements rather than by commands: a pop of 3 adds 3.
    server.dirty += count;
}

// ===========================================================================
// Pushes.

static void pushGenericCommand(client *c, int where, int xx) {
    // All elements are checked before the key is looked at, so one oversized element refuses the
    // whole command and nothing is pushed.
    for (int j = 2; j < c->argc; j++)
        if (checkElementSizeOrReply(c, c->argv[j]) != C_OK) return;

    robj *lobj = lookupKeyWrite(c->db, c->argv[1]);
    // A missing key passes this check and is handled next.
    if (checkType(c, lobj, OBJ_LIST)) return;
    if (lobj == NULL) {
        // The X forms push only to an existing list; on a missing key they reply 0 and create
        // nothing.
        if (xx) {
            addReply(c, shared.czero);
            return;
        }
        lobj = createListObject();
        // Adding the key tells clients blocked on it that it is ready.
        dbAdd(c->db, c->argv[1], lobj);
    }

    // Elements go in one at a time in argument order, so LPUSH with a b c leaves the list as c b
    // a, while RPUSH leaves a b c.
    for (int j = 2; j < c->argc; j++) {
        listTypePush(lobj, c->argv[j], where);
        server.dirty++;
    }
    addReplyLongLong(c, (long long)listTypeLength(lobj));
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_LIST, pushEvent(where), c->argv[1], c->db->id);
}

void lpushCommand(client *c) { pushGenericCommand(c, LIST_HEAD, 0); }
void rpushCommand(client *c) { pushGenericCommand(c, LIST_TAIL, 0); }
void lpushxCommand(client *c) { pushGenericCommand(c, LIST_HEAD, 1); }
void rpushxCommand(client *c) { pushGenericCommand(c, LIST_TAIL, 1); }

void linsertCommand(client *c) {
    int where;
    // The syntax and the element size are checked before the lookup, so a bad call gets its error
    // even when the key does not exist.
    if (argIs(c->argv[2], "after")) {
        where = LIST_TAIL;
    } else if (argIs(c->argv[2], "before")) {
        where = LIST_HEAD;
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    if (checkElementSizeOrReply(c, c->argv[4]) != C_OK) return;

    robj *subject = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (subject == NULL || checkType(c, subject, OBJ_LIST)) return;

    int inserted = 0;
    listTypeIterator *li = listTypeInitIterator(subject, 0, LIST_TAIL);
    listTypeEntry entry;
    // The search runs from head to tail and stops at the first element equal to the pivot; later
    // duplicates are not considered.
    while (listTypeNext(li, &entry)) {
        if (listTypeEqual(&entry, c->argv[3])) {
            listTypeInsert(&entry, c->argv[4], where);
            inserted = 1;
            // Leaving the loop is required, because listTypeInsert has detached the iterator from
            // its node.
            break;
        }
    }
    listTypeReleaseIterator(li);

    if (!inserted) {
        // A pivot that was not found gives -1, which tells it apart from the 0 of a missing key.
        // Nothing changed, so no event or signal is sent.
        addReplyLongLong(c, -1);
        return;
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_LIST, "linsert", c->argv[1], c->db->id);
    server.dirty++;
    addReplyLongLong(c, (long long)listTypeLength(subject));
}

// ===========================================================================
// Reads.

void llenCommand(client *c) {
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.czero);
    if (o == NULL || checkType(c, o, OBJ_LIST)) return;
    addReplyLongLong(c, (long long)listTypeLength(o));
}

void lindexCommand(client *c) {
    // The key is examined before the index is parsed, so a missing key replies null even if the
    // index is not a number. lrangeCommand does it in the opposite order.
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.null[c->kwp]);
    if (o == NULL || checkType(c, o, OBJ_LIST)) return;
    long index;
    if (getLongFromObjectOrReply(c, c->argv[2], &index, NULL) != C_OK) return;

    // Read through an iterator: its release compresses the node again.
    listTypeIterator *li = listTypeInitIterator(o, index, LIST_TAIL);
    listTypeEntry entry;
    // An index outside the list yields no entry here and ends in the null reply.
    if (listTypeNext(li, &entry)) {
        if (entry.entry.value != NULL)
            addReplyBulkCBuffer(c, entry.entry.value, entry.entry.sz);
        else
            addReplyBulkLongLong(c, entry.entry.longval);
    } else {
        addReplyNull(c);
    }
    listTypeReleaseIterator(li);
}

void lrangeCommand(client *c) {
    long start, end;
    if (getLongFromObjectOrReply(c, c->argv[2], &start, NULL) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, NULL) != C_OK)
        return;
    robj *o = lookupKeyReadOrReply(c, c->argv[1], shared.emptyarray);
    if (o == NULL || checkType(c, o, OBJ_LIST)) return;
    addListRangeReply(c, o, start, end, 0);
}

// The option words of LPOS; each takes one value.
#define LPOS_RANK (1 << 0)
#define LPOS_COUNT (1 << 1)
#define LPOS_MAXLEN (1 << 2)
static const cmdOption lposOptions[] = {
    {"RANK", LPOS_RANK, 0, 1},
    {"COUNT", LPOS_COUNT, 0, 1},
    {"MAXLEN", LPOS_MAXLEN, 0, 1},
};

// The defaults carry meaning: rank 1 is the first match, count -1 means COUNT was not given and a
// single position is replied, and maxlen 0 sets no limit. A COUNT of 0 asks for all matches.
void lposCommand(client *c) {
    robj *ele = c->argv[2];
    if (checkElementSizeOrReply(c, ele) != C_OK) return;

    cmdOptions opts;
    if (cmdOptionsParse(c->argv, c->argc, 3, lposOptions, sizeof(lposOptions) / sizeof(lposOptions[0]), false,
                        &opts) != CMDOPT_OK) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }

    // The values are checked in the order the options were given.
    long rank = 1, count = -1, maxlen = 0;
    uint64_t order[3] = {LPOS_RANK, LPOS_COUNT, LPOS_MAXLEN};
    // The slot of an option's value is the bit number of its flag, so LPOS_MAXLEN, 1 << 2, reads
    // slot 2. The flags must stay single bits for this to work.
    auto position = [&opts](uint64_t flag) { return opts.value_index[__builtin_ctzll(flag)]; };
    // With MAXLEN -1 followed by RANK 0, sorting by position makes the MAXLEN error the one
    // reported.
    std::sort(order, order + 3, [&](uint64_t a, uint64_t b) { return position(a) < position(b); });
    for (uint64_t flag : order) {
        robj *v = cmdOptionValue(c->argv, &opts, flag);
        if (v == NULL) continue;
        if (flag == LPOS_RANK) {
            // The most negative rank has no positive counterpart.
            if (getRangeLongFromObjectOrReply(c, v, -LONG_MAX, LONG_MAX, &rank, NULL) != C_OK) return;
            if (rank == 0) {
                addReplyError(c, "RANK can't be zero: use 1 to start from the first match, 2 from the "
                                 "second, ...");
                return;
            }
        } else if (flag == LPOS_COUNT) {
            // Negative values are refused, so a count of -1 further down can only mean that the
            // option is absent.
            if (getPositiveLongFromObjectOrReply(c, v, &count, "COUNT can't be negative") != C_OK) return;
        } else {
            if (getPositiveLongFromObjectOrReply(c, v, &maxlen, "MAXLEN can't be negative") != C_OK) return;
        }
    }

    // A negative rank searches from the tail.
    unsigned char direction = LIST_TAIL;
    if (rank < 0) {
        // The range check on RANK excluded LONG_MIN, so this negation cannot overflow.
        rank = -rank;
        direction = LIST_HEAD;
    }

    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o == NULL) {
        // The shape of the reply depends on COUNT and not on the result: an array when it was
        // given, a single value or null otherwise.
        if (count != -1)
            addReply(c, shared.emptyarray);
        else
            addReplyNull(c);
        return;
    }
    if (checkType(c, o, OBJ_LIST)) return;

    void *arraylenptr = NULL;
    // The number of matches is not known yet, so room for the array header is reserved and filled
    // in after the walk. This comes after the last error exit, since an error could no longer
    // replace the reply.
    if (count != -1) arraylenptr = addReplyDeferredLen(c);

    long llen = (long)listTypeLength(o);
    long index = 0, matches = 0, matchindex = -1, arraylen = 0;
    listTypeIterator *li = listTypeInitIterator(o, direction == LIST_HEAD ? -1 : 0, direction);
    listTypeEntry entry;
    // index is the number of elements already compared, so MAXLEN bounds the comparisons, not the
    // matches. With MAXLEN 2 only the elements at index 0 and 1 of the walk are tested.
    while (listTypeNext(li, &entry) && (maxlen == 0 || index < maxlen)) {
        if (listTypeEqual(&entry, ele)) {
            matches++;
            if (matches >= rank) {
                // Positions are always reported from the head. On a walk from the tail of 4
                // elements, the first one visited has index 0 and position 4 - 0 - 1 = 3.
                long pos = (direction == LIST_TAIL) ? index : llen - index - 1;
                if (arraylenptr != NULL) {
                    arraylen++;
                    addReplyLongLong(c, pos);
                    // Matches skipped by the rank do not count. For a b a a with RANK 2 and COUNT
                    // 2, the second match gives 2 - 2 + 1 = 1 and the walk goes on; the third
                    // gives 2 and ends it, after positions 2 and 3 were replied. A count of 0
                    // never stops the walk.
                    if (count && matches - rank + 1 >= count) break;
                } else {
                    matchindex = pos;
                    break;
                }
            }
        }
        index++;
    }
    listTypeReleaseIterator(li);

    if (arraylenptr != NULL) {
        setDeferredArrayLen(c, arraylenptr, arraylen);
    } else if (matchindex != -1) {
        addReplyLongLong(c, matchindex);
    } else {
        addReplyNull(c);
    }
}

// ===========================================================================
// Changes in place.

void lsetCommand(client *c) {
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.nokeyerr);
    if (o == NULL || checkType(c, o, OBJ_LIST)) return;
    robj *value = c->argv[3];
    if (checkElementSizeOrReply(c, value) != C_OK) return;
    long index;
    if (getLongFromObjectOrReply(c, c->argv[2], &index, NULL) != C_OK) return;

    value = getDecodedObject(value);
    // Returns 0 when the index is outside the list. The list is then unchanged, so the error path
    // below sends no event or signal.
    int replaced = quicklistReplaceAtIndex(listQuicklist(o), index, value->ptr, (int)sdslen((sds)value->ptr));
    // Released before the result is looked at, so both outcomes give back the decoded reference.
    decrRefCount(value);
    if (!replaced) {
        addReplyErrorObject(c, shared.outofrangeerr);
        return;
    }
    addReply(c, shared.ok);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_LIST, "lset", c->argv[1], c->db->id);
    server.dirty++;
}

void ltrimCommand(client *c) {
    long start, end;
    if (getLongFromObjectOrReply(c, c->argv[2], &start, NULL) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[3], &end, NULL) != C_OK)
        return;
    // Trimming a missing key counts as success and replies OK.
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], shared.ok);
    if (o == NULL || checkType(c, o, OBJ_LIST)) return;

    long llen = (long)listTypeLength(o);
    long ltrim, rtrim;
    // From here the kept range is turned into the number of elements to cut on each side. For 5
    // elements and the range 1 to -2, end becomes 3, ltrim is 1 and rtrim is 5 - 3 - 1 = 1.
    if (start < 0) start = llen + start;
    if (end < 0) end = llen + end;
    if (start < 0) start = 0;
    if (start > end || start >= llen) {
        // Nothing is kept.
        ltrim = llen;
        // The head cut alone covers the whole list here, so nothing is left for the tail cut.
        rtrim = 0;
    } else {
        if (end >= llen) end = llen - 1;
        ltrim = start;
        rtrim = llen - end - 1;
    }

    quicklist *ql = listQuicklist(o);
    quicklistDelRange(ql, 0, ltrim);
    // The start is counted from the tail, so it is still right after the head cut has shifted the
    // other indexes. With rtrim 0 the call asks for no elements.
    quicklistDelRange(ql, -rtrim, rtrim);
    notifyKeyspaceEvent(NOTIFY_LIST, "ltrim", c->argv[1], c->db->id);
    // The length is read from o, so this test has to come before the key is deleted.
    if (listTypeLength(o) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    signalModifiedKey(c, c->db, c->argv[1]);
    // Adds the number of elements cut on both sides; a trim that keeps the whole list adds 0.
    server.dirty += (ltrim + rtrim);
    addReply(c, shared.ok);
}

void lremCommand(client *c) {
    robj *obj = c->argv[3];
    if (checkElementSizeOrReply(c, obj) != C_OK) return;
    long toremove;
    if (getLongFromObjectOrReply(c, c->argv[2], &toremove, NULL) != C_OK) return;
    robj *subject = lookupKeyWriteOrReply(c, c->argv[1], shared.czero);
    if (subject == NULL || checkType(c, subject, OBJ_LIST)) return;

    // A negative count walks from the tail. Its size is taken unsigned: the
    // most negative count has no positive counterpart in a long.
    listTypeIterator *li;
    unsigned long limit;
    if (toremove < 0) {
        // A count of -2 gives a limit of 2. Unsigned arithmetic wraps, so LONG_MIN correctly gives
        // its size, one more than LONG_MAX.
        limit = 0UL - (unsigned long)toremove;
        li = listTypeInitIterator(subject, -1, LIST_HEAD);
    } else {
        limit = (unsigned long)toremove;
        li = listTypeInitIterator(subject, 0, LIST_TAIL);
    }

    unsigned long removed = 0;
    listTypeEntry entry;
    while (listTypeNext(li, &entry)) {
        if (listTypeEqual(&entry, obj)) {
            listTypeDelete(li, &entry);
            server.dirty++;
            removed++;
            // A limit of 0, from a count of 0, removes every match.
            if (limit && removed == limit) break;
        }
    }
    // The iterator is released before the key can be deleted below, because its release still
    // works on the list.
    listTypeReleaseIterator(li);

    if (removed) {
        signalModifiedKey(c, c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_LIST, "lrem", c->argv[1], c->db->id);
    }
    if (listTypeLength(subject) == 0) {
        dbDelete(c->db, c->argv[1]);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
    }
    addReplyLongLong(c, (long long)removed);
}

// ===========================================================================
// Pops and moves.

static void popGenericCommand(client *c, int where) {
    if (c->argc > 3) {
        addReplyErrorFormat(c, "wrong number of arguments for '%s' command", c->cmd->name);
        return;
    }
    int hascount = (c->argc == 3);
    long count = 0;
    // A negative or malformed count is refused before the key is looked up.
    if (hascount && getPositiveLongFromObjectOrReply(c, c->argv[2], &count, NULL) != C_OK) return;

    // A missing key replies in the form the caller asked for: a null array when a count was given,
    // a plain null otherwise.
    robj *o = lookupKeyWriteOrReply(c, c->argv[1], hascount ? shared.nullarray[c->kwp] : shared.null[c->kwp]);
    if (o == NULL || checkType(c, o, OBJ_LIST)) return;

    if (hascount && count == 0) {
        // The key is left as it is.
        addReply(c, shared.emptyarray);
        return;
    }

    if (!hascount) {
        robj *value = listTypePop(o, where);
        serverAssert(value != NULL);
        addReplyBulk(c, value);
        decrRefCount(value);
        listElementsRemoved(c, c->argv[1], where, o, 1);
    } else {
        long llen = (long)listTypeLength(o);
        // Asking for more than the list holds pops all of it. For RPOP with count 2 on 5 elements,
        // the range is -2 to -1 and the deletion starts at -2.
        long rangelen = (count > llen) ? llen : count;
        long rangestart = (where == LIST_HEAD) ? 0 : -rangelen;
        long rangeend = (where == LIST_HEAD) ? rangelen - 1 : -1;
        // The elements are replied straight from the list, so this must come before the deletion.
        // RPOP replies from the tail backwards, the order in which single pops would return them.
        addListRangeReply(c, o, rangestart, rangeend, where == LIST_TAIL);
        quicklistDelRange(listQuicklist(o), rangestart, rangelen);
        listElementsRemoved(c, c->argv[1], where, o, rangelen);
    }
}

void lpopCommand(client *c) { popGenericCommand(c, LIST_HEAD); }
void rpopCommand(client *c) { popGenericCommand(c, LIST_TAIL); }

// Pushes value at where of the list dstobj under dstkey (created when
// dstobj is NULL) and replies it.
static void lmoveHandlePush(client *c, robj *dstkey, robj *dstobj, robj *value, int where) {
    // Creating the key with dbAdd also makes it ready for clients blocked on it. The caller keeps
    // its reference to value and releases it after this returns.
    if (dstobj == NULL) {
        dstobj = createListObject();
        dbAdd(c->db, dstkey, dstobj);
    }
    signalModifiedKey(c, c->db, dstkey);
    listTypePush(dstobj, value, where);
    notifyKeyspaceEvent(NOTIFY_LIST, pushEvent(where), dstkey, c->db->id);
    addReplyBulk(c, value);
}

static void lmoveGenericCommand(client *c, int wherefrom, int whereto) {
    robj *sobj = lookupKeyWriteOrReply(c, c->argv[1], shared.null[c->kwp]);
    if (sobj == NULL || checkType(c, sobj, OBJ_LIST)) return;
    if (listTypeLength(sobj) == 0) {
        // Only an empty list loaded from an old file can get here.
        addReplyNull(c);
        return;
    }

    robj *dobj = lookupKeyWrite(c->db, c->argv[2]);
    // Checked before the pop, so a destination of another type leaves the source untouched.
    if (checkType(c, dobj, OBJ_LIST)) return;

    robj *touchedkey = c->argv[1];
    robj *value = listTypePop(sobj, wherefrom);
    serverAssert(value);
    // Source and destination may be the same list. The push has to come before the emptiness test
    // below: a one-element list is empty for a moment between pop and push, and must not be
    // deleted then.
    lmoveHandlePush(c, c->argv[2], dobj, value, whereto);
    decrRefCount(value);

    notifyKeyspaceEvent(NOTIFY_LIST, popEvent(wherefrom), touchedkey, c->db->id);
    // A rotation of one list never empties it.
    if (listTypeLength(sobj) == 0) {
        dbDelete(c->db, touchedkey);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", touchedkey, c->db->id);
    }
    signalModifiedKey(c, c->db, touchedkey);
    server.dirty++;

    // The blocking forms replay as their immediate forms.
    if (c->cmd->proc == blmoveCommand) {
        // The timeout is dropped, so the six arguments of BLMOVE become the five of LMOVE. This is
        // the last step because touchedkey is borrowed from the argument vector being replaced.
        rewriteClientCommandVector(c, 5, shared.lmove, c->argv[1], c->argv[2], c->argv[3], c->argv[4]);
    } else if (c->cmd->proc == brpoplpushCommand) {
        rewriteClientCommandVector(c, 3, shared.rpoplpush, c->argv[1], c->argv[2]);
    }
}

// Equivalent to LMOVE with RIGHT and LEFT.
void rpoplpushCommand(client *c) { lmoveGenericCommand(c, LIST_TAIL, LIST_HEAD); }

void lmoveCommand(client *c) {
    int wherefrom, whereto;
    if (getListPositionFromObjectOrReply(c, c->argv[3], &wherefrom) != C_OK) return;
    if (getListPositionFromObjectOrReply(c, c->argv[4], &whereto) != C_OK) return;
    lmoveGenericCommand(c, wherefrom, whereto);
}

// ===========================================================================
// Blocking pops and moves.

static void blockingPopGenericCommand(client *c, int where) {
    long long timeout;
    // The timeout is the last argument and is checked first, so a bad one fails the command even
    // if a list has elements.
    if (getTimeoutFromObjectOrReply(c, c->argv[c->argc - 1], &timeout, UNIT_SECONDS) != C_OK) return;

    // Keys are tried in argument order and the first list with elements is served. A key of
    // another type ends the command with an error, even if a later key could have been served.
    for (int j = 1; j < c->argc - 1; j++) {
        robj *o = lookupKeyWrite(c->db, c->argv[j]);
        if (o == NULL) continue;
        if (checkType(c, o, OBJ_LIST)) return;
        if (listTypeLength(o) == 0) continue;

        robj *key = c->argv[j];
        robj *value = listTypePop(o, where);
        serverAssert(value != NULL);
        addReplyArrayLen(c, 2);
        addReplyBulk(c, key);
        addReplyBulk(c, value);
        decrRefCount(value);
        listElementsRemoved(c, key, where, o, 1);
        // Only the key that was served is propagated: BLPOP k1 k2 0 served from k2 becomes LPOP
        // k2. This comes last, since key belongs to the old argument vector.
        rewriteClientCommandVector(c, 2, where == LIST_HEAD ? shared.lpop : shared.rpop, key);
        return;
    }

    // Inside MULTI, scripts, module calls and on the master link there is
    // nobody to wait.
    if (c->flags & CLIENT_DENY_BLOCKING) {
        addReplyNullArray(c);
        return;
    }
    // The second field is only a filler: a pop has no destination key, and serving then does not
    // look at whereto.
    blockingListPos pos = {where, LIST_HEAD};
    // The key count leaves out the command name and the timeout: BLPOP a b 5 has 4 arguments and
    // waits on 2 keys.
    blockForKeys(c, BLOCKED_LIST, c->argv + 1, c->argc - 2, timeout, NULL, &pos, NULL);
}

void blpopCommand(client *c) { blockingPopGenericCommand(c, LIST_HEAD); }
void brpopCommand(client *c) { blockingPopGenericCommand(c, LIST_TAIL); }

static void blmoveGenericCommand(client *c, int wherefrom, int whereto, long long timeout) {
    robj *key = lookupKeyWrite(c->db, c->argv[1]);
    if (checkType(c, key, OBJ_LIST)) return;

    if (key != NULL) {
        // An existing list is expected to hold at least one element, because the commands here
        // delete a key once its list is empty.
        serverAssertWithInfo(c, key, listTypeLength(key) > 0);
        // c->cmd is still the blocking command here, and that is how lmoveGenericCommand knows it
        // must rewrite it to the immediate form.
        lmoveGenericCommand(c, wherefrom, whereto);
        return;
    }
    if (c->flags & CLIENT_DENY_BLOCKING) {
        addReplyNull(c);
        return;
    }
    blockingListPos pos = {wherefrom, whereto};
    // Only the source is waited on; the destination goes along as the target. Its type is not
    // looked at before parking, but when the client is served.
    blockForKeys(c, BLOCKED_LIST, c->argv + 1, 1, timeout, c->argv[2], &pos, NULL);
}

void blmoveCommand(client *c) {
    int wherefrom, whereto;
    if (getListPositionFromObjectOrReply(c, c->argv[3], &wherefrom) != C_OK) return;
    if (getListPositionFromObjectOrReply(c, c->argv[4], &whereto) != C_OK) return;
    long long timeout;
    if (getTimeoutFromObjectOrReply(c, c->argv[5], &timeout, UNIT_SECONDS) != C_OK) return;
    blmoveGenericCommand(c, wherefrom, whereto, timeout);
}

void brpoplpushCommand(client *c) {
    long long timeout;
    if (getTimeoutFromObjectOrReply(c, c->argv[3], &timeout, UNIT_SECONDS) != C_OK) return;
    blmoveGenericCommand(c, LIST_TAIL, LIST_HEAD, timeout);
}

// ===========================================================================
// Serving clients blocked on lists.

int serveClientBlockedOnList(client *receiver, robj *key, robj *dstkey, keyspaceDb *db, robj *value,
                             int wherefrom, int whereto) {
    // Five slots fit the longest form, LMOVE with two keys and two sides. The value has already
    // been popped by the caller, which also keeps its reference to it.
    robj *argv[5];
    if (dstkey == NULL) {
        // BLPOP / BRPOP.
        argv[0] = (wherefrom == LIST_HEAD) ? shared.lpop : shared.rpop;
        argv[1] = key;
        propagateServed((wherefrom == LIST_HEAD) ? server.lpopCommand : server.rpopCommand, db->id, argv, 2);

        addReplyArrayLen(receiver, 2);
        addReplyBulk(receiver, key);
        addReplyBulk(receiver, value);
        notifyKeyspaceEvent(NOTIFY_LIST, popEvent(wherefrom), key, db->id);
        return C_OK;
    }

    // BLMOVE / BRPOPLPUSH.
    robj *dstobj = lookupKeyWrite(db, dstkey);
    // The error has gone to the receiver, and nothing has been pushed or propagated. The caller
    // must put the popped element back on C_ERR.
    if (checkType(receiver, dstobj, OBJ_LIST)) return C_ERR;
    // A missing destination is created in the receiver's own database, so db has to be that same
    // one. This call also sends the reply.
    lmoveHandlePush(receiver, dstkey, dstobj, value, whereto);

    argv[1] = key;
    argv[2] = dstkey;
    // The receiver's last command tells which blocking form it was parked with; BRPOPLPUSH is
    // propagated as RPOPLPUSH and other moves as LMOVE with both sides spelled out.
    if (receiver->lastcmd && receiver->lastcmd->proc == brpoplpushCommand) {
        argv[0] = shared.rpoplpush;
        propagateServed(server.rpoplpushCommand, db->id, argv, 3);
    } else {
        argv[0] = shared.lmove;
        argv[3] = (wherefrom == LIST_HEAD) ? shared.left : shared.right;
        argv[4] = (whereto == LIST_HEAD) ? shared.left : shared.right;
        propagateServed(server.lmoveCommand, db->id, argv, 5);
    }
    notifyKeyspaceEvent(NOTIFY_LIST, popEvent(wherefrom), key, db->id);
    return C_OK;
}

// Serves one list waiter with the element at its end of the list.
static blockedServeResult serveListWaiter(client *receiver, readyList *rl, void *privdata) {
    robj *o = (robj *)privdata;
    int wherefrom = receiver->bpop.listpos.wherefrom;
    int whereto = receiver->bpop.listpos.whereto;
    robj *value = listTypePop(o, wherefrom);
    // An earlier waiter may have taken the last element. This receiver has then been sent nothing.
    if (value == NULL) return BLOCKED_SERVE_EMPTY;

    // The destination must outlive the receiver's unblocking.
    robj *dstkey = receiver->bpop.target;
    if (dstkey != NULL) incrRefCount(dstkey);
    int rc = serveClientBlockedOnList(receiver, rl->key, dstkey, rl->db, value, wherefrom, whereto);
    // The destination holds another type: the element goes back where it was.
    if (rc == C_ERR) listTypePush(o, value, wherefrom);
    if (dstkey != NULL) decrRefCount(dstkey);
    // Gives back the reference from listTypePop, whether the element was delivered or returned to
    // the list.
    decrRefCount(value);
    return rc == C_OK ? BLOCKED_SERVE_DONE : BLOCKED_SERVE_FAILED;
}

void serveClientsBlockedOnListKey(robj *o, readyList *rl) {
    serveClientsBlockedOnKey(rl, BLOCKED_LIST, serveListWaiter, o);
    // The push that made the key ready signalled it already.
    if (listTypeLength(o) == 0) {
        dbDelete(rl->db, rl->key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", rl->key, rl->db->id);
    }
}
