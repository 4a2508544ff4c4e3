#pragma once
// Runs command handlers on the process-wide server state without a server:
// two databases, the command table, a fake client whose replies stay in its
// buffers, and the keyspace events and change count each command leaves.
// For what a connection cannot show: values of types whose commands are
// not built, the change counter, the events and the argument vector that
// would be propagated.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "server/keyspace/db.h"
#include "server/keyspace/notify.h"
#include "server/net/reply.h"
#include "server/net/request.h"
#include "server/objects/sharedobjects.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace keldotest {

class BitsCommandTest : public ServerTest {
protected:
    using Strings = std::vector<std::string>;

    BitsCommandTest() : ServerTest(2) {}

    void SetUp() override {
        ServerTest::SetUp();
        server.hll_sparse_max_bytes = 3000;
        c_ = fakeClient();
        events().clear();
        keyspaceEventHook = captureEvent;
    }

    // Runs one command through its handler and returns its raw reply.
    // dirty_ receives the change count it added; argv_ its argument vector
    // afterwards (what call() would propagate).
    std::string Run(const Strings &args) {
        replyClear(c_);
        robj **argv = (robj **)zmalloc(sizeof(robj *) * args.size());
        for (size_t j = 0; j < args.size(); j++) argv[j] = createStringObject(args[j].data(), args[j].size());
        replaceClientCommandVector(c_, (int)args.size(), argv);
        long long before = server.dirty;
        c_->cmd->proc(c_);
        dirty_ = server.dirty - before;
        argv_.clear();
        for (int j = 0; j < c_->argc; j++) argv_.push_back(Text(c_->argv[j]));
        return replyOutput(c_);
    }

    // Stores a value object under key (the reference passes to the database).
    void Store(const std::string &key, robj *val) {
        robj *k = createStringObject(key.data(), key.size());
        dbAdd(c_->db, k, val);
        decrRefCount(k);
    }

    // The value under key in the client's database, or NULL.
    robj *Lookup(const std::string &key) {
        robj *k = createStringObject(key.data(), key.size());
        robj *o = lookupKey(c_->db, k, LOOKUP_NOTOUCH);
        decrRefCount(k);
        return o;
    }

    // The bytes of the string value under key ("" when missing).
    std::string Bytes(const std::string &key) {
        robj *o = Lookup(key);
        return o ? Text(o) : std::string();
    }

    static std::string Text(robj *o) {
        robj *d = getDecodedObject(o);
        std::string s((char *)d->ptr, sdslen((sds)d->ptr));
        decrRefCount(d);
        return s;
    }

    // Events as "event:key", in firing order.
    static std::vector<std::string> &events() {
        static std::vector<std::string> list;
        return list;
    }
    static void captureEvent(int, const char *event, robj *key, int) {
        events().push_back(std::string(event) + ":" + Text(key));
    }

    client *c_ = nullptr;
    long long dirty_ = 0;
    Strings argv_;
};

} // namespace keldotest
