// The event-loop adapter: idempotent hooks, one registration of each kind,
// and both events gone when the context is freed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/io/ae.h"
#include "sentinel/ae_adapter.h"

namespace {

// Checks the hooks that tie an asynchronous client context to an ae event loop, over real loopback
// sockets. SetUp opens a listener and starts a connect to it; the tests then attach the adapter
// and either call the hooks in ac_->ev directly or let the loop run them. events() asks the loop
// about fd_, so a test copies the descriptor there first, while the context still exists.
class AeAdapterTest : public ::testing::Test {
protected:
    void SetUp() override {
        loop_ = aeCreateEventLoop(4096);
        ASSERT_NE(loop_, nullptr);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_NE(listener_, -1);
        struct sockaddr_in sa = {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sa);
        ASSERT_EQ(bind(listener_, (struct sockaddr *)&sa, sizeof(sa)), 0);
        ASSERT_EQ(listen(listener_, 4), 0);
        // The port in the zeroed sa was 0, so bind() picked a free one; getsockname() writes it
        // back into sa for the connect below.
        ASSERT_EQ(getsockname(listener_, (struct sockaddr *)&sa, &len), 0);
        ac_ = keldoAsyncConnect("127.0.0.1", ntohs(sa.sin_port));
        ASSERT_NE(ac_, nullptr);
        ASSERT_EQ(ac_->err, 0) << ac_->errstr;
    }
    void TearDown() override {
        // The context goes before the loop: freeing it takes its events out of the loop, which
        // must still exist then.
        if (ac_) keldoAsyncFree(ac_);
        if (listener_ != -1) close(listener_);
        if (loop_) aeDeleteEventLoop(loop_);
    }
    int events() { return aeGetFileEvents(loop_, fd_); }

    aeEventLoop *loop_ = nullptr;
    int listener_ = -1;
    keldoAsyncContext *ac_ = nullptr;
    int fd_ = -1;
};

TEST_F(AeAdapterTest, HooksRegisterEachKindOnce) {
    keldoAeAttach(loop_, ac_);
    void *first = ac_->ev.data;
    ASSERT_NE(first, nullptr);
    keldoAeAttach(loop_, ac_);
    EXPECT_EQ(ac_->ev.data, first); // the first adapter stays
    fd_ = ac_->c.fd;
    EXPECT_EQ(((keldoAeEvents *)first)->fd, fd_);

    EXPECT_EQ(events(), AE_NONE);
    ac_->ev.addRead(ac_->ev.data);
    ac_->ev.addRead(ac_->ev.data);
    EXPECT_EQ(events(), AE_READABLE);
    ac_->ev.addWrite(ac_->ev.data);
    EXPECT_EQ(events(), AE_READABLE | AE_WRITABLE);
    ac_->ev.delRead(ac_->ev.data);
    EXPECT_EQ(events(), AE_WRITABLE);
    // A second removal must be harmless and leave the write registration alone.
    ac_->ev.delRead(ac_->ev.data);
    EXPECT_EQ(events(), AE_WRITABLE);
    ac_->ev.delWrite(ac_->ev.data);
    ac_->ev.delWrite(ac_->ev.data);
    EXPECT_EQ(events(), AE_NONE);
    EXPECT_EQ(ac_->ev.scheduleTimer, nullptr);
}

TEST_F(AeAdapterTest, FreeingTheContextRemovesBothEvents) {
    keldoAeAttach(loop_, ac_);
    fd_ = ac_->c.fd;
    ac_->ev.addRead(ac_->ev.data);
    ac_->ev.addWrite(ac_->ev.data);
    ASSERT_EQ(events(), AE_READABLE | AE_WRITABLE);
    keldoAsyncFree(ac_);
    ac_ = nullptr;
    EXPECT_EQ(events(), AE_NONE);
}

// The loop drives the library: a queued PING reaches the peer once the
// connect completes.
TEST_F(AeAdapterTest, TheLoopWritesQueuedCommands) {
    keldoAeAttach(loop_, ac_);
    ASSERT_EQ(keldoAsyncCommand(ac_, nullptr, nullptr, "PING"), KELDO_OK);
    int peer = accept(listener_, nullptr, nullptr);
    ASSERT_NE(peer, -1);
    std::string got;
    // 14 bytes are the whole request: 4 for *1, 4 for $4 and 6 for PING, line ends included. The
    // 500 rounds with a 2 ms sleep end the wait after about a second if nothing arrives.
    for (int i = 0; i < 500 && got.size() < 14; i++) {
        aeProcessEvents(loop_, AE_FILE_EVENTS | AE_DONT_WAIT);
        char buf[64];
        ssize_t n = recv(peer, buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0) got.append(buf, (size_t)n);
        usleep(2000);
    }
    EXPECT_EQ(got, "*1\r\n$4\r\nPING\r\n");
    close(peer);
}

} // namespace
