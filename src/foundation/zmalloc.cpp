#include "foundation/zmalloc.h"

#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void (*zmalloc_oom_handler)(size_t) = zmalloc_default_oom;

static constexpr size_t kMinRequest = sizeof(long);

// Used memory, counted per thread.
//
// Invariants:
//  1. The used-memory figure is the sum of every slot below `slots_in_use`,
//     modulo 2^64 (a slot goes "negative" when its thread frees blocks that
//     another thread allocated; the sum is still exact).
//  2. Slots 1 .. kPrivateSlots-1 belong to one thread each, the first
//     threads to allocate, for the life of the process (what a thread
//     counted stays counted after it exits). Only the owner writes its slot,
//     with a plain load and store, so the common path has no locked
//     instruction. Slot 0 is shared by the threads that come later and is
//     changed with atomic add and subtract.
//  3. Readers load every slot in use without locking; a figure read while
//     other threads allocate is momentarily stale, as any read of a shared
//     counter would be.
static constexpr int kPrivateSlots = 256;
struct alignas(64) usedMemorySlot {
    std::atomic<size_t> bytes{0};
};
static usedMemorySlot used_memory[kPrivateSlots];
static std::atomic<int> slots_in_use{1};
static thread_local int my_slot __attribute__((tls_model("initial-exec"))) = -1;

static int claimSlot(void) {
    int n = slots_in_use.load(std::memory_order_relaxed);
    while (n < kPrivateSlots) {
        if (slots_in_use.compare_exchange_weak(n, n + 1, std::memory_order_relaxed)) return my_slot = n;
    }
    return my_slot = 0;
}

static inline void countDelta(size_t n) {
    int slot = my_slot;
    if (__builtin_expect(slot < 0, 0)) slot = claimSlot();
    std::atomic<size_t> &bytes = used_memory[slot].bytes;
    if (slot == 0)
        bytes.fetch_add(n, std::memory_order_relaxed);
    else
        bytes.store(bytes.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

static inline void countAlloc(size_t n) { countDelta(n); }
static inline void countFree(size_t n) { countDelta(-n); }

size_t zmalloc_size(const void *ptr) { return malloc_usable_size(const_cast<void *>(ptr)); }

void zmalloc_default_oom(size_t size) {
    fprintf(stderr, "zmalloc: Out of memory trying to allocate %zu bytes\n", size);
    fflush(stderr);
    abort();
}

void zmalloc_set_oom_handler(void (*oom_handler)(size_t)) { zmalloc_oom_handler = oom_handler; }

void zmalloc_oom(size_t size) {
    zmalloc_oom_handler(size);
    abort(); // the installed hooks never return
}

static void *allocCounted(size_t size, bool zeroed, size_t *usable) {
    size_t req = size < kMinRequest ? kMinRequest : size;
    void *p = zeroed ? calloc(1, req) : malloc(req);
    if (!p) return nullptr;
    size_t n = malloc_usable_size(p);
    countAlloc(n);
    if (usable) *usable = n;
    return p;
}

void *ztrymalloc_usable(size_t size, size_t *usable) { return allocCounted(size, false, usable); }
void *ztrycalloc_usable(size_t size, size_t *usable) { return allocCounted(size, true, usable); }

void *zmalloc_usable(size_t size, size_t *usable) {
    void *p = allocCounted(size, false, usable);
    if (!p) zmalloc_oom_handler(size);
    return p;
}
void *zcalloc_usable(size_t size, size_t *usable) {
    void *p = allocCounted(size, true, usable);
    if (!p) zmalloc_oom_handler(size);
    return p;
}

void *zmalloc(size_t size) { return zmalloc_usable(size, nullptr); }
void *ztrymalloc(size_t size) { return ztrymalloc_usable(size, nullptr); }
void *zcalloc(size_t size) { return zcalloc_usable(size, nullptr); }
void *ztrycalloc(size_t size) { return ztrycalloc_usable(size, nullptr); }

void *ztryrealloc_usable(void *ptr, size_t size, size_t *usable) {
    if (ptr && size == 0) {
        zfree(ptr);
        if (usable) *usable = 0;
        return nullptr;
    }
    if (!ptr) return allocCounted(size, false, usable);
    size_t oldsize = malloc_usable_size(ptr);
    void *np = realloc(ptr, size);
    if (!np) {
        if (usable) *usable = 0;
        return nullptr;
    }
    size_t n = malloc_usable_size(np);
    countFree(oldsize);
    countAlloc(n);
    if (usable) *usable = n;
    return np;
}

void *zrealloc_usable(void *ptr, size_t size, size_t *usable) {
    void *p = ztryrealloc_usable(ptr, size, usable);
    if (!p && size != 0) zmalloc_oom_handler(size);
    return p;
}
void *zrealloc(void *ptr, size_t size) { return zrealloc_usable(ptr, size, nullptr); }
void *ztryrealloc(void *ptr, size_t size) { return ztryrealloc_usable(ptr, size, nullptr); }

void zfree_usable(void *ptr, size_t *usable) {
    if (!ptr) {
        if (usable) *usable = 0;
        return;
    }
    size_t n = malloc_usable_size(ptr);
    countFree(n);
    if (usable) *usable = n;
    free(ptr);
}
void zfree(void *ptr) { zfree_usable(ptr, nullptr); }
void zlibc_free(void *ptr) { free(ptr); }

char *zstrdup(const char *s) {
    size_t l = strlen(s) + 1;
    char *p = static_cast<char *>(zmalloc(l));
    memcpy(p, s, l);
    return p;
}

size_t zmalloc_used_memory(void) {
    size_t sum = 0;
    int n = slots_in_use.load(std::memory_order_relaxed);
    for (int j = 0; j < n; j++) sum += used_memory[j].bytes.load(std::memory_order_relaxed);
    return sum;
}

// Resident set size: the second field of /proc/self/statm, in pages.
size_t zmalloc_get_rss(void) {
    FILE *fp = fopen("/proc/self/statm", "r");
    if (!fp) return 0;
    unsigned long size = 0, resident = 0;
    int n = fscanf(fp, "%lu %lu", &size, &resident);
    fclose(fp);
    if (n != 2) return 0;
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Sums a "Field:   N kB" line of /proc/PID/smaps_rollup.
size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid) {
    if (strcmp(field, "Private_Dirty:") != 0 && strcmp(field, "Rss:") != 0) return 0;
    char path[64];
    if (pid == -1)
        snprintf(path, sizeof(path), "/proc/self/smaps_rollup");
    else
        snprintf(path, sizeof(path), "/proc/%ld/smaps_rollup", pid);
    FILE *fp = fopen(path, "r");
    if (!fp) return 0;
    char line[256];
    size_t flen = strlen(field), bytes = 0;
    while (fgets(line, sizeof(line), fp)) {
        if (strncmp(line, field, flen) == 0) { bytes += strtoull(line + flen, nullptr, 10) * 1024; }
    }
    fclose(fp);
    return bytes;
}

size_t zmalloc_get_private_dirty(long pid) { return zmalloc_get_smap_bytes_by_field("Private_Dirty:", pid); }

size_t zmalloc_get_memory_size(void) {
    long pages = sysconf(_SC_PHYS_PAGES), psize = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || psize <= 0) return 0;
    return static_cast<size_t>(pages) * static_cast<size_t>(psize);
}

int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident) {
    *allocated = *active = *resident = 0;
    return 1;
}

void set_jemalloc_bg_thread(int enable) { (void)enable; }
int jemalloc_purge(void) { return 0; }
