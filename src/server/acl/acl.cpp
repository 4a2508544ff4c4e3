// ACL users, the rule language that builds them, and the permission checks
// of commands, keys and channels.

#include "server/acl/acl.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/hashing/sha256.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "server/net/client.h"
#include "server/commands/commands.h"
#include "server/commands/getkeys.h"
#include "server/net/networking.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/process/server.h"
#include "server/objects/sharedobjects.h"

rax *Users = NULL;
user *DefaultUser = NULL;

// Command name (lower case) -> id; ids are handed out in order of request.
static rax *commandId = NULL;
static unsigned long nextid = 0;

// ---------------------------------------------------------------------------
// Tables.

// Categories in table order.
const ACLNamedFlag ACLCommandCategories[] = {
    {"keyspace", CMD_CATEGORY_KEYSPACE},
    {"read", CMD_CATEGORY_READ},
    {"write", CMD_CATEGORY_WRITE},
    {"set", CMD_CATEGORY_SET},
    {"sortedset", CMD_CATEGORY_SORTEDSET},
    {"list", CMD_CATEGORY_LIST},
    {"hash", CMD_CATEGORY_HASH},
    {"string", CMD_CATEGORY_STRING},
    {"bitmap", CMD_CATEGORY_BITMAP},
    {"hyperloglog", CMD_CATEGORY_HYPERLOGLOG},
    {"geo", CMD_CATEGORY_GEO},
    {"stream", CMD_CATEGORY_STREAM},
    {"pubsub", CMD_CATEGORY_PUBSUB},
    {"admin", CMD_CATEGORY_ADMIN},
    {"fast", CMD_CATEGORY_FAST},
    {"slow", CMD_CATEGORY_SLOW},
    {"blocking", CMD_CATEGORY_BLOCKING},
    {"dangerous", CMD_CATEGORY_DANGEROUS},
    {"connection", CMD_CATEGORY_CONNECTION},
    {"transaction", CMD_CATEGORY_TRANSACTION},
    {"scripting", CMD_CATEGORY_SCRIPTING},
};
const int ACLCommandCategoriesCount = (int)(sizeof(ACLCommandCategories) / sizeof(ACLCommandCategories[0]));
#define ACL_CATEGORY_COUNT ACLCommandCategoriesCount

// User flags in the order descriptions print them.
const ACLNamedFlag ACLUserFlags[] = {
    {"on", USER_FLAG_ENABLED},
    {"off", USER_FLAG_DISABLED},
    {"allkeys", USER_FLAG_ALLKEYS},
    {"allchannels", USER_FLAG_ALLCHANNELS},
    {"allcommands", USER_FLAG_ALLCOMMANDS},
    {"nopass", USER_FLAG_NOPASS},
    {"skip-sanitize-payload", USER_FLAG_SANITIZE_PAYLOAD_SKIP},
    {"sanitize-payload", USER_FLAG_SANITIZE_PAYLOAD},
};
const int ACLUserFlagsCount = (int)(sizeof(ACLUserFlags) / sizeof(ACLUserFlags[0]));

uint64_t ACLGetCommandCategoryFlagByName(const char *name) {
    for (const ACLNamedFlag &cat : ACLCommandCategories)
        if (!strcasecmp(name, cat.name)) return cat.flag;
    return 0;
}

void addReplyCommandCategories(client *c, struct keldoCommand *cmd) {
    int count = 0;
    for (const ACLNamedFlag &cat : ACLCommandCategories)
        if (cmd->flags & cat.flag) count++;
    addReplySetLen(c, count);
    for (const ACLNamedFlag &cat : ACLCommandCategories) {
        if (cmd->flags & cat.flag) addReplyStatusFormat(c, "@%s", cat.name);
    }
}

// ---------------------------------------------------------------------------
// Small helpers.

static void *listDupSds(void *p) { return sdsdup((sds)p); }
static void listFreeSds(void *p) { sdsfree((sds)p); }
static int listMatchSds(void *a, void *b) { return sdscmp((sds)a, (sds)b) == 0; }

static list *newSdsList(void) {
    list *l = listCreate();
    l->dup = listDupSds;
    l->free = listFreeSds;
    l->match = listMatchSds;
    return l;
}

int ACLStringHasSpaces(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++)
        if (isspace((unsigned char)s[i]) || s[i] == 0) return 1;
    return 0;
}

int ACLTimeIndependentCompare(const char *a, const char *b) {
    char bufa[512], bufb[512];
    size_t alen = strlen(a), blen = strlen(b);
    if (alen > sizeof(bufa) || blen > sizeof(bufb)) return 1;
    memset(bufa, 0, sizeof(bufa));
    memset(bufb, 0, sizeof(bufb));
    memcpy(bufa, a, alen);
    memcpy(bufb, b, blen);
    unsigned int diff = 0;
    for (size_t j = 0; j < sizeof(bufa); j++) diff |= (unsigned char)(bufa[j] ^ bufb[j]);
    diff |= (unsigned int)(alen ^ blen);
    return diff;
}

sds ACLHashPassword(unsigned char *cleartext, size_t len) {
    SHA256_CTX ctx;
    unsigned char hash[32];
    char hex[64];
    const char *cset = "0123456789abcdef";
    sha256Init(&ctx);
    sha256Update(&ctx, cleartext, len);
    sha256Final(&ctx, hash);
    for (int j = 0; j < 32; j++) {
        hex[j * 2] = cset[(hash[j] & 0xF0) >> 4];
        hex[j * 2 + 1] = cset[hash[j] & 0xF];
    }
    return sdsnewlen(hex, 64);
}

int ACLCheckPasswordHash(unsigned char *hash, int hashlen) {
    if (hashlen != 64) return -1;
    for (int i = 0; i < hashlen; i++) {
        if ((hash[i] < 'a' || hash[i] > 'f') && (hash[i] < '0' || hash[i] > '9')) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Command ids and bits.

unsigned long ACLGetCommandID(const char *cmdname) {
    if (commandId == NULL) commandId = raxNew();
    sds lowername = sdsnew(cmdname);
    sdstolower(lowername);
    void *id = raxFind(commandId, (unsigned char *)lowername, sdslen(lowername));
    if (id != raxNotFound) {
        sdsfree(lowername);
        return (unsigned long)(uintptr_t)id;
    }
    raxInsert(commandId, (unsigned char *)lowername, sdslen(lowername), (void *)(uintptr_t)nextid, NULL);
    sdsfree(lowername);
    unsigned long thisid = nextid;
    nextid++;
    // 1023 is the "future commands" bit and is never an id.
    if (nextid == USER_COMMAND_BITS_COUNT - 1) nextid++;
    return thisid;
}

void ACLClearCommandID(void) {
    if (commandId) raxFree(commandId);
    commandId = NULL;
    nextid = 0;
}

static int ACLGetCommandBitCoordinates(uint64_t id, uint64_t *word, uint64_t *bit) {
    if (id >= USER_COMMAND_BITS_COUNT) return C_ERR;
    *word = id / 64;
    *bit = 1ULL << (id % 64);
    return C_OK;
}

int ACLGetUserCommandBit(user *u, unsigned long id) {
    uint64_t word, bit;
    if (ACLGetCommandBitCoordinates(id, &word, &bit) == C_ERR) return 0;
    return (u->allowed_commands[word] & bit) != 0;
}

int ACLUserCanExecuteFutureCommands(user *u) { return ACLGetUserCommandBit(u, USER_COMMAND_BITS_COUNT - 1); }

void ACLSetUserCommandBit(user *u, unsigned long id, int value) {
    uint64_t word, bit;
    if (ACLGetCommandBitCoordinates(id, &word, &bit) == C_ERR) return;
    if (value) {
        u->allowed_commands[word] |= bit;
    } else {
        u->allowed_commands[word] &= ~bit;
        u->flags &= ~USER_FLAG_ALLCOMMANDS;
    }
}

void ACLResetFirstArgsForCommand(user *u, unsigned long id) {
    if (u->allowed_subcommands && id < USER_COMMAND_BITS_COUNT && u->allowed_subcommands[id]) {
        for (int i = 0; u->allowed_subcommands[id][i]; i++) sdsfree(u->allowed_subcommands[id][i]);
        zfree(u->allowed_subcommands[id]);
        u->allowed_subcommands[id] = NULL;
    }
}

void ACLResetFirstArgs(user *u) {
    if (u->allowed_subcommands == NULL) return;
    for (int j = 0; j < USER_COMMAND_BITS_COUNT; j++) ACLResetFirstArgsForCommand(u, j);
    zfree(u->allowed_subcommands);
    u->allowed_subcommands = NULL;
}

void ACLAddAllowedFirstArg(user *u, unsigned long id, const char *sub) {
    if (id >= USER_COMMAND_BITS_COUNT) return;
    if (u->allowed_subcommands == NULL)
        u->allowed_subcommands = (sds **)zcalloc(USER_COMMAND_BITS_COUNT * sizeof(sds *));
    long items = 0;
    if (u->allowed_subcommands[id]) {
        while (u->allowed_subcommands[id][items]) {
            if (!strcasecmp(u->allowed_subcommands[id][items], sub)) return;
            items++;
        }
    }
    items++; // the new one
    u->allowed_subcommands[id] = (sds *)zrealloc(u->allowed_subcommands[id], sizeof(sds) * (items + 1));
    u->allowed_subcommands[id][items - 1] = sdsnew(sub);
    u->allowed_subcommands[id][items] = NULL;
}

// A command of the static table by the exact bytes of its name: a rule
// holding a zero byte names no command.
static struct keldoCommand *ACLLookupCommandLen(const char *name, size_t len) {
    if (!server.orig_commands) return NULL;
    sds sdsname = sdsnewlen(name, len);
    struct keldoCommand *cmd = (struct keldoCommand *)dictFetchValue(server.orig_commands, sdsname);
    sdsfree(sdsname);
    return cmd;
}

struct keldoCommand *ACLLookupCommand(const char *name) {
    return ACLLookupCommandLen(name, strlen(name));
}

int ACLSetUserCommandBitsForCategory(user *u, const char *category, int value) {
    uint64_t cflag = ACLGetCommandCategoryFlagByName(category);
    if (!cflag) return C_ERR;
    dictIterator *di = dictGetIterator(server.orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        struct keldoCommand *cmd = (struct keldoCommand *)dictGetVal(de);
        if (cmd->flags & CMD_MODULE) continue;
        if (cmd->flags & cflag) {
            ACLSetUserCommandBit(u, cmd->id, value);
            ACLResetFirstArgsForCommand(u, cmd->id);
        }
    }
    dictReleaseIterator(di);
    return C_OK;
}

void ACLCountCategoryBitsForUser(user *u, unsigned long *on, unsigned long *off, const char *category) {
    uint64_t cflag = ACLGetCommandCategoryFlagByName(category);
    *on = *off = 0;
    if (!cflag) return;
    dictIterator *di = dictGetIterator(server.orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        struct keldoCommand *cmd = (struct keldoCommand *)dictGetVal(de);
        if (cmd->flags & cflag) {
            if (ACLGetUserCommandBit(u, cmd->id))
                (*on)++;
            else
                (*off)++;
        }
    }
    dictReleaseIterator(di);
}

// ---------------------------------------------------------------------------
// Users.

// A user record that no set holds yet: the acl-pubsub-default channel flag
// and "off", nothing else.
static user *ACLNewUserRecord(const char *name, size_t namelen) {
    user *u = (user *)zmalloc(sizeof(*u));
    u->name = sdsnewlen(name, namelen);
    u->flags = USER_FLAG_DISABLED | (uint64_t)server.acl_pubsub_default;
    u->allowed_subcommands = NULL;
    u->passwords = newSdsList();
    u->patterns = newSdsList();
    u->channels = newSdsList();
    memset(u->allowed_commands, 0, sizeof(u->allowed_commands));
    return u;
}

user *ACLCreateUser(const char *name, size_t namelen) {
    if (raxFind(Users, (unsigned char *)name, namelen) != raxNotFound) return NULL;
    user *u = ACLNewUserRecord(name, namelen);
    raxInsert(Users, (unsigned char *)name, namelen, u, NULL);
    return u;
}

// The scratch user is never put into Users, so that making one (describing
// a user does) leaves iterators over the users valid.
user *ACLCreateUnlinkedUser(void) {
    char username[64];
    for (int j = 0;; j++) {
        snprintf(username, sizeof(username), "__fakeuser:%d__", j);
        if (raxFind(Users, (unsigned char *)username, strlen(username)) != raxNotFound) continue;
        return ACLNewUserRecord(username, strlen(username));
    }
}

user *ACLGetUserByName(const char *name, size_t namelen) {
    void *myuser = raxFind(Users, (unsigned char *)name, namelen);
    if (myuser == raxNotFound) return NULL;
    return (user *)myuser;
}

void ACLFreeUser(user *u) {
    sdsfree(u->name);
    listRelease(u->passwords);
    listRelease(u->patterns);
    listRelease(u->channels);
    ACLResetFirstArgs(u);
    zfree(u);
}

void ACLFreeUserAndKillClients(user *u) {
    listIter li;
    listNode *ln;
    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != NULL) {
        client *c = (client *)listNodeValue(ln);
        if (c->user == u) {
            // Clients keep working as the default user until they are gone,
            // so nothing points at the freed record meanwhile.
            c->user = DefaultUser;
            c->authenticated = 0;
            if (c == server.current_client) {
                c->flags |= CLIENT_CLOSE_AFTER_COMMAND;
            } else {
                freeClientAsync(c);
            }
        }
    }
    ACLFreeUser(u);
}

static void ACLFreeUserAndKillClientsCallback(void *u) { ACLFreeUserAndKillClients((user *)u); }

void ACLFreeUsersSet(rax *users) { raxFreeWithCallback(users, ACLFreeUserAndKillClientsCallback); }

void ACLCopyUser(user *dst, user *src) {
    listRelease(dst->passwords);
    listRelease(dst->patterns);
    listRelease(dst->channels);
    dst->passwords = listDup(src->passwords);
    dst->patterns = listDup(src->patterns);
    dst->channels = listDup(src->channels);
    memcpy(dst->allowed_commands, src->allowed_commands, sizeof(dst->allowed_commands));
    dst->flags = src->flags;
    ACLResetFirstArgs(dst);
    if (src->allowed_subcommands) {
        for (int j = 0; j < USER_COMMAND_BITS_COUNT; j++) {
            if (src->allowed_subcommands[j]) {
                for (int i = 0; src->allowed_subcommands[j][i]; i++)
                    ACLAddAllowedFirstArg(dst, j, src->allowed_subcommands[j][i]);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Rules.

static void ACLSetAllCommandBits(user *u, int value) {
    memset(u->allowed_commands, value ? 255 : 0, sizeof(u->allowed_commands));
    if (value)
        u->flags |= USER_FLAG_ALLCOMMANDS;
    else
        u->flags &= ~USER_FLAG_ALLCOMMANDS;
    ACLResetFirstArgs(u);
}

// The rule is exactly this word, ignoring case (rules may hold any bytes).
static int opIs(const char *op, size_t len, const char *word) {
    return len == strlen(word) && !strncasecmp(op, word, len);
}

// Appends s to an sds list unless an equal string is there (then frees s).
static void listAddSdsOnce(list *l, sds s) {
    if (listSearchKey(l, s) == NULL)
        listAddNodeTail(l, s);
    else
        sdsfree(s);
}

// The stored digest a password rule names: ">text" and "<text" hash the
// text, "#digest" and "!digest" take the digest as it is. NULL, with errno
// EBADMSG, for a malformed digest.
static sds ACLPasswordOfRule(const char *op, size_t len) {
    if (op[0] == '>' || op[0] == '<') return ACLHashPassword((unsigned char *)op + 1, len - 1);
    if (ACLCheckPasswordHash((unsigned char *)op + 1, (int)len - 1) == -1) {
        errno = EBADMSG;
        return NULL;
    }
    return sdsnewlen(op + 1, len - 1);
}

// "~pattern" or "&pattern": adds the pattern to the user's key or channel
// patterns; refused (errno all_errno) while the user has every key or
// channel (allflag).
static int ACLAddPatternRule(user *u, list *patterns, uint64_t allflag, int all_errno, const char *op,
                             size_t len) {
    if (u->flags & allflag) {
        errno = all_errno;
        return C_ERR;
    }
    if (ACLStringHasSpaces(op + 1, len - 1)) {
        errno = EINVAL;
        return C_ERR;
    }
    listAddSdsOnce(patterns, sdsnewlen(op + 1, len - 1));
    return C_OK;
}

int ACLSetUser(user *u, const char *op, ssize_t oplen) {
    if (oplen == -1) oplen = (ssize_t)strlen(op);
    if (oplen == 0) return C_OK;
    size_t len = (size_t)oplen;
    if (opIs(op, len, "on")) {
        u->flags |= USER_FLAG_ENABLED;
        u->flags &= ~USER_FLAG_DISABLED;
    } else if (opIs(op, len, "off")) {
        u->flags |= USER_FLAG_DISABLED;
        u->flags &= ~USER_FLAG_ENABLED;
    } else if (opIs(op, len, "skip-sanitize-payload")) {
        u->flags |= USER_FLAG_SANITIZE_PAYLOAD_SKIP;
        u->flags &= ~USER_FLAG_SANITIZE_PAYLOAD;
    } else if (opIs(op, len, "sanitize-payload")) {
        u->flags &= ~USER_FLAG_SANITIZE_PAYLOAD_SKIP;
        u->flags |= USER_FLAG_SANITIZE_PAYLOAD;
    } else if (opIs(op, len, "allkeys") || (len == 2 && !memcmp(op, "~*", 2))) {
        u->flags |= USER_FLAG_ALLKEYS;
        listEmpty(u->patterns);
    } else if (opIs(op, len, "resetkeys")) {
        u->flags &= ~USER_FLAG_ALLKEYS;
        listEmpty(u->patterns);
    } else if (opIs(op, len, "allchannels") || (len == 2 && !memcmp(op, "&*", 2))) {
        u->flags |= USER_FLAG_ALLCHANNELS;
        listEmpty(u->channels);
    } else if (opIs(op, len, "resetchannels")) {
        u->flags &= ~USER_FLAG_ALLCHANNELS;
        listEmpty(u->channels);
    } else if (opIs(op, len, "allcommands") || opIs(op, len, "+@all")) {
        ACLSetAllCommandBits(u, 1);
    } else if (opIs(op, len, "nocommands") || opIs(op, len, "-@all")) {
        ACLSetAllCommandBits(u, 0);
    } else if (opIs(op, len, "nopass")) {
        u->flags |= USER_FLAG_NOPASS;
        listEmpty(u->passwords);
    } else if (opIs(op, len, "resetpass")) {
        u->flags &= ~USER_FLAG_NOPASS;
        listEmpty(u->passwords);
    } else if (op[0] == '>' || op[0] == '#') {
        sds newpass = ACLPasswordOfRule(op, len);
        if (newpass == NULL) return C_ERR;
        listAddSdsOnce(u->passwords, newpass);
        u->flags &= ~USER_FLAG_NOPASS;
    } else if (op[0] == '<' || op[0] == '!') {
        sds delpass = ACLPasswordOfRule(op, len);
        if (delpass == NULL) return C_ERR;
        listNode *ln = listSearchKey(u->passwords, delpass);
        sdsfree(delpass);
        if (ln) {
            listDelNode(u->passwords, ln);
        } else {
            errno = ENODEV;
            return C_ERR;
        }
    } else if (op[0] == '~') {
        return ACLAddPatternRule(u, u->patterns, USER_FLAG_ALLKEYS, EEXIST, op, len);
    } else if (op[0] == '&') {
        return ACLAddPatternRule(u, u->channels, USER_FLAG_ALLCHANNELS, EISDIR, op, len);
    } else if ((op[0] == '+' || op[0] == '-') && (len < 2 || op[1] != '@')) {
        // +command|first-arg: both parts are measured from the bar the rule
        // holds, whatever bytes come before it. A removal has no first-arg
        // form: "-command|arg" names no command.
        const char *bar = op[0] == '+' ? (const char *)memchr(op, '|', len) : NULL;
        struct keldoCommand *cmd = ACLLookupCommandLen(op + 1, bar ? (size_t)(bar - op - 1) : len - 1);
        if (cmd == NULL) {
            errno = ENOENT;
            return C_ERR;
        }
        if (bar == NULL) {
            ACLSetUserCommandBit(u, cmd->id, op[0] == '+');
            ACLResetFirstArgsForCommand(u, cmd->id);
        } else {
            const char *sub = bar + 1;
            size_t sublen = len - (size_t)(sub - op);
            if (sublen == 0 || ACLStringHasSpaces(sub, sublen)) {
                errno = EINVAL;
                return C_ERR;
            }
            // With the whole command allowed a first argument adds nothing.
            if (!ACLGetUserCommandBit(u, cmd->id)) {
                sds first = sdsnewlen(sub, sublen);
                ACLAddAllowedFirstArg(u, cmd->id, first);
                sdsfree(first);
            }
        }
    } else if ((op[0] == '+' || op[0] == '-') && len >= 2 && op[1] == '@') {
        int bitval = op[0] == '+' ? 1 : 0;
        // Category names are C strings: one with a zero byte is unknown.
        sds category = sdsnewlen(op + 2, len - 2);
        int retval =
            memchr(op + 2, 0, len - 2) ? C_ERR : ACLSetUserCommandBitsForCategory(u, category, bitval);
        sdsfree(category);
        if (retval == C_ERR) {
            errno = ENOENT;
            return C_ERR;
        }
    } else if (opIs(op, len, "reset")) {
        serverAssert(ACLSetUser(u, "resetpass", -1) == C_OK);
        serverAssert(ACLSetUser(u, "resetkeys", -1) == C_OK);
        serverAssert(ACLSetUser(u, "resetchannels", -1) == C_OK);
        if (server.acl_pubsub_default & USER_FLAG_ALLCHANNELS)
            serverAssert(ACLSetUser(u, "allchannels", -1) == C_OK);
        serverAssert(ACLSetUser(u, "off", -1) == C_OK);
        serverAssert(ACLSetUser(u, "sanitize-payload", -1) == C_OK);
        serverAssert(ACLSetUser(u, "-@all", -1) == C_OK);
    } else {
        errno = EINVAL;
        return C_ERR;
    }
    return C_OK;
}

void ACLResetUserForLoading(user *u) {
    serverAssert(ACLSetUser(u, "reset", -1) == C_OK);
    u->flags &= ~(uint64_t)(USER_FLAG_SANITIZE_PAYLOAD | USER_FLAG_SANITIZE_PAYLOAD_SKIP);
}

const char *ACLSetUserStringError(void) {
    const char *errmsg = "Wrong format";
    if (errno == ENOENT)
        errmsg = "Unknown command or category name in ACL";
    else if (errno == EINVAL)
        errmsg = "Syntax error";
    else if (errno == EEXIST)
        errmsg =
            "Adding a pattern after the * pattern (or the 'allkeys' flag) is not valid and does not have any "
            "effect. Try 'resetkeys' to start with an empty list of patterns";
    else if (errno == EISDIR)
        errmsg =
            "Adding a pattern after the * pattern (or the 'allchannels' flag) is not valid and does not have "
            "any effect. Try 'resetchannels' to start with an empty list of channels";
    else if (errno == ENODEV)
        errmsg = "The password you are trying to remove from the user does not exist";
    else if (errno == EBADMSG)
        errmsg = "The password hash must be exactly 64 characters and contain only lowercase hexadecimal "
                 "characters";
    return errmsg;
}

static user *ACLCreateDefaultUser(void) {
    user *newuser = ACLCreateUser("default", 7);
    ACLSetUser(newuser, "+@all", -1);
    ACLSetUser(newuser, "~*", -1);
    ACLSetUser(newuser, "&*", -1);
    ACLSetUser(newuser, "on", -1);
    ACLSetUser(newuser, "nopass", -1);
    return newuser;
}

void ACLInit(void) {
    Users = raxNew();
    DefaultUser = ACLCreateDefaultUser();
}

void ACLUpdateDefaultUserPassword(sds password) {
    ACLSetUser(DefaultUser, "resetpass", -1);
    if (password) {
        sds aclop = sdscatlen(sdsnew(">"), password, sdslen(password));
        ACLSetUser(DefaultUser, aclop, (ssize_t)sdslen(aclop));
        sdsfree(aclop);
    } else {
        ACLSetUser(DefaultUser, "nopass", -1);
    }
}

// ---------------------------------------------------------------------------
// Authentication.

int ACLCheckUserCredentials(robj *username, robj *password) {
    user *u = ACLGetUserByName((const char *)username->ptr, sdslen((sds)username->ptr));
    if (u == NULL) {
        errno = ENOENT;
        return C_ERR;
    }
    if (u->flags & USER_FLAG_DISABLED) {
        errno = EINVAL;
        return C_ERR;
    }
    if (u->flags & USER_FLAG_NOPASS) return C_OK;

    sds hashed = ACLHashPassword((unsigned char *)password->ptr, sdslen((sds)password->ptr));
    listIter li;
    listNode *ln;
    listRewind(u->passwords, &li);
    while ((ln = listNext(&li))) {
        sds thispass = (sds)listNodeValue(ln);
        if (!ACLTimeIndependentCompare(hashed, thispass)) {
            sdsfree(hashed);
            return C_OK;
        }
    }
    sdsfree(hashed);
    errno = EINVAL;
    return C_ERR;
}

int ACLAuthenticateUser(client *c, robj *username, robj *password) {
    if (ACLCheckUserCredentials(username, password) == C_OK) {
        c->authenticated = 1;
        c->user = ACLGetUserByName((const char *)username->ptr, sdslen((sds)username->ptr));
        moduleNotifyUserChanged(c);
        return C_OK;
    }
    addACLLogEntry(c, ACL_DENIED_AUTH, 0, (sds)username->ptr);
    return C_ERR;
}

// AUTH [username] password
void authCommand(client *c) {
    // No argument may show up in the slow log, MONITOR or a crash report,
    // whatever the reply: with a wrong count the password may be anywhere.
    for (int j = 1; j < c->argc; j++) redactClientCommandArgument(c, j);
    if (c->argc > 3) {
        addReplyErrorObject(c, shared.syntaxerr);
        return;
    }
    robj *username, *password;
    if (c->argc == 2) {
        if (DefaultUser->flags & USER_FLAG_NOPASS) {
            addReplyError(c,
                          "AUTH <password> called without any password configured for the default user. Are "
                          "you sure your configuration is correct?");
            return;
        }
        username = shared.default_;
        password = c->argv[1];
    } else {
        username = c->argv[1];
        password = c->argv[2];
    }
    if (ACLAuthenticateUser(c, username, password) == C_OK) {
        addReply(c, shared.ok);
    } else {
        addReplyError(c, "-WRONGPASS invalid username-password pair or user is disabled.");
    }
}

// ---------------------------------------------------------------------------
// Checks.

int ACLUserCheckKeyPerm(user *u, const char *key, size_t keylen) {
    if (u == NULL || (u->flags & USER_FLAG_ALLKEYS)) return ACL_OK;
    listIter li;
    listNode *ln;
    listRewind(u->patterns, &li);
    while ((ln = listNext(&li))) {
        sds pattern = (sds)listNodeValue(ln);
        if (stringmatchlen(pattern, (int)sdslen(pattern), key, (int)keylen, 0)) return ACL_OK;
    }
    return ACL_DENIED_KEY;
}

int ACLCheckCommandPerm(client *c, int *keyidxptr) {
    user *u = c->user;
    uint64_t id = c->cmd->id;

    // Internal clients run anything.
    if (u == NULL) return ACL_OK;

    if (!(u->flags & USER_FLAG_ALLCOMMANDS) && !(c->cmd->flags & CMD_NO_AUTH)) {
        if (ACLGetUserCommandBit(u, id) == 0) {
            // A clear bit may still allow the call by its first argument.
            if (c->argc < 2 || u->allowed_subcommands == NULL || id >= USER_COMMAND_BITS_COUNT ||
                u->allowed_subcommands[id] == NULL)
                return ACL_DENIED_CMD;
            robj *first = c->argv[1];
            if (first->encoding != OBJ_ENCODING_RAW && first->encoding != OBJ_ENCODING_EMBSTR)
                return ACL_DENIED_CMD;
            // The whole argument must match: "get\0x" is not "get".
            size_t firstlen = sdslen((sds)first->ptr);
            long subid = 0;
            while (1) {
                sds allowed = u->allowed_subcommands[id][subid];
                if (allowed == NULL) return ACL_DENIED_CMD;
                if (sdslen(allowed) == firstlen && !strncasecmp((const char *)first->ptr, allowed, firstlen))
                    break;
                subid++;
            }
        }
    }

    if (!(u->flags & USER_FLAG_ALLKEYS) && (c->cmd->getkeys_proc || c->cmd->firstkey)) {
        keysResult result = GETKEYS_RESULT_INIT;
        int numkeys = getKeysFromCommand(c->cmd, c->argv, c->argc, &result);
        int *keyidx = result.keys;
        for (int j = 0; j < numkeys; j++) {
            robj *keyobj = c->argv[keyidx[j]];
            char llbuf[32];
            const char *key;
            size_t keylen;
            if (keyobj->encoding == OBJ_ENCODING_INT) {
                keylen = (size_t)ll2string(llbuf, sizeof(llbuf), (long long)(intptr_t)keyobj->ptr);
                key = llbuf;
            } else {
                key = (const char *)keyobj->ptr;
                keylen = sdslen((sds)keyobj->ptr);
            }
            if (ACLUserCheckKeyPerm(u, key, keylen) != ACL_OK) {
                if (keyidxptr) *keyidxptr = keyidx[j];
                getKeysFreeResult(&result);
                return ACL_DENIED_KEY;
            }
        }
        getKeysFreeResult(&result);
    }
    return ACL_OK;
}

int ACLCheckPubsubChannelPerm(sds channel, list *allowed, int literal) {
    listIter li;
    listNode *ln;
    size_t clen = sdslen(channel);
    listRewind(allowed, &li);
    while ((ln = listNext(&li))) {
        sds pattern = (sds)listNodeValue(ln);
        size_t plen = sdslen(pattern);
        if (literal) {
            if (plen == clen && !memcmp(pattern, channel, plen)) return ACL_OK;
        } else if (stringmatchlen(pattern, (int)plen, channel, (int)clen, 0)) {
            return ACL_OK;
        }
    }
    return ACL_DENIED_CHANNEL;
}

int ACLCheckPubsubPerm(client *c, int idx, int count, int literal, int *idxptr) {
    user *u = c->user;
    if (u == NULL || (u->flags & USER_FLAG_ALLCHANNELS)) return ACL_OK;
    for (int j = idx; j < idx + count; j++) {
        // A channel given as an integer object is checked by its text.
        robj *ch = getDecodedObject(c->argv[j]);
        int allowed = ACLCheckPubsubChannelPerm((sds)ch->ptr, u->channels, literal) == ACL_OK;
        decrRefCount(ch);
        if (!allowed) {
            if (idxptr) *idxptr = j;
            return ACL_DENIED_CHANNEL;
        }
    }
    return ACL_OK;
}

int ACLCheckAllPerm(client *c, int *idxptr) {
    // A user allowed every command, key and channel passes every check
    // below; so does an internal client.
    const int all = USER_FLAG_ALLCOMMANDS | USER_FLAG_ALLKEYS | USER_FLAG_ALLCHANNELS;
    if (c->user == NULL || (c->user->flags & all) == all) return ACL_OK;
    int acl_retval = ACLCheckCommandPerm(c, idxptr);
    if (acl_retval != ACL_OK) return acl_retval;
    keldoCommandProc *proc = c->cmd->proc;
    if (proc == publishCommand)
        acl_retval = ACLCheckPubsubPerm(c, 1, 1, 0, idxptr);
    else if (proc == subscribeCommand)
        acl_retval = ACLCheckPubsubPerm(c, 1, c->argc - 1, 0, idxptr);
    else if (proc == psubscribeCommand)
        acl_retval = ACLCheckPubsubPerm(c, 1, c->argc - 1, 1, idxptr);
    return acl_retval;
}

void ACLKillPubsubClientsIfNeeded(user *u, list *upcoming) {
    listIter li, lpi;
    listNode *ln, *lpn;
    int kill = 0;

    // Nothing to do when every current pattern stays allowed literally.
    if (!(u->flags & USER_FLAG_ALLCHANNELS)) {
        kill = 0;
        listRewind(u->channels, &li);
        while ((ln = listNext(&li))) {
            sds pattern = (sds)listNodeValue(ln);
            if (ACLCheckPubsubChannelPerm(pattern, upcoming, 1) != ACL_OK) {
                kill = 1;
                break;
            }
        }
        if (!kill) return;
    }

    listRewind(server.clients, &li);
    while ((ln = listNext(&li)) != NULL) {
        client *c = (client *)listNodeValue(ln);
        kill = 0;
        if (c->user != u || getClientType(c) != CLIENT_TYPE_PUBSUB) continue;
        if (c->pubsub_patterns) {
            listRewind(c->pubsub_patterns, &lpi);
            while (!kill && (lpn = listNext(&lpi)) != NULL) {
                robj *o = (robj *)listNodeValue(lpn);
                kill = ACLCheckPubsubChannelPerm((sds)o->ptr, upcoming, 1) != ACL_OK;
            }
        }
        if (!kill && c->pubsub_channels) {
            dictIterator *di = dictGetIterator(c->pubsub_channels);
            dictEntry *de;
            while (!kill && (de = dictNext(di)) != NULL) {
                robj *o = (robj *)dictGetKey(de);
                kill = ACLCheckPubsubChannelPerm((sds)o->ptr, upcoming, 0) != ACL_OK;
            }
            dictReleaseIterator(di);
        }
        if (!kill) continue;
        // The client running the ACL change still gets its reply; it is
        // closed once its command is done.
        if (c == server.current_client)
            c->flags |= CLIENT_CLOSE_AFTER_COMMAND;
        else
            freeClient(c);
    }
}

// ---------------------------------------------------------------------------
// Descriptions.

// The rule text for one command: "+name " or "-name " where the user's bit
// differs from the fake user's (which then follows it), and "+name|arg " for
// each allowed first argument of a command the user lacks.
static sds ACLDescribeCommandBit(sds rules, user *u, user *fakeuser, struct keldoCommand *cmd) {
    int userbit = ACLGetUserCommandBit(u, cmd->id);
    if (userbit != ACLGetUserCommandBit(fakeuser, cmd->id)) {
        rules = sdscatlen(rules, userbit ? "+" : "-", 1);
        rules = sdscat(rules, cmd->name);
        rules = sdscatlen(rules, " ", 1);
        ACLSetUserCommandBit(fakeuser, cmd->id, userbit);
    }
    if (!userbit && u->allowed_subcommands && cmd->id < USER_COMMAND_BITS_COUNT &&
        u->allowed_subcommands[cmd->id]) {
        for (int i = 0; u->allowed_subcommands[cmd->id][i]; i++) {
            rules = sdscatlen(rules, "+", 1);
            rules = sdscat(rules, cmd->name);
            rules = sdscatlen(rules, "|", 1);
            rules = sdscatsds(rules, u->allowed_subcommands[cmd->id][i]);
            rules = sdscatlen(rules, " ", 1);
        }
    }
    return rules;
}

sds ACLDescribeUserCommandRules(user *u) {
    sds rules = sdsempty();
    int additive;
    user *fakeuser = ACLCreateUnlinkedUser();
    user *remaining = ACLCreateUnlinkedUser();
    memcpy(remaining->allowed_commands, u->allowed_commands, sizeof(u->allowed_commands));

    if (ACLUserCanExecuteFutureCommands(u)) {
        additive = 0;
        rules = sdscat(rules, "+@all ");
        ACLSetUser(fakeuser, "+@all", -1);
    } else {
        additive = 1;
        rules = sdscat(rules, "-@all ");
        ACLSetUser(fakeuser, "-@all", -1);
    }

    int used[ACL_CATEGORY_COUNT] = {0};
    while (1) {
        int best = -1;
        unsigned long mindiff = ULONG_MAX, maxsame = 0;
        for (int j = 0; j < ACL_CATEGORY_COUNT; j++) {
            if (used[j]) continue;
            unsigned long on, off, diff, same;
            ACLCountCategoryBitsForUser(remaining, &on, &off, ACLCommandCategories[j].name);
            if (additive) {
                same = on;
                diff = off;
            } else {
                same = off;
                diff = on;
            }
            if (same <= diff) continue;
            if (diff < mindiff || (diff == mindiff && same > maxsame)) {
                best = j;
                mindiff = diff;
                maxsame = same;
            }
        }
        if (best == -1) break;
        sds op = sdsnew(additive ? "+@" : "-@");
        op = sdscat(op, ACLCommandCategories[best].name);
        ACLSetUser(fakeuser, op, -1);
        sds invop = sdsnew(additive ? "-@" : "+@");
        invop = sdscat(invop, ACLCommandCategories[best].name);
        ACLSetUser(remaining, invop, -1);
        sdsfree(invop);
        rules = sdscatsds(rules, op);
        rules = sdscatlen(rules, " ", 1);
        sdsfree(op);
        used[best] = 1;
    }

    // Single commands: the static rows in table order, then the commands
    // that joined the table later (modules).
    for (int j = 0; j < KELDO_COMMAND_COUNT; j++) {
        struct keldoCommand *cmd = ACLLookupCommand(keldoCommandTable[j].name);
        if (cmd == &keldoCommandTable[j]) rules = ACLDescribeCommandBit(rules, u, fakeuser, cmd);
    }
    dictIterator *di = dictGetIterator(server.orig_commands);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        struct keldoCommand *cmd = (struct keldoCommand *)dictGetVal(de);
        uintptr_t at = (uintptr_t)cmd, first = (uintptr_t)keldoCommandTable;
        if (at < first || at >= first + sizeof(keldoCommandTable[0]) * KELDO_COMMAND_COUNT)
            rules = ACLDescribeCommandBit(rules, u, fakeuser, cmd);
    }
    dictReleaseIterator(di);

    if (sdslen(rules) > 0) sdsrange(rules, 0, -2);

    if (memcmp(fakeuser->allowed_commands, u->allowed_commands, sizeof(u->allowed_commands))) {
        serverLog(LL_WARNING, "CRITICAL ERROR: User ACLs don't match final bitmap: '%s'", rules);
        serverPanic("No bitmap match in ACLDescribeUserCommandRules()");
    }
    ACLFreeUser(fakeuser);
    ACLFreeUser(remaining);
    return rules;
}

// Appends "<prefix><item> " for each string of the list.
static sds ACLCatPrefixedList(sds res, char prefix, list *l) {
    listIter li;
    listNode *ln;
    listRewind(l, &li);
    while ((ln = listNext(&li))) {
        res = sdscatlen(res, &prefix, 1);
        res = sdscatsds(res, (sds)listNodeValue(ln));
        res = sdscatlen(res, " ", 1);
    }
    return res;
}

sds ACLDescribeUser(user *u) {
    sds res = sdsempty();
    for (const auto &f : ACLUserFlags) {
        if (f.flag == USER_FLAG_ALLKEYS || f.flag == USER_FLAG_ALLCHANNELS || f.flag == USER_FLAG_ALLCOMMANDS)
            continue;
        if (u->flags & f.flag) {
            res = sdscat(res, f.name);
            res = sdscatlen(res, " ", 1);
        }
    }
    res = ACLCatPrefixedList(res, '#', u->passwords);
    if (u->flags & USER_FLAG_ALLKEYS) {
        res = sdscatlen(res, "~* ", 3);
    } else {
        res = ACLCatPrefixedList(res, '~', u->patterns);
    }
    if (u->flags & USER_FLAG_ALLCHANNELS) {
        res = sdscatlen(res, "&* ", 3);
    } else {
        res = sdscat(res, "resetchannels ");
        res = ACLCatPrefixedList(res, '&', u->channels);
    }
    sds rules = ACLDescribeUserCommandRules(u);
    res = sdscatsds(res, rules);
    sdsfree(rules);
    return res;
}
