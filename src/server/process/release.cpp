// Build information fixed at build time. release_info.h is generated in the
// build tree by scripts/lib/release-info.sh: KELDO_GIT_SHA1 (8 characters of
// the checkout's commit, zeros outside a checkout), KELDO_GIT_DIRTY (8
// characters, a right-aligned 1 when tracked files differ from that commit),
// KELDO_BUILD_HOST and KELDO_BUILD_TIME (the machine, and the time the
// checkout was last seen in a new state).

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/hashing/crc64.h"
#include "server/process/proctitle.h"
#include "release_info.h"
#include "server/process/server.h"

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
