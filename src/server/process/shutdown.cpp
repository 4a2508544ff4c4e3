// Orderly shutdown and restart.

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/clocks/sleep.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/ksf.h"
#include "scripting/scripting.h"
#include "server/config/configrewrite.h"
#include "server/net/listeners.h"
#include "server/process/startup.h"

// Brings the process to a state where it can exit, or replace itself with a fresh copy of its
// executable. prepareForShutdown stops child work, settles the AOF, may write a snapshot, and only
// then announces the shutdown and drops the pid file and listening sockets. Every refusal comes
// before that last stage, so a C_ERR leaves the server listening, though a child killed earlier
// stays killed. restartServer can run the same sequence before it closes descriptors and calls
// execve.
int prepareForShutdown(int flags) {
    serverLog(LL_WARNING, "User requested shutdown...");

    ldbKillForkedSessions();

    if (server.child_type == CHILD_TYPE_KSF) {
        serverLog(LL_WARNING, "There is a child saving an .ksf. Killing it!");
        killKSFChild();
        ksfRemoveTempFile(server.child_pid, 0);
    }
    if (server.child_type == CHILD_TYPE_MODULE) {
        serverLog(LL_WARNING, "There is a module fork child. Killing it!");
        moduleTerminateForkChild(server.child_pid, 0);
    }

    if (server.aof_state != AOF_OFF) {
        if (server.child_type == CHILD_TYPE_AOF) {
            // In this state the child is writing the first AOF, so the shutdown is refused rather
            // than that work thrown away.
            if (server.aof_state == AOF_WAIT_REWRITE) {
                serverLog(LL_WARNING, "Writing initial AOF, can't exit.");
                return C_ERR;
            }
            serverLog(LL_WARNING, "There is a child rewriting the AOF. Killing it!");
            killAppendOnlyChild();
        }
        serverLog(LL_NOTICE, "Calling fsync() on the AOF file.");
        flushAppendOnlyFile(1);
        // Exiting now would drop what the buffer still holds, or leave the
        // file's tail unsynced: the shutdown fails instead. A transaction
        // still open (SHUTDOWN NOSAVE of a script past its time limit that
        // wrote) ends unfinished with the process: none of it is kept.
        if (aofFlushableLength() != 0 || server.aof_last_write_status == C_ERR) {
            serverLog(LL_WARNING, "Error writing the AOF file before exiting (%s), can't exit.",
                      strerror(server.aof_last_write_errno));
            return C_ERR;
        }
        // The flush above has to come first: fsync only forces to disk what was already written to
        // the descriptor.
        if (server.aof_fd != -1 && fsync(server.aof_fd) == -1) {
            serverLog(LL_WARNING, "Fail to fsync the AOF file: %s.", strerror(errno));
            return C_ERR;
        }
    }

    // The assignment replaces all the flags, so even an explicit SHUTDOWN_SAVE is dropped here.
    if (server.loading || server.sentinel_mode) flags = SHUTDOWN_NOSAVE;

    // An explicit save works with no save points configured. With neither flag, saveparamslen
    // decides: 2 saves, 0 skips.
    if ((flags & SHUTDOWN_SAVE) || (!(flags & SHUTDOWN_NOSAVE) && server.saveparamslen > 0)) {
        serverLog(LL_NOTICE, "Saving the final KSF snapshot before exiting.");
        ksfSaveInfo rsi = KSF_SAVE_INFO_INIT;
        if (ksfSave(server.ksf_filename, ksfPopulateSaveInfo(&rsi)) != C_OK) {
            serverLog(LL_WARNING, "Error trying to save the DB, can't exit.");
            return C_ERR;
        }
    }

    moduleFireServerEvent(KELDOMODULE_EVENT_SHUTDOWN, 0, NULL);

    if (server.daemonize || server.pidfile) {
        serverLog(LL_NOTICE, "Removing the pid file.");
        unlink(server.pidfile);
    }

    // Replica output buffers are flushed here once replicas exist.

    closeListeningSockets(1);
    serverLog(LL_WARNING, "%s is now ready to exit, bye bye...", server.sentinel_mode ? "Sentinel" : "Keldo");
    return C_OK;
}

int restartServer(int flags, long long delay) {
    if (access(server.executable, X_OK) == -1) {
        serverLog(LL_WARNING, "Can't restart: this process has no permissions to execute %s",
                  server.executable);
        return C_ERR;
    }
    if ((flags & RESTART_SERVER_CONFIG_REWRITE) && server.configfile &&
        rewriteConfig(server.configfile, 0) == -1) {
        serverLog(LL_WARNING, "Can't restart: configuration rewrite process failed");
        return C_ERR;
    }
    // The config rewrite is tried first, so its failure returns before anything has been shut
    // down.
    if ((flags & RESTART_SERVER_GRACEFULLY) && prepareForShutdown(SHUTDOWN_NOFLAGS) != C_OK) {
        serverLog(LL_WARNING, "Can't restart: error preparing for shutdown");
        return C_ERR;
    }

    // Descriptors 0 to 2 stay open for the new image. With maxclients at 10000 the probe covers 3
    // to 11023.
    for (int j = 3; j < (int)server.maxclients + 1024; j++) {
        if (fcntl(j, F_GETFD) != -1) close(j);
    }
    // The delay is in milliseconds: 500 becomes 500000 microseconds.
    if (delay) sleepMicroseconds(delay * 1000);
    zfree(server.exec_argv[0]);
    server.exec_argv[0] = zstrdup(server.executable);
    execve(server.executable, server.exec_argv, environ);
    // Reached only if execve fails. The descriptors are already closed, so returning to the caller
    // is not an option.
    _exit(1);
}

void closeChildUnusedResourceAfterFork(void) {
    closeListeningSockets(0);
    // After a fork this changes the child's copy of memory only; the parent keeps its path.
    zfree(server.pidfile);
    server.pidfile = NULL;
}
