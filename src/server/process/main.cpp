// The program entry.

#include <malloc.h>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "cluster/cluster.h"
#include "diagnostics/debug.h"
#include "diagnostics/memtest.h"
#include "foundation/hashing/crc64.h"
#include "foundation/dict.h"
#include "foundation/mt19937-64.h"
#include "foundation/sds.h"
#include "foundation/util.h"
#include "modules/module.h"
#include "persistence/aof.h"
#include "persistence/ksf.h"
#include "scripting/scripting.h"
#include "sentinel/sentinel.h"
#include "server/config/config.h"
#include "server/process/bio.h"
#include "server/acl/acl.h"
#include "server/net/iothreads.h"
#include "server/process/proctitle.h"
#include "server/process/startup.h"

// The threads come last, once the modules and users are loaded; the memory
// in use at that point is the start-up memory that INFO reports.
static void initServerLast(void) {
    bioInit();
    if (!server.sentinel_mode) scriptingStartWatcher();
    initThreadedIO();
    server.initial_memory_usage = zmalloc_used_memory();
}

int main(int argc, char **argv) {
    struct timeval tv;
    int j;
    char config_from_stdin = 0;

    spt_init(argc, argv);
    setlocale(LC_COLLATE, "");
    tzset();
    zmalloc_set_oom_handler(keldoOutOfMemoryHandler);
    // Reply blocks of 16 KiB and more come and go with every large reply:
    // without these fixed thresholds the C library's heap gives its top back
    // to the system and takes it again (page faults) on every such round.
    // Blocks of 1 MiB and more are mapped on their own and return to the
    // system when freed.
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);

    gettimeofday(&tv, NULL);
    srand(time(NULL) ^ getpid() ^ tv.tv_usec);
    srandom(time(NULL) ^ getpid() ^ tv.tv_usec);
    init_genrand64(((long long)tv.tv_sec * 1000000 + tv.tv_usec) ^ getpid());
    crc64Init();

    mode_t old_umask = umask(0777);
    umask(old_umask);
    server.umask = (int)old_umask;

    uint8_t hashseed[16];
    getRandomBytes(hashseed, sizeof(hashseed));
    dictSetHashFunctionSeed(hashseed);

    server.sentinel_mode = strstr(argv[0], "keldo-sentinel") != NULL;
    for (j = 1; j < argc && !server.sentinel_mode; j++)
        if (!strcmp(argv[j], "--sentinel")) server.sentinel_mode = 1;

    initServerConfig();
    ACLInit();
    moduleInitModulesSystem();

    sds exec = getAbsolutePath(argv[0]);
    server.executable = exec ? zstrdup(exec) : zstrdup(argv[0]);
    sdsfree(exec);
    server.exec_argv = (char **)zmalloc(sizeof(char *) * (argc + 1));
    server.exec_argv[argc] = NULL;
    for (j = 0; j < argc; j++) server.exec_argv[j] = zstrdup(argv[j]);

    if (server.sentinel_mode) {
        initSentinelConfig();
        initSentinel();
    }

    if (strstr(argv[0], "keldo-check-ksf") != NULL)
        keldoCheckKsfMain(argc, argv, NULL);
    else if (strstr(argv[0], "keldo-check-aof") != NULL)
        keldoCheckAofMain(argc, argv);

    if (argc >= 2) {
        j = 1;
        sds options = sdsempty();

        if (strcmp(argv[1], "-v") == 0 || strcmp(argv[1], "--version") == 0) version();
        if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) usage();
        if (strcmp(argv[1], "--test-memory") == 0) {
            // A size that is not a whole number of megabytes from 1 up gets
            // the usage text rather than a test of nothing.
            size_t megabytes = argc == 3 ? memtestParseMegabytes(argv[2]) : 0;
            if (megabytes != 0) {
                memtest(megabytes, 50);
            } else {
                fprintf(stderr, "Please specify the amount of memory to test in megabytes.\n");
                fprintf(stderr, "Example: ./keldo-server --test-memory 4096\n\n");
                exit(1);
            }
        }

        // The first argument names the configuration file unless it is an option.
        if (argv[1][0] != '-') {
            sds path = getAbsolutePath(argv[1]);
            server.configfile = path ? zstrdup(path) : zstrdup(argv[1]);
            sdsfree(path);
            zfree(server.exec_argv[1]);
            server.exec_argv[1] = zstrdup(server.configfile);
            j = 2;
        }

        // Options become configuration lines: "--name" starts a line, every
        // other argument is a quoted value. A lone "-" first or last reads
        // standard input as well.
        while (j < argc) {
            if (argv[j][0] == '-' && argv[j][1] == '\0' && (j == 1 || j == argc - 1)) {
                config_from_stdin = 1;
            } else if (argv[j][0] == '-' && argv[j][1] == '-') {
                if (sdslen(options)) options = sdscat(options, "\n");
                options = sdscat(options, argv[j] + 2);
                options = sdscat(options, " ");
            } else {
                options = sdscatrepr(options, argv[j], strlen(argv[j]));
                options = sdscat(options, " ");
            }
            j++;
        }

        loadServerConfig(server.configfile, config_from_stdin, options);
        if (server.sentinel_mode) loadSentinelConfigFromQueue();
        sdsfree(options);
    }

    if (server.sentinel_mode) sentinelCheckConfigFile();

    server.supervised = keldoIsSupervised(server.supervised_mode);
    int background = server.daemonize && !server.supervised;
    if (background) daemonize();

    serverLog(LL_WARNING, "oO0OoO0OoO0Oo Keldo is starting oO0OoO0OoO0Oo");
    serverLog(LL_WARNING, "Keldo version=%s, bits=%d, commit=%s, modified=%d, pid=%d, just started",
              KELDO_VERSION, (sizeof(long) == 8) ? 64 : 32, keldoGitSHA1(), keldoGitDirtyFlag(),
              (int)getpid());
    if (argc == 1) {
        serverLog(
            LL_WARNING,
            "Warning: no config file specified, using the default config. In order to specify a config file "
            "use %s /path/to/keldo.conf",
            argv[0]);
    } else {
        serverLog(LL_WARNING, "Configuration loaded");
    }

    initServer();
    if (background || server.pidfile) createPidFile();
    if (server.set_proc_title) keldoSetProcTitle(NULL);
    keldoAsciiArt();

    if (!server.sentinel_mode) {
        serverLog(LL_WARNING, "Server initialized");
        moduleCreateReusedClient();
        moduleLoadFromQueue();
        ACLLoadUsersAtStartup();
        initServerLast();
        loadDataFromDisk();
        if (server.cluster_enabled && verifyClusterConfigWithData() == C_ERR) {
            serverLog(LL_WARNING,
                      "You can't have keys in a DB different than DB 0 when in Cluster mode. Exiting.");
            exit(1);
        }
        if (server.ipfd.count > 0 || server.tlsfd.count > 0)
            serverLog(LL_NOTICE, "Ready to accept connections");
        if (server.sofd != -1)
            serverLog(LL_NOTICE, "The server is now ready to accept connections at %s", server.unixsocket);
    } else {
        ACLLoadUsersAtStartup();
        initServerLast();
        sentinelIsRunning();
    }

    if (server.maxmemory > 0 && server.maxmemory < 1024 * 1024) {
        serverLog(
            LL_WARNING,
            "WARNING: You specified a maxmemory value that is less than 1MB (current value is %llu bytes). "
            "Are you sure this is what you really want?",
            server.maxmemory);
    }

    aeMain(server.el);
    aeDeleteEventLoop(server.el);
    return 0;
}
