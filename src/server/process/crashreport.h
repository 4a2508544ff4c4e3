#pragma once
// Sections a failure adds to the bug report, and the fatal-signal handler.

#include <csignal>

#include "server/process/server.h"

// The symbolised backtrace, written straight to the log destination; with an
// instruction pointer, that address first. Leaves out skip + 1 frames.
void logStackTrace(void *eip, int skip);
// INFO, the client list, the current client and the modules' report.
void printCrashReport(void);
// The client whose command is running, when there is one.
void logCurrentClient(void);
// The client and object sections of a failed assertion with context.
void logClientContext(const client *c);
void logObjectContext(const keldoObject *o);
// Stands in for the instruction pointer of a call through a bad function
// pointer while the crash handler takes the backtrace.
void invalidFunctionWasCalled(void);
// Handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT.
void sigsegvHandler(int sig, siginfo_t *info, void *secret);
