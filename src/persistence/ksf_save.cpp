// The KSF stream writer: a whole dataset (header, aux fields, one section
// per non-empty database, scripts, end opcode, CRC-64 trailer) to any
// stream, and the end-marked form used for transfers of unknown length.
// The layout is drawn in ksf.h.

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "diagnostics/debug.h"
#include "foundation/dict.h"
#include "foundation/encodings/endianconv.h"
#include "foundation/util.h"
#include "foundation/clocks/ustime.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "persistence/aof_int.h"
#include "persistence/childinfo.h"
#include "persistence/ksf.h"
#include "persistence/ksf_encoding.h"
#include "persistence/ksf_values.h"
#include "server/keyspace/db.h"
#include "server/keyspace/evict.h"
#include "server/process/cron.h"

// The preamble writer pulls the parent's diff after this many bytes.
#define KSF_PREAMBLE_DIFF_BYTES 10240
// Progress goes to the parent at most once a second, the clock being read
// once per this many keys.
#define KSF_PROGRESS_KEYS_MASK 1023
#define KSF_PROGRESS_MS 1000

// Tells modules that a save begins. The preamble flag wins over the process test; otherwise a pid
// other than server.pid means a forked child, and the same pid a save in the server process
// itself. Pair it with one stopSaving.
void startSaving(int ksfflags) {
    int subevent;
    if (ksfflags & KSF_FLAGS_AOF_PREAMBLE)
        subevent = KELDOMODULE_SUBEVENT_PERSISTENCE_AOF_START;
    else if (getpid() != server.pid)
        subevent = KELDOMODULE_SUBEVENT_PERSISTENCE_KSF_START;
    else
        subevent = KELDOMODULE_SUBEVENT_PERSISTENCE_SYNC_KSF_START;
    moduleFireServerEvent(KELDOMODULE_EVENT_PERSISTENCE, subevent, NULL);
}

void stopSaving(int success) {
    moduleFireServerEvent(
        KELDOMODULE_EVENT_PERSISTENCE,
        success ? KELDOMODULE_SUBEVENT_PERSISTENCE_ENDED : KELDOMODULE_SUBEVENT_PERSISTENCE_FAILED, NULL);
}

// Writes the opcode, then name and value as raw strings, and returns the bytes written or -1.
// Lengths are explicit, so a value may contain NUL bytes. After a failure part of the record may
// already be in the stream, so the caller has to give up the whole save.
ssize_t ksfSaveAuxField(rio *r, const void *key, size_t keylen, const void *val, size_t vallen) {
    ssize_t ret, len = 0;
    if ((ret = ksfSaveType(r, KSF_OPCODE_AUX)) == -1) return -1;
    len += ret;
    if ((ret = ksfSaveRawString(r, (const unsigned char *)key, keylen)) == -1) return -1;
    len += ret;
    if ((ret = ksfSaveRawString(r, (const unsigned char *)val, vallen)) == -1) return -1;
    len += ret;
    return len;
}

ssize_t ksfSaveAuxFieldStrStr(rio *r, const char *key, const char *val) {
    return ksfSaveAuxField(r, key, strlen(key), val, strlen(val));
}

ssize_t ksfSaveAuxFieldStrInt(rio *r, const char *key, long long val) {
    // Room for the longest case: -9223372036854775808 takes 20 characters, plus the NUL.
    char buf[21];
    int vlen = ll2string(buf, sizeof(buf), val);
    return ksfSaveAuxField(r, key, strlen(key), buf, (size_t)vlen);
}

// Writes the fields that loadAuxField reads back. Returns 1, or -1 at the first failed write.
int ksfSaveInfoAuxFields(rio *r, int ksfflags, ksfSaveInfo *rsi) {
    int aof_preamble = (ksfflags & KSF_FLAGS_AOF_PREAMBLE) != 0;

    if (ksfSaveAuxFieldStrStr(r, "keldo-ver", KELDO_VERSION) == -1) return -1;
    if (ksfSaveAuxFieldStrInt(r, "keldo-bits", sizeof(void *) == 8 ? 64 : 32) == -1) return -1;
    if (ksfSaveAuxFieldStrInt(r, "ctime", (long long)time(NULL)) == -1) return -1;
    if (ksfSaveAuxFieldStrInt(r, "used-mem", (long long)zmalloc_used_memory()) == -1) return -1;
    // Replication state is written only when the caller supplies rsi. The database number comes
    // from rsi, but the ID and offset are the server's current ones.
    if (rsi) {
        if (ksfSaveAuxFieldStrInt(r, "repl-stream-db", rsi->repl_stream_db) == -1) return -1;
        if (ksfSaveAuxFieldStrStr(r, "repl-id", server.replid) == -1) return -1;
        if (ksfSaveAuxFieldStrInt(r, "repl-offset", server.master_repl_offset) == -1) return -1;
    }
    if (ksfSaveAuxFieldStrInt(r, "aof-preamble", aof_preamble) == -1) return -1;
    return 1;
}

// Writes one key record. Expiry, idle time and frequency must come before the type byte, because
// the loader gathers them and applies them to the next key it meets. Returns 1, or -1 on a stream
// failure. An expiretime of -1 means no expiry and writes no record.
int ksfSaveKeyValuePair(rio *r, robj *key, robj *val, long long expiretime) {
    int savelru = server.maxmemory_policy & MAXMEMORY_FLAG_LRU;
    int savelfu = server.maxmemory_policy & MAXMEMORY_FLAG_LFU;

    if (expiretime != -1) {
        if (ksfSaveType(r, KSF_OPCODE_EXPIRETIME_MS) == -1) return -1;
        if (ksfSaveMillisecondTime(r, expiretime) == -1) return -1;
    }
    if (savelru) {
        // Idle time is stored in whole seconds: 90500 ms is written as 90.
        uint64_t idletime = estimateObjectIdleTime(val) / 1000;
        if (ksfSaveType(r, KSF_OPCODE_IDLE) == -1) return -1;
        if (ksfSaveLen(r, idletime) == -1) return -1;
    }
    if (savelfu) {
        // A single raw byte, not an encoded length; the loader reads it back the same way.
        uint8_t counter = (uint8_t)LFUDecrAndReturn(val);
        if (ksfSaveType(r, KSF_OPCODE_FREQ) == -1) return -1;
        if (rioWrite(r, &counter, 1) == 0) return -1;
    }

    if (ksfSaveObjectType(r, val) == -1) return -1;
    if (ksfSaveStringObject(r, key) == -1) return -1;
    if (ksfSaveObject(r, val, key) == -1) return -1;

    if (server.ksf_key_save_delay) debugDelay(server.ksf_key_save_delay);
    return 1;
}

// Writes the keys of one non-empty database. 0 or -1.
static int saveDatabase(rio *r, int dbid, int ksfflags, size_t *processed, long long *info_updated_time,
                        size_t *key_count) {
    keyspaceDb *db = server.db + dbid;
    dict *d = db->dict;
    const char *pname = (ksfflags & KSF_FLAGS_AOF_PREAMBLE) ? "AOF rewrite" : "KSF";

    if (ksfSaveType(r, KSF_OPCODE_SELECTDB) == -1) return -1;
    if (ksfSaveLen(r, (uint64_t)dbid) == -1) return -1;
    if (ksfSaveType(r, KSF_OPCODE_RESIZEDB) == -1) return -1;
    // These two counts let the loader size its tables in advance. It treats them as a hint, not as
    // the number of records to expect.
    if (ksfSaveLen(r, dictSize(db->dict)) == -1) return -1;
    if (ksfSaveLen(r, dictSize(db->expires)) == -1) return -1;

    // A safe iterator holds off incremental rehashing of the table during the walk. It has to be
    // released on the error path too, or rehashing would stay held off.
    dictIterator *di = dictGetSafeIterator(d);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        sds keystr = (sds)dictGetKey(de);
        robj key, *o = (robj *)dictGetVal(de);
        // A stack object around the table's own name, valid for this pass of the loop only and
        // never released.
        initStaticStringObject(key, keystr);
        long long expire = getExpire(db, &key);
        if (ksfSaveKeyValuePair(r, &key, o, expire) == -1) {
            dictReleaseIterator(di);
            return -1;
        }

        // An AOF rewrite child keeps the parent's pipe drained while it
        // writes the preamble, so the diff does not pile up in the parent.
        if ((ksfflags & KSF_FLAGS_AOF_PREAMBLE) &&
            r->processed_bytes > *processed + KSF_PREAMBLE_DIFF_BYTES) {
            *processed = (size_t)r->processed_bytes;
            aofReadDiffFromParent();
        }

        // Progress reports are a child's: a foreground save in the server
        // process would write into the pipe of whatever child is running.
        if (((*key_count)++ & KSF_PROGRESS_KEYS_MASK) == 0 && server.in_fork_child) {
            long long now = mstime();
            if (now - *info_updated_time >= KSF_PROGRESS_MS) {
                sendChildInfo(CHILD_INFO_TYPE_CURRENT_INFO, *key_count, pname);
                *info_updated_time = now;
            }
        }
    }
    dictReleaseIterator(di);
    return 0;
}

// Writes the complete snapshot. On failure it returns C_ERR with errno in *error, if error is
// given, and leaves a truncated stream that has no valid ending. It sends no module events itself;
// startSaving and stopSaving are left to the caller.
int ksfSaveRio(rio *r, int *error, int ksfflags, ksfSaveInfo *rsi) {
    char magic[16];
    uint64_t cksum;
    size_t processed = 0;
    size_t key_count = 0;
    long long info_updated_time = 0;

    // Set before the first write so that the header is part of the sum, as it is on the loading
    // side.
    if (server.ksf_checksum) r->update_cksum = rioGenericUpdateChecksum;
    // The version is padded to four digits, so version 7 would give "KELDO0007": exactly the nine
    // bytes the loader reads.
    snprintf(magic, sizeof(magic), "KELDO%04d", KSF_VERSION);
    if (rioWrite(r, magic, 9) == 0) goto werr;
    if (ksfSaveInfoAuxFields(r, ksfflags, rsi) == -1) goto werr;
    if (moduleSaveTypesAux(r, KELDOMODULE_AUX_BEFORE_KSF) == -1) goto werr;

    for (int j = 0; j < server.dbnum; j++) {
        // An empty database leaves no trace in the stream, not even a select record.
        if (dictSize(server.db[j].dict) == 0) continue;
        if (saveDatabase(r, j, ksfflags, &processed, &info_updated_time, &key_count) == -1) goto werr;
    }

    // The scripts travel with a snapshot that carries replication state, so
    // EVALSHA keeps working on a replica that loads it.
    if (rsi && server.lua_scripts && dictSize(server.lua_scripts)) {
        dictIterator *di = dictGetIterator(server.lua_scripts);
        dictEntry *de;
        while ((de = dictNext(di)) != NULL) {
            robj *body = (robj *)dictGetVal(de);
            if (ksfSaveAuxField(r, "lua", 3, body->ptr, sdslen((sds)body->ptr)) == -1) {
                dictReleaseIterator(di);
                goto werr;
            }
        }
        dictReleaseIterator(di);
    }

    // Has to come before the end opcode, since the loader leaves its loop there and reads only the
    // trailer afterwards.
    if (moduleSaveTypesAux(r, KELDOMODULE_AUX_AFTER_KSF) == -1) goto werr;
    if (ksfSaveType(r, KSF_OPCODE_EOF) == -1) goto werr;
    // Copied before writing, because the write of the trailer itself would update r->cksum. The
    // swap on the next line keeps the stored form little-endian.
    cksum = r->cksum;
    memrev64ifbe(&cksum);
    if (rioWrite(r, &cksum, 8) == 0) goto werr;
    return C_OK;

werr:
    if (error) *error = errno;
    return C_ERR;
}

// Sends a random mark, the snapshot, and the same mark again, so a receiver that was not told the
// length can recognise the end. Each way out calls stopSaving once, matching the startSaving at
// the top.
int ksfSaveRioWithEOFMark(rio *r, int *error, ksfSaveInfo *rsi) {
    char eofmark[KSF_EOF_MARK_SIZE];

    startSaving(KSF_FLAGS_REPLICATION);
    // The mark has no terminating NUL, so it is written with its explicit size each time.
    getRandomHexChars(eofmark, KSF_EOF_MARK_SIZE);
    // Zero marks the error as not yet recorded. The failure path fills in errno only while it is
    // still zero, which keeps the value ksfSaveRio stored closer to the failed write.
    if (error) *error = 0;
    if (rioWrite(r, "$EOF:", 5) == 0) goto werr;
    if (rioWrite(r, eofmark, KSF_EOF_MARK_SIZE) == 0) goto werr;
    if (rioWrite(r, "\r\n", 2) == 0) goto werr;
    if (ksfSaveRio(r, error, KSF_FLAGS_NONE, rsi) == C_ERR) goto werr;
    if (rioWrite(r, eofmark, KSF_EOF_MARK_SIZE) == 0) goto werr;
    stopSaving(1);
    return C_OK;

werr:
    if (error && *error == 0) *error = errno;
    stopSaving(0);
    return C_ERR;
}
