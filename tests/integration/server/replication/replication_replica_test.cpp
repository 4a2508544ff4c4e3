// The replica side of replication against a fake master the test plays on a
// listening socket: REPLICAOF, the handshake, a partial resynchronisation
// with a new id, the applied stream, GETACK, READONLY, ROLE and turning back
// into a master.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

using keldotest::InfoField;
using keldotest::Show;

namespace {

std::string bulk(const std::string &s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }

std::string command(const std::vector<std::string> &args) {
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (auto &a : args) out += bulk(a);
    return out;
}

std::string infoText(const std::string &info, const std::string &name) {
    size_t pos = info.find(name + ":");
    if (pos == std::string::npos) return "";
    pos += name.size() + 1;
    return info.substr(pos, info.find("\r\n", pos) - pos);
}

// A listening socket on a free loopback port; Accept hands the accepted
// descriptor over to a RawConnection-like reader.
class FakeMaster {
public:
    FakeMaster() {
        lfd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = 0;
        if (bind(lfd_, (sockaddr *)&sa, sizeof(sa)) == 0 && listen(lfd_, 4) == 0) {
            socklen_t len = sizeof(sa);
            getsockname(lfd_, (sockaddr *)&sa, &len);
            port_ = ntohs(sa.sin_port);
        }
    }
    ~FakeMaster() {
        if (fd_ != -1) close(fd_);
        if (lfd_ != -1) close(lfd_);
    }
    int port() const { return port_; }

    // Waits (bounded) for the replica to connect.
    bool Accept(int timeout_ms = 5000) {
        if (fd_ != -1) close(fd_);
        fd_ = -1;
        buffer_.clear();
        pollfd p{lfd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) != 1) return false;
        fd_ = accept(lfd_, nullptr, nullptr);
        return fd_ != -1;
    }
    // Closes the accepted connection (the replica sees its link break).
    void Drop() {
        if (fd_ != -1) close(fd_);
        fd_ = -1;
    }
    bool Send(const std::string &bytes) {
        return fd_ != -1 && write(fd_, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    }
    // Reads exactly expected.size() bytes (bounded) and compares.
    ::testing::AssertionResult Expect(const std::string &expected, int timeout_ms = 5000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (buffer_.size() < expected.size()) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) != 1) break;
            char buf[4096];
            ssize_t n = read(fd_, buf, sizeof(buf));
            if (n <= 0) break;
            buffer_.append(buf, (size_t)n);
        }
        std::string got = buffer_.substr(0, expected.size());
        buffer_.erase(0, got.size());
        if (got == expected) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << "expected " << keldotest::Escape(expected) << " got " << keldotest::Escape(got);
    }

private:
    int lfd_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::string buffer_;
};

class ReplicationReplicaTest : public keldotest::ServerTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(StartServer());
        c_ = Connect();
        ASSERT_TRUE(c_);
        ASSERT_NE(master_.port(), 0);
    }
    std::string Info() { return keldotest::ReplyText(Cmd(c_, "INFO all")); }
    std::string Role() { return Show(Cmd(c_, "ROLE").get()); }

    // Answers the handshake up to the PSYNC, which must ask for psync.
    void Handshake(const std::string &psync) {
        ASSERT_TRUE(master_.Accept());
        EXPECT_TRUE(master_.Expect(command({"PING"})));
        ASSERT_TRUE(master_.Send("+PONG\r\n"));
        EXPECT_TRUE(master_.Expect(command({"REPLCONF", "listening-port", std::to_string(server().port())}) +
                                   command({"REPLCONF", "capa", "eof", "capa", "psync2"})));
        ASSERT_TRUE(master_.Send("+OK\r\n+OK\r\n"));
        EXPECT_TRUE(master_.Expect(psync));
    }

    keldotest::ContextPtr c_;
    FakeMaster master_;
};

TEST_F(ReplicationReplicaTest, PartialResyncWithTheOwnHistoryThenTheStream) {
    EXPECT_EQ(Show(Cmd(c_, "SET before 1").get()), "+OK");
    std::string info = Info();
    std::string myid = infoText(info, "master_replid");
    long long myoffset = InfoField(info, "master_repl_offset");
    std::string port = std::to_string(master_.port());

    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");
    EXPECT_EQ(Show(Cmd(c_, "SLAVEOF LOCALHOST x").get()), "-ERR value is not an integer or out of range");
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()),
              "+OK Already connected to specified master");
    // Not connected yet: no master client, offset -1.
    std::string role = Role();
    EXPECT_TRUE(role == "[\"slave\", \"127.0.0.1\", :" + port + ", \"connecting\", :-1]" ||
                role == "[\"slave\", \"127.0.0.1\", :" + port + ", \"handshake\", :-1]")
        << role;
    EXPECT_EQ(Show(Cmd(c_, "SET k v").get()), "-READONLY You can't write against a read only replica.");
    EXPECT_EQ(Show(Cmd(c_, "WAIT 0 0").get()).rfind("-ERR WAIT cannot be used with replica instances.", 0),
              0u);

    // A master that was a master first asks to continue its own history.
    Handshake(command({"PSYNC", myid, std::to_string(myoffset + 1)}));
    std::string newid(40, 'a');
    ASSERT_TRUE(master_.Send("+CONTINUE " + newid + "\r\n"));

    // Commands of the stream are applied without replies.
    std::string stream = "*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n" + command({"SET", "k", "from-master"});
    ASSERT_TRUE(master_.Send(stream));
    bool applied = false;
    for (int j = 0; j < 100 && !applied; j++) {
        applied = Show(Cmd(c_, "GET k").get()) == "\"from-master\"";
        if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(applied);
    long long offset = myoffset + (long long)stream.size();
    EXPECT_EQ(Role(),
              "[\"slave\", \"127.0.0.1\", :" + port + ", \"connected\", :" + std::to_string(offset) + "]");
    info = Info();
    EXPECT_EQ(infoText(info, "master_replid"), newid);
    EXPECT_EQ(infoText(info, "master_replid2"), myid);
    EXPECT_EQ(InfoField(info, "second_repl_offset"), myoffset + 1);
    EXPECT_EQ(infoText(info, "master_link_status"), "up");

    // GETACK is answered with the offset applied before it; the periodic
    // acknowledgement then covers the GETACK too.
    std::string getack = command({"REPLCONF", "GETACK", "*"});
    ASSERT_TRUE(master_.Send(getack));
    EXPECT_TRUE(master_.Expect(command({"REPLCONF", "ACK", std::to_string(offset)})));
    offset += (long long)getack.size();
    std::string ack = command({"REPLCONF", "ACK", std::to_string(offset)});
    bool acked = false;
    for (int j = 0; j < 3 && !acked; j++) acked = master_.Expect(ack, 1500);
    EXPECT_TRUE(acked);

    // A broken link keeps the master cached: the reconnection continues
    // from the next offset under the new id.
    master_.Drop();
    Handshake(command({"PSYNC", newid, std::to_string(offset + 1)}));
    ASSERT_TRUE(master_.Send("+CONTINUE " + newid + "\r\n"));
    std::string more = command({"SET", "k2", "again"});
    ASSERT_TRUE(master_.Send(more));
    applied = false;
    for (int j = 0; j < 100 && !applied; j++) {
        applied = Show(Cmd(c_, "GET k2").get()) == "\"again\"";
        if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(applied);
    offset += (long long)more.size();
    EXPECT_EQ(infoText(Info(), "master_replid2"), myid); // the same id: nothing shifted

    // Back to a master: the history stays valid under the id it had.
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
    EXPECT_EQ(Role(), "[\"master\", :" + std::to_string(offset) + ", []]");
    info = Info();
    EXPECT_EQ(infoText(info, "master_replid2"), newid);
    EXPECT_EQ(InfoField(info, "second_repl_offset"), offset + 1);
    std::string promoted = infoText(info, "master_replid");

    // A replica of the old master continues under the old id up to the
    // offset where it stopped being valid, and no further.
    auto follower = Raw();
    ASSERT_TRUE(follower);
    ASSERT_TRUE(follower->Send(command({"REPLCONF", "capa", "psync2"})));
    EXPECT_TRUE(follower->Expect("+OK\r\n"));
    ASSERT_TRUE(follower->Send(command({"PSYNC", newid, std::to_string(offset + 1)})));
    EXPECT_TRUE(follower->Expect("+CONTINUE " + promoted + "\r\n"));
    auto late = Raw();
    ASSERT_TRUE(late);
    ASSERT_TRUE(late->Send(command({"PSYNC", newid, std::to_string(offset + 2)})));
    EXPECT_TRUE(late->Expect("+FULLRESYNC " + promoted + " "));
    EXPECT_EQ(InfoField(Info(), "sync_partial_err"), 1);

    EXPECT_EQ(Show(Cmd(c_, "SET k v").get()), "+OK");
    EXPECT_TRUE(follower->Expect("*2\r\n$6\r\nSELECT\r\n$1\r\n0\r\n" + command({"SET", "k", "v"})));
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF NO ONE").get()), "+OK");
}

TEST_F(ReplicationReplicaTest, ContinueWithoutAnythingToContinueIsRefused) {
    std::string port = std::to_string(master_.port());
    std::string myid = infoText(Info(), "master_replid");
    EXPECT_EQ(Show(Cmd(c_, "REPLICAOF 127.0.0.1 %s", port.c_str()).get()), "+OK");

    // A full resynchronisation drops the cached master; a master that then
    // sends an error instead of the snapshot is left and tried again.
    Handshake(command({"PSYNC", myid, "1"}));
    ASSERT_TRUE(master_.Send("+FULLRESYNC " + std::string(40, 'b') + " 100\r\n\n-ERR no snapshot today\r\n"));

    // Now there is nothing to continue: "+CONTINUE" to "PSYNC ? -1" must not
    // be taken as a live link.
    Handshake(command({"PSYNC", "?", "-1"}));
    ASSERT_TRUE(master_.Send("+CONTINUE " + std::string(40, 'c') + "\r\n"));
    EXPECT_EQ(Show(Cmd(c_, "PING").get()), "+PONG");
    std::string role = Role();
    EXPECT_EQ(role.find("connected"), std::string::npos) << role;
    EXPECT_EQ(infoText(Info(), "master_link_status"), "down");
}

} // namespace
