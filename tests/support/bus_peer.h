#pragma once
// A fake cluster-bus peer for tests: builds and parses bus messages on its
// own (from the wire layout, sharing no code with the server) and talks to a
// node's bus port over a raw connection.
//
// Header layout (big-endian): sig "KCmb" 0/4, totlen 4/4, ver 8/2, port
// 10/2, type 12/2, count 14/2, currentEpoch 16/8, configEpoch 24/8, offset
// 32/8, sender 40/40, myslots 80/2048, slaveof 2128/40, myip 2168/46,
// reserved 2214/32, pport 2246/2, cport 2248/2, flags 2250/2, state 2252/1,
// mflags 2253/3; gossip entries of 104 bytes from 2256.

#include <cstdint>
#include <string>
#include <vector>

#include "support/raw.h"

namespace keldotest {

struct BusGossip {
    std::string name; // 40 bytes
    uint32_t ping_sent = 0, pong_received = 0;
    std::string ip;
    uint16_t port = 0, cport = 0, flags = 0, pport = 0;
};

struct BusMessage {
    std::string sig = "KCmb";
    uint32_t totlen = 0; // 0: computed by Encode
    uint16_t ver = 1, port = 0, type = 0, count = 0;
    uint64_t current_epoch = 0, config_epoch = 0, offset = 0;
    std::string sender;  // 40 bytes
    std::string myslots; // 2048 bytes (empty: zeros)
    std::string slaveof; // 40 bytes (empty: zeros)
    std::string myip;    // up to 45 characters
    uint16_t pport = 0, cport = 0, flags = 0;
    uint8_t state = 0;
    uint8_t mflags0 = 0;
    std::vector<BusGossip> gossip;
    std::string body; // bytes after the gossip entries

    static constexpr size_t kHeader = 2256;
    static constexpr size_t kGossip = 104;

    // The wire bytes; totlen and count come from the content unless set.
    std::string Encode() const;
    // Parses the bytes; false when shorter than a header.
    static bool Parse(const std::string &bytes, BusMessage *out);
};

// 40 hexadecimal characters derived from a seed.
std::string FakeNodeName(int seed);

class BusPeer {
public:
    ::testing::AssertionResult Connect(int bus_port) { return raw_.Connect(bus_port); }
    ::testing::AssertionResult Send(const std::string &bytes) { return raw_.Send(bytes); }
    // Reads one whole message.
    ::testing::AssertionResult ReadMessage(BusMessage *out, std::string *bytes = nullptr,
                                           milliseconds timeout = kWaitBound);
    RawConnection &raw() { return raw_; }

private:
    RawConnection raw_;
};

// Reads one whole bus message from a descriptor into out, bounded by ms for
// each wait; false on time-out, a closed link or a length below the prefix.
bool ReadBusMessage(int fd, std::string *out, int ms);

// The bus port of a fake node on the loopback address: the node connects to
// it when it completes a handshake with the fake node. Holds one accepted
// connection at a time.
class BusListener {
public:
    explicit BusListener(int port);
    ~BusListener();
    BusListener(const BusListener &) = delete;
    BusListener &operator=(const BusListener &) = delete;
    bool ok() const { return fd_ != -1; }
    // Accepts one connection within the bound; -1 on time-out.
    int Accept(int ms);
    // Accepts one connection and reads its first message (the handshake
    // PING), bounded; false on time-out.
    bool AcceptPing(int ms = kWaitBound.count());
    // Sends on the accepted connection.
    bool Send(const std::string &bytes);

private:
    int fd_ = -1;
    int conn_ = -1;
};

} // namespace keldotest
