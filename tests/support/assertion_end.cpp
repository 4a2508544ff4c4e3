/*
 * Loads a payload into a private server through an ordinary client, then sends the fatal command
 * from a second, raw connection and judges the outcome from three sides: the closed socket, the
 * wait status and the log. The order matters, since the status and the log are final only once the
 * process has ended.
 */
#include "support/assertion_end.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "support/client.h"
#include "support/peer_listener.h"
#include "support/raw.h"
#include "support/server.h"

namespace keldotest {

void ExpectAssertionEnd(const std::string &key, const std::string &payload,
                        const std::vector<std::string> &command, const std::string &expr) {
    const std::chrono::milliseconds bound(20000);
    ServerProcess victim;
    ASSERT_TRUE(victim.Start({{"sanitize-dump-payload no"}}));
    {
        ContextPtr vc = ConnectContext(victim.port());
        ASSERT_TRUE(vc);
        ASSERT_EQ(Show(CommandArgv(vc.get(), {"RESTORE", key, "0", payload}).get()), "+OK");
    }
    RawConnection raw;
    ASSERT_TRUE(raw.Connect(victim.port()));
    ASSERT_TRUE(raw.Send(EncodeCommand(command)));
    EXPECT_TRUE(raw.ExpectClosed(bound));
    int status = victim.KillAndWait(0, bound);
    if (status == -1) victim.KillAndWait(SIGKILL); // still serving: the case failed above
    // -1 is ruled out first because it is no wait status, so the WIF macros mean nothing for it.
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
        << DescribeWaitStatus(status) << victim.LogTail();
    std::string log = victim.LogTail(1 << 20);
    EXPECT_NE(log.find("=== ASSERTION FAILED ==="), std::string::npos) << log;
    EXPECT_NE(log.find("'" + expr + "' is not true"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
}

} // namespace keldotest
