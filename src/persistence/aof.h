#pragma once
// The append-only file: the entry points the server core calls.

#include "server/process/server.h"

// Replays the append-only file: 0 when loaded, -1 when empty.
int loadAppendOnlyFile(char *filename);
// Writes aof_buf and fsyncs by policy.
void flushAppendOnlyFile(int force);
void aofRewriteBufferReset(void);
unsigned long aofRewriteBufferSize(void);
void killAppendOnlyChild(void);
int startAppendOnly(void);
void stopAppendOnly(void);
int rewriteAppendOnlyFileBackground(void);
// The append-only-file checker mode; ends the process.
[[noreturn]] int keldoCheckAofMain(int argc, char **argv);

// Appends a command to the append-only-file buffer.
void feedAppendOnlyFile(keldoCommand *cmd, int dictid, keldoObject **argv, int argc);
// Ends an append-only-file rewrite child.
void backgroundRewriteDoneHandler(int exitcode, int bysignal);
