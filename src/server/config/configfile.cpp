// Reading the configuration text: the file, standard input and the
// command-line options, line by line, through the option table and the
// special directives.

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/adlist.h"
#include "foundation/dict.h"
#include "foundation/sds.h"
#include "foundation/util.h"
#include "sentinel/sentinel.h"
#include "server/config/config.h"
#include "server/acl/acl.h"
#include "server/net/networking.h"
#include "server/keyspace/notify.h"

// Includes may nest, but a file that includes itself must end in an error,
// not in unbounded recursion.
#define CONFIG_MAX_INCLUDE_DEPTH 16
// Raised around each nested loadServerConfig call and lowered afterwards. Sixteen levels of
// includes are accepted, and an include found in the sixteenth is refused. Errors end the process,
// so the count needs no repair on those paths.
static int config_include_depth = 0;

// The last replicaof (or slaveof) line read, from whichever file or text it
// came: the cluster-mode check after reading reports it.
static int slaveof_linenum = 0;
// An owned copy, since the lines array it came from is freed when its text has been read, while
// the check may happen in an outer call.
static sds slaveof_line = NULL;

// Prints the failing line and ends the process, so callers needn't release anything first. The
// line number counts within the text being read: inside an include it is the included text's own
// line.
[[noreturn]] static void configFatalError(int linenum, sds line, const char *err) {
    fprintf(stderr, "\n*** FATAL CONFIG FILE ERROR (Keldo %s) ***\n", KELDO_VERSION);
    fprintf(stderr, "Reading the configuration file, at line %d\n", linenum);
    fprintf(stderr, ">>> '%s'\n", line);
    fprintf(stderr, "%s\n", err);
    exit(1);
}

// Applies one text from top to bottom, each line taking effect as it is read. An error doesn't
// undo earlier lines; it ends the process. An include calls back into this function through
// loadServerConfig, so the locals belong to one text, while the server settings and the file's
// static variables are shared by all of them.
void loadServerConfigFromString(char *config) {
    const char *err = NULL;
    int linenum = 0, totlines, i;
    sds *lines;
    int save_loaded = 0;
    // Holds messages that are built with a value inside. err points into it until configFatalError
    // prints it.
    static char errbuf[1024];

    lines = sdssplitlen(config, strlen(config), "\n", 1, &totlines);

    for (i = 0; i < totlines; i++) {
        sds *argv;
        int argc;

        linenum = i + 1;
        // Trimming comes before the tests below, so an indented comment or a line of blanks is
        // skipped, and a trailing carriage return never becomes part of a value.
        lines[i] = sdstrim(lines[i], " \t\r\n");

        if (lines[i][0] == '#' || lines[i][0] == '\0') continue;

        argv = sdssplitargs(lines[i], &argc);
        // There is no argument array to free here, so this goes to loaderr and not to
        // loaderr_free.
        if (argv == NULL) {
            err = "Unbalanced quotes in configuration line";
            goto loaderr;
        }
        if (argc == 0) {
            sdsfreesplitres(argv, argc);
            continue;
        }
        sdstolower(argv[0]);

        // Options of the table first.
        {
            standardConfig *config = lookupConfig(argv[0]);
            if (config) {
                // A table option takes exactly one value, so a value with spaces has to be quoted
                // to count as one argument.
                if (argc != 2) {
                    err = "wrong number of arguments";
                    goto loaderr_free;
                }
                if (!config->interface.set(config->data, argv[1], 0, &err)) goto loaderr_free;
                sdsfreesplitres(argv, argc);
                continue;
            }
        }

        // The special directives.
        if (!strcasecmp(argv[0], "bind") && argc >= 2) {
            int j, addresses = argc - 1;
            if (addresses > CONFIG_BINDADDR_MAX) {
                err = "Too many bind addresses specified";
                goto loaderr_free;
            }
            // The old list is dropped before the new one is stored, so a second bind line replaces
            // the first instead of adding to it.
            for (j = 0; j < server.bindaddr_count; j++) zfree(server.bindaddr[j]);
            for (j = 0; j < addresses; j++) server.bindaddr[j] = zstrdup(argv[j + 1]);
            server.bindaddr_count = addresses;
        } else if (!strcasecmp(argv[0], "unixsocketperm") && argc == 2) {
            char *eptr;
            errno = 0;
            unsigned long perm = strtoul(argv[1], &eptr, 8);
            // The digits are octal, so 700 is stored as 448. Both 800, which has no octal digit to
            // start with, and 778, which stops at the 8, are refused, as is anything above 0777.
            if (errno || *eptr != '\0' || eptr == argv[1] || perm > 0777) {
                err = "Invalid socket file permissions";
                goto loaderr_free;
            }
            server.unixsocketperm = (unsigned int)perm;
        } else if (!strcasecmp(argv[0], "save")) {
            // The first save line of this text replaces the defaults.
            if (!save_loaded) {
                // The flag is local to this call, so the first save line in an included text
                // clears the points again, including those set by the text that included it.
                save_loaded = 1;
                resetServerSaveParams();
            }
            // The list of pairs CONFIG SET takes, over one or more
            // arguments joined by single spaces: save 3600 1 300 100,
            // save "3600 1", or --save "3600 1". save "" alone turns saving
            // off; an empty argument beside others is an empty part, and a
            // bare save names no pair: both are refused.
            sds joined = argc > 1 ? sdsjoinsds(argv + 1, argc - 1, " ", 1) : NULL;
            int count = 0;
            sds *points = joined ? splitConfigList(joined, sdslen(joined), &count) : NULL;
            sdsfree(joined);
            if (points == NULL || !saveParamsListIsValid(points, count)) {
                // loaderr_free releases only argv, so the split parts are released here. NULL
                // means there was nothing to split.
                if (points) sdsfreesplitres(points, count);
                err = "Invalid save parameters";
                goto loaderr_free;
            }
            // An empty list also clears points added by earlier save lines of this text. Otherwise
            // the points accumulate: "save 3600 1" followed by "save 300 100" leaves two.
            if (count == 0) resetServerSaveParams();
            appendServerSaveParamsList(points, count);
            sdsfreesplitres(points, count);
        } else if (!strcasecmp(argv[0], "dir") && argc == 2) {
            // The change is immediate, so a relative include or logfile on a later line is
            // resolved from the new directory.
            if (chdir(argv[1]) == -1) {
                serverLog(LL_WARNING, "Can't chdir to '%s': %s", argv[1], strerror(errno));
                exit(1);
            }
        } else if (!strcasecmp(argv[0], "logfile") && argc == 2) {
            zfree(server.logfile);
            server.logfile = zstrdup(argv[1]);
            if (server.logfile[0] != '\0') {
                // Opened for appending just to prove that the path can be written, then closed.
                // The file is created if it doesn't exist, and an empty name skips the test.
                FILE *logfp = fopen(server.logfile, "a");
                if (logfp == NULL) {
                    snprintf(errbuf, sizeof(errbuf), "Can't open the log file: %s", strerror(errno));
                    err = errbuf;
                    goto loaderr_free;
                }
                fclose(logfp);
            }
        } else if (!strcasecmp(argv[0], "include") && argc == 2) {
            if (config_include_depth >= CONFIG_MAX_INCLUDE_DEPTH) {
                snprintf(errbuf, sizeof(errbuf), "Too many nested includes (the limit is %d)",
                         CONFIG_MAX_INCLUDE_DEPTH);
                err = errbuf;
                goto loaderr_free;
            }
            config_include_depth++;
            // The included text is applied in full at this point, so a single-valued setting
            // further down in the including text overrides it.
            loadServerConfig(argv[1], 0, NULL);
            config_include_depth--;
        } else if ((!strcasecmp(argv[0], "slaveof") || !strcasecmp(argv[0], "replicaof")) && argc == 3) {
            slaveof_linenum = linenum;
            sdsfree(slaveof_line);
            slaveof_line = sdsdup(lines[i]);
            zfree(server.masterhost);
            // Cleared before the arguments are examined, so "no one" cancels a master named
            // earlier. It also keeps the freed pointer from being used.
            server.masterhost = NULL;
            if (!strcasecmp(argv[1], "no") && !strcasecmp(argv[2], "one")) {
                sdsfreesplitres(argv, argc);
                continue;
            }
            long long port;
            // The range is checked while the port is still a long long, so 70000 is refused
            // instead of being cut down by the cast.
            if (!parseWholeLongLong(argv[2], &port) || port < 0 || port > 65535) {
                err = "Invalid master port";
                goto loaderr_free;
            }
            server.masterhost = zstrdup(argv[1]);
            server.masterport = (int)port;
            server.repl_state = REPL_STATE_CONNECT;
        } else if (!strcasecmp(argv[0], "list-max-ziplist-entries") && argc == 2) {
            // Accepted and ignored: the list encoding is sized by list-max-ziplist-size.
        } else if (!strcasecmp(argv[0], "list-max-ziplist-value") && argc == 2) {
            // Accepted and ignored, as above.
        } else if (!strcasecmp(argv[0], "rename-command") && argc == 3) {
            // Looked up under the current name, so a command that was already renamed must be
            // given by its new name. If the table doesn't exist yet, the result is the same error
            // as for an unknown command.
            struct keldoCommand *cmd =
                server.commands ? (keldoCommand *)dictFetchValue(server.commands, argv[1]) : NULL;
            if (!cmd) {
                err = "No such command in rename-command";
                goto loaderr_free;
            }
            // Only the old name should go: cmd is added again below, so deleting the entry must
            // leave the command record alive.
            int retval = dictDelete(server.commands, argv[1]);
            serverAssert(retval == DICT_OK);
            server.commands_version++;
            // An empty new name removes the command without giving it another one.
            if (sdslen(argv[2]) != 0) {
                // The table keeps this key, while argv is freed at the end of the line, so it
                // needs its own copy. If the name is taken, the copy is still ours to free.
                sds copy = sdsdup(argv[2]);
                retval = dictAdd(server.commands, copy, cmd);
                if (retval != DICT_OK) {
                    sdsfree(copy);
                    err = "Target command name already exists";
                    goto loaderr_free;
                }
            }
        } else if (!strcasecmp(argv[0], "cluster-config-file") && argc == 2) {
            zfree(server.cluster_configfile);
            server.cluster_configfile = zstrdup(argv[1]);
        } else if (!strcasecmp(argv[0], "client-output-buffer-limit") && argc == 5) {
            int klass = getClientTypeByName(argv[1]);
            if (klass == -1 || klass == CLIENT_TYPE_MASTER) {
                err = "Unrecognized client limit class: the user specified an invalid one, or 'master' which "
                      "has "
                      "no buffer limits.";
                goto loaderr_free;
            }
            // Parsed straight into the live limits, with no copy as in CONFIG SET, because a
            // failure here ends the process.
            err = parseClientBufferLimits(argv[2], argv[3], argv[4], &server.client_obuf_limits[klass]);
            if (err) goto loaderr_free;
        } else if (!strcasecmp(argv[0], "oom-score-adj-values") && argc == 1 + CONFIG_OOM_COUNT) {
            if (updateOOMScoreAdjValues(&argv[1], &err, 0) == C_ERR) goto loaderr_free;
        } else if (!strcasecmp(argv[0], "notify-keyspace-events") && argc == 2) {
            int flags = keyspaceEventsStringToFlags(argv[1]);
            if (flags == -1) {
                err = "Invalid event class character. Use 'g$lshzxeA'.";
                goto loaderr_free;
            }
            server.notify_keyspace_events = flags;
        } else if (!strcasecmp(argv[0], "user") && argc >= 2) {
            // Queued for the access-control layer, which checks each rule.
            int argc_err = 0;
            // On failure argc_err is the index of the rule at fault, which the message then
            // quotes.
            if (ACLAppendUserForLoading(argv, argc, &argc_err) == C_ERR) {
                const char *errmsg = ACLSetUserStringError();
                snprintf(errbuf, sizeof(errbuf), "Error in user declaration '%s': %s", argv[argc_err],
                         errmsg);
                err = errbuf;
                goto loaderr_free;
            }
        } else if (!strcasecmp(argv[0], "loadmodule") && argc >= 2) {
            queueLoadModule(argv[1], &argv[2], argc - 2);
        } else if (!strcasecmp(argv[0], "sentinel")) {
            // Sentinel mode is chosen at start; a lone "sentinel" is ignored.
            if (argc != 1) {
                if (!server.sentinel_mode) {
                    err = "sentinel directive while not in sentinel mode";
                    goto loaderr_free;
                }
                queueSentinelConfig(argv + 1, argc - 1, linenum, lines[i]);
            }
        } else {
            err = "Bad directive or wrong number of arguments";
            goto loaderr_free;
        }
        sdsfreesplitres(argv, argc);
        continue;

    loaderr_free:
        // Frees the arguments and moves on to loaderr. It can be used only after the line has been
        // split.
        sdsfreesplitres(argv, argc);
        goto loaderr;
    }

    // Checks that need the whole configuration.
    if (server.cluster_enabled && server.masterhost) {
        configFatalError(slaveof_linenum, slaveof_line ? slaveof_line : (sds) "",
                         "replicaof directive not allowed in cluster mode");
    }
    // Clamped without an error, so a rate outside the limits becomes the nearest one allowed.
    if (server.config_hz < CONFIG_MIN_HZ) server.config_hz = CONFIG_MIN_HZ;
    if (server.config_hz > CONFIG_MAX_HZ) server.config_hz = CONFIG_MAX_HZ;

    sdsfreesplitres(lines, totlines);
    return;

loaderr:
    // The jump leaves i at the failing line, so lines[i] is the trimmed text that belongs to
    // linenum.
    configFatalError(linenum, lines[i], err);
}

// Joins the file, standard input and the options into one text, in that order, and applies it in a
// single pass. Since later lines win for single-valued settings, an option overrides the file.
// Each source may be absent, and an empty text still runs the final checks.
void loadServerConfig(char *filename, char config_from_stdin, char *options) {
    sds config = sdsempty();
    // The extra byte is for the terminator. A line longer than CONFIG_MAX_LINE arrives in pieces,
    // which sdscat puts back together.
    char buf[CONFIG_MAX_LINE + 1];
    FILE *fp;

    if (filename) {
        if ((fp = fopen(filename, "r")) == NULL) {
            serverLog(LL_WARNING, "Fatal error, can't open config file '%s': %s", filename, strerror(errno));
            exit(1);
        }
        while (fgets(buf, CONFIG_MAX_LINE + 1, fp) != NULL) config = sdscat(config, buf);
        fclose(fp);
    }
    if (config_from_stdin) {
        serverLog(LL_WARNING, "Reading config from stdin");
        fp = stdin;
        while (fgets(buf, CONFIG_MAX_LINE + 1, fp) != NULL) config = sdscat(config, buf);
    }
    if (options) {
        // Keeps the first option from being glued to a last line that has no newline.
        config = sdscat(config, "\n");
        config = sdscat(config, options);
    }
    loadServerConfigFromString(config);
    sdsfree(config);
}
