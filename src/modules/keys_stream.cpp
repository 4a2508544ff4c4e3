// The key API for streams: add, delete, one iteration per handle with its
// entries and fields, deletion under the iterator, and trimming. Failures
// are reported through the result and errno; the checks run in a fixed
// order so the first failing one decides errno.

#include <cerrno>

#include "modules/moduleint.h"
#include "server/keyspace/db.h"
#include "server/objects/object.h"

// Adds, deletes and trims stream entries through a key handle, and walks a range of entries field
// by field. A handle has at most one iterator, kept in key->iter, with the current entry's ID and
// the number of its unread fields in key->u.stream. An iteration is started, moved to an entry
// with NextID, read with NextField and then stopped. Successful changes are passed on through
// moduleKeyValueChanged, which ends iterations that other handles have open on the same key. An
// emptied stream is kept: nothing here deletes the key.
static stream *keyStream(KeldoModuleKey *key) { return (stream *)key->value->ptr; }

// False for a missing key as well, so callers report ENOTSUP both for that and for another type.
static int isStream(KeldoModuleKey *key) { return key->value && key->value->type == OBJ_STREAM; }

// Does nothing without an iterator, so it can be called on a handle of any type. key->value is not
// read here, which lets moduleKeyRevalidate use it after the value is gone.
void moduleStreamIteratorRelease(KeldoModuleKey *key) {
    if (key->iter == NULL) return;
    streamIteratorStop((streamIterator *)key->iter);
    zfree(key->iter);
    key->iter = NULL;
}

int moduleApiStreamAdd(KeldoModuleKey *key, int flags, KeldoModuleStreamID *id, robj **argv, long numfields) {
    // The cast turns negative flags into large values: -1 becomes UINT_MAX and is refused like an
    // unknown high bit.
    if (key == NULL || (unsigned)flags > KELDOMODULE_STREAM_ADD_AUTOID || (argv == NULL && numfields != 0) ||
        (!(flags & KELDOMODULE_STREAM_ADD_AUTOID) && id == NULL) || numfields < 0) {
        errno = EINVAL;
        return KELDOMODULE_ERR;
    }
    if (key->value && key->value->type != OBJ_STREAM) {
        errno = ENOTSUP;
        return KELDOMODULE_ERR;
    }
    if (!(key->mode & KELDOMODULE_WRITE)) {
        errno = EBADF;
        return KELDOMODULE_ERR;
    }
    streamID use_id;
    if (!(flags & KELDOMODULE_STREAM_ADD_AUTOID)) {
        use_id.ms = id->ms;
        use_id.seq = id->seq;
        // 0-0 is rejected before the key is created, so this bad ID leaves no empty stream behind.
        if (use_id.ms == 0 && use_id.seq == 0) {
            errno = EDOM;
            return KELDOMODULE_ERR;
        }
    }
    int created = 0;
    if (key->value == NULL) {
        // dbAdd wakes the clients blocked on the new key.
        moduleCreateEmptyKey(key, KELDOMODULE_KEYTYPE_STREAM);
        created = 1;
    }
    stream *s = keyStream(key);
    // At the largest possible ID no later one exists, with or without AUTOID.
    if (s->last_id.ms == UINT64_MAX && s->last_id.seq == UINT64_MAX) {
        errno = EFBIG;
        return KELDOMODULE_ERR;
    }
    streamID added_id;
    if (streamAppendItem(s, argv, numfields, &added_id,
                         (flags & KELDOMODULE_STREAM_ADD_AUTOID) ? NULL : &use_id) == C_ERR)
        return KELDOMODULE_ERR; // errno from the stream layer
    // Creation has woken the blocked clients already; for an existing stream the flag defers that
    // to moduleCloseKey.
    if (!created) key->u.stream.signalready = 1;
    moduleKeyValueChanged(key);
    if (id) {
        id->ms = added_id.ms;
        id->seq = added_id.seq;
    }
    return KELDOMODULE_OK;
}

int moduleApiStreamDelete(KeldoModuleKey *key, KeldoModuleStreamID *id) {
    if (key == NULL || id == NULL) {
        errno = EINVAL;
        return KELDOMODULE_ERR;
    }
    if (!isStream(key)) {
        errno = ENOTSUP;
        return KELDOMODULE_ERR;
    }
    // Refused while this handle iterates; moduleApiStreamIteratorDelete is the call for that, as
    // it removes through the iterator.
    if (!(key->mode & KELDOMODULE_WRITE) || key->iter) {
        errno = EBADF;
        return KELDOMODULE_ERR;
    }
    streamID sid = {id->ms, id->seq};
    if (streamDeleteItem(keyStream(key), &sid)) {
        moduleKeyValueChanged(key);
        return KELDOMODULE_OK;
    }
    errno = ENOENT;
    return KELDOMODULE_ERR;
}

int moduleApiStreamIteratorStart(KeldoModuleKey *key, int flags, KeldoModuleStreamID *start,
                                 KeldoModuleStreamID *end) {
    if (key == NULL ||
        (unsigned)flags > (KELDOMODULE_STREAM_ITERATOR_EXCLUSIVE | KELDOMODULE_STREAM_ITERATOR_REVERSE)) {
        errno = EINVAL;
        return KELDOMODULE_ERR;
    }
    if (!isStream(key)) {
        errno = ENOTSUP;
        return KELDOMODULE_ERR;
    }
    if (key->iter) {
        errno = EBADF;
        return KELDOMODULE_ERR;
    }
    streamID lower, upper;
    if (start) lower = {start->ms, start->seq};
    if (end) upper = {end->ms, end->seq};
    if (flags & KELDOMODULE_STREAM_ITERATOR_EXCLUSIVE) {
        // The iterator takes inclusive bounds, so exclusive ones move inwards by one: a start of
        // 5-3 becomes 5-4, and an end of 5-0 becomes 4-18446744073709551615. Above the largest ID
        // or below 0-0 there is nothing to move to, hence EDOM.
        if ((start && streamIncrID(&lower) != C_OK) || (end && streamDecrID(&upper) != C_OK)) {
            errno = EDOM;
            return KELDOMODULE_ERR;
        }
    }
    streamIterator *si = (streamIterator *)zmalloc(sizeof(*si));
    streamIteratorStart(si, keyStream(key), start ? &lower : NULL, end ? &upper : NULL,
                        (flags & KELDOMODULE_STREAM_ITERATOR_REVERSE) != 0);
    key->iter = si;
    // 0-0 means no current entry. Together with the zero count it makes NextField and
    // IteratorDelete fail with ENOENT until NextID succeeds.
    key->u.stream.currentid = {0, 0};
    key->u.stream.numfieldsleft = 0;
    return KELDOMODULE_OK;
}

// EINVAL, ENOTSUP, then EBADF without a running iteration: 0 when the
// handle may iterate.
static int iterationChecks(KeldoModuleKey *key) {
    if (key == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (!isStream(key)) {
        errno = ENOTSUP;
        return -1;
    }
    if (key->iter == NULL) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int moduleApiStreamIteratorStop(KeldoModuleKey *key) {
    if (iterationChecks(key) != 0) return KELDOMODULE_ERR;
    moduleStreamIteratorRelease(key);
    return KELDOMODULE_OK;
}

int moduleApiStreamIteratorNextID(KeldoModuleKey *key, KeldoModuleStreamID *id, long *numfields) {
    if (iterationChecks(key) != 0) return KELDOMODULE_ERR;
    streamIterator *si = (streamIterator *)key->iter;
    // The iterator moves on from the end of the current entry: fields the
    // module did not read are skipped first.
    while (key->u.stream.numfieldsleft > 0) {
        unsigned char *field, *value;
        int64_t field_len, value_len;
        // Called only to advance; what it returns is dropped. With 3 fields of which 1 was read,
        // the loop runs twice.
        streamIteratorGetField(si, &field, &value, &field_len, &value_len);
        key->u.stream.numfieldsleft--;
    }
    int64_t count;
    // At the end the position is cleared, so a later delete cannot hit the last entry again. The
    // iterator itself stays until it is stopped.
    if (!streamIteratorGetID(si, &key->u.stream.currentid, &count)) {
        key->u.stream.currentid = {0, 0};
        key->u.stream.numfieldsleft = 0;
        errno = ENOENT;
        return KELDOMODULE_ERR;
    }
    key->u.stream.numfieldsleft = count;
    if (id) {
        id->ms = key->u.stream.currentid.ms;
        id->seq = key->u.stream.currentid.seq;
    }
    if (numfields) *numfields = (long)count;
    return KELDOMODULE_OK;
}

int moduleApiStreamIteratorNextField(KeldoModuleKey *key, robj **field_ptr, robj **value_ptr) {
    if (key == NULL) {
        errno = EINVAL;
        return KELDOMODULE_ERR;
    }
    if (!isStream(key)) {
        errno = ENOTSUP;
        return KELDOMODULE_ERR;
    }
    if (key->iter == NULL) {
        errno = EBADF;
        return KELDOMODULE_ERR;
    }
    if (key->u.stream.numfieldsleft <= 0) {
        errno = ENOENT;
        return KELDOMODULE_ERR;
    }
    unsigned char *field, *value;
    int64_t field_len, value_len;
    streamIteratorGetField((streamIterator *)key->iter, &field, &value, &field_len, &value_len);
    // The module gets copies, which stay valid as the iterator moves on. Either pointer may be
    // NULL, and the pair is consumed all the same.
    if (field_ptr) {
        *field_ptr = createRawStringObject((const char *)field, (size_t)field_len);
        moduleAutoMemoryAdd(key->ctx, KELDOMODULE_AM_STRING, *field_ptr);
    }
    if (value_ptr) {
        *value_ptr = createRawStringObject((const char *)value, (size_t)value_len);
        moduleAutoMemoryAdd(key->ctx, KELDOMODULE_AM_STRING, *value_ptr);
    }
    key->u.stream.numfieldsleft--;
    return KELDOMODULE_OK;
}

int moduleApiStreamIteratorDelete(KeldoModuleKey *key) {
    if (key == NULL) {
        errno = EINVAL;
        return KELDOMODULE_ERR;
    }
    if (!isStream(key)) {
        errno = ENOTSUP;
        return KELDOMODULE_ERR;
    }
    if (!(key->mode & KELDOMODULE_WRITE) || key->iter == NULL) {
        errno = EBADF;
        return KELDOMODULE_ERR;
    }
    streamID *current = &key->u.stream.currentid;
    // Also stops a second delete of the same entry, since the first one clears the ID.
    if (current->ms == 0 && current->seq == 0) {
        errno = ENOENT;
        return KELDOMODULE_ERR;
    }
    streamIteratorRemoveEntry((streamIterator *)key->iter, current);
    *current = {0, 0};
    // The entry's unread fields went with it, so NextID must not try to skip them.
    key->u.stream.numfieldsleft = 0;
    // This handle is left out of the notice, so its own iteration can go on to the next entry.
    moduleKeyValueChanged(key);
    return KELDOMODULE_OK;
}

// -1 with errno, else 0 when the handle may be trimmed.
static int trimChecks(KeldoModuleKey *key, int flags) {
    if (key == NULL || (unsigned)flags > KELDOMODULE_STREAM_TRIM_APPROX) {
        errno = EINVAL;
        return -1;
    }
    if (!isStream(key)) {
        errno = ENOTSUP;
        return -1;
    }
    if (!(key->mode & KELDOMODULE_WRITE)) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

long long moduleApiStreamTrimByLength(KeldoModuleKey *key, int flags, long long length) {
    if (length < 0) {
        errno = EINVAL;
        return -1;
    }
    if (trimChecks(key, flags) != 0) return -1;
    long long deleted = streamTrimByLength(keyStream(key), length, flags & KELDOMODULE_STREAM_TRIM_APPROX);
    // A trim that removes nothing leaves the iterations of other handles running.
    if (deleted > 0) moduleKeyValueChanged(key);
    return deleted;
}

long long moduleApiStreamTrimByID(KeldoModuleKey *key, int flags, KeldoModuleStreamID *id) {
    // Tested here because trimChecks does not see the ID, and minid is read from it below.
    if (id == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (trimChecks(key, flags) != 0) return -1;
    streamID minid = {id->ms, id->seq};
    long long deleted = streamTrimByID(keyStream(key), minid, flags & KELDOMODULE_STREAM_TRIM_APPROX);
    if (deleted > 0) moduleKeyValueChanged(key);
    return deleted;
}
