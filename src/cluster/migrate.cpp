// MIGRATE: moves keys to another server with RESTORE commands carrying DUMP
// payloads, over connections cached per target for 10 idle seconds. A retry
// after lost replies compares the keys the target says it already has with
// what was sent.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cluster/cluster.h"
#include "cluster/dump.h"
#include "foundation/clocks/ustime.h"
#include "foundation/dict.h"
#include "foundation/io/connection.h"
#include "foundation/sds.h"
#include "foundation/util.h"
#include "foundation/serverassert.h"
#include "foundation/zmalloc.h"
#include "persistence/rio.h"
#include "server/commands/commands.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/client.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "server/process/ldbchild.h"
#include "server/process/server.h"

#define MIGRATE_SOCKET_CACHE_ITEMS 64
#define MIGRATE_SOCKET_CACHE_TTL 10

typedef struct migrateCachedConnection {
    connection *conn;
    long last_db;
    time_t last_use;
} migrateCachedConnection;

static migrateCachedConnection *migrateConnectionGet(client *c, robj *host, robj *port, long timeout) {
    sds name = sdsempty();
    name = sdscatlen(name, host->ptr, sdslen((sds)host->ptr));
    name = sdscatlen(name, ":", 1);
    name = sdscatlen(name, port->ptr, sdslen((sds)port->ptr));
    migrateCachedConnection *cs =
        (migrateCachedConnection *)dictFetchValue(server.migrate_cached_sockets, name);
    if (cs) {
        sdsfree(name);
        cs->last_use = server.unixtime;
        return cs;
    }
    if (dictSize(server.migrate_cached_sockets) == MIGRATE_SOCKET_CACHE_ITEMS) {
        dictEntry *de = dictGetRandomKey(server.migrate_cached_sockets);
        cs = (migrateCachedConnection *)dictGetVal(de);
        connClose(cs->conn);
        zfree(cs);
        dictDelete(server.migrate_cached_sockets, dictGetKey(de));
    }
    connection *conn = connCreateSocket();
    if (connBlockingConnect(conn, (char *)host->ptr, atoi((char *)port->ptr), timeout) != C_OK) {
        addReplyError(c, "-IOERR error or timeout connecting to the client");
        connClose(conn);
        sdsfree(name);
        return NULL;
    }
    connEnableTcpNoDelay(conn);
    cs = (migrateCachedConnection *)zmalloc(sizeof(*cs));
    cs->conn = conn;
    cs->last_db = -1;
    cs->last_use = server.unixtime;
    dictAdd(server.migrate_cached_sockets, name, cs);
    return cs;
}

static void migrateConnectionClose(robj *host, robj *port) {
    sds name = sdsempty();
    name = sdscatlen(name, host->ptr, sdslen((sds)host->ptr));
    name = sdscatlen(name, ":", 1);
    name = sdscatlen(name, port->ptr, sdslen((sds)port->ptr));
    migrateCachedConnection *cs =
        (migrateCachedConnection *)dictFetchValue(server.migrate_cached_sockets, name);
    if (cs) {
        connClose(cs->conn);
        zfree(cs);
        dictDelete(server.migrate_cached_sockets, name);
    }
    sdsfree(name);
}

void migrateCloseTimedoutSockets(void) {
    dictIterator *di = dictGetSafeIterator(server.migrate_cached_sockets);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        migrateCachedConnection *cs = (migrateCachedConnection *)dictGetVal(de);
        if ((server.unixtime - cs->last_use) > MIGRATE_SOCKET_CACHE_TTL) {
            connClose(cs->conn);
            zfree(cs);
            dictDelete(server.migrate_cached_sockets, dictGetKey(de));
        }
    }
    dictReleaseIterator(di);
}

// Writes buf whole within timeout per piece; 0 on failure.
static int migrateWrite(connection *conn, const char *buf, size_t len, long timeout) {
    size_t pos = 0, towrite;
    while ((towrite = len - pos) > 0) {
        towrite = towrite > 64 * 1024 ? 64 * 1024 : towrite;
        ssize_t nwritten = connSyncWrite(conn, (char *)buf + pos, (ssize_t)towrite, timeout);
        if (nwritten != (ssize_t)towrite) return 0;
        pos += nwritten;
    }
    return 1;
}

// What the target made of one RESTORE.
enum {
    MIGRATE_KEY_UNANSWERED = 0, // no reply read
    MIGRATE_KEY_ACCEPTED,       // restored on the target
    MIGRATE_KEY_REFUSED,        // an error reply
    MIGRATE_KEY_BUSY_UNSURE,    // BUSYKEY on a retry: perhaps the key the failed first attempt sent
    MIGRATE_KEY__max
};

// One key of the request. The payload stays in the request buffer, at
// [payload_end - payload_len, payload_end).
typedef struct migrateKey {
    size_t payload_end;
    size_t payload_len;
    int has_ttl;
    int outcome;
    sds error; // the target's error line without its "-", when refused
} migrateKey;

// Reads one reply line; 0 on failure.
static int migrateReadLine(connection *conn, char *buf, size_t size, long timeout) {
    return connSyncReadLine(conn, buf, (ssize_t)size, timeout) > 0;
}

// Reads an integer reply line (":<n>") into *value. Returns 1 with *ok set
// when a line was read (*ok is 0 for an error reply or a malformed number),
// 0 when the stream failed or is out of step.
static int migrateReadInteger(connection *conn, long timeout, long long *value, int *ok) {
    char line[1024];
    *ok = 0;
    if (!migrateReadLine(conn, line, sizeof(line), timeout)) return 0;
    if (line[0] == '-') return 1;
    if (line[0] != ':') return 0;
    *ok = string2ll(line + 1, strlen(line + 1), value);
    return 1;
}

// Reads a DUMP reply and compares it with the payload sent. Returns 1 with
// *same set when a whole reply was read, 0 when the stream failed or can no
// longer be followed (a payload of another length is not read).
static int migrateReadSameDump(connection *conn, long timeout, const char *payload, size_t len, int *same) {
    char line[1024];
    long long n;
    *same = 0;
    if (!migrateReadLine(conn, line, sizeof(line), timeout)) return 0;
    if (line[0] == '-') return 1;
    if (line[0] != '$' || !string2ll(line + 1, strlen(line + 1), &n)) return 0;
    if (n == -1) return 1;
    if (n < 0 || (unsigned long long)n != len) return 0;
    char *got = (char *)zmalloc(len + 2);
    int read_ok = connSyncRead(conn, got, (ssize_t)(len + 2), timeout) == (ssize_t)(len + 2);
    if (read_ok) *same = memcmp(got, payload, len) == 0 && got[len] == '\r' && got[len + 1] == '\n';
    zfree(got);
    return read_ok;
}

// The retry of a request whose first attempt failed after its RESTOREs were
// (perhaps partly) written finds on the target the keys that did arrive, and
// the target answers BUSYKEY for them. Such a key counts as moved only when
// the target holds exactly what was sent: the DUMP of its value equals the
// payload, and it has an expiry exactly when one was sent. Anything else,
// including any doubt, leaves the key refused. Returns 0 when the connection
// failed or went out of step (the caller closes it).
static int migrateCheckBusyKeys(connection *conn, long timeout, robj **kv, migrateKey *keys, int num_keys,
                                const char *request) {
    rio cmd;
    int asking = server.cluster_enabled;
    rioInitWithBuffer(&cmd, sdsempty());
    for (int j = 0; j < num_keys; j++) {
        if (keys[j].outcome != MIGRATE_KEY_BUSY_UNSURE) continue;
        // On a cluster node the key may be in a slot still being imported.
        const char *verbs[2] = {"DUMP", "PTTL"};
        for (const char *verb : verbs) {
            if (asking) {
                serverAssert(rioWriteBulkCount(&cmd, '*', 1));
                serverAssert(rioWriteBulkString(&cmd, "ASKING", 6));
            }
            serverAssert(rioWriteBulkCount(&cmd, '*', 2));
            serverAssert(rioWriteBulkString(&cmd, verb, 4));
            serverAssert(rioWriteBulkString(&cmd, (char *)kv[j]->ptr, sdslen((sds)kv[j]->ptr)));
        }
    }
    sds buf = cmd.io.buffer.ptr;
    int written = migrateWrite(conn, buf, sdslen(buf), timeout);
    sdsfree(buf);
    if (!written) return 0;

    char line[1024];
    int j = 0;
    for (; j < num_keys; j++) {
        migrateKey *k = &keys[j];
        if (k->outcome != MIGRATE_KEY_BUSY_UNSURE) continue;
        int asked = 1, same = 0, ttl_ok = 0;
        long long ttl = 0;
        if (asking) {
            if (!migrateReadLine(conn, line, sizeof(line), timeout)) break;
            asked = asked && strcmp(line, "+OK") == 0;
        }
        const char *payload = request + k->payload_end - k->payload_len;
        if (!migrateReadSameDump(conn, timeout, payload, k->payload_len, &same)) break;
        if (asking) {
            if (!migrateReadLine(conn, line, sizeof(line), timeout)) break;
            asked = asked && strcmp(line, "+OK") == 0;
        }
        if (!migrateReadInteger(conn, timeout, &ttl, &ttl_ok)) break;
        ttl_ok = ttl_ok && (k->has_ttl ? ttl > 0 : ttl == -1);
        if (asked && same && ttl_ok) {
            k->outcome = MIGRATE_KEY_ACCEPTED;
            sdsfree(k->error);
            k->error = NULL;
        }
    }
    return j == num_keys;
}

static void migrateKeysFree(migrateKey *keys, int num_keys) {
    for (int j = 0; j < num_keys; j++) sdsfree(keys[j].error);
    zfree(keys);
}

// MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw] [KEYS k ...]
void migrateCommand(client *c) {
    int copy = 0, replace = 0, first_key = 3, num_keys = 1;
    char *password = NULL, *username = NULL;
    long timeout, dbid;

    // A forked debugging session connects nowhere; its cached connections
    // are the server's conversations.
    if (inLdbChild()) {
        addReplyError(c, LDB_CHILD_ERR);
        return;
    }

    for (int j = 6; j < c->argc; j++) {
        int moreargs = (c->argc - 1) - j;
        if (!strcasecmp((char *)c->argv[j]->ptr, "copy")) {
            copy = 1;
        } else if (!strcasecmp((char *)c->argv[j]->ptr, "replace")) {
            replace = 1;
        } else if (!strcasecmp((char *)c->argv[j]->ptr, "auth")) {
            if (!moreargs) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            j++;
            password = (char *)c->argv[j]->ptr;
            redactClientCommandArgument(c, j);
        } else if (!strcasecmp((char *)c->argv[j]->ptr, "auth2")) {
            if (moreargs < 2) {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
            username = (char *)c->argv[++j]->ptr;
            redactClientCommandArgument(c, j);
            password = (char *)c->argv[++j]->ptr;
            redactClientCommandArgument(c, j);
        } else if (!strcasecmp((char *)c->argv[j]->ptr, "keys")) {
            if (sdslen((sds)c->argv[3]->ptr) != 0) {
                addReplyError(c, "When using MIGRATE KEYS option, the key argument must be set to the empty "
                                 "string");
                return;
            }
            first_key = j + 1;
            num_keys = c->argc - j - 1;
            break;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    if (getLongFromObjectOrReply(c, c->argv[5], &timeout, NULL) != C_OK ||
        getLongFromObjectOrReply(c, c->argv[4], &dbid, NULL) != C_OK)
        return;
    if (timeout <= 0) timeout = 1000;

    robj **ov = (robj **)zmalloc(sizeof(robj *) * (num_keys ? num_keys : 1));
    robj **kv = (robj **)zmalloc(sizeof(robj *) * (num_keys ? num_keys : 1));
    int oi = 0;
    for (int j = 0; j < num_keys; j++) {
        if ((ov[oi] = lookupKeyRead(c->db, c->argv[first_key + j])) != NULL) {
            kv[oi] = c->argv[first_key + j];
            oi++;
        }
    }
    num_keys = oi;
    if (num_keys == 0) {
        zfree(ov);
        zfree(kv);
        addReplySds(c, sdsnew("+NOKEY\r\n"));
        return;
    }

    int may_retry = 1;
    // Set once RESTOREs were written, even in part: a retry may then meet
    // keys that did arrive.
    int restores_written = 0;
    robj **newargv = NULL;
    migrateKey *keys = NULL;
    int argv_rewritten = 0;
    int write_error = 0;
    sds cmdbuf = NULL;
    migrateCachedConnection *cs;

try_again:
    write_error = 0;
    cs = migrateConnectionGet(c, c->argv[1], c->argv[2], timeout);
    if (cs == NULL) {
        zfree(ov);
        zfree(kv);
        return;
    }

    {
        char authbuf[1024], selbuf[1024], buf[1024];
        int select = cs->last_db != dbid;
        int check_busy = restores_written && !replace;
        rio cmd;
        authbuf[0] = selbuf[0] = '\0';

        // AUTH and SELECT go first and their replies are read before any
        // RESTORE is sent: a refused AUTH or SELECT must not leave the keys
        // restored on the target while they are reported as not moved.
        if (password || select) {
            rioInitWithBuffer(&cmd, sdsempty());
            if (password) {
                serverAssertWithInfo(c, NULL, rioWriteBulkCount(&cmd, '*', username ? 3 : 2));
                serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, "AUTH", 4));
                if (username)
                    serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, username, strlen(username)));
                serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, password, strlen(password)));
            }
            if (select) {
                serverAssertWithInfo(c, NULL, rioWriteBulkCount(&cmd, '*', 2));
                serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, "SELECT", 6));
                serverAssertWithInfo(c, NULL, rioWriteBulkLongLong(&cmd, dbid));
            }
            cmdbuf = cmd.io.buffer.ptr;
            errno = 0;
            if (!migrateWrite(cs->conn, cmdbuf, sdslen(cmdbuf), timeout)) {
                write_error = 1;
                goto socket_err;
            }
            sdsfree(cmdbuf);
            cmdbuf = NULL;
            if (password && connSyncReadLine(cs->conn, authbuf, sizeof(authbuf), timeout) <= 0)
                goto socket_err;
            if (select && connSyncReadLine(cs->conn, selbuf, sizeof(selbuf), timeout) <= 0) goto socket_err;
            if (authbuf[0] == '-' || selbuf[0] == '-') {
                cs->last_db = -1;
                addReplyErrorFormat(c, "Target instance replied with error: %s",
                                    authbuf[0] == '-' ? authbuf + 1 : selbuf + 1);
                zfree(ov);
                zfree(kv);
                return;
            }
            cs->last_db = dbid;
        }

        // One RESTORE per key that has not expired meanwhile.
        rioInitWithBuffer(&cmd, sdsempty());
        keys = (migrateKey *)zmalloc(sizeof(migrateKey) * num_keys);
        int non_expired = 0;
        for (int j = 0; j < num_keys; j++) {
            long long ttl = 0;
            long long expireat = getExpire(c->db, kv[j]);
            if (expireat != -1) {
                ttl = expireRemainingMs(expireat);
                if (ttl < 0) continue;
                if (ttl < 1) ttl = 1;
            }
            kv[non_expired] = kv[j];
            ov[non_expired] = ov[j];
            serverAssertWithInfo(c, NULL, rioWriteBulkCount(&cmd, '*', replace ? 5 : 4));
            if (server.cluster_enabled)
                serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, "RESTORE-ASKING", 14));
            else
                serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, "RESTORE", 7));
            serverAssertWithInfo(c, NULL, sdsEncodedObject(kv[j]));
            serverAssertWithInfo(c, NULL,
                                 rioWriteBulkString(&cmd, (char *)kv[j]->ptr, sdslen((sds)kv[j]->ptr)));
            serverAssertWithInfo(c, NULL, rioWriteBulkLongLong(&cmd, ttl));
            rio payload;
            dumpPayloadCreate(&payload, ov[j], kv[j]);
            size_t plen = sdslen(payload.io.buffer.ptr);
            serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, payload.io.buffer.ptr, plen));
            sdsfree(payload.io.buffer.ptr);
            migrateKey *k = &keys[non_expired++];
            k->payload_end = sdslen(cmd.io.buffer.ptr) - 2; // before the CR LF
            k->payload_len = plen;
            k->has_ttl = ttl != 0;
            k->outcome = MIGRATE_KEY_UNANSWERED;
            k->error = NULL;
            if (replace) serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, "REPLACE", 7));
        }
        num_keys = non_expired;
        cmdbuf = cmd.io.buffer.ptr;
        errno = 0;
        restores_written = 1;
        if (!migrateWrite(cs->conn, cmdbuf, sdslen(cmdbuf), timeout)) {
            write_error = 1;
            goto socket_err;
        }

        int error_from_target = 0, socket_error = 0, replies = 0, unsure = 0;
        for (int j = 0; j < num_keys; j++) {
            if (connSyncReadLine(cs->conn, buf, sizeof(buf), timeout) <= 0) {
                socket_error = 1;
                break;
            }
            replies++;
            if (buf[0] == '-') {
                if (!error_from_target) cs->last_db = -1;
                error_from_target = 1;
                keys[j].error = sdsnew(buf + 1);
                if (check_busy && !strncmp(buf, "-BUSYKEY", 8) && (buf[8] == ' ' || buf[8] == '\0')) {
                    keys[j].outcome = MIGRATE_KEY_BUSY_UNSURE;
                    unsure++;
                } else {
                    keys[j].outcome = MIGRATE_KEY_REFUSED;
                }
            } else {
                keys[j].outcome = MIGRATE_KEY_ACCEPTED;
            }
        }

        // The first reply could not be read: the request may never have
        // reached a connection the target had closed, so try once more.
        if (socket_error && replies == 0 && may_retry && errno != ETIMEDOUT) goto socket_err;
        if (unsure && !socket_error && !migrateCheckBusyKeys(cs->conn, timeout, kv, keys, num_keys, cmdbuf)) {
            // The replies can no longer be told apart: the connection goes,
            // and the keys left unsure stay refused.
            migrateConnectionClose(c->argv[1], c->argv[2]);
            cs = NULL;
        }
        if (socket_error) {
            migrateConnectionClose(c->argv[1], c->argv[2]);
            cs = NULL;
        }

        // The first key the target refused names the error.
        error_from_target = 0;
        for (int j = 0; j < num_keys && !error_from_target; j++) {
            if (keys[j].outcome == MIGRATE_KEY_REFUSED || keys[j].outcome == MIGRATE_KEY_BUSY_UNSURE) {
                addReplyErrorFormat(c, "Target instance replied with error: %s", keys[j].error);
                error_from_target = 1;
            }
        }
        if (!copy) {
            int del_idx = 1;
            newargv = (robj **)zmalloc(sizeof(robj *) * (num_keys + 1));
            for (int j = 0; j < num_keys; j++) {
                if (keys[j].outcome != MIGRATE_KEY_ACCEPTED) continue;
                dbDelete(c->db, kv[j]);
                signalModifiedKey(c, c->db, kv[j]);
                notifyKeyspaceEvent(NOTIFY_GENERIC, "del", kv[j], c->db->id);
                server.dirty++;
                newargv[del_idx++] = kv[j];
                incrRefCount(kv[j]);
            }
            if (del_idx > 1) {
                newargv[0] = createStringObject("DEL", 3);
                replaceClientCommandVector(c, del_idx, newargv);
                argv_rewritten = 1;
            } else {
                zfree(newargv);
            }
            newargv = NULL;
        }
        if (!error_from_target && socket_error) {
            may_retry = 0;
            goto socket_err;
        }
        if (!error_from_target) {
            if (cs) cs->last_db = dbid;
            addReply(c, shared.ok);
        }
        sdsfree(cmdbuf);
        migrateKeysFree(keys, num_keys);
        zfree(ov);
        zfree(kv);
        return;
    }

socket_err:
    // Read before the clean-up below, which may change errno.
    int timed_out = errno == ETIMEDOUT;
    sdsfree(cmdbuf);
    cmdbuf = NULL;
    if (keys) migrateKeysFree(keys, num_keys);
    keys = NULL;
    if (!argv_rewritten) migrateConnectionClose(c->argv[1], c->argv[2]);
    zfree(newargv);
    newargv = NULL;
    if (!timed_out && may_retry) {
        may_retry = 0;
        goto try_again;
    }
    zfree(ov);
    zfree(kv);
    addReplyErrorSds(c, sdscatprintf(sdsempty(), "-IOERR error or timeout %s to target instance",
                                     write_error ? "writing" : "reading"));
}
