// ACL and its subcommands.

#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/util.h"
#include "foundation/zmalloc.h"
#include "server/acl/acl.h"
#include "server/acl/acllog.h"
#include "server/acl/aclstore.h"
#include "server/commands/commands.h"
#include "server/net/client.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "server/process/server.h"

// Answers the ACL command. aclCommand matches the subcommand word and the argument count, then one
// branch does the work and writes the reply. SETUSER builds the wanted rules on a scratch user and
// copies them over the real one only when every rule was accepted, while DELUSER takes users out
// of the shared Users tree. GETUSER, LIST and USERS read that tree and turn flags, lists and rules
// into replies. LOAD, SAVE and LOG are passed on to the ACL file and ACL log code.
#define ACL_GENPASS_MAX_BITS 4096

// An empty path counts as no ACL file, the same as a NULL one.
static int hasAclFile(void) { return server.acl_filename && server.acl_filename[0] != '\0'; }

static void replyNoAclFile(client *c) {
    addReplyError(
        c, "This Keldo instance is not configured to use an ACL file. You may want to specify users via "
           "the ACL SETUSER command and then issue a CONFIG REWRITE (assuming you have a Keldo "
           "configuration file set) in order to store users in the Keldo configuration.");
}

// Sends a list of sds as an array, in list order. Lengths come from sdslen, so an element may hold
// any bytes. An empty list gives an empty array.
static void replySdsList(client *c, list *l) {
    addReplyArrayLen(c, (long)listLength(l));
    listIter li;
    listNode *ln;
    listRewind(l, &li);
    while ((ln = listNext(&li)) != NULL) {
        sds s = (sds)listNodeValue(ln);
        addReplyBulkCBuffer(c, s, sdslen(s));
    }
}

// ACL SETUSER <name> [<rule> ...]
static void aclSetUser(client *c) {
    // Rules hold passwords: none of them may be shown anywhere.
    for (int j = 2; j < c->argc; j++) redactClientCommandArgument(c, j);
    // The name is tested before any user is created. LIST writes a user as words separated by
    // spaces, so a name with a space in it could not be told from the rules that follow.
    sds username = (sds)c->argv[2]->ptr;
    if (ACLStringHasSpaces(username, sdslen(username))) {
        addReplyError(c, "Usernames can't contain spaces or null characters");
        return;
    }

    // The rules go to a scratch copy first: a failing rule changes nothing.
    user *u = ACLGetUserByName(username, sdslen(username));
    // For an existing user the scratch copy starts from the current rules, so the given rules add
    // to them rather than replace them. For a new name it stays as ACLCreateUnlinkedUser made it.
    // Each way out of this function must free it.
    user *tempu = ACLCreateUnlinkedUser();
    if (u) ACLCopyUser(tempu, u);
    for (int j = 3; j < c->argc; j++) {
        sds rule = (sds)c->argv[j]->ptr;
        if (ACLSetUser(tempu, rule, (ssize_t)sdslen(rule)) != C_OK) {
            // The text is chosen by errno, so it is fetched right after the failure, before
            // replying or freeing can change errno.
            const char *errmsg = ACLSetUserStringError();
            addReplyErrorFormat(c, "Error in ACL SETUSER modifier '%s': %s", rule, errmsg);
            ACLFreeUser(tempu);
            return;
        }
    }

    // Subscribers that lose their channels are closed.
    if (u && !(tempu->flags & USER_FLAG_ALLCHANNELS)) ACLKillPubsubClientsIfNeeded(u, tempu->channels);
    // The user is created only now, after all rules passed, so a failed SETUSER leaves no
    // half-made user behind. Creation returns NULL only for a name that exists, and the lookup
    // above found none.
    if (!u) u = ACLCreateUser(username, sdslen(username));
    serverAssert(u != NULL);
    // The rules are copied into the existing struct instead of swapping in the scratch one.
    // Clients hold pointers to the user, and these stay valid and see the new rules at once. The
    // subscriber check has to come before this line, as it compares the old channels with the
    // coming ones.
    ACLCopyUser(u, tempu);
    ACLFreeUser(tempu);
    addReply(c, shared.ok);
}

// ACL DELUSER <name> [<name> ...]
static void aclDelUser(client *c) {
    // All names are checked before the first one is deleted, so a list with "default" in it
    // removes nobody. The match is on exactly 7 bytes and is case-sensitive. The default user must
    // stay because clients may point to it for the whole process.
    for (int j = 2; j < c->argc; j++) {
        sds name = (sds)c->argv[j]->ptr;
        if (sdslen(name) == 7 && !memcmp(name, "default", 7)) {
            addReplyError(c, "The 'default' user cannot be removed");
            return;
        }
    }
    int deleted = 0;
    for (int j = 2; j < c->argc; j++) {
        sds name = (sds)c->argv[j]->ptr;
        user *u;
        // Unknown names are skipped without an error and do not count. A name given twice is found
        // only the first time: DELUSER bob bob replies 1. The user leaves the tree before it is
        // freed, so no lookup can return it while its clients are being closed.
        if (raxRemove(Users, (unsigned char *)name, sdslen(name), (void **)&u)) {
            ACLFreeUserAndKillClients(u);
            deleted++;
        }
    }
    addReplyLongLong(c, deleted);
}

// ACL GETUSER <name>
static void aclGetUser(client *c) {
    sds name = (sds)c->argv[2]->ptr;
    user *u = ACLGetUserByName(name, sdslen(name));
    // An unknown user gets a null reply, not an error.
    if (u == NULL) {
        addReplyNull(c);
        return;
    }
    // Five pairs follow: flags, passwords, commands, keys and channels. This number must change
    // together with the fields below.
    addReplyMapLen(c, 5);

    addReplyBulkCString(c, "flags");
    // The number of flags is known only after the table has been walked, so the length is held
    // open here and filled in by setDeferredSetLen. Nothing else may write this length.
    void *deflen = addReplyDeferredLen(c);
    long numflags = 0;
    for (int j = 0; j < ACLUserFlagsCount; j++) {
        if (u->flags & ACLUserFlags[j].flag) {
            addReplyBulkCString(c, ACLUserFlags[j].name);
            numflags++;
        }
    }
    setDeferredSetLen(c, deflen, numflags);

    addReplyBulkCString(c, "passwords");
    // These are the stored hex digests, not the cleartext passwords.
    replySdsList(c, u->passwords);

    addReplyBulkCString(c, "commands");
    sds rules = ACLDescribeUserCommandRules(u);
    addReplyBulkSds(c, rules);

    addReplyBulkCString(c, "keys");
    // With the all-keys flag set, the reply is the single pattern "*" and the pattern list is not
    // consulted. Channels are handled the same way below.
    if (u->flags & USER_FLAG_ALLKEYS) {
        addReplyArrayLen(c, 1);
        addReplyBulkCBuffer(c, "*", 1);
    } else {
        replySdsList(c, u->patterns);
    }

    addReplyBulkCString(c, "channels");
    if (u->flags & USER_FLAG_ALLCHANNELS) {
        addReplyArrayLen(c, 1);
        addReplyBulkCBuffer(c, "*", 1);
    } else {
        replySdsList(c, u->channels);
    }
}

// ACL LIST and ACL USERS: every user in name order.
static void aclListUsers(client *c, int justnames) {
    // The length is sent before the walk, so each user must produce exactly one element and the
    // tree must not change until the iterator stops.
    addReplyArrayLen(c, (long)raxSize(Users));
    raxIterator ri;
    raxStart(&ri, Users);
    // "^" seeks the smallest key. The radix tree yields keys in byte order, which gives the order
    // by name.
    raxSeek(&ri, "^", NULL, 0);
    while (raxNext(&ri)) {
        user *u = (user *)ri.data;
        if (justnames) {
            addReplyBulkCBuffer(c, ri.key, ri.key_len);
        } else {
            // Each line has the form of a user directive: the word "user", the name, then the
            // rules.
            sds config = sdsnew("user ");
            config = sdscatsds(config, u->name);
            config = sdscatlen(config, " ", 1);
            sds descr = ACLDescribeUser(u);
            config = sdscatsds(config, descr);
            sdsfree(descr);
            addReplyBulkSds(c, config);
        }
    }
    raxStop(&ri);
}

// ACL CAT [<category>]
static void aclCat(client *c) {
    if (c->argc == 2) {
        // Without a category the table itself is the answer, in table order.
        addReplyArrayLen(c, ACLCommandCategoriesCount);
        for (int j = 0; j < ACLCommandCategoriesCount; j++)
            addReplyBulkCString(c, ACLCommandCategories[j].name);
        return;
    }
    const char *name = (const char *)c->argv[2]->ptr;
    uint64_t cflag = ACLGetCommandCategoryFlagByName(name);
    // Zero means the name matched no category, since each category is a non-zero bit.
    if (cflag == 0) {
        addReplyErrorFormat(c, "Unknown category '%s'", name);
        return;
    }
    void *dl = addReplyDeferredLen(c);
    long arraylen = 0;
    // Walks the commands under their original names, so renaming a command does not change the
    // listing. Order follows the hash table and is not sorted.
    dictIterator *di = dictGetIterator(server.orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        struct keldoCommand *cmd = (struct keldoCommand *)dictGetVal(de);
        // Commands added by modules are left out whatever category bits they carry.
        if (cmd->flags & CMD_MODULE) continue;
        if (cmd->flags & cflag) {
            addReplyBulkCString(c, cmd->name);
            arraylen++;
        }
    }
    dictReleaseIterator(di);
    setDeferredArrayLen(c, dl, arraylen);
}

// ACL GENPASS [<bits>]
static void aclGenPass(client *c) {
    long bits = 256;
    // The helper has already sent its error when it fails, so nothing more may be replied here.
    if (c->argc == 3 && getLongFromObjectOrReply(c, c->argv[2], &bits, NULL) != C_OK) return;
    // The upper bound also protects the fixed buffer below, so it must be tested before the buffer
    // is filled.
    if (bits <= 0 || bits > ACL_GENPASS_MAX_BITS) {
        addReplyErrorFormat(c,
                            "ACL GENPASS argument must be the number of bits for the output password, a "
                            "positive number up to %d",
                            ACL_GENPASS_MAX_BITS);
        return;
    }
    char pass[ACL_GENPASS_MAX_BITS / 4 + 1];
    // One hex digit carries 4 bits, and a partial digit is rounded up: 256 bits give 259 / 4 = 64
    // characters, 5 bits give 2, and the maximum of 4096 gives 1024, which fits the 1025-byte
    // buffer. The text is sent by length and needs no terminator.
    long chars = (bits + 3) / 4;
    getRandomHexChars(pass, (size_t)chars);
    addReplyBulkCBuffer(c, pass, (size_t)chars);
}

// Reads argv[1] without looking at argc, so the caller must supply a subcommand. Argument counts
// are part of the conditions: a known word with the wrong count falls through to the syntax error
// at the end. Subcommand words match in any case.
void aclCommand(client *c) {
    const char *sub = (const char *)c->argv[1]->ptr;
    if (!strcasecmp(sub, "setuser") && c->argc >= 3) {
        aclSetUser(c);
    } else if (!strcasecmp(sub, "deluser") && c->argc >= 3) {
        aclDelUser(c);
    } else if (!strcasecmp(sub, "getuser") && c->argc == 3) {
        aclGetUser(c);
    } else if ((!strcasecmp(sub, "list") || !strcasecmp(sub, "users")) && c->argc == 2) {
        // LIST and USERS share one walk; the flag picks bare names over full descriptions.
        aclListUsers(c, !strcasecmp(sub, "users"));
    } else if (!strcasecmp(sub, "whoami") && c->argc == 2) {
        // A client without a user gets a null reply.
        if (c->user != NULL)
            addReplyBulkCBuffer(c, c->user->name, sdslen(c->user->name));
        else
            addReplyNull(c);
    } else if (!hasAclFile() && (!strcasecmp(sub, "load") || !strcasecmp(sub, "save"))) {
        replyNoAclFile(c);
    } else if (!strcasecmp(sub, "load") && c->argc == 2) {
        // NULL means success; otherwise the returned text is the error reply.
        sds errors = ACLLoadFromFile(server.acl_filename);
        if (errors == NULL)
            addReply(c, shared.ok);
        else
            addReplyErrorSds(c, errors);
    } else if (!strcasecmp(sub, "save") && c->argc == 2) {
        if (ACLSaveToFile(server.acl_filename) != C_OK)
            addReplyError(c,
                          "There was an error trying to save the ACLs. Please check the server logs for more "
                          "information");
        else
            addReply(c, shared.ok);
    } else if (!strcasecmp(sub, "cat") && (c->argc == 2 || c->argc == 3)) {
        aclCat(c);
    } else if (!strcasecmp(sub, "genpass") && (c->argc == 2 || c->argc == 3)) {
        aclGenPass(c);
    } else if (!strcasecmp(sub, "log") && (c->argc == 2 || c->argc == 3)) {
        ACLLogCommand(c);
    } else if (!strcasecmp(sub, "help") && c->argc == 2) {
        // The NULL at the end marks where the list stops, since no count is passed.
        const char *help[] = {
            "CAT [<category>]",
            "    List all commands that belong to <category>, or all command categories",
            "    when no category is specified.",
            "DELUSER <username> [<username> ...]",
            "    Delete a list of users.",
            "GETUSER <username>",
            "    Get the user's details.",
            "GENPASS [<bits>]",
            "    Generate a secure 256-bit user password. The optional `bits` argument can",
            "    be used to specify a different size.",
            "LIST",
            "    Show users details in config file format.",
            "LOAD",
            "    Reload users from the ACL file.",
            "LOG [<count> | RESET]",
            "    Show the ACL log entries.",
            "SAVE",
            "    Save the current config to the ACL file.",
            "SETUSER <username> <attribute> [<attribute> ...]",
            "    Create or modify a user with the specified attributes.",
            "USERS",
            "    List all the registered usernames.",
            "WHOAMI",
            "    Return the current connection username.",
            NULL,
        };
        addReplyHelp(c, help);
    } else {
        addReplySubcommandSyntaxError(c);
    }
}
