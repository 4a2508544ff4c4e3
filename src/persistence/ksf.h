#pragma once
// Snapshot files: the entry points the server core calls.

#include <cstdint>
#include <sys/types.h>

#include "server/objects/object.h"
#include "server/process/server.h"

// Replication information stored in a snapshot.
typedef struct ksfSaveInfo {
    int32_t repl_stream_db; // -1 none
    int32_t repl_id_is_set;
    char repl_id[CONFIG_RUN_ID_SIZE + 1];
    int64_t repl_offset; // -1 none
} ksfSaveInfo;

#define KSF_SAVE_INFO_INIT                                                                                   \
    { -1, 0, "0000000000000000000000000000000000000000", -1 }

#define KSFFLAGS_NONE 0
// Save and load flags.
#define KSF_FLAGS_NONE 0
#define KSF_FLAGS_AOF_PREAMBLE 1
#define KSF_FLAGS_REPLICATION 2
#define KSF_FLAGS_ALLOW_DUP 4 // loading: a key already present is replaced

// Loads a snapshot. 0, or -1 with errno kept (ENOENT: no such file).
int ksfLoad(char *filename, ksfSaveInfo *rsi, int ksfflags);
// Writes the whole dataset in the calling process. 0 or -1.
int ksfSave(char *filename, ksfSaveInfo *rsi);
// Saves in a forked child. 0 or -1.
int ksfSaveBackground(char *filename, ksfSaveInfo *rsi);
// Removes a save child's temporary file; with from_signal only unlink.
void ksfRemoveTempFile(pid_t childpid, int from_signal);
// Sends SIGUSR1 to the running snapshot child.
void killKSFChild(void);
// The replication information to store, or NULL when there is none.
ksfSaveInfo *ksfPopulateSaveInfo(ksfSaveInfo *rsi);
// The snapshot checker mode. Without fp it checks the file named by the
// arguments and ends the process; with fp (the KSF preamble of an AOF being
// checked) it returns 0 when sound, leaving fp after the KSF trailer, or -1.
int keldoCheckKsfMain(int argc, char **argv, void *fp);

// What the load-failure report (ksfReportError) needs of the file reader
// and the checker.
// Set while the checker mode runs: load failures become checker reports.
extern int ksfCheckMode;
// The name of the snapshot file being loaded, or NULL (loading from a
// replication socket, or not loading).
extern char *ksfFileBeingLoaded;
// The checker's error block, on standard output.
void ksfCheckError(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Runs the checker over a file that failed to load, printing its report;
// returns (the caller ends the process).
void ksfCheckFailedFile(char *filename);

// Ends a snapshot child: records the result (an end by SIGUSR1 is not an
// error).
void backgroundSaveDoneHandler(int exitcode, int bysignal);
// Forgets a pending diskless-transfer write to a connection being closed.
void ksfPipeWriteHandlerConnRemoved(connection *conn);
