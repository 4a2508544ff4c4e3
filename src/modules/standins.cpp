// Stand-ins for the parts of the module system not built yet: the server
// core's entry points into them, and the API functions they own. Each API
// stand-in logs once that it is not available and returns the function's
// error value (KELDOMODULE_ERR, NULL, 0 or -1), so a module that looks it up
// gets a defined answer. Each is replaced by its component when it lands.

#include <unistd.h>

#include "modules/module.h"
#include "modules/moduleint.h"

// ---------------------------------------------------------------------------
// API functions.

static void standInUsed(const char *name, int *logged) {
    if (*logged) return;
    *logged = 1;
    serverLog(LL_WARNING, "Module API %s is not available yet", name);
}

#define STANDIN(ret, name, params, value)                                                                    \
    ret moduleApi##name params {                                                                             \
        static int logged = 0;                                                                               \
        standInUsed("KeldoModule_" #name, &logged);                                                          \
        return value;                                                                                        \
    }
#define STANDIN_VOID(name, params)                                                                           \
    void moduleApi##name params {                                                                            \
        static int logged = 0;                                                                               \
        standInUsed("KeldoModule_" #name, &logged);                                                          \
    }

typedef KeldoModuleString KMS;
typedef KeldoModuleKey KMK;
typedef KeldoModuleCtx KMC;
typedef KeldoModuleStreamID KSID;
typedef KeldoModuleCallReply KCR;
typedef KeldoModuleIO KIO;
typedef KeldoModuleBlockedClient KBC;
typedef KeldoModuleDefragCtx KDC;

// A failed module assertion ends the server like one of its own.
void moduleApi_Assert(const char *estr, const char *file, int line) { _serverAssert(estr, file, line); }

// Element scans (they read the value of a key handle).
STANDIN(int, ScanKey, (KMK * key, KeldoModuleScanCursor *cursor, KeldoModuleScanKeyCB fn, void *privdata), 0)
