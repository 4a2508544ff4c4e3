// The loading state of a dataset load.

#include "persistence/loading.h"

#include <ctime>
#include <sys/stat.h>

#include "foundation/zmalloc.h"
#include "modules/module.h"
#include "persistence/ksf.h"
#include "server/net/blocked.h"
#include "server/process/cron.h"
#include "server/process/server.h"

// Keeps the server-wide record of a running dataset load and tells modules when one begins and
// ends. A load is bracketed by startLoading or startLoadingFile and stopLoading, with
// loadingProgress called in between. Start and stop must pair up, because stopLoading leaves the
// blocking-operation state that the start entered. The loading flag changes before the module
// event fires, so handlers see the new state.
void startLoading(size_t total_bytes, int ksfflags) {
    server.loading = 1;
    server.loading_start_time = time(NULL);
    server.loading_loaded_bytes = 0;
    server.loading_ksf_used_mem = 0;
    server.loading_total_bytes = (off_t)total_bytes;
    blockingOperationStarts();

    int subevent;
    if (ksfflags & KSF_FLAGS_AOF_PREAMBLE)
        subevent = KELDOMODULE_SUBEVENT_LOADING_AOF_START;
    else if (ksfflags & KSF_FLAGS_REPLICATION)
        subevent = KELDOMODULE_SUBEVENT_LOADING_REPL_START;
    else
        subevent = KELDOMODULE_SUBEVENT_LOADING_KSF_START;
    moduleFireServerEvent(KELDOMODULE_EVENT_LOADING, subevent, NULL);
}

void startLoadingFile(FILE *fp, char *filename, int ksfflags) {
    struct stat sb;
    if (fstat(fileno(fp), &sb) == -1) sb.st_size = 0;
    // Only the pointer is kept, so filename must stay valid until stopLoading clears it.
    ksfFileBeingLoaded = filename;
    startLoading((size_t)sb.st_size, ksfflags);
}

void loadingProgress(off_t pos) {
    server.loading_loaded_bytes = pos;
    size_t used = zmalloc_used_memory();
    if (server.stat_peak_memory < used) server.stat_peak_memory = used;
}

void stopLoading(int success) {
    server.loading = 0;
    blockingOperationEnds();
    // Our master's commands waited while the data was loaded.
    if (server.master) queueClientForReprocessing(server.master);
    ksfFileBeingLoaded = NULL;
    moduleFireServerEvent(KELDOMODULE_EVENT_LOADING,
                          success ? KELDOMODULE_SUBEVENT_LOADING_ENDED : KELDOMODULE_SUBEVENT_LOADING_FAILED,
                          NULL);
}
