// Times given by clients at the ends of the 64-bit range: every command that
// adds a number of seconds or milliseconds to the clock (blocking time-outs,
// WAIT, CLIENT PAUSE, TTLs, RESTORE, XCLAIM, MIGRATE) replies its error for
// a deadline past the end of the clock or takes the largest time there is,
// and the server stays up. FAILOVER, DEBUG SLEEP and the cluster's node
// timeout have tests of their own.

#include <gtest/gtest.h>

#include <string>

#include "support/fixture.h"

namespace {

class TimeArgumentsTest : public keldotest::ConnectedServerTest {
protected:
    long long Number(const std::vector<std::string> &args) {
        std::string reply = Run(args);
        EXPECT_EQ(reply.rfind(":", 0), 0u) << reply;
        return reply.size() > 1 ? std::stoll(reply.substr(1)) : -1;
    }
};

// 9223372036854775 seconds are 9223372036854775000 ms: the product fits,
// the deadline after the clock is added does not.
TEST_F(TimeArgumentsTest, DeadlinesPastTheClockAreRefused) {
    const std::string far_s = "9223372036854775", max = "9223372036854775807";
    const std::string timeout = "-ERR timeout is out of range";
    Check({
        {{"BLPOP", "nolist", far_s}, timeout},
        {{"BRPOP", "nolist", "1e300"}, timeout},
        {{"BLMOVE", "nolist", "d", "LEFT", "RIGHT", far_s}, timeout},
        {{"BRPOPLPUSH", "nolist", "d", far_s}, timeout},
        {{"BZPOPMIN", "nozset", far_s}, timeout},
        {{"BZPOPMAX", "nozset", far_s}, timeout},
        {{"XREAD", "BLOCK", max, "STREAMS", "nostream", "$"}, timeout},
        {{"XREADGROUP", "GROUP", "g", "c", "BLOCK", max, "STREAMS", "nostream", ">"}, timeout},
        {{"WAIT", "1", max}, timeout},
        {{"CLIENT", "PAUSE", max}, timeout},
        {{"CLIENT", "PAUSE", max, "WRITE"}, timeout},
        {{"SET", "k", "v"}, "+OK"},
        {{"EXPIRE", "k", far_s}, "-ERR invalid expire time in expire"},
        {{"EXPIRE", "k", "9223372036854776"}, "-ERR invalid expire time in expire"},
        {{"EXPIRE", "k", "-9223372036854775808"}, "-ERR invalid expire time in expire"},
        {{"PEXPIRE", "k", max}, "-ERR invalid expire time in pexpire"},
        {{"EXPIREAT", "k", max}, "-ERR invalid expire time in expireat"},
        {{"SET", "k", "v", "EX", far_s}, "-ERR invalid expire time in set"},
        {{"SET", "k", "v", "PX", max}, "-ERR invalid expire time in set"},
        {{"SETEX", "k", far_s, "v"}, "-ERR invalid expire time in setex"},
        {{"PSETEX", "k", max, "v"}, "-ERR invalid expire time in psetex"},
        {{"GETEX", "k", "EX", far_s}, "-ERR invalid expire time in getex"},
        {{"GETEX", "k", "PX", max}, "-ERR invalid expire time in getex"},
        {{"TTL", "k"}, ":-1"},
        // Writes were never paused.
        {{"SET", "after", "1"}, "+OK"},
        {{"PING"}, "+PONG"},
    });
}

// Absolute times up to the end of the clock, and relative ones that fit,
// are taken; RESTORE takes a TTL or an idle time past the clock as the
// largest there is.
TEST_F(TimeArgumentsTest, TimesUpToTheEndOfTheClockAreTaken) {
    const std::string max = "9223372036854775807";
    Check({
        {{"RPUSH", "l", "a"}, ":1"},
        {{"BLPOP", "l", "9223372036854"}, "[\"l\", \"a\"]"},
        {{"SET", "k", "v", "PXAT", max}, "+OK"},
        {{"SET", "s", "v", "EXAT", "9223372036854775"}, "+OK"},
        {{"SET", "p", "v"}, "+OK"},
        {{"PEXPIREAT", "p", max}, ":1"},
        {{"SET", "g", "v"}, "+OK"},
        {{"GETEX", "g", "PXAT", max}, "\"v\""},
    });
    for (const char *key : {"k", "s", "p", "g"})
        EXPECT_GT(Number({"PTTL", key}), 9000000000000000000LL) << key;

    auto dump = keldotest::CommandArgv(c_.get(), {"DUMP", "k"});
    ASSERT_NE(dump, nullptr);
    ASSERT_EQ(dump->type, KELDO_REPLY_STRING);
    const std::string payload(dump->str, dump->len);
    Check({
        {{"RESTORE", "r", max, payload}, "+OK"},
        {{"RESTORE", "i", "0", payload, "IDLETIME", max}, "+OK"},
    });
    EXPECT_GT(Number({"PTTL", "r"}), 9000000000000000000LL);
    EXPECT_GT(Number({"OBJECT", "IDLETIME", "i"}), 0);

    // A pending entry claimed as idle since before the clock began, or as
    // delivered after its end, is delivered now.
    Check({
        {{"XGROUP", "CREATE", "x", "g", "$", "MKSTREAM"}, "+OK"},
        {{"XADD", "x", "1-1", "f", "v"}, "\"1-1\""},
        {{"XREADGROUP", "GROUP", "g", "c", "STREAMS", "x", ">"}, "[[\"x\", [[\"1-1\", [\"f\", \"v\"]]]]]"},
        {{"XCLAIM", "x", "g", "c", "0", "1-1", "IDLE", "-9223372036854775808", "JUSTID"}, "[\"1-1\"]"},
        {{"XCLAIM", "x", "g", "c", "0", "1-1", "TIME", max, "JUSTID"}, "[\"1-1\"]"},
        {{"XCLAIM", "x", "g", "c", max, "1-1", "JUSTID"}, "[]"},
        // Port 1 of loopback refuses at once, whatever the time-out.
        {{"MIGRATE", "127.0.0.1", "1", "k", "0", max}, "-IOERR error or timeout connecting to the client"},
        {{"PING"}, "+PONG"},
    });
}

} // namespace
