// The set type layer: create, add, remove, membership, size, conversion from
// the intset to the hash table, iteration, random member and deep copy.

#include "types/t_set.h"

#include <cstring>

#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"
#include "server/objects/dicttypes.h"
#include "server/process/server.h"

// The entry limit of the intset encoding.
static size_t intsetMaxEntries() {
    size_t max = server.set_max_intset_entries;
    // The cap wins over a larger configured limit: a setting of 2^31 still gives 2^30.
    return max > SET_MAX_INTSET_ENTRIES_CAP ? SET_MAX_INTSET_ENTRIES_CAP : max;
}

robj *setTypeCreate(sds value) {
    // The NULL means that only the test counts, not the number. "12" gives an intset, "012" a
    // table.
    if (isSdsRepresentableAsLongLong(value, NULL) == C_OK) return createIntsetObject();
    return createSetObject();
}

// The caller keeps ownership of value on every path: a table stores a duplicate, an intset only
// the number.
int setTypeAdd(robj *subject, sds value) {
    long long llval;
    if (subject->encoding == OBJ_ENCODING_HT) {
        dict *ht = (dict *)subject->ptr;
        // The entry goes in with the caller's own sds as its key, so a member already present
        // costs no copy. The key must be replaced before returning, or the table would point at
        // memory that the caller frees.
        dictEntry *de = dictAddRaw(ht, value, NULL);
        if (de == NULL) return 0;
        // The table keeps its own copy.
        dictSetKey(ht, de, sdsdup(value));
        dictSetVal(ht, de, NULL);
        return 1;
    } else if (subject->encoding == OBJ_ENCODING_INTSET) {
        if (isSdsRepresentableAsLongLong(value, &llval) == C_OK) {
            uint8_t success = 0;
            subject->ptr = intsetAdd((intset *)subject->ptr, llval, &success);
            if (!success) return 0;
            // The check comes after the insertion, so a set at a limit of 512 converts when its
            // 513th member arrives, with that member carried over.
            if (intsetLen((intset *)subject->ptr) > intsetMaxEntries())
                setTypeConvert(subject, OBJ_ENCODING_HT);
            return 1;
        }
        // A member that is no integer: the set leaves the intset.
        setTypeConvert(subject, OBJ_ENCODING_HT);
        // The converted table holds only integer texts and value is not one, so this addition
        // cannot meet a duplicate.
        int added = dictAdd((dict *)subject->ptr, sdsdup(value), NULL);
        serverAssert(added == DICT_OK);
        return 1;
    }
    serverPanic("Unknown set encoding");
}

// Removing the last member leaves an empty set object behind. The commands then check setTypeSize
// and delete the key.
int setTypeRemove(robj *setobj, sds value) {
    long long llval;
    if (setobj->encoding == OBJ_ENCODING_HT) {
        dict *ht = (dict *)setobj->ptr;
        if (dictDelete(ht, value) == DICT_OK) {
            if (htNeedsResize(ht)) dictResize(ht);
            return 1;
        }
        return 0;
    } else if (setobj->encoding == OBJ_ENCODING_INTSET) {
        if (isSdsRepresentableAsLongLong(value, &llval) == C_OK) {
            uint8_t success = 0;
            // The call returns the intset to use from now on, so its result must replace the
            // object's pointer.
            setobj->ptr = intsetRemove((intset *)setobj->ptr, llval, &success);
            return success;
        }
        return 0;
    }
    serverPanic("Unknown set encoding");
}

int setTypeIsMember(robj *set, sds value) {
    long long llval;
    if (set->encoding == OBJ_ENCODING_HT) {
        return dictFind((dict *)set->ptr, value) != NULL;
    } else if (set->encoding == OBJ_ENCODING_INTSET) {
        // Text that is not a strict integer cannot be in an intset: with 7 stored, "7" is found
        // but "07" is not.
        if (isSdsRepresentableAsLongLong(value, &llval) == C_OK) return intsetFind((intset *)set->ptr, llval);
        return 0;
    }
    serverPanic("Unknown set encoding");
}

unsigned long setTypeSize(const robj *subject) {
    if (subject->encoding == OBJ_ENCODING_HT) return dictSize((const dict *)subject->ptr);
    if (subject->encoding == OBJ_ENCODING_INTSET) return intsetLen((const intset *)subject->ptr);
    serverPanic("Unknown set encoding");
}

void setTypeConvert(robj *setobj, int enc) {
    serverAssert(setobj->type == OBJ_SET && setobj->encoding == OBJ_ENCODING_INTSET);
    if (enc != OBJ_ENCODING_HT) serverPanic("Unsupported set conversion");

    dict *d = dictCreate(&sdsSetDictType, NULL);
    // Sized at once, so that filling it never rehashes.
    dictExpand(d, intsetLen((intset *)setobj->ptr));

    // The walk reads the object's intset, so encoding and ptr must stay as they are until the
    // iterator is released.
    setTypeIterator *si = setTypeInitIterator(setobj);
    int64_t intele;
    sds element;
    while (setTypeNext(si, &element, &intele) != -1) {
        // An intset walk leaves element NULL, so the decimal text is made here. The new table
        // takes ownership of it.
        element = sdsfromlonglong(intele);
        int added = dictAdd(d, element, NULL);
        // Members of an intset are distinct, so a repeated one ends the process here.
        serverAssert(added == DICT_OK);
    }
    setTypeReleaseIterator(si);

    zfree(setobj->ptr);
    setobj->encoding = OBJ_ENCODING_HT;
    setobj->ptr = d;
}

// ---------------------------------------------------------------------------
// Iteration and random members.

setTypeIterator *setTypeInitIterator(robj *subject) {
    setTypeIterator *si = (setTypeIterator *)zmalloc(sizeof(*si));
    si->subject = subject;
    // Later calls choose their branch by this saved value, so a conversion during a walk would
    // make them read the wrong payload.
    si->encoding = subject->encoding;
    si->ii = 0;
    si->di = NULL;
    if (si->encoding == OBJ_ENCODING_HT) {
        si->di = dictGetIterator((dict *)subject->ptr);
    } else if (si->encoding != OBJ_ENCODING_INTSET) {
        serverPanic("Unknown set encoding");
    }
    return si;
}

void setTypeReleaseIterator(setTypeIterator *si) {
    if (si->encoding == OBJ_ENCODING_HT) dictReleaseIterator(si->di);
    zfree(si);
}

int setTypeNext(setTypeIterator *si, sds *sdsele, int64_t *llele) {
    if (si->encoding == OBJ_ENCODING_HT) {
        dictEntry *de = dictNext(si->di);
        if (de == NULL) return -1;
        *sdsele = (sds)dictGetKey(de);
        *llele = SET_NO_INTEGER;
    } else if (si->encoding == OBJ_ENCODING_INTSET) {
        // The position advances on each call. Once it passes the last member, intsetGet returns 0
        // and the walk ends.
        if (!intsetGet((intset *)si->subject->ptr, (uint32_t)si->ii++, llele)) return -1;
        *sdsele = NULL;
    } else {
        serverPanic("Wrong set encoding in setTypeNext");
    }
    // The returned encoding tells the caller which of the two outputs holds the member.
    return si->encoding;
}

// Hides the encoding from the caller: either kind of member comes back as its own sds, which stays
// valid when the set changes later.
sds setTypeNextObject(setTypeIterator *si) {
    int64_t intele;
    sds sdsele;
    int encoding = setTypeNext(si, &sdsele, &intele);
    switch (encoding) {
        case -1: return NULL;
        case OBJ_ENCODING_INTSET: return sdsfromlonglong(intele);
        case OBJ_ENCODING_HT: return sdsdup(sdsele);
        default: serverPanic("Unsupported encoding");
    }
}

int setTypeRandomElement(robj *setobj, sds *sdsele, int64_t *llele) {
    if (setobj->encoding == OBJ_ENCODING_HT) {
        // The sds handed out still belongs to the table, so a caller that removes the member must
        // copy it first, as SPOP does.
        dictEntry *de = dictGetFairRandomKey((dict *)setobj->ptr);
        *sdsele = (sds)dictGetKey(de);
        *llele = SET_NO_INTEGER;
    } else if (setobj->encoding == OBJ_ENCODING_INTSET) {
        *llele = intsetRandom((intset *)setobj->ptr);
        *sdsele = NULL;
    } else {
        serverPanic("Unknown set encoding");
    }
    return setobj->encoding;
}

robj *setTypeDup(robj *o) {
    serverAssert(o->type == OBJ_SET);
    robj *set;
    if (o->encoding == OBJ_ENCODING_INTSET) {
        intset *is = (intset *)o->ptr;
        // An intset is one contiguous block, so copying its bytes duplicates the whole set.
        size_t size = intsetBlobLen(is);
        intset *newis = (intset *)zmalloc(size);
        memcpy(newis, is, size);
        set = createObject(OBJ_SET, newis);
        // createObject does not know the payload is an intset, so the encoding is set by hand.
        set->encoding = OBJ_ENCODING_INTSET;
    } else if (o->encoding == OBJ_ENCODING_HT) {
        // Starting from a table keeps the encoding even when every member looks like an integer.
        // setTypeAdd duplicates each borrowed sds, so the two sets share no memory.
        set = createSetObject();
        dictExpand((dict *)set->ptr, dictSize((dict *)o->ptr));
        setTypeIterator *si = setTypeInitIterator(o);
        int64_t llele;
        sds elesds;
        while (setTypeNext(si, &elesds, &llele) != -1) setTypeAdd(set, elesds);
        setTypeReleaseIterator(si);
    } else {
        serverPanic("Unknown set encoding");
    }
    return set;
}
