#pragma once
// The command table: one static record per command the server understands,
// its flag bits and ACL category bits, the lookups used by dispatch, and the
// handlers the table points at.
//
// Invariants:
//  1. The table is static data; every record lives for the whole process.
//     `server.commands` maps the live names (after rename-command) to the
//     records, `server.orig_commands` every name of the static table. A
//     renamed command shares one record (and its statistics) between both.
//  2. `flags` is computed once from `sflags` by populateCommandTable; a
//     command without the fast category has the slow category.
//  3. Key positions: firstkey 0 means no keys (unless getkeys_proc is set);
//     a negative lastkey counts from the end (-1 = last argument).
//
// Main thread only.

#include <cstdint>

#include "server/objects/object.h"
#include "server/process/server.h"

struct keysResult;

// ---------------------------------------------------------------------------
// Command flag bits.
#define CMD_WRITE (1ULL << 0)
#define CMD_READONLY (1ULL << 1)
#define CMD_DENYOOM (1ULL << 2)
#define CMD_MODULE (1ULL << 3)
#define CMD_ADMIN (1ULL << 4)
#define CMD_PUBSUB (1ULL << 5)
#define CMD_NOSCRIPT (1ULL << 6)
#define CMD_RANDOM (1ULL << 7)
#define CMD_SORT_FOR_SCRIPT (1ULL << 8)
#define CMD_LOADING (1ULL << 9)
#define CMD_STALE (1ULL << 10)
#define CMD_SKIP_MONITOR (1ULL << 11)
#define CMD_SKIP_SLOWLOG (1ULL << 12)
#define CMD_ASKING (1ULL << 13)
#define CMD_FAST (1ULL << 14)
#define CMD_NO_AUTH (1ULL << 15)
#define CMD_MAY_REPLICATE (1ULL << 16)
#define CMD_MODULE_GETKEYS (1ULL << 17)
#define CMD_MODULE_NO_CLUSTER (1ULL << 18)

// ACL category bits, in category-table order.
#define CMD_CATEGORY_KEYSPACE (1ULL << 19)
#define CMD_CATEGORY_READ (1ULL << 20)
#define CMD_CATEGORY_WRITE (1ULL << 21)
#define CMD_CATEGORY_SET (1ULL << 22)
#define CMD_CATEGORY_SORTEDSET (1ULL << 23)
#define CMD_CATEGORY_LIST (1ULL << 24)
#define CMD_CATEGORY_HASH (1ULL << 25)
#define CMD_CATEGORY_STRING (1ULL << 26)
#define CMD_CATEGORY_BITMAP (1ULL << 27)
#define CMD_CATEGORY_HYPERLOGLOG (1ULL << 28)
#define CMD_CATEGORY_GEO (1ULL << 29)
#define CMD_CATEGORY_STREAM (1ULL << 30)
#define CMD_CATEGORY_PUBSUB (1ULL << 31)
#define CMD_CATEGORY_ADMIN (1ULL << 32)
#define CMD_CATEGORY_FAST (1ULL << 33)
#define CMD_CATEGORY_SLOW (1ULL << 34)
#define CMD_CATEGORY_BLOCKING (1ULL << 35)
#define CMD_CATEGORY_DANGEROUS (1ULL << 36)
#define CMD_CATEGORY_CONNECTION (1ULL << 37)
#define CMD_CATEGORY_TRANSACTION (1ULL << 38)
#define CMD_CATEGORY_SCRIPTING (1ULL << 39)

// Number of rows of the static command table.
#define KELDO_COMMAND_COUNT 224

typedef void keldoCommandProc(client *c);
// Fills result with the argument positions of the keys; returns their count.
typedef int keldoGetKeysProc(struct keldoCommand *cmd, robj **argv, int argc, struct keysResult *result);

struct keldoCommand {
    const char *name; // lower-case command name
    keldoCommandProc *proc;
    int arity;          // N > 0: exactly N arguments; -N: at least N
    const char *sflags; // flag words of the table
    uint64_t flags;     // computed from sflags
    keldoGetKeysProc *getkeys_proc;
    int firstkey;
    int lastkey;
    int keystep;
    long long microseconds;
    long long calls;
    long long rejected_calls;
    long long failed_calls;
    int id; // ACL command id
};

// The static table, KELDO_COMMAND_COUNT rows in table order.
extern struct keldoCommand keldoCommandTable[];

// 1 when argc arguments (the name included) suit the command's arity.
static inline int commandArityAccepts(const struct keldoCommand *cmd, int argc) {
    return cmd->arity > 0 ? argc == cmd->arity : argc >= -cmd->arity;
}

// ---------------------------------------------------------------------------
// Building and lookups.

// Builds server.commands and server.orig_commands from the static table and
// caches the records dispatch and propagation use by name. Panics on a bad
// flag word ("Unsupported command flag").
void populateCommandTable(void);
// Sets cmd->flags from the words of flags; 0, or -1 on an unknown word,
// unknown category or unbalanced quotes.
int populateCommandTableParseFlags(struct keldoCommand *c, const char *strflags);
// Record by name (any case) in the live table, or NULL.
struct keldoCommand *lookupCommand(sds name);
struct keldoCommand *lookupCommandByCString(const char *s);
// The live table first, then the names before renaming.
struct keldoCommand *lookupCommandOrOriginal(sds name);
// Zeroes the statistics of every command.
void resetCommandTableStats(void);
// Drops every error counter.
void resetErrorTableStats(void);
// One command's 7-element description, or the null reply for NULL.
void addReplyCommand(client *c, struct keldoCommand *cmd);
// The COMMAND command words of the flag bits, in bit order.
void addReplyCommandFlags(client *c, struct keldoCommand *cmd);

// ---------------------------------------------------------------------------
// Handlers of the table.
keldoCommandProc moduleCommand, getCommand, getexCommand, getdelCommand, setCommand, setnxCommand,
    setexCommand, psetexCommand, appendCommand, strlenCommand, delCommand, unlinkCommand, existsCommand,
    setbitCommand, getbitCommand, bitfieldCommand, bitfieldRoCommand, setrangeCommand, getrangeCommand,
    incrCommand, decrCommand, mgetCommand, rpushCommand, lpushCommand, rpushxCommand, lpushxCommand,
    linsertCommand, rpopCommand, lpopCommand, brpopCommand, brpoplpushCommand, blmoveCommand, blpopCommand,
    llenCommand, lindexCommand, lsetCommand, lrangeCommand, ltrimCommand, lposCommand, lremCommand,
    rpoplpushCommand, lmoveCommand, saddCommand, sremCommand, smoveCommand, sismemberCommand,
    smismemberCommand, scardCommand, spopCommand, srandmemberCommand, sinterCommand, sinterstoreCommand,
    sunionCommand, sunionstoreCommand, sdiffCommand, sdiffstoreCommand, sscanCommand, zaddCommand,
    zincrbyCommand, zremCommand, zremrangebyscoreCommand, zremrangebyrankCommand, zremrangebylexCommand,
    zunionstoreCommand, zinterstoreCommand, zdiffstoreCommand, zunionCommand, zinterCommand, zdiffCommand,
    zrangeCommand, zrangestoreCommand, zrangebyscoreCommand, zrevrangebyscoreCommand, zrangebylexCommand,
    zrevrangebylexCommand, zcountCommand, zlexcountCommand, zrevrangeCommand, zcardCommand, zscoreCommand,
    zmscoreCommand, zrankCommand, zrevrankCommand, zscanCommand, zpopminCommand, zpopmaxCommand,
    bzpopminCommand, bzpopmaxCommand, zrandmemberCommand, hsetCommand, hsetnxCommand, hgetCommand,
    hmgetCommand, hincrbyCommand, hincrbyfloatCommand, hdelCommand, hlenCommand, hstrlenCommand, hkeysCommand,
    hvalsCommand, hgetallCommand, hexistsCommand, hrandfieldCommand, hscanCommand, incrbyCommand,
    decrbyCommand, incrbyfloatCommand, getsetCommand, msetCommand, msetnxCommand, randomkeyCommand,
    selectCommand, swapdbCommand, moveCommand, copyCommand, renameCommand, renamenxCommand, expireCommand,
    expireatCommand, pexpireCommand, pexpireatCommand, keysCommand, scanCommand, dbsizeCommand, authCommand,
    pingCommand, echoCommand, saveCommand, bgsaveCommand, bgrewriteaofCommand, shutdownCommand,
    lastsaveCommand, typeCommand, multiCommand, execCommand, discardCommand, syncCommand, psyncCommand,
    replconfCommand, flushdbCommand, flushallCommand, sortCommand, infoCommand, monitorCommand, ttlCommand,
    touchCommand, pttlCommand, persistCommand, replicaofCommand, roleCommand, debugCommand, configCommand,
    subscribeCommand, unsubscribeCommand, psubscribeCommand, punsubscribeCommand, publishCommand,
    pubsubCommand, watchCommand, unwatchCommand, clusterCommand, restoreCommand, migrateCommand,
    askingCommand, readonlyCommand, readwriteCommand, dumpCommand, objectCommand, memoryCommand,
    clientCommand, helloCommand, evalCommand, evalShaCommand, slowlogCommand, scriptCommand, timeCommand,
    bitopCommand, bitcountCommand, bitposCommand, waitCommand, commandCommand, geoaddCommand,
    georadiusCommand, georadiusRoCommand, georadiusbymemberCommand, georadiusbymemberRoCommand,
    geohashCommand, geoposCommand, geodistCommand, geosearchCommand, geosearchstoreCommand, pfselftestCommand,
    pfaddCommand, pfcountCommand, pfmergeCommand, pfdebugCommand, xaddCommand, xrangeCommand,
    xrevrangeCommand, xlenCommand, xreadCommand, xgroupCommand, xsetidCommand, xackCommand, xpendingCommand,
    xclaimCommand, xautoclaimCommand, xinfoCommand, xdelCommand, xtrimCommand, postCommand, latencyCommand,
    lolwutCommand, aclCommand, stralgoCommand, resetCommand, failoverCommand;
