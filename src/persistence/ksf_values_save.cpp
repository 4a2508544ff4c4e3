// KSF value serialisation: the payload of one value of each type and
// encoding. Compact encodings go out as one blob; the others element by
// element. Without a stream nothing is written and the sizes are summed, so
// ksfSavedObjectLen and ksfSaveObject cannot disagree.
//
// Stream payload, in order:
//   node count; per node in ascending key order: the 16-byte master ID as a
//   string, the listpack blob;
//   entry count; last ID ms; last ID seq;
//   group count; per group in ascending name order:
//     name; last delivered ID ms; seq;
//     PEL: count; per entry in ascending ID order: 16 raw ID bytes, delivery
//          time (8-byte ms), delivery count (length);
//     consumers: count; per consumer in ascending name order: name, seen
//          time (8-byte ms), PEL: count; per entry 16 raw ID bytes.

#include <cstring>

#include "foundation/dict.h"
#include "foundation/encodings/intset.h"
#include "foundation/encodings/listpack.h"
#include "foundation/encodings/quicklist.h"
#include "foundation/rax.h"
#include "foundation/serverassert.h"
#include "foundation/encodings/ziplist.h"
#include "modules/module.h"
#include "persistence/ksf_encoding.h"
#include "persistence/ksf_values.h"
#include "server/process/server.h"
#include "types/stream/t_stream.h"
#include "types/zset/t_zset.h"

// Adds the result of one primitive to nwritten; -1 ends the enclosing
// function (after `cleanup`).
#define KSF_ADD_OR_FAIL(expr, cleanup)                                                                       \
    do {                                                                                                     \
        ssize_t _n = (expr);                                                                                 \
        if (_n == -1) {                                                                                      \
            cleanup;                                                                                         \
            return -1;                                                                                       \
        }                                                                                                    \
        nwritten += _n;                                                                                      \
    } while (0)

static ssize_t ksfSaveBlob(rio *r, const unsigned char *blob, size_t len) {
    return ksfSaveRawString(r, blob, len);
}

static ssize_t ksfSaveList(rio *r, robj *o) {
    if (o->encoding != OBJ_ENCODING_QUICKLIST) serverPanic("Unknown list encoding");
    quicklist *ql = (quicklist *)o->ptr;
    ssize_t nwritten = 0;
    KSF_ADD_OR_FAIL(ksfSaveLen(r, ql->len), );
    for (quicklistNode *node = ql->head; node; node = node->next) {
        if (node->encoding == QUICKLIST_NODE_ENCODING_LZF) {
            void *data;
            size_t compress_len = quicklistGetLzf(node, &data);
            KSF_ADD_OR_FAIL(ksfSaveLzfBlob(r, data, compress_len, node->sz), );
        } else {
            KSF_ADD_OR_FAIL(ksfSaveBlob(r, node->zl, node->sz), );
        }
    }
    return nwritten;
}

static ssize_t ksfSaveSet(rio *r, robj *o) {
    ssize_t nwritten = 0;
    if (o->encoding == OBJ_ENCODING_INTSET) {
        intset *is = (intset *)o->ptr;
        return ksfSaveBlob(r, (const unsigned char *)is, intsetBlobLen(is));
    }
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown set encoding");
    dict *set = (dict *)o->ptr;
    KSF_ADD_OR_FAIL(ksfSaveLen(r, dictSize(set)), );
    dictIterator *di = dictGetIterator(set);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sds ele = (sds)dictGetKey(de);
        KSF_ADD_OR_FAIL(ksfSaveRawString(r, (const unsigned char *)ele, sdslen(ele)),
                        dictReleaseIterator(di));
    }
    dictReleaseIterator(di);
    return nwritten;
}

static ssize_t ksfSaveZset(rio *r, robj *o) {
    ssize_t nwritten = 0;
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        return ksfSaveBlob(r, zl, ziplistBlobLen(zl));
    }
    if (o->encoding != OBJ_ENCODING_SKIPLIST) serverPanic("Unknown sorted set encoding");
    zskiplist *zsl = ((zset *)o->ptr)->zsl;
    KSF_ADD_OR_FAIL(ksfSaveLen(r, zsl->length), );
    // Highest score first: the loader's insertions then stop at the head.
    for (zskiplistNode *zn = zsl->tail; zn != NULL; zn = zn->backward) {
        KSF_ADD_OR_FAIL(ksfSaveRawString(r, (const unsigned char *)zn->ele, sdslen(zn->ele)), );
        KSF_ADD_OR_FAIL(ksfSaveBinaryDoubleValue(r, zn->score), );
    }
    return nwritten;
}

static ssize_t ksfSaveHash(rio *r, robj *o) {
    ssize_t nwritten = 0;
    if (o->encoding == OBJ_ENCODING_ZIPLIST) {
        unsigned char *zl = (unsigned char *)o->ptr;
        return ksfSaveBlob(r, zl, ziplistBlobLen(zl));
    }
    if (o->encoding != OBJ_ENCODING_HT) serverPanic("Unknown hash encoding");
    dict *d = (dict *)o->ptr;
    KSF_ADD_OR_FAIL(ksfSaveLen(r, dictSize(d)), );
    dictIterator *di = dictGetIterator(d);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sds field = (sds)dictGetKey(de);
        sds value = (sds)dictGetVal(de);
        KSF_ADD_OR_FAIL(ksfSaveRawString(r, (const unsigned char *)field, sdslen(field)),
                        dictReleaseIterator(di));
        KSF_ADD_OR_FAIL(ksfSaveRawString(r, (const unsigned char *)value, sdslen(value)),
                        dictReleaseIterator(di));
    }
    dictReleaseIterator(di);
    return nwritten;
}

ssize_t ksfSaveStreamPEL(rio *r, rax *pel, int nacks) {
    ssize_t nwritten = 0;
    KSF_ADD_OR_FAIL(ksfSaveLen(r, raxSize(pel)), );
    raxIterator ri;
    raxStart(&ri, pel);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        // The ID goes out raw: its size is fixed.
        if (r && rioWrite(r, ri.key, sizeof(streamID)) == 0) {
            raxStop(&ri);
            return -1;
        }
        nwritten += sizeof(streamID);
        if (nacks) {
            streamNACK *nack = (streamNACK *)ri.data;
            KSF_ADD_OR_FAIL(ksfSaveMillisecondTime(r, nack->delivery_time), raxStop(&ri));
            KSF_ADD_OR_FAIL(ksfSaveLen(r, nack->delivery_count), raxStop(&ri));
            // Ownership is rebuilt from the consumers' lists on load.
        }
    }
    raxStop(&ri);
    return nwritten;
}

ssize_t ksfSaveStreamConsumers(rio *r, streamCG *cg) {
    ssize_t nwritten = 0;
    KSF_ADD_OR_FAIL(ksfSaveLen(r, raxSize(cg->consumers)), );
    raxIterator ri;
    raxStart(&ri, cg->consumers);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        streamConsumer *consumer = (streamConsumer *)ri.data;
        KSF_ADD_OR_FAIL(ksfSaveRawString(r, ri.key, ri.key_len), raxStop(&ri));
        KSF_ADD_OR_FAIL(ksfSaveMillisecondTime(r, consumer->seen_time), raxStop(&ri));
        KSF_ADD_OR_FAIL(ksfSaveStreamPEL(r, consumer->pel, 0), raxStop(&ri));
    }
    raxStop(&ri);
    return nwritten;
}

static ssize_t ksfSaveStream(rio *r, robj *o) {
    stream *s = (stream *)o->ptr;
    ssize_t nwritten = 0;

    KSF_ADD_OR_FAIL(ksfSaveLen(r, raxSize(s->rax)), );
    raxIterator ri;
    raxStart(&ri, s->rax);
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        unsigned char *lp = (unsigned char *)ri.data;
        KSF_ADD_OR_FAIL(ksfSaveRawString(r, ri.key, ri.key_len), raxStop(&ri));
        KSF_ADD_OR_FAIL(ksfSaveBlob(r, lp, lpBytes(lp)), raxStop(&ri));
    }
    raxStop(&ri);

    KSF_ADD_OR_FAIL(ksfSaveLen(r, s->length), );
    KSF_ADD_OR_FAIL(ksfSaveLen(r, s->last_id.ms), );
    KSF_ADD_OR_FAIL(ksfSaveLen(r, s->last_id.seq), );

    size_t num_cgroups = s->cgroups ? raxSize(s->cgroups) : 0;
    KSF_ADD_OR_FAIL(ksfSaveLen(r, num_cgroups), );
    if (num_cgroups) {
        raxStart(&ri, s->cgroups);
        raxSeek(&ri, "^", NULL, 0);
        while (raxNext(&ri)) {
            streamCG *cg = (streamCG *)ri.data;
            KSF_ADD_OR_FAIL(ksfSaveRawString(r, ri.key, ri.key_len), raxStop(&ri));
            KSF_ADD_OR_FAIL(ksfSaveLen(r, cg->last_id.ms), raxStop(&ri));
            KSF_ADD_OR_FAIL(ksfSaveLen(r, cg->last_id.seq), raxStop(&ri));
            KSF_ADD_OR_FAIL(ksfSaveStreamPEL(r, cg->pel, 1), raxStop(&ri));
            KSF_ADD_OR_FAIL(ksfSaveStreamConsumers(r, cg), raxStop(&ri));
        }
        raxStop(&ri);
    }
    return nwritten;
}

ssize_t ksfSaveObject(rio *r, robj *o, robj *key) {
    switch (o->type) {
        case OBJ_STRING: return ksfSaveStringObject(r, o);
        case OBJ_LIST: return ksfSaveList(r, o);
        case OBJ_SET: return ksfSaveSet(r, o);
        case OBJ_ZSET: return ksfSaveZset(r, o);
        case OBJ_HASH: return ksfSaveHash(r, o);
        case OBJ_STREAM: return ksfSaveStream(r, o);
        case OBJ_MODULE: return moduleKsfSaveValue(r, o, key);
        default: serverPanic("Unknown object type");
    }
}

size_t ksfSavedObjectLen(robj *o, robj *key) {
    ssize_t len = ksfSaveObject(NULL, o, key);
    serverAssertWithInfo(NULL, o, len != -1);
    return (size_t)len;
}
