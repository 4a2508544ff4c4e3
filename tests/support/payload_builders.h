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

// A stream entry ID as the stream's trees key it: milliseconds, then
// sequence, each 8 bytes big-endian.
inline std::string StreamID16(uint64_t ms, uint64_t seq = 0) {
    std::string out;
    for (int j = 7; j >= 0; j--) out += (char)((ms >> (8 * j)) & 0xff);
    for (int j = 7; j >= 0; j--) out += (char)((seq >> (8 * j)) & 0xff);
    return out;
}

// A consumer of a group, with the IDs (milliseconds, sequence 0) it lists as
// its own pending entries.
struct StreamConsumerShape {
    std::string name;
    std::vector<uint64_t> pending;
};

// One consumer group as a stream payload holds it: name, last delivered ID
// 5-0, the group's pending list (IDs with milliseconds as given, sequence 0,
// each delivered once) and the consumers. Names and lists are short (each
// count and length is one byte).
inline std::string StreamGroup(const std::string &name, const std::vector<uint64_t> &pending,
                               const std::vector<StreamConsumerShape> &consumers) {
    const std::string time = Le(1700000000000ULL, 8);
    std::string out = std::string(1, (char)name.size()) + name + "\x05" + std::string(1, '\0');
    out += (char)pending.size();
    for (uint64_t ms : pending) out += StreamID16(ms) + time + "\x01";
    out += (char)consumers.size();
    for (const StreamConsumerShape &c : consumers) {
        out += std::string(1, (char)c.name.size()) + c.name + time + (char)c.pending.size();
        for (uint64_t ms : c.pending) out += StreamID16(ms);
    }
    return out;
}

// The body of a stream payload: one node holding the one entry 5-0 (f a),
// length 1, last ID 5-0, then the groups given (StreamGroup).
inline std::string StreamOfOneEntry(const std::vector<std::string> &groups) {
    // The node's listpack: master entry (count 1, deleted 0, field "f",
    // terminator 0), then the entry (SAMEFIELDS, ID deltas 0 0, "a",
    // lp-count 4) and the end byte.
    static const std::string lp("\x1d\x00\x00\x00\x0a\x00\x01\x01\x00\x01\x01\x01\x81\x66\x02\x00\x01"
                                "\x02\x01\x00\x01\x00\x01\x81\x61\x02\x04\x01\xff",
                                29);
    std::string out =
        std::string("\x0f\x01\x10", 3) + StreamID16(5) + ShortBlob(lp) + std::string("\x01\x05\x00", 3);
    out += (char)groups.size();
    for (const std::string &g : groups) out += g;
    return out;
}

} // namespace keldotest
