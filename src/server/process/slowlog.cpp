// The slow log and SLOWLOG.

#include "server/process/slowlog.h"

#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/commands/commands.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

// Records slow calls in a list held by the server and answers queries about it. A finished call
// reaches slowlogPushEntryIfNeeded, directly or through slowlogPushCurrentCommand; if slow enough
// it becomes an entry at the head, and surplus entries leave from the tail. SLOWLOG GET walks from
// the head, so replies start with the newest. The free method set here is what lets a plain node
// deletion release a whole entry, both when trimming and on reset.
void slowlogInit(void) {
    server.slowlog = listCreate();
    server.slowlog_entry_id = 0;
    server.slowlog->free = slowlogFreeEntry;
}

// One argument as the log keeps it: the last kept slot of a long vector
// says how many arguments were left out, a long string is cut, anything
// else is kept (shared objects by reference, others copied).
static robj *slowlogArgument(robj **argv, int argc, int j, int slargc) {
    // With 40 arguments and 32 slots, slots 0 to 30 hold real arguments and slot 31 reads "... (9
    // more arguments)", since 40 - 32 + 1 = 9. The extra one is the argument whose slot the note
    // takes. Exactly 32 arguments need no note.
    if (slargc != argc && j == slargc - 1) {
        return createObject(OBJ_STRING,
                            sdscatprintf(sdsempty(), "... (%d more arguments)", argc - slargc + 1));
    }
    robj *arg = argv[j];
    // The encoding test must come before sdslen: an integer-encoded string has no sds behind ptr.
    if (arg->type == OBJ_STRING && sdsEncodedObject(arg) &&
        sdslen((sds)arg->ptr) > SLOWLOG_ENTRY_MAX_STRING) {
        sds s =
            sdscatcut(sdsempty(), (const char *)arg->ptr, sdslen((sds)arg->ptr), SLOWLOG_ENTRY_MAX_STRING);
        return createObject(OBJ_STRING, s);
    }
    if (arg->refcount == OBJ_SHARED_REFCOUNT) return arg;
    return dupStringObject(arg);
}

slowlogEntry *slowlogCreateEntry(client *c, robj **argv, int argc, long long duration) {
    slowlogEntry *se = (slowlogEntry *)zmalloc(sizeof(*se));
    int slargc = argc < SLOWLOG_ENTRY_MAX_ARGC ? argc : SLOWLOG_ENTRY_MAX_ARGC;
    se->argc = slargc;
    // Room for at least one pointer is requested, so an argc of 0 never asks for a zero-byte
    // block.
    se->argv = (robj **)zmalloc(sizeof(robj *) * (slargc > 0 ? slargc : 1));
    for (int j = 0; j < slargc; j++) se->argv[j] = slowlogArgument(argv, argc, j, slargc);
    se->time = time(NULL);
    se->duration = duration;
    // Post-increment: the first entry gets id 0 and the counter already holds the next one.
    se->id = server.slowlog_entry_id++;
    // The entry keeps its own copy of the peer id, so it can still be shown after the client is
    // gone.
    se->peerid = sdsnew(getClientPeerId(c));
    // A client name can be as long as any argument: it is cut like one.
    se->cname = c->name ? sdscatcut(sdsempty(), (const char *)c->name->ptr, sdslen((sds)c->name->ptr),
                                    SLOWLOG_ENTRY_MAX_STRING)
                        : sdsempty();
    return se;
}

// Takes a void pointer to fit the list's free callback. The argument references are dropped before
// the vector that holds them.
void slowlogFreeEntry(void *septr) {
    slowlogEntry *se = (slowlogEntry *)septr;
    for (int j = 0; j < se->argc; j++) decrRefCount(se->argv[j]);
    zfree(se->argv);
    sdsfree(se->peerid);
    sdsfree(se->cname);
    zfree(se);
}

void slowlogPushEntryIfNeeded(client *c, robj **argv, int argc, long long duration) {
    // Before slowlogInit (programs and tests that run commands without
    // starting a server) there is no log to record into.
    if (server.slowlog == NULL) return;
    // A negative threshold also skips the trimming below, so existing entries stay as they are.
    if (server.slowlog_log_slower_than < 0) return;
    // The bound is inclusive: with a threshold of 10000, a call of 10000 is logged and one of 9999
    // is not. A threshold of 0 logs every call that gets here.
    if (duration >= server.slowlog_log_slower_than)
        listAddNodeHead(server.slowlog, slowlogCreateEntry(c, argv, argc, duration));
    // Runs even when nothing was added, so a lowered slowlog_max_len takes effect on the next
    // call, however fast. It loops because the limit may have dropped by more than one. A limit of
    // 0 removes a new entry at once.
    while (listLength(server.slowlog) > server.slowlog_max_len)
        listDelNode(server.slowlog, listLast(server.slowlog));
}

void slowlogPushCurrentCommand(client *c, struct keldoCommand *cmd, long long duration) {
    if (cmd->flags & CMD_SKIP_SLOWLOG) return;
    robj **argv = c->original_argv ? c->original_argv : c->argv;
    // The count must come from the same vector as argv, because a rewritten command can have a
    // different number of arguments.
    int argc = c->original_argv ? c->original_argc : c->argc;
    slowlogPushEntryIfNeeded(c, argv, argc, duration);
}

// The id counter is left alone, so ids are not reused after a reset.
void slowlogReset(void) {
    while (listLength(server.slowlog) > 0) listDelNode(server.slowlog, listLast(server.slowlog));
}

static void slowlogReplyEntry(client *c, slowlogEntry *se) {
    // The six elements are the five scalar fields and the nested argument array; the count must
    // change along with the calls below.
    addReplyArrayLen(c, 6);
    addReplyLongLong(c, se->id);
    addReplyLongLong(c, (long long)se->time);
    addReplyLongLong(c, se->duration);
    addReplyArrayLen(c, se->argc);
    for (int j = 0; j < se->argc; j++) addReplyBulk(c, se->argv[j]);
    addReplyBulkCBuffer(c, se->peerid, sdslen(se->peerid));
    addReplyBulkCBuffer(c, se->cname, sdslen(se->cname));
}

// SLOWLOG GET [count] | LEN | RESET | HELP
void slowlogCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;
    if (c->argc == 2 && !strcasecmp(sub, "help")) {
        const char *help[] = {
            "GET [<count>]",
            "    Return top <count> entries from the slowlog (default: 10). Entries are",
            "    made of:",
            "    id, timestamp, time in microseconds, arguments array, client IP and port,",
            "    client name",
            "LEN",
            "    Return the length of the slowlog.",
            "RESET",
            "    Reset the slowlog.",
            NULL,
        };
        addReplyHelp(c, help);
    } else if (c->argc == 2 && !strcasecmp(sub, "reset")) {
        slowlogReset();
        addReply(c, shared.ok);
    } else if (c->argc == 2 && !strcasecmp(sub, "len")) {
        addReplyLongLong(c, (long long)listLength(server.slowlog));
    } else if ((c->argc == 2 || c->argc == 3) && !strcasecmp(sub, "get")) {
        long count = 10;
        // On a bad number the error reply has already been sent, so nothing more may be added.
        if (c->argc == 3 && getLongFromObjectOrReply(c, c->argv[2], &count, NULL) != C_OK) return;
        // A negative count asks for every entry.
        unsigned long len = listLength(server.slowlog);
        // With 5 entries, a count of -1 or 10 sends 5, 3 sends 3, and 0 sends an empty array.
        unsigned long sent = count < 0 || (unsigned long)count > len ? len : (unsigned long)count;
        // The length goes out before the entries, so the loop must send exactly that many; capping
        // at len guarantees enough nodes.
        addReplyArrayLen(c, (long)sent);
        listIter li;
        listNode *ln;
        listRewind(server.slowlog, &li);
        for (unsigned long j = 0; j < sent && (ln = listNext(&li)) != NULL; j++)
            slowlogReplyEntry(c, (slowlogEntry *)listNodeValue(ln));
    } else {
        // A known subcommand with the wrong number of arguments, such as LEN with an extra one,
        // also ends here.
        addReplySubcommandSyntaxError(c);
    }
}
