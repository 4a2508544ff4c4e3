#pragma once
// Connection management: the CLIENT command and its subcommands, HELLO,
// RESET, the CLIENT LIST line, and the client pause that CLIENT PAUSE,
// failover and replication use to hold clients back.
//
// Pause: off -> WRITE or ALL (raised, never lowered; the end time only
// grows) -> off when unpauseClients runs (CLIENT UNPAUSE, failover, or the
// end time passing), which releases every paused client at once.
//
// Main thread only.

#include <cstdint>

#include "foundation/sds.h"
#include "server/commands/commands.h"
#include "server/net/client.h"
#include "server/objects/object.h"
#include "server/process/server.h"

// The CLIENT LIST line of c appended to s (no trailing newline).
sds catClientInfoString(sds s, client *c);
// One line per client of the class (-1: all), each followed by "\n", in
// client-list order. Caller frees.
sds getAllClientsInfoString(int type);
// An empty name clears it; otherwise every byte must be in '!'..'~'. C_OK,
// or C_ERR after replying the error. The client takes its own reference.
int clientSetNameOrReply(client *c, robj *name);

// Raises the pause to type (CLIENT_PAUSE_WRITE or CLIENT_PAUSE_ALL) and its
// end (unix ms) to end, never lowering either. Called by a running command
// (inside EXEC, or through a module's call), the pause takes effect after
// the outermost command: what that command still does is propagated.
void pauseClients(long long end, int type);
// Ends the pause, releases every paused client and queues the keys that
// became ready during the pause to be served before those clients' commands.
void unpauseClients(void);
int areClientsPaused(void);
// Whether the pause now on holds a command of these flags: every command
// under ALL, one that writes or may replicate under WRITE.
static inline int pauseHoldsCommand(uint64_t cmd_flags) {
    return server.client_pause_type == CLIENT_PAUSE_ALL ||
           (server.client_pause_type == CLIENT_PAUSE_WRITE && (cmd_flags & (CMD_WRITE | CMD_MAY_REPLICATE)));
}
// 0 when clients are not paused, also when the pause just ended because
// its end time has passed; 1 while they are.
int checkClientPauseTimeoutAndReturnIfPaused(void);
