#pragma once
// A value that lies about its contents, adopted without deep validation,
// must end the server in an assertion's crash report when a command meets
// it, rather than in a stray write or a reply out of step.
//
//   ASSERT_NO_FATAL_FAILURE(keldotest::ExpectAssertionEnd("v", payload, {"SORT", "v", "ALPHA"}, "j < vectorlen"));

#include <string>
#include <vector>

namespace keldotest {

// Restores payload (whole: body, version and CRC-64) under key on a server of
// its own (sanitize-dump-payload no), sends command on a raw connection and
// requires the server to end before any byte of a reply goes out: the
// connection closed, the process ended by SIGABRT, and its log holding
// "=== ASSERTION FAILED ===" and "'<expr>' is not true" and no sanitizer
// "runtime error". Every wait is bounded (20 s); a server still serving
// is killed. A server that does not start or a refused RESTORE is a fatal
// failure: call it under ASSERT_NO_FATAL_FAILURE.
void ExpectAssertionEnd(const std::string &key, const std::string &payload,
                        const std::vector<std::string> &command, const std::string &expr);

} // namespace keldotest
