#pragma once
// Listpack: a contiguous, allocator-owned blob holding a sequence of
// elements, each a byte string or a 64-bit signed integer, walkable in both
// directions without pointers. Stored byte for byte in snapshot files.
//
// Blob layout (multi-byte integers little-endian):
//   OFFSET     SIZE  DESCRIPTION
//   0          4     total bytes, header and terminator included
//   4          2     number of elements; 65535 = unknown (count by walking)
//   6          ...   elements
//   total-1    1     terminator 0xFF
//
// Element: encoding byte(s) and data, then a backlen of 1..5 bytes holding
// the size of encoding plus data, readable from right to left. The encodings
// are drawn beside the code in listpack.cpp.
//
// Every changing operation may move the blob and returns its new address;
// positions into the old blob are dead afterwards. Untrusted blobs must pass
// lpValidateIntegrity (deep when the data may be corrupt) before any other
// operation touches them; the readers assert on malformed elements.

#include <cstddef>
#include <cstdint>

#define LP_HDR_SIZE 6
#define LP_HDR_NUMELE_UNKNOWN UINT16_MAX
#define LP_EOF 0xFF

// Buffer size for lpGet's integer text ("%lld" of any int64 plus NUL).
#define LP_INTBUF_SIZE 21

// Where codes of lpInsert.
#define LP_BEFORE 0
#define LP_AFTER 1
#define LP_REPLACE 2

// Empty listpack in an allocation of max(capacity, 7) bytes; NULL when the
// allocation fails.
unsigned char *lpNew(size_t capacity);

void lpFree(unsigned char *lp);

// Releases allocation slack beyond the total bytes. Returns the listpack.
unsigned char *lpShrinkToFit(unsigned char *lp);

// Inserts ele (size bytes) before or after the element at p, or replaces it
// (where = LP_BEFORE, LP_AFTER, LP_REPLACE). p may be the terminator for
// LP_BEFORE. A NULL ele deletes the element at p. Bytes that read as a strict
// decimal int64 are stored as an integer. When newp is not NULL it receives
// the position of the written element (after a deletion: the element that
// followed, or NULL when that is the terminator). Returns the new address, or
// NULL when the result would exceed UINT32_MAX bytes or the reallocation
// failed; the old listpack then stays valid and unchanged.
unsigned char *lpInsert(unsigned char *lp, unsigned char *ele, uint32_t size, unsigned char *p, int where,
                        unsigned char **newp);

// Inserts ele at the end.
unsigned char *lpAppend(unsigned char *lp, unsigned char *ele, uint32_t size);

// Deletes the element at p; *newp (when not NULL) as for lpInsert.
unsigned char *lpDelete(unsigned char *lp, unsigned char *p, unsigned char **newp);

// Number of elements: the header field when known; otherwise counts by
// walking and stores the count back when it is below 65535.
unsigned long lpLength(unsigned char *lp);

// Total bytes field.
uint32_t lpBytes(unsigned char *lp);

// Element positions. NULL when there is no such element.
unsigned char *lpFirst(unsigned char *lp);
unsigned char *lpLast(unsigned char *lp);
unsigned char *lpNext(unsigned char *lp, unsigned char *p);
// p may be the terminator.
unsigned char *lpPrev(unsigned char *lp, unsigned char *p);

// Element at index (negative counts from the end: -1 is the last), or NULL.
unsigned char *lpSeek(unsigned char *lp, long index);

// Reads the element at p. A string: returns its bytes, *count = its length.
// An integer: with intbuf (LP_INTBUF_SIZE bytes) writes the decimal text
// there, returns intbuf and *count = text length; without intbuf returns NULL
// and *count = the value. Asserts that p holds a valid element encoding.
unsigned char *lpGet(unsigned char *p, int64_t *count, unsigned char *intbuf);

// Position of the first element without checking it, or NULL when empty.
unsigned char *lpValidateFirst(unsigned char *lp);

// Checks the element at *pp against a listpack of lpbytes bytes. Returns 1
// and moves *pp to the next element (NULL when *pp is the terminator), or 0
// when the element is malformed or out of bounds. Never reads outside
// [lp, lp + lpbytes).
int lpValidateNext(unsigned char *lp, unsigned char **pp, size_t lpbytes);

// Checks an untrusted blob of `size` bytes: 1 when safe to use, else 0.
// Without deep only the header and terminator are checked; with deep every
// element and the element count as well. Never reads past size bytes.
int lpValidateIntegrity(unsigned char *lp, size_t size, int deep);

// Backlen helpers. lpEncodeBacklen writes the backlen of an element whose
// encoding-plus-data size is l into buf (when not NULL) and returns its width
// (1..5). lpDecodeBacklen reads the backlen that ends at p, going left; it
// returns UINT64_MAX when five bytes still do not end it.
unsigned long lpEncodeBacklen(unsigned char *buf, uint64_t l);
uint64_t lpDecodeBacklen(unsigned char *p);
