#pragma once
// tarlink contexts and replies for integration tests.
//
//   keldotest::ContextPtr c = keldotest::ConnectContext(server.port());     // KWP2
//   keldotest::ContextPtr c3 = keldotest::ConnectContext(server.port(), 3); // after HELLO 3
//   keldotest::ReplyPtr r = keldotest::Command(c.get(), "SET %s %s", "k", "v");
//   EXPECT_EQ(keldotest::Show(r.get()), "+OK");
//
// Contexts are blocking, with connect and command time-outs, so a server that
// hangs fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/wait.h"
#include "tarlink/tarlink.h"

namespace keldotest {

struct ContextDeleter {
    void operator()(keldoContext *c) const { keldoFree(c); }
};
using ContextPtr = std::unique_ptr<keldoContext, ContextDeleter>;

struct ReplyDeleter {
    void operator()(keldoReply *r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<keldoReply, ReplyDeleter>;

// Connects to 127.0.0.1:port. With protocol 3, sends HELLO 3 first and
// requires a non-error reply. Adds a test failure and returns null when the
// connection or the HELLO fails.
ContextPtr ConnectContext(int port, int protocol = 2, std::chrono::milliseconds timeout = kWaitBound);

// Sends a command (format as keldoContextCommand) and returns its reply.
// Adds a test failure (with the context's error) and returns null on failure.
ReplyPtr Command(keldoContext *c, const char *format, ...);
// The same from an argument vector (binary-safe).
ReplyPtr CommandArgv(keldoContext *c, const std::vector<std::string> &args);

// Compact text of a reply, for assertions:
//   status "+OK", error "-ERR msg", integer ":5", bulk "\"text\"" (bytes
//   escaped), nil "(nil)", bool "#t"/"#f", double ",3.5", verbatim
//   "=txt:payload", array "[a, b]", set "~[a, b]", push ">[a, b]",
//   map "{k: v, k2: v2}". A null pointer shows as "(no reply)".
std::string Show(const keldoReply *r);

// The bytes of a reply with text (status, error, bulk, verbatim, INFO's
// bulk); empty for no reply.
std::string ReplyText(const keldoReply *r);
inline std::string ReplyText(const ReplyPtr &r) { return ReplyText(r.get()); }

// The number of the field "name:" of INFO text; -1 when there is none.
long long InfoField(const std::string &info, const std::string &name);
// The text of the field "name:" of INFO text (to the end of its line); ""
// when there is none.
std::string InfoText(const std::string &info, const std::string &name);
// Reads the number `name` of INFO `section` (e.g. "clients", "all") of c
// every 10 ms until it equals want or `bound` passed; the last value read
// (-1 when the field was missing).
long long WaitInfoField(keldoContext *c, const std::string &section, const std::string &name, long long want,
                        std::chrono::milliseconds bound = kWaitBound);

// Waits (bounded) until no AOF rewrite runs or is scheduled on c's server;
// the last INFO persistence read goes to *info when it is given.
bool WaitRewriteDone(keldoContext *c, std::string *info = nullptr, std::chrono::milliseconds bound = kWaitBound);

// Waits (bounded) until c's server has loaded its data (clients are served
// while the files load, with -LOADING): true once a PING gets any other
// reply.
bool WaitLoaded(keldoContext *c, std::chrono::milliseconds bound = kWaitBound);

// The least a TTL reply (in seconds) can read for a time to live of ttl_s
// seconds given no earlier than set_at: ttl_s less the time that passed
// since, as TTL rounds it to the nearest second. A bound that comes from the
// time to live itself, however slowly the test went meanwhile.
long long LeastTtlLeft(long long ttl_s, std::chrono::steady_clock::time_point set_at);

// The bytes with CR, LF, quotes, backslashes and unprintable bytes escaped.
std::string Escape(const std::string &bytes);

} // namespace keldotest
