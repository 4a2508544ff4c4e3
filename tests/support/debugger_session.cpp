/*
 * Drives the script debugger over a raw connection by sending encoded commands and checking the
 * replies with GoogleTest expectations. A session is armed first and then sent its EVAL; after
 * that DebugCommand pairs each command with one log array, which ReadDebugLog turns into plain
 * strings.
 */
#include "support/debugger_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/peer_listener.h"

namespace keldotest {

std::unique_ptr<RawConnection> StartDebugSession(std::unique_ptr<RawConnection> raw, const std::string &mode,
                                                 const std::vector<std::string> &eval, DebugLog *first) {
    if (!raw) {
        ADD_FAILURE() << "no connection for the debugging session";
        return nullptr;
    }
    EXPECT_TRUE(raw->Send(EncodeCommand({"SCRIPT", "DEBUG", mode})));
    EXPECT_TRUE(raw->Expect("+OK\r\n"));
    EXPECT_TRUE(raw->Send(EncodeCommand(eval)));
    *first = ReadDebugLog(raw.get());
    return raw;
}

DebugLog ReadDebugLog(RawConnection *raw, std::chrono::milliseconds timeout) {
    DebugLog out;
    std::string header;
    if (!raw->ReadLine(&header, timeout)) {
        ADD_FAILURE() << "no log array";
        return out;
    }
    EXPECT_EQ(header[0], '*') << header;
    long n = strtol(header.c_str() + 1, nullptr, 10);
    for (long j = 0; j < n; j++) {
        std::string line;
        if (!raw->ReadLine(&line)) break;
        EXPECT_EQ(line[0], '+') << line;
        // The line still carries its CR LF, so three characters go: "+<endsession>\r\n" has 15 and
        // leaves the 12 of "<endsession>".
        out.push_back(line.substr(1, line.size() - 3));
    }
    return out;
}

DebugLog DebugCommand(RawConnection *raw, const std::vector<std::string> &args, std::chrono::milliseconds timeout) {
    EXPECT_TRUE(raw->Send(EncodeCommand(args)));
    return ReadDebugLog(raw, timeout);
}

} // namespace keldotest
