// The log writer, the signal-safe writer and the failure routines.
//
// Every diagnostic of the process goes through serverLogRaw: one line per
// call, written to standard output or to the log file (opened for appending
// for that one line), and copied to syslog when enabled. The failure
// routines write their report between two banners and end the process.

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "foundation/clocks/localtime.h"
#include "foundation/util.h"
#include "server/process/crashreport.h"
#include "server/net/listeners.h"
#include "server/process/server.h"

static const int syslogLevelMap[] = {LOG_DEBUG, LOG_INFO, LOG_NOTICE, LOG_WARNING};

// Where log lines go: the log file, or standard output when the option is
// empty. Before the defaults are set (programs that use the server's
// routines without starting a server) the destination is standard error.
static int logToStdStream(void) { return server.logfile == NULL || server.logfile[0] == '\0'; }
static FILE *logStdStream(void) { return server.logfile == NULL ? stderr : stdout; }
static int logStdFd(void) { return server.logfile == NULL ? STDERR_FILENO : STDOUT_FILENO; }

// Role letter of a log line.
static char logRoleChar(void) {
    if (server.sentinel_mode) return 'X';
    if (server.pid != 0 && getpid() != server.pid) return 'C';
    return server.masterhost ? 'S' : 'M';
}

void serverLogRaw(int level, const char *msg) {
    const char *marks = ".-*#";
    int rawmode = (level & LL_RAW);
    level &= 0xff;
    if (level < server.verbosity) return;

    int log_to_stdout = logToStdStream();
    FILE *fp = log_to_stdout ? logStdStream() : fopen(server.logfile, "a");
    if (!fp) return;

    if (rawmode) {
        fprintf(fp, "%s", msg);
    } else {
        char buf[64];
        struct timeval tv;
        struct tm tm;
        gettimeofday(&tv, NULL);
        nolocks_localtime(&tm, tv.tv_sec, server.timezone, server.daylight_active);
        int off = (int)strftime(buf, sizeof(buf), "%d %b %Y %H:%M:%S.", &tm);
        snprintf(buf + off, sizeof(buf) - off, "%03d", (int)tv.tv_usec / 1000);
        fprintf(fp, "%d:%c %s %c %s\n", (int)getpid(), logRoleChar(), buf, marks[level], msg);
    }
    fflush(fp);
    if (!log_to_stdout) fclose(fp);
    if (server.syslog_enabled) syslog(syslogLevelMap[level], "%s", msg);
}

void _serverLog(int level, const char *fmt, ...) {
    if ((level & 0xff) < server.verbosity) return;
    char msg[LOG_MAX_LEN];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    serverLogRaw(level, msg);
}

// Only open, write and close: safe inside a signal handler.
void serverLogFromHandler(int level, const char *msg) {
    int log_to_stdout = logToStdStream();
    if ((level & 0xff) < server.verbosity || (log_to_stdout && server.daemonize)) return;
    int fd = log_to_stdout ? logStdFd() : open(server.logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
    if (fd == -1) return;
    char buf[64];
    ll2string(buf, sizeof(buf), getpid());
    if (write(fd, buf, strlen(buf)) == -1) goto err;
    if (write(fd, ":signal-handler (", 17) == -1) goto err;
    ll2string(buf, sizeof(buf), time(NULL));
    if (write(fd, buf, strlen(buf)) == -1) goto err;
    if (write(fd, ") ", 2) == -1) goto err;
    if (write(fd, msg, strlen(msg)) == -1) goto err;
    if (write(fd, "\n", 1) == -1) goto err;
err:
    if (!log_to_stdout) close(fd);
}

void serverLogHexDump(int level, const char *descr, void *value, size_t len) {
    char buf[65];
    const unsigned char *v = (const unsigned char *)value;
    const char *charset = "0123456789abcdef";

    serverLog(level, "%s (hexdump of %zu bytes):", descr, len);
    while (len) {
        char *b = buf;
        for (int j = 0; j < 32 && len; j++, len--) {
            b[0] = charset[(*v) >> 4];
            b[1] = charset[(*v) & 0xf];
            b[2] = '\0';
            b += 2;
            v++;
        }
        serverLogRaw(level | LL_RAW, buf);
    }
    serverLogRaw(level | LL_RAW, "\n");
}

int openDirectLogFiledes(void) {
    return logToStdStream() ? logStdFd() : open(server.logfile, O_APPEND | O_CREAT | O_WRONLY, 0644);
}

void closeDirectLogFiledes(int fd) {
    if (!logToStdStream()) close(fd);
}

// ---------------------------------------------------------------------------
// Bug report banners and failure routines.

static pthread_mutex_t bug_report_start_mutex = PTHREAD_MUTEX_INITIALIZER;
static int bug_report_start = 0;

void bugReportStart(void) {
    pthread_mutex_lock(&bug_report_start_mutex);
    if (bug_report_start == 0) {
        serverLogRaw(LL_WARNING | LL_RAW,
                     "\n\n=== KELDO BUG REPORT START: Cut & paste starting from here ===\n");
        bug_report_start = 1;
    }
    pthread_mutex_unlock(&bug_report_start_mutex);
}

void bugReportEnd(int killViaSignal, int sig) {
    serverLogRaw(LL_WARNING | LL_RAW,
                 "\n=== KELDO BUG REPORT END. Make sure to include from START to END. ===\n\n"
                 "       Please report the crash by opening an issue on the Keldo issue tracker,\n"
                 "       including the whole report above and how the server was started.\n\n"
                 "  If a Keldo module was involved, please open in the module's repo instead.\n\n"
                 "  Suspect RAM error? Use keldo-server --test-memory to verify it.\n\n"
                 "  Some other issues could be detected by keldo-server --check-system\n");

    if (server.daemonize && server.supervised == 0 && server.pidfile) unlink(server.pidfile);

    if (!killViaSignal) {
        if (server.use_exit_on_panic) exit(1);
        abort();
    }

    struct sigaction act;
    sigemptyset(&act.sa_mask);
    act.sa_flags = SA_NODEFER | SA_ONSTACK | SA_RESETHAND;
    act.sa_handler = SIG_DFL;
    sigaction(sig, &act, NULL);
    kill(getpid(), sig);
    // The signal sent to the process may be taken by another thread, which
    // then ends the process while this one goes on: exiting here would race
    // with it and could end the process with status 1 instead of the
    // signal. Sending it to this thread too makes this thread carry out the
    // default action itself.
    raise(sig);
    // Should the default action return anyway, do not fall back into the
    // faulting code.
    _exit(1);
}

extern "C" void _serverAssert(const char *estr, const char *file, int line) {
    bugReportStart();
    serverLog(LL_WARNING, "=== ASSERTION FAILED ===");
    serverLog(LL_WARNING, "==> %s:%d '%s' is not true", file, line, estr);
    if (server.crashlog_enabled) {
        logStackTrace(NULL, 1);
        printCrashReport();
    }
    removeSigSegvHandlers();
    bugReportEnd(0, 0);
}

extern "C" void _serverPanic(const char *file, int line, const char *msg, ...) {
    char fmtmsg[256];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(fmtmsg, sizeof(fmtmsg), msg, ap);
    va_end(ap);

    bugReportStart();
    serverLog(LL_WARNING, "------------------------------------------------");
    serverLog(LL_WARNING, "!!! Software Failure. Press left mouse button to continue");
    serverLog(LL_WARNING, "Guru Meditation: %s #%s:%d", fmtmsg, file, line);
    if (server.crashlog_enabled) {
        logStackTrace(NULL, 1);
        printCrashReport();
    }
    removeSigSegvHandlers();
    bugReportEnd(0, 0);
}

extern "C" void _serverAssertWithInfo(const client *c, const keldoObject *o, const char *estr,
                                      const char *file, int line) {
    if (c) {
        bugReportStart();
        serverLog(LL_WARNING, "=== ASSERTION FAILED CLIENT CONTEXT ===");
        logClientContext(c);
    }
    if (o) {
        bugReportStart();
        serverLog(LL_WARNING, "=== ASSERTION FAILED OBJECT CONTEXT ===");
        logObjectContext(o);
    }
    _serverAssert(estr, file, line);
}
