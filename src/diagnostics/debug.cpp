// The memory tester and the software watchdog.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "diagnostics/debug.h"
#include "server/process/server.h"

// Writes address-derived and alternating patterns over the area and reads
// them back; any mismatch is a memory error.
void memtest(size_t megabytes, int passes) {
    size_t bytes = megabytes * 1024 * 1024;
    if (bytes == 0) {
        fprintf(stderr, "Please specify the amount of memory to test in megabytes.\n");
        exit(1);
    }
    uint64_t *m = (uint64_t *)mmap(NULL, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) {
        fprintf(stderr, "Unable to allocate %zu megabytes: %s\n", megabytes, strerror(errno));
        exit(1);
    }
    size_t words = bytes / sizeof(uint64_t);
    int errors = 0;
    for (int pass = 1; pass <= passes && !errors; pass++) {
        printf("Pass %d/%d\n", pass, passes);
        fflush(stdout);
        for (size_t i = 0; i < words; i++) m[i] = (uint64_t)(uintptr_t)&m[i] ^ (uint64_t)pass;
        for (size_t i = 0; i < words; i++)
            if (m[i] != ((uint64_t)(uintptr_t)&m[i] ^ (uint64_t)pass)) errors++;
        uint64_t pattern = (pass & 1) ? 0xaaaaaaaaaaaaaaaaULL : 0x5555555555555555ULL;
        for (size_t i = 0; i < words; i++) m[i] = (i & 1) ? ~pattern : pattern;
        for (size_t i = 0; i < words; i++)
            if (m[i] != ((i & 1) ? ~pattern : pattern)) errors++;
    }
    munmap(m, bytes);
    if (errors) {
        printf("\n*** MEMORY ERRORS DETECTED: %d words did not read back as written.\n", errors);
    } else {
        printf("\nYour memory passed this test.\n");
    }
    exit(0);
}

void enableWatchdog(int period) {
    int min_period = (1000 / server.hz) * 2;
    if (period < min_period) period = min_period;
    server.watchdog_period = period;
}

void disableWatchdog(void) { server.watchdog_period = 0; }

void watchdogScheduleSignal(int period) { (void)period; }
