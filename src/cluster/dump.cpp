// DUMP and RESTORE: a key's value as a self-checking payload, and back.

#include "cluster/dump.h"

#include <climits>
#include <cstring>
#include <strings.h>

#include "foundation/hashing/crc64.h"
#include "foundation/encodings/endianconv.h"
#include "foundation/serverassert.h"
#include "foundation/clocks/ustime.h"
#include "persistence/ksf_encoding.h"
#include "persistence/ksf_values.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/expire.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

// Turns a value into a portable byte string and back, and serves the two commands that use it.
// Creation serialises the type and value, then appends the version and checksum. On the way in the
// order matters: dumpPayloadVerify checks the trailer first, and dumpPayloadLoad relies on that
// before it decodes anything. restoreCommand touches the keyspace only after both have succeeded,
// so a bad payload leaves an existing key as it was.
void dumpPayloadCreate(rio *payload, robj *o, robj *key) {
    unsigned char buf[2];
    rioInitWithBuffer(payload, sdsempty());
    serverAssert(ksfSaveObjectType(payload, o) != -1);
    serverAssert(ksfSaveObject(payload, o, key) != -1);

    // The version, then the CRC-64 of everything before the CRC.
    buf[0] = KSF_VERSION & 0xff;
    buf[1] = (KSF_VERSION >> 8) & 0xff;
    // Appending may move the string, so the stream's pointer is stored again each time; the stream
    // is not written through after this.
    payload->io.buffer.ptr = sdscatlen(payload->io.buffer.ptr, buf, 2);
    uint64_t crc = crc64(0, (unsigned char *)payload->io.buffer.ptr, sdslen(payload->io.buffer.ptr));
    // Puts the checksum in little-endian order on big-endian hosts, so payloads can move between
    // machines of either kind.
    memrev64ifbe(&crc);
    payload->io.buffer.ptr = sdscatlen(payload->io.buffer.ptr, &crc, 8);
}

int dumpPayloadVerify(const unsigned char *p, size_t len) {
    // Guards the subtraction below, which would wrap around for a shorter payload.
    if (len < DUMP_TRAILER_LEN) return -1;
    const unsigned char *footer = p + (len - DUMP_TRAILER_LEN);
    unsigned int ksfver = (footer[1] << 8) | footer[0];
    // Older versions are accepted. This test also holds when checksum validation is turned off, as
    // it comes before that shortcut.
    if (ksfver > KSF_VERSION) return -1;
    if (server.skip_checksum_validation) return 0;

    uint64_t crc = crc64(0, p, len - 8);
    memrev64ifbe(&crc);
    return (memcmp(&crc, footer + 2, 8) == 0) ? 0 : -1;
}

robj *dumpPayloadLoad(sds payload, sds key) {
    // The payload is read in place: the stream only borrows it.
    rio r;
    rioInitWithBuffer(&r, payload);
    int type = ksfLoadObjectType(&r);
    if (type == -1) return NULL;
    robj *obj = ksfLoadObject(type, &r, key, NULL);
    if (obj == NULL) return NULL;
    // A value cut short reads on into the trailer and may still load, as
    // some other value: it must end exactly where the trailer starts.
    if ((size_t)rioTell(&r) != sdslen(payload) - DUMP_TRAILER_LEN) {
        ksfReportCorruptKSF("Value does not end where the payload's trailer starts");
        // The value did decode, so it is owned here and has to be released before it is rejected.
        decrRefCount(obj);
        return NULL;
    }
    return obj;
}

// DUMP key
void dumpCommand(client *c) {
    robj *o = lookupKeyRead(c->db, c->argv[1]);
    if (o == NULL) {
        addReplyNull(c);
        return;
    }
    rio payload;
    dumpPayloadCreate(&payload, o, c->argv[1]);
    // The string inside payload is handed over to the reply, which is why it is not freed here.
    addReplyBulkSds(c, payload.io.buffer.ptr);
}

// RESTORE key ttl serialized-value [REPLACE] [ABSTTL] [IDLETIME seconds]
// [FREQ frequency], and RESTORE-ASKING with the same arguments.
void restoreCommand(client *c) {
    // The -1 values mean "not given". They also make IDLETIME and FREQ exclude each other: once
    // one is set, the other's branch no longer matches and the option ends as a syntax error.
    long long ttl, lfu_freq = -1, lru_idle = -1, lru_clock = -1;
    int replace = 0, absttl = 0;

    for (int j = 4; j < c->argc; j++) {
        // Arguments left after this one: with argc = 6 and j = 4 it is 1, just enough for an
        // option's value.
        int additional = c->argc - j - 1;
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "replace")) {
            replace = 1;
        } else if (!strcasecmp(opt, "absttl")) {
            absttl = 1;
        } else if (!strcasecmp(opt, "idletime") && additional >= 1 && lfu_freq == -1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &lru_idle, NULL) != C_OK) return;
            if (lru_idle < 0) {
                addReplyError(c, "Invalid IDLETIME value, must be >= 0");
                return;
            }
            lru_clock = LRU_CLOCK();
            j++;
        } else if (!strcasecmp(opt, "freq") && additional >= 1 && lru_idle == -1) {
            if (getLongLongFromObjectOrReply(c, c->argv[j + 1], &lfu_freq, NULL) != C_OK) return;
            if (lfu_freq < 0 || lfu_freq > 255) {
                addReplyError(c, "Invalid FREQ value, must be >= 0 and <= 255");
                return;
            }
            j++;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    // Done before the payload is checked, so a busy key is refused without the cost of decoding.
    if (!replace && lookupKeyWrite(c->db, c->argv[1]) != NULL) {
        addReplyErrorObject(c, shared.busykeyerr);
        return;
    }

    if (getLongLongFromObjectOrReply(c, c->argv[2], &ttl, NULL) != C_OK) return;
    if (ttl < 0) {
        addReplyError(c, "Invalid TTL value, must be >= 0");
        return;
    }

    // An argument that is not sds-encoded has no string to read, so it is treated as a bad
    // payload.
    sds body = sdsEncodedObject(c->argv[3]) ? (sds)c->argv[3]->ptr : NULL;
    if (body == NULL || dumpPayloadVerify((const unsigned char *)body, sdslen(body)) == -1) {
        addReplyError(c, "DUMP payload version or checksum are wrong");
        return;
    }

    robj *obj = dumpPayloadLoad(body, (sds)c->argv[1]->ptr);
    if (obj == NULL) {
        addReplyError(c, "Bad data format");
        return;
    }

    int deleted = 0;
    // dbAdd below needs the key to be absent, so the old value goes first; deleted records whether
    // there was one.
    if (replace) deleted = dbDelete(c->db, c->argv[1]);

    // A relative ttl too large to add to the clock never expires in practice.
    if (ttl && !absttl && __builtin_add_overflow(ttl, mstime(), &ttl)) ttl = LLONG_MAX;
    // From here ttl is an absolute time in milliseconds: 5000 at clock 1700000000000 became
    // 1700000005000. Zero still means no expiry.
    if (ttl && checkAlreadyExpired(ttl)) {
        // A value that is already expired is never added, so the net effect is a deletion, and the
        // command is rewritten as DEL to say so. If no key was there, nothing changed and dirty
        // stays as it is.
        if (deleted) {
            rewriteClientCommandVector(c, 2, shared.del, c->argv[1]);
            signalModifiedKey(c, c->db, c->argv[1]);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "del", c->argv[1], c->db->id);
            server.dirty++;
        }
        decrRefCount(obj);
        addReply(c, shared.ok);
        return;
    }

    // The database holds obj from now on, so it is not released here, unlike on the expired path
    // above.
    dbAdd(c->db, c->argv[1], obj);
    if (ttl) setExpire(c, c->db, c->argv[1], ttl);
    objectSetLRUOrLFU(obj, lfu_freq, lru_idle, lru_clock, 1000);
    signalModifiedKey(c, c->db, c->argv[1]);
    notifyKeyspaceEvent(NOTIFY_GENERIC, "restore", c->argv[1], c->db->id);
    addReply(c, shared.ok);
    server.dirty++;
}
