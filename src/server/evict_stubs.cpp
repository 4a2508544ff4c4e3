// Interim bodies of two eviction helpers. overMaxmemoryAfterAlloc does not
// yet subtract the memory that is not counted against the limit (replica
// output buffers, AOF buffers); the eviction layer replaces both.

#include "server/evict_stubs.h"

#include "foundation/zmalloc.h"
#include "server/server.h"

unsigned long LFUGetTimeInMinutes(void) {
    return (unsigned long)(server.unixtime / 60) & 65535;
}

int overMaxmemoryAfterAlloc(size_t moremem) {
    if (!server.maxmemory) return 0;
    size_t mem_used = zmalloc_used_memory();
    return mem_used + moremem > server.maxmemory;
}
