#pragma once
// Access control: users, the rules that build them, and the permission checks
// dispatch runs for every command (command, keys, channels).
//
// Invariants:
//  1. Every user lives in the `Users` radix tree under its name. The default
//     user is created once and only ever rewritten in place, so clients may
//     keep pointers to it for the whole process.
//  2. Passwords are stored only as 64-character lowercase hex SHA-256 texts.
//  3. Bit 1023 of allowed_commands is set only by "+@all"/"allcommands" and
//     stands for commands created later; ids above 1023 have no bit.
//  4. A command's first-argument array exists only while its bit is clear.
//
// Main thread only.

#include <cstddef>
#include <cstdint>

#include "foundation/sds.h"
#include "server/objects/object.h"

struct list;
struct rax;
struct keldoCommand;

// User flag bits, named by their rule words.
#define USER_FLAG_ENABLED (1 << 0)
#define USER_FLAG_DISABLED (1 << 1)
#define USER_FLAG_ALLKEYS (1 << 2)
#define USER_FLAG_ALLCOMMANDS (1 << 3)
#define USER_FLAG_NOPASS (1 << 4)
#ifndef USER_FLAG_ALLCHANNELS
#define USER_FLAG_ALLCHANNELS (1 << 5)
#endif
#define USER_FLAG_SANITIZE_PAYLOAD (1 << 6)
#define USER_FLAG_SANITIZE_PAYLOAD_SKIP (1 << 7)

#define USER_COMMAND_BITS_COUNT 1024
#define USER_COMMAND_BITS_WORDS (USER_COMMAND_BITS_COUNT / 64)

// Permission results.
#define ACL_OK 0
#define ACL_DENIED_CMD 1
#define ACL_DENIED_KEY 2
#define ACL_DENIED_AUTH 3
#define ACL_DENIED_CHANNEL 4

// A rule word and the bit it names.
typedef struct ACLNamedFlag {
    const char *name;
    uint64_t flag;
} ACLNamedFlag;

// The command categories (command flag bits), in table order.
extern const ACLNamedFlag ACLCommandCategories[];
extern const int ACLCommandCategoriesCount;
// The user flags, in the order descriptions and ACL GETUSER list them.
extern const ACLNamedFlag ACLUserFlags[];
extern const int ACLUserFlagsCount;

typedef struct user {
    sds name;
    uint64_t flags;
    uint64_t allowed_commands[USER_COMMAND_BITS_WORDS];
    sds **allowed_subcommands; // NULL, or 1024 slots of NULL-terminated sds arrays
    struct list *passwords;    // sds hex digests
    struct list *patterns;     // key glob patterns
    struct list *channels;     // channel glob patterns
} user;

extern struct rax *Users;
extern user *DefaultUser;

// ---------------------------------------------------------------------------
// Users.

// Creates the users tree and the default user ("+@all ~* &* on nopass").
void ACLInit(void);
// New user with the acl-pubsub-default channel flag and "off", or NULL when
// the name exists.
user *ACLCreateUser(const char *name, size_t namelen);
// A scratch user not kept in Users (free it with ACLFreeUser).
user *ACLCreateUnlinkedUser(void);
user *ACLGetUserByName(const char *name, size_t namelen);
void ACLFreeUser(user *u);
// Moves the user's clients to the default user, closes them, frees the user.
void ACLFreeUserAndKillClients(user *u);
void ACLFreeUsersSet(struct rax *users);
void ACLCopyUser(user *dst, user *src);
// Applies one rule (oplen -1: a C string). C_OK, or C_ERR with errno set.
int ACLSetUser(user *u, const char *op, ssize_t oplen);
// Makes an existing user what a newly created one is: "reset" without the
// payload flag that "reset" sets. A `user` line or an ACL file line defines
// its user completely this way, whether or not the user existed, so that
// writing the users out and loading them again gives back the same users.
void ACLResetUserForLoading(user *u);
// The text of the last ACLSetUser failure (by errno).
const char *ACLSetUserStringError(void);
// "resetpass", then "nopass" (NULL) or ">password" on the default user.
void ACLUpdateDefaultUserPassword(sds password);

// ---------------------------------------------------------------------------
// Command ids and bits.

// The id of a command name (any case), handing out a new one on first use.
unsigned long ACLGetCommandID(const char *cmdname);
void ACLClearCommandID(void);
int ACLGetUserCommandBit(user *u, unsigned long id);
void ACLSetUserCommandBit(user *u, unsigned long id, int value);
int ACLUserCanExecuteFutureCommands(user *u);
// C_ERR for an unknown category.
int ACLSetUserCommandBitsForCategory(user *u, const char *category, int value);
void ACLCountCategoryBitsForUser(user *u, unsigned long *on, unsigned long *off, const char *category);
void ACLAddAllowedFirstArg(user *u, unsigned long id, const char *sub);
void ACLResetFirstArgsForCommand(user *u, unsigned long id);
void ACLResetFirstArgs(user *u);
// A command by its name in the static table (before renaming), or NULL.
struct keldoCommand *ACLLookupCommand(const char *name);
// The category bit of a name (any case), or 0.
uint64_t ACLGetCommandCategoryFlagByName(const char *name);
// A set of "@category" statuses for the command's category bits.
void addReplyCommandCategories(client *c, struct keldoCommand *cmd);

// ---------------------------------------------------------------------------
// Passwords and authentication.

// 64-character lowercase hex SHA-256 of the bytes. Caller frees.
sds ACLHashPassword(unsigned char *cleartext, size_t len);
// 0 when the text is a valid stored digest, -1 otherwise.
int ACLCheckPasswordHash(unsigned char *hash, int hashlen);
int ACLStringHasSpaces(const char *s, size_t len);
// 0 when equal; the time taken does not depend on where they differ.
int ACLTimeIndependentCompare(const char *a, const char *b);
// C_OK, or C_ERR with errno ENOENT (no such user) or EINVAL.
int ACLCheckUserCredentials(robj *username, robj *password);
int ACLAuthenticateUser(client *c, robj *username, robj *password);

// ---------------------------------------------------------------------------
// Checks.

// ACL_OK when the user (NULL: an internal client) may touch the key,
// else ACL_DENIED_KEY.
int ACLUserCheckKeyPerm(user *u, const char *key, size_t keylen);
// ACL_OK or ACL_DENIED_CMD / ACL_DENIED_KEY (keyidxptr gets the key's index).
int ACLCheckCommandPerm(client *c, int *keyidxptr);
int ACLCheckPubsubChannelPerm(sds channel, struct list *allowed, int literal);
int ACLCheckPubsubPerm(client *c, int idx, int count, int literal, int *idxptr);
// The command check, then the channels of PUBLISH / SUBSCRIBE / PSUBSCRIBE.
int ACLCheckAllPerm(client *c, int *idxptr);
void ACLKillPubsubClientsIfNeeded(user *u, struct list *upcoming);

// ---------------------------------------------------------------------------
// Descriptions.

sds ACLDescribeUser(user *u);
sds ACLDescribeUserCommandRules(user *u);

// ---------------------------------------------------------------------------
// Configured users (aclfile.cpp).

// `user` directives queued while the configuration is read: each a
// NULL-terminated array of sds, the user name and then its rules.
extern struct list *UsersToLoad;

// Checks a `user` directive (argv[0] "user", the name, the rules) on a
// scratch user and queues it. C_ERR with *argc_err the index of the failing
// word (0 when argv is not a user directive) and errno set for
// ACLSetUserStringError. Unknown commands and categories pass: a module
// loaded later may bring them.
int ACLAppendUserForLoading(sds *argv, int argc, int *argc_err);
// Applies the queued users in order (an existing user is first made as new,
// ACLResetUserForLoading).
// C_ERR after logging the first problem.
int ACLLoadConfiguredUsers(void);
// Start-up, after the modules are loaded: the configured users; exits with
// status 1 on any problem.
void ACLLoadUsersAtStartup(void);

// ---------------------------------------------------------------------------
// ACL log (acllog.h has the rest of it).

// Records a refused command, key or channel (argpos: the argument's index)
// or a failed authentication (username: the name tried).
void addACLLogEntry(client *c, int reason, int argpos, sds username);
