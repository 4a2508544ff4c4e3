// The API registry: every function of KELDOMODULE_API_LIST under its public
// name "KeldoModule_" + name. Modules reach the server only through it; the
// server itself exports no symbol of these names.

#include <cstring>

#include "foundation/dict.h"
#include "modules/moduleint.h"

namespace {

uint64_t apiNameHash(const void *key) {
    return dictGenHashFunction((const unsigned char *)key, (int)strlen((const char *)key));
}

int apiNameCompare(void *privdata, const void *a, const void *b) {
    (void)privdata;
    return strcmp((const char *)a, (const char *)b) == 0;
}

} // namespace

// Constant C-string keys, compared case-sensitively; nothing is freed.
dictType moduleAPIDictType = {apiNameHash, NULL, NULL, apiNameCompare, NULL, NULL, NULL};

static dict *moduleapi = NULL;
dict *moduleSharedAPI = NULL;

int moduleRegisterApi(const char *funcname, void *funcptr) {
    return dictAdd(moduleapi, (void *)funcname, funcptr) == DICT_OK ? 0 : 1;
}

int moduleGetApi(const char *funcname, void **out) {
    dictEntry *he = dictFind(moduleapi, funcname);
    if (!he) return 1;
    *out = dictGetVal(he);
    return 0;
}

void moduleRegisterCoreAPI(void) {
    moduleapi = dictCreate(&moduleAPIDictType, NULL);
    moduleSharedAPI = dictCreate(&moduleAPIDictType, NULL);
    // The initialisation of `impl` checks the implementation's type against
    // the declared one: a mismatch does not compile.
#define KELDOMODULE_REGISTER(ret, name, params)                                                              \
    {                                                                                                        \
        ret(*impl) params = moduleApi##name;                                                                 \
        moduleRegisterApi("KeldoModule_" #name, (void *)impl);                                               \
    }
    KELDOMODULE_API_LIST(KELDOMODULE_REGISTER)
#undef KELDOMODULE_REGISTER
}

unsigned long moduleApiCount(void) { return moduleapi ? dictSize(moduleapi) : 0; }
