// Which clients a Gopher request may come from.

#include <gtest/gtest.h>

#include "server/net/client.h"
#include "server/net/gopher.h"
#include "server/net/networking.h"
#include "unit/server_fixture.h"

namespace {

class GopherClients : public keldotest::ServerTest {};

TEST_F(GopherClients, OnlyOrdinaryClientsMayRequest) {
    const struct {
        uint64_t flags;
        int may;
    } cases[] = {
        {0, 1},
        {CLIENT_MASTER, 0}, // its keep-alive newlines are no requests
        {CLIENT_SLAVE, 0},
        {CLIENT_SLAVE | CLIENT_MONITOR, 0},
        {CLIENT_PUBSUB, 0},
    };
    for (const auto &k : cases) {
        client *c = createClient(nullptr);
        c->flags |= k.flags;
        EXPECT_EQ(gopherClientMayRequest(c), k.may) << k.flags;
        c->flags &= ~k.flags;
        freeClient(c);
    }
}

} // namespace
