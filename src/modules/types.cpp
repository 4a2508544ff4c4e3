// Module data types: registration, the 64-bit type id, lookup, values on
// keys, copy, unlink, free and digest, and the value I/O of the type
// methods (KSF save and load primitives, string serialisation, AOF
// emission), plus the logging calls modules use from those methods.
//
// Type id:
//   BITS    DESCRIPTION
//   63..58  first name character (symbol 0..63 of kTypeAlphabet)
//   ...     one 6-bit symbol per character
//   15..10  ninth name character
//   9..0    encoding version (below 1024)
//
// Loading a module value from data the loader did not write (RESTORE
// payloads, KeldoModule_LoadDataTypeFromString) fails that operation when
// the data is short, malformed or longer than the value; only file and
// replication loading stop the server, where a half-loaded dataset must not
// be served.

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "diagnostics/digest.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "persistence/aof.h"
#include "persistence/ksf_encoding.h"
#include "persistence/rio.h"
#include "server/keyspace/db.h"
#include "server/net/reply.h"
#include "server/objects/object.h"
#include "server/process/latency.h"

// A character's position here is its 6-bit symbol, used by moduleTypeEncodeId to pack and by
// moduleTypeNameByID to unpack. Ids are written into saved data, so reordering the characters
// would make existing data resolve to other names.
static const char kTypeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static const int kTypeLookupCacheSize = 3;
// Filled from slot 0 upwards and not replaced once taken, so the first slot without a type ends
// the search. The id kept is the one asked for, version bits included: the same type asked for
// under two encoding versions takes two slots.
static struct {
    uint64_t id;
    moduleType *type;
} typeLookupCache[kTypeLookupCacheSize];

// ---------------------------------------------------------------------------
// Ids and lookup.

// The id of a 9-character name and an encoding version, or 0 when either
// is out of range.
static uint64_t moduleTypeEncodeId(const char *name, int encver) {
    // The name "AAAAAAAAB" with version 1 gives symbols 0 (eight times) and 1, so the id is (1 <<
    // 10) | 1 = 1025. "AAAAAAAAA" with version 0 also comes out as 0, and is refused by the caller
    // like an invalid name.
    if (strlen(name) != 9 || encver < 0 || encver >= 1024) return 0;
    uint64_t id = 0;
    for (int j = 0; j < 9; j++) {
        const char *p = strchr(kTypeAlphabet, name[j]);
        if (p == NULL || name[j] == '\0') return 0;
        // Each round pushes the earlier symbols up by six bits. After nine rounds the first
        // character sits at bits 53..48, and the final shift by 10 takes it to 63..58 and leaves
        // room for the version.
        id = (id << 6) | (uint64_t)(p - kTypeAlphabet);
    }
    return (id << 10) | (uint64_t)encver;
}

// Searches the types of all loaded modules, since a type name must be unique across modules and
// not just within one.
static moduleType *moduleTypeLookupModuleByName(const char *name) {
    if (modules == NULL) return NULL;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        KeldoModule *module = (KeldoModule *)dictGetVal(de);
        listIter li;
        listNode *ln;
        listRewind(module->types, &li);
        while ((ln = listNext(&li))) {
            moduleType *mt = (moduleType *)ln->value;
            // Reads sizeof(mt->name) bytes from name whatever its length, so the length must be
            // checked beforehand. moduleApiCreateDataType does that by encoding the id first.
            if (memcmp(name, mt->name, sizeof(mt->name)) == 0) {
                dictReleaseIterator(di);
                return mt;
            }
        }
    }
    dictReleaseIterator(di);
    return NULL;
}

// Finds the type for an id read from saved data, or NULL. The cache is tried first, on the full
// id; the walk over the modules then compares names alone.
moduleType *moduleTypeLookupModuleByID(uint64_t id) {
    for (int j = 0; j < kTypeLookupCacheSize && typeLookupCache[j].type; j++)
        if (typeLookupCache[j].id == id) return typeLookupCache[j].type;

    if (modules == NULL) return NULL; // before the module system starts
    moduleType *found = NULL;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while (found == NULL && (de = dictNext(di)) != NULL) {
        KeldoModule *module = (KeldoModule *)dictGetVal(de);
        listIter li;
        listNode *ln;
        listRewind(module->types, &li);
        while ((ln = listNext(&li))) {
            moduleType *mt = (moduleType *)ln->value;
            // Shifting out the ten version bits lets data written under one encoding version find
            // the type registered under another. The load callback is told the data's version and
            // has to cope with it.
            if ((mt->id >> 10) == (id >> 10)) {
                found = mt;
                break;
            }
        }
    }
    dictReleaseIterator(di);
    if (found) {
        // A miss is not cached, so a type registered later is still found. When all slots are
        // taken the result is returned uncached and the next lookup walks the modules again.
        for (int j = 0; j < kTypeLookupCacheSize; j++) {
            if (typeLookupCache[j].type == NULL) {
                typeLookupCache[j].id = id;
                typeLookupCache[j].type = found;
                break;
            }
        }
    }
    return found;
}

// The reverse of moduleTypeEncodeId, working from the id alone, so it can name a type that no
// loaded module provides. name must have room for 10 bytes.
void moduleTypeNameByID(char *name, uint64_t moduleid) {
    moduleid >>= 10;
    name[9] = '\0';
    // The last character is in the lowest six bits once the version is gone, so the name is filled
    // from the back. Id 1025 becomes 1 after the shift: 'B' at index 8, then 'A' in the eight
    // places before it.
    for (int j = 8; j >= 0; j--) {
        name[j] = kTypeAlphabet[moduleid & 63];
        moduleid >>= 6;
    }
}

const char *moduleTypeModuleName(moduleType *mt) {
    if (!mt || !mt->module) return NULL;
    return mt->module->name;
}

// The object must hold a module value: its type is not checked before ptr is cast.
const char *moduleTypeName(robj *o) { return ((moduleValue *)o->ptr)->type->name; }

// ---------------------------------------------------------------------------
// Registration and values on keys.

KeldoModuleType *moduleApiCreateDataType(KeldoModuleCtx *ctx, const char *name, int encver,
                                         KeldoModuleTypeMethods *typemethods) {
    // Encoding comes first because it also proves that the name has exactly nine characters, which
    // the name lookup and the copy into mt->name below rely on.
    uint64_t id = moduleTypeEncodeId(name, encver);
    if (id == 0 || ctx->module == NULL) return NULL;
    // The version plays no part here. Two types with one name and different versions could not be
    // told apart by moduleTypeLookupModuleByID, which ignores the version bits.
    if (moduleTypeLookupModuleByName(name) != NULL) return NULL;
    if (typemethods->version == 0) return NULL;

    // Zeroed memory matters: a method the caller's struct version does not cover stays NULL, and
    // the code that runs optional methods tests for that.
    moduleType *mt = (moduleType *)zcalloc(sizeof(*mt));
    mt->id = id;
    mt->module = ctx->module;
    mt->ksf_load = typemethods->ksf_load;
    mt->ksf_save = typemethods->ksf_save;
    mt->aof_rewrite = typemethods->aof_rewrite;
    mt->mem_usage = typemethods->mem_usage;
    mt->digest = typemethods->digest;
    mt->free = typemethods->free;
    // The methods struct grew with its version, so these fields are read just when the caller says
    // it has them. Version 1 stops at free, version 2 adds the aux methods, version 3 the rest.
    if (typemethods->version >= 2) {
        mt->aux_load = typemethods->aux_load;
        mt->aux_save = typemethods->aux_save;
        mt->aux_save_triggers = typemethods->aux_save_triggers;
    }
    if (typemethods->version >= 3) {
        mt->free_effort = typemethods->free_effort;
        mt->unlink = typemethods->unlink;
        mt->copy = typemethods->copy;
        mt->defrag = typemethods->defrag;
    }
    memcpy(mt->name, name, sizeof(mt->name));
    listAddNodeTail(ctx->module->types, mt);
    return mt;
}

// A value without a type could never be saved, copied, freed or even named
// by TYPE: it is refused before anything on the key changes.
int moduleApiModuleTypeSetValue(KeldoModuleKey *key, moduleType *mt, void *value) {
    // The handle must be open for writing and have no iterator running on it, as the old value is
    // about to be deleted.
    if (mt == NULL || !(key->mode & KELDOMODULE_WRITE) || key->iter) return KELDOMODULE_ERR;
    moduleApiDeleteKey(key);
    robj *o = createModuleObject(mt, value);
    genericSetKey(key->ctx->client, key->db, key->key, o, 0, 0);
    // Drops the reference held since createModuleObject. key->value is set to the same object
    // right after, so this depends on genericSetKey having taken a reference for the keyspace.
    decrRefCount(o);
    key->value = o;
    moduleKeyValueChanged(key);
    return KELDOMODULE_OK;
}

// NULL covers a missing handle, an empty key and a value of another kind, so a module can compare
// the result with its own type before it touches the value.
moduleType *moduleApiModuleTypeGetType(KeldoModuleKey *key) {
    if (key == NULL || key->value == NULL || moduleApiKeyType(key) != KELDOMODULE_KEYTYPE_MODULE) return NULL;
    return ((moduleValue *)key->value->ptr)->type;
}

void *moduleApiModuleTypeGetValue(KeldoModuleKey *key) {
    if (key == NULL || key->value == NULL || moduleApiKeyType(key) != KELDOMODULE_KEYTYPE_MODULE) return NULL;
    return ((moduleValue *)key->value->ptr)->value;
}

// Swaps the module's pointer inside the existing object, so the key is neither deleted nor set
// again. The type's free method is not run on the old value: it goes to the caller through
// old_value, who then has to release it.
int moduleApiModuleTypeReplaceValue(KeldoModuleKey *key, moduleType *mt, void *new_value, void **old_value) {
    if (!(key->mode & KELDOMODULE_WRITE) || key->iter) return KELDOMODULE_ERR;
    if (!key->value || key->value->type != OBJ_MODULE) return KELDOMODULE_ERR;
    moduleValue *mv = (moduleValue *)key->value->ptr;
    // The value must belong to exactly this type, or the new pointer would later be handed to
    // another type's methods.
    if (mv->type != mt) return KELDOMODULE_ERR;
    if (old_value) *old_value = mv->value;
    mv->value = new_value;
    return KELDOMODULE_OK;
}

// On NULL the error reply has already been added to c, so the caller must not send another. On
// success the caller gets a new object around the copied value.
robj *moduleTypeDupOrReply(client *c, robj *fromkey, robj *tokey, robj *value) {
    moduleValue *mv = (moduleValue *)value->ptr;
    moduleType *mt = mv->type;
    if (!mt->copy) {
        addReplyError(c, "not supported for this module key");
        return NULL;
    }
    void *newval = mt->copy(fromkey, tokey, mv->value);
    if (!newval) {
        addReplyError(c, "module key failed to copy");
        return NULL;
    }
    return createModuleObject(mt, newval);
}

// Values that are not module values are ignored, so callers need not test the type. The callback
// is told of the unlink; freeing the value is a separate step, in moduleTypeFreeValue.
void moduleNotifyKeyUnlink(robj *key, robj *val) {
    if (val->type != OBJ_MODULE) return;
    moduleValue *mv = (moduleValue *)val->ptr;
    if (mv->type->unlink) mv->type->unlink(key, mv->value);
}

// 0 stands for a type without a mem_usage method as well as for what the method itself returned,
// so it does not prove that the value is small.
size_t moduleTypeMemUsage(robj *o) {
    moduleValue *mv = (moduleValue *)o->ptr;
    return mv->type->mem_usage ? mv->type->mem_usage(mv->value) : 0;
}

// The two defaults lie at opposite ends: a type without a free_effort method counts as the
// cheapest value, 1, while a method that returns 0 counts as the most expensive.
unsigned long moduleTypeFreeEffort(robj *key, robj *o) {
    moduleValue *mv = (moduleValue *)o->ptr;
    if (mv->type->free_effort == NULL) return 1;
    size_t effort = mv->type->free_effort(key, mv->value);
    // 0 means the module does not know: taken as the largest effort.
    return effort == 0 ? ULONG_MAX : (unsigned long)effort;
}

void moduleTypeFreeValue(moduleType *mt, void *value) {
    if (mt->free) mt->free(value);
}

// ---------------------------------------------------------------------------
// Digests.

void moduleApiDigestAddStringBuffer(KeldoModuleDigest *md, unsigned char *ele, size_t len) {
    mixDigest(md->o, ele, len);
}

// The number is mixed in as its decimal text, so adding 12 here gives the same digest as adding
// the string "12".
void moduleApiDigestAddLongLong(KeldoModuleDigest *md, long long ll) {
    char buf[LONG_STR_SIZE];
    size_t len = (size_t)ll2string(buf, sizeof(buf), ll);
    mixDigest(md->o, buf, len);
}

// Elements gather in md->o until this call folds them into md->x and clears md->o for the next
// sequence. Sequences are joined by XOR, so their order does not affect the result; that suits
// unordered collections.
void moduleApiDigestEndSequence(KeldoModuleDigest *md) {
    xorDigest(md->x, md->o, sizeof(md->o));
    memset(md->o, 0, sizeof(md->o));
}

void moduleTypeDigestValue(moduleType *mt, void *value, unsigned char *x) {
    KeldoModuleDigest md;
    memset(&md, 0, sizeof(md));
    if (mt->digest) mt->digest(&md, value);
    // Just md.x is handed out. Elements added after the last moduleApiDigestEndSequence are still
    // in md.o and do not count, and a type without a digest method gives all zeros.
    memcpy(x, md.x, sizeof(md.x));
}

// ---------------------------------------------------------------------------
// Value I/O.

static void ioInit(KeldoModuleIO *io, moduleType *mt, rio *r, robj *key, int ver) {
    // Clearing the struct sets error and bytes to 0 and ctx to NULL, which the calls below test.
    // ver matters to loading: 2 means each item is preceded by an opcode. The save paths pass 0.
    memset(io, 0, sizeof(*io));
    io->rio = r;
    io->type = mt;
    io->key = key;
    io->ver = ver;
}

// Must follow every run of a module callback that was given this io, because the callback may have
// created a context through moduleApiGetContextFromIO. That context is gone afterwards, so a
// module must not keep it.
static void ioReleaseContext(KeldoModuleIO *io) {
    if (io->ctx == NULL) return;
    moduleFreeContext(io->ctx);
    zfree(io->ctx);
    io->ctx = NULL;
}

// A failed load item. The error flag is set when the module handles I/O
// errors or when the data did not come from a file or replication load;
// otherwise the server stops.
static void moduleIOLoadError(KeldoModuleIO *io) {
    // Once the error flag is set, later load calls return 0 or NULL without reading further, so a
    // module can load a whole run of items and check for failure once at the end.
    KeldoModule *module = io->type->module;
    if ((module->options & KELDOMODULE_OPTIONS_HANDLE_IO_ERRORS) || !server.loading) {
        io->error = 1;
        return;
    }
    serverPanic(
        "Error loading data from KSF (short read or EOF). Read performed by module '%s' about type '%s' "
        "after reading '%llu' bytes of a value for key named: '%s'.",
        module->name, io->type->name, (unsigned long long)io->bytes,
        io->key ? (char *)io->key->ptr : "(null)");
}

// Modules that registered no types are passed over, as they have no values to load. With no module
// system, or no types at all, the answer is 1.
int moduleAllDatatypesHandleErrors(void) {
    if (modules == NULL) return 1;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    int all = 1;
    while ((de = dictNext(di)) != NULL) {
        KeldoModule *module = (KeldoModule *)dictGetVal(de);
        if (listLength(module->types) && !(module->options & KELDOMODULE_OPTIONS_HANDLE_IO_ERRORS)) {
            all = 0;
            break;
        }
    }
    dictReleaseIterator(di);
    return all;
}

// This is how a module tells a stored 0 from a failed load, since the numeric load calls return 0
// for both.
int moduleApiIsIOError(KeldoModuleIO *io) { return io->error; }

// Writes the opcode, then the payload through write(); counts both.
#define SAVE_ITEM(io, opcode, write)                                                                         \
    do {                                                                                                     \
        if ((io)->error) return;                                                                             \
        ssize_t n = ksfSaveLen((io)->rio, (opcode));                                                         \
        if (n == -1) {                                                                                       \
            (io)->error = 1;                                                                                 \
            return;                                                                                          \
        }                                                                                                    \
        (io)->bytes += (uint64_t)n;                                                                          \
        n = (write);                                                                                         \
        if (n == -1) {                                                                                       \
            (io)->error = 1;                                                                                 \
            return;                                                                                          \
        }                                                                                                    \
        (io)->bytes += (uint64_t)n;                                                                          \
    } while (0)

// SAVE_ITEM contains return statements, so it fits void functions alone. After one failed write,
// the later save calls leave at once and write nothing more to the stream.
void moduleApiSaveUnsigned(KeldoModuleIO *io, uint64_t value) {
    SAVE_ITEM(io, KSF_MODULE_OPCODE_UINT, ksfSaveLen(io->rio, value));
}

// Signed values share the unsigned opcode and keep their 64 bits: -1 is written as
// 18446744073709551615, and the cast in moduleApiLoadSigned turns it back into -1.
void moduleApiSaveSigned(KeldoModuleIO *io, int64_t value) {
    SAVE_ITEM(io, KSF_MODULE_OPCODE_UINT, ksfSaveLen(io->rio, (uint64_t)value));
}

void moduleApiSaveString(KeldoModuleIO *io, robj *s) {
    SAVE_ITEM(io, KSF_MODULE_OPCODE_STRING, ksfSaveStringObject(io->rio, s));
}

// The length is passed along, so the buffer may hold zero bytes and needs no terminator.
void moduleApiSaveStringBuffer(KeldoModuleIO *io, const char *str, size_t len) {
    SAVE_ITEM(io, KSF_MODULE_OPCODE_STRING, ksfSaveRawString(io->rio, (const unsigned char *)str, len));
}

void moduleApiSaveDouble(KeldoModuleIO *io, double value) {
    SAVE_ITEM(io, KSF_MODULE_OPCODE_DOUBLE, ksfSaveBinaryDoubleValue(io->rio, value));
}

void moduleApiSaveFloat(KeldoModuleIO *io, float value) {
    SAVE_ITEM(io, KSF_MODULE_OPCODE_FLOAT, ksfSaveBinaryFloatValue(io->rio, value));
}

// Stored as hexadecimal text in an ordinary string item, because the size and layout of a long
// double differ between platforms. It has no opcode of its own and must be read with
// moduleApiLoadLongDouble.
void moduleApiSaveLongDouble(KeldoModuleIO *io, long double value) {
    char buf[5120];
    int len = ld2string(buf, sizeof(buf), value, LD_STR_HEX);
    moduleApiSaveStringBuffer(io, buf, (size_t)len);
}

// 0 after reading the expected opcode (or when items carry none); -1 after
// the load error.
static int loadOpcode(KeldoModuleIO *io, uint64_t expected) {
    if (io->ver != 2) return 0;
    uint64_t opcode = ksfLoadLen(io->rio, NULL);
    // A failed read returns KSF_LENERR, which is no expected opcode either, so a short read and an
    // item of another kind both end here. A module that asks for a number where a string was saved
    // gets an error, not misread bytes.
    if (opcode != expected) {
        moduleIOLoadError(io);
        return -1;
    }
    return 0;
}

uint64_t moduleApiLoadUnsigned(KeldoModuleIO *io) {
    // The error flag is tested before loadOpcode, so nothing is read from a stream that has
    // already failed.
    if (io->error || loadOpcode(io, KSF_MODULE_OPCODE_UINT) == -1) return 0;
    // By reference: the largest value is a valid item, not the error mark.
    uint64_t value;
    if (ksfLoadLenByRef(io->rio, NULL, &value) == -1) {
        moduleIOLoadError(io);
        return 0;
    }
    return value;
}

int64_t moduleApiLoadSigned(KeldoModuleIO *io) { return (int64_t)moduleApiLoadUnsigned(io); }

// The string is not registered for automatic memory here, so releasing it is left to the caller.
robj *moduleApiLoadString(KeldoModuleIO *io) {
    if (io->error || loadOpcode(io, KSF_MODULE_OPCODE_STRING) == -1) return NULL;
    robj *s = (robj *)ksfGenericLoadStringObject(io->rio, KSF_LOAD_NONE, NULL);
    if (s == NULL) moduleIOLoadError(io);
    return s;
}

// Gives a plain heap buffer, not a string object; moduleApiLoadLongDouble shows the matching
// zfree. When the result is NULL, *lenptr may not have been written.
char *moduleApiLoadStringBuffer(KeldoModuleIO *io, size_t *lenptr) {
    if (io->error || loadOpcode(io, KSF_MODULE_OPCODE_STRING) == -1) return NULL;
    char *s = (char *)ksfGenericLoadStringObject(io->rio, KSF_LOAD_PLAIN, lenptr);
    if (s == NULL) moduleIOLoadError(io);
    return s;
}

double moduleApiLoadDouble(KeldoModuleIO *io) {
    if (io->error || loadOpcode(io, KSF_MODULE_OPCODE_DOUBLE) == -1) return 0;
    double value;
    if (ksfLoadBinaryDoubleValue(io->rio, &value) == -1) {
        moduleIOLoadError(io);
        return 0;
    }
    return value;
}

float moduleApiLoadFloat(KeldoModuleIO *io) {
    if (io->error || loadOpcode(io, KSF_MODULE_OPCODE_FLOAT) == -1) return 0;
    float value;
    if (ksfLoadBinaryFloatValue(io->rio, &value) == -1) {
        moduleIOLoadError(io);
        return 0;
    }
    return value;
}

// A text that does not parse gives 0.
long double moduleApiLoadLongDouble(KeldoModuleIO *io) {
    size_t len;
    char *s = moduleApiLoadStringBuffer(io, &len);
    // len has no defined value after a failed load, so it must not be read before this check.
    if (s == NULL) return 0;
    long double value = 0;
    if (!string2ld(s, len, &value)) value = 0;
    zfree(s);
    return value;
}

// Writes the type id, then the items of the module's save method, then the EOF opcode. The result
// is the number of bytes from the id onwards, or -1 if any part failed.
ssize_t moduleKsfSaveValue(struct _rio *r, robj *o, robj *key) {
    moduleValue *mv = (moduleValue *)o->ptr;
    moduleType *mt = mv->type;
    // The id carries the current encoding version in its low ten bits, which is how the load
    // method later learns which format it is reading.
    ssize_t n = ksfSaveLen(r, mt->id);
    if (n == -1) return -1;
    KeldoModuleIO io;
    ioInit(&io, mt, r, key, 0);
    io.bytes = (uint64_t)n;
    mt->ksf_save(&io, mv->value);
    // Written even if the save method failed; the error flag survives it, and the result is still
    // -1.
    n = ksfSaveLen(r, KSF_MODULE_OPCODE_EOF);
    if (n == -1)
        io.error = 1;
    else
        io.bytes += (uint64_t)n;
    ioReleaseContext(&io);
    return io.error ? -1 : (ssize_t)io.bytes;
}

robj *moduleKsfLoadValue(struct _rio *r, moduleType *mt, uint64_t moduleid, int ver, sds key) {
    // A temporary object for moduleApiGetKeyNameFromIO, released once the load method returns. A
    // module that needs the name for longer has to take its own copy or reference.
    robj *keyobj = createStringObject(key, sdslen(key));
    KeldoModuleIO io;
    ioInit(&io, mt, r, keyobj, ver);
    // The low ten bits are the version the data was saved with, which may differ from the one the
    // type is registered under. For id 1025 that is 1025 & 1023 = 1.
    void *ptr = mt->ksf_load(&io, (int)(moduleid & 1023));
    ioReleaseContext(&io);
    decrRefCount(keyobj);
    if (ptr && io.error) {
        // A module that loaded past a failed item: the value is incomplete.
        moduleTypeFreeValue(mt, ptr);
        // The value is already freed; NULL takes it to the common failure report below and skips
        // the EOF check, as the stream position means nothing any more.
        ptr = NULL;
    }
    if (ptr && ver == 2) {
        uint64_t eof = ksfLoadLen(r, NULL);
        // Data that ends too early is a read error, while a different opcode means the module read
        // fewer items than were saved or the data is damaged. The two are reported differently,
        // and both free the value first.
        if (eof == KSF_LENERR) {
            moduleTypeFreeValue(mt, ptr);
            ksfReportReadError("Short read module value");
            return NULL;
        }
        if (eof != KSF_MODULE_OPCODE_EOF) {
            moduleTypeFreeValue(mt, ptr);
            ksfReportCorruptKSF(
                "The KSF file contains module data for the module '%s' that is not terminated by "
                "the proper module value EOF marker",
                mt->module->name);
            return NULL;
        }
    }
    if (ptr == NULL) {
        ksfReportCorruptKSF(
            "The KSF file contains module data for the module type '%s', that the responsible "
            "module is not able to load. Check for modules log above for additional clues.",
            mt->module->name);
        return NULL;
    }
    return createModuleObject(mt, ptr);
}

ssize_t ksfSaveSingleModuleAux(struct _rio *r, int when, moduleType *mt) {
    // The record's opcode is its first byte.
    if (ksfSaveType(r, KSF_OPCODE_MODULE_AUX) == -1) return -1;
    // The record is the AUX opcode, the type id, when as an unsigned item, the module's own items,
    // and EOF. The early returns below need no ioReleaseContext, as a context can exist only after
    // the callback has run.
    KeldoModuleIO io;
    ioInit(&io, mt, r, NULL, 0);
    io.bytes = 1;
    ssize_t n;
    if ((n = ksfSaveLen(r, mt->id)) == -1) return -1;
    io.bytes += (uint64_t)n;
    if ((n = ksfSaveLen(r, KSF_MODULE_OPCODE_UINT)) == -1) return -1;
    io.bytes += (uint64_t)n;
    if ((n = ksfSaveLen(r, (uint64_t)when)) == -1) return -1;
    io.bytes += (uint64_t)n;
    // Called without a NULL test: moduleSaveTypesAux has already skipped types that have no
    // aux_save.
    mt->aux_save(&io, when);
    n = ksfSaveLen(r, KSF_MODULE_OPCODE_EOF);
    if (n == -1)
        io.error = 1;
    else
        io.bytes += (uint64_t)n;
    ioReleaseContext(&io);
    return io.error ? -1 : (ssize_t)io.bytes;
}

ssize_t moduleSaveTypesAux(struct _rio *r, int when) {
    if (modules == NULL) return 0;
    ssize_t total = 0;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        KeldoModule *module = (KeldoModule *)dictGetVal(de);
        listIter li;
        listNode *ln;
        listRewind(module->types, &li);
        while ((ln = listNext(&li)) != NULL) {
            moduleType *mt = (moduleType *)listNodeValue(ln);
            // aux_save_triggers is a bit mask of the moments at which the type wants to save. With
            // when = 2, a mask of 3 gives 2 and saves, while a mask of 1 gives 0 and writes
            // nothing.
            if (mt->aux_save == NULL || !(mt->aux_save_triggers & when)) continue;
            ssize_t n = ksfSaveSingleModuleAux(r, when, mt);
            // One failure ends the whole save, since a partly written record leaves the stream
            // unusable. The iterator has to be released on this path too.
            if (n == -1) {
                dictReleaseIterator(di);
                return -1;
            }
            total += n;
        }
    }
    dictReleaseIterator(di);
    return total;
}

int moduleKsfLoadAux(struct _rio *r, moduleType *mt, uint64_t moduleid, int when) {
    // The process exits here, unlike the failures further down, which return -1 and leave the
    // decision to the caller.
    if (mt->aux_load == NULL) {
        serverLog(LL_WARNING,
                  "The KSF file contains module AUX data, but the module '%s' doesn't seem to support it.",
                  mt->name);
        exit(1);
    }
    KeldoModuleIO io;
    // Version 2 is fixed because the items of an AUX record carry opcodes. There is no key, so
    // moduleApiGetKeyNameFromIO gives the callback NULL.
    ioInit(&io, mt, r, NULL, 2);
    int ret = mt->aux_load(&io, (int)(moduleid & 1023), when);
    ioReleaseContext(&io);
    // Both are tested because a module may report success without noticing that one of its load
    // calls failed.
    if (ret != KELDOMODULE_OK || io.error) {
        serverLog(LL_WARNING,
                  "The KSF file contains module AUX data for the module type '%s', that the responsible "
                  "module is not able to load. Check for modules log above for additional clues.",
                  mt->name);
        return -1;
    }
    uint64_t eof = ksfLoadLen(r, NULL);
    if (eof != KSF_MODULE_OPCODE_EOF) {
        serverLog(LL_WARNING,
                  "The KSF file contains module AUX data for the module '%s' that is not terminated by the "
                  "proper module value EOF marker",
                  mt->name);
        return -1;
    }
    return 0;
}

robj *moduleApiSaveDataTypeToString(KeldoModuleCtx *ctx, void *data, const moduleType *mt) {
    if (mt == NULL) return NULL;
    rio payload;
    // The string will hold just the module's items: no type id, no version and no EOF marker.
    // Whoever loads it must therefore know the type.
    rioInitWithBuffer(&payload, sdsempty());
    KeldoModuleIO io;
    ioInit(&io, (moduleType *)mt, &payload, NULL, 0);
    mt->ksf_save(&io, data);
    ioReleaseContext(&io);
    if (io.error) {
        sdsfree(payload.io.buffer.ptr);
        return NULL;
    }
    // The buffer is taken from the rio and not from an earlier pointer, as it may have moved while
    // growing. The new object takes it over, so it is not freed here.
    robj *str = createObject(OBJ_STRING, payload.io.buffer.ptr);
    // Without a context there is no automatic memory, and the caller has to free the string
    // itself.
    if (ctx != NULL) moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_STRING, str);
    return str;
}

void *moduleApiLoadDataTypeFromString(const robj *str, const moduleType *mt) {
    if (mt == NULL) return NULL;
    rio payload;
    // Gives a plain text form even for a string stored as an integer. The rio reads straight from
    // its buffer, so the reference is held until loading and the unread-bytes check are done.
    robj *decoded = getDecodedObject((robj *)str);
    rioInitWithBuffer(&payload, (sds)decoded->ptr);
    KeldoModuleIO io;
    ioInit(&io, (moduleType *)mt, &payload, NULL, 2);
    // The string carries no version, so the load method is given 0, whatever version the type is
    // registered under.
    void *ret = mt->ksf_load(&io, 0);
    ioReleaseContext(&io);
    // Short or malformed input: the half-built value is not handed out. Nor
    // is one that ended before the string did: it is not what was saved.
    if (ret && (io.error || rioUnreadBytes(&payload) != 0)) {
        moduleTypeFreeValue((moduleType *)mt, ret);
        ret = NULL;
    }
    decrRefCount(decoded);
    return ret;
}

// Created on first use and shared by all later calls on the same io; ioReleaseContext frees it, so
// the module must not. It has no client, so a timer created from it runs in database 0.
KeldoModuleCtx *moduleApiGetContextFromIO(KeldoModuleIO *io) {
    if (io->ctx) return io->ctx;
    io->ctx = (KeldoModuleCtx *)zmalloc(sizeof(KeldoModuleCtx));
    moduleInitContext(io->ctx);
    io->ctx->module = io->type->module;
    io->ctx->client = NULL;
    return io->ctx;
}

const robj *moduleApiGetKeyNameFromIO(KeldoModuleIO *io) { return io->key; }

// ---------------------------------------------------------------------------
// AOF rewrite.

void moduleApiEmitAOF(KeldoModuleIO *io, const char *cmdname, const char *fmt, ...) {
    // The command name and the format are both checked before the first write, so a rejected call
    // leaves no part of a command in the file.
    if (io->error) return;
    struct keldoCommand *cmd = lookupCommandByCString(cmdname);
    if (!cmd) {
        serverLog(LL_WARNING,
                  "Fatal: AOF method for module data type '%s' tried to emit unknown command '%s'",
                  io->type->name, cmdname);
        io->error = 1;
        errno = EINVAL;
        return;
    }
    int argc = 0, flags = 0;
    va_list ap;
    va_start(ap, fmt);
    robj **argv = moduleCreateArgvFromUserFormat(cmdname, fmt, &argc, &flags, ap);
    va_end(ap);
    if (argv == NULL) {
        serverLog(
            LL_WARNING,
            "Fatal: AOF method for module data type '%s' tried to call KeldoModule_EmitAOF() with wrong "
            "format specifiers '%s'",
            io->type->name, fmt);
        io->error = 1;
        errno = EINVAL;
        return;
    }
    // An array header and then one bulk string per argument: with argc = 3 that is "*3" followed
    // by three bulk strings. These writers return 0 on failure, unlike the ksfSave calls, which
    // return -1.
    if (rioWriteBulkCount(io->rio, '*', argc) == 0) io->error = 1;
    // The loop runs to the end after a write error as well, because each argument must still be
    // released.
    for (int j = 0; j < argc; j++) {
        if (!io->error && rioWriteBulkObject(io->rio, argv[j]) == 0) io->error = 1;
        decrRefCount(argv[j]);
    }
    zfree(argv);
}

// The commands the type's rewrite method emits; 1, or 0 on a failure.
int moduleRewriteValue(rio *r, robj *key, robj *o) {
    moduleValue *mv = (moduleValue *)o->ptr;
    moduleType *mt = mv->type;
    // A type without a rewrite method emits nothing for the key, and that counts as success.
    if (mt->aof_rewrite == NULL) return 1;
    KeldoModuleIO io;
    ioInit(&io, mt, r, key, 0);
    mt->aof_rewrite(&io, key, mv->value);
    ioReleaseContext(&io);
    return io.error ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Logging.

static void moduleLogRaw(KeldoModule *module, const char *levelstr, const char *fmt, va_list ap) {
    int level;
    if (!strcasecmp(levelstr, "debug"))
        level = LL_DEBUG;
    else if (!strcasecmp(levelstr, "verbose"))
        level = LL_VERBOSE;
    else if (!strcasecmp(levelstr, "notice"))
        level = LL_NOTICE;
    else if (!strcasecmp(levelstr, "warning"))
        level = LL_WARNING;
    else
        level = LL_VERBOSE;
    // Tested before any formatting, so messages below the configured level cost little. An unknown
    // level name counts as verbose.
    if (level < server.verbosity) return;

    char msg[1024];
    int name_len = snprintf(msg, sizeof(msg), "<%s> ", module ? module->name : "module");
    // snprintf returns the length it wanted, not what it wrote. If the prefix did not fit, the
    // message starts at 0 and overwrites it; otherwise, for "<geo> ", it starts at 6 with 1018
    // bytes left. Longer text is cut off.
    if (name_len < 0 || (size_t)name_len >= sizeof(msg)) name_len = 0;
    vsnprintf(msg + name_len, sizeof(msg) - (size_t)name_len, fmt, ap);
    serverLogRaw(level, msg);
}

void moduleApiLog(KeldoModuleCtx *ctx, const char *levelstr, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    moduleLogRaw(ctx ? ctx->module : NULL, levelstr, fmt, ap);
    va_end(ap);
}

// Takes the module from the type, so a type method can log without first creating a context.
void moduleApiLogIOError(KeldoModuleIO *io, const char *levelstr, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    moduleLogRaw(io->type->module, levelstr, fmt, ap);
    va_end(ap);
}

void moduleApiLatencyAddSample(const char *event, long long latency) {
    // With a threshold of 100, a latency of 99 is dropped and one of 100 is recorded.
    if (latency >= server.latency_monitor_threshold) latencyAddSample(event, latency);
}
