// CONFIG GET, SET and REWRITE against a running server.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "support/files.h"
#include "support/server_run.h"
#include "support/fixture.h"

using keldotest::Show;

namespace {

class ConfigCommandsTest : public keldotest::ServerTest {};

TEST_F(ConfigCommandsTest, ValuesFromTheFileAndTheirTexts) {
    ASSERT_TRUE(StartServer({"maxmemory 1gb", "hz 1000", "slave-read-only no"}));
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET maxmemory").get()), "[\"maxmemory\", \"1073741824\"]");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET hz").get()), "[\"hz\", \"500\"]");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET replica-read-only").get()), "[\"replica-read-only\", \"no\"]");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET slave-read-only").get()), "[\"slave-read-only\", \"no\"]");

    EXPECT_EQ(Show(Cmd(c, "CONFIG SET port 70000").get()),
              "-ERR Invalid argument '70000' for CONFIG SET 'port' - argument must be between 0 and 65535 "
              "inclusive");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET appendonly maybe").get()),
              "-ERR Invalid argument 'maybe' for CONFIG SET 'appendonly' - argument must be 'yes' or 'no'");
    EXPECT_EQ(
        Show(Cmd(c, "CONFIG SET loglevel loud").get()),
        "-ERR Invalid argument 'loud' for CONFIG SET 'loglevel' - argument must be one of the following: "
        "debug, verbose, notice, warning");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET daemonize no").get()), "-ERR Unsupported CONFIG parameter: daemonize");
    EXPECT_EQ(
        Show(Cmd(c, "CONFIG SET dbfilename /tmp/x").get()),
        "-ERR Invalid argument '/tmp/x' for CONFIG SET 'dbfilename' - dbfilename can't be a path, just a "
        "filename");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET slave-read-only yes").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET replica-read-only").get()), "[\"replica-read-only\", \"yes\"]");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET hz 1000").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET hz").get()), "[\"hz\", \"500\"]");
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET save %s", "").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET save").get()), "[\"save\", \"\"]");
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET nothing-matches-this").get()), "[]");
}

// The file and the command line take the save points as CONFIG SET does, as
// a list of pairs; the server then saves them as configured (SIGTERM writes
// the snapshot).
TEST_F(ConfigCommandsTest, SaveListsFromTheFileAndTheCommandLine) {
    struct Case {
        std::vector<std::string> config, args;
        std::string save;
    };
    const Case cases[] = {
        {{"save 3600 1 300 100"}, {}, "3600 1 300 100"},
        {{"save \"3600 1\""}, {}, "3600 1"},
        {{}, {"--save", "3600 1"}, "3600 1"},
        {{}, {"--save", "3600 1 300 100"}, "3600 1 300 100"},
        {{}, {"--save", "3600", "1"}, "3600 1"},
        {{"save 900 1", "save \"\""}, {}, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.save);
        keldotest::ServerProcess srv;
        keldotest::ServerOptions options;
        options.config = k.config;
        options.args = k.args;
        ASSERT_TRUE(srv.Start(options));
        auto c = keldotest::ConnectContext(srv.port());
        EXPECT_EQ(Show(keldotest::Command(c.get(), "CONFIG GET save").get()),
                  "[\"save\", \"" + k.save + "\"]");
        EXPECT_EQ(Show(keldotest::Command(c.get(), "SET k v").get()), "+OK");
        c.reset();
        ASSERT_TRUE(srv.Stop());
        EXPECT_EQ(keldotest::FileExists(srv.path("dump.ksf")), !k.save.empty());
        srv.Cleanup();
    }
}

// CONFIG SET of a list value splits it at single spaces over its whole
// length. A part that is not what the list takes refuses the whole value
// and nothing changes: quotes are bytes like any other, two spaces in a row
// make an empty part, and a NUL byte ends no part early.
TEST_F(ConfigCommandsTest, ListValuesAreSplitAtSpacesAndRefusedWhole) {
    ASSERT_TRUE(StartServer({"save 100 1"}));
    auto c = Connect();
    const std::string nul(1, '\0');
    struct Case {
        std::string param, value;
    };
    const Case refused[] = {
        {"save", "1 1" + nul + "garbage"},
        {"save", nul + "junk"},
        {"save", "\"300\" \"10\""},
        {"save", "'60' 5"},
        {"save", "3600  1 300"},
        {"save", " 3600 1"},
        {"save", "3600 1 300"},
        {"client-output-buffer-limit", "normal 1mb 1mb 60" + nul + "x"},
        {"client-output-buffer-limit", "normal" + nul + "x 1mb 1mb 60"},
        {"client-output-buffer-limit", "'normal' 1mb 1mb 60"},
        {"client-output-buffer-limit", "normal  1mb 1mb 60"},
        {"oom-score-adj-values", "0 200 800" + nul + "9"},
        {"oom-score-adj-values", "'0' 200 800"},
        {"oom-score-adj-values", "0  200 800"},
    };
    for (const Case &k : refused) {
        SCOPED_TRACE(k.param + " " + keldotest::Escape(k.value));
        std::string before = Show(keldotest::CommandArgv(c.get(), {"CONFIG", "GET", k.param}).get());
        std::string reply = Show(keldotest::CommandArgv(c.get(), {"CONFIG", "SET", k.param, k.value}).get());
        EXPECT_EQ(reply.rfind("-ERR Invalid argument '", 0), 0u) << reply;
        EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"CONFIG", "GET", k.param}).get()), before);
    }
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET save").get()), "[\"save\", \"100 1\"]");

    const Case accepted[] = {
        {"save", "3600 1 300 100"},
        {"save", ""},
        {"client-output-buffer-limit", "normal 1048576 2097152 60"},
        {"oom-score-adj-values", "10 200 800"},
    };
    for (const Case &k : accepted) {
        SCOPED_TRACE(k.param + " " + k.value);
        EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"CONFIG", "SET", k.param, k.value}).get()), "+OK");
        std::string got = Show(keldotest::CommandArgv(c.get(), {"CONFIG", "GET", k.param}).get());
        EXPECT_EQ(got.rfind("[\"" + k.param + "\", \"" + k.value, 0), 0u) << got;
    }
}

TEST_F(ConfigCommandsTest, GetStarListsEveryNameOnce) {
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    auto r = Cmd(c, "CONFIG GET *");
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->type, KELDO_REPLY_ARRAY);
    ASSERT_EQ(r->elements % 2, 0u);
    std::set<std::string> names;
    for (size_t i = 0; i < r->elements; i += 2) {
        std::string name(r->element[i]->str, r->element[i]->len);
        EXPECT_TRUE(names.insert(name).second) << "twice: " << name;
    }
    for (const char *n : {"replica-read-only", "slave-read-only", "maxmemory", "maxmemory-policy", "save",
                          "dir", "bind", "slaveof", "oom-score-adj-values", "client-output-buffer-limit"})
        EXPECT_EQ(names.count(n), 1u) << n;
    EXPECT_EQ(names.count("replicaof"), 0u); // shown as slaveof when both match
}

TEST_F(ConfigCommandsTest, RewriteIsStableAndKeepsTheFile) {
    ASSERT_TRUE(
        StartServer({"# a comment of the operator", "rename-command FLUSHALL \"\"", "maxmemory 2mb"}));
    std::string conf = server().path("keldo.conf");
    ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "CONFIG SET maxmemory-policy allkeys-lru").get()), "+OK");
    EXPECT_EQ(Show(Cmd(c, "CONFIG REWRITE").get()), "+OK");
    std::string first = servertest::ReadFile(conf);
    EXPECT_NE(first.find("# a comment of the operator\n"), std::string::npos) << first;
    EXPECT_NE(first.find("rename-command FLUSHALL \"\"\n"), std::string::npos) << first;
    EXPECT_NE(first.find("maxmemory 2mb\n"), std::string::npos) << first;
    EXPECT_NE(first.find("# Generated by CONFIG REWRITE\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\nmaxmemory-policy allkeys-lru\n"), std::string::npos) << first;
    EXPECT_EQ(Show(Cmd(c, "CONFIG REWRITE").get()), "+OK");
    EXPECT_EQ(servertest::ReadFile(conf), first);
    struct stat sb;
    ASSERT_EQ(stat(conf.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

// CONFIG REWRITE gives the new file the permission bits of the file it
// replaces (a file made private because it holds a password stays private);
// only a file that has gone away is made anew with 0644 less the umask.
TEST_F(ConfigCommandsTest, RewriteKeepsThePermissionsOfTheFile) {
    ASSERT_TRUE(StartServer({"requirepass secret"}));
    std::string conf = server().path("keldo.conf");
    auto c = Connect();
    EXPECT_EQ(Show(Cmd(c, "AUTH secret").get()), "+OK");
    auto modeAfterRewrite = [&]() -> unsigned {
        EXPECT_EQ(Show(Cmd(c, "CONFIG REWRITE").get()), "+OK");
        EXPECT_NE(servertest::ReadFile(conf).find("requirepass"), std::string::npos);
        struct stat sb;
        EXPECT_EQ(stat(conf.c_str(), &sb), 0);
        return sb.st_mode & 07777;
    };
    for (unsigned mode : {0600u, 0640u, 0604u, 0664u}) {
        ASSERT_EQ(chmod(conf.c_str(), mode), 0);
        EXPECT_EQ(modeAfterRewrite(), mode) << std::oct << mode;
    }
    mode_t mask = umask(0);
    umask(mask);
    ASSERT_EQ(unlink(conf.c_str()), 0);
    EXPECT_EQ(modeAfterRewrite(), 0644u & ~(unsigned)mask);
}

TEST_F(ConfigCommandsTest, RewriteWithoutAConfigFile) {
    servertest::TempDir dir;
    int port = servertest::FreePort();
    servertest::ServerRun run(dir, {"--port", std::to_string(port), "--bind", "127.0.0.1", "--save", ""});
    servertest::WaitForPort(port);
    auto c = keldotest::ConnectContext(port);
    ASSERT_NE(c, nullptr);
    auto r = keldotest::Command(c.get(), "CONFIG REWRITE");
    EXPECT_EQ(Show(r.get()), "-ERR The server is running without a config file");
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.exitCode(15000), 0);
}

// A folder that has gone away fails the rewrite with the system's reason; the
// server keeps serving and rewrites again once the folder is back.
TEST_F(ConfigCommandsTest, RewriteIntoAMissingFolderFailsAndServes) {
    servertest::TempDir dir;
    std::string sub = dir.file("conf");
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    std::string conf = sub + "/keldo.conf";
    servertest::WriteFile(conf, "hz 20\n");
    int port = servertest::FreePort();
    servertest::ServerRun run(dir,
                              {conf, "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", ""});
    servertest::WaitForPort(port);
    auto c = keldotest::ConnectContext(port);
    ASSERT_NE(c, nullptr);
    std::filesystem::remove_all(sub);
    EXPECT_EQ(Show(keldotest::Command(c.get(), "CONFIG REWRITE").get()),
              "-ERR Rewriting config file: No such file or directory");
    EXPECT_NE(run.out().find("Could not create tmp config file (No such file or directory)"),
              std::string::npos)
        << run.out();
    EXPECT_EQ(Show(keldotest::Command(c.get(), "PING").get()), "+PONG");
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    EXPECT_EQ(Show(keldotest::Command(c.get(), "CONFIG REWRITE").get()), "+OK");
    EXPECT_NE(servertest::ReadFile(conf).find("hz 20\n"), std::string::npos) << servertest::ReadFile(conf);
    kill(run.pid(), SIGTERM);
    EXPECT_EQ(run.exitCode(15000), 0);
}

// A server run on a configuration file of its own, so that a restart reads
// what CONFIG REWRITE wrote.
class OwnFileServer {
public:
    OwnFileServer(const servertest::TempDir &dir, const std::string &conf) : dir_(dir), conf_(conf) {}
    // Starts the server; false (with the fatal report in err()) when it did
    // not come up.
    bool Start() {
        port_ = servertest::FreePort();
        run_ = std::make_unique<servertest::ServerRun>(
            dir_, std::vector<std::string>{conf_, "--port", std::to_string(port_), "--bind", "127.0.0.1"});
        if (!servertest::WaitForPort(port_)) return false;
        c_ = keldotest::ConnectContext(port_);
        return c_ != nullptr;
    }
    // SIGTERM and a clean exit.
    bool Stop() {
        c_.reset();
        kill(run_->pid(), SIGTERM);
        return run_->exitCode(15000) == 0;
    }
    std::string Run(const std::vector<std::string> &args) {
        return Show(keldotest::CommandArgv(c_.get(), args).get());
    }
    std::string err() const { return run_ ? run_->err() : ""; }

private:
    const servertest::TempDir &dir_;
    std::string conf_;
    int port_ = 0;
    std::unique_ptr<servertest::ServerRun> run_;
    keldotest::ContextPtr c_;
};

// Values at the edges of the list settings: each is taken by CONFIG SET,
// rewritten, and read back the same after a restart on the rewritten file.
// client-output-buffer-limit takes hard and soft limits as memory values and
// the soft seconds as a whole number from 0 to 2^63 - 1 (what its record
// holds), in the file and in CONFIG SET alike.
TEST_F(ConfigCommandsTest, ListSettingsAtTheirEdgesLoadAfterRewrite) {
    struct Setting {
        std::string param, value, shown;
    };
    const std::vector<Setting> rounds[] = {
        {
            {"client-output-buffer-limit", "normal 0 0 2147483648 pubsub 32mb 8mb 9223372036854775807",
             "normal 0 0 2147483648 slave 268435456 67108864 60 pubsub 33554432 8388608 9223372036854775807"},
            {"save", "9223372036854775807 2147483647 1 0", "9223372036854775807 2147483647 1 0"},
            {"oom-score-adj-values", "-2000 2000 0", "-2000 2000 0"},
            {"notify-keyspace-events", "KEA", "AKE"},
        },
        {
            {"client-output-buffer-limit", "replica 8589934591gb 9223372036854775807 0 pubsub 1k 1kb 1",
             "normal 0 0 0 slave 9223372035781033984 9223372036854775807 0 pubsub 1000 1024 1"},
            {"save", "1 0", "1 0"},
            {"oom-score-adj-values", "2000 -2000 -2000", "2000 -2000 -2000"},
            {"notify-keyspace-events", "Kx", "xK"},
        },
    };
    for (const auto &round : rounds) {
        SCOPED_TRACE(round[0].value);
        servertest::TempDir dir;
        std::string conf = dir.file("keldo.conf");
        servertest::WriteFile(conf, "save \"\"\n");
        OwnFileServer srv(dir, conf);
        ASSERT_TRUE(srv.Start()) << srv.err();
        for (const Setting &k : round) {
            EXPECT_EQ(srv.Run({"CONFIG", "SET", k.param, k.value}), "+OK") << k.param;
            EXPECT_EQ(srv.Run({"CONFIG", "GET", k.param}), "[\"" + k.param + "\", \"" + k.shown + "\"]");
        }
        EXPECT_EQ(srv.Run({"CONFIG", "REWRITE"}), "+OK");
        ASSERT_TRUE(srv.Stop());
        ASSERT_TRUE(srv.Start()) << srv.err() << servertest::ReadFile(conf);
        for (const Setting &k : round)
            EXPECT_EQ(srv.Run({"CONFIG", "GET", k.param}), "[\"" + k.param + "\", \"" + k.shown + "\"]");
        EXPECT_TRUE(srv.Stop());
    }
}

// What one of CONFIG SET and the file refuses for client-output-buffer-limit
// the other refuses too.
TEST_F(ConfigCommandsTest, OutputBufferLimitRefusedAlikeBySetAndTheFile) {
    const std::string invalid = "Invalid client-output-buffer-limit value: the limits must be memory values "
                                "and the soft seconds an integer";
    struct Case {
        std::string value, file_error;
    } cases[] = {
        {"pubsub 0 0 9223372036854775808", invalid},
        {"pubsub 0 0 -1", "Negative number of seconds in soft limit is invalid"},
        {"pubsub 0 0 1kb", invalid},
        {"pubsub 0 0 1.5", invalid},
        {"pubsub 0 0 01", invalid},
        {"pubsub 9223372036854775808 0 0", invalid},
        {"pubsub 0 8589934592gb 0", invalid},
        {"pubsub -1 0 0", invalid},
    };
    ASSERT_TRUE(StartServer());
    auto c = Connect();
    const std::string before = Show(Cmd(c, "CONFIG GET client-output-buffer-limit").get());
    for (const Case &k : cases) {
        SCOPED_TRACE(k.value);
        EXPECT_EQ(
            Show(keldotest::CommandArgv(c.get(), {"CONFIG", "SET", "client-output-buffer-limit", k.value})
                     .get()),
            "-ERR Invalid argument '" + k.value + "' for CONFIG SET 'client-output-buffer-limit'");
        EXPECT_EQ(Show(Cmd(c, "CONFIG GET client-output-buffer-limit").get()), before);

        servertest::TempDir dir;
        std::string conf = dir.file("keldo.conf");
        servertest::WriteFile(conf, "client-output-buffer-limit " + k.value + "\nport 0\n");
        servertest::ServerRun run(dir, {conf});
        EXPECT_EQ(run.exitCode(), 1);
        EXPECT_NE(run.err().find("\n" + k.file_error + "\n"), std::string::npos) << run.err();
    }
}

} // namespace

namespace {

// Number of descriptors of the process open on the file.
int openDescriptorsOn(pid_t pid, const std::string &file) {
    int n = 0;
    std::string fddir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto &e : std::filesystem::directory_iterator(fddir)) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == file) n++;
    }
    return n;
}

// Turning the append-only file on at run time opens it; a file that cannot
// be opened is an error and the option stays off; turning it off closes it.
TEST_F(ConfigCommandsTest, AppendonlyAtRunTimeOpensAndClosesTheFile) {
    ASSERT_TRUE(StartServer({"appendfilename a.aof", "save \"\""}));
    auto c = Connect();
    std::string aof = server().path("a.aof");

    // A directory in the file's place cannot be opened for writing, not even
    // by a privileged process.
    ASSERT_EQ(mkdir(aof.c_str(), 0755), 0);
    std::string reply = Show(Cmd(c, "CONFIG SET appendonly yes").get());
    EXPECT_NE(reply.find("Unable to turn on AOF. Check server logs."), std::string::npos) << reply;
    EXPECT_EQ(Show(Cmd(c, "CONFIG GET appendonly").get()), "[\"appendonly\", \"no\"]");
    EXPECT_NE(
        server().LogTail().find("Keldo needs to enable the AOF but can't open the append only file a.aof (in "
                                "server root dir " +
                                server().dir() + "): Is a directory"),
        std::string::npos);
    ASSERT_EQ(rmdir(aof.c_str()), 0);

    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(Show(Cmd(c, "CONFIG SET appendonly yes").get()), "+OK");
        EXPECT_EQ(Show(Cmd(c, "CONFIG GET appendonly").get()), "[\"appendonly\", \"yes\"]");
        struct stat st;
        EXPECT_EQ(stat(aof.c_str(), &st), 0);
        EXPECT_EQ(openDescriptorsOn(server().pid(), aof), 1);
        EXPECT_EQ(Show(Cmd(c, "CONFIG SET appendonly no").get()), "+OK");
        EXPECT_EQ(openDescriptorsOn(server().pid(), aof), 0);
    }
}

} // namespace
