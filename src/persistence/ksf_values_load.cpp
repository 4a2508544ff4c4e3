// KSF value loading: one payload back into a value object, with the
// in-memory encoding chosen from the configured limits. Payloads come from
// files, masters and RESTORE: every inconsistency is reported through
// ksfReportError and everything built so far is released.

#include <climits>
#include <cmath>
#include <cstring>

#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/encodings/listpack.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/rax.h"
#include "foundation/serverassert.h"
#include "foundation/util.h"
#include "foundation/encodings/ziplist.h"
#include "foundation/encodings/zipmap.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "persistence/ksf.h"
#include "persistence/ksf_encoding.h"
#include "persistence/ksf_values.h"
#include "server/acl/acl.h"
#include "server/net/client.h"
#include "server/objects/dicttypes.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"
#include "types/t_hash.h"
#include "types/t_list.h"
#include "types/t_set.h"
#include "types/zset/t_zset.h"

// Below this many members a stated count is not worth pre-sizing for.
#define KSF_PRESIZE_MIN 4

// Deep validation of compact blobs: decided once per payload from the
// `sanitize-dump-payload` option.
static int ksfDeepValidation(void) {
    if (server.sanitize_dump_payload == SANITIZE_DUMP_YES) return 1;
    if (server.sanitize_dump_payload != SANITIZE_DUMP_CLIENTS) return 0;
    if (server.loading) return 0;
    client *c = server.current_client;
    if (c && (c->flags & CLIENT_MASTER)) return 0;
    if (c && c->user && (c->user->flags & USER_FLAG_SANITIZE_PAYLOAD_SKIP)) return 0;
    return 1;
}

// Pre-sizes a dict for a stated count without aborting. A buffer stream
// cannot hold more members than it has bytes left, so the hint is bounded by
// those. 0, or -1 after reporting the failure.
static int ksfPresizeDict(rio *r, dict *d, uint64_t count) {
    uint64_t hint = count;
    size_t unread = rioUnreadBytes(r);
    if (hint > unread) hint = unread;
    if (hint <= KSF_PRESIZE_MIN) return 0;
    if (dictTryExpand(d, hint) != DICT_OK) {
        ksfReportCorruptKSF("OOM in dictTryExpand %llu", (unsigned long long)hint);
        return -1;
    }
    return 0;
}

// Whether a compact blob is empty, or too large for its encoding, is decided
// from the entries it holds, counted by walking them (ziplistCountEntries):
// the shallow check does not compare its header count with them.
//
// Counts the entries of a compact hash or sorted set (field, value, ...) into
// *entries. 0 when they cannot be walked or are odd in number: a field or
// member without its value or score would be met by the commands as half a
// pair. The deep check has walked and paired them all already, so its walk
// here stops once more than max_pairs pairs are seen (enough to tell that the
// value leaves the compact encoding); without it every entry is counted.
static int ksfCountPairEntries(unsigned char *zl, int deep, size_t max_pairs, unsigned int *entries) {
    unsigned int limit = UINT_MAX;
    if (deep && max_pairs < UINT_MAX / 2 - 1) limit = (unsigned int)(max_pairs * 2 + 2);
    if (!ziplistCountEntries(zl, limit, entries)) return 0;
    // The blob's byte count is 32 bits, two bytes an entry at least: a walk
    // of every entry never stops at the limit.
    return deep || *entries % 2 == 0;
}

static sds ksfLoadSds(rio *r) { return (sds)ksfGenericLoadStringObject(r, KSF_LOAD_SDS, NULL); }

// ---- Lists.

// Old linked list (code 1): elements pushed at the tail as text.
static robj *ksfLoadLinkedList(rio *r, int *error) {
    uint64_t len = ksfLoadLen(r, NULL);
    if (len == KSF_LENERR) return NULL;
    if (len == 0) {
        *error = KSF_LOAD_ERR_EMPTY_KEY;
        return NULL;
    }
    robj *o = createQuicklistObject();
    quicklist *ql = (quicklist *)o->ptr;
    quicklistSetOptions(ql, server.list_max_ziplist_size, server.list_compress_depth);
    while (len--) {
        robj *ele = ksfLoadEncodedStringObject(r);
        if (ele == NULL) {
            decrRefCount(o);
            return NULL;
        }
        robj *dec = getDecodedObject(ele);
        quicklistPushTail(ql, dec->ptr, sdslen((sds)dec->ptr));
        decrRefCount(dec);
        decrRefCount(ele);
    }
    return o;
}

// Quicklist (code 14): every node's ziplist validated and adopted as is.
static robj *ksfLoadQuicklist(rio *r, int deep, int *error) {
    uint64_t len = ksfLoadLen(r, NULL);
    if (len == KSF_LENERR) return NULL;
    if (len == 0) {
        *error = KSF_LOAD_ERR_EMPTY_KEY;
        return NULL;
    }
    robj *o = createQuicklistObject();
    quicklist *ql = (quicklist *)o->ptr;
    quicklistSetOptions(ql, server.list_max_ziplist_size, server.list_compress_depth);
    while (len--) {
        size_t zl_len;
        unsigned char *zl = (unsigned char *)ksfGenericLoadStringObject(r, KSF_LOAD_PLAIN, &zl_len);
        if (zl == NULL) {
            decrRefCount(o);
            return NULL;
        }
        if (deep) server.stat_dump_payload_sanitizations++;
        if (!ziplistValidateIntegrity(zl, zl_len, deep, NULL, NULL)) {
            ksfReportCorruptKSF("Ziplist integrity check failed.");
            decrRefCount(o);
            zfree(zl);
            return NULL;
        }
        // An empty node is dropped: one that holds no entry, or whose count
        // says it holds none.
        unsigned int entries = 0;
        if (!ziplistCountEntries(zl, 1, &entries)) {
            ksfReportCorruptKSF("Ziplist integrity check failed.");
            decrRefCount(o);
            zfree(zl);
            return NULL;
        }
        if (entries == 0 || ziplistLen(zl) == 0) {
            zfree(zl);
            continue;
        }
        quicklistAppendZiplist(ql, zl);
    }
    if (quicklistCount(ql) == 0) {
        decrRefCount(o);
        *error = KSF_LOAD_ERR_EMPTY_KEY;
        return NULL;
    }
    return o;
}

// ---- Sets.

static robj *ksfLoadSet(rio *r, int *error) {
    uint64_t len = ksfLoadLen(r, NULL);
    if (len == KSF_LENERR) return NULL;
    if (len == 0) {
        *error = KSF_LOAD_ERR_EMPTY_KEY;
        return NULL;
    }

    robj *o;
    size_t max_entries = server.set_max_intset_entries;
    if (max_entries >= SET_MAX_INTSET_ENTRIES_CAP) max_entries = SET_MAX_INTSET_ENTRIES_CAP;
    if (len > max_entries) {
        o = createSetObject();
        if (ksfPresizeDict(r, (dict *)o->ptr, len) == -1) {
            decrRefCount(o);
            return NULL;
        }
    } else {
        o = createIntsetObject();
    }

    for (uint64_t i = 0; i < len; i++) {
        long long llval;
        sds sdsele = ksfLoadSds(r);
        if (sdsele == NULL) {
            decrRefCount(o);
            return NULL;
        }

        if (o->encoding == OBJ_ENCODING_INTSET) {
            if (isSdsRepresentableAsLongLong(sdsele, &llval) == C_OK) {
                uint8_t success;
                o->ptr = intsetAdd((intset *)o->ptr, llval, &success);
                sdsfree(sdsele);
                if (!success) {
                    ksfReportCorruptKSF("Duplicate set members detected");
                    decrRefCount(o);
                    return NULL;
                }
                continue;
            }
            setTypeConvert(o, OBJ_ENCODING_HT);
            if (ksfPresizeDict(r, (dict *)o->ptr, len) == -1) {
                sdsfree(sdsele);
                decrRefCount(o);
                return NULL;
            }
        }

        if (dictAdd((dict *)o->ptr, sdsele, NULL) != DICT_OK) {
            ksfReportCorruptKSF("Duplicate set members detected");
            sdsfree(sdsele);
            decrRefCount(o);
            return NULL;
        }
    }
    return o;
}

// ---- Sorted sets.

// Codes 3 (text-double scores) and 5 (binary scores).
static robj *ksfLoadZset(rio *r, int type, int *error) {
    uint64_t zsetlen = ksfLoadLen(r, NULL);
    if (zsetlen == KSF_LENERR) return NULL;
    if (zsetlen == 0) {
        *error = KSF_LOAD_ERR_EMPTY_KEY;
        return NULL;
    }

    robj *o = createZsetObject();
    zset *zs = (zset *)o->ptr;
    size_t maxelelen = 0, totelelen = 0;
    if (ksfPresizeDict(r, zs->dict, zsetlen) == -1) {
        decrRefCount(o);
        return NULL;
    }

    while (zsetlen--) {
        double score;
        sds sdsele = ksfLoadSds(r);
        if (sdsele == NULL) {
            decrRefCount(o);
            return NULL;
        }
        int rc =
            (type == KSF_TYPE_ZSET_2) ? ksfLoadBinaryDoubleValue(r, &score) : ksfLoadDoubleValue(r, &score);
        if (rc != 0) {
            sdsfree(sdsele);
            decrRefCount(o);
            return NULL;
        }
        // The skiplist cannot order a NaN.
        if (std::isnan(score)) {
            ksfReportCorruptKSF("Zset with NAN score detected");
            sdsfree(sdsele);
            decrRefCount(o);
            return NULL;
        }

        if (sdslen(sdsele) > maxelelen) maxelelen = sdslen(sdsele);
        totelelen += sdslen(sdsele);

        zskiplistNode *znode = zslInsert(zs->zsl, score, sdsele);
        if (dictAdd(zs->dict, sdsele, &znode->score) != DICT_OK) {
            ksfReportCorruptKSF("Duplicate zset fields detected");
            // The member is the skiplist's now, released with it.
            decrRefCount(o);
            return NULL;
        }
    }

    if (zsetLength(o) <= server.zset_max_ziplist_entries && maxelelen <= server.zset_max_ziplist_value &&
        ziplistSafeToAdd(NULL, totelelen)) {
        zsetConvert(o, OBJ_ENCODING_ZIPLIST);
    }
    return o;
}

// ---- Hashes.

static robj *ksfLoadHash(rio *r, int deep, int *error) {
    uint64_t len = ksfLoadLen(r, NULL);
    if (len == KSF_LENERR) return NULL;
    if (len == 0) {
        *error = KSF_LOAD_ERR_EMPTY_KEY;
        return NULL;
    }

    robj *o = createHashObject();
    dict *dupSearchDict = NULL;
    if (len > server.hash_max_ziplist_entries) {
        hashTypeConvert(o, OBJ_ENCODING_HT);
    } else if (deep) {
        dupSearchDict = dictCreate(&sdsSetDictType, NULL);
    }

    // Pairs go into the ziplist until one is too long for it.
    while (o->encoding == OBJ_ENCODING_ZIPLIST && len > 0) {
        len--;
        sds field = ksfLoadSds(r);
        if (field == NULL) goto fail;
        sds value = ksfLoadSds(r);
        if (value == NULL) {
            sdsfree(field);
            goto fail;
        }

        if (dupSearchDict) {
            sds field_dup = sdsdup(field);
            if (dictAdd(dupSearchDict, field_dup, NULL) != DICT_OK) {
                ksfReportCorruptKSF("Hash with dup elements");
                sdsfree(field_dup);
                sdsfree(field);
                sdsfree(value);
                goto fail;
            }
        }

        if (sdslen(field) > server.hash_max_ziplist_value || sdslen(value) > server.hash_max_ziplist_value ||
            !ziplistSafeToAdd((unsigned char *)o->ptr, sdslen(field) + sdslen(value))) {
            hashTypeConvert(o, OBJ_ENCODING_HT);
            if (dictAdd((dict *)o->ptr, field, value) != DICT_OK) {
                ksfReportCorruptKSF("Duplicate hash fields detected");
                sdsfree(field);
                sdsfree(value);
                goto fail;
            }
            break;
        }

        o->ptr = ziplistPush((unsigned char *)o->ptr, (unsigned char *)field, sdslen(field), ZIPLIST_TAIL);
        o->ptr = ziplistPush((unsigned char *)o->ptr, (unsigned char *)value, sdslen(value), ZIPLIST_TAIL);
        sdsfree(field);
        sdsfree(value);
    }

    if (dupSearchDict) {
        dictRelease(dupSearchDict);
        dupSearchDict = NULL;
    }

    if (o->encoding == OBJ_ENCODING_HT && ksfPresizeDict(r, (dict *)o->ptr, len) == -1) goto fail;

    while (o->encoding == OBJ_ENCODING_HT && len > 0) {
        len--;
        sds field = ksfLoadSds(r);
        if (field == NULL) goto fail;
        sds value = ksfLoadSds(r);
        if (value == NULL) {
            sdsfree(field);
            goto fail;
        }
        if (dictAdd((dict *)o->ptr, field, value) != DICT_OK) {
            ksfReportCorruptKSF("Duplicate hash fields detected");
            sdsfree(field);
            sdsfree(value);
            goto fail;
        }
    }
    serverAssert(len == 0);
    return o;

fail:
    if (dupSearchDict) dictRelease(dupSearchDict);
    decrRefCount(o);
    return NULL;
}

// Old string map (code 9), validated already: converted to a ziplist hash,
// then to a table when the limits ask for it.
static robj *ksfLoadZipmapHash(unsigned char *zm) {
    unsigned char *zl = ziplistNew();
    unsigned char *zi = zipmapRewind(zm);
    unsigned char *fstr, *vstr;
    unsigned int flen, vlen;
    unsigned int maxlen = 0;
    dict *dupSearchDict = dictCreate(&sdsSetDictType, NULL);

    while ((zi = zipmapNext(zi, &fstr, &flen, &vstr, &vlen)) != NULL) {
        if (flen > maxlen) maxlen = flen;
        if (vlen > maxlen) maxlen = vlen;

        sds field = sdstrynewlen(fstr, flen);
        int added = field != NULL && dictAdd(dupSearchDict, field, NULL) == DICT_OK;
        if (!added || !ziplistSafeToAdd(zl, (size_t)flen + vlen)) {
            ksfReportCorruptKSF("Hash zipmap with dup elements, or big length (%u)", flen);
            // A copy that entered the set goes with it.
            if (field != NULL && !added) sdsfree(field);
            dictRelease(dupSearchDict);
            zfree(zl);
            zfree(zm);
            return NULL;
        }
        zl = ziplistPush(zl, fstr, flen, ZIPLIST_TAIL);
        zl = ziplistPush(zl, vstr, vlen, ZIPLIST_TAIL);
    }
    dictRelease(dupSearchDict);
    zfree(zm);

    robj *o = createObject(OBJ_HASH, zl);
    o->encoding = OBJ_ENCODING_ZIPLIST;
    if (hashTypeLength(o) > server.hash_max_ziplist_entries || maxlen > server.hash_max_ziplist_value)
        hashTypeConvert(o, OBJ_ENCODING_HT);
    return o;
}

// Codes 9 to 13: one blob, validated, then adopted (or converted).
static robj *ksfLoadBlobValue(rio *r, int type, int deep, int *error) {
    size_t encoded_len;
    unsigned char *encoded = (unsigned char *)ksfGenericLoadStringObject(r, KSF_LOAD_PLAIN, &encoded_len);
    if (encoded == NULL) return NULL;
    if (deep && type != KSF_TYPE_HASH_ZIPMAP) server.stat_dump_payload_sanitizations++;

    robj *o = NULL;
    unsigned int entries = 0;
    switch (type) {
        case KSF_TYPE_HASH_ZIPMAP:
            // Always validated deeply: it is walked right away.
            if (!zipmapValidateIntegrity(encoded, encoded_len, 1)) {
                ksfReportCorruptKSF("Zipmap integrity check failed.");
                zfree(encoded);
                return NULL;
            }
            return ksfLoadZipmapHash(encoded);

        case KSF_TYPE_LIST_ZIPLIST:
            if (!ziplistValidateIntegrity(encoded, encoded_len, deep, NULL, NULL)) {
                ksfReportCorruptKSF("List ziplist integrity check failed.");
                zfree(encoded);
                return NULL;
            }
            if (!ziplistCountEntries(encoded, 1, &entries)) {
                ksfReportCorruptKSF("List ziplist integrity check failed.");
                zfree(encoded);
                return NULL;
            }
            if (entries == 0 || ziplistLen(encoded) == 0) {
                zfree(encoded);
                *error = KSF_LOAD_ERR_EMPTY_KEY;
                return NULL;
            }
            o = createObject(OBJ_LIST, encoded);
            o->encoding = OBJ_ENCODING_ZIPLIST;
            listTypeConvert(o, OBJ_ENCODING_QUICKLIST);
            return o;

        case KSF_TYPE_SET_INTSET:
            // One to convert to a table is checked deeply whatever the mode
            // (the header is read once the shallow check passed): the
            // conversion asserts on a member met twice, and walks every
            // member anyway.
            if (!intsetValidateIntegrity(encoded, encoded_len, deep) ||
                (!deep && intsetLen((intset *)encoded) > server.set_max_intset_entries &&
                 !intsetValidateIntegrity(encoded, encoded_len, 1))) {
                ksfReportCorruptKSF("Intset integrity check failed.");
                zfree(encoded);
                return NULL;
            }
            o = createObject(OBJ_SET, encoded);
            o->encoding = OBJ_ENCODING_INTSET;
            if (intsetLen((intset *)o->ptr) > server.set_max_intset_entries)
                setTypeConvert(o, OBJ_ENCODING_HT);
            return o;

        case KSF_TYPE_ZSET_ZIPLIST:
            if (!zsetZiplistValidateIntegrity(encoded, encoded_len, deep)) {
                ksfReportCorruptKSF("Zset ziplist integrity check failed.");
                zfree(encoded);
                return NULL;
            }
            // Empty or too large for the compact encoding by the pairs that
            // are there; a set whose count says it has none is empty too.
            if (!ksfCountPairEntries(encoded, deep, server.zset_max_ziplist_entries, &entries)) {
                ksfReportCorruptKSF("Zset ziplist integrity check failed.");
                zfree(encoded);
                return NULL;
            }
            o = createObject(OBJ_ZSET, encoded);
            o->encoding = OBJ_ENCODING_ZIPLIST;
            if (entries / 2 == 0 || zsetLength(o) == 0) {
                decrRefCount(o);
                *error = KSF_LOAD_ERR_EMPTY_KEY;
                return NULL;
            }
            if (entries / 2 > server.zset_max_ziplist_entries) zsetConvert(o, OBJ_ENCODING_SKIPLIST);
            return o;

        case KSF_TYPE_HASH_ZIPLIST:
            if (!hashZiplistValidateIntegrity(encoded, encoded_len, deep)) {
                ksfReportCorruptKSF("Hash ziplist integrity check failed.");
                zfree(encoded);
                return NULL;
            }
            // As the sorted set: by the pairs that are there.
            if (!ksfCountPairEntries(encoded, deep, server.hash_max_ziplist_entries, &entries)) {
                ksfReportCorruptKSF("Hash ziplist integrity check failed.");
                zfree(encoded);
                return NULL;
            }
            o = createObject(OBJ_HASH, encoded);
            o->encoding = OBJ_ENCODING_ZIPLIST;
            if (entries / 2 == 0 || hashTypeLength(o) == 0) {
                decrRefCount(o);
                *error = KSF_LOAD_ERR_EMPTY_KEY;
                return NULL;
            }
            if (entries / 2 > server.hash_max_ziplist_entries) hashTypeConvert(o, OBJ_ENCODING_HT);
            return o;

        default: serverPanic("Unknown blob type %d", type);
    }
}

// ---- Streams.

// The node listpacks (step 2 of the stream payload). 0 or -1 (reported).
static int ksfLoadStreamNodes(rio *r, stream *s, int deep) {
    uint64_t listpacks = ksfLoadLen(r, NULL);
    if (listpacks == KSF_LENERR) {
        ksfReportReadError("Stream listpacks len loading failed.");
        return -1;
    }
    while (listpacks--) {
        sds nodekey = ksfLoadSds(r);
        if (nodekey == NULL) {
            ksfReportReadError("Stream master ID loading failed: invalid encoding or I/O error.");
            return -1;
        }
        if (sdslen(nodekey) != sizeof(streamID)) {
            ksfReportCorruptKSF("Stream node key entry is not the size of a stream ID");
            sdsfree(nodekey);
            return -1;
        }

        size_t lp_size;
        unsigned char *lp = (unsigned char *)ksfGenericLoadStringObject(r, KSF_LOAD_PLAIN, &lp_size);
        if (lp == NULL) {
            ksfReportReadError("Stream listpacks loading failed.");
            sdsfree(nodekey);
            return -1;
        }
        if (deep) server.stat_dump_payload_sanitizations++;
        if (!streamValidateListpackIntegrity(lp, lp_size, deep)) {
            ksfReportCorruptKSF("Stream listpack integrity check failed.");
            sdsfree(nodekey);
            zfree(lp);
            return -1;
        }
        // A node is deleted when it empties: an empty one is corrupt. The
        // first entry is checked here rather than asserted (as lpFirst
        // would): without deep validation nothing else has looked at it.
        unsigned char *first = lpValidateFirst(lp);
        if (first == NULL) {
            ksfReportCorruptKSF("Empty listpack inside stream");
            sdsfree(nodekey);
            zfree(lp);
            return -1;
        }
        if (!lpValidateNext(lp, &first, lp_size)) {
            ksfReportCorruptKSF("Stream listpack integrity check failed.");
            sdsfree(nodekey);
            zfree(lp);
            return -1;
        }
        int inserted = raxTryInsert(s->rax, (unsigned char *)nodekey, sizeof(streamID), lp, NULL);
        sdsfree(nodekey);
        if (!inserted) {
            ksfReportCorruptKSF("Listpack re-added with existing key");
            zfree(lp);
            return -1;
        }
    }
    return 0;
}

// One group's pending-entries list; the records stay ownerless until the
// consumers claim them. 0 or -1 (reported).
static int ksfLoadStreamGroupPEL(rio *r, streamCG *cgroup) {
    uint64_t pel_size = ksfLoadLen(r, NULL);
    if (pel_size == KSF_LENERR) {
        ksfReportReadError("Stream PEL size loading failed.");
        return -1;
    }
    while (pel_size--) {
        unsigned char rawid[sizeof(streamID)];
        if (rioRead(r, rawid, sizeof(rawid)) == 0) {
            ksfReportReadError("Stream PEL ID loading failed.");
            return -1;
        }
        streamNACK *nack = streamCreateNACK(NULL);
        nack->delivery_time = ksfLoadMillisecondTime(r);
        nack->delivery_count = ksfLoadLen(r, NULL);
        if (r->flags & RIO_FLAG_READ_ERROR) {
            ksfReportReadError("Stream PEL NACK loading failed.");
            streamFreeNACK(nack);
            return -1;
        }
        if (!raxTryInsert(cgroup->pel, rawid, sizeof(rawid), nack, NULL)) {
            ksfReportCorruptKSF("Duplicated global PEL entry loading stream consumer group");
            streamFreeNACK(nack);
            return -1;
        }
    }
    return 0;
}

// One group's consumers: each claims its records from the group's list, and
// adds the number it claims to *claimed. 0 or -1 (reported).
static int ksfLoadStreamConsumers(rio *r, streamCG *cgroup, uint64_t *claimed) {
    uint64_t consumers_num = ksfLoadLen(r, NULL);
    if (consumers_num == KSF_LENERR) {
        ksfReportReadError("Stream consumers num loading failed.");
        return -1;
    }
    while (consumers_num--) {
        sds cname = ksfLoadSds(r);
        if (cname == NULL) {
            ksfReportReadError("Error reading the consumer name from Stream group.");
            return -1;
        }
        streamConsumer *consumer = streamLookupConsumer(cgroup, cname, STREAM_CONSUMER_NO_REFRESH, NULL);
        sdsfree(cname);
        consumer->seen_time = ksfLoadMillisecondTime(r);
        if (r->flags & RIO_FLAG_READ_ERROR) {
            ksfReportReadError("Stream short read reading seen time.");
            return -1;
        }

        uint64_t pel_size = ksfLoadLen(r, NULL);
        if (pel_size == KSF_LENERR) {
            ksfReportReadError("Stream consumer PEL num loading failed.");
            return -1;
        }
        while (pel_size--) {
            unsigned char rawid[sizeof(streamID)];
            if (rioRead(r, rawid, sizeof(rawid)) == 0) {
                ksfReportReadError("Stream short read reading PEL streamID.");
                return -1;
            }
            void *found = raxFind(cgroup->pel, rawid, sizeof(rawid));
            if (found == raxNotFound) {
                ksfReportCorruptKSF("Consumer entry not found in group global PEL");
                return -1;
            }
            // A record has one owner: a second claim (by this consumer or
            // another) would leave two lists sharing it.
            streamNACK *nack = (streamNACK *)found;
            if (nack->consumer != NULL || !raxTryInsert(consumer->pel, rawid, sizeof(rawid), nack, NULL)) {
                ksfReportCorruptKSF("Duplicated consumer PEL entry  loading a stream consumer group");
                return -1;
            }
            nack->consumer = consumer;
            (*claimed)++;
        }
    }
    return 0;
}

static robj *ksfLoadStream(rio *r, int deep) {
    robj *o = createStreamObject();
    stream *s = (stream *)o->ptr;

    if (ksfLoadStreamNodes(r, s, deep) == -1) goto fail;

    s->length = ksfLoadLen(r, NULL);
    s->last_id.ms = ksfLoadLen(r, NULL);
    s->last_id.seq = ksfLoadLen(r, NULL);
    if (r->flags & RIO_FLAG_READ_ERROR) {
        ksfReportReadError("Stream object metadata loading failed.");
        goto fail;
    }
    // The stream readers trust the length and the last ID: a length with no
    // entry behind it ends the process at the first read.
    if (deep && !streamValidateEntries(s)) {
        ksfReportCorruptKSF("Stream length or IDs inconsistent with its entries");
        goto fail;
    }

    {
        // Records in the groups' lists, and those a consumer claimed. A
        // record is claimed once at most, and only from its own group.
        uint64_t pending = 0, claimed = 0;
        uint64_t cgroups_count = ksfLoadLen(r, NULL);
        if (cgroups_count == KSF_LENERR) {
            ksfReportReadError("Stream cgroup count loading failed.");
            goto fail;
        }
        while (cgroups_count--) {
            sds cgname = ksfLoadSds(r);
            if (cgname == NULL) {
                ksfReportReadError("Error reading the consumer group name from Stream");
                goto fail;
            }
            streamID cg_id;
            cg_id.ms = ksfLoadLen(r, NULL);
            cg_id.seq = ksfLoadLen(r, NULL);
            if (r->flags & RIO_FLAG_READ_ERROR) {
                ksfReportReadError("Stream cgroup ID loading failed.");
                sdsfree(cgname);
                goto fail;
            }
            streamCG *cgroup = streamCreateCG(s, cgname, sdslen(cgname), &cg_id);
            if (cgroup == NULL) {
                ksfReportCorruptKSF("Duplicated consumer group name %s", cgname);
                sdsfree(cgname);
                goto fail;
            }
            sdsfree(cgname);
            if (ksfLoadStreamGroupPEL(r, cgroup) == -1) goto fail;
            pending += raxSize(cgroup->pel);
            if (ksfLoadStreamConsumers(r, cgroup, &claimed) == -1) goto fail;
        }
        // Whatever the mode: the group commands read a record's owner.
        if (claimed != pending) {
            ksfReportCorruptKSF("Stream CG PEL entry without consumer");
            goto fail;
        }
    }
    return o;

fail:
    decrRefCount(o);
    return NULL;
}

// ---- Module values.

static robj *ksfLoadModuleValue(rio *r, int type, sds key) {
    uint64_t moduleid = ksfLoadLen(r, NULL);
    if (moduleid == KSF_LENERR) {
        ksfReportReadError("Short read module id");
        return NULL;
    }
    char name[10];
    moduleTypeNameByID(name, moduleid);
    if (ksfCheckMode && type == KSF_TYPE_MODULE_2) return ksfLoadCheckModuleValue(r, name);

    moduleType *mt = moduleTypeLookupModuleByID(moduleid);
    if (mt == NULL) {
        ksfReportCorruptKSF("The KSF file contains module data I can't load: no matching module type '%s'",
                            name);
        return NULL;
    }
    return moduleKsfLoadValue(r, mt, moduleid, type == KSF_TYPE_MODULE ? 1 : 2, key);
}

robj *ksfLoadCheckModuleValue(rio *r, char *modulename) {
    uint64_t opcode;
    while ((opcode = ksfLoadLen(r, NULL)) != KSF_MODULE_OPCODE_EOF) {
        if (opcode == KSF_LENERR) break; // the latched error fails the caller's next read
        if (opcode == KSF_MODULE_OPCODE_SINT || opcode == KSF_MODULE_OPCODE_UINT) {
            // By reference: a saved -1 reads as the largest length, not an
            // error.
            uint64_t value;
            if (ksfLoadLenByRef(r, NULL, &value) == -1) {
                ksfReportCorruptKSF("Error reading integer from module %s value", modulename);
                break;
            }
        } else if (opcode == KSF_MODULE_OPCODE_STRING) {
            robj *o = (robj *)ksfGenericLoadStringObject(r, KSF_LOAD_NONE, NULL);
            if (o == NULL) {
                ksfReportCorruptKSF("Error reading string from module %s value", modulename);
                break;
            }
            decrRefCount(o);
        } else if (opcode == KSF_MODULE_OPCODE_FLOAT) {
            float val;
            if (ksfLoadBinaryFloatValue(r, &val) == -1) {
                ksfReportCorruptKSF("Error reading float from module %s value", modulename);
                break;
            }
        } else if (opcode == KSF_MODULE_OPCODE_DOUBLE) {
            double val;
            if (ksfLoadBinaryDoubleValue(r, &val) == -1) {
                ksfReportCorruptKSF("Error reading double from module %s value", modulename);
                break;
            }
        }
    }
    return createStringObject("module-dummy-value", 18);
}

// ---- Entry point.

robj *ksfLoadObject(int type, rio *r, sds key, int *error) {
    int local_error;
    if (error == NULL) error = &local_error;
    *error = KSF_LOAD_ERR_OTHER;
    int deep = ksfDeepValidation();
    robj *o = NULL;

    switch (type) {
        case KSF_TYPE_STRING:
            o = ksfLoadEncodedStringObject(r);
            if (o == NULL) return NULL;
            o = tryObjectEncoding(o);
            break;
        case KSF_TYPE_LIST: o = ksfLoadLinkedList(r, error); break;
        case KSF_TYPE_SET: o = ksfLoadSet(r, error); break;
        case KSF_TYPE_ZSET:
        case KSF_TYPE_ZSET_2: o = ksfLoadZset(r, type, error); break;
        case KSF_TYPE_HASH: o = ksfLoadHash(r, deep, error); break;
        case KSF_TYPE_MODULE:
        case KSF_TYPE_MODULE_2: o = ksfLoadModuleValue(r, type, key); break;
        case KSF_TYPE_HASH_ZIPMAP:
        case KSF_TYPE_LIST_ZIPLIST:
        case KSF_TYPE_SET_INTSET:
        case KSF_TYPE_ZSET_ZIPLIST:
        case KSF_TYPE_HASH_ZIPLIST: o = ksfLoadBlobValue(r, type, deep, error); break;
        case KSF_TYPE_LIST_QUICKLIST: o = ksfLoadQuicklist(r, deep, error); break;
        case KSF_TYPE_STREAM_LISTPACKS: o = ksfLoadStream(r, deep); break;
        default: ksfReportReadError("Unknown KSF encoding type %d", type); return NULL;
    }
    if (o != NULL) *error = 0;
    return o;
}
