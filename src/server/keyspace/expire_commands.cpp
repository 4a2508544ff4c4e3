// The TTL commands: EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT, TTL, PTTL,
// PERSIST and TOUCH, and the deadline parser of the blocking commands.

#include "foundation/clocks/ustime.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/expire.h"
#include "modules/module.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/evict.h"
#include "server/keyspace/lazyfree.h"
#include "server/keyspace/notify.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// EXPIRE, PEXPIRE, EXPIREAT, PEXPIREAT.

void expireGenericCommand(client *c, long long basetime, int unit) {
    // Both the argument and the key are taken from argv up front, because the delete path below
    // replaces the client's argument vector.
    robj *key = c->argv[1], *param = c->argv[2];
    long long when;

    // The time is parsed before the key is looked up, so a malformed number is an error even when
    // the key doesn't exist.
    if (getLongLongFromObjectOrReply(c, param, &when, NULL) != C_OK) return;

    // Turns every form into an absolute unix time in ms. With a basetime of 1,000,000, EXPIRE 10
    // gives 10 * 1000 + 1,000,000 = 1,010,000, while EXPIREAT adds 0. Negative values pass unless
    // they overflow, and lead to a time in the past.
    if ((unit == UNIT_SECONDS && __builtin_mul_overflow(when, 1000, &when)) ||
        __builtin_add_overflow(when, basetime, &when)) {
        addReplyErrorFormat(c, "invalid expire time in %s", c->cmd->name);
        return;
    }

    if (lookupKeyWrite(c->db, key) == NULL) {
        addReply(c, shared.czero);
        return;
    }

    if (checkAlreadyExpired(when)) {
        robj *aux;
        int deleted = dbGenericDelete(c->db, key, server.lazyfree_lazy_expire);
        // The lookup above found the key and nothing has removed it since, so a delete that finds
        // nothing means a broken keyspace.
        serverAssertWithInfo(c, key, deleted);
        server.dirty++;

        // Replicate/AOF this as an explicit DEL or UNLINK.
        aux = server.lazyfree_lazy_expire ? shared.unlink : shared.del;
        rewriteClientCommandVector(c, 2, aux, key);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "del", key, c->db->id);
        // The reply is 1 as for a TTL that was set: the client can't tell that the key was deleted
        // at once.
        addReply(c, shared.cone);
        return;
    } else {
        // A past time can get here too, while loading or on a replica.
        setExpire(c, c->db, key, when);
        addReply(c, shared.cone);
        signalModifiedKey(c, c->db, key);
        notifyKeyspaceEvent(NOTIFY_GENERIC, "expire", key, c->db->id);
        server.dirty++;
        return;
    }
}

void expireCommand(client *c) { expireGenericCommand(c, mstime(), UNIT_SECONDS); }

void expireatCommand(client *c) { expireGenericCommand(c, 0, UNIT_SECONDS); }

void pexpireCommand(client *c) { expireGenericCommand(c, mstime(), UNIT_MILLISECONDS); }

void pexpireatCommand(client *c) { expireGenericCommand(c, 0, UNIT_MILLISECONDS); }

// ---------------------------------------------------------------------------
// TTL, PTTL, PERSIST, TOUCH.

static void ttlGenericCommand(client *c, int output_ms) {
    // A ttl of -1 stands for "no expiry" until the reply is chosen.
    long long expire, ttl = -1;

    if (lookupKeyReadWithFlags(c->db, c->argv[1], LOOKUP_NOTOUCH) == NULL) {
        addReplyLongLong(c, -2);
        return;
    }
    expire = getExpire(c->db, c->argv[1]);
    if (expire != -1) {
        ttl = expireRemainingMs(expire);
        // A key past its time may still be present; clamping to 0 keeps a remainder of -1 from
        // being reported as "no expiry".
        if (ttl < 0) ttl = 0;
    }
    if (ttl == -1) {
        addReplyLongLong(c, -1);
    } else {
        // Seconds are rounded to the nearest: 1499 ms gives 1, 1500 ms gives 2 and 400 ms gives 0.
        addReplyLongLong(c, output_ms ? ttl : ((ttl + 500) / 1000));
    }
}

void ttlCommand(client *c) { ttlGenericCommand(c, 0); }

void pttlCommand(client *c) { ttlGenericCommand(c, 1); }

void persistCommand(client *c) {
    if (lookupKeyWrite(c->db, c->argv[1])) {
        if (removeExpire(c->db, c->argv[1])) {
            signalModifiedKey(c, c->db, c->argv[1]);
            notifyKeyspaceEvent(NOTIFY_GENERIC, "persist", c->argv[1], c->db->id);
            addReply(c, shared.cone);
            server.dirty++;
        } else {
            // The key exists but had no TTL to remove; nothing changed, so there is no event and
            // dirty stays as it is.
            addReply(c, shared.czero);
        }
    } else {
        addReply(c, shared.czero);
    }
}

void touchCommand(client *c) {
    int touched = 0;
    // A key named twice is looked up and counted twice.
    for (int j = 1; j < c->argc; j++)
        if (lookupKeyRead(c->db, c->argv[j]) != NULL) touched++;
    addReplyLongLong(c, touched);
}

// ---------------------------------------------------------------------------
// Blocking-command deadlines.

int getTimeoutFromObjectOrReply(client *c, robj *object, long long *timeout, int unit) {
    long long tval;

    if (unit == UNIT_SECONDS) {
        long double ftval;
        if (getLongDoubleFromObjectOrReply(c, object, &ftval, "timeout is not a float or out of range") !=
            C_OK)
            return C_ERR;
        // Tested before the conversion to an integer, which truncates toward zero: -0.0004 s would
        // become -0.4 ms and then 0, meaning forever.
        if (ftval < 0) {
            addReplyError(c, "timeout is negative");
            return C_ERR;
        }
        ftval *= 1000.0L;
        // Converting a long double outside the 64-bit range is undefined:
        // refuse it before the conversion.
        if (!(ftval < 9223372036854775807.0L)) {
            addReplyError(c, "timeout is out of range");
            return C_ERR;
        }
        tval = (long long)ftval;
    } else {
        if (getLongLongFromObjectOrReply(c, object, &tval, "timeout is not an integer or out of range") !=
            C_OK)
            return C_ERR;
    }

    // Only the integer form can still be negative here.
    if (tval < 0) {
        addReplyError(c, "timeout is negative");
        return C_ERR;
    }
    // Zero must skip the addition, or "forever" would turn into a deadline of right now.
    if (tval > 0) {
        if (__builtin_add_overflow(tval, mstime(), &tval)) {
            addReplyError(c, "timeout is out of range");
            return C_ERR;
        }
    }
    *timeout = tval;
    return C_OK;
}
