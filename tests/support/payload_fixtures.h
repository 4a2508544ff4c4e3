#pragma once
// Hostile DUMP payloads, whole (type byte, value, version 9, CRC-64), as
// hex. Each one used to be accepted by RESTORE; the server must now refuse
// it with "Bad data format" and stay up. Shared by the RESTORE tests and as
// seeds of the fuzz drivers.

#include <cstddef>
#include <string>

namespace keldotest {

struct PayloadFixture {
    const char *name;
    const char *hex;
    bool deep_only; // refused only with sanitize-dump-payload yes
};

// A stream that states a length of 1 but has no node: no nodes, length 1,
// last ID 0-0, no groups. Its first read (XREAD STREAMS k 0) ended the
// process looking for the entry.
inline constexpr const char kStreamLengthWithoutEntries[] = "0f000100000009004e96f77246ccbecb";

// A compact sorted set (a, 3) (b, "nan"): the first conversion to a skiplist
// asserted on the NaN score.
inline constexpr const char kZsetNanScore[] =
    "0c181800000015000000040000016103036e616e05016203f2ff090035365cecdb691424";

// A string payload of nothing but its type byte: the string was read from
// the trailer's own bytes.
inline constexpr const char kStringOfTypeByteOnly[] = "0009008d690d8c5bf9c16b";

// A set of a, b, c cut before c: c was read from the trailer.
inline constexpr const char kSetCutBeforeLastMember[] = "0203016101620900dc79720a59d8f7de";

// A stream with the one entry 1-1 (f v), last ID 1-1 and the group "g",
// cut after its last ID's milliseconds: the trailer's version bytes were read as the last ID's
// sequence (9) and a group count of 0.
inline constexpr const char kStreamCutBeforeGroups[] =
    "0f0110000000000000000100000000000000011d1d0000000a0001010001010181660200010201000100018176020401ff"
    "01010900ce4f2e492baa3acf";

// A stream with the one entry 5-0 and the group "g", whose pending list
// holds 5-0 while no consumer owns it. XPENDING k g - + 10 read the owner's
// name through a null pointer.
inline constexpr const char kStreamPendingWithoutOwner[] =
    "0f0110000000000000000500000000000000001d1d0000000a0001010001010181660200010201000100018161020401ff01"
    "0500010167050001000000000000000500000000000000000068e5cf8b01000001000900b80dc62e9267dbb9";

// A compact hash of the three entries a, b, c: HDEL k c deleted c and, as its
// value, the end marker.
inline constexpr const char kHashHalfPair[] =
    "0d1414000000100000000300000161030162030163ff09006770fd95649f5b4f";

inline constexpr PayloadFixture kHostilePayloads[] = {
    {"stream length without entries", kStreamLengthWithoutEntries, true},
    {"zset nan score", kZsetNanScore, true},
    {"string of its type byte only", kStringOfTypeByteOnly, false},
    {"set cut before its last member", kSetCutBeforeLastMember, false},
    {"stream cut before its groups", kStreamCutBeforeGroups, false},
    {"stream pending entry without owner", kStreamPendingWithoutOwner, false},
    {"hash half pair", kHashHalfPair, false},
};

// The bytes of a hex text (two digits a byte, no separators).
inline std::string FromHex(const char *hex) {
    auto nibble = [](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        return ch - 'A' + 10;
    };
    std::string out;
    for (size_t j = 0; hex[j] != '\0' && hex[j + 1] != '\0'; j += 2)
        out.push_back((char)(nibble(hex[j]) << 4 | nibble(hex[j + 1])));
    return out;
}

// Stream nodes whose counts lie, as the shallow check accepts them. Every
// payload is one node under 1-0 or 1-1 (its elements listed below) with no
// groups; deep validation refuses each.
//
// [2, 0, 1, "f", 0, 5, 2, 0, 1, 5]: the last lp-count (5) steps back onto
// the master terminator, read there as an entry of 4 elements. The reverse
// walk returned that entry again and again.
inline constexpr const char kStreamLpCountOnMaster[] =
    "0f0110000000000000000100000000000000011c1c0000000a00020100010101816602000105010201000101010501ff02"
    "0102000900e48c4894083b5fad";

// [2^63-1, -2^63, 1, "f", 0, 2, 0, 0, "v1", 4, 2, 0, 1, "v2", 4]: live and
// deleted counts at the ends of their range. XADD overflowed count + 1.
inline constexpr const char kStreamCountsAtTheirLimits[] =
    "0f0110000000000000000100000000000000013a3a0000000f00f4ffffffffffffff7f09f4000000000000008009010181"
    "66020001020100010001827631030401020100010101827632030401ff02010200090048d06c7375bd459f";

// [1, 0, 1, "f", 0, 0, 0, 0, 2^63-1, "f", "v", 6]: an entry claiming 2^63-1
// fields. Range replies computed twice that.
inline constexpr const char kStreamFieldCountAtItsLimit[] =
    "0f0110000000000000000100000000000000002a2a0000000c000101000101018166020001000100010001f4ffffffffff"
    "ffff7f098166028176020601ff0101000009003c22b9c267901338";

// [2, 0, 1, "f", 0, 0, 0, 0, 2^63-1, "g", "w", 6, 2, 1, 0, "v", 4]: the
// same field count in the first of two entries. An exact trim computed
// twice that to skip it.
inline constexpr const char kStreamFieldCountAtItsLimitFirstOfTwo[] =
    "0f011000000000000000010000000000000000353500000011000201000101018166020001000100010001f4ffffffffff"
    "ffff7f0981670281770206010201010100018176020401ff020200000900d40f7bb0a4bc907a";

// [1, 0, 1, "f", 0, 2, 0, 0, "v", -2^63]: a last lp-count of -2^63. The
// reverse walk counted it down past its range.
inline constexpr const char kStreamLpCountAtItsMinimum[] =
    "0f01100000000000000001000000000000000025250000000a000101000101018166020001020100010001817602f40000"
    "00000000008009ff01010000090056c5b76ea0ed6f27";

// ---- Compact blobs that lie about what they hold: accepted without deep
// validation (the first two) or even with it (the third), each once led a
// command astray.

// An intset holding 1, 1, 2: SDIFF of it announced three members and sent
// two, so the next reply was read as the third.
inline constexpr const char kIntsetRepeatedMember[] = "0b0e02000000030000000100010002000900e4b5cf4f93923129";

// A compact sorted set with no entry whose count says 258: loaded as an empty
// skiplist, on which ZRANDMEMBER k 1 read a member of an empty dict.
inline constexpr const char kZsetCountWithoutEntries[] = "0c0b0b0000000a0000000201ff090063523fb4dcb53ffa";

// A compact sorted set b 5, a 1, c 3, d -2, out of score order: deep
// validation passed it, and score ranges then missed its members.
inline constexpr const char kZsetScoresOutOfOrder[] =
    "0c20200000001c000000080000016203f602016103f202016303f402016403fefeff0900627cf4647910610a";

} // namespace keldotest
