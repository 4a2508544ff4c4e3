#pragma once
// Allocator wrappers with used-memory accounting.
//
// Every block the server allocates goes through these wrappers, which add the
// block's usable size (as the C library reports it) to the used-memory
// figure and subtract it on release. No header is added to blocks. The
// figure is kept in per-thread counters (no locked instruction on the
// allocating path) that zmalloc_used_memory sums.
//
// Non-"try" variants call the out-of-memory hook on failure (the hooks the
// server installs never return); "try" variants return NULL and leave the
// counter unchanged. A request of 0 bytes allocates 8.

#include <cstddef>
#include <cstdint>

#define ZMALLOC_LIB "libc"
#define HAVE_MALLOC_SIZE 1

void *zmalloc(size_t size);
void *ztrymalloc(size_t size);
void *zmalloc_usable(size_t size, size_t *usable);
void *ztrymalloc_usable(size_t size, size_t *usable);
void *zcalloc(size_t size);
void *ztrycalloc(size_t size);
void *zcalloc_usable(size_t size, size_t *usable);
void *ztrycalloc_usable(size_t size, size_t *usable);

// A non-NULL ptr with size 0 frees the block and returns NULL (not a
// failure). A failed reallocation leaves the old block valid and counted.
void *zrealloc(void *ptr, size_t size);
void *ztryrealloc(void *ptr, size_t size);
void *zrealloc_usable(void *ptr, size_t size, size_t *usable);
void *ztryrealloc_usable(void *ptr, size_t size, size_t *usable);

// NULL is allowed.
void zfree(void *ptr);
void zfree_usable(void *ptr, size_t *usable);
// Frees a block the C library allocated directly, without accounting.
void zlibc_free(void *ptr);
char *zstrdup(const char *s);

// Usable size of a block this allocator returned.
size_t zmalloc_size(const void *ptr);
#define zmalloc_usable_size(p) zmalloc_size(p)

// The used-memory figure: the sum of the per-thread counters. Any thread.
size_t zmalloc_used_memory(void);
void zmalloc_set_oom_handler(void (*oom_handler)(size_t));
[[noreturn]] void zmalloc_default_oom(size_t size);
// Reports a request that cannot be satisfied (a size that overflowed) through
// the out-of-memory hook; never returns.
[[noreturn]] void zmalloc_oom(size_t size);

// Process-level figures; 0 when the platform cannot tell.
size_t zmalloc_get_rss(void);
// field is "Private_Dirty:" or "Rss:"; pid -1 is this process.
size_t zmalloc_get_smap_bytes_by_field(const char *field, long pid);
size_t zmalloc_get_private_dirty(long pid);
size_t zmalloc_get_memory_size(void);
// The C library's allocator gives no such figures: sets all three to 0, returns 1.
int zmalloc_get_allocator_info(size_t *allocated, size_t *active, size_t *resident);
void set_jemalloc_bg_thread(int enable);
int jemalloc_purge(void);
