// CLIENT, HELLO and RESET, the CLIENT LIST line, and client pause.

#include "server/net/clientcmd.h"

#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/io/connection.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "server/acl/acl.h"
#include "server/commands/commands.h"
#include "server/commands/multi.h"
#include "server/keyspace/db.h"
#include "server/keyspace/expire.h"
#include "server/net/blocked.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/net/pubsub.h"
#include "server/net/tracking.h"
#include "server/objects/sharedobjects.h"

// ---------------------------------------------------------------------------
// The CLIENT LIST line.

// The flag letters, in their fixed order; "N" when none applies.
static char *clientFlagLetters(client *c, char *buf) {
    // At most fourteen letters are written, since S and O share one place, so with the terminator
    // the caller's buffer needs fifteen bytes; catClientInfoString passes 24. A new letter must
    // keep within that. A client in MULTI whose watched key was touched gives "xd".
    char *p = buf;
    // A monitor carries CLIENT_SLAVE as well as CLIENT_MONITOR, so the second bit decides between
    // O and S here. CLIENT_MONITOR without CLIENT_SLAVE would show no letter.
    if (c->flags & CLIENT_SLAVE) *p++ = (c->flags & CLIENT_MONITOR) ? 'O' : 'S';
    if (c->flags & CLIENT_MASTER) *p++ = 'M';
    if (c->flags & CLIENT_PUBSUB) *p++ = 'P';
    if (c->flags & CLIENT_MULTI) *p++ = 'x';
    if (c->flags & CLIENT_BLOCKED) *p++ = 'b';
    if (c->flags & CLIENT_TRACKING) *p++ = 't';
    if (c->flags & CLIENT_TRACKING_BROKEN_REDIR) *p++ = 'R';
    if (c->flags & CLIENT_TRACKING_BCAST) *p++ = 'B';
    if (c->flags & CLIENT_DIRTY_CAS) *p++ = 'd';
    if (c->flags & CLIENT_CLOSE_AFTER_REPLY) *p++ = 'c';
    if (c->flags & CLIENT_UNBLOCKED) *p++ = 'u';
    if (c->flags & CLIENT_CLOSE_ASAP) *p++ = 'A';
    if (c->flags & CLIENT_UNIX_SOCKET) *p++ = 'U';
    if (c->flags & CLIENT_READONLY) *p++ = 'r';
    // Several bits, CLIENT_ASKING for one, have no letter, so N can stand for a flags field that
    // is not zero.
    if (p == buf) *p++ = 'N';
    *p = '\0';
    return buf;
}

// Appends the line without a newline, which the callers add. The string may move as it grows, so
// the caller must go on with the returned pointer and drop the one it passed.
sds catClientInfoString(sds s, client *c) {
    // The events field holds at most r, w and the terminator, which fills its three bytes exactly.
    char flags[24], events[3], conninfo[32];
    flags[0] = '\0';
    clientFlagLetters(c, flags);

    char *e = events;
    // A fake client has no connection: its events, addr and laddr fields stay empty.
    if (c->conn) {
        if (connHasReadHandler(c->conn)) *e++ = 'r';
        if (connHasWriteHandler(c->conn)) *e++ = 'w';
    }
    *e = '\0';

    size_t obufmem = getClientOutputBufferMemoryUsage(c);
    size_t qbuf = c->querybuf ? sdslen(c->querybuf) : 0;
    size_t qbuf_free = c->querybuf ? sdsavail(c->querybuf) : 0;
    // The total starts with the client's own allocation, which includes the embedded static reply
    // buffer, then adds output memory and argument bytes. The query buffer and the argument vector
    // can be absent, so each is added under its own check.
    size_t total_mem = zmalloc_size(c) + obufmem + c->argv_len_sum;
    if (c->querybuf) total_mem += sdsZmallocSize(c->querybuf);
    if (c->argv) total_mem += zmalloc_size(c->argv);

    return sdscatfmt(
        s,
        "id=%U addr=%s laddr=%s %s name=%s age=%I idle=%I flags=%s db=%i sub=%i psub=%i multi=%i qbuf=%U "
        "qbuf-free=%U argv-mem=%U obl=%U oll=%U omem=%U tot-mem=%U events=%s cmd=%s user=%s redir=%I",
        (unsigned long long)c->id, c->conn ? getClientPeerId(c) : "", c->conn ? getClientLocalAddress(c) : "",
        connGetInfo(c->conn, conninfo, sizeof(conninfo)), c->name ? (char *)c->name->ptr : "",
        (long long)(server.unixtime - c->ctime), (long long)(server.unixtime - c->lastinteraction), flags,
        c->db ? c->db->id : 0, (int)dictSize(c->pubsub_channels), (int)listLength(c->pubsub_patterns),
        (c->flags & CLIENT_MULTI) ? c->mstate.count : -1, (unsigned long long)qbuf,
        (unsigned long long)qbuf_free, (unsigned long long)c->argv_len_sum, (unsigned long long)c->bufpos,
        (unsigned long long)listLength(c->reply), (unsigned long long)obufmem, (unsigned long long)total_mem,
        events, c->lastcmd ? c->lastcmd->name : "NULL", c->user ? c->user->name : "(superuser)",
        (c->flags & CLIENT_TRACKING) ? (long long)c->client_tracking_redirection : -1LL);
}

// Returns a new string that the caller frees, one line per client in the order of server.clients.
// A type of -1 lists every client.
sds getAllClientsInfoString(int type) {
    listIter li;
    listNode *ln;
    // Reserves 200 bytes per client up front, 10000 for 50 clients, to save most of the regrowing
    // while lines are added. sdsclear then sets the length to 0 but keeps the room.
    sds o = sdsnewlen(SDS_NOINIT, 200 * listLength(server.clients));
    sdsclear(o);
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != NULL) {
        client *c = (client *)listNodeValue(ln);
        if (type != -1 && getClientType(c) != type) continue;
        o = catClientInfoString(o, c);
        o = sdscatlen(o, "\n", 1);
    }
    return o;
}

// ---------------------------------------------------------------------------
// Names.

// 1 when every byte of the name is printable and not a space.
static int clientNameIsValid(robj *name) {
    // The length comes from the string header, so a zero byte inside the name is looked at too and
    // refused. An empty name passes because the loop does not run; callers treat it as a request
    // to clear the name.
    const char *p = (const char *)name->ptr;
    size_t len = sdslen((sds)name->ptr);
    // Accepts the codes 33 to 126. Bytes from 128 up fail on either kind of platform: they are
    // negative where char is signed, and above '~' where it is not.
    for (size_t j = 0; j < len; j++)
        if (p[j] < '!' || p[j] > '~') return 0;
    return 1;
}

// Shared by clientSetNameOrReply and the option check of HELLO, so both report a bad name with the
// same words.
static void replyInvalidClientName(client *c) {
    addReplyError(c, "Client names cannot contain spaces, newlines or special characters.");
}

// On C_ERR the error reply is already queued and the caller must add nothing; on C_OK no reply was
// made and the caller sends its own. A refused name leaves the old one in place.
int clientSetNameOrReply(client *c, robj *name) {
    // An empty name removes the current one. c->name is then NULL, not an empty object, and that
    // is what GETNAME and the list line test for.
    if (sdslen((sds)name->ptr) == 0) {
        if (c->name) decrRefCount(c->name);
        c->name = NULL;
        return C_OK;
    }
    if (!clientNameIsValid(name)) {
        replyInvalidClientName(c);
        return C_ERR;
    }
    if (c->name) decrRefCount(c->name);
    // The argument object itself is kept, not a copy. The extra reference keeps it alive after the
    // command's argument vector lets go of it.
    c->name = name;
    incrRefCount(name);
    return C_OK;
}

// ---------------------------------------------------------------------------
// Client pause.

void pauseClients(long long end, int type) {
    // Overlapping pauses merge: type and end time are each raised but not lowered. With a pause
    // running until 5000, a second call ending at 3000 leaves the end at 5000, though it can still
    // raise the type. Ending a pause early takes unpauseClients.
    if (type > server.client_pause_type) server.client_pause_type = type;
    if (end > server.client_pause_end_time) server.client_pause_end_time = end;
    // Paused by a running command (a command of EXEC, a module's call): the
    // pause takes effect after it, so the rest of what it does still
    // propagates.
    if (server.in_nested_call) server.client_pause_in_transaction = 1;
}

// The pause state is reset before any client is released, so areClientsPaused already answers 0
// for code that runs during the walk below.
void unpauseClients(void) {
    server.client_pause_type = CLIENT_PAUSE_OFF;
    server.client_pause_end_time = 0;
    // Unblocking takes each client off the list.
    listIter li;
    listNode *ln;
    listRewind(server.paused_clients, &li);
    // listNext moves the iterator on before it returns a node, so the current client may be taken
    // off the list inside the loop.
    while ((ln = listNext(&li)) != NULL) {
        client *c = (client *)listNodeValue(ln);
        unblockClient(c);
    }
    // The waiters of keys that became ready meanwhile, before those
    // clients' commands (processUnblockedClients serves ready keys first).
    queueReadyKeysHeldByPause();
}

// Looks at the type alone. A pause whose end time has passed still counts as active until
// checkClientPauseTimeoutAndReturnIfPaused ends it.
int areClientsPaused(void) { return server.client_pause_type != CLIENT_PAUSE_OFF; }

// Not a plain query: when the pause has run out, this call ends it and releases the held clients
// before returning 0.
int checkClientPauseTimeoutAndReturnIfPaused(void) {
    if (!areClientsPaused()) return 0;
    // The comparison is strict and uses the server's stored clock: a pause with end time 5000
    // still holds when server.mstime is 5000 and ends at 5001.
    if (server.client_pause_end_time < server.mstime) {
        unpauseClients();
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------------------
// CLIENT.

static const char *clientHelp[] = {
    "CACHING (YES|NO)",
    "    Enable/disable tracking of the keys for next command in OPTIN/OPTOUT modes.",
    "GETREDIR",
    "    Return the client ID we are redirecting to when tracking is enabled.",
    "GETNAME",
    "    Return the name of the current connection.",
    "ID",
    "    Return the ID of the current connection.",
    "INFO",
    "    Return information about the current client connection.",
    "KILL <ip:port>",
    "    Kill connection made from <ip:port>.",
    "KILL <option> <value> [<option> <value> [...]]",
    "    Kill connections. Options are:",
    "    * ADDR (<ip:port>|<unixsocket>:0)",
    "      Kill connections made from the specified address",
    "    * LADDR (<ip:port>|<unixsocket>:0)",
    "      Kill connections made to specified local address",
    "    * TYPE (normal|master|replica|pubsub)",
    "      Kill connections by type.",
    "    * USER <username>",
    "      Kill connections authenticated by <username>.",
    "    * SKIPME (YES|NO)",
    "      Skip killing current connection (default: yes).",
    "LIST [options ...]",
    "    Return information about client connections. Options:",
    "    * TYPE (NORMAL|MASTER|REPLICA|PUBSUB)",
    "      Return clients of specified type.",
    "UNPAUSE",
    "    Stop the current client pause, resuming traffic.",
    "PAUSE <timeout> [WRITE|ALL]",
    "    Suspend all, or just write, clients for <timout> milliseconds.",
    "REPLY (ON|OFF|SKIP)",
    "    Control the replies sent to the current connection.",
    "SETNAME <name>",
    "    Assign the name <name> to the current connection.",
    "UNBLOCK <clientid> [TIMEOUT|ERROR]",
    "    Unblock the specified blocked client.",
    "TRACKING (ON|OFF) [REDIRECT <id>] [BCAST] [PREFIX <prefix> [...]]",
    "         [OPTIN] [OPTOUT]",
    "    Control server assisted client side caching.",
    "TRACKINGINFO",
    "    Report tracking status for the current connection.",
    NULL};

// Frees c now, or, when it is the caller, once its reply is written (the
// reply must still be accepted: call() turns the flag into
// CLIENT_CLOSE_AFTER_REPLY when the command is done). The client whose
// command is running is the caller too when a module runs CLIENT KILL for
// it: that command still uses it.
static void killClient(client *caller, client *c) {
    if (c == caller || c == server.current_client)
        c->flags |= CLIENT_CLOSE_AFTER_COMMAND;
    else
        freeClient(c);
}

// CLIENT LIST [TYPE type | ID id [id ...]]
static void clientListCommand(client *c) {
    // Each error path returns before this string is allocated, so the single sdsfree at the end
    // covers every form of the command.
    sds o;
    if (c->argc == 2) {
        o = getAllClientsInfoString(-1);
    } else if (c->argc == 4 && !strcasecmp((const char *)c->argv[2]->ptr, "type")) {
        int type = getClientTypeByName((const char *)c->argv[3]->ptr);
        // An unknown name must stop here: passed on, -1 would mean "no filter" to
        // getAllClientsInfoString and list everybody.
        if (type == -1) {
            addReplyErrorFormat(c, "Unknown client type '%s'", (char *)c->argv[3]->ptr);
            return;
        }
        o = getAllClientsInfoString(type);
    } else if (c->argc > 3 && !strcasecmp((const char *)c->argv[2]->ptr, "id")) {
        // Every id is checked before anything is listed.
        for (int j = 3; j < c->argc; j++) {
            long long id;
            if (getLongLongFromObject(c->argv[j], &id) != C_OK) {
                addReplyError(c, "Invalid client ID");
                return;
            }
        }
        o = sdsempty();
        for (int j = 3; j < c->argc; j++) {
            long long id;
            // The result needs no check, because the first loop has already converted this same
            // argument.
            getLongLongFromObject(c->argv[j], &id);
            client *cl = lookupClientByID((uint64_t)id);
            // Ids without a client are skipped silently, so a list of stale ids gives an empty
            // text and not an error. An id given twice is listed twice.
            if (cl == NULL) continue;
            o = catClientInfoString(o, cl);
            o = sdscatlen(o, "\n", 1);
        }
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    addReplyVerbatim(c, o, sdslen(o), "txt");
    sdsfree(o);
}

// CLIENT KILL ip:port | CLIENT KILL <option> <value> ...
static void clientKillCommand(client *c) {
    if (c->argc == 3) {
        // Old form: every client from that address, the caller included.
        const char *addr = (const char *)c->argv[2]->ptr;
        int killed = 0;
        listIter li;
        listNode *ln;
        listRewind(server.clients, &li);
        // killClient may free the client of the current node. The iterator already holds the next
        // node by then, so the walk goes on.
        while ((ln = listNext(&li)) != NULL) {
            client *cl = (client *)listNodeValue(ln);
            if (strcmp(getClientPeerId(cl), addr) != 0) continue;
            killClient(c, cl);
            killed++;
        }
        // The caller can still be answered even if it was among the matches, since killClient only
        // flags it. One OK covers any number of matches.
        if (killed)
            addReply(c, shared.ok);
        else
            addReplyError(c, "No such client");
        return;
    }

    // Filters of the option form; NULL, or -1 for the type, means not given. A client must pass
    // all the filters given. Unlike the old form, this one spares the caller unless SKIPME no is
    // given.
    const char *addr = NULL, *laddr = NULL;
    user *u = NULL;
    int type = -1, skipme = 1;
    long long id = 0;
    // A separate marker, because no value of id could mean "not given": the user may pass any
    // number, 0 included.
    int have_id = 0;
    // Options are read in pairs, and a repeated one overrides the earlier. The whole list is
    // parsed before the walk over the clients starts, so an error in the last option means nobody
    // is disconnected.
    for (int i = 2; i < c->argc; i += 2) {
        // An option without a value. In CLIENT KILL TYPE normal USER, argc is 5; the second round
        // has i = 4, and 4 + 1 reaches argc.
        if (i + 1 >= c->argc) {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
        const char *opt = (const char *)c->argv[i]->ptr;
        robj *val = c->argv[i + 1];
        if (!strcasecmp(opt, "id")) {
            // The conversion helper has already sent the error when it fails, so returning is
            // enough.
            if (getLongLongFromObjectOrReply(c, val, &id, NULL) != C_OK) return;
            have_id = 1;
        } else if (!strcasecmp(opt, "type")) {
            type = getClientTypeByName((const char *)val->ptr);
            if (type == -1) {
                addReplyErrorFormat(c, "Unknown client type '%s'", (char *)val->ptr);
                return;
            }
        } else if (!strcasecmp(opt, "addr")) {
            addr = (const char *)val->ptr;
        } else if (!strcasecmp(opt, "laddr")) {
            laddr = (const char *)val->ptr;
        } else if (!strcasecmp(opt, "user")) {
            u = ACLGetUserByName((const char *)val->ptr, sdslen((sds)val->ptr));
            if (u == NULL) {
                addReplyErrorFormat(c, "No such user '%s'", (char *)val->ptr);
                return;
            }
        } else if (!strcasecmp(opt, "skipme")) {
            if (!strcasecmp((const char *)val->ptr, "yes")) {
                skipme = 1;
            } else if (!strcasecmp((const char *)val->ptr, "no")) {
                skipme = 0;
            } else {
                addReplyErrorObject(c, shared.syntaxerr);
                return;
            }
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    long long killed = 0;
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != NULL) {
        client *cl = (client *)listNodeValue(ln);
        if (addr && strcmp(getClientPeerId(cl), addr) != 0) continue;
        if (laddr && strcmp(getClientLocalAddress(cl), laddr) != 0) continue;
        if (type != -1 && getClientType(cl) != type) continue;
        if (have_id && cl->id != (uint64_t)id) continue;
        // Users are compared by record address, not by name. Internal clients with a NULL user
        // therefore do not match a USER filter.
        if (u && cl->user != u) continue;
        if (cl == c && skipme) continue;
        killClient(c, cl);
        killed++;
    }
    // Counts the caller as well when it is only marked for closing. No match is reported as 0,
    // where the old form answers with an error.
    addReplyLongLong(c, killed);
}

// CLIENT UNBLOCK id [TIMEOUT|ERROR]
static void clientUnblockCommand(client *c) {
    long long id;
    // Without a reason the target is answered as if its wait had timed out.
    int unblock_error = 0;
    if (c->argc == 4) {
        const char *reason = (const char *)c->argv[3]->ptr;
        if (!strcasecmp(reason, "timeout")) {
            unblock_error = 0;
        } else if (!strcasecmp(reason, "error")) {
            unblock_error = 1;
        } else {
            addReplyError(c, "CLIENT UNBLOCK reason should be TIMEOUT or ERROR");
            return;
        }
    }
    if (getLongLongFromObjectOrReply(c, c->argv[2], &id, NULL) != C_OK) return;

    // An unknown id gives NULL and ends in the same 0 reply as a client that is not blocked, so
    // the caller cannot tell the two apart.
    client *target = lookupClientByID((uint64_t)id);
    // A client held by a pause is not waiting for anything this command
    // could answer: it stays held, and its command runs when the pause ends.
    if (target && (target->flags & CLIENT_BLOCKED) && target->btype != BLOCKED_PAUSE &&
        moduleBlockedClientMayTimeout(target)) {
        // This reply goes to the target and ends the command it was waiting in; the caller gets
        // its own 1 below. It is queued before unblockClient, while the target is still marked as
        // blocked.
        if (unblock_error)
            addReplyError(target, "-UNBLOCKED client unblocked via CLIENT UNBLOCK");
        else
            replyToBlockedClientTimedOut(target);
        unblockClient(target);
        addReply(c, shared.cone);
    } else {
        addReply(c, shared.czero);
    }
}

// CLIENT PAUSE timeout [WRITE|ALL]
static void clientPauseCommand(client *c) {
    int type = CLIENT_PAUSE_ALL;
    if (c->argc == 4) {
        const char *mode = (const char *)c->argv[3]->ptr;
        if (!strcasecmp(mode, "write")) {
            type = CLIENT_PAUSE_WRITE;
        } else if (!strcasecmp(mode, "all")) {
            type = CLIENT_PAUSE_ALL;
        } else {
            addReplyError(c, "CLIENT PAUSE mode must be WRITE or ALL");
            return;
        }
    }
    // A timeout of 0 gives the end time 0: the pause ends at the next check.
    long long end;
    // The value in end is a point in time in milliseconds, not a duration, because pauseClients
    // stores it and the expiry check compares it with server.mstime. A bad timeout returns here
    // before any pause state changes.
    if (getTimeoutFromObjectOrReply(c, c->argv[2], &end, UNIT_MILLISECONDS) != C_OK) return;
    pauseClients(end, type);
    addReply(c, shared.ok);
}

// CLIENT TRACKING ON|OFF [REDIRECT id] [BCAST] [PREFIX p ...] [OPTIN] [OPTOUT] [NOLOOP]
static void clientTrackingCommand(client *c) {
    uint64_t options = 0;
    // A growing array of borrowed pointers into c->argv; no references are taken. Only the array
    // belongs to this function, so every way out after the parse has begun must zfree it, which
    // does nothing while it is still NULL.
    robj **prefix = NULL;
    size_t numprefix = 0;
    uint64_t redir = 0;

    for (int j = 3; j < c->argc; j++) {
        // The number of words after this one. For CLIENT TRACKING on REDIRECT, argc is 4 and j is
        // 3, which gives 0, so the option fails its test and ends in the syntax error.
        int moreargs = (c->argc - 1) - j;
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "redirect") && moreargs) {
            j++;
            // 0 stands for "no redirection", so any other value means REDIRECT was already given.
            if (redir != 0) {
                addReplyError(c, "A client can only redirect to a single other client");
                zfree(prefix);
                return;
            }
            long long id;
            // The target has to be connected at this moment; an id that is not a number gets the
            // same error as an unknown one.
            if (getLongLongFromObject(c->argv[j], &id) != C_OK || lookupClientByID((uint64_t)id) == NULL) {
                addReplyError(c, "The client ID you want redirect to does not exist");
                zfree(prefix);
                return;
            }
            redir = (uint64_t)id;
        } else if (!strcasecmp(opt, "bcast")) {
            options |= CLIENT_TRACKING_BCAST;
        } else if (!strcasecmp(opt, "optin")) {
            options |= CLIENT_TRACKING_OPTIN;
        } else if (!strcasecmp(opt, "optout")) {
            options |= CLIENT_TRACKING_OPTOUT;
        } else if (!strcasecmp(opt, "noloop")) {
            options |= CLIENT_TRACKING_NOLOOP;
        } else if (!strcasecmp(opt, "prefix") && moreargs) {
            j++;
            prefix = (robj **)zrealloc(prefix, sizeof(robj *) * (numprefix + 1));
            prefix[numprefix++] = c->argv[j];
        } else {
            zfree(prefix);
            addReplyErrorObject(c, shared.syntaxerr);
            return;
        }
    }

    const char *mode = (const char *)c->argv[2]->ptr;
    if (!strcasecmp(mode, "on")) {
        // The chain keeps the first rule that fails, and tracking state is untouched until all
        // have passed. These rules apply to ON alone: with OFF, the options are parsed and then
        // have no effect.
        const char *err = NULL;
        if (numprefix && !(options & CLIENT_TRACKING_BCAST)) {
            err = "PREFIX option requires BCAST mode to be enabled";
        } else if ((c->flags & CLIENT_TRACKING) &&
                   !!(c->flags & CLIENT_TRACKING_BCAST) != !!(options & CLIENT_TRACKING_BCAST)) {
            // ON may be repeated while tracking is active, but BCAST must be as before. A client
            // tracking with BCAST that sends ON without it compares 1 with 0 and is refused.
            err = "You can't switch BCAST mode on/off before disabling tracking for this client, and then "
                  "re-enabling it with a different mode.";
        } else if ((options & CLIENT_TRACKING_BCAST) &&
                   (options & (CLIENT_TRACKING_OPTIN | CLIENT_TRACKING_OPTOUT))) {
            err = "OPTIN and OPTOUT are not compatible with BCAST";
        } else if ((options & CLIENT_TRACKING_OPTIN) && (options & CLIENT_TRACKING_OPTOUT)) {
            err = "You can't specify both OPTIN mode and OPTOUT mode";
        } else if (((options & CLIENT_TRACKING_OPTIN) && (c->flags & CLIENT_TRACKING_OPTOUT)) ||
                   ((options & CLIENT_TRACKING_OPTOUT) && (c->flags & CLIENT_TRACKING_OPTIN))) {
            // Compares the new options with the mode the client already has. Repeating ON with
            // neither word passes this test, as it asks for no opposite mode.
            err = "You can't switch OPTIN/OPTOUT mode before disabling tracking for this client, and then "
                  "re-enabling it with a different mode.";
        }
        if (err) {
            addReplyError(c, err);
            zfree(prefix);
            return;
        }
        // Run last among the checks, because it sends its own error reply; a second message after
        // it would break the one reply per command.
        if ((options & CLIENT_TRACKING_BCAST) && !checkPrefixCollisionsOrReply(c, prefix, numprefix)) {
            zfree(prefix);
            return;
        }
        // The array is freed right after this call, so tracking code must not hold on to it.
        enableTracking(c, redir, options, prefix, numprefix);
    } else if (!strcasecmp(mode, "off")) {
        disableTracking(c);
    } else {
        zfree(prefix);
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    zfree(prefix);
    addReply(c, shared.ok);
}

// CLIENT CACHING YES|NO
static void clientCachingCommand(client *c) {
    if (!(c->flags & CLIENT_TRACKING)) {
        addReplyError(c,
                      "CLIENT CACHING can be called only when the client is in tracking mode with OPTIN or "
                      "OPTOUT mode enabled");
        return;
    }
    const char *opt = (const char *)c->argv[2]->ptr;
    if (!strcasecmp(opt, "yes")) {
        // YES needs OPTIN and NO needs OPTOUT, so one flag, CLIENT_TRACKING_CACHING, can serve
        // both: the mode tells which answer it stands for. TRACKINGINFO reads it back the same
        // way, as caching-yes or caching-no.
        if (!(c->flags & CLIENT_TRACKING_OPTIN)) {
            addReplyError(c, "CLIENT CACHING YES is only valid when tracking is enabled in OPTIN mode.");
            return;
        }
    } else if (!strcasecmp(opt, "no")) {
        if (!(c->flags & CLIENT_TRACKING_OPTOUT)) {
            addReplyError(c, "CLIENT CACHING NO is only valid when tracking is enabled in OPTOUT mode.");
            return;
        }
    } else {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    // For the next command only (resetClient clears it after any other).
    c->flags |= CLIENT_TRACKING_CACHING;
    addReply(c, shared.ok);
}

// CLIENT TRACKINGINFO
static void clientTrackingInfoCommand(client *c) {
    // The 3 must match the pairs written below: flags, redirect and prefixes. A new field needs a
    // higher count, or the client misreads the replies that follow.
    addReplyMapLen(c, 3);

    addReplyBulkCString(c, "flags");
    // The branches below can add eight names at the very most, "on" included, so the array has no
    // spare slot. Another flag name needs a larger array.
    const char *flags[8];
    int n = 0;
    if (!(c->flags & CLIENT_TRACKING)) {
        flags[n++] = "off";
    } else {
        flags[n++] = "on";
        if (c->flags & CLIENT_TRACKING_BCAST) flags[n++] = "bcast";
        if (c->flags & CLIENT_TRACKING_OPTIN) {
            flags[n++] = "optin";
            if (c->flags & CLIENT_TRACKING_CACHING) flags[n++] = "caching-yes";
        }
        if (c->flags & CLIENT_TRACKING_OPTOUT) {
            flags[n++] = "optout";
            if (c->flags & CLIENT_TRACKING_CACHING) flags[n++] = "caching-no";
        }
        if (c->flags & CLIENT_TRACKING_NOLOOP) flags[n++] = "noloop";
        if (c->flags & CLIENT_TRACKING_BROKEN_REDIR) flags[n++] = "broken_redirect";
    }
    // The length goes out ahead of the elements, which is why the names are gathered in the array
    // first.
    addReplySetLen(c, n);
    for (int j = 0; j < n; j++) addReplyBulkCString(c, flags[j]);

    addReplyBulkCString(c, "redirect");
    addReplyLongLong(c, (c->flags & CLIENT_TRACKING) ? (long long)c->client_tracking_redirection : -1);

    addReplyBulkCString(c, "prefixes");
    if (c->client_tracking_prefixes) {
        addReplyArrayLen(c, (long)raxSize(c->client_tracking_prefixes));
        raxIterator ri;
        raxStart(&ri, c->client_tracking_prefixes);
        // "^" places the iterator on the smallest key. Keys come with a length and no terminator,
        // hence the reply call that takes a buffer and a size.
        raxSeek(&ri, "^", NULL, 0);
        while (raxNext(&ri)) addReplyBulkCBuffer(c, ri.key, ri.key_len);
        raxStop(&ri);
    } else {
        // Without a prefix tree an empty array is sent, so the third pair of the map is complete
        // in either case.
        addReplyArrayLen(c, 0);
    }
}

// Each branch tests the argument count along with the name, so a known subcommand with the wrong
// count ends in the same error as an unknown one. LIST is the exception and checks its count
// itself. argv[1] is read before any test, so the command must be called with at least two
// arguments.
void clientCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;

    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        addReplyHelp(c, clientHelp);
    } else if (c->argc == 2 && !strcasecmp(sub, "id")) {
        addReplyLongLong(c, (long long)c->id);
    } else if (c->argc == 2 && !strcasecmp(sub, "info")) {
        sds o = catClientInfoString(sdsempty(), c);
        o = sdscatlen(o, "\n", 1);
        addReplyVerbatim(c, o, sdslen(o), "txt");
        sdsfree(o);
    } else if (!strcasecmp(sub, "list")) {
        clientListCommand(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "reply")) {
        const char *mode = (const char *)c->argv[2]->ptr;
        if (!strcasecmp(mode, "on")) {
            // The bits are cleared before the OK is added, so the switch back on is itself
            // answered. OFF and SKIP send no reply at all.
            c->flags &= ~(CLIENT_REPLY_SKIP | CLIENT_REPLY_OFF);
            addReply(c, shared.ok);
        } else if (!strcasecmp(mode, "off")) {
            c->flags |= CLIENT_REPLY_OFF;
        } else if (!strcasecmp(mode, "skip")) {
            // With replies already off there is nothing more to skip, and the mark is not set.
            if (!(c->flags & CLIENT_REPLY_OFF)) c->flags |= CLIENT_REPLY_SKIP_NEXT;
        } else {
            addReplyErrorObject(c, shared.syntaxerr);
        }
    } else if (c->argc >= 3 && !strcasecmp(sub, "kill")) {
        clientKillCommand(c);
    } else if ((c->argc == 3 || c->argc == 4) && !strcasecmp(sub, "unblock")) {
        clientUnblockCommand(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "setname")) {
        // A refused name has been answered inside the call, so OK is added on success alone.
        if (clientSetNameOrReply(c, c->argv[2]) == C_OK) addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "getname")) {
        if (c->name)
            addReplyBulk(c, c->name);
        else
            addReplyNull(c);
    } else if ((c->argc == 3 || c->argc == 4) && !strcasecmp(sub, "pause")) {
        clientPauseCommand(c);
    } else if (c->argc == 2 && !strcasecmp(sub, "unpause")) {
        unpauseClients();
        addReply(c, shared.ok);
    } else if (c->argc >= 3 && !strcasecmp(sub, "tracking")) {
        clientTrackingCommand(c);
    } else if (c->argc == 3 && !strcasecmp(sub, "caching")) {
        clientCachingCommand(c);
    } else if (c->argc == 2 && !strcasecmp(sub, "getredir")) {
        addReplyLongLong(c, (c->flags & CLIENT_TRACKING) ? (long long)c->client_tracking_redirection : -1);
    } else if (c->argc == 2 && !strcasecmp(sub, "trackinginfo")) {
        clientTrackingInfoCommand(c);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}

// ---------------------------------------------------------------------------
// HELLO.

// Redacts the credentials of every AUTH option the parse below will read,
// before anything can fail: no password may reach MONITOR or the slow log,
// whatever error the command ends with.
static void helloRedactCredentials(client *c) {
    // Steps through the options exactly as the parse in helloCommand does, and the two must change
    // together. For HELLO 3 AUTH u p SETNAME n, argc is 7: j = 2 has 4 words after it, arguments 3
    // and 4 are redacted, and the loop goes on at 5.
    for (int j = 2; j < c->argc; j++) {
        int moreargs = (c->argc - 1) - j;
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "auth") && moreargs >= 2) {
            // helloCommand reads the user name and password from c->argv after this, so redaction
            // has to leave those arguments as they are for the command itself.
            redactClientCommandArgument(c, j + 1);
            redactClientCommandArgument(c, j + 2);
            j += 2;
        } else if (!strcasecmp(opt, "setname") && moreargs) {
            // Steps over the name, so that a client name of "auth" is not taken for the option.
            j++;
        } else {
            break;
        }
    }
}

// HELLO [protover [AUTH username password] [SETNAME clientname]]
void helloCommand(client *c) {
    // 0 means that no version was given; the client then keeps its protocol and the reply simply
    // reports it.
    long long ver = 0;
    helloRedactCredentials(c);

    if (c->argc >= 2) {
        if (getLongLongFromObjectOrReply(c, c->argv[1], &ver,
                                         "Protocol version is not an integer or out of range") != C_OK)
            return;
        if (ver < 2 || ver > 3) {
            addReplyError(c, "-NOPROTO unsupported protocol version");
            return;
        }
    }

    // Every option is checked before any of them takes effect.
    robj *username = NULL, *password = NULL, *clientname = NULL;
    for (int j = 2; j < c->argc; j++) {
        int moreargs = (c->argc - 1) - j;
        const char *opt = (const char *)c->argv[j]->ptr;
        if (!strcasecmp(opt, "auth") && moreargs >= 2) {
            // These point into c->argv without a reference of their own, which holds as long as
            // the command runs. If an option is repeated, the last one counts.
            username = c->argv[j + 1];
            password = c->argv[j + 2];
            j += 2;
        } else if (!strcasecmp(opt, "setname") && moreargs) {
            clientname = c->argv[j + 1];
            // An empty name is let through, since clientSetNameOrReply takes it as a request to
            // clear the name.
            if (sdslen((sds)clientname->ptr) && !clientNameIsValid(clientname)) {
                replyInvalidClientName(c);
                return;
            }
            j++;
        } else {
            addReplyErrorFormat(c, "Syntax error in HELLO option '%s'", opt);
            return;
        }
    }

    // Comes before the authentication check, so a new connection can log in and choose its
    // protocol in one command. A failed login returns before the name or the protocol changes.
    if (username && ACLAuthenticateUser(c, username, password) == C_ERR) {
        addReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
        return;
    }

    if (!c->authenticated) {
        addReplyError(c, "-NOAUTH HELLO must be called with the client already authenticated, otherwise the "
                         "HELLO AUTH <user> <pass> option can be used to authenticate the client and select "
                         "the KWP protocol version at the same time");
        return;
    }

    // The name was checked during the parse. It is set this late so that a client that is not
    // authenticated cannot change it.
    if (clientname && clientSetNameOrReply(c, clientname) != C_OK) return;

    // The reply is already in the new protocol.
    if (ver) c->kwp = (int)ver;

    // Six pairs go out in each mode: server, version, proto, id, mode and modules. The role pair
    // makes seven and is left out in sentinel mode, so this count and the condition further down
    // must agree.
    addReplyMapLen(c, server.sentinel_mode ? 6 : 7);
    addReplyBulkCString(c, "server");
    addReplyBulkCString(c, "keldo");
    addReplyBulkCString(c, "version");
    addReplyBulkCString(c, KELDO_VERSION);
    addReplyBulkCString(c, "proto");
    addReplyLongLong(c, c->kwp);
    addReplyBulkCString(c, "id");
    addReplyLongLong(c, (long long)c->id);
    addReplyBulkCString(c, "mode");
    if (server.sentinel_mode)
        addReplyBulkCString(c, "sentinel");
    else if (server.cluster_enabled)
        addReplyBulkCString(c, "cluster");
    else
        addReplyBulkCString(c, "standalone");
    if (!server.sentinel_mode) {
        addReplyBulkCString(c, "role");
        addReplyBulkCString(c, server.masterhost ? "replica" : "master");
    }
    addReplyBulkCString(c, "modules");
    addReplyLoadedModules(c);
}

// ---------------------------------------------------------------------------
// RESET.

void resetCommand(client *c) {
    // A MONITOR client becomes a normal client again first.
    if (c->flags & CLIENT_MONITOR) {
        // The CLIENT_MONITOR bit promises that the client is on server.monitors; the assertion
        // stops the server if the two disagree.
        listNode *ln = listSearchKey(server.monitors, c);
        serverAssert(ln != NULL);
        listDelNode(server.monitors, ln);
        // Both bits have to go: a monitor also carries CLIENT_SLAVE, and leaving it set would make
        // the check below refuse the reset.
        c->flags &= ~(CLIENT_MONITOR | CLIENT_SLAVE);
    }
    // Replicas, masters and module clients are refused before their database, user or protocol is
    // touched.
    if (c->flags & (CLIENT_SLAVE | CLIENT_MASTER | CLIENT_MODULE)) {
        addReplyError(c, "can only reset normal client connections");
        return;
    }

    if (c->flags & CLIENT_TRACKING) disableTracking(c);
    selectDb(c, 0);
    c->kwp = 2;
    // The default user, authenticated exactly as a new connection would be.
    c->user = DefaultUser;
    // Cleared first so that authRequired judges the client as one that has not logged in. If
    // authentication is required, the client has to log in again after RESET.
    c->authenticated = 0;
    c->authenticated = !authRequired(c);
    moduleNotifyUserChanged(c);
    discardTransaction(c);
    pubsubUnsubscribeAllChannels(c, 0);
    pubsubUnsubscribeAllPatterns(c, 0);
    if (c->name) {
        decrRefCount(c->name);
        c->name = NULL;
    }
    // CLIENT_REPLY_OFF must be gone before the status is added, so that a client that had turned
    // its replies off still sees the RESET answer.
    c->flags &=
        ~(CLIENT_ASKING | CLIENT_READONLY | CLIENT_PUBSUB | CLIENT_REPLY_OFF | CLIENT_REPLY_SKIP_NEXT);
    addReplyStatus(c, "RESET");
}
