// The KSF stream reader: a complete snapshot (layout in ksf.h) into the
// databases, with the progress hook that keeps clients served while a long
// load runs, and ksfLoad for a named file.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diagnostics/debug.h"
#include "foundation/dict.h"
#include "foundation/encodings/endianconv.h"
#include "foundation/clocks/ustime.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "persistence/ksf.h"
#include "persistence/replication.h"
#include "persistence/ksf_encoding.h"
#include "persistence/ksf_values.h"
#include "persistence/loading.h"
#include "scripting/scripting.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/iothreads.h"

// Empty keys skipped are logged one by one up to this many.
#define KSF_EMPTY_KEYS_LOGGED 10

// Installed by ksfLoadRio as the stream's update_cksum hook, so it sees the bytes of each read
// before r->processed_bytes has grown by len. The checksum comes first because the early returns
// below would otherwise leave bytes out of it. The rest runs only when this read crosses a
// multiple of the configured interval.
void ksfLoadProgressCallback(rio *r, const void *buf, size_t len) {
    if (server.ksf_checksum) rioGenericUpdateChecksum(r, buf, len);
    uint64_t interval = (uint64_t)server.loading_process_events_interval_bytes;
    if (interval == 0) return;
    // Integer division tells whether a boundary is crossed. With an interval of 1000, a read of
    // 200 bytes at 900 goes from 0 to 1 and carries on, while the same read at 100 stays at 0 and
    // returns.
    if (r->processed_bytes / interval == (r->processed_bytes + len) / interval) return;

    // A replica loading its master's snapshot keeps the link alive.
    if (server.masterhost && server.repl_state == REPL_STATE_TRANSFER) replicationSendNewlineToMaster();
    loadingProgress((off_t)r->processed_bytes);
    // Clients are served in the middle of a load here, so the databases they meet may be only
    // partly filled.
    processEventsWhileBlocked();
    processModuleLoadingProgressEvent(0);
}

// An aux record: what the snapshot says about itself. 0, or -1 after a
// report (a script that does not compile).
static int loadAuxField(robj *auxkey, robj *auxval, ksfSaveInfo *rsi) {
    const char *key = (const char *)auxkey->ptr;
    const char *val = (const char *)auxval->ptr;

    // Keys starting with a percent sign are informational: they are logged and change no state.
    // The other names are compared without regard to case.
    if (key[0] == '%') {
        serverLog(LL_NOTICE, "KSF '%s': %s", key, val);
    } else if (!strcasecmp(key, "repl-stream-db")) {
        if (rsi) rsi->repl_stream_db = atoi(val);
    } else if (!strcasecmp(key, "repl-id")) {
        // The ID is taken only at its exact length, so the copy of CONFIG_RUN_ID_SIZE + 1 bytes
        // also brings the terminating NUL and cannot run past either string. An ID of another
        // length leaves repl_id_is_set untouched.
        if (rsi && sdslen((sds)auxval->ptr) == CONFIG_RUN_ID_SIZE) {
            memcpy(rsi->repl_id, val, CONFIG_RUN_ID_SIZE + 1);
            rsi->repl_id_is_set = 1;
        }
    } else if (!strcasecmp(key, "repl-offset")) {
        // An offset the stream could not grow from is left unknown.
        long long offset;
        if (rsi && replicationParseOffset(val, sdslen((sds)auxval->ptr), &offset)) rsi->repl_offset = offset;
    } else if (!strcasecmp(key, "lua")) {
        // A script fails the load when there is no Lua state as well as when it does not compile.
        // The -1 sends ksfLoadRio to its end-of-file path.
        if (server.lua == NULL || luaCreateFunction(NULL, server.lua, auxval) == NULL) {
            ksfReportCorruptKSF("Can't load Lua script from KSF file! BODY: %s", val);
            return -1;
        }
    } else if (!strcasecmp(key, "keldo-ver")) {
        serverLog(LL_NOTICE, "Loading KSF produced by version %s", val);
    } else if (!strcasecmp(key, "ctime")) {
        long long age;
        // The creation time comes from the input, so the subtraction is checked for overflow. An
        // overflow or a time in the future gives an age of 0.
        if (__builtin_sub_overflow((long long)time(NULL), strtoll(val, NULL, 10), &age) || age < 0) age = 0;
        serverLog(LL_NOTICE, "KSF age %ld seconds", (long)age);
    } else if (!strcasecmp(key, "used-mem")) {
        long long usedmem = strtoll(val, NULL, 10);
        serverLog(LL_NOTICE, "KSF memory usage when created %.2f Mb", (double)usedmem / (1024 * 1024));
        server.loading_ksf_used_mem = usedmem;
    } else if (!strcasecmp(key, "aof-preamble")) {
        if (strtoll(val, NULL, 10)) serverLog(LL_NOTICE, "KSF has an AOF tail");
    } else if (!strcasecmp(key, "keldo-bits")) {
        // Nothing to do.
    } else {
        // Unknown names are not an error, so a snapshot carrying additional fields still loads.
        serverLog(LL_DEBUG, "Unrecognized KSF AUX field: '%s'", key);
    }
    return 0;
}

// A module aux record (the opcode read). 0, or -1 for the end-of-file path.
// Exits for a module type that is missing or cannot read its aux data.
static int loadModuleAux(rio *r) {
    uint64_t moduleid = ksfLoadLen(r, NULL);
    uint64_t when_opcode = ksfLoadLen(r, NULL);
    uint64_t when = ksfLoadLen(r, NULL);
    // One test covers the three reads above, because a failed read leaves its flag set on the
    // stream.
    if (r->flags & RIO_FLAG_READ_ERROR) return -1;
    if (when_opcode != KSF_MODULE_OPCODE_UINT) {
        ksfReportReadError("bad when_opcode");
        return -1;
    }
    char name[10];
    moduleTypeNameByID(name, moduleid);
    if (ksfCheckMode) {
        // The checker walks the items by their opcodes and needs no registered module type. Only
        // the fact that a placeholder came back matters, so it is released at once.
        robj *o = ksfLoadCheckModuleValue(r, name);
        if (o == NULL) return -1;
        decrRefCount(o);
        return 0;
    }
    moduleType *mt = moduleTypeLookupModuleByID(moduleid);
    if (mt == NULL) {
        serverLog(LL_WARNING, "The KSF file contains AUX module data I can't load: no matching module '%s'",
                  name);
        exit(1);
    }
    return moduleKsfLoadAux(r, mt, moduleid, (int)when);
}

// Reads the header, then loops over opcodes until KSF_OPCODE_EOF, then checks the trailer. Opcodes
// that describe a key (expiry, idle time, frequency) only fill local variables, which the next key
// record uses up. Returns C_OK or C_ERR. Keys added before a failure stay in the databases, as
// nothing here rolls them back.
int ksfLoadRio(rio *r, int ksfflags, ksfSaveInfo *rsi) {
    char buf[1024];
    int type, ksfver;
    keyspaceDb *db = server.db + 0;
    // The value -1 means that no such record preceded the key.
    long long lru_idle = -1, lfu_freq = -1, expiretime = -1, now;
    long long empty_keys_skipped = 0, expired_keys_skipped = 0, keys_loaded = 0;
    unsigned int lru_clock;

    // The hook goes in before the first read, so the checksum also covers the nine header bytes.
    r->update_cksum = ksfLoadProgressCallback;
    r->max_processing_chunk = (uint64_t)server.loading_process_events_interval_bytes;
    if (rioRead(r, buf, 9) == 0) goto eoferr;
    buf[9] = '\0';
    if (memcmp(buf, "KELDO", 5) != 0) {
        serverLog(LL_WARNING, "Wrong signature trying to load DB from file");
        errno = EINVAL;
        return C_ERR;
    }
    // The version is the four digits after the signature: "KELDO0007" gives 7. Anything outside 1
    // to KSF_VERSION is refused before any database is touched.
    ksfver = atoi(buf + 5);
    if (ksfver < 1 || ksfver > KSF_VERSION) {
        serverLog(LL_WARNING, "Can't handle KSF format version %d", ksfver);
        errno = EINVAL;
        return C_ERR;
    }

    // The clock is read once, so one moment decides expiry for the whole load, however long it
    // takes. The LRU clock is likewise shared by the keys.
    now = mstime();
    lru_clock = LRU_CLOCK();

    while (1) {
        sds key;
        robj *val;

        if ((type = ksfLoadType(r)) == -1) goto eoferr;

        if (type == KSF_OPCODE_EXPIRETIME) {
            time_t t = ksfLoadTime(r);
            if (r->flags & RIO_FLAG_READ_ERROR) goto eoferr;
            // Older records hold seconds, while the rest of the loop works in milliseconds: 1000
            // becomes 1000000.
            expiretime = (long long)t * 1000;
            continue;
        } else if (type == KSF_OPCODE_EXPIRETIME_MS) {
            expiretime = ksfLoadMillisecondTime(r);
            if (r->flags & RIO_FLAG_READ_ERROR) goto eoferr;
            continue;
        } else if (type == KSF_OPCODE_FREQ) {
            uint8_t byte;
            if (rioRead(r, &byte, 1) == 0) goto eoferr;
            lfu_freq = byte;
            continue;
        } else if (type == KSF_OPCODE_IDLE) {
            uint64_t qword;
            if ((qword = ksfLoadLen(r, NULL)) == KSF_LENERR) goto eoferr;
            lru_idle = (long long)qword;
            continue;
        } else if (type == KSF_OPCODE_EOF) {
            break;
        } else if (type == KSF_OPCODE_SELECTDB) {
            uint64_t dbid;
            if ((dbid = ksfLoadLen(r, NULL)) == KSF_LENERR) goto eoferr;
            // The comparison is unsigned, so a huge stored number is rejected too and cannot index
            // outside server.db. With 16 databases the last valid number is 15.
            if (dbid >= (uint64_t)server.dbnum) {
                serverLog(
                    LL_WARNING,
                    "FATAL: Data file was created with a Keldo server configured to handle more than %d "
                    "databases. Exiting\n",
                    server.dbnum);
                exit(1);
            }
            // The selection holds for the keys that follow, until another select record. Before
            // the first one, keys go to database 0.
            db = server.db + dbid;
            continue;
        } else if (type == KSF_OPCODE_RESIZEDB) {
            uint64_t db_size, expires_size;
            if ((db_size = ksfLoadLen(r, NULL)) == KSF_LENERR) goto eoferr;
            if ((expires_size = ksfLoadLen(r, NULL)) == KSF_LENERR) goto eoferr;
            // A hint only. A count the input cannot hold (each key takes
            // a few bytes) is ignored rather than allocated for, and a
            // failed allocation never ends the process.
            uint64_t most = server.loading_total_bytes > 0 ? (uint64_t)server.loading_total_bytes
                                                           : (uint64_t)rioUnreadBytes(r);
            // With 1000 bytes of input, a stated count of 5000 is skipped and the table simply
            // grows as keys arrive. The result of the expansion is ignored for the same reason.
            if (db_size <= most) dictTryExpand(db->dict, (unsigned long)db_size);
            if (expires_size <= most) dictTryExpand(db->expires, (unsigned long)expires_size);
            continue;
        } else if (type == KSF_OPCODE_AUX) {
            robj *auxkey, *auxval;
            if ((auxkey = ksfLoadStringObject(r)) == NULL) goto eoferr;
            if ((auxval = ksfLoadStringObject(r)) == NULL) {
                decrRefCount(auxkey);
                goto eoferr;
            }
            int ret = loadAuxField(auxkey, auxval, rsi);
            // Both strings belong to this loop and are released before the result is looked at, so
            // the failure path does not leak them.
            decrRefCount(auxkey);
            decrRefCount(auxval);
            if (ret == -1) goto eoferr;
            continue;
        } else if (type == KSF_OPCODE_MODULE_AUX) {
            if (loadModuleAux(r) == -1) goto eoferr;
            continue;
        }

        // A key record.
        if ((key = (sds)ksfGenericLoadStringObject(r, KSF_LOAD_SDS, NULL)) == NULL) goto eoferr;
        int error;
        if ((val = ksfLoadObject(type, r, key, &error)) == NULL) {
            if (error == KSF_LOAD_ERR_EMPTY_KEY) {
                // The counter keeps rising after the log limit, so the final summary gives the
                // full number. A skipped key still reaches the resets at the end of the loop.
                if (empty_keys_skipped++ < KSF_EMPTY_KEYS_LOGGED)
                    serverLog(LL_WARNING, "ksfLoadObject skipping empty key: %s", key);
                sdsfree(key);
            } else {
                sdsfree(key);
                goto eoferr;
            }
        } else if (iAmMaster() && !(ksfflags & KSF_FLAGS_AOF_PREAMBLE) && expiretime != -1 &&
                   expiretime < now) {
            // The value had to be read even for an expired key, to bring the stream to the next
            // record. Only a master loading a plain snapshot drops such keys; a replica or an AOF
            // preamble keeps them with their expiry. A key expiring exactly at now is kept.
            sdsfree(key);
            decrRefCount(val);
            expired_keys_skipped++;
        } else {
            // The table copies the name (into the entry when short, as
            // for keys that commands add); ours is freed once the key is
            // in place.
            robj keyobj;
            // The stack object borrows the name without copying it, so key must stay allocated
            // until the expiry and the notification below are done.
            initStaticStringObject(keyobj, key);
            robj *stored = dbAddKSFLoad(db, key, val);
            // NULL means the name is already in this database. With KSF_FLAGS_ALLOW_DUP the loaded
            // value replaces the present one; otherwise the process panics. The value was not
            // taken by the failed add, so it can be offered again.
            if (stored == NULL) {
                if (ksfflags & KSF_FLAGS_ALLOW_DUP) {
                    dbSyncDelete(db, &keyobj);
                    stored = dbAddKSFLoad(db, key, val);
                    serverAssert(stored != NULL);
                } else {
                    serverLog(LL_WARNING, "KSF has duplicated key '%s' in DB %d", key, db->id);
                    serverPanic("Duplicated key found in KSF file");
                }
            }
            keys_loaded++;
            if (expiretime != -1) setExpire(NULL, db, &keyobj, expiretime);
            // Must follow the add, since it works on the stored object. The saver divides idle
            // time by 1000, and the 1000 passed here scales it back.
            objectSetLRUOrLFU(stored, lfu_freq, lru_idle, lru_clock, 1000);
            moduleNotifyKeyspaceEvent(NOTIFY_LOADED, "loaded", &keyobj, db->id);
            sdsfree(key);
        }

        if (server.key_load_delay) debugDelay(server.key_load_delay);
        // Clears the attributes so that they do not carry over to the next key, also when this one
        // was skipped.
        expiretime = -1;
        lfu_freq = -1;
        lru_idle = -1;
        // Catches a read error that a value loader left on the stream while still returning an
        // object.
        if (r->flags & RIO_FLAG_READ_ERROR) goto eoferr;
    }

    if (ksfver >= 5) {
        // The sum is copied before the trailer is read, because reading those 8 bytes goes through
        // the hook and changes r->cksum. The trailer is consumed even when checking is off, which
        // leaves the stream just past the snapshot.
        uint64_t cksum, expected = r->cksum;
        if (rioRead(r, &cksum, 8) == 0) goto eoferr;
        if (server.ksf_checksum && !server.skip_checksum_validation) {
            // The trailer is stored little-endian, so big-endian hosts swap it before comparing.
            memrev64ifbe(&cksum);
            if (cksum == 0) {
                serverLog(LL_WARNING, "KSF file was saved with checksum disabled: no check performed.");
            } else if (cksum != expected) {
                serverLog(LL_WARNING, "Wrong KSF checksum expected: (%llx) but got (%llx). Aborting now.",
                          (unsigned long long)expected, (unsigned long long)cksum);
                ksfReportCorruptKSF("KSF CRC error");
                return C_ERR;
            }
        }
    }

    if (empty_keys_skipped) {
        serverLog(LL_WARNING,
                  "Done loading KSF, keys loaded: %lld, keys expired: %lld, empty keys skipped: %lld.",
                  keys_loaded, expired_keys_skipped, empty_keys_skipped);
    } else {
        serverLog(LL_WARNING, "Done loading KSF, keys loaded: %lld, keys expired: %lld.", keys_loaded,
                  expired_keys_skipped);
    }
    return C_OK;

eoferr:
    serverLog(LL_WARNING, "Short read or OOM loading DB. Unrecoverable error, aborting now.");
    ksfReportReadError("Unexpected EOF reading KSF file");
    return C_ERR;
}

// Loads a named file between startLoadingFile and stopLoading. When the file cannot be opened, it
// returns C_ERR with errno from fopen and no loading state has been started.
int ksfLoad(char *filename, ksfSaveInfo *rsi, int ksfflags) {
    FILE *fp;
    rio r;
    int retval;

    if ((fp = fopen(filename, "r")) == NULL) return C_ERR;
    startLoadingFile(fp, filename, ksfflags);
    rioInitWithFile(&r, fp);
    retval = ksfLoadRio(&r, ksfflags, rsi);
    // The caller may look at errno to learn why the load failed, and both fclose and stopLoading
    // can overwrite it.
    int saved_errno = errno;
    fclose(fp);
    stopLoading(retval == C_OK);
    errno = saved_errno;
    return retval;
}
