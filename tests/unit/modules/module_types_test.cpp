// Module data types from the server side: type ids and lookup, the value
// I/O primitives over an in-memory stream (opcodes, the long double text,
// the error latch), the load-error rule and AOF emission.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "persistence/ksf_encoding.h"
#include "persistence/rio.h"
#include "server/objects/sharedobjects.h"
#include "unit/server_fixture.h"

namespace {

void *loadNothing(KeldoModuleIO *, int) { return NULL; }
void saveNothing(KeldoModuleIO *, void *) {}
void freeNothing(void *) {}

class ModuleTypesTest : public ::testing::Test {
protected:
    void SetUp() override {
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
        dictEntry *de = dictUnlink(modules, module_->name);
        dictSetKey(modules, de, NULL);
        dictFreeUnlinkedEntry(modules, de);
        listIter li;
        listNode *ln;
        listRewind(module_->types, &li);
        while ((ln = listNext(&li))) zfree(ln->value);
        moduleFreeContext(&ctx_);
        listRelease(module_->types);
        listRelease(module_->usedby);
        listRelease(module_->using_);
        listRelease(module_->filters);
        sdsfree(module_->name);
        zfree(module_);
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

} // namespace
