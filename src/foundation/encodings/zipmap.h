#pragma once
// Zipmap: the legacy compact encoding of small string-to-string maps. Only
// old snapshot files still carry it; the loader validates a blob with
// zipmapValidateIntegrity, walks it with zipmapRewind/zipmapNext and converts
// the pairs. The writer operations build such blobs (and tests use them).
//
// Every operation that changes a zipmap may move it and returns the new
// address. The read walk itself performs no bounds checks: a blob from
// outside must pass zipmapValidateIntegrity first.

#include <cstddef>

// A new empty zipmap (the 2 bytes 0x00 0xFF).
unsigned char *zipmapNew(void);

// Adds key -> val or replaces the value of key; *update (when not NULL) is
// set to 1 when the key existed, else 0.
unsigned char *zipmapSet(unsigned char *zm, unsigned char *key, unsigned int klen, unsigned char *val,
                         unsigned int vlen, int *update);

// Removes key; *deleted (when not NULL) tells whether it was there.
unsigned char *zipmapDel(unsigned char *zm, unsigned char *key, unsigned int klen, int *deleted);

// Position of the first entry, for zipmapNext.
unsigned char *zipmapRewind(unsigned char *zm);

// NULL at the end marker; otherwise fills the outputs (pointers into the
// blob; any may be NULL) and returns the position of the next entry.
unsigned char *zipmapNext(unsigned char *zm, unsigned char **key, unsigned int *klen, unsigned char **value,
                          unsigned int *vlen);

// 1 and the value (pointer into the blob) when key is present, else 0.
int zipmapGet(unsigned char *zm, unsigned char *key, unsigned int klen, unsigned char **value,
              unsigned int *vlen);

// 1 when key is present.
int zipmapExists(unsigned char *zm, unsigned char *key, unsigned int klen);

// Number of pairs (walks when the count byte says "unknown", and stores the
// count back when it fits).
unsigned int zipmapLen(unsigned char *zm);

// Total size of the blob in bytes, found by walking to the end marker.
size_t zipmapBlobLen(unsigned char *zm);

// Checks the size bytes at zm. Shallow (deep 0): only that the blob is at
// least 2 bytes and ends with the end marker; that does not make it safe to
// walk. Deep: every entry lies inside the blob and the count byte agrees, so
// zipmapRewind/zipmapNext may walk it; an empty zipmap is never valid in a
// blob. 1 when the checks pass, else 0.
int zipmapValidateIntegrity(unsigned char *zm, size_t size, int deep);
