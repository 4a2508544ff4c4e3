#pragma once
// Eviction-side helpers the object layer and the hash-table types need before
// the eviction layer exists. Replaced, with evict_stubs.cpp, by that layer.

#include <cstddef>

// Cached unix time in minutes, modulo 65536 (the LFU decrement stamp).
unsigned long LFUGetTimeInMinutes(void);
// 1 when allocating moremem more bytes would take used memory over
// maxmemory; 0 without a limit.
int overMaxmemoryAfterAlloc(size_t moremem);
