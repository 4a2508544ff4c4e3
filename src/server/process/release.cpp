// Build information fixed at build time.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/hashing/crc64.h"
#include "server/process/proctitle.h"
#include "server/process/server.h"

#define KELDO_GIT_SHA1 "00000000"
#define KELDO_GIT_DIRTY "       0"
#define KELDO_BUILD_HOST "buildhost.keldo.internal.x86-64"
#define KELDO_BUILD_TIME "1765843200"

const char *keldoGitSHA1(void) { return KELDO_GIT_SHA1; }

const char *keldoGitDirty(void) { return KELDO_GIT_DIRTY; }

int keldoGitDirtyFlag(void) { return strtol(keldoGitDirty(), NULL, 10) > 0; }

uint64_t keldoBuildId(void) {
    const char *buildid = KELDO_VERSION KELDO_BUILD_HOST "-" KELDO_BUILD_TIME KELDO_GIT_DIRTY KELDO_GIT_SHA1;
    return crc64(0, (const unsigned char *)buildid, strlen(buildid));
}

const char *keldoBuildIdString(void) {
    static char buf[33];
    static int cached = 0;
    if (!cached) {
        snprintf(buf, sizeof(buf), "%llx", (unsigned long long)keldoBuildId());
        cached = 1;
    }
    return buf;
}
