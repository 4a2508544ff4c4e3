// The AOF checker mode (keldo-check-aof): its report for sound, torn and
// malformed files, the --fix dialogue and its argument errors.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/server_run.h"

using namespace servertest;

namespace {

std::string checkerPath() {
    std::string server = KELDO_SERVER_PATH;
    // The checker is looked for beside the server binary: everything after the last slash of
    // KELDO_SERVER_PATH is replaced, so that path must contain a slash.
    return server.substr(0, server.rfind('/')) + "/keldo-check-aof";
}

// Encodes a command as the file stores it, an argument count and then each argument behind its
// byte length: rec({"EXEC"}) gives "*1\r\n$4\r\nEXEC\r\n", 14 bytes on 3 lines.
std::string rec(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

struct CheckResult {
    int code;
    std::string out;
    std::string file_after;
};

// Runs the checker on a file with the given content in a fresh directory.
CheckResult check(const std::string &content, std::vector<std::string> args, const std::string &answer = "") {
    TempDir dir;
    WriteFile(dir.file("a.aof"), content);
    // The path is known only once the directory exists, so the argument lists write FILE in its
    // place; args is a copy, which leaves the caller's table as it was.
    for (auto &a : args)
        if (a == "FILE") a = dir.file("a.aof");
    ServerRun p(dir, args, answer, checkerPath());
    int code = p.exitCode();
    // The file is read back after the exit code is in, so file_after is what the finished checker
    // left.
    return {code, p.out(), ReadFile(dir.file("a.aof"))};
}

// Builds the summary line. The subtraction is unsigned, so ok must not exceed size; 69 bytes of
// which 27 are sound give diff=42.
std::string analyzed(size_t size, size_t ok, long long line) {
    return "AOF analyzed: size=" + std::to_string(size) + ", ok_up_to=" + std::to_string(ok) +
           ", ok_up_to_line=" + std::to_string(line) + ", diff=" + std::to_string(size - ok) + "\n";
}

// "0x<offset in hex, 16 wide>: <message>" and a line end.
std::string errorLine(long long offset, const std::string &msg) {
    char buf[64];
    // The width pads with spaces, not zeros: offset 27 gives "0x", 14 spaces and "1b: ".
    snprintf(buf, sizeof(buf), "0x%16llx: ", offset);
    return buf + msg + "\n";
}

const std::string kSet = rec({"SET", "k", "v"}); // 7 lines
const std::string kMulti = rec({"MULTI"});       // 3 lines
const std::string kExec = rec({"EXEC"});

} // namespace

TEST(AofCheck, SoundFileIsValid) {
    std::string file = kSet + kMulti + kSet + kExec;
    CheckResult r = check(file, {"FILE"});
    EXPECT_EQ(r.code, 0);
    // The line counter starts at 1 and goes up with each line read, here to 21; size and ok_up_to
    // are both 83, so diff is 0.
    EXPECT_EQ(r.out, analyzed(file.size(), file.size(), 1 + 7 + 3 + 7 + 3) + "AOF is valid\n");
}

TEST(AofCheck, DefectsAndWhereTheSoundPartEnds) {
    struct Case {
        const char *name;
        std::string file;
        long long error_at; // offset in the error line, -1 when none is printed
        std::string error;
        // End of the last complete command outside an open transaction: kSet followed by MULTI and
        // a SET without EXEC still gives 27, the size of kSet alone.
        size_t ok_up_to;
        // Line counter where the checking stopped, which can lie well past ok_up_to: for MULTI
        // without EXEC it is 1 + 7 + 3 + 7 = 18.
        long long line;
    };
    const std::string torn = "*3\r\n$3\r\nSET\r\n";
    // These are 27 and 15 bytes. The + 8 for a misplaced MULTI or EXEC steps over the count line
    // and the length line, 4 bytes each, to the name itself.
    const size_t set = kSet.size(), multi = kMulti.size();
    // A bulk is read together with its line end, so a length of 999999999999 asks for
    // 1000000000001 bytes, of which "PING\r\n" supplies 6. The 5858 is "XX" in hex.
    const Case cases[] = {
        {"command cut after its name", kSet + torn, -1, "", set, 1 + 7 + 3},
        {"MULTI without EXEC", kSet + kMulti + kSet, (long long)(set + multi + set),
         "Reached EOF before reading EXEC for MULTI", set, 1 + 7 + 3 + 7},
        {"EXEC without MULTI", kSet + kExec, (long long)set + 8, "Unexpected EXEC", set, 1 + 7 + 3},
        {"MULTI inside MULTI", kMulti + kMulti, (long long)multi + 8, "Unexpected MULTI", 0, 1 + 3 + 3},
        {"status line where a count is due", kSet + "+OK\r\n", (long long)set,
         "Expected prefix '*', got: '+'", set, 1 + 7},
        {"bytes after a bulk that are no CR LF", "*1\r\n$4\r\nPINGXX", 8, "Expected \\r\\n, got: 5858", 0,
         1 + 2},
        {"bulk length far beyond the file", "*1\r\n$999999999999\r\nPING\r\n", 19,
         "Expected to read 1000000000001 bytes, got 6 bytes", 0, 1 + 2},
        {"negative bulk length", kSet + "*1\r\n$-3\r\n", (long long)set + 4, "Invalid bulk length -3", set,
         1 + 7 + 2},
        {"a 7-byte KELDO is walked as commands", "KELDO\r\n", 0, "Expected prefix '*', got: 'K'", 0, 1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        CheckResult r = check(k.file, {"FILE"});
        EXPECT_EQ(r.code, 1);
        // A command that is merely cut short gets no error line, yet the file still counts as not
        // valid and the exit code is 1.
        std::string expected = (k.error_at < 0 ? "" : errorLine(k.error_at, k.error)) +
                               analyzed(k.file.size(), k.ok_up_to, k.line) +
                               "AOF is not valid. Use the --fix option to try fixing it.\n";
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.file_after, k.file); // nothing written without --fix
    }
}

TEST(AofCheck, FixTruncatesOnlyWhenTheAnswerIsYes) {
    std::string file = kSet + kMulti + kSet;
    // The prompt has no line end, so the result follows it on the same line. The numbers for this
    // file are 69 bytes, shrinking by 42, to 27.
    std::string head = errorLine((long long)file.size(), "Reached EOF before reading EXEC for MULTI") +
                       analyzed(file.size(), kSet.size(), 1 + 7 + 3 + 7) + "This will shrink the AOF from " +
                       std::to_string(file.size()) + " bytes, with " +
                       std::to_string(file.size() - kSet.size()) + " bytes, to " +
                       std::to_string(kSet.size()) + " bytes\nContinue? [y/N]: ";
    // Either case of the letter counts as yes, and the line end may be missing.
    for (const char *yes : {"y\n", "Y"}) {
        CheckResult r = check(file, {"--fix", "FILE"}, yes);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out, head + "Successfully truncated AOF\n");
        EXPECT_EQ(r.file_after, kSet);
    }
    for (const char *no : {"n\n", "", "N"}) {
        CheckResult r = check(file, {"--fix", "FILE"}, no);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, head + "Aborting...\n");
        EXPECT_EQ(r.file_after, file);
    }
    // A sound file needs no fixing.
    CheckResult r = check(kSet, {"--fix", "FILE"});
    EXPECT_EQ(r.code, 0);
    // The exact match also shows that a valid file is reported without asking the question.
    EXPECT_EQ(r.out, analyzed(kSet.size(), kSet.size(), 8) + "AOF is valid\n");
}

TEST(AofCheck, ArgumentAndFileErrors) {
    struct Case {
        std::string content;
        std::vector<std::string> args;
        std::string out;
    };
    std::string prog = checkerPath();
    // The content "x" is no record, so an exact match on the output shows that the run ended on
    // its arguments and not on what the file holds.
    const Case cases[] = {
        {"x", {}, "Usage: " + prog + " [--fix] <file.aof>\n"},
        {"x", {"--fox", "FILE"}, "Invalid argument: --fox\n"},
        {"x", {"--fix", "FILE", "more"}, "Invalid arguments\n"},
        {"x", {"/nonexistent/dir/a.aof"}, "Cannot open file: /nonexistent/dir/a.aof\n"},
    };
    for (const Case &k : cases) {
        CheckResult r = check(k.content, k.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, k.out);
    }
    CheckResult r = check("", {"FILE"});
    EXPECT_EQ(r.code, 1);
    // With position 0, rfind tests for a prefix only; the rest of the message is left open.
    EXPECT_EQ(r.out.rfind("Empty file: ", 0), 0u) << r.out;
}

TEST(AofCheck, AFileWithASnapshotPreambleIsCheckedByTheSnapshotChecker) {
    // Not a sound KSF stream: the preamble check refuses it before any
    // command is walked.
    CheckResult r = check("KELDO0009\xff" + kSet, {"FILE"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out.rfind(
                  "The AOF appears to start with an KSF preamble.\nChecking the KSF preamble to start:\n", 0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("KSF preamble of AOF file is not sane, aborting.\n"), std::string::npos) << r.out;
}
