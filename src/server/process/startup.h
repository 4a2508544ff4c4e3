#pragma once
// Start-up, the periodic timer's minimal duties, and shutdown.

#include "foundation/io/ae.h"
#include "server/process/server.h"

// Defaults of the whole state; builds the command table when it exists.
void initServerConfig(void);
// The runtime: signals, event loop, databases, listeners, timer.
void initServer(void);
void daemonize(void);
void createPidFile(void);
// 1 only when supervised by upstart.
int keldoIsSupervised(int mode);
// Readiness message to a service manager: nothing to send here, 0.
int keldoCommunicateSystemd(const char *sd_notify_msg);
[[noreturn]] void version(void);
[[noreturn]] void usage(void);
void keldoAsciiArt(void);
void keldoOutOfMemoryHandler(size_t allocation_size);
void loadDataFromDisk(void);

// The server timer and the event loop's hooks.
int serverCron(aeEventLoop *eventLoop, long long id, void *clientData);
void beforeSleep(aeEventLoop *eventLoop);
void afterSleep(aeEventLoop *eventLoop);

// C_OK when the process may exit now, C_ERR when it must keep running.
int prepareForShutdown(int flags);
// Only returns (C_ERR) when the restart could not be started.
int restartServer(int flags, long long delay);
// Run in every fork child right after the fork.
void closeChildUnusedResourceAfterFork(void);
