#pragma once
// Command dispatch: the checks that decide whether a parsed command may run
// (processCommand), the one place a handler runs (call), and propagation of
// its effects to the append-only file and the replicas.
//
// Invariants:
//  1. call nests (EXEC, scripts, modules): everything it changes in the
//     server state is restored on the way out, so an inner call propagates
//     its own effects before the outer call finishes.
//  2. Every rejection is an error reply and counts one rejected call on the
//     command when it is known.
//
// Main thread only.

#include "server/commands/commands.h"

// Flags of call().
#define CMD_CALL_NONE 0
#define CMD_CALL_SLOWLOG (1 << 0)
#define CMD_CALL_STATS (1 << 1)
#define CMD_CALL_PROPAGATE_AOF (1 << 2)
#define CMD_CALL_PROPAGATE_REPL (1 << 3)
#define CMD_CALL_PROPAGATE (CMD_CALL_PROPAGATE_AOF | CMD_CALL_PROPAGATE_REPL)
#define CMD_CALL_FULL (CMD_CALL_SLOWLOG | CMD_CALL_STATS | CMD_CALL_PROPAGATE)
#define CMD_CALL_NOWRAP (1 << 4)

// Propagation targets.
#define PROPAGATE_NONE 0
#define PROPAGATE_AOF 1
#define PROPAGATE_REPL 2

// Kinds of persistence errors that deny writes.
#define DISK_ERROR_TYPE_NONE 0
#define DISK_ERROR_TYPE_AOF 1
#define DISK_ERROR_TYPE_KSF 2

// Bytes of the unknown-command error that echo the arguments.
#define UNKNOWN_COMMAND_ARGS_MAX 128

// C_OK when the client may go on; C_ERR after QUIT or when the client was
// freed meanwhile (the caller must not touch it).
int processCommand(client *c);
// 1 for the commands that run at once inside MULTI (EXEC, DISCARD, MULTI,
// WATCH, RESET); every other command is queued. The append-only-file
// loader follows the same rule.
int runsInsideMulti(keldoCommandProc *proc);
void call(client *c, int flags);
// Rejection replies: count a rejected call, fail an open transaction.
void rejectCommand(client *c, robj *reply);
void rejectCommandFormat(client *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The rejection of a name that finds no command, echoing the client's
// arguments.
void rejectUnknownCommand(client *c);
void propagate(struct keldoCommand *cmd, int dbid, robj **argv, int argc, int flags);
// Test hook: when set, called with every operation propagate() sends on
// (after the MULTI it may open first), with its PROPAGATE_ targets.
extern void (*dispatchPropagateHook)(struct keldoCommand *cmd, int dbid, robj **argv, int argc, int flags);
// Queues an additional effect of the running command (copies argv).
void alsoPropagate(struct keldoCommand *cmd, int dbid, robj **argv, int argc, int target);
void forceCommandPropagation(client *c, int flags);
void preventCommandPropagation(client *c);
void preventCommandAOF(client *c);
void preventCommandReplication(client *c);
static inline void keldoOpArrayInit(keldoOpArray *oa) {
    oa->ops = NULL;
    oa->numops = 0;
}
int keldoOpArrayAppend(keldoOpArray *oa, struct keldoCommand *cmd, int dbid, robj **argv, int argc,
                       int target);
void keldoOpArrayFree(keldoOpArray *oa);
int writeCommandsDeniedByDiskError(void);
// One more error reply with this code (the text after '-' up to the blank).
// A new code is not kept once ERROR_STATS_NUMBER codes are.
void incrementErrorCount(const char *fullerr, size_t namelen);
// n fewer error replies with this code; a code whose count reaches 0 is
// dropped (as if never counted). Codes not kept are left alone.
void decrementErrorCount(const char *fullerr, size_t namelen, uint64_t n);
// Flushes pending tracking invalidations after a top-level command.
void afterCommand(client *c);
// Feeds every MONITOR client one line describing the command.
void replicationFeedMonitors(client *c, struct list *monitors, int dictid, robj **argv, int argc);
