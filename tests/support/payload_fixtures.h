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

inline constexpr PayloadFixture kHostilePayloads[] = {
    {"stream length without entries", kStreamLengthWithoutEntries, true},
    {"zset nan score", kZsetNanScore, true},
    {"string of its type byte only", kStringOfTypeByteOnly, false},
    {"set cut before its last member", kSetCutBeforeLastMember, false},
    {"stream cut before its groups", kStreamCutBeforeGroups, false},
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

} // namespace keldotest
