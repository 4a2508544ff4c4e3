// The build information a running server reports: the commit and dirty flag
// of the checkout it was built from, the compiler that built it, and one
// build id everywhere it is shown.

#include <gtest/gtest.h>

#include <regex>

#include "support/checkout.h"
#include "support/fixture.h"
#include "support/server_run.h"

namespace {

// The text of an INFO field ("name:value" line); empty when missing.
std::string InfoText(const std::string &info, const std::string &name) {
    std::smatch m;
    std::regex re("(^|\r\n)" + name + ":([^\r\n]*)\r\n");
    return std::regex_search(info, m, re) ? m[2].str() : std::string();
}

class BuildInfo : public keldotest::ServerTest {};

TEST_F(BuildInfo, InfoServerShowsTheCheckoutAndTheCompiler) {
    keldotest::CheckoutState src = keldotest::SourceCheckout();
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    std::string info = keldotest::ReplyText(Cmd(c, "INFO %s", "server"));
    ASSERT_FALSE(info.empty());

    // A stale build (the tree changed or a commit was made after the last
    // build) shows up here too: rebuild before running the tests.
    EXPECT_EQ(InfoText(info, "keldo_git_sha1"), keldotest::ExpectedCommitText(src))
        << "checkout " << KELDO_SOURCE_DIR << " at " << (src.is_checkout ? src.commit : "(no checkout)");
    EXPECT_EQ(InfoText(info, "keldo_git_dirty"), std::to_string(src.dirty));
    EXPECT_EQ(InfoText(info, "gcc_version"), std::to_string(__GNUC__) + "." + std::to_string(__GNUC_MINOR__) +
                                                 "." + std::to_string(__GNUC_PATCHLEVEL__));
    EXPECT_TRUE(std::regex_match(InfoText(info, "keldo_build_id"), std::regex("[0-9a-f]{1,16}"))) << info;
}

// --version shows the same commit, dirty flag and build id as INFO.
TEST_F(BuildInfo, VersionAgreesWithInfo) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    std::string info = keldotest::ReplyText(Cmd(c, "INFO %s", "server"));
    ASSERT_FALSE(info.empty());

    servertest::TempDir dir;
    servertest::ServerRun p(dir, {"--version"});
    ASSERT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.out(), "Keldo server v=" + InfoText(info, "keldo_version") + " sha=" +
                           InfoText(info, "keldo_git_sha1") + ":" + InfoText(info, "keldo_git_dirty") +
                           " malloc=libc bits=64 build=" + InfoText(info, "keldo_build_id") + "\n");
}

} // namespace
