// Loading an AOF that starts with a KSF preamble, in this process, with a
// stand-in preamble reader: a torn tail is cut after the preamble (never
// into it or before it), and a preamble that fails to load is never cut.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/rax.h"
#include "persistence/aof.h"
#include "persistence/aof_int.h"
#include "server/acl/acl.h"
#include "server/keyspace/db.h"
#include "server/objects/object.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

std::string rec(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string &a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

// A stand-in KSF stream: "KELDO" and padding, kPreambleSize bytes in all.
const size_t kPreambleSize = 32;
const std::string kPreamble = "KELDO0009" + std::string(kPreambleSize - 9, '\xfe');

// Consumes the stand-in stream, as the KSF reader would its stream.
int readStandInPreamble(FILE *fp) {
    char buf[kPreambleSize];
    return fread(buf, kPreambleSize, 1, fp) == 1 ? C_OK : C_ERR;
}

class AofPreambleLoadTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        if (!Users) ACLInit();
        server.aof_load_truncated = 1;
        set(server.aof_fd, -1);
        set(server.aof_state, AOF_ON);
        server.key_load_delay = 0;
        set(aofPreambleLoader, readStandInPreamble);

        char tmpl[] = "/tmp/aof-preamble-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/appendonly.aof";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
        ServerTest::TearDown();
    }
    void write(const std::string &content) {
        FILE *fp = fopen(path_.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        fwrite(content.data(), 1, content.size(), fp);
        fclose(fp);
    }
    off_t size() {
        struct stat sb;
        return stat(path_.c_str(), &sb) == 0 ? sb.st_size : -1;
    }
    bool has(const char *key) {
        robj *k = createStringObject(key, strlen(key));
        bool found = lookupKeyRead(server.db, k) != NULL;
        decrRefCount(k);
        return found;
    }

    std::string dir_, path_;
};

TEST_F(AofPreambleLoadTest, ATornTailIsCutAfterThePreamble) {
    struct Case {
        const char *name;
        std::string commands; // complete commands after the preamble
        std::string torn;
    };
    const Case cases[] = {
        {"torn first command", "", "*3\r\n$3\r\nSET\r\n"},
        {"torn after a command", rec({"SET", "a", "1"}), "*3\r\n$3\r\nSET\r\n"},
        {"open MULTI as the first command", "", rec({"MULTI"}) + rec({"SET", "b", "2"})},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        write(kPreamble + k.commands + k.torn);
        ASSERT_EQ(loadAppendOnlyFile((char *)path_.c_str()), C_OK);
        EXPECT_EQ(size(), (off_t)(kPreambleSize + k.commands.size()));
        EXPECT_EQ(has("a"), !k.commands.empty());
        EXPECT_FALSE(has("b"));
        EXPECT_EQ(server.aof_state, AOF_ON);
        EXPECT_EQ(server.loading, 0);
        emptyDb(-1, EMPTYDB_NO_FLAGS, NULL);
    }
}

TEST_F(AofPreambleLoadTest, APreambleThatFailsToLoadIsNeverCut) {
    threadsafeDeathTests();
    // The stream ends inside the preamble: a read error at the end of the
    // file, which must not cut the file to 0 bytes.
    write(kPreamble.substr(0, 20));
    // The death test's child runs SetUp again (a directory of its own) and
    // ends inside the loader, before TearDown: it removes its directory on
    // the way out.
    static std::string child_dir, child_path;
    child_dir = dir_;
    child_path = path_;
    EXPECT_EXIT(
        {
            atexit([] {
                unlink(child_path.c_str());
                rmdir(child_dir.c_str());
            });
            loadAppendOnlyFile((char *)path_.c_str());
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(size(), 20);
}

} // namespace
