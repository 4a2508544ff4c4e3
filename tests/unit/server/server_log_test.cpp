// The log writers and the failure routines.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>

#include "server/net/client.h"
#include "server/objects/object.h"
#include "server/process/server.h"
#include "unit/server_fixture.h"

namespace {

// A file that cannot be opened gives an empty string, the same as an empty log.
std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Each test logs to its own temporary file and reads it back through log(). Because the file is
// found by its path, lines written by a death-test child can be read in the parent too.
class LogTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        // This has to be a writable array, since mkstemp replaces the X characters in place.
        char tmpl[] = "/tmp/keldo-log-test-XXXXXX";
        int fd = mkstemp(tmpl);
        // Only the name is needed: mkstemp has already created the file, and the server opens it
        // by path.
        close(fd);
        path_ = tmpl;
        set(server.logfile, zstrdup(path_.c_str()));
        server.verbosity = LL_NOTICE;
        set(server.pid, getpid());
        set(server.sentinel_mode, 0);
        set(server.masterhost, nullptr);
        server.syslog_enabled = 0;
        server.daemonize = 0;
        // Both switches start off, so a failed assertion or panic aborts without a stack trace;
        // the tests that need the other behaviour turn one on.
        server.crashlog_enabled = 0;
        server.use_exit_on_panic = 0;
    }
    void TearDown() override {
        // Frees whatever string the field holds now, so a test that swaps the log file must free
        // the old one and store another heap string.
        zfree(server.logfile);
        unlink(path_.c_str());
        RestoringTest::TearDown();
    }
    std::string log() { return readAll(path_); }
    std::string path_;
};

TEST_F(LogTest, LineFormatAndLevels) {
    serverLog(LL_NOTICE, "hello %d", 42);
    serverLog(LL_VERBOSE, "not written");
    serverLog(LL_WARNING, "warn");
    // LL_RAW leaves out the prefix and the newline, which is why the second raw text directly
    // follows this one in the expected output.
    serverLogRaw(LL_WARNING | LL_RAW, "raw block");
    server.verbosity = LL_WARNING;
    serverLog(LL_NOTICE, "filtered");
    serverLogRaw(LL_WARNING | LL_RAW, "|raw again");
    std::string text = log();
    // regex_match has to cover the whole file, so a line that should have been filtered out fails
    // the test as well.
    std::regex re(std::to_string(getpid()) +
                  R"(:M \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}\.\d{3} \* hello 42\n)" +
                  std::to_string(getpid()) +
                  R"(:M \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2}\.\d{3} # warn\nraw block\|raw again)");
    EXPECT_TRUE(std::regex_match(text, re)) << text;
}

// The role letter: sentinel mode first, then a fork child (the writing
// process is not the server's pid), then a replica, else a master.
TEST_F(LogTest, RoleLetters) {
    // The eight rows are all combinations of the three flags, which pins down the precedence
    // between them.
    struct Case {
        int sentinel, child, replica;
        char letter;
    } cases[] = {
        {0, 0, 0, 'M'}, {0, 0, 1, 'S'}, {0, 1, 0, 'C'}, {0, 1, 1, 'C'},
        {1, 0, 0, 'X'}, {1, 1, 0, 'X'}, {1, 0, 1, 'X'}, {1, 1, 1, 'X'},
    };
    std::string pid = std::to_string(getpid());
    for (const auto &c : cases) {
        // Emptying the file puts the next line at offset 0, where the check looks for it.
        ASSERT_EQ(truncate(path_.c_str(), 0), 0);
        server.sentinel_mode = c.sentinel;
        // A stored pid that differs from getpid() is enough to look like a fork child. The printed
        // pid is still the real one, so the expected prefix does not change.
        server.pid = c.child ? getpid() + 1 : getpid();
        server.masterhost = c.replica ? (char *)"10.0.0.1" : nullptr;
        serverLog(LL_WARNING, "line");
        std::string text = log();
        EXPECT_EQ(text.rfind(pid + ":" + c.letter + " ", 0), 0u)
            << c.sentinel << c.child << c.replica << ": " << text;
    }
    server.sentinel_mode = 0;
    server.pid = getpid();
    server.masterhost = nullptr;
}

TEST_F(LogTest, LongMessagesAreCut) {
    std::string big(3000, 'x');
    serverLog(LL_WARNING, "%s", big.c_str());
    std::string text = log();
    // "# " is the warning mark that ends the prefix, so the message starts two characters after
    // its position.
    size_t start = text.find("# ") + 2;
    size_t end = text.find('\n', start);
    // The 3000 characters are cut to one less than LOG_MAX_LEN, and the newline still follows the
    // cut text.
    EXPECT_EQ(end - start, (size_t)(LOG_MAX_LEN - 1));
}

TEST_F(LogTest, SignalSafeWriter) {
    serverLogFromHandler(LL_WARNING, "from handler");
    serverLogFromHandler(LL_DEBUG, "too low");
    // This writer's prefix has a plain number in parentheses where serverLog prints a role letter
    // and a formatted date.
    std::regex re(std::to_string(getpid()) + R"(:signal-handler \(\d+\) from handler\n)");
    EXPECT_TRUE(std::regex_match(log(), re)) << log();
}

TEST_F(LogTest, SignalSafeWriterIsSilentWhenDaemonizedToStandardOutput) {
    zfree(server.logfile);
    server.logfile = zstrdup("");
    server.daemonize = 1;
    testing::internal::CaptureStdout();
    serverLogFromHandler(LL_WARNING, "gone");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(LogTest, HexDump) {
    unsigned char bytes[40];
    // The values wrap at 256, for example 37 * 7 = 259 is stored as 3, so the dump covers high and
    // low bytes, including some that need a leading zero.
    for (int i = 0; i < 40; i++) bytes[i] = (unsigned char)(i * 7);
    serverLogHexDump(LL_WARNING, "dump", bytes, sizeof(bytes));
    std::string text = log();
    EXPECT_NE(text.find("# dump (hexdump of 40 bytes):\n"), std::string::npos) << text;
    std::string hex;
    const char *digits = "0123456789abcdef";
    for (int i = 0; i < 40; i++) {
        hex += digits[bytes[i] >> 4];
        hex += digits[bytes[i] & 15];
    }
    // The 40 bytes must appear as 80 lowercase hex digits without a break, followed by a newline.
    EXPECT_NE(text.find(hex + "\n"), std::string::npos) << text;
}

TEST_F(LogTest, PanicMessageIsCutAndTheProcessAborts) {
    std::string msg(300, 'p');
    // The empty pattern accepts any error output, because the report is checked in the log file
    // instead.
    EXPECT_DEATH(serverPanic("%s", msg.c_str()), "");
    // The report went to the log file of the dying child.
    std::string text = log();
    EXPECT_NE(text.find("=== KELDO BUG REPORT START: Cut & paste starting from here ==="), std::string::npos);
    EXPECT_NE(text.find("!!! Software Failure. Press left mouse button to continue"), std::string::npos);
    // The 300 characters are cut to 255, and the source file appears without its directory. The
    // search for 256 in a row below proves that no longer copy was logged.
    EXPECT_NE(text.find("Guru Meditation: " + std::string(255, 'p') + " #server_log_test.cpp:"),
              std::string::npos);
    EXPECT_EQ(text.find(std::string(256, 'p')), std::string::npos);
    EXPECT_NE(text.find("=== KELDO BUG REPORT END. Make sure to include from START to END. ==="),
              std::string::npos);
}

TEST_F(LogTest, AssertionWithoutCrashLogHasNoStackTrace) {
    EXPECT_DEATH(serverAssert(1 + 1 == 3), "");
    std::string text = log();
    EXPECT_NE(text.find("=== ASSERTION FAILED ==="), std::string::npos) << text;
    EXPECT_NE(text.find("==> server_log_test.cpp:"), std::string::npos) << text;
    // The macro logs the source text of its condition, so this string must change together with
    // the expression above.
    EXPECT_NE(text.find("'1 + 1 == 3' is not true"), std::string::npos) << text;
    EXPECT_EQ(text.find("STACK TRACE"), std::string::npos) << text;
}

TEST_F(LogTest, AssertionWithCrashLogHasAStackTrace) {
    server.crashlog_enabled = 1;
    EXPECT_DEATH(serverAssert(false), "");
    EXPECT_NE(log().find("------ STACK TRACE ------"), std::string::npos);
}

TEST_F(LogTest, AssertionWithClientAndObjectContext) {
    server.hz = CONFIG_DEFAULT_HZ;
    // Zero-filled memory leaves the connection null, which the report shows as fd=-1.
    client *c = (client *)zcalloc(sizeof(client));
    // String arguments are logged with their text, others only by type and encoding, so the list
    // object can do without any contents.
    robj *argv[3] = {createStringObject("set", 3), createStringObject("key", 3),
                     createObject(OBJ_LIST, nullptr)};
    c->flags = 5;
    c->argc = 3;
    c->argv = argv;
    EXPECT_DEATH(serverAssertWithInfo(c, argv[1], 2 < 1), "");
    std::string text = log();
    const char *expected[] = {
        "# === ASSERTION FAILED CLIENT CONTEXT ===\n",
        "# client->flags = 5\n",
        "# client->conn = fd=-1\n",
        "# client->argc = 3\n",
        "# client->argv[0] = \"set\" (refcount: 1)\n",
        "# client->argv[1] = \"key\" (refcount: 1)\n",
        "# client->argv[2] = \"Object type: 1, encoding: 0\" (refcount: 1)\n",
        "# === ASSERTION FAILED OBJECT CONTEXT ===\n",
        "# Object type: 0\n",
        "# Object encoding: 8\n",
        "# Object refcount: 1\n",
        "# === ASSERTION FAILED ===\n",
        "'2 < 1' is not true\n",
    };
    // Each search starts at the previous hit, so the expected lines must come in this order,
    // though other text may stand between them.
    size_t at = 0;
    for (const char *e : expected) {
        size_t found = text.find(e, at);
        ASSERT_NE(found, std::string::npos) << e << "\n" << text;
        at = found;
    }
    argv[2]->ptr = nullptr;
    // The assertion fired in a child, so the parent still owns these objects. The list object has
    // no list behind its null pointer, so only its own memory is released.
    for (robj *o : argv) {
        if (o->type == OBJ_LIST)
            zfree(o);
        else
            decrRefCount(o);
    }
    zfree(c);
}

TEST_F(LogTest, UseExitOnPanicExitsWithStatusOne) {
    server.use_exit_on_panic = 1;
    // ExitedWithCode rejects death by a signal, so this also shows that the panic did not abort.
    EXPECT_EXIT(serverPanic("bye"), ::testing::ExitedWithCode(1), "");
}

} // namespace
