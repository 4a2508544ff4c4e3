// The module API's assertion: a failed module assertion ends the server
// like one of its own.

#include "modules/module.h"
#include "modules/moduleint.h"

void moduleApi_Assert(const char *estr, const char *file, int line) { _serverAssert(estr, file, line); }
