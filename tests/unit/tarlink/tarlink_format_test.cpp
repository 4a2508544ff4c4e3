// Request formatting: the format form and the argument-vector forms.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>

#include "tarlink/tarlink.h"

namespace {

// Formats with keldovFormatCommand; returns its result and the bytes.
int vformat(std::string *out, const char *fmt, ...) {
    char *cmd = nullptr;
    va_list ap;
    va_start(ap, fmt);
    int len = keldovFormatCommand(&cmd, fmt, ap);
    va_end(ap);
    // On failure out is left unchanged and there is no command to free.
    if (len >= 0) {
        *out = std::string(cmd, len);
        // The buffer ends in a zero byte that the returned length does not count.
        EXPECT_EQ(cmd[len], '\0');
        keldoFreeCommand(cmd);
    }
    return len;
}

TEST(TarlinkFormat, SpacesInValuesStayInOneArgument) {
    std::string out;
    int len = vformat(&out, "SET %s %s", "key", "a b");
    // 4 bytes for the count and 9 for each of the three arguments. Only spaces in the format
    // separate arguments, not those in a value.
    EXPECT_EQ(len, 31);
    EXPECT_EQ(out, "*3\r\n$3\r\nSET\r\n$3\r\nkey\r\n$3\r\na b\r\n");
}

TEST(TarlinkFormat, Table) {
    std::string out;
    // 10 bytes: 4 for the count, 4 for "$0" and 2 for the line end after the empty body.
    EXPECT_EQ(vformat(&out, "%s", ""), 10);
    EXPECT_EQ(out, "*1\r\n$0\r\n\r\n") << "%s with an empty string is one empty argument";
    vformat(&out, "key:%s", "");
    EXPECT_EQ(out, "*1\r\n$4\r\nkey:\r\n");
    vformat(&out, "100%%");
    EXPECT_EQ(out, "*1\r\n$4\r\n100%\r\n");
    vformat(&out, "PING  ");
    EXPECT_EQ(out, "*1\r\n$4\r\nPING\r\n");
    vformat(&out, "   GET   k  ");
    EXPECT_EQ(out, "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n");
    EXPECT_EQ(vformat(&out, ""), 4);
    EXPECT_EQ(out, "*0\r\n");
    // %b takes a pointer and a size_t. The cast matters because a plain 3 would be passed through
    // the variable arguments as an int.
    vformat(&out, "GET %b", "a\0b", (size_t)3);
    EXPECT_EQ(out, std::string("*2\r\n$3\r\nGET\r\n$3\r\na\0b\r\n", 22));
    // %5.2f pads 3.14 to five characters, %hhu reduces 300 to 300 - 256 = 44, and literal text
    // around %s joins the value in one argument.
    vformat(&out, "%d %5.2f %lld %hhu %lu x%sy", -7, 3.14159, 123456789012LL, 300, 42UL, "Z");
    EXPECT_EQ(
        out, "*6\r\n$2\r\n-7\r\n$5\r\n 3.14\r\n$12\r\n123456789012\r\n$2\r\n44\r\n$2\r\n42\r\n$3\r\nxZy\r\n");
    vformat(&out, "a%");
    EXPECT_EQ(out, "*1\r\n$2\r\na%\r\n") << "a trailing % is a plain character";
    // Conversions of 14 characters or more are still formatted with their value.
    vformat(&out, "%0000000000000005d", 7);
    EXPECT_EQ(out, "*1\r\n$5\r\n00007\r\n");
}

TEST(TarlinkFormat, InvalidConversionsGiveTheEntryPointsResults) {
    // Unknown conversions, and ones that break off before their final letter.
    const char *bad[] = {"%q", "%hq", "%z", "SET %5", "%ll", "%.", "x %l"};
    for (const char *fmt : bad) {
        std::string out;
        // The same bad format is reported as -2 by the va_list form and as -1 by
        // keldoFormatCommand.
        EXPECT_EQ(vformat(&out, fmt, 1), -2) << fmt;
        char *cmd = nullptr;
        EXPECT_EQ(keldoFormatCommand(&cmd, fmt, 1), -1) << fmt;
        EXPECT_EQ(cmd, nullptr);
    }
    EXPECT_EQ(keldoFormatCommand(nullptr, "PING"), -1);
}

TEST(TarlinkFormat, ArgvForms) {
    const char *argv[] = {"SET", "k", "v\0w"};
    // The third length counts the zero byte inside "v\0w"; the total is 4 + 9 + 7 + 9 = 29.
    size_t lens[] = {3, 1, 3};
    char *cmd = nullptr;
    long long len = keldoFormatCommandArgv(&cmd, 3, argv, lens);
    std::string expect("*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$3\r\nv\0w\r\n", 29);
    ASSERT_EQ(len, 29);
    EXPECT_EQ(std::string(cmd, len), expect);
    keldoFreeCommand(cmd);

    tl_sds scmd = nullptr;
    len = keldoFormatSdsCommandArgv(&scmd, 3, argv, lens);
    ASSERT_EQ(len, 29);
    EXPECT_EQ(std::string(scmd, tl_sdslen(scmd)), expect);
    // Each form has its own release function, which must match the call that built the command.
    keldoFreeSdsCommand(scmd);

    // Without lengths, arguments are C strings.
    len = keldoFormatCommandArgv(&cmd, 2, argv, nullptr);
    EXPECT_EQ(std::string(cmd, len), "*2\r\n$3\r\nSET\r\n$1\r\nk\r\n");
    keldoFreeCommand(cmd);
    len = keldoFormatCommandArgv(&cmd, 0, argv, nullptr);
    EXPECT_EQ(std::string(cmd, len), "*0\r\n");
    keldoFreeCommand(cmd);
    EXPECT_EQ(keldoFormatCommandArgv(nullptr, 1, argv, nullptr), -1);
    EXPECT_EQ(keldoFormatSdsCommandArgv(nullptr, 1, argv, nullptr), -1);
}

TEST(TarlinkFormat, ArgvLengthsWhoseTotalOverflowsAreRefused) {
    // A length near SIZE_MAX made the computed request size wrap to a few
    // bytes, and the copy then ran far past the buffer.
    const char *argv[] = {"SET", "k"};
    // Adding just 3 to this length wraps size_t to 0, and the framing around an argument needs
    // more than that. Both forms must refuse before storing a pointer.
    const size_t lens[] = {3, SIZE_MAX - 2};
    char *cmd = nullptr;
    EXPECT_EQ(keldoFormatCommandArgv(&cmd, 2, argv, lens), -1);
    EXPECT_EQ(cmd, nullptr);
    tl_sds scmd = nullptr;
    EXPECT_EQ(keldoFormatSdsCommandArgv(&scmd, 2, argv, lens), -1);
    EXPECT_EQ(scmd, nullptr);
}

// Number of allocations that may still succeed. With 2, the first two calls get memory and every
// later one gets a null pointer until the budget is set again.
int g_budget = 0;
void *budgetMalloc(size_t n) { return g_budget-- > 0 ? malloc(n) : nullptr; }
void *budgetCalloc(size_t c, size_t n) { return g_budget-- > 0 ? calloc(c, n) : nullptr; }
void *budgetRealloc(void *p, size_t n) { return g_budget-- > 0 ? realloc(p, n) : nullptr; }
char *budgetStrdup(const char *s) { return g_budget-- > 0 ? strdup(s) : nullptr; }

TEST(TarlinkFormat, OutOfMemoryAtEveryStepFailsCleanly) {
    // free is passed unchanged, so releasing memory costs no budget. The previous functions are
    // put back after the loop, which uses EXPECT because an ASSERT would return with the failing
    // set still installed.
    tarlinkAllocFuncs failing = {budgetMalloc, budgetCalloc, budgetRealloc, budgetStrdup, free};
    tarlinkAllocFuncs previous = tarlinkSetAllocators(&failing);
    const char *argv[] = {"SET", "key", "value"};
    bool succeeded = false;
    // Each round lets one more allocation through, so the failure moves step by step through the
    // formatter until a round succeeds. The limit of 40 ends the loop if none does.
    for (int budget = 0; budget < 40 && !succeeded; budget++) {
        g_budget = budget;
        char *cmd = nullptr;
        int len = keldoFormatCommand(&cmd, "SET %s %d %b", "key", 12, "v", (size_t)1);
        if (len > 0) {
            succeeded = true;
            keldoFreeCommand(cmd);
        } else {
            EXPECT_EQ(len, -1);
        }
        // The first call used up some of the budget, so it is refilled for the sds form. That
        // result is not checked, only freed when there is one.
        g_budget = budget;
        tl_sds s = nullptr;
        if (keldoFormatSdsCommandArgv(&s, 3, argv, nullptr) > 0) keldoFreeSdsCommand(s);
    }
    tarlinkSetAllocators(&previous);
    EXPECT_TRUE(succeeded);
}

} // namespace
