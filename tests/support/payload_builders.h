#pragma once
// Builders of DUMP payloads for the RESTORE tests and fuzz drivers: a body
// (type byte and value) under its trailer (version and CRC-64), and the
// compact blobs a body holds, sound or lying about their contents.
//
//   std::string p = keldotest::Wrap("\x0b" + keldotest::ShortBlob(keldotest::Intset16({1, 2, 3})));

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/hashing/crc64.h"

namespace keldotest {

// Bytes of the trailer: version (2) and CRC-64 (8).
inline constexpr size_t kPayloadTrailer = 10;

// The low `bytes` bytes of v, little-endian.
inline std::string Le(uint64_t v, int bytes) {
    std::string out;
    for (int j = 0; j < bytes; j++) out += (char)((v >> (8 * j)) & 0xff);
    return out;
}

// The payload of body (type byte and value): body, version (9 unless given)
// and the CRC-64 of both.
inline std::string Wrap(const std::string &body, unsigned version = 9) {
    static const bool tables = (crc64Init(), true);
    (void)tables;
    std::string p = body + Le(version, 2);
    return p + Le(crc64(0, (const unsigned char *)p.data(), p.size()), 8);
}

// The body of a payload (without version and CRC); a payload shorter than
// its trailer is returned as it is.
inline std::string Body(const std::string &payload) {
    return payload.size() >= kPayloadTrailer ? payload.substr(0, payload.size() - kPayloadTrailer) : payload;
}

// A value blob as a KSF string. REQUIRES: the blob is shorter than 64 bytes
// (a one-byte length); a longer one is a test failure.
inline std::string ShortBlob(const std::string &blob) {
    EXPECT_LT(blob.size(), 64u);
    return std::string(1, (char)blob.size()) + blob;
}

// An intset of 16-bit members, in the order given (sound or not), whose
// header states count members.
inline std::string Intset16(const std::vector<int16_t> &members, uint32_t count) {
    std::string out = Le(2, 4) + Le(count, 4);
    for (int16_t m : members) out += Le((uint16_t)m, 2);
    return out;
}
// The same with the true count.
inline std::string Intset16(const std::vector<int16_t> &members) {
    return Intset16(members, (uint32_t)members.size());
}

// A ziplist of short strings (each stored as a string entry) whose header
// states count entries.
inline std::string Ziplist(const std::vector<std::string> &entries, uint16_t count) {
    std::string body;
    size_t prev = 0, tail = 10;
    for (const auto &e : entries) {
        tail = 10 + body.size();
        std::string entry = std::string(1, (char)prev) + (char)e.size() + e;
        prev = entry.size();
        body += entry;
    }
    std::string zl = body + "\xff";
    return Le(10 + zl.size(), 4) + Le(tail, 4) + Le(count, 2) + zl;
}
// The same with the true count.
inline std::string Ziplist(const std::vector<std::string> &entries) {
    return Ziplist(entries, (uint16_t)entries.size());
}

} // namespace keldotest
