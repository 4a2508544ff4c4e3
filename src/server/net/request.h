#pragma once
// Request parsing: reading a client's socket into its query buffer and
// turning inline and multi-bulk requests into argument vectors, then running
// them.
//
// Threads: the read handler and the parsers may run on an I/O thread for the
// clients of its batch; everything else runs on the main thread.

#include "server/net/client.h"
#include "server/objects/object.h"

struct connection;

// The connection read handler. May run on an I/O thread.
void readQueryFromClient(struct connection *conn);
// 1 when the read was queued for the I/O threads.
int postponeClientRead(client *c);
// Parses and runs every complete command in the query buffer. On an I/O
// thread it stops at the first parsed command (CLIENT_PENDING_COMMAND).
void processInputBuffer(client *c);
// C_OK when argv holds one whole command (argc may be 0); C_ERR when more
// bytes are needed or after a protocol error.
int processInlineBuffer(client *c);
int processMultibulkBuffer(client *c);
// Logs (when verbose) and marks the client to close after its reply.
void setProtocolError(const char *errstr, client *c);
// C_ERR when the client was freed while the command ran.
int processCommandAndResetClient(client *c);
// Runs a command an I/O thread parsed; C_OK when there is none.
int processPendingCommandsAndResetClient(client *c);
void commandProcessed(client *c);
// Releases the arguments and readies the parser for the next command.
void resetClient(client *c);
void rewriteClientCommandVector(client *c, int argc, ...);
// Takes over the array and its references.
void replaceClientCommandVector(client *c, int argc, robj **argv);
void rewriteClientCommandArgument(client *c, int i, robj *newval);
void redactClientCommandArgument(client *c, int argc);
void freeClientOriginalArgv(client *c);
// POST and "host:": no reply, the connection is closed.
void postCommand(client *c);

// Set while the main loop serves events during a long blocking operation.
extern int ProcessingEventsWhileBlocked;
