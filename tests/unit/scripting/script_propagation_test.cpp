// What a script's run hands to propagate(): its effects wrapped in MULTI ...
// EXEC by default, the whole EVAL with effects replication off, EVALSHA as
// EVAL with its body (or SCRIPT LOAD when it wrote nothing), the REPL_
// targets of keldo.set_repl, a script inside a transaction, and the
// debugger's k command, whose forced effect is closed by EXEC also when the
// script itself replicates whole; a silent debugging client cannot hold the
// server.
// Commands run through call() on a fake client; propagate() is observed
// through its test hook.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "foundation/io/connection.h"
#include "foundation/sds.h"
#include "foundation/clocks/ustime.h"
#include "scripting/script_internal.h"
#include "scripting/scripting.h"
#include "server/commands/commands.h"
#include "server/commands/dispatch.h"
#include "server/keyspace/db.h"
#include "server/process/server.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

struct Propagated {
    Strings argv;
    int targets;
};
std::vector<Propagated> propagated;

std::string text(robj *o) {
    robj *d = getDecodedObject(o);
    std::string s((char *)d->ptr, sdslen((sds)d->ptr));
    decrRefCount(d);
    return s;
}

void capture(keldoCommand *, int, robj **argv, int argc, int targets) {
    Propagated p;
    for (int j = 0; j < argc; j++) p.argv.push_back(text(argv[j]));
    p.targets = targets;
    propagated.push_back(p);
}

const int kBoth = PROPAGATE_AOF | PROPAGATE_REPL;

class ScriptPropagationTest : public keldotest::ServerTest {
protected:
    ScriptPropagationTest() : ServerTest(2) {}

    void SetUp() override {
        ServerTest::SetUp();
        if (server.lua == nullptr) scriptingInit(1);
        set(server.replication_allowed, 1);
        server.lua_always_replicate_commands = 1;
        server.lua_time_limit = 5000;
        c_ = fakeClient(); // replies stay in the buffers
        server.current_client = c_;
        propagated.clear();
        set(dispatchPropagateHook, capture);
    }

    void TearDown() override {
        // Every run, failed ones included, leaves the interpreter stack as
        // it found it.
        EXPECT_EQ(lua_gettop(server.lua), 0);
        ServerTest::TearDown();
    }

    // Runs a command through dispatch; returns its reply.
    std::string Run(const Strings &args) {
        keldotest::replyClear(c_);
        keldotest::setClientArgs(c_, args);
        processCommand(c_);
        std::string reply = keldotest::replyOutput(c_);
        keldotest::replyClear(c_);
        freeClientArgv(c_);
        return reply;
    }

    Strings Sent() const {
        Strings out;
        for (auto &p : propagated) {
            std::string line;
            for (auto &a : p.argv) line += (line.empty() ? "" : " ") + a;
            out.push_back(line);
        }
        return out;
    }

    client *c_ = nullptr;
};

TEST_F(ScriptPropagationTest, EffectsAreWrappedInMultiExec) {
    EXPECT_EQ(Run({"EVAL", "keldo.call('SET', KEYS[1], '1') keldo.call('INCR', KEYS[1]) return 1", "1", "k"}),
              ":1\r\n");
    EXPECT_EQ(Sent(), (Strings{"MULTI", "SET k 1", "INCR k", "EXEC"}));
    for (auto &p : propagated) EXPECT_EQ(p.targets, kBoth);

    // Reads alone propagate nothing.
    propagated.clear();
    EXPECT_EQ(Run({"EVAL", "return keldo.call('get', 'k')", "0"}), "$1\r\n2\r\n");
    EXPECT_TRUE(propagated.empty());

    // Writes done before an error stay, and the MULTI is closed.
    propagated.clear();
    std::string reply = Run({"EVAL", "keldo.call('SET', 'a', '1') error('late')", "0"});
    EXPECT_EQ(reply.rfind("-ERR Error running script", 0), 0u) << reply;
    EXPECT_EQ(Sent(), (Strings{"MULTI", "SET a 1", "EXEC"}));

    // A random command before a write is fine with effects replication.
    propagated.clear();
    EXPECT_EQ(Run({"EVAL", "keldo.call('TIME') return keldo.call('SET', 'b', '1').ok", "0"}), "$2\r\nOK\r\n");
    EXPECT_EQ(Sent(), (Strings{"MULTI", "SET b 1", "EXEC"}));
}

TEST_F(ScriptPropagationTest, SetReplChoosesTheTargets) {
    EXPECT_EQ(Run({"EVAL",
                   "keldo.set_repl(keldo.REPL_NONE) keldo.call('set', 'a', '1') "
                   "keldo.set_repl(keldo.REPL_AOF) keldo.call('SET', 'b', '1') "
                   "keldo.set_repl(keldo.REPL_ALL) keldo.call('SET', 'c', '1')",
                   "0"}),
              "$-1\r\n");
    EXPECT_EQ(Sent(), (Strings{"MULTI", "SET b 1", "SET c 1", "EXEC"}));
    ASSERT_EQ(propagated.size(), 4u);
    EXPECT_EQ(propagated[1].targets, PROPAGATE_AOF);
    EXPECT_EQ(propagated[2].targets, kBoth);
    EXPECT_EQ(Run({"GET", "a"}), "$1\r\n1\r\n");

    // Nothing at all when every write is kept local.
    propagated.clear();
    Run({"EVAL", "keldo.set_repl(keldo.REPL_NONE) keldo.call('set', 'a', '2')", "0"});
    EXPECT_TRUE(propagated.empty());
    EXPECT_EQ(Run({"GET", "a"}), "$1\r\n2\r\n");
}

TEST_F(ScriptPropagationTest, WholeScriptReplication) {
    server.lua_always_replicate_commands = 0;
    const std::string body = "return keldo.call('set', KEYS[1], ARGV[1])";
    EXPECT_EQ(Run({"EVAL", body, "1", "k", "v"}), "+OK\r\n");
    EXPECT_EQ(Sent(), (Strings{"EVAL " + body + " 1 k v"}));

    // EVALSHA travels with its body: EVAL when it wrote, SCRIPT LOAD when
    // it did not.
    char sha[41];
    sha1hex(sha, body.data(), body.size());
    propagated.clear();
    EXPECT_EQ(Run({"EVALSHA", sha, "1", "k", "w"}), "+OK\r\n");
    EXPECT_EQ(Sent(), (Strings{"EVAL " + body + " 1 k w"}));

    const std::string reader = "return keldo.call('get', KEYS[1])";
    Run({"SCRIPT", "LOAD", reader});
    EXPECT_EQ(Sent().back(), "SCRIPT LOAD " + reader);
    sha1hex(sha, reader.data(), reader.size());
    propagated.clear();
    EXPECT_EQ(Run({"EVALSHA", sha, "1", "k"}), "$1\r\nw\r\n");
    EXPECT_EQ(Sent(), (Strings{"SCRIPT LOAD " + reader}));

    // Random output must not reach a write that replicas redo.
    propagated.clear();
    std::string reply = Run({"EVAL", "keldo.call('time') keldo.call('set', 'x', '1')", "0"});
    EXPECT_NE(reply.find("Write commands not allowed after non deterministic commands"), std::string::npos)
        << reply;
    EXPECT_TRUE(propagated.empty());

    // Switching to effects before writing works; after writing it does not.
    EXPECT_EQ(Run({"EVAL", "local r = keldo.replicate_commands() keldo.call('SET', 'y', '1') return r", "0"}),
              ":1\r\n");
    EXPECT_EQ(Sent(), (Strings{"MULTI", "SET y 1", "EXEC"}));
    propagated.clear();
    const std::string late = "keldo.call('set', 'y', '2') return keldo.replicate_commands()";
    EXPECT_EQ(Run({"EVAL", late, "0"}), "$-1\r\n");
    EXPECT_EQ(Sent(), (Strings{"EVAL " + late + " 0"}));
}

TEST_F(ScriptPropagationTest, InsideATransactionTheTransactionWraps) {
    EXPECT_EQ(Run({"MULTI"}), "+OK\r\n");
    EXPECT_EQ(Run({"EVAL", "return keldo.call('SET', 'a', '1')", "0"}), "+QUEUED\r\n");
    EXPECT_EQ(Run({"SET", "b", "1"}), "+QUEUED\r\n");
    EXPECT_EQ(Run({"EXEC"}), "*2\r\n+OK\r\n+OK\r\n");
    EXPECT_EQ(Sent(), (Strings{"MULTI", "SET a 1", "SET b 1", "EXEC"}));
}

TEST_F(ScriptPropagationTest, ScriptFlushAndLoadPropagate) {
    // Refused runs propagate nothing.
    EXPECT_EQ(Run({"EVALSHA", "e0e1f9fabfc9d4800c877a703b823ac0578ff8db", "0"}),
              "-NOSCRIPT No matching script. Please use EVAL.\r\n");
    EXPECT_EQ(Run({"EVAL", "return (", "0"}).rfind("-ERR Error compiling script", 0), 0u);
    EXPECT_EQ(Run({"EVAL", "return 1", "1"}), "-ERR Number of keys can't be greater than number of args\r\n");
    EXPECT_TRUE(propagated.empty());
    Run({"SCRIPT", "LOAD", "return 1"});
    Run({"SCRIPT", "FLUSH"});
    EXPECT_EQ(Sent(), (Strings{"SCRIPT LOAD return 1", "SCRIPT FLUSH"}));
}

// A SYNC debugging session of c_ over one end of a socket pair; the test
// talks through the other end.
class ScriptDebugSessionTest : public ScriptPropagationTest {
protected:
    void SetUp() override {
        ScriptPropagationTest::SetUp();
        keep(ldbSyncReadTimeoutMs);
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        conn_ = connCreateAcceptedSocket(fds_[0]);
        c_->conn = conn_;
        EXPECT_EQ(Run({"SCRIPT", "DEBUG", "SYNC"}), "+OK\r\n");
    }

    void TearDown() override {
        c_->conn = nullptr;
        c_->flags &= ~(CLIENT_SCRIPT_DEBUG | CLIENT_SCRIPT_DEBUG_SYNC | CLIENT_CLOSE_AFTER_REPLY);
        connClose(conn_);
        close(fds_[1]);
        ScriptPropagationTest::TearDown();
    }

    // Sends one debugger command as the client would.
    void Send(const Strings &args) {
        std::string req = "*" + std::to_string(args.size()) + "\r\n";
        for (auto &a : args) req += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
        ASSERT_EQ(write(fds_[1], req.data(), req.size()), (ssize_t)req.size());
    }

    // Everything the debugger sent so far.
    std::string Received() {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fds_[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) out.append(buf, (size_t)n);
        return out;
    }

    int fds_[2] = {-1, -1};
    connection *conn_ = nullptr;
};

TEST_F(ScriptDebugSessionTest, KeldoCommandClosesItsMultiWhenTheScriptReplicatesWhole) {
    server.lua_always_replicate_commands = 0;
    // One command, then the client leaves: the script runs to its end.
    Send({"k", "SET", "b", "2"});
    shutdown(fds_[1], SHUT_WR);
    const std::string body = "keldo.call('set', 'a', '1')\nreturn 1";
    EXPECT_EQ(Run({"EVAL", body, "0"}), ":1\r\n");
    EXPECT_EQ(Sent(), (Strings{"MULTI", "SET b 2", "EXEC", "EVAL " + body + " 0"}));
    // The session ends by closing the connection after the reply.
    EXPECT_TRUE(c_->flags & CLIENT_CLOSE_AFTER_REPLY);
    c_->flags &= ~CLIENT_CLOSE_AFTER_REPLY;
    EXPECT_EQ(Run({"GET", "b"}), "$1\r\n2\r\n");
    std::string out = Received();
    EXPECT_NE(out.find("+<keldo> SET b 2\r\n+<reply> \"+OK\"\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("+<endsession>\r\n"), std::string::npos) << out;
}

TEST_F(ScriptDebugSessionTest, SilentClientCannotHoldTheServer) {
    ldbSyncReadTimeoutMs = 200;
    // The client stays connected and says nothing after the first stop.
    long long start = mstime();
    EXPECT_EQ(Run({"EVAL", "local x = 1\nkeldo.call('set', 'c', '1')\nreturn x", "0"}), ":1\r\n");
    long long took = mstime() - start;
    EXPECT_GE(took, 150);
    EXPECT_LT(took, 5000);
    EXPECT_TRUE(c_->flags & CLIENT_CLOSE_AFTER_REPLY);
    c_->flags &= ~CLIENT_CLOSE_AFTER_REPLY;
    EXPECT_EQ(Run({"GET", "c"}), "$1\r\n1\r\n");
    EXPECT_NE(Received().find("+<endsession>\r\n"), std::string::npos);
}

} // namespace
