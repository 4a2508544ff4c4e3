// MIGRATE: moves keys to another server with RESTORE commands carrying DUMP
// payloads, over connections cached per target for 10 idle seconds.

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
static int migrateWrite(connection *conn, sds buf, long timeout) {
    size_t pos = 0, towrite;
    while ((towrite = sdslen(buf) - pos) > 0) {
        towrite = towrite > 64 * 1024 ? 64 * 1024 : towrite;
        ssize_t nwritten = connSyncWrite(conn, buf + pos, (ssize_t)towrite, timeout);
        if (nwritten != (ssize_t)towrite) return 0;
        pos += nwritten;
    }
    return 1;
}

// MIGRATE host port key|"" db timeout [COPY] [REPLACE] [AUTH pw] [AUTH2 user pw] [KEYS k ...]
void migrateCommand(client *c) {
    int copy = 0, replace = 0, first_key = 3, num_keys = 1;
    char *password = NULL, *username = NULL;
    long timeout, dbid;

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
    robj **newargv = NULL;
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
            if (!migrateWrite(cs->conn, cmdbuf, timeout)) {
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
        int non_expired = 0;
        for (int j = 0; j < num_keys; j++) {
            long long ttl = 0;
            long long expireat = getExpire(c->db, kv[j]);
            if (expireat != -1) {
                ttl = expireat - mstime();
                if (ttl < 0) continue;
                if (ttl < 1) ttl = 1;
            }
            kv[non_expired] = kv[j];
            ov[non_expired++] = ov[j];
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
            serverAssertWithInfo(
                c, NULL, rioWriteBulkString(&cmd, payload.io.buffer.ptr, sdslen(payload.io.buffer.ptr)));
            sdsfree(payload.io.buffer.ptr);
            if (replace) serverAssertWithInfo(c, NULL, rioWriteBulkString(&cmd, "REPLACE", 7));
        }
        num_keys = non_expired;
        cmdbuf = cmd.io.buffer.ptr;
        errno = 0;
        if (!migrateWrite(cs->conn, cmdbuf, timeout)) {
            write_error = 1;
            goto socket_err;
        }

        int error_from_target = 0, socket_error = 0, del_idx = 1;
        if (!copy) newargv = (robj **)zmalloc(sizeof(robj *) * (num_keys + 1));
        for (int j = 0; j < num_keys; j++) {
            if (connSyncReadLine(cs->conn, buf, sizeof(buf), timeout) <= 0) {
                socket_error = 1;
                break;
            }
            if (buf[0] == '-') {
                if (!error_from_target) {
                    cs->last_db = -1;
                    addReplyErrorFormat(c, "Target instance replied with error: %s", buf + 1);
                }
                error_from_target = 1;
            } else if (!copy) {
                dbDelete(c->db, kv[j]);
                signalModifiedKey(c, c->db, kv[j]);
                notifyKeyspaceEvent(NOTIFY_GENERIC, "del", kv[j], c->db->id);
                server.dirty++;
                newargv[del_idx++] = kv[j];
                incrRefCount(kv[j]);
            }
        }

        // The first reply could not be read: the request may never have
        // reached a connection the target had closed, so try once more.
        if (!error_from_target && socket_error && del_idx == 1 && may_retry && errno != ETIMEDOUT)
            goto socket_err;
        if (socket_error) migrateConnectionClose(c->argv[1], c->argv[2]);
        if (!copy) {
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
        if (!error_from_target) addReply(c, shared.ok);
        sdsfree(cmdbuf);
        zfree(ov);
        zfree(kv);
        return;
    }

socket_err:
    sdsfree(cmdbuf);
    cmdbuf = NULL;
    if (!argv_rewritten) migrateConnectionClose(c->argv[1], c->argv[2]);
    zfree(newargv);
    newargv = NULL;
    if (errno != ETIMEDOUT && may_retry) {
        may_retry = 0;
        goto try_again;
    }
    zfree(ov);
    zfree(kv);
    addReplyErrorSds(c, sdscatprintf(sdsempty(), "-IOERR error or timeout %s to target instance",
                                     write_error ? "writing" : "reading"));
}
