#pragma once
// Listening sockets, the open-files limit and the process's signal handlers.

#include "foundation/io/ae.h"
#include "server/process/server.h"

// Binds every address of the bind list (or "*" and "-::*" when none is
// configured) on the port and appends the descriptors to the set. Optional
// addresses ("-" prefix) that are not available, and families the machine
// lacks, are skipped with a warning. 0, or -1 with the set closed.
int listenToPort(int port, socketFds *sfd);
// Registers the accept handler for every descriptor of the set; on failure
// the events registered so far are removed and -1 is returned.
int createSocketAcceptHandler(socketFds *sfd, aeFileProc *accept_handler);
// Removes the events of the set, closes its descriptors, count 0.
void closeSocketListeners(socketFds *sfd);
// Rebinds the TCP and TLS sets to a new address list; on failure the old
// list is restored and -1 returned.
int changeBindAddr(sds *addrlist, int addrlist_len);
// Moves one set to a new port (0 closes it); the old set stays on failure.
int changeListenPort(int port, socketFds *sfd, aeFileProc *accept_handler);
// Closes every listener (before exit or in a fork child); with a non-zero
// argument also removes the Unix socket file.
void closeListeningSockets(int unlink_unix_socket);
// Fits the open-files limit to maxclients, lowering maxclients when needed.
void adjustOpenFilesLimit(void);
// Out-of-memory score of a process class (-1: the current role).
int setOOMScoreAdj(int process_class);

void setupSignalHandlers(void);
void sigShutdownHandler(int sig);
void setupChildSignalHandlers(void);
void sigKillChildHandler(int sig);
void removeSigSegvHandlers(void);
void makeThreadKillable(void);
// Called by a background thread of the server as it starts: blocks in it the
// signals that only the main thread handles. The watchdog's SIGALRM reports
// the stack it interrupts; SIGINT and SIGTERM go to one thread, where their
// handler never runs twice at once, so a second SIGINT always finds the
// shutdown the first one asked for. Returns pthread_sigmask's error (0 on
// success).
int blockMainThreadSignals(void);

// Accept handlers of the TCP and Unix listeners.
void acceptTcpHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptTLSHandler(aeEventLoop *el, int fd, void *privdata, int mask);
void acceptUnixHandler(aeEventLoop *el, int fd, void *privdata, int mask);
