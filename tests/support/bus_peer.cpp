// A fake cluster-bus peer (see bus_peer.h).
#include "support/bus_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace keldotest {

namespace {

// Writes the low bytes of v with the highest first: 2256 in 4 bytes becomes 00 00 08 d0. The
// string must already reach off + bytes, as nothing here grows it.
void put(std::string &s, size_t off, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; i++) s[off + i] = (char)(uint8_t)(v >> (8 * (bytes - 1 - i)));
}

uint64_t get(const std::string &s, size_t off, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v = (v << 8) | (uint8_t)s[off + i];
    return v;
}

// Copies at most max bytes and adds no terminator. A shorter value leaves the rest of the field as
// it was, which in Encode means zeros.
void putBytes(std::string &s, size_t off, const std::string &b, size_t max) {
    for (size_t i = 0; i < b.size() && i < max; i++) s[off + i] = b[i];
}

// Stops at the first NUL or after max bytes, so a field filled to its end without a terminator
// does not run into the next one.
std::string cString(const std::string &s, size_t off, size_t max) {
    std::string out;
    for (size_t i = 0; i < max && s[off + i] != '\0'; i++) out += s[off + i];
    return out;
}

} // namespace

// The same seed gives the same name in each run, because the unsigned arithmetic wraps in a
// defined way. Each round turns four middle bits of x into one hex digit.
std::string FakeNodeName(int seed) {
    char buf[41];
    unsigned x = (unsigned)seed * 2654435761u + 12345u;
    for (int i = 0; i < 40; i++) {
        x = x * 1103515245u + 12345u;
        buf[i] = "0123456789abcdef"[(x >> 16) & 15];
    }
    buf[40] = '\0';
    return buf;
}

// Sizes the buffer from the real content, so two gossip entries and a 10-byte body give 2256 + 208
// + 10 = 2474 bytes. A nonzero totlen or count changes only what the header claims, not what is
// laid out, which lets a test send a header that disagrees with its message.
std::string BusMessage::Encode() const {
    size_t len = kHeader + kGossip * gossip.size() + body.size();
    std::string s(len, '\0');
    putBytes(s, 0, sig, 4);
    put(s, 4, totlen ? totlen : len, 4);
    put(s, 8, ver, 2);
    put(s, 10, port, 2);
    put(s, 12, type, 2);
    put(s, 14, count ? count : gossip.size(), 2);
    put(s, 16, current_epoch, 8);
    put(s, 24, config_epoch, 8);
    put(s, 32, offset, 8);
    putBytes(s, 40, sender, 40);
    putBytes(s, 80, myslots, 2048);
    putBytes(s, 2128, slaveof, 40);
    // The field is 46 bytes wide; writing at most 45 keeps a terminating NUL at its end.
    putBytes(s, 2168, myip, 45);
    put(s, 2246, pport, 2);
    put(s, 2248, cport, 2);
    put(s, 2250, flags, 2);
    put(s, 2252, state, 1);
    put(s, 2253, mflags0, 1);
    for (size_t i = 0; i < gossip.size(); i++) {
        size_t g = kHeader + kGossip * i;
        const BusGossip &e = gossip[i];
        putBytes(s, g, e.name, 40);
        put(s, g + 40, e.ping_sent, 4);
        put(s, g + 44, e.pong_received, 4);
        putBytes(s, g + 48, e.ip, 45);
        put(s, g + 94, e.port, 2);
        put(s, g + 96, e.cport, 2);
        put(s, g + 98, e.flags, 2);
        put(s, g + 100, e.pport, 2);
    }
    putBytes(s, kHeader + kGossip * gossip.size(), body, body.size());
    return s;
}

bool BusMessage::Parse(const std::string &s, BusMessage *m) {
    if (s.size() < kHeader) return false;
    m->sig = s.substr(0, 4);
    m->totlen = (uint32_t)get(s, 4, 4);
    m->ver = (uint16_t)get(s, 8, 2);
    m->port = (uint16_t)get(s, 10, 2);
    m->type = (uint16_t)get(s, 12, 2);
    m->count = (uint16_t)get(s, 14, 2);
    m->current_epoch = get(s, 16, 8);
    m->config_epoch = get(s, 24, 8);
    m->offset = get(s, 32, 8);
    m->sender = s.substr(40, 40);
    m->myslots = s.substr(80, 2048);
    m->slaveof = s.substr(2128, 40);
    m->myip = cString(s, 2168, 46);
    m->pport = (uint16_t)get(s, 2246, 2);
    m->cport = (uint16_t)get(s, 2248, 2);
    m->flags = (uint16_t)get(s, 2250, 2);
    m->state = (uint8_t)s[2252];
    m->mflags0 = (uint8_t)s[2253];
    m->gossip.clear();
    // Bounded by the bytes present as well as by count: with count 3 in 2464 bytes the third entry
    // would end at 2568, so two are parsed. m->count keeps the claimed 3, and whatever follows the
    // last whole entry becomes the body.
    for (size_t i = 0; i < m->count && kHeader + kGossip * (i + 1) <= s.size(); i++) {
        size_t g = kHeader + kGossip * i;
        BusGossip e;
        e.name = s.substr(g, 40);
        e.ping_sent = (uint32_t)get(s, g + 40, 4);
        e.pong_received = (uint32_t)get(s, g + 44, 4);
        e.ip = cString(s, g + 48, 46);
        e.port = (uint16_t)get(s, g + 94, 2);
        e.cport = (uint16_t)get(s, g + 96, 2);
        e.flags = (uint16_t)get(s, g + 98, 2);
        e.pport = (uint16_t)get(s, g + 100, 2);
        m->gossip.push_back(e);
    }
    size_t body_at = kHeader + kGossip * m->gossip.size();
    m->body = body_at < s.size() ? s.substr(body_at) : "";
    return true;
}

::testing::AssertionResult BusPeer::ReadMessage(BusMessage *out, std::string *bytes, milliseconds timeout) {
    std::string head;
    ::testing::AssertionResult r = raw_.ReadExact(8, &head, timeout);
    if (!r) return r;
    uint32_t totlen = (uint32_t)get(head, 4, 4);
    // A length under 8 would wrap the subtraction below to a huge read; the upper limit of 16 MiB
    // keeps a garbled prefix from asking for gigabytes.
    if (totlen < 8 || totlen > (1u << 24))
        return ::testing::AssertionFailure() << "implausible message length " << totlen;
    std::string rest;
    r = raw_.ReadExact(totlen - 8, &rest, timeout);
    if (!r) return r;
    std::string all = head + rest;
    if (bytes) *bytes = all;
    if (!BusMessage::Parse(all, out)) return ::testing::AssertionFailure() << "short message";
    return ::testing::AssertionSuccess();
}

bool ReadBusMessage(int fd, std::string *out, int ms) {
    out->clear();
    size_t want = 8;
    while (out->size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return false;
        char buf[65536];
        // Never asks for more than the current message still lacks, so bytes of a following
        // message stay in the socket for the next call. The target is 8 at first and becomes the
        // full length once the prefix is in.
        ssize_t n = recv(fd, buf, std::min(sizeof(buf), want - out->size()), 0);
        if (n <= 0) return false;
        out->append(buf, (size_t)n);
        if (out->size() >= 8 && want == 8) {
            want = ((uint8_t)(*out)[4] << 24) | ((uint8_t)(*out)[5] << 16) | ((uint8_t)(*out)[6] << 8) |
                   (uint8_t)(*out)[7];
            if (want < 8) return false;
        }
    }
    return true;
}

BusListener::BusListener(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sa = {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed bind or listen leaves fd_ at -1, which is how ok() reports it to the caller.
    if (bind(fd_, (struct sockaddr *)&sa, sizeof(sa)) != 0 || listen(fd_, 4) != 0) {
        close(fd_);
        fd_ = -1;
    }
}

BusListener::~BusListener() {
    if (conn_ != -1) close(conn_);
    if (fd_ != -1) close(fd_);
}

// The previous connection is closed only once a new one is waiting, so a time-out leaves it
// usable. The returned descriptor still belongs to the listener, which closes it on the next
// accept or in its destructor.
int BusListener::Accept(int ms) {
    struct pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    if (conn_ != -1) close(conn_);
    conn_ = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_;
}

bool BusListener::AcceptPing(int ms) {
    std::string first;
    return Accept(ms) != -1 && ReadBusMessage(conn_, &first, ms);
}

bool BusListener::Send(const std::string &bytes) {
    // A partial send counts as failure. MSG_NOSIGNAL turns a link closed by the node into an error
    // return instead of a SIGPIPE that would end the test process.
    return send(conn_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == (ssize_t)bytes.size();
}

} // namespace keldotest
