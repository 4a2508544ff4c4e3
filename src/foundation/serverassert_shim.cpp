// Stand-in failure routines for programs that link the foundation libraries
// without the server core (unit tests, tools). Weak, so the server's own
// routines replace them.
#include "foundation/serverassert.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

static void shimBannerStart() {
    fputs("\n\n=== KELDO BUG REPORT START: Cut & paste starting from here ===\n", stderr);
}

[[noreturn]] static void shimBannerEndAndAbort() {
    fputs("\n=== KELDO BUG REPORT END. Make sure to include from START to END. ===\n\n", stderr);
    fflush(stderr);
    abort();
}

extern "C" __attribute__((weak)) void _serverAssert(const char *estr, const char *file, int line) {
    shimBannerStart();
    fprintf(stderr, "=== ASSERTION FAILED ===\n==> %s:%d '%s' is not true\n", file, line, estr);
    shimBannerEndAndAbort();
}

extern "C" __attribute__((weak)) void _serverPanic(const char *file, int line, const char *msg, ...) {
    char fmtmsg[256];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(fmtmsg, sizeof(fmtmsg), msg, ap);
    va_end(ap);
    shimBannerStart();
    fprintf(stderr,
            "------------------------------------------------\n"
            "!!! Software Failure. Press left mouse button to continue\n"
            "Guru Meditation: %s #%s:%d\n",
            fmtmsg, file, line);
    shimBannerEndAndAbort();
}
