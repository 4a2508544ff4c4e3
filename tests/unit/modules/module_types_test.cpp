// Module data types from the server side: type ids and lookup, the value
// I/O primitives over an in-memory stream (opcodes, the long double text,
// the error latch), the load-error rule, AOF emission and the
// defragmentation of module values and module globals.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "persistence/ksf_encoding.h"
#include "persistence/rio.h"
#include "foundation/clocks/ustime.h"
#include "server/objects/object.h"
#include "server/objects/sharedobjects.h"
#include "unit/server_fixture.h"

namespace {

void *loadNothing(KeldoModuleIO *, int) { return NULL; }
void saveNothing(KeldoModuleIO *, void *) {}
void freeNothing(void *) {}

// What the defrag callbacks below saw, and the free effort they report.
struct DefragSeen {
    int calls = 0;
    robj *key = nullptr;
    long long endtime = -1;
    int has_cursor = 0;
    int cursor_refused = 0;
    int should_stop = -1;
    int moved_anything = 0;
} seen;
size_t free_effort = 0;
int replacement; // the value the type's defrag method puts in place

size_t effortOf(KeldoModuleString *, const void *) { return free_effort; }

// Asks to move the value and the key name (the allocator moves nothing) and
// puts another value in place. The allocator cannot move memory, so it
// reports two moves itself to show that the caller adds them up. With a
// cursor it takes three steps before it is done.
int defragValue(KeldoModuleDefragCtx *ctx, KeldoModuleString *key, void **value) {
    seen.calls++;
    seen.key = key;
    seen.endtime = ctx->endtime;
    seen.should_stop = moduleApiDefragShouldStop(ctx);
    seen.moved_anything |= moduleApiDefragAlloc(ctx, *value) != nullptr;
    seen.moved_anything |= moduleApiDefragKeldoModuleString(ctx, key) != nullptr;
    *value = &replacement;
    ctx->defragged += 2;
    unsigned long cursor = 0;
    seen.has_cursor = moduleApiDefragCursorGet(ctx, &cursor) == KELDOMODULE_OK;
    if (!seen.has_cursor) {
        seen.cursor_refused = moduleApiDefragCursorSet(ctx, 1) == KELDOMODULE_ERR;
        return 0;
    }
    if (cursor == 3) return 0;
    return moduleApiDefragCursorSet(ctx, cursor + 1) == KELDOMODULE_OK;
}

int defragGlobals(KeldoModuleDefragCtx *ctx) {
    seen.calls++;
    seen.endtime = ctx->endtime;
    unsigned long cursor;
    seen.has_cursor = moduleApiDefragCursorGet(ctx, &cursor) == KELDOMODULE_OK;
    ctx->defragged += 3;
    return 0;
}

class ModuleTypesTest : public keldotest::RestoringTest {
protected:
    void SetUp() override {
        RestoringTest::SetUp();
        if (server.hz == 0) server.hz = CONFIG_DEFAULT_HZ;
        createSharedObjects();
        keldotest::ensureCommandTable();
        if (!modules) moduleInitModulesSystem();
        moduleInitContext(&ctx_);
        moduleApiSetModuleAttribs(&ctx_, "typesunit", 1, 1);
        module_ = ctx_.module;
        dictAdd(modules, module_->name, module_);
        methods_.version = 1;
        methods_.ksf_load = loadNothing;
        methods_.ksf_save = saveNothing;
        methods_.free = freeNothing;
    }

    void TearDown() override {
        moduleFreeContext(&ctx_);
        dropModule(module_);
        RestoringTest::TearDown();
    }

    // Takes a module made by the fixture out of the table and frees it.
    static void dropModule(KeldoModule *module) {
        dictEntry *de = dictUnlink(modules, module->name);
        dictSetKey(modules, de, NULL);
        dictFreeUnlinkedEntry(modules, de);
        listIter li;
        listNode *ln;
        listRewind(module->types, &li);
        while ((ln = listNext(&li))) zfree(ln->value);
        listRelease(module->types);
        listRelease(module->usedby);
        listRelease(module->using_);
        listRelease(module->filters);
        sdsfree(module->name);
        zfree(module);
    }

    // An I/O record over a buffer stream holding bytes.
    void ioOver(KeldoModuleIO *io, rio *r, const std::string &bytes, moduleType *mt, int ver) {
        rioInitWithBuffer(r, sdsnewlen(bytes.data(), bytes.size()));
        memset(io, 0, sizeof(*io));
        io->rio = r;
        io->type = mt;
        io->ver = ver;
    }

    KeldoModuleCtx ctx_;
    KeldoModule *module_ = nullptr;
    KeldoModuleTypeMethods methods_ = {};
};

TEST_F(ModuleTypesTest, IdsNamesAndLookup) {
    struct {
        const char *name;
        int encver;
        bool accepted;
    } cases[] = {
        {"idtype001", 0, true},   {"idtype002", 1023, true}, {"idtype0", 0, false},
        {"idtype0003", 0, false}, {"idtype0.4", 0, false},   {"idtype005", 1024, false},
        {"idtype006", -1, false}, {"idtype001", 7, false}, // the name is taken whatever the version
    };
    for (const auto &k : cases) {
        moduleType *mt = moduleApiCreateDataType(&ctx_, k.name, k.encver, &methods_);
        EXPECT_EQ(mt != NULL, k.accepted) << k.name << " " << k.encver;
    }
    moduleType *t1 = (moduleType *)listNodeValue(listFirst(module_->types));
    EXPECT_EQ(t1->id & 1023, 0u);
    char name[10];
    moduleTypeNameByID(name, t1->id);
    EXPECT_STREQ(name, "idtype001");
    // The low ten bits (the encoding version) do not take part.
    EXPECT_EQ(moduleTypeLookupModuleByID(t1->id | 5), t1);
    EXPECT_EQ(moduleTypeLookupModuleByID(t1->id | 5), t1);
    EXPECT_EQ(moduleTypeLookupModuleByID(t1->id ^ (1ULL << 10)), nullptr);
    methods_.version = 0;
    EXPECT_EQ(moduleApiCreateDataType(&ctx_, "idtype007", 0, &methods_), nullptr);
}

TEST_F(ModuleTypesTest, SavePrimitivesWriteOpcodesAndCountBytes) {
    moduleType *mt = moduleApiCreateDataType(&ctx_, "iotype001", 0, &methods_);
    ASSERT_NE(mt, nullptr);
    KeldoModuleIO io;
    rio r;
    ioOver(&io, &r, "", mt, 0);
    moduleApiSaveUnsigned(&io, 5);
    moduleApiSaveSigned(&io, -1);
    moduleApiSaveDouble(&io, 0.5);
    moduleApiSaveFloat(&io, 0.25f);
    moduleApiSaveLongDouble(&io, 1.5L);
    char text[64];
    int len = snprintf(text, sizeof(text), "%La", 1.5L);
    std::string out(r.io.buffer.ptr, sdslen(r.io.buffer.ptr));
    std::string expected = std::string("\x02\x05", 2) + "\x02\x81" + std::string(8, '\xff') +
                           std::string("\x04", 1) + std::string("\0\0\0\0\0\0\xe0\x3f", 8) + "\x03" +
                           std::string("\0\0\x80\x3e", 4) + "\x05" + (char)len + std::string(text, len);
    EXPECT_EQ(out, expected);
    EXPECT_EQ(io.bytes, expected.size());
    EXPECT_EQ(io.error, 0);
    sdsfree(r.io.buffer.ptr);

    // Loading back: each primitive checks its opcode.
    ioOver(&io, &r, expected, mt, 2);
    EXPECT_EQ(moduleApiLoadUnsigned(&io), 5u);
    EXPECT_EQ(moduleApiLoadSigned(&io), -1);
    EXPECT_EQ(moduleApiLoadDouble(&io), 0.5);
    EXPECT_EQ(moduleApiLoadFloat(&io), 0.25f);
    EXPECT_EQ(moduleApiLoadLongDouble(&io), 1.5L);
    EXPECT_EQ(moduleApiIsIOError(&io), 0);
    sdsfree(r.io.buffer.ptr);
}

// A wrong opcode is a load error. Outside a file or replication load the
// error is latched (the operation fails); later primitives do nothing.
TEST_F(ModuleTypesTest, LoadErrorsLatch) {
    moduleType *mt = moduleApiCreateDataType(&ctx_, "iotype002", 0, &methods_);
    ASSERT_NE(mt, nullptr);
    KeldoModuleIO io;
    rio r;
    std::string data = std::string("\x04", 1) + std::string(8, '\0') + std::string("\x02\x07", 2);
    ioOver(&io, &r, data, mt, 2);
    EXPECT_EQ(moduleApiLoadUnsigned(&io), 0u);
    EXPECT_EQ(moduleApiIsIOError(&io), 1);
    EXPECT_EQ(moduleApiLoadString(&io), nullptr);
    EXPECT_EQ(moduleApiLoadUnsigned(&io), 0u);
    moduleApiSaveUnsigned(&io, 1);
    EXPECT_EQ(io.bytes, 0u);
    sdsfree(r.io.buffer.ptr);

    // Items without opcodes (the older value form).
    ioOver(&io, &r, std::string("\x07", 1), mt, 1);
    EXPECT_EQ(moduleApiLoadUnsigned(&io), 7u);
    EXPECT_EQ(moduleApiLoadUnsigned(&io), 0u); // short
    EXPECT_EQ(moduleApiIsIOError(&io), 1);
    sdsfree(r.io.buffer.ptr);
}

TEST_F(ModuleTypesTest, LoadErrorDuringAFileLoadStopsTheServer) {
    moduleType *mt = moduleApiCreateDataType(&ctx_, "iotype003", 0, &methods_);
    ASSERT_NE(mt, nullptr);
    EXPECT_DEATH(
        {
            KeldoModuleIO io;
            rio r;
            ioOver(&io, &r, "", mt, 2);
            server.loading = 1;
            moduleApiLoadUnsigned(&io);
        },
        "Error loading data from KSF \\(short read or EOF\\). Read performed by module 'typesunit' about "
        "type "
        "'iotype003' after reading '0' bytes of a value for key named: '\\(null\\)'.");
    // A module that handles I/O errors sees the latch instead.
    module_->options = KELDOMODULE_OPTIONS_HANDLE_IO_ERRORS;
    server.loading = 1;
    KeldoModuleIO io;
    rio r;
    ioOver(&io, &r, "", mt, 2);
    EXPECT_EQ(moduleApiLoadUnsigned(&io), 0u);
    EXPECT_EQ(io.error, 1);
    EXPECT_EQ(moduleAllDatatypesHandleErrors(), 1);
    module_->options = 0;
    EXPECT_EQ(moduleAllDatatypesHandleErrors(), 0);
    server.loading = 0;
    sdsfree(r.io.buffer.ptr);
}

TEST_F(ModuleTypesTest, EmitAofWritesCommandsAndRefusesUnknownOnes) {
    moduleType *mt = moduleApiCreateDataType(&ctx_, "iotype004", 0, &methods_);
    ASSERT_NE(mt, nullptr);
    KeldoModuleIO io;
    rio r;
    ioOver(&io, &r, "", mt, 0);
    moduleApiEmitAOF(&io, "set", "cl", "k", 12LL);
    EXPECT_EQ(std::string(r.io.buffer.ptr, sdslen(r.io.buffer.ptr)),
              "*3\r\n$3\r\nset\r\n$1\r\nk\r\n$2\r\n12\r\n");
    errno = 0;
    moduleApiEmitAOF(&io, "set", "cz", "k");
    EXPECT_EQ(io.error, 1);
    EXPECT_EQ(errno, EINVAL);
    sdsfree(r.io.buffer.ptr);
    ioOver(&io, &r, "", mt, 0);
    moduleApiEmitAOF(&io, "nosuchcommand", "c", "k");
    EXPECT_EQ(io.error, 1);
    EXPECT_EQ(sdslen(r.io.buffer.ptr), 0u);
    sdsfree(r.io.buffer.ptr);
}

// A value is done at once unless its free effort is above the scan limit
// (0 meaning the largest effort); then it is left to the late
// defragmentation. A type without a defrag method is done as it is.
TEST_F(ModuleTypesTest, DefragValueRunsTheMethodOrDefersALargeValue) {
    KeldoModuleTypeMethods with = methods_;
    with.version = 3;
    with.defrag = defragValue;
    KeldoModuleTypeMethods measured = with;
    measured.free_effort = effortOf;
    moduleType *plain = moduleApiCreateDataType(&ctx_, "dfrtype01", 0, &methods_);
    moduleType *defrag = moduleApiCreateDataType(&ctx_, "dfrtype02", 0, &with);
    moduleType *large = moduleApiCreateDataType(&ctx_, "dfrtype03", 0, &measured);
    ASSERT_TRUE(plain && defrag && large);
    server.active_defrag_max_scan_fields = 10;
    struct {
        moduleType *mt;
        size_t effort;
        int done, calls;
    } cases[] = {
        {plain, 0, 1, 0}, {defrag, 0, 1, 1}, {large, 10, 1, 1}, {large, 11, 0, 0}, {large, 0, 0, 0},
    };
    robj *key = createStringObject("k", 1);
    int original;
    for (const auto &c : cases) {
        seen = DefragSeen();
        free_effort = c.effort;
        robj *o = createModuleObject(c.mt, &original);
        moduleValue *holder = (moduleValue *)o->ptr;
        long long defragged = 5;
        EXPECT_EQ(moduleDefragValue(key, o, &defragged), c.done) << c.mt->name << " " << c.effort;
        EXPECT_EQ(seen.calls, c.calls) << c.mt->name << " " << c.effort;
        EXPECT_EQ(o->ptr, holder); // the holder was not moved
        EXPECT_EQ(defragged, 5 + 2 * c.calls);
        EXPECT_EQ(holder->value, c.calls ? (void *)&replacement : (void *)&original);
        if (c.calls) {
            EXPECT_EQ(seen.key, key);
            EXPECT_EQ(seen.endtime, 0);
            EXPECT_EQ(seen.should_stop, 0); // no time limit
            EXPECT_EQ(seen.has_cursor, 0);
            EXPECT_EQ(seen.cursor_refused, 1);
            EXPECT_EQ(seen.moved_anything, 0);
        }
        decrRefCount(o);
    }
    decrRefCount(key);
}

// The late defragmentation resumes at the cursor within its time budget
// until the method is done; the cursor is then 0.
TEST_F(ModuleTypesTest, LateDefragResumesAtTheCursorUntilDone) {
    KeldoModuleTypeMethods with = methods_;
    with.version = 3;
    with.defrag = defragValue;
    moduleType *plain = moduleApiCreateDataType(&ctx_, "dfrtype04", 0, &methods_);
    moduleType *defrag = moduleApiCreateDataType(&ctx_, "dfrtype05", 0, &with);
    ASSERT_TRUE(plain && defrag);
    robj *key = createStringObject("k", 1);
    int original;
    robj *o = createModuleObject(defrag, &original);
    seen = DefragSeen();
    unsigned long cursor = 0;
    long long defragged = 0;
    long long endtime = ustime() + 3600LL * 1000000;
    for (unsigned long step = 1; step <= 3; step++) {
        EXPECT_EQ(moduleLateDefrag(key, o, &cursor, endtime, &defragged), 1);
        EXPECT_EQ(cursor, step);
    }
    EXPECT_EQ(moduleLateDefrag(key, o, &cursor, endtime, &defragged), 0);
    EXPECT_EQ(cursor, 0u);
    EXPECT_EQ(seen.calls, 4);
    EXPECT_EQ(defragged, 8);
    EXPECT_EQ(seen.has_cursor, 1);
    EXPECT_EQ(seen.endtime, endtime);
    EXPECT_EQ(seen.should_stop, 0);
    EXPECT_EQ(((moduleValue *)o->ptr)->value, &replacement);
    // A budget already spent asks the method to stop.
    EXPECT_EQ(moduleLateDefrag(key, o, &cursor, 1, &defragged), 1);
    EXPECT_EQ(seen.should_stop, 1);
    decrRefCount(o);

    // Without a method there is nothing left to do.
    o = createModuleObject(plain, &original);
    cursor = 7;
    EXPECT_EQ(moduleLateDefrag(key, o, &cursor, endtime, &defragged), 0);
    EXPECT_EQ(cursor, 0u);
    decrRefCount(o);
    decrRefCount(key);
}

// Every loaded module's global callback runs once, without a time limit or
// a cursor; their moves are summed.
TEST_F(ModuleTypesTest, DefragGlobalsSumsTheModulesCallbacks) {
    KeldoModuleCtx other_ctx;
    moduleInitContext(&other_ctx);
    moduleApiSetModuleAttribs(&other_ctx, "typesunit2", 1, 1);
    KeldoModule *other = other_ctx.module;
    dictAdd(modules, other->name, other);
    seen = DefragSeen();
    EXPECT_EQ(moduleDefragGlobals(), 0);
    EXPECT_EQ(moduleApiRegisterDefragFunc(&ctx_, defragGlobals), KELDOMODULE_OK);
    EXPECT_EQ(moduleDefragGlobals(), 3);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.endtime, 0);
    EXPECT_EQ(seen.has_cursor, 0);
    EXPECT_EQ(moduleApiRegisterDefragFunc(&other_ctx, defragGlobals), KELDOMODULE_OK);
    EXPECT_EQ(moduleDefragGlobals(), 6);
    EXPECT_EQ(seen.calls, 3);
    moduleFreeContext(&other_ctx);
    dropModule(other);
}

} // namespace
