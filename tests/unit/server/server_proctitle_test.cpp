// The process title area, the title template and the build information.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/hashing/crc64.h"
#include "server/config/config.h"
#include "server/process/proctitle.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// Runs body in a child (spt_init takes over argv and the environment once
// per process) and reports its exit status.
template <typename F> int inChild(F body) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    int st;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

// The argument strings of a process, side by side: "prog\0arg1\0arg22\0",
// 16 bytes of title area, and one byte after it that must stay untouched.
struct FakeArgs {
    char area[17];
    char *argv[4];
    FakeArgs() {
        memcpy(area, "prog\0arg1\0arg22\0", 16);
        area[16] = 'X';
        argv[0] = area;
        argv[1] = area + 5;
        argv[2] = area + 10;
        argv[3] = nullptr;
    }
};

class ProcTitle : public keldotest::RestoringTest {};

TEST_F(ProcTitle, TitleIsWrittenOverTheArgumentArea) {
    struct Case {
        const char *title;
        std::string area; // the 16 bytes of the area after the title was set
    } cases[] = {
        // Shorter than the original argv[0]: a dot at its old end keeps
        // tools that read past the first NUL from showing stale text.
        {"ab", std::string("ab\0\0.", 5) + std::string(11, '\0')},
        // Ending exactly at the old end of argv[0]: a blank and a NUL follow.
        {"abcd", std::string("abcd \0", 6) + std::string(10, '\0')},
        {"a title", std::string("a title") + std::string(9, '\0')},
        // Longer than the area: cut to the area size minus one.
        {"0123456789abcdefghijklmnop", std::string("0123456789abcde") + std::string(1, '\0')},
    };
    for (const auto &c : cases) {
        int status = inChild([&] {
            FakeArgs args;
            char *arg1 = args.argv[1];
            spt_init(3, args.argv);
            // The arguments were moved out of the area first.
            if (args.argv[1] == arg1 || strcmp(args.argv[1], "arg1") != 0) return 2;
            setproctitle("%s", c.title);
            if (args.area[16] != 'X') return 3;
            return std::string(args.area, 16) == c.area ? 0 : 1;
        });
        EXPECT_EQ(status, 0) << c.title;
    }
}

TEST_F(ProcTitle, NullFormatWritesTheOriginalProgramName) {
    int status = inChild([] {
        FakeArgs args;
        spt_init(3, args.argv);
        setproctitle("%s", "something else entirely");
        setproctitle(NULL);
        // "prog" ends where argv[0] ended: a blank and a NUL follow it.
        return std::string(args.area, 6) == std::string("prog \0", 6) ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(ProcTitle, TemplateValidation) {
    useDefaultConfig();
    server.port = 6379;
    server.tls_port = 0;
    server.bindaddr_count = 0;
    struct Case {
        const char *tmpl;
        int valid;
    } cases[] = {
        {"{title} {listen-addr} {server-mode}", 1},
        {"{listen-addr}", 1},
        {"{port} {tls-port} {unixsocket} {config-file}", 1},
        {"x {{title}", 1}, // "{{" is a literal brace
        {"{title}", 0},    // an empty title leaves nothing
        {"   ", 0},
        {"", 0},
        {"{server-mode}", 0}, // empty outside cluster and sentinel mode
        {"{nosuchvar}", 0},
        {"{title", 0},
        {"{Title}", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(validateProcTitleTemplate(c.tmpl), c.valid) << c.tmpl;
}

TEST(BuildInfo, TextsAndBuildId) {
    crc64Init();
    // The commit is 8 hex characters (zeros outside a checkout); the dirty
    // text is 8 characters, a right-aligned 0 or 1, and gives the flag.
    std::string sha = keldoGitSHA1();
    EXPECT_EQ(sha.size(), 8u);
    EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos) << sha;
    std::string dirty = keldoGitDirty();
    EXPECT_TRUE(dirty == "       0" || dirty == "       1") << "[" << dirty << "]";
    EXPECT_EQ(keldoGitDirtyFlag(), dirty == "       1");
    char hex[33];
    snprintf(hex, sizeof(hex), "%llx", (unsigned long long)keldoBuildId());
    EXPECT_STREQ(keldoBuildIdString(), hex);
    EXPECT_NE(keldoBuildId(), 0u);
}

} // namespace
