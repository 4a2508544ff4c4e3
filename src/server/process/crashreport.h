#pragma once
// Sections a failure adds to the bug report, and the fatal-signal handler.

#include <csignal>
#include <cstddef>
#include <ucontext.h>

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
// The saved registers of a signal context (x86-64), then the top of the
// stack they point at.
void logRegisters(ucontext_t *uc);
// The program counter saved in a signal context, or NULL where unknown.
void *getInstructionPointer(ucontext_t *uc);
// The 16 words above the stack pointer, highest address first.
void logStackContent(void **sp);
// A hex dump from the start of the function holding eip to a little past
// eip, and the functions it calls; nothing when no named symbol holds eip.
void dumpCodeAroundEIP(void *eip);
// The named targets of the relative calls in the bytes, on standard output.
void dumpX86Calls(void *addr, size_t len);
// From a thread other than the main one: cancels and joins the main thread,
// then stops the background-job and I/O threads.
void killThreads(void);

// Seconds the fatal-signal report may take before an alarm ends the process
// with the signal anyway.
#define CRASH_REPORT_TIMEOUT_SECONDS 10

// Handler of SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT: the report, then
// the process ends by the same signal.
void sigsegvHandler(int sig, siginfo_t *info, void *secret);
