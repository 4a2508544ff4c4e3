// Loading and unloading extension modules against a running server: MODULE
// LOAD/UNLOAD/LIST/HELP, `loadmodule` at start-up, the INFO modules lines
// and module sections, and the refusals of the loader.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fixture.h"
#include "support/server_run.h"

using keldotest::Show;

namespace {

std::string modulePath(const std::string &name) {
    return std::string(KELDO_TEST_MODULES_DIR) + "/" + name + ".so";
}

// The lines of an INFO text starting with prefix.
std::vector<std::string> infoLines(const std::string &info, const std::string &prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < info.size()) {
        size_t end = info.find("\r\n", at);
        if (end == std::string::npos) end = info.size();
        std::string line = info.substr(at, end - at);
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
        at = end + 2;
    }
    return out;
}

class ModuleLoadingTest : public keldotest::ConnectedServerTest {
protected:
    std::string Info(const std::string &section) {
        auto r = keldotest::CommandArgv(c_.get(), {"INFO", section});
        return r && r->str ? std::string(r->str, r->len) : "";
    }
};

TEST_F(ModuleLoadingTest, LoadListInfoAndUnload) {
    Check({
        {{"MODULE", "LIST"}, "[]"},
        {{"MODULE", "LOAD", modulePath("basics")}, "+OK"},
        {{"MODULE", "LIST"}, "[[\"name\", \"basics\", \"ver\", :3]]"},
        {{"basics.echo", "hi"}, "\"hi\""},
    });
    EXPECT_EQ(
        infoLines(Info("modules"), "module:"),
        std::vector<std::string>{"module:name=basics,ver=3,api=1,filters=0,usedby=[],using=[],options=[]"});
    EXPECT_NE(server().LogTail().find("Module 'basics' loaded from " + modulePath("basics")),
              std::string::npos);

    // KWP3 clients get each module as a map.
    auto c3 = Connect(3);
    EXPECT_EQ(Show(keldotest::CommandArgv(c3.get(), {"MODULE", "LIST"}).get()),
              "[{\"name\": \"basics\", \"ver\": :3}]");

    // Names match case-insensitively; the commands go with the module.
    Check({
        {{"MODULE", "UNLOAD", "BaSiCs"}, "+OK"},
        {{"MODULE", "LIST"}, "[]"},
        {{"basics.echo", "hi"}, "-ERR unknown command `basics.echo`, with args beginning with: `hi`, "},
    });
    EXPECT_NE(server().LogTail().find("Module basics unloaded"), std::string::npos);
    // Loading again after the unload works (nothing of the first copy left).
    Check({{{"MODULE", "LOAD", modulePath("basics")}, "+OK"}, {{"basics.echo", "x"}, "\"x\""}});
}

TEST_F(ModuleLoadingTest, CommandTextsAndRefusals) {
    const std::string loadErr = "-ERR Error loading the extension. Please check the server logs.";
    Check({
        {{"MODULE", "HELP"},
         "[+MODULE <subcommand> [<arg> [value] [opt] ...]. Subcommands are:, +LIST, +    Return a list of "
         "loaded "
         "modules., +LOAD <path> [<arg> ...], +    Load a module library from <path>, passing to it any "
         "optional "
         "arguments., +UNLOAD <name>, +    Unload a module., +HELP, +    Prints this help.]"},
        {{"MODULE"}, "-ERR wrong number of arguments for 'module' command"},
        {{"MODULE", "LIST", "x"},
         "-ERR Unknown subcommand or wrong number of arguments for 'LIST'. Try MODULE HELP."},
        {{"MODULE", "UNLOAD"},
         "-ERR Unknown subcommand or wrong number of arguments for 'UNLOAD'. Try MODULE HELP."},
        {{"MODULE", "UNLOAD", "nosuch"}, "-ERR Error unloading module: no such module with that name"},
        {{"MODULE", "LOAD", "/nonexistent/dir/mod.so"}, loadErr},
        // OnLoad failures: an explicit error, no name, a name already loaded.
        {{"MODULE", "LOAD", modulePath("basics"), "fail"}, loadErr},
        {{"MODULE", "LOAD", modulePath("basics"), "noname"}, loadErr},
        {{"MODULE", "LOAD", modulePath("basics")}, "+OK"},
        {{"MODULE", "LOAD", modulePath("basics"), "name", "BASICS", "prefix", "second"}, loadErr},
        {{"second.echo", "a"}, "-ERR unknown command `second.echo`, with args beginning with: `a`, "},
        {{"MODULE", "LIST"}, "[[\"name\", \"basics\", \"ver\", :3]]"},
        // The failed copies left no command behind.
        {{"BASICS.echo", "a"}, "\"a\""},
    });
    std::string log = server().LogTail();
    EXPECT_NE(
        log.find("Module /nonexistent/dir/mod.so failed to load: /nonexistent/dir/mod.so: cannot open shared "
                 "object file"),
        std::string::npos);
    EXPECT_NE(log.find("Module " + modulePath("basics") + " initialization failed. Module not loaded"),
              std::string::npos);
    EXPECT_NE(log.find("did not set its name and version"), std::string::npos);
    EXPECT_NE(log.find("a module named 'BASICS' is already loaded"), std::string::npos);
}

// A client that last ran a module command keeps no hold on it once another
// client unloads the module: its next request for the name is an unknown
// command, and CLIENT LIST no longer names the freed command.
TEST_F(ModuleLoadingTest, UnloadedCommandIsUnknownToClientsThatRanIt) {
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    auto other = Connect();
    ASSERT_TRUE(other);
    for (int i = 0; i < 2; i++)
        ASSERT_EQ(Show(keldotest::CommandArgv(other.get(), {"basics.echo", "hi"}).get()), "\"hi\"");
    ASSERT_EQ(Run({"MODULE", "UNLOAD", "basics"}), "+OK");
    std::string list = Run({"CLIENT", "LIST"});
    EXPECT_EQ(list.find("basics"), std::string::npos) << list;
    EXPECT_EQ(Show(keldotest::CommandArgv(other.get(), {"basics.echo", "hi"}).get()),
              "-ERR unknown command `basics.echo`, with args beginning with: `hi`, ");
    // Loaded again, the name finds the new command.
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    EXPECT_EQ(Show(keldotest::CommandArgv(other.get(), {"basics.echo", "again"}).get()), "\"again\"");

    // A transaction that queued one of its commands fails as a whole.
    ASSERT_EQ(Show(keldotest::CommandArgv(other.get(), {"MULTI"}).get()), "+OK");
    ASSERT_EQ(Show(keldotest::CommandArgv(other.get(), {"SET", "k", "v"}).get()), "+QUEUED");
    ASSERT_EQ(Show(keldotest::CommandArgv(other.get(), {"basics.echo", "queued"}).get()), "+QUEUED");
    ASSERT_EQ(Run({"MODULE", "UNLOAD", "basics"}), "+OK");
    EXPECT_EQ(Show(keldotest::CommandArgv(other.get(), {"EXEC"}).get()),
              "-EXECABORT Transaction discarded because of previous errors.");
    EXPECT_EQ(Run({"EXISTS", "k"}), ":0");

    // Unloaded by the transaction itself: the commands after the unload find
    // it gone, the others run.
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    Check({
        {{"MULTI"}, "+OK"},
        {{"basics.echo", "before"}, "+QUEUED"},
        {{"MODULE", "UNLOAD", "basics"}, "+QUEUED"},
        {{"basics.echo", "after"}, "+QUEUED"},
        {{"SET", "k", "v"}, "+QUEUED"},
        {{"EXEC"},
         "[\"before\", +OK, -ERR unknown command `basics.echo`, with args beginning with: `after`, , +OK]"},
        {{"GET", "k"}, "\"v\""},
    });

    // A command held by a client pause when its module goes runs as an
    // unknown one once the pause ends.
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    auto paused = Raw();
    ASSERT_TRUE(paused);
    ASSERT_EQ(Run({"CLIENT", "PAUSE", "100000", "WRITE"}), "+OK");
    ASSERT_TRUE(paused->Send("*2\r\n$16\r\nbasics.replicate\r\n$3\r\ntwo\r\n"));
    EXPECT_EQ(paused->ReadAvailable(keldotest::milliseconds(100)), "");
    ASSERT_EQ(Run({"MODULE", "UNLOAD", "basics"}), "+OK");
    ASSERT_EQ(Run({"CLIENT", "UNPAUSE"}), "+OK");
    EXPECT_TRUE(
        paused->Expect("-ERR unknown command `basics.replicate`, with args beginning with: `two`, \r\n"));
}

TEST_F(ModuleLoadingTest, CopyWithoutExecutePermissionIsRefused) {
    std::string copy = server().dir() + "/noexec.so";
    keldotest::WriteFile(copy, keldotest::ReadFile(modulePath("basics")));
    ASSERT_EQ(chmod(copy.c_str(), 0644), 0);
    EXPECT_EQ(Run({"MODULE", "LOAD", copy}),
              "-ERR Error loading the extension. Please check the server logs.");
    EXPECT_NE(
        server().LogTail().find("Module " + copy + " failed to load: It does not have execute permissions."),
        std::string::npos);
}

TEST_F(ModuleLoadingTest, UnloadRefusals) {
    Check({
        {{"MODULE", "LOAD", modulePath("basics"), "export", "refuse-unload"}, "+OK"},
        {{"MODULE", "LOAD", modulePath("consumer")}, "+OK"},
        {{"consumer.answer"}, ":42"},
        {{"MODULE", "UNLOAD", "basics"},
         "-ERR Error unloading module: the module exports APIs used by other modules. Please unload them "
         "first and "
         "try again"},
    });
    std::vector<std::string> lines = infoLines(Info("modules"), "module:");
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "module:name=basics,ver=3,api=1,filters=0,usedby=[consumer],using=[],options=[]",
                         "module:name=consumer,ver=1,api=1,filters=0,usedby=[],using=[basics],options=[]"}));
    Check({
        {{"MODULE", "UNLOAD", "consumer"}, "+OK"},
        // Its own OnUnload refuses: the module stays fully loaded.
        {{"MODULE", "UNLOAD", "basics"}, "-ERR Error unloading module: operation not possible."},
        {{"basics.echo", "still"}, "\"still\""},
    });
    EXPECT_NE(server().LogTail().find("Module basics OnUnload failed.  Unload canceled."), std::string::npos);
    // Exporting a name already exported fails, also from another module.
    Check({{{"MODULE", "LOAD", modulePath("basics"), "name", "other", "export"},
            "-ERR Error loading the extension. "
            "Please check the server logs."}});
}

TEST_F(ModuleLoadingTest, InfoSectionsFollowTheBuiltInOnes) {
    ASSERT_EQ(Run({"MODULE", "LOAD", modulePath("basics")}), "+OK");
    std::string everything = Info("everything");
    size_t keyspace = everything.find("# Keyspace");
    size_t stats = everything.find("# basics_stats\r\n");
    ASSERT_NE(stats, std::string::npos);
    EXPECT_LT(keyspace, stats);
    // Field names are sanitised; the dict field loses its last comma; a
    // second section is preceded by an empty line.
    EXPECT_NE(
        everything.find("# basics_stats\r\nbasics_calls:3\r\nbasics_bad__name_x:v\r\nbasics_dict:a=1,b=2\r\n"
                        "\r\n# basics_more\r\nbasics_ratio:0.5\r\nbasics_big:18446744073709551615\r\n"),
        std::string::npos)
        << everything;
    EXPECT_NE(Info("modules").find("# basics_stats"), std::string::npos);
    // Asked by the module's name or the full section name; not otherwise.
    EXPECT_EQ(Info("basics_more"),
              "# basics_more\r\nbasics_ratio:0.5\r\nbasics_big:18446744073709551615\r\n");
    EXPECT_NE(Info("basics").find("# basics_stats"), std::string::npos);
    EXPECT_EQ(Info("nosuchsection"), "");
}

TEST(ModuleStartup, LoadmoduleLoadsAtStartAndAFailingOneExits1) {
    servertest::TempDir dir;
    int port = servertest::FreePort();
    std::string base = "port " + std::to_string(port) + "\nbind 127.0.0.1\n";
    {
        servertest::ServerRun p(dir, {"-"}, base + "loadmodule " + modulePath("basics") + " name started\n");
        ASSERT_TRUE(p.waitForOutput("Ready to accept connections")) << p.out();
        EXPECT_NE(p.out().find("Module 'started' loaded from"), std::string::npos);
        auto c = keldotest::ConnectContext(port, 2);
        ASSERT_TRUE(c);
        EXPECT_EQ(Show(keldotest::CommandArgv(c.get(), {"started.echo", "up"}).get()), "\"up\"");
        kill(p.pid(), SIGTERM);
        EXPECT_EQ(p.exitCode(), 0);
    }
    servertest::ServerRun p(dir, {"-"}, base + "loadmodule " + modulePath("basics") + " fail\n");
    EXPECT_EQ(p.exitCode(), 1);
    EXPECT_NE(p.out().find("Module " + modulePath("basics") + " initialization failed. Module not loaded"),
              std::string::npos);
    EXPECT_NE(p.out().find("Can't load module from " + modulePath("basics") + ": server aborting"),
              std::string::npos)
        << p.out();
}

} // namespace
