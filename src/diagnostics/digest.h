#pragma once
// Digests: 20-byte SHA-1 based fingerprints of a value or of the whole
// dataset that two servers holding the same data compute alike, whatever
// the order in which keys, set members or hash fields are stored.

#include <cstddef>

#include "server/objects/object.h"
#include "server/process/server.h"

static constexpr size_t kDigestSize = 20;

// d ^= SHA-1(b): order-free.
void xorDigest(unsigned char *digest, const void *ptr, size_t len);
// xorDigest of b into d, then d = SHA-1(d): order-sensitive.
void mixDigest(unsigned char *digest, const void *ptr, size_t len);
// mixDigest over the text of a string object (integers as decimal text).
void mixStringObjectDigest(unsigned char *digest, robj *o);
// Adds the value o of key keyobj (in db) to digest, which the caller
// prepared: its type code, its contents, and "!!expire!!" when the key has a
// TTL (the time itself does not take part).
void xorObjectDigest(keyspaceDb *db, robj *keyobj, unsigned char *digest, robj *o);
// The digest of every database; 20 zero bytes for an empty dataset.
void computeDatasetDigest(unsigned char *final);
// 40 lowercase hexadecimal characters and a terminating zero into out.
void digestToHex(const unsigned char *digest, char *out);
