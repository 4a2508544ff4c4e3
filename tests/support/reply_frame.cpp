// Whole replies read off a raw connection, strictly.
#include "support/reply_frame.h"

#include <cerrno>
#include <cstdlib>

#include "support/client.h"
#include "support/peer_listener.h"

namespace keldotest {

namespace {

using Clock = std::chrono::steady_clock;

// Never below 1 ms: once the deadline has passed, each remaining read still gets a brief try, so a
// reply whose bytes have all arrived is read to its end.
std::chrono::milliseconds Left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 1 ? std::chrono::milliseconds(1) : left;
}

// The number after the type byte of a header line ("*3\r\n" gives 3).
bool HeaderNumber(const std::string &line, long long *n) {
    // Drops the type byte and the CR LF, three characters in all. The caller has matched the type
    // byte first, so the line is at least that long.
    std::string digits = line.substr(1, line.size() - 3);
    if (digits.empty()) return false;
    char *end = nullptr;
    errno = 0;
    *n = strtoll(digits.c_str(), &end, 10);
    // errno catches a number too large for long long, and the check of end rejects trailing
    // characters, as in "3x".
    return errno == 0 && *end == '\0';
}

::testing::AssertionResult ReadOne(RawConnection &raw, std::string *out, Clock::time_point deadline, int depth) {
    // Each level of nesting is one recursive call, so the limit keeps a malformed reply from
    // exhausting the stack.
    if (depth > 64) return ::testing::AssertionFailure() << "replies nested deeper than 64";
    std::string line;
    ::testing::AssertionResult read = raw.ReadLine(&line, Left(deadline));
    if (!read) return ::testing::AssertionFailure() << "after \"" << Escape(*out) << "\": " << read.message();
    // Appended before it is checked, so that failure messages show the bytes up to and including
    // the bad line.
    out->append(line);
    long long n = 0;
    // line is never empty here, since ReadLine succeeds only with a CR LF in it.
    switch (line[0]) {
        case '+': case '-': case ':': case ',': case '#': case '(': case '_':
            return ::testing::AssertionSuccess();
        case '$': case '=': case '!': {
            // A length of -1 is the null string and is accepted for '$' alone; "$-1\r\n" is then
            // the whole reply, with no data after it.
            if (!HeaderNumber(line, &n) || n < -1 || (n == -1 && line[0] != '$'))
                return ::testing::AssertionFailure() << "bad length line \"" << Escape(line) << "\"";
            if (n == -1) return ::testing::AssertionSuccess();
            std::string data;
            // The CR LF after the data is read with it: "$5\r\n" is followed by 7 bytes,
            // "hello\r\n". Reading by length lets the data itself contain CR LF.
            read = raw.ReadExact((size_t)n + 2, &data, Left(deadline));
            if (!read) return ::testing::AssertionFailure() << "after \"" << Escape(*out) << "\": " << read.message();
            out->append(data);
            if (data.compare(data.size() - 2, 2, "\r\n") != 0)
                return ::testing::AssertionFailure() << "string of " << n << " bytes not ended by CR LF: \""
                                                     << Escape(*out) << "\"";
            return ::testing::AssertionSuccess();
        }
        case '*': case '~': case '>': case '%': case '|': {
            if (!HeaderNumber(line, &n) || n < -1 || (n == -1 && line[0] != '*'))
                return ::testing::AssertionFailure() << "bad count line \"" << Escape(line) << "\"";
            // These two types announce pairs: "%2\r\n" is followed by 4 replies, key and value in
            // turn. For a null array n is -1, so the loop below does not run.
            long long elements = (line[0] == '%' || line[0] == '|') ? n * 2 : n;
            for (long long j = 0; j < elements; j++) {
                // The elements share the deadline of the whole reply, however many there are.
                read = ReadOne(raw, out, deadline, depth + 1);
                if (!read) return read;
            }
            // An attribute comes before the reply it belongs to.
            if (line[0] == '|') return ReadOne(raw, out, deadline, depth + 1);
            return ::testing::AssertionSuccess();
        }
        default:
            return ::testing::AssertionFailure() << "unknown reply type in \"" << Escape(line) << "\"";
    }
}

} // namespace

::testing::AssertionResult ReadReplyFrame(RawConnection &raw, std::string *out, std::chrono::milliseconds timeout) {
    out->clear();
    return ReadOne(raw, out, Clock::now() + timeout, 0);
}

::testing::AssertionResult CommandInStep(RawConnection &raw, const std::vector<std::string> &args,
                                         std::string *reply, std::chrono::milliseconds timeout) {
    ::testing::AssertionResult sent = raw.Send(EncodeCommand(args) + EncodeCommand({"PING"}), timeout);
    // The time-out applies separately to the send and to each of the two replies, so a call can
    // take up to about three times as long.
    if (!sent) return sent;
    ::testing::AssertionResult read = ReadReplyFrame(raw, reply, timeout);
    if (!read) return ::testing::AssertionFailure() << "reply: " << read.message();
    std::string next;
    // The PING marks where the command's reply must end. If "*2\r\n:1\r\n" lacks its second
    // element, the first read takes +PONG as that element and this one finds nothing. If a reply
    // holds more than it announced, the surplus turns up here instead of +PONG.
    read = ReadReplyFrame(raw, &next, timeout);
    if (!read)
        return ::testing::AssertionFailure() << "no reply after \"" << Escape(*reply)
                                             << "\" (it announced more than it held?): " << read.message();
    if (next != "+PONG\r\n")
        return ::testing::AssertionFailure() << "out of step: \"" << Escape(*reply) << "\" was followed by \""
                                             << Escape(next) << "\" instead of +PONG";
    return ::testing::AssertionSuccess();
}

} // namespace keldotest
