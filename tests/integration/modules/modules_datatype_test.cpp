// Module data types against a running server, with the test module
// "datatype" (type dtvalue01): registration refusals, values through DUMP
// and RESTORE, COPY, string serialisation, the AOF rewrite and a restart,
// snapshots with the module's aux data, a full synchronisation of a
// replica, digests, and the refusals for damaged outside data.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hashing/crc64.h"
#include "support/client.h"
#include "support/files.h"
#include "support/fixture.h"
#include "support/server_run.h"

using keldotest::Show;

namespace {

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

// A DUMP payload's body with a version and a CRC-64 trailer.
std::string wrapPayload(const std::string &body, unsigned version = 9) {
    static bool tables = false;
    if (!tables) {
        crc64Init();
        tables = true;
    }
    std::string p = body;
    p.push_back((char)(version & 0xff));
    p.push_back((char)(version >> 8));
    uint64_t crc = crc64(0, (const unsigned char *)p.data(), p.size());
    for (int j = 0; j < 8; j++) p.push_back((char)(crc >> (8 * j)));
    return p;
}

class ModuleDataTypeTest : public keldotest::ServerTest {
protected:
    void start(const std::vector<std::string> &extra = {}, bool aof = true) {
        std::vector<std::string> config = {"loadmodule " + modulePath("datatype")};
        if (aof) {
            config.push_back("appendonly yes");
            config.push_back("aof-use-ksf-preamble no");
        }
        config.insert(config.end(), extra.begin(), extra.end());
        ASSERT_TRUE(StartServer(config));
        c_ = Connect();
        ASSERT_TRUE(c_);
    }
    std::string Run(const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c_.get(), args).get());
    }
    std::string Raw(const std::vector<std::string> &args) {
        auto r = keldotest::CommandArgv(c_.get(), args);
        return r ? std::string(r->str, r->len) : std::string();
    }
    long long Info(const std::string &field) {
        return keldotest::InfoField(
            keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "persistence"})), field);
    }
    void waitRewriteDone() {
        EXPECT_TRUE(keldotest::WaitRewriteDone(c_.get())) << "rewrite still running";
    }
    void waitLoaded() { EXPECT_TRUE(keldotest::WaitLoaded(c_.get())); }
    // Module values in two databases (one with a TTL) and the module's aux
    // data; the digests of both values.
    std::vector<std::string> populate() {
        EXPECT_EQ(Run({"dt.set", "k", "42", "snapshot text", "0.25"}), "+OK");
        EXPECT_EQ(Run({"SET", "plain", "v"}), "+OK");
        EXPECT_EQ(Run({"SELECT", "3"}), "+OK");
        EXPECT_EQ(Run({"dt.set", "other", "-1", "", "3"}), "+OK");
        EXPECT_EQ(Run({"PEXPIRE", "other", "1000000"}), ":1");
        std::vector<std::string> digests = {Run({"DEBUG", "DIGEST-VALUE", "other"})};
        EXPECT_EQ(Run({"SELECT", "0"}), "+OK");
        digests.push_back(Run({"DEBUG", "DIGEST-VALUE", "k"}));
        EXPECT_EQ(Run({"dt.aux", "aux before", "-77"}), "[\"aux before\", :-77]");
        return digests;
    }
    keldotest::ContextPtr c_;
};

} // namespace

TEST_F(ModuleDataTypeTest, RegistrationValuesCopyAndUnload) {
    start();
    EXPECT_EQ(Run({"dt.regcheck"}), "+OK");
    EXPECT_EQ(Run({"dt.set", "k", "7", "hello", "2.5"}), "+OK");
    EXPECT_EQ(Run({"dt.get", "k"}), "[:7, \"hello\", \"2.5\"]");
    EXPECT_EQ(Run({"TYPE", "k"}), "+dtvalue01");
    // The type's memory method: the record and the text "hello".
    EXPECT_GE(std::stoll(Run({"MEMORY", "USAGE", "k"}).substr(1)), 38);
    EXPECT_EQ(Run({"COPY", "k", "k2"}), ":1");
    EXPECT_EQ(Run({"dt.get", "k2"}), "[:7, \"hello\", \"2.5\"]");
    EXPECT_EQ(Run({"dt.replace", "k2"}), "+OK");
    EXPECT_EQ(Run({"dt.get", "k2"}), "[:8, \"hello\", \"2.5\"]");
    EXPECT_EQ(Run({"dt.get", "missing"}), "(nil)");
    EXPECT_EQ(
        Run({"MODULE", "UNLOAD", "datatype"}),
        "-ERR Error unloading module: the module exports one or more module-side data types, can't unload");
    // Equal values digest alike, different ones differently.
    std::string d1 = Run({"DEBUG", "DIGEST-VALUE", "k"});
    EXPECT_EQ(Run({"dt.set", "k3", "7", "hello", "9"}), "+OK");
    EXPECT_EQ(Run({"DEBUG", "DIGEST-VALUE", "k3"}), d1);
    EXPECT_NE(Run({"DEBUG", "DIGEST-VALUE", "k2"}), d1);
    EXPECT_EQ(Run({"UNLINK", "k2", "k3"}), ":2");
}

// The calls that take a type refuse none at all and leave the key alone; a
// second load of the library is refused without touching the loaded one.
TEST_F(ModuleDataTypeTest, NoTypeIsRefusedAndASecondLoadLeavesTheFirstAlone) {
    start({}, false);
    ASSERT_EQ(Run({"dt.set", "k", "7", "hello", "2.5"}), "+OK");
    for (const char *key : {"k", "missing"}) {
        for (const char *call : {"set", "replace", "tostring", "fromstring"})
            EXPECT_EQ(Run({"dt.nulltype", key, call}), "+OK") << key << " " << call;
    }
    EXPECT_EQ(Run({"TYPE", "k"}), "+dtvalue01");
    EXPECT_EQ(Run({"TYPE", "missing"}), "+none");
    EXPECT_EQ(Run({"dt.get", "k"}), "[:7, \"hello\", \"2.5\"]");

    EXPECT_EQ(Run({"MODULE", "LOAD", modulePath("datatype"), "auxfail"}),
              "-ERR Error loading the extension. Please check the server logs.");
    EXPECT_EQ(Run({"dt.set", "k2", "1", "a", "0.5"}), "+OK");
    EXPECT_EQ(Run({"TYPE", "k2"}), "+dtvalue01");
    EXPECT_EQ(Run({"dt.get", "k2"}), "[:1, \"a\", \"0.5\"]");
    // The loaded type still reads its own aux data back.
    EXPECT_EQ(Run({"dt.aux", "kept", "3"}), "[\"kept\", :3]");
    EXPECT_EQ(Run({"DEBUG", "RELOAD"}), "+OK");
    EXPECT_EQ(Run({"dt.aux"}), "[\"kept\", :3]");
    EXPECT_EQ(Run({"dt.get", "k2"}), "[:1, \"a\", \"0.5\"]");
}

TEST_F(ModuleDataTypeTest, DumpRestoreAndStringSerialisation) {
    start();
    ASSERT_EQ(Run({"dt.set", "k", "-5", "some text", "1e10"}), "+OK");
    std::string digest = Run({"DEBUG", "DIGEST-VALUE", "k"});
    std::string payload = Raw({"DUMP", "k"});
    ASSERT_GT(payload.size(), 10u);
    EXPECT_EQ(payload[0], '\x07');
    EXPECT_EQ(Run({"RESTORE", "r", "0", payload}), "+OK");
    EXPECT_EQ(Run({"dt.get", "r"}), "[:-5, \"some text\", \"10000000000\"]");
    EXPECT_EQ(Run({"DEBUG", "DIGEST-VALUE", "r"}), digest);

    // A payload cut short inside the module's items (under a valid
    // trailer) fails RESTORE; the server stays up.
    std::string body = payload.substr(0, payload.size() - 10);
    for (size_t cut : {body.size() - 1, body.size() - 5, body.size() / 2, (size_t)12}) {
        EXPECT_EQ(Run({"RESTORE", "bad", "0", wrapPayload(body.substr(0, cut))}), "-ERR Bad data format")
            << "cut " << cut;
    }
    // Items of the wrong kind: the integer where a string belongs.
    std::string swapped = body;
    size_t first_item = body.find("some text") - 2; // opcode 5 and the length
    ASSERT_EQ(swapped[first_item], '\x05');
    swapped[first_item] = '\x02';
    EXPECT_EQ(Run({"RESTORE", "bad", "0", wrapPayload(swapped)}), "-ERR Bad data format");
    EXPECT_EQ(Run({"EXISTS", "bad"}), ":0");

    std::string s = Raw({"dt.tostring", "k"});
    EXPECT_EQ(Run({"dt.fromstring", s}), "\"some text\"");
    for (size_t cut : {s.size() - 1, s.size() / 2, (size_t)1, (size_t)0})
        EXPECT_EQ(Run({"dt.fromstring", s.substr(0, cut)}), "-ERR not loaded") << "cut " << cut;
    // Bytes after the value: it is not what was saved.
    EXPECT_EQ(Run({"dt.fromstring", s + std::string(1, '\0')}), "-ERR not loaded");
    EXPECT_EQ(Run({"RESTORE", "bad", "0", wrapPayload(body + std::string(1, '\0'))}), "-ERR Bad data format");
    EXPECT_EQ(Run({"PING"}), "+PONG");
}

TEST_F(ModuleDataTypeTest, RewrittenIntoTheAppendOnlyFileAndLoadedAfterRestart) {
    start();
    ASSERT_EQ(Run({"dt.set", "k", "42", "with space", "0.25"}), "+OK");
    ASSERT_EQ(Run({"SELECT", "2"}), "+OK");
    ASSERT_EQ(Run({"dt.set", "other", "1", "x", "3"}), "+OK");
    ASSERT_EQ(Run({"PEXPIRE", "other", "1000000"}), ":1");
    std::string digest = Run({"DEBUG", "DIGEST"});
    EXPECT_EQ(Run({"BGREWRITEAOF"}), "+Background append only file rewriting started");
    waitRewriteDone();
    std::string aof = keldotest::ReadFile(server().path("appendonly.aof"));
    EXPECT_NE(aof.find("*5\r\n$6\r\ndt.set\r\n$1\r\nk\r\n$2\r\n42\r\n$10\r\nwith space\r\n$4\r\n0.25\r\n"),
              std::string::npos)
        << aof;
    c_.reset();
    ASSERT_TRUE(server().Restart());
    c_ = Connect();
    ASSERT_TRUE(c_);
    EXPECT_TRUE(keldotest::WaitLoaded(c_.get()));
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
    EXPECT_EQ(Run({"dt.get", "k"}), "[:42, \"with space\", \"0.25\"]");
    ASSERT_EQ(Run({"SELECT", "2"}), "+OK");
    EXPECT_EQ(Run({"dt.get", "other"}), "[:1, \"x\", \"3\"]");
    EXPECT_GT(std::stoll(Run({"PTTL", "other"}).substr(1)), 900000);

    // A rewrite method that emits an unknown command fails the rewrite.
    EXPECT_EQ(Run({"dt.emitbad"}), "+OK");
    EXPECT_EQ(Run({"BGREWRITEAOF"}), "+Background append only file rewriting started");
    waitRewriteDone();
    std::string info = keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "persistence"}));
    EXPECT_NE(info.find("aof_last_bgrewrite_status:err"), std::string::npos) << info;
    EXPECT_NE(
        server().LogTail().find("Fatal: AOF method for module data type 'dtvalue01' tried to emit unknown "
                                "command 'no.such.command'"),
        std::string::npos);
}

TEST_F(ModuleDataTypeTest, SnapshotKeepsValuesAndAuxDataAcrossARestart) {
    start({}, false);
    std::vector<std::string> digests = populate();
    std::string digest = Run({"DEBUG", "DIGEST"});
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    // The text is saved before the keyspace, the value's items in it.
    std::string file = keldotest::ReadFile(server().path("dump.ksf"));
    size_t aux = file.find("aux before"), value = file.find("snapshot text");
    ASSERT_NE(aux, std::string::npos);
    ASSERT_NE(value, std::string::npos);
    EXPECT_LT(aux, value);
    EXPECT_EQ((unsigned char)file[aux - 2], 5u); // the string item's opcode
    // The checker passes over the aux records and the values item by item.
    {
        std::string binary = KELDO_SERVER_PATH;
        servertest::TempDir dir;
        servertest::ServerRun check(dir, {server().path("dump.ksf")}, "",
                                    binary.substr(0, binary.rfind('/')) + "/keldo-check-ksf");
        EXPECT_EQ(check.exitCode(), 0) << check.out() << check.err();
        EXPECT_NE(check.out().find("MODULE AUX for: dtvalue01"), std::string::npos) << check.out();
    }

    c_.reset();
    ASSERT_TRUE(server().Restart());
    c_ = Connect();
    ASSERT_TRUE(c_);
    waitLoaded();
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
    EXPECT_EQ(Run({"dt.aux"}), "[\"aux before\", :-77]");
    EXPECT_EQ(Run({"DEBUG", "DIGEST-VALUE", "k"}), digests[1]);
    EXPECT_EQ(Run({"dt.get", "k"}), "[:42, \"snapshot text\", \"0.25\"]");
    ASSERT_EQ(Run({"SELECT", "3"}), "+OK");
    EXPECT_EQ(Run({"DEBUG", "DIGEST-VALUE", "other"}), digests[0]);
    EXPECT_EQ(Run({"dt.get", "other"}), "[:-1, \"\", \"3\"]");
    EXPECT_GT(std::stoll(Run({"PTTL", "other"}).substr(1)), 900000);

    // A background save writes the same records.
    ASSERT_EQ(Run({"dt.aux", "second", "5"}), "[\"second\", :5]");
    EXPECT_EQ(Run({"BGSAVE"}), "+Background saving started");
    EXPECT_TRUE(keldotest::WaitUntil([&] { return Info("ksf_bgsave_in_progress") == 0; }));
    c_.reset();
    ASSERT_TRUE(server().Restart());
    c_ = Connect();
    ASSERT_TRUE(c_);
    waitLoaded();
    EXPECT_EQ(Run({"dt.aux"}), "[\"second\", :5]");
    EXPECT_EQ(Run({"DEBUG", "DIGEST"}), digest);
}

// A snapshot with aux data stops a server whose type cannot read it.
TEST_F(ModuleDataTypeTest, AuxDataTheTypeCannotLoadStopsTheServer) {
    start({}, false);
    populate();
    ASSERT_EQ(Run({"SAVE"}), "+OK");
    c_.reset();
    ASSERT_TRUE(server().Stop());
    struct Case {
        const char *arg;
        const char *log;
    } cases[] = {
        {"noaux",
         "The KSF file contains module AUX data, but the module 'dtvalue01' doesn't seem to support it."},
        {"auxfail", "The KSF file contains module AUX data for the module type 'dtvalue01', that the "
                    "responsible module is not able to load."},
    };
    for (const Case &c : cases) {
        keldotest::ServerOptions options;
        options.config = {"loadmodule " + modulePath("datatype") + " " + c.arg};
        // The listener may be up before the load fails: then the server
        // must end by itself, with a failure status.
        if (server().Start(options)) {
            int status = server().KillAndWait(0, std::chrono::milliseconds(20000));
            EXPECT_TRUE(status != -1 && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
                << c.arg << " " << keldotest::DescribeWaitStatus(status);
        }
        EXPECT_NE(server().LogTail().find(c.log), std::string::npos) << c.arg << server().LogTail();
    }
}

// A replica's full synchronisation, from disk and diskless, brings the
// values and the aux data with unchanged digests.
TEST_F(ModuleDataTypeTest, FullResynchronisationCarriesValuesAndAuxData) {
    struct Case {
        std::vector<std::string> master, replica;
        std::string arg;
    } cases[] = {
        {{}, {}, ""},
        {{"repl-diskless-sync yes", "repl-diskless-sync-delay 0"},
         {"repl-diskless-load swapdb"},
         " ioerrors"},
    };
    for (const Case &cs : cases) {
        std::vector<std::string> master = cs.master;
        master.push_back("loadmodule " + modulePath("datatype") + cs.arg);
        ASSERT_TRUE(StartServer(master));
        c_ = Connect();
        ASSERT_TRUE(c_);
        std::vector<std::string> digests = populate();
        std::string digest = Run({"DEBUG", "DIGEST"});

        keldotest::ServerProcess replica;
        keldotest::ServerOptions options;
        options.config = cs.replica;
        options.config.push_back("loadmodule " + modulePath("datatype") + cs.arg);
        ASSERT_TRUE(replica.Start(options));
        auto r = keldotest::ConnectContext(replica.port());
        ASSERT_TRUE(r);
        auto rrun = [&](const std::vector<std::string> &args) {
            return Show(keldotest::CommandArgv(r.get(), args).get());
        };
        EXPECT_EQ(rrun({"REPLICAOF", "127.0.0.1", std::to_string(server().port())}), "+OK");
        bool synced = keldotest::WaitUntil([&] {
            std::string info = keldotest::ReplyText(keldotest::CommandArgv(r.get(), {"INFO", "replication"}));
            return keldotest::InfoText(info, "master_link_status") == "up" && rrun({"DEBUG", "DIGEST"}) == digest;
        });
        EXPECT_TRUE(synced) << cs.arg << replica.LogTail();
        EXPECT_EQ(rrun({"dt.aux"}), "[\"aux before\", :-77]");
        EXPECT_EQ(rrun({"DEBUG", "DIGEST-VALUE", "k"}), digests[1]);
        EXPECT_EQ(rrun({"dt.get", "k"}), "[:42, \"snapshot text\", \"0.25\"]");
        EXPECT_EQ(rrun({"SELECT", "3"}), "+OK");
        EXPECT_EQ(rrun({"DEBUG", "DIGEST-VALUE", "other"}), digests[0]);
        std::string mode = keldotest::ReplyText(keldotest::CommandArgv(c_.get(), {"INFO", "all"}));
        EXPECT_EQ(keldotest::InfoField(mode, "sync_full"), 1);

        // Writes of module values flow through the stream afterwards.
        EXPECT_EQ(Run({"dt.set", "later", "1", "after", "2"}), "+OK");
        digest = Run({"DEBUG", "DIGEST"});
        EXPECT_TRUE(keldotest::WaitUntil([&] { return rrun({"DEBUG", "DIGEST"}) == digest; })) << cs.arg;
        r.reset();
        replica.Cleanup();
        c_.reset();
        server().Cleanup();
    }
}
