#pragma once
// Entry points of server components that do not exist yet. Each is a weak
// reference: callers test the address before calling. A weak reference does
// not pull an object file out of a static library, so when a component
// arrives its declaration moves to the component's header and the caller
// calls it directly.

#include "foundation/sds.h"
#include "server/process/server.h"

// Access control.
int ACLAppendUserForLoading(sds *argv, int argc, int *argc_err) __attribute__((weak));
void ACLLoadUsersAtStartup(void) __attribute__((weak));

// Slow log and latency monitor.
void slowlogInit(void) __attribute__((weak));
void latencyMonitorInit(void) __attribute__((weak));
