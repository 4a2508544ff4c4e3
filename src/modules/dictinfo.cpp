// Module dictionaries (radix trees with binary keys), module sections of
// INFO, the server's INFO fields as a lookup table, random bytes, and
// functions that modules export to each other.

#include <cstring>

#include "foundation/rax.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "modules/moduleint.h"
#include "server/objects/object.h"
#include "server/process/info.h"

// ---------------------------------------------------------------------------
// Dictionaries.

KeldoModuleDict *moduleApiCreateDict(KeldoModuleCtx *ctx) {
    KeldoModuleDict *d = (KeldoModuleDict *)zmalloc(sizeof(*d));
    d->rax = raxNew();
    // Without a context the dictionary is not queued, and the caller must free it with
    // moduleApiFreeDict.
    if (ctx != NULL) moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_DICT, d);
    return d;
}

void moduleApiFreeDict(KeldoModuleCtx *ctx, KeldoModuleDict *d) {
    if (ctx != NULL) moduleAutoMemoryFreed(ctx, KELDOMODULE_AM_DICT, d);
    // Frees the tree and its keys but not what the stored pointers lead to; values remain the
    // module's to release.
    raxFree(d->rax);
    zfree(d);
}

uint64_t moduleApiDictSize(KeldoModuleDict *d) { return raxSize(d->rax); }

int moduleApiDictSetC(KeldoModuleDict *d, void *key, size_t keylen, void *ptr) {
    // Leaves an existing value alone and returns ERR, so ERR here normally means that the key was
    // already present.
    return raxTryInsert(d->rax, (unsigned char *)key, keylen, ptr, NULL) ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

int moduleApiDictReplaceC(KeldoModuleDict *d, void *key, size_t keylen, void *ptr) {
    // The value is stored in both cases. The result tells whether the key is new: OK for an added
    // key, ERR for one whose value was overwritten.
    return raxInsert(d->rax, (unsigned char *)key, keylen, ptr, NULL) ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

int moduleApiDictSet(KeldoModuleDict *d, KeldoModuleString *key, void *ptr) {
    // The key is the raw content of the string with its length, so keys may contain NUL bytes. The
    // string object itself is not kept by this code. It must be sds encoded, because sdslen reads
    // the header in front of ptr.
    return moduleApiDictSetC(d, key->ptr, sdslen((sds)key->ptr), ptr);
}

int moduleApiDictReplace(KeldoModuleDict *d, KeldoModuleString *key, void *ptr) {
    return moduleApiDictReplaceC(d, key->ptr, sdslen((sds)key->ptr), ptr);
}

void *moduleApiDictGetC(KeldoModuleDict *d, void *key, size_t keylen, int *nokey) {
    void *res = raxFind(d->rax, (unsigned char *)key, keylen);
    // A key may be stored with a NULL value, which the return value cannot tell from a missing
    // key; nokey can.
    if (nokey) *nokey = (res == raxNotFound);
    return res == raxNotFound ? NULL : res;
}

void *moduleApiDictGet(KeldoModuleDict *d, KeldoModuleString *key, int *nokey) {
    return moduleApiDictGetC(d, key->ptr, sdslen((sds)key->ptr), nokey);
}

int moduleApiDictDelC(KeldoModuleDict *d, void *key, size_t keylen, void *oldval) {
    // Although declared void *, oldval is the address of a pointer, which receives the removed
    // value so that the caller can release it. NULL is accepted if the value is not wanted.
    return raxRemove(d->rax, (unsigned char *)key, keylen, (void **)oldval) ? KELDOMODULE_OK
                                                                            : KELDOMODULE_ERR;
}

int moduleApiDictDel(KeldoModuleDict *d, KeldoModuleString *key, void *oldval) {
    return moduleApiDictDelC(d, key->ptr, sdslen((sds)key->ptr), oldval);
}

KeldoModuleDictIter *moduleApiDictIteratorStartC(KeldoModuleDict *d, const char *op, void *key,
                                                 size_t keylen) {
    KeldoModuleDictIter *di = (KeldoModuleDictIter *)zmalloc(sizeof(*di));
    di->dict = d;
    raxStart(&di->ri, d->rax);
    // The operator is one of rax's own, such as "^" for the first key, "$" for the last, or ">="
    // for the first key not below the given one. If no key fits, the iterator is at its end and
    // the first step returns NULL.
    raxSeek(&di->ri, op, (unsigned char *)key, keylen);
    return di;
}

KeldoModuleDictIter *moduleApiDictIteratorStart(KeldoModuleDict *d, const char *op, KeldoModuleString *key) {
    return moduleApiDictIteratorStartC(d, op, key->ptr, sdslen((sds)key->ptr));
}

void moduleApiDictIteratorStop(KeldoModuleDictIter *di) {
    // Releases what the rax iterator allocated for itself, such as a long key, before the wrapper
    // goes.
    raxStop(&di->ri);
    zfree(di);
}

int moduleApiDictIteratorReseekC(KeldoModuleDictIter *di, const char *op, void *key, size_t keylen) {
    // Moves the same iterator, which is also the way to go on after the dictionary was changed
    // during a walk. Returns 0 if the seek failed.
    return raxSeek(&di->ri, op, (unsigned char *)key, keylen);
}

int moduleApiDictIteratorReseek(KeldoModuleDictIter *di, const char *op, KeldoModuleString *key) {
    return moduleApiDictIteratorReseekC(di, op, key->ptr, sdslen((sds)key->ptr));
}

void *moduleApiDictNextC(KeldoModuleDictIter *di, size_t *keylen, void **dataptr) {
    // The first step after a seek yields the element the seek landed on; later steps move past it.
    if (!raxNext(&di->ri)) return NULL;
    if (keylen) *keylen = di->ri.key_len;
    if (dataptr) *dataptr = di->ri.data;
    // Points into the iterator's own buffer: it is overwritten by the next step, is not
    // NUL-terminated, and is gone after moduleApiDictIteratorStop.
    return di->ri.key;
}

void *moduleApiDictPrevC(KeldoModuleDictIter *di, size_t *keylen, void **dataptr) {
    // As with a forward step, the first call after a seek yields the element found by the seek
    // itself.
    if (!raxPrev(&di->ri)) return NULL;
    if (keylen) *keylen = di->ri.key_len;
    if (dataptr) *dataptr = di->ri.data;
    return di->ri.key;
}

KeldoModuleString *moduleApiDictNext(KeldoModuleCtx *ctx, KeldoModuleDictIter *di, void **dataptr) {
    size_t keylen;
    void *key = moduleApiDictNextC(di, &keylen, dataptr);
    if (key == NULL) return NULL;
    // Copies the key into a string object, so unlike the pointer from moduleApiDictNextC it stays
    // usable after the iterator moves.
    return moduleApiCreateString(ctx, (const char *)key, keylen);
}

KeldoModuleString *moduleApiDictPrev(KeldoModuleCtx *ctx, KeldoModuleDictIter *di, void **dataptr) {
    size_t keylen;
    void *key = moduleApiDictPrevC(di, &keylen, dataptr);
    if (key == NULL) return NULL;
    return moduleApiCreateString(ctx, (const char *)key, keylen);
}

int moduleApiDictCompareC(KeldoModuleDictIter *di, const char *op, void *key, size_t keylen) {
    // At the end there is no current key to compare, and the answer is ERR just as for a
    // comparison that is false.
    if (raxEOF(&di->ri)) return KELDOMODULE_ERR;
    // The iterator's current key is the left operand: with op ">" the result is OK if the current
    // key is greater than the given one.
    return raxCompare(&di->ri, op, (unsigned char *)key, keylen) ? KELDOMODULE_OK : KELDOMODULE_ERR;
}

int moduleApiDictCompare(KeldoModuleDictIter *di, const char *op, KeldoModuleString *key) {
    return moduleApiDictCompareC(di, op, key->ptr, sdslen((sds)key->ptr));
}

// ---------------------------------------------------------------------------
// INFO sections of modules.

int moduleApiRegisterInfoFunc(KeldoModuleCtx *ctx, KeldoModuleInfoFunc cb) {
    ctx->module->info_cb = cb;
    return KELDOMODULE_OK;
}

int moduleApiInfoEndDictField(KeldoModuleInfoCtx *ctx) {
    if (!ctx->in_dict_field) return KELDOMODULE_ERR;
    // Removes the comma left by the last infoAddField, so "a=1,b=2," ends as "a=1,b=2". A dict
    // field without entries ends in ":" and loses nothing.
    if (ctx->info[sdslen(ctx->info) - 1] == ',') sdsIncrLen(ctx->info, -1);
    ctx->info = sdscat(ctx->info, "\r\n");
    ctx->in_dict_field = 0;
    return KELDOMODULE_OK;
}

int moduleApiInfoAddSection(KeldoModuleInfoCtx *ctx, const char *name) {
    sds full_name = sdsdup(ctx->module->name);
    // A missing or empty name gives a section called after the module alone: module "foo" yields
    // "foo", and with name "stats" it yields "foo_stats".
    if (name != NULL && strlen(name) > 0) full_name = sdscatfmt(full_name, "_%s", name);
    if (ctx->in_dict_field) moduleApiInfoEndDictField(ctx);
    // A request matches either the full section name or the module's name, so asking for "foo"
    // returns all of its sections and asking for "foo_stats" just one.
    if (ctx->requested_section && strcasecmp(ctx->requested_section, full_name) &&
        strcasecmp(ctx->requested_section, ctx->module->name)) {
        sdsfree(full_name);
        // Turns the later field calls for this section into ERR, so a callback may ignore the
        // result and still write nothing.
        ctx->in_section = 0;
        return KELDOMODULE_ERR;
    }
    // An empty line separates sections. It is left out before the very first, when the count is
    // still 0.
    if (ctx->sections++) ctx->info = sdscat(ctx->info, "\r\n");
    // Section names are sanitised like field names: a CR or LF would break
    // the line structure of INFO.
    char *tmp;
    const char *safe = getSafeInfoString(full_name, sdslen(full_name), &tmp);
    ctx->info = sdscatfmt(ctx->info, "# %s\r\n", safe);
    // tmp is set only if a changed copy had to be made; otherwise safe points at full_name, which
    // is why full_name is freed after its use.
    if (tmp) zfree(tmp);
    ctx->in_section = 1;
    sdsfree(full_name);
    return KELDOMODULE_OK;
}

// The module's name and the field name, each with "#", ":", CR and LF
// replaced, joined by "_".
static sds infoFieldName(KeldoModuleInfoCtx *ctx, const char *field) {
    char *tmpmodname, *tmpname;
    const char *modname = getSafeInfoString(ctx->module->name, sdslen(ctx->module->name), &tmpmodname);
    const char *name = getSafeInfoString(field, strlen(field), &tmpname);
    sds s = sdscatfmt(sdsempty(), "%s_%s", modname, name);
    if (tmpmodname) zfree(tmpmodname);
    if (tmpname) zfree(tmpname);
    return s;
}

static sds infoSafeDictFieldName(const char *field) {
    char *tmp;
    const char *name = getSafeInfoString(field, strlen(field), &tmp);
    // Copied to a new sds in either case, so the caller has one rule for freeing. The module's
    // name is not added, as the line already starts with it.
    sds s = sdsnew(name);
    if (tmp) zfree(tmp);
    return s;
}

int moduleApiInfoBeginDictField(KeldoModuleInfoCtx *ctx, const char *name) {
    // Outside an accepted section nothing may be written, or the field would end up under the
    // heading before it.
    if (!ctx->in_section) return KELDOMODULE_ERR;
    if (ctx->in_dict_field) moduleApiInfoEndDictField(ctx);
    sds full = infoFieldName(ctx, name);
    // The line stays open after the colon; infoAddField then appends pairs to it until
    // moduleApiInfoEndDictField closes it. For module "foo" and name "db" the line starts with
    // "foo_db:".
    ctx->info = sdscatfmt(ctx->info, "%S:", full);
    sdsfree(full);
    ctx->in_dict_field = 1;
    return KELDOMODULE_OK;
}

// Appends "field=value," inside a dict field, else the line
// "<module>_<field>:<value>". Field names are sanitised like the dict
// field names, so a module cannot break the line structure of INFO.
static int infoAddField(KeldoModuleInfoCtx *ctx, const char *field, const char *value, size_t len) {
    if (!ctx->in_section) return KELDOMODULE_ERR;
    if (ctx->in_dict_field) {
        sds name = infoSafeDictFieldName(field);
        ctx->info = sdscatfmt(ctx->info, "%S=", name);
        ctx->info = sdscatlen(ctx->info, value, len);
        // Written after every pair, since it is not known here whether another follows; the last
        // one is removed when the dict field ends.
        ctx->info = sdscatlen(ctx->info, ",", 1);
        sdsfree(name);
    } else {
        sds name = infoFieldName(ctx, field);
        ctx->info = sdscatfmt(ctx->info, "%S:", name);
        ctx->info = sdscatlen(ctx->info, value, len);
        ctx->info = sdscatlen(ctx->info, "\r\n", 2);
        sdsfree(name);
    }
    return KELDOMODULE_OK;
}

int moduleApiInfoAddFieldString(KeldoModuleInfoCtx *ctx, const char *field, KeldoModuleString *value) {
    size_t len;
    const char *p = moduleApiStringPtrLen(value, &len);
    return infoAddField(ctx, field, p, len);
}

int moduleApiInfoAddFieldCString(KeldoModuleInfoCtx *ctx, const char *field, const char *value) {
    return infoAddField(ctx, field, value, strlen(value));
}

int moduleApiInfoAddFieldDouble(KeldoModuleInfoCtx *ctx, const char *field, double value) {
    char buf[128];
    // 17 significant digits are enough to read back the same double, at the price of output such
    // as 0.10000000000000001 for 0.1.
    int len = snprintf(buf, sizeof(buf), "%.17g", value);
    return infoAddField(ctx, field, buf, (size_t)len);
}

int moduleApiInfoAddFieldLongLong(KeldoModuleInfoCtx *ctx, const char *field, long long value) {
    char buf[LONG_STR_SIZE];
    int len = ll2string(buf, sizeof(buf), value);
    return infoAddField(ctx, field, buf, (size_t)len);
}

int moduleApiInfoAddFieldULongLong(KeldoModuleInfoCtx *ctx, const char *field, unsigned long long value) {
    char buf[LONG_STR_SIZE];
    int len = ull2string(buf, sizeof(buf), value);
    return infoAddField(ctx, field, buf, (size_t)len);
}

sds modulesCollectInfo(sds info, const char *section, int for_crash_report, int sections) {
    // The modules table may not exist yet, in which case the text goes back unchanged.
    if (!modules) return info;
    dictIterator *di = dictGetIterator(modules);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        KeldoModule *module = (KeldoModule *)dictGetVal(de);
        if (!module->info_cb) continue;
        // The context starts with in_section and in_dict_field at 0, so a callback must open a
        // section before its fields are accepted. The section count is carried from module to
        // module for the separating empty lines.
        KeldoModuleInfoCtx info_ctx = {module, section, info, sections, 0, 0};
        module->info_cb(&info_ctx, for_crash_report);
        // Closes a dict field the callback left open, so that the next module's text starts on a
        // new line.
        if (info_ctx.in_dict_field) moduleApiInfoEndDictField(&info_ctx);
        // Must be taken back from the context: appending may have moved the sds, and the old
        // pointer would then be dangling.
        info = info_ctx.info;
        sections = info_ctx.sections;
    }
    dictReleaseIterator(di);
    return info;
}

// ---------------------------------------------------------------------------
// The server's INFO as a lookup table.

KeldoModuleServerInfoData *moduleApiGetServerInfo(KeldoModuleCtx *ctx, const char *section) {
    KeldoModuleServerInfoData *d = (KeldoModuleServerInfoData *)zmalloc(sizeof(*d));
    d->rax = raxNew();
    if (ctx != NULL) moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_INFO, d);
    sds info = genKeldoInfoString(section);
    int totlines;
    sds *lines = sdssplitlen(info, (ssize_t)sdslen(info), "\r\n", 2, &totlines);
    for (int i = 0; i < totlines; i++) {
        sds line = lines[i];
        if (line[0] == '#') continue;
        char *sep = strchr(line, ':');
        // Empty lines have no colon and are dropped here.
        if (!sep) continue;
        unsigned char *key = (unsigned char *)line;
        size_t keylen = (size_t)(sep - line);
        // Splits at the first colon, so later ones belong to the value. For "used_memory:1024" the
        // key has 11 bytes and the value 16 - (11 + 1) = 4.
        sds val = sdsnewlen(sep + 1, sdslen(line) - (keylen + 1));
        // On a repeated field name the first value stays, and the new copy, which the tree did not
        // take, is freed.
        if (!raxTryInsert(d->rax, key, keylen, val, NULL)) sdsfree(val);
    }
    sdsfree(info);
    sdsfreesplitres(lines, totlines);
    return d;
}

void moduleApiFreeServerInfo(KeldoModuleCtx *ctx, KeldoModuleServerInfoData *data) {
    if (ctx != NULL) moduleAutoMemoryFreed(ctx, KELDOMODULE_AM_INFO, data);
    raxIterator ri;
    raxStart(&ri, data->rax);
    while (1) {
        // Seeks the first key again in every round, because removing a key changes the tree under
        // the iterator. The loop ends once the tree is empty.
        raxSeek(&ri, "^", NULL, 0);
        if (!raxNext(&ri)) break;
        raxRemove(data->rax, ri.key, ri.key_len, NULL);
        // The value was copied into the iterator by raxNext, so it can still be reached after its
        // key was removed.
        sdsfree((sds)ri.data);
    }
    raxStop(&ri);
    raxFree(data->rax);
    zfree(data);
}

const char *moduleApiServerInfoGetFieldC(KeldoModuleServerInfoData *data, const char *field) {
    void *val = raxFind(data->rax, (unsigned char *)field, strlen(field));
    // rax marks a miss with a special pointer that is not NULL, so it has to be translated for the
    // caller.
    if (val == raxNotFound) return NULL;
    // The table still owns this string; it must not be freed and is valid until
    // moduleApiFreeServerInfo.
    return (const char *)val;
}

KeldoModuleString *moduleApiServerInfoGetField(KeldoModuleCtx *ctx, KeldoModuleServerInfoData *data,
                                               const char *field) {
    const char *val = moduleApiServerInfoGetFieldC(data, field);
    if (val == NULL) return NULL;
    // A copy of its own, so the result can outlive the table, unlike the pointer from
    // moduleApiServerInfoGetFieldC.
    robj *o = createObject(OBJ_STRING, sdsnew(val));
    if (ctx) moduleAutoMemoryAdd(ctx, KELDOMODULE_AM_STRING, o);
    return o;
}

long long moduleApiServerInfoGetFieldSigned(KeldoModuleServerInfoData *data, const char *field,
                                            int *out_err) {
    long long ll;
    const char *val = moduleApiServerInfoGetFieldC(data, field);
    // The whole value must be a number: "12" is read, "1.5M" is an error. A missing field and an
    // unreadable one look the same to the caller.
    if (val == NULL || !string2ll(val, strlen(val), &ll)) {
        if (out_err) *out_err = 1;
        return 0;
    }
    // Written on success as well, so the caller can tell a real 0 from a failure without setting
    // the flag beforehand.
    if (out_err) *out_err = 0;
    return ll;
}

unsigned long long moduleApiServerInfoGetFieldUnsigned(KeldoModuleServerInfoData *data, const char *field,
                                                       int *out_err) {
    unsigned long long ll;
    const char *val = moduleApiServerInfoGetFieldC(data, field);
    // The string is passed without a length here, which works because the stored value is a
    // NUL-terminated sds.
    if (val == NULL || !string2ull(val, &ll)) {
        if (out_err) *out_err = 1;
        return 0;
    }
    if (out_err) *out_err = 0;
    return ll;
}

double moduleApiServerInfoGetFieldDouble(KeldoModuleServerInfoData *data, const char *field, int *out_err) {
    double dbl;
    const char *val = moduleApiServerInfoGetFieldC(data, field);
    if (val == NULL || !string2d(val, strlen(val), &dbl)) {
        if (out_err) *out_err = 1;
        return 0;
    }
    if (out_err) *out_err = 0;
    return dbl;
}

// ---------------------------------------------------------------------------
// Random bytes.

void moduleApiGetRandomBytes(unsigned char *dst, size_t len) { getRandomBytes(dst, len); }
void moduleApiGetRandomHexChars(char *dst, size_t len) { getRandomHexChars(dst, len); }

// ---------------------------------------------------------------------------
// Shared APIs.

int moduleApiExportSharedAPI(KeldoModuleCtx *ctx, const char *apiname, void *func) {
    KeldoModuleSharedAPI *sapi = (KeldoModuleSharedAPI *)zmalloc(sizeof(*sapi));
    sapi->module = ctx->module;
    sapi->func = func;
    // A name can be exported once: a second export, even by the same module, is refused and leaves
    // the first in place.
    if (dictAdd(moduleSharedAPI, (void *)apiname, sapi) != DICT_OK) {
        zfree(sapi);
        return KELDOMODULE_ERR;
    }
    return KELDOMODULE_OK;
}

void *moduleApiGetSharedAPI(KeldoModuleCtx *ctx, const char *apiname) {
    dictEntry *de = dictFind(moduleSharedAPI, apiname);
    // The exporting module may not be loaded yet, so a caller should be ready for NULL and may try
    // again later.
    if (de == NULL) return NULL;
    KeldoModuleSharedAPI *sapi = (KeldoModuleSharedAPI *)dictGetVal(de);
    // Records the dependency in both directions, once per pair of modules however many functions
    // are fetched. moduleUnregisterUsedAPI relies on both lists to undo it.
    if (listSearchKey(sapi->module->usedby, ctx->module) == NULL) {
        listAddNodeTail(sapi->module->usedby, ctx->module);
        listAddNodeTail(ctx->module->using_, sapi->module);
    }
    return sapi->func;
}

int moduleUnregisterSharedAPI(KeldoModule *module) {
    int count = 0;
    dictIterator *di = dictGetSafeIterator(moduleSharedAPI);
    dictEntry *de;
    while ((de = dictNext(di)) != NULL) {
        const char *apiname = (const char *)dictGetKey(de);
        // Fetched before the deletion, as the entry that leads to it is gone afterwards.
        KeldoModuleSharedAPI *sapi = (KeldoModuleSharedAPI *)dictGetVal(de);
        if (sapi->module == module) {
            dictDelete(moduleSharedAPI, apiname);
            zfree(sapi);
            count++;
        }
    }
    dictReleaseIterator(di);
    // The number of names removed. Function pointers that other modules fetched earlier are not
    // touched by this.
    return count;
}

int moduleUnregisterUsedAPI(KeldoModule *module) {
    listIter li;
    listNode *ln;
    int count = 0;
    listRewind(module->using_, &li);
    while ((ln = listNext(&li))) {
        KeldoModule *used = (KeldoModule *)ln->value;
        listNode *found = listSearchKey(used->usedby, module);
        if (found) {
            // Takes the module off the users of each module it depends on. Its own using_ list is
            // walked but left as it is.
            listDelNode(used->usedby, found);
            count++;
        }
    }
    return count;
}
