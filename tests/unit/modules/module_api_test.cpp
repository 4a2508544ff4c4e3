// The module API from the server side, without loading a library: the
// registry built from the one list, the pool, automatic memory, postponed
// arrays, key positions, flag words, propagation of Replicate (seen through
// the propagation test hook), Calloc's overflow check and the refusal to
// unload a module whose code is running.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/rax.h"
#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/commands/dispatch.h"
#include "server/objects/sharedobjects.h"
#include "unit/keyspace_fixture.h"
#include "unit/reply_capture.h"
#include "unit/server_fixture.h"

namespace {

using Strings = std::vector<std::string>;

// One command seen by the propagation hook, copied into plain strings so that it can be checked
// after the original arguments are gone. The hook sees only what is sent at once; deferred
// commands wait in server.also_propagate, and the tests below look at both places.
struct Propagated {
    Strings argv;
    int targets;
};
// A global because the hook is a plain function with no context argument. SetUp clears it, so each
// test sees only its own commands.
std::vector<Propagated> propagated;

void captureProp(keldoCommand *, int, robj **argv, int argc, int targets) {
    Propagated p{{}, targets};
    for (int j = 0; j < argc; j++) {
        // An argument may be integer-encoded, with no sds behind ptr. The decoded object always
        // has text, and it comes with a reference of its own that must be dropped after copying.
        robj *d = getDecodedObject(argv[j]);
        p.argv.emplace_back((char *)d->ptr, sdslen((sds)d->ptr));
        decrRefCount(d);
    }
    propagated.push_back(p);
}

// Builds a module record by hand, with no library loaded, and gives tests a context and a client
// tied to it. As no unload takes place, TearDown has to dismantle the record itself.
class ModuleApiTest : public keldotest::ServerTest {
protected:
    ModuleApiTest() : ServerTest(2) {}

    void SetUp() override {
        ServerTest::SetUp();
        set(server.replication_allowed, 1);
        // The module table outlives a single test, so it is created only when it does not exist
        // yet.
        if (!modules) moduleInitModulesSystem();
        c_ = fakeClient();
        moduleInitContext(&ctx_);
        ctx_.client = c_;
        // Creates the module record and stores it in the context. The pointer is kept in module_
        // because contexts come and go while the record lasts until TearDown.
        moduleApiSetModuleAttribs(&ctx_, "unit", 1, 1);
        module_ = ctx_.module;
        propagated.clear();
        set(dispatchPropagateHook, captureProp);
    }

    void TearDown() override {
        // The context goes first, while the module it points to still exists. Commands and shared
        // functions are then unregistered while the record is whole, and only after that are its
        // lists, its name and the record itself freed.
        moduleFreeContext(&ctx_);
        moduleUnregisterCommands(module_);
        moduleUnregisterSharedAPI(module_);
        listRelease(module_->types);
        listRelease(module_->usedby);
        listRelease(module_->using_);
        listRelease(module_->filters);
        sdsfree(module_->name);
        zfree(module_);
        ServerTest::TearDown();
    }

    // A fresh context of a module command call on the test client.
    void CommandContext(KeldoModuleCtx *ctx) {
        moduleInitContext(ctx);
        ctx->module = module_;
        ctx->client = c_;
        // This flag decides how replication ends. With it, the commands and the closing EXEC are
        // left in server.also_propagate for the dispatcher; without it, moduleFreeContext sends
        // them itself.
        ctx->flags = KELDOMODULE_CTX_MODULE_COMMAND_CALL;
    }

    client *c_ = nullptr;
    KeldoModuleCtx ctx_;
    KeldoModule *module_ = nullptr;
};

TEST_F(ModuleApiTest, RegistryHoldsEveryListedFunctionUnderItsName) {
    EXPECT_EQ(moduleApiCount(), (unsigned long)KELDOMODULE_API_COUNT);
    int rows = 0;
// Expands once per entry of the API list. The typed local impl makes the compiler check the listed
// signature against the real function, and the comparison then proves that the registry holds that
// same address under the public name.
#define CHECK_ROW(ret, name, params)                                                                         \
    {                                                                                                        \
        void *fn = nullptr;                                                                                  \
        EXPECT_EQ(moduleGetApi("KeldoModule_" #name, &fn), 0) << #name;                                      \
        ret(*impl) params = moduleApi##name;                                                                 \
        EXPECT_EQ(fn, (void *)impl) << #name;                                                                \
        rows++;                                                                                              \
    }
    KELDOMODULE_API_LIST(CHECK_ROW)
#undef CHECK_ROW
    EXPECT_EQ(rows, 262);
    void *fn = nullptr;
    EXPECT_EQ(moduleGetApi("KeldoModule_NoSuchFunction", &fn), 1);
    EXPECT_EQ(moduleGetApi("keldomodule_alloc", &fn), 1); // case-sensitive
    // Neither failed lookup wrote to the output, so it still has its initial null.
    EXPECT_EQ(fn, nullptr);
    // A name can be registered only once; the second attempt returns 1.
    EXPECT_EQ(moduleRegisterApi("KeldoModule_Alloc", (void *)&fn), 1);
}

// Modules are compiled separately and read these records by offset, so moving a field would break
// them without any compile error. The numbers assume 8-byte pointers.
TEST_F(ModuleApiTest, RecordLayoutsHandedToModules) {
    // A module fetches the lookup function from the first word of the context before it has any
    // other API function, so this field must stay first.
    EXPECT_EQ(offsetof(KeldoModuleCtx, getapifuncptr), 0u);
    EXPECT_EQ(sizeof(KeldoModuleStreamID), 16u);
    EXPECT_EQ(sizeof(KeldoModuleEvent), 16u);
    // The address takes bytes 24 to 69, which is 46 bytes. The port fills 70 and 71, so db lands
    // on 72 with no padding.
    EXPECT_EQ(offsetof(KeldoModuleClientInfo, addr), 24u);
    EXPECT_EQ(offsetof(KeldoModuleClientInfo, port), 70u);
    EXPECT_EQ(offsetof(KeldoModuleClientInfo, db), 72u);
    EXPECT_EQ(offsetof(KeldoModuleReplicationInfo, masterhost), 16u);
    EXPECT_EQ(offsetof(KeldoModuleReplicationInfo, repl2_offset), 56u);
    EXPECT_EQ(offsetof(KeldoModuleFlushInfo, dbnum), 12u);
    EXPECT_EQ(offsetof(KeldoModuleCronLoop, hz), 8u);
    EXPECT_EQ(offsetof(KeldoModuleModuleChange, module_version), 16u);
    EXPECT_EQ(offsetof(KeldoModuleLoadingProgress, progress), 12u);
    EXPECT_EQ(offsetof(KeldoModuleSwapDbInfo, dbnum_second), 12u);
    EXPECT_EQ(offsetof(KeldoModuleTypeMethods, ksf_load), 8u);
    EXPECT_EQ(offsetof(KeldoModuleTypeMethods, aux_save_triggers), 72u);
    EXPECT_EQ(offsetof(KeldoModuleTypeMethods, defrag), 104u);
    EXPECT_EQ(sizeof(KeldoModulePoolBlock), 16u);
}

// Sizes below a pointer are aligned to the next power of two, larger ones to 8. Starting at a: 5
// bytes take 0 to 4, 1 byte goes to 5, 3 bytes move from 6 to 8, and the next 5 move from 11 to
// 16.
TEST_F(ModuleApiTest, PoolAlignmentAndBlockSizes) {
    EXPECT_EQ(moduleApiPoolAlloc(&ctx_, 0), nullptr);
    char *a = (char *)moduleApiPoolAlloc(&ctx_, 5);
    // A small request still gets a block of 8192 bytes, so that later small requests can share it.
    EXPECT_EQ(ctx_.pa_head->size, 8192u);
    char *one = (char *)moduleApiPoolAlloc(&ctx_, 1); // 1-aligned: right after
    EXPECT_EQ(one - a, 5);
    char *b = (char *)moduleApiPoolAlloc(&ctx_, 3); // 4-aligned
    EXPECT_EQ(b - a, 8);
    char *c = (char *)moduleApiPoolAlloc(&ctx_, 5); // 8-aligned
    EXPECT_EQ(c - a, 16);
    // Too big for what is left: a block of exactly that size, older space
    // is not used again.
    moduleApiPoolAlloc(&ctx_, 9000);
    EXPECT_EQ(ctx_.pa_head->size, 9000u);
    EXPECT_EQ(ctx_.pa_head->used, 9000u);
    // The newest block is full, so this opens a fresh 8192-byte block at the head, and the
    // 9000-byte one moves behind it. The space left in the first block is not searched.
    moduleApiPoolAlloc(&ctx_, 8);
    EXPECT_EQ(ctx_.pa_head->size, 8192u);
    EXPECT_EQ(ctx_.pa_head->next->size, 9000u);
}

TEST_F(ModuleApiTest, AutoMemoryFreesWhatTheCallDidNotKeep) {
    // Without auto memory nothing is queued.
    robj *plain = moduleApiCreateString(&ctx_, "p", 1);
    EXPECT_EQ(ctx_.amqueue_used, 0);
    moduleApiFreeString(&ctx_, plain);

    moduleApiAutoMemory(&ctx_);
    robj *kept = moduleApiCreateString(&ctx_, "kept", 4);
    robj *freed = moduleApiCreateString(&ctx_, "freed", 5);
    // Holding adds a second reference and a second queue entry for the same object, so collection
    // would drop both.
    robj *held = moduleApiHoldString(&ctx_, kept); // same object, one more ref
    EXPECT_EQ(held, kept);
    EXPECT_EQ(kept->refcount, 2);
    // Three entries are queued already, so 20 more make 23. That no longer fits in 16, and the
    // queue doubles to 32.
    for (int j = 0; j < 20; j++) moduleApiCreateStringFromLongLong(&ctx_, j); // grows the queue
    EXPECT_EQ(ctx_.amqueue_len, 32);
    moduleApiFreeString(&ctx_, freed);  // not freed again at the end
    moduleApiRetainString(&ctx_, kept); // one of its queue entries is now ours
    KeldoModuleDict *d = moduleApiCreateDict(&ctx_);
    moduleApiDictSetC(d, (void *)"k", 1, NULL);
    // Fetching the data queues it and freeing it takes it out again, so collection does not meet
    // it a second time.
    moduleApiFreeServerInfo(&ctx_, moduleApiGetServerInfo(&ctx_, "server"));
    moduleAutoMemoryCollect(&ctx_);
    EXPECT_EQ(ctx_.amqueue_used, 0);
    // The count was 2 with two queue entries. Retaining removed one entry without raising the
    // count, and collection dropped the other reference, which leaves 1.
    EXPECT_EQ(kept->refcount, 1); // what the module retained
    decrRefCount(kept);

    // A static string is held by copy.
    sds text = sdsnew("static");
    robj stat;
    initStaticStringObject(stat, text);
    // A stack object cannot be retained, so a new one is made. With a NULL context there is no
    // queue to release it, and the caller must do so.
    robj *copy = moduleApiHoldString(NULL, &stat);
    EXPECT_NE(copy, &stat);
    decrRefCount(copy);
    sdsfree(text);
}

TEST_F(ModuleApiTest, PostponedArraysFillInnermostFirst) {
    moduleApiReplyWithArray(&ctx_, KELDOMODULE_POSTPONED_ARRAY_LEN);
    moduleApiReplyWithLongLong(&ctx_, 1);
    moduleApiReplyWithArray(&ctx_, KELDOMODULE_POSTPONED_ARRAY_LEN);
    moduleApiReplyWithLongLong(&ctx_, 2);
    // Lengths go to the most recently opened array first. The 1 closes the inner array, which
    // holds only the 2; the next call gives the outer array its two elements, the number 1 and the
    // inner array.
    moduleApiReplySetArrayLength(&ctx_, 1);
    moduleApiReplySetArrayLength(&ctx_, 2);
    // The record of open arrays is released once the last one has its length.
    EXPECT_EQ(ctx_.postponed_arrays, nullptr);
    moduleApiReplySetArrayLength(&ctx_, 5); // misuse: nothing written
    EXPECT_EQ(keldotest::replyOutput(c_), "*2\r\n:1\r\n*1\r\n:2\r\n");
}

TEST_F(ModuleApiTest, FlagWordsAndKeyPositions) {
    // Words are matched without regard to case and separated by exactly one space. A double or
    // trailing space produces an empty word, which is unknown and gives -1, while a wholly empty
    // text simply means no flags.
    struct {
        const char *text;
        int64_t flags;
    } cases[] = {
        {"", 0},
        {"write", (int64_t)CMD_WRITE},
        {"READONLY Fast", (int64_t)(CMD_READONLY | CMD_FAST)},
        {"deny-script allow-loading getkeys-api no-cluster",
         (int64_t)(CMD_NOSCRIPT | CMD_LOADING | CMD_MODULE_GETKEYS | CMD_MODULE_NO_CLUSTER)},
        {"write  readonly", -1},
        {"write ", -1},
        {"writes", -1},
    };
    for (const auto &k : cases) EXPECT_EQ(moduleCommandFlagsFromString(k.text), k.flags) << k.text;

    keysResult result = GETKEYS_RESULT_INIT;
    getKeysPrepareResult(&result, MAX_KEYS_BUFFER);
    KeldoModuleCtx kctx;
    moduleInitContext(&kctx);
    kctx.flags = KELDOMODULE_CTX_KEYS_POS_REQUEST;
    kctx.keys_result = &result;
    EXPECT_EQ(moduleApiIsKeysPositionRequest(&kctx), 1);
    EXPECT_EQ(moduleApiIsKeysPositionRequest(&ctx_), 0);
    moduleApiKeyAtPos(&kctx, 0); // ignored
    // Position 0 was dropped, so these 300 calls give exactly 300 entries, the last being
    // keys[299] = 300. The array has to grow on the way and ends with room for 512.
    for (int j = 1; j <= 300; j++) moduleApiKeyAtPos(&kctx, j);
    EXPECT_EQ(result.numkeys, 300);
    EXPECT_EQ(result.size, 512);
    EXPECT_EQ(result.keys[299], 300);
    moduleFreeContext(&kctx);
    // The result outlives the context that filled it, so it has to be freed separately.
    getKeysFreeResult(&result);
}

TEST_F(ModuleApiTest, CreateCommandRefusesTakenNamesAndBadFlags) {
    KeldoModuleCmdFunc fn = [](KeldoModuleCtx *, robj **, int) { return 0; };
    // The name belongs to a server command, and a module may not replace it.
    EXPECT_EQ(moduleApiCreateCommand(&ctx_, "get", fn, "readonly", 1, 1, 1), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiCreateCommand(&ctx_, "unit.x", fn, "readonly  fast", 0, 0, 0), KELDOMODULE_ERR);
    EXPECT_EQ(lookupCommandByCString("unit.x"), nullptr);
    server.cluster_enabled = 1;
    // The flag is valid, but a command marked no-cluster is refused while cluster mode is on. The
    // same name is accepted below once the mode is off.
    EXPECT_EQ(moduleApiCreateCommand(&ctx_, "unit.x", fn, "no-cluster", 0, 0, 0), KELDOMODULE_ERR);
    server.cluster_enabled = 0;
    ASSERT_EQ(moduleApiCreateCommand(&ctx_, "Unit.X", fn, "write", 1, -1, 2), KELDOMODULE_OK);
    keldoCommand *cmd = lookupCommandByCString("unit.x");
    ASSERT_NE(cmd, nullptr);
    // CMD_MODULE is added on top of the requested flags, marking the command as one that a module
    // owns.
    EXPECT_EQ(cmd->flags, CMD_WRITE | CMD_MODULE);
    // Registration takes no argument count, so -1 accepts any call with at least the command name,
    // and the module checks the rest itself.
    EXPECT_EQ(cmd->arity, -1);
    EXPECT_EQ(cmd->lastkey, -1);
    EXPECT_EQ(moduleApiCreateCommand(&ctx_, "UNIT.X", fn, "write", 0, 0, 0), KELDOMODULE_ERR);
    // The second registration failed, so one command is removed here. TearDown makes the same call
    // again and then finds nothing.
    moduleUnregisterCommands(module_);
    EXPECT_EQ(lookupCommandByCString("unit.x"), nullptr);
}

TEST_F(ModuleApiTest, ReplicateWrapsTheCommandsInMultiExec) {
    KeldoModuleCtx ctx;
    CommandContext(&ctx);
    // Selects a database other than 0, so that the dbid check below proves the number came from
    // the client and is not a default.
    c_->db = &server.db[1];
    EXPECT_EQ(moduleApiReplicate(&ctx, "SET", "cc", "a", "1"), KELDOMODULE_OK);
    robj *v[2] = {createStringObject("x", 1), createStringObject("y", 1)};
    // The format letters consume the arguments in order: c a C string, v an object array and its
    // length, l a long long. A takes no argument and keeps the command out of the append-only
    // file. The casts matter because variadic arguments are not converted to the expected type.
    EXPECT_EQ(moduleApiReplicate(&ctx, "RPUSH", "cvlA", "l", v, (size_t)2, 7LL), KELDOMODULE_OK);
    // An array of length 0 adds no arguments, so the result is just DEL z.
    EXPECT_EQ(moduleApiReplicate(&ctx, "DEL", "cv", "z", v, (size_t)0), KELDOMODULE_OK);
    // The queued commands hold their own references, so x and y can still be read from
    // also_propagate further down.
    decrRefCount(v[0]);
    decrRefCount(v[1]);
    // MULTI went out at once; the rest waits for the dispatcher.
    ASSERT_EQ(propagated.size(), 1u);
    EXPECT_EQ(propagated[0].argv, Strings({"MULTI"}));
    // Releasing the context adds EXEC behind the three commands, which makes four operations.
    moduleFreeContext(&ctx);
    ASSERT_EQ(server.also_propagate.numops, 4);
    struct {
        Strings argv;
        int target;
    } want[] = {
        {{"SET", "a", "1"}, PROPAGATE_AOF | PROPAGATE_REPL},
        {{"RPUSH", "l", "x", "y", "7"}, PROPAGATE_REPL},
        {{"DEL", "z"}, PROPAGATE_AOF | PROPAGATE_REPL},
        {{"EXEC"}, PROPAGATE_AOF | PROPAGATE_REPL},
    };
    // The target differs per command: RPUSH goes only to replicas because of its A, while the
    // closing EXEC goes to both places.
    for (int j = 0; j < 4; j++) {
        keldoOp *op = &server.also_propagate.ops[j];
        Strings got;
        for (int i = 0; i < op->argc; i++)
            got.emplace_back((char *)op->argv[i]->ptr, sdslen((sds)op->argv[i]->ptr));
        EXPECT_EQ(got, want[j].argv);
        EXPECT_EQ(op->target, want[j].target);
        EXPECT_EQ(op->dbid, 1);
    }
    EXPECT_EQ(server.propagate_in_transaction, 0);
    // No dispatcher runs in this test, so the queue has to be emptied by hand before the next one.
    keldoOpArrayFree(&server.also_propagate);
}

TEST_F(ModuleApiTest, ReplicateRefusalsVerbatimAndTransactions) {
    KeldoModuleCtx ctx;
    CommandContext(&ctx);
    long long dirty = server.dirty;
    // Both refusals, an unknown command and then the unknown format letter x, come before any side
    // effect: no change is counted and no MULTI is sent.
    EXPECT_EQ(moduleApiReplicate(&ctx, "NOSUCH", "c", "a"), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiReplicate(&ctx, "SET", "cx", "a"), KELDOMODULE_ERR);
    EXPECT_EQ(server.dirty, dirty);
    EXPECT_TRUE(propagated.empty());

    // Verbatim: the client's own command, no transaction.
    keldotest::setClientArgs(c_, {"SET", "k", "v"});
    // Verbatim replication takes the command and arguments from the client, so both must be in
    // place as if the client had sent them.
    c_->cmd = lookupCommandByCString("set");
    EXPECT_EQ(moduleApiReplicateVerbatim(&ctx), KELDOMODULE_OK);
    EXPECT_EQ(server.dirty, dirty + 1);
    moduleFreeContext(&ctx);
    EXPECT_TRUE(propagated.empty());
    ASSERT_EQ(server.also_propagate.numops, 1);
    EXPECT_EQ(server.also_propagate.ops[0].argc, 3);
    keldoOpArrayFree(&server.also_propagate);

    // Inside EXEC the module opens no transaction of its own.
    server.in_exec = 1;
    // The same variable is initialised afresh, because its previous contents were released.
    CommandContext(&ctx);
    EXPECT_EQ(moduleApiReplicate(&ctx, "SET", "cc", "a", "1"), KELDOMODULE_OK);
    moduleFreeContext(&ctx);
    server.in_exec = 0;
    EXPECT_TRUE(propagated.empty());
    // Only SET is queued. The surrounding EXEC already provides the transaction, so a second MULTI
    // and EXEC pair must not appear.
    EXPECT_EQ(server.also_propagate.numops, 1);
    keldoOpArrayFree(&server.also_propagate);
}

TEST_F(ModuleApiTest, CallbackContextPropagatesAtReleaseAndKeepsTheCallersOps) {
    // An op of the command running meanwhile.
    robj *argv[2] = {createStringObject("DEL", 3), createStringObject("mine", 4)};
    // The queue takes its own references, which is why the test can still drop its two at the end.
    alsoPropagate(lookupCommandByCString("del"), 0, argv, 2, PROPAGATE_AOF | PROPAGATE_REPL);
    KeldoModuleCtx ctx;
    moduleInitContext(&ctx);
    ctx.module = module_;
    ctx.client = c_;
    EXPECT_EQ(moduleApiReplicate(&ctx, "SET", "cc", "t", "1"), KELDOMODULE_OK);
    // Without the command-call flag no dispatcher will follow, so release sends SET and EXEC at
    // once. It must send only the module's own commands and leave the waiting DEL in the queue.
    moduleFreeContext(&ctx);
    ASSERT_EQ(propagated.size(), 3u);
    EXPECT_EQ(propagated[0].argv, Strings({"MULTI"}));
    EXPECT_EQ(propagated[1].argv, Strings({"SET", "t", "1"}));
    EXPECT_EQ(propagated[2].argv, Strings({"EXEC"}));
    ASSERT_EQ(server.also_propagate.numops, 1);
    // Comparing the pointer shows that the original operation was kept, not rebuilt with equal
    // text.
    EXPECT_EQ(server.also_propagate.ops[0].argv[1], argv[1]);
    keldoOpArrayFree(&server.also_propagate);
    decrRefCount(argv[0]);
    decrRefCount(argv[1]);
}

TEST_F(ModuleApiTest, ContextFlagsOfAPlainMaster) {
    set(server.saveparamslen, 0);
    set(server.aof_state, AOF_OFF);
    server.cluster_enabled = 0;
    EXPECT_EQ(moduleApiGetContextFlags(&ctx_), KELDOMODULE_CTX_FLAGS_MASTER);
    c_->flags |= CLIENT_DENY_BLOCKING | CLIENT_DIRTY_CAS;
    EXPECT_EQ(moduleApiGetContextFlags(&ctx_), KELDOMODULE_CTX_FLAGS_MASTER |
                                                   KELDOMODULE_CTX_FLAGS_DENY_BLOCKING |
                                                   KELDOMODULE_CTX_FLAGS_MULTI_DIRTY);
    // With no context there is no client to look at, so the two client flags are absent although
    // they are still set on c_.
    EXPECT_EQ(moduleApiGetContextFlags(NULL), KELDOMODULE_CTX_FLAGS_MASTER);
    c_->flags &= ~(CLIENT_DENY_BLOCKING | CLIENT_DIRTY_CAS);
}

TEST_F(ModuleApiTest, InfoFieldsAndSections) {
    // Filled in by hand with a request for a section that this module does not have. Fields are
    // therefore refused as well, since no section is open.
    KeldoModuleInfoCtx ictx = {module_, "other", sdsempty(), 0, 0, 0};
    EXPECT_EQ(moduleApiInfoAddSection(&ictx, "s"), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiInfoAddFieldLongLong(&ictx, "f", 1), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiInfoEndDictField(&ictx), KELDOMODULE_ERR);
    // The requested name is compared, ignoring case, with the module name and section joined by an
    // underscore, here unit_s.
    ictx.requested_section = "UNIT_s";
    EXPECT_EQ(moduleApiInfoAddSection(&ictx, "s"), KELDOMODULE_OK);
    EXPECT_EQ(moduleApiInfoBeginDictField(&ictx, "d#1"), KELDOMODULE_OK);
    EXPECT_EQ(moduleApiInfoAddFieldLongLong(&ictx, "a", -1), KELDOMODULE_OK);
    // Carriage return and line feed would break the line format, so each becomes an underscore and
    // the name turns into b__.
    EXPECT_EQ(moduleApiInfoAddFieldCString(&ictx, "b\r\n", "x"), KELDOMODULE_OK);
    EXPECT_EQ(moduleApiInfoAddFieldDouble(&ictx, "c", 0.25), KELDOMODULE_OK);
    // Each entry leaves a comma behind it. Ending the dict field replaces the last comma with the
    // line end, so the final 8 bytes are c=0.25 and CRLF.
    EXPECT_EQ(std::string(ictx.info, sdslen(ictx.info)), "# unit_s\r\nunit_d_1:a=-1,b__=x,c=0.25,");
    EXPECT_EQ(moduleApiInfoEndDictField(&ictx), KELDOMODULE_OK);
    EXPECT_EQ(std::string(ictx.info + sdslen(ictx.info) - 8), "c=0.25\r\n");
    sdsfree(ictx.info);
}

TEST_F(ModuleApiTest, ServerInfoFieldsParse) {
    // With a NULL context nothing is queued for automatic release, so the test frees the data
    // itself.
    KeldoModuleServerInfoData *data = moduleApiGetServerInfo(NULL, "server");
    int err = -1;
    EXPECT_GT(moduleApiServerInfoGetFieldUnsigned(data, "process_id", &err), 0u);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(moduleApiServerInfoGetFieldSigned(data, "nosuch", &err), 0);
    EXPECT_EQ(err, 1);
    // Header lines are not fields, so looking one up finds nothing.
    EXPECT_EQ(moduleApiServerInfoGetFieldC(data, "# Server"), nullptr);
    moduleApiFreeServerInfo(NULL, data);
    // A value "1.5" is not signed.
    KeldoModuleServerInfoData fake;
    fake.rax = raxNew();
    raxInsert(fake.rax, (unsigned char *)"f", 1, sdsnew("1.5"), NULL);
    // The whole text must parse as an integer. Stopping at the dot would give 1, but the call
    // reports an error and returns 0, while the double reader accepts the same text.
    EXPECT_EQ(moduleApiServerInfoGetFieldSigned(&fake, "f", &err), 0);
    EXPECT_EQ(err, 1);
    EXPECT_EQ(moduleApiServerInfoGetFieldDouble(&fake, "f", &err), 1.5);
    EXPECT_EQ(err, 0);
    // raxFree releases only the tree, so the stored string has to be freed before its pointer is
    // lost.
    sdsfree((sds)raxFind(fake.rax, (unsigned char *)"f", 1));
    raxFree(fake.rax);
}

TEST_F(ModuleApiTest, SharedApiExportIsUniqueAndRecordsUsers) {
    int x = 0;
    EXPECT_EQ(moduleApiExportSharedAPI(&ctx_, "unit.fn", &x), KELDOMODULE_OK);
    // A taken name is refused and the first pointer stays in place, as the lookup below shows.
    EXPECT_EQ(moduleApiExportSharedAPI(&ctx_, "unit.fn", &ctx_), KELDOMODULE_ERR);
    EXPECT_EQ(moduleApiGetSharedAPI(&ctx_, "unit.none"), nullptr);
    EXPECT_EQ(moduleApiGetSharedAPI(&ctx_, "unit.fn"), &x);
    EXPECT_EQ(moduleApiGetSharedAPI(&ctx_, "unit.fn"), &x);
    EXPECT_EQ(listLength(module_->usedby), 1u); // itself, once
    // Must run while the export still exists, since users are recorded on the exporting module.
    // The result 1 is the number of records removed.
    EXPECT_EQ(moduleUnregisterUsedAPI(module_), 1);
    EXPECT_EQ(moduleUnregisterSharedAPI(module_), 1);
    EXPECT_EQ(moduleApiGetSharedAPI(&ctx_, "unit.fn"), nullptr);
}

TEST_F(ModuleApiTest, ModuleWhoseCodeRunsIsNotUnloaded) {
    // The table key is the very string that the module record owns, not a copy, which is why the
    // entry needs special care when it is removed.
    dictAdd(modules, module_->name, module_);
    module_->in_hook = 1;
    sds name = sdsnew("UNIT");
    errno = 0;
    // The upper-case name still finds the module. EINPROGRESS shows that the refusal came from the
    // running hook and not from a failed lookup.
    EXPECT_EQ(moduleUnload(name), C_ERR);
    EXPECT_EQ(errno, EINPROGRESS);
    module_->in_hook = 0;
    module_->in_call = 2;
    EXPECT_EQ(moduleUnload(name), C_ERR);
    module_->in_call = 0;
    EXPECT_EQ(moduleApiIsModuleNameBusy("uNiT"), 1);
    sdsfree(name);
    // Take it out without freeing the name the record still owns.
    dictEntry *de = dictUnlink(modules, module_->name);
    ASSERT_NE(de, nullptr);
    // With the key cleared, freeing the entry cannot touch the name, which TearDown still uses and
    // then frees.
    dictSetKey(modules, de, NULL);
    dictFreeUnlinkedEntry(modules, de);
}

TEST(ModuleApiDeathTest, CallocOverflowIsOutOfMemory) {
    // The product of the two sizes exceeds SIZE_MAX, so it must be caught before any allocation.
    // The handler is installed inside the child, and exit code 3 proves that it was the
    // out-of-memory path that ended the process.
    EXPECT_EXIT(
        {
            zmalloc_set_oom_handler([](size_t) { _exit(3); });
            moduleApiCalloc(SIZE_MAX / 2, 3);
        },
        ::testing::ExitedWithCode(3), "");
    void *p = moduleApiCalloc(4, 8);
    // Four items of 8 bytes make 32, so byte 31 is the last one and must be zero like the rest.
    EXPECT_EQ(((char *)p)[31], 0);
    zfree(p);
}

} // namespace
