// Rewriting the process title in place.
//
// Linux offers no call that changes what ps shows for a running process
// other than writing into the memory that held argv[] (and the environment
// strings right after it). spt_init moves everything that lives there to
// fresh copies so the whole area can be overwritten with a title.

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "foundation/sds.h"
#include "server/process/proctitle.h"
#include "server/process/server.h"

extern char **environ;

#define SPT_MAXTITLE 255

static struct {
    const char *arg0; // copy of the original argv[0]
    char *base, *end; // the writable area
    char *nul;        // end of the original argv[0]
    bool reset;       // whether the whole area was cleared once
} SPT;

static int spt_copyenv(char *oldenv[]) {
    if (environ != oldenv) return 0;

    int envc = 0;
    while (oldenv[envc]) envc++;
    char **envcopy = (char **)malloc((envc + 1) * sizeof(char *));
    if (!envcopy) return ENOMEM;
    memcpy(envcopy, oldenv, (envc + 1) * sizeof(char *));

    // Start from an empty environment and add every entry back, so that the
    // strings are copied out of the title area.
    static char *empty_env[] = {NULL};
    environ = empty_env;
    for (int i = 0; envcopy[i]; i++) {
        char *eq = strchr(envcopy[i], '=');
        if (!eq) continue;
        *eq = '\0';
        int error = setenv(envcopy[i], eq + 1, 1) ? errno : 0;
        *eq = '=';
        if (error) {
            environ = oldenv;
            free(envcopy);
            return error;
        }
    }
    free(envcopy);
    return 0;
}

static int spt_copyargs(int argc, char *argv[]) {
    for (int i = 1; i < argc || (i >= argc && argv[i]); i++) {
        if (!argv[i]) continue;
        char *tmp = strdup(argv[i]);
        if (!tmp) return errno;
        argv[i] = tmp;
    }
    return 0;
}

void spt_init(int argc, char *argv[]) {
    char **envp = environ;
    char *base = argv[0];
    if (!base) return;

    char *nul = &base[strlen(base)];
    char *end = nul + 1;

    // The area grows over every string that starts exactly where the
    // previous one ended: the arguments, then the environment.
    for (int i = 0; i < argc || (i >= argc && argv[i]); i++) {
        if (argv[i] && argv[i] == end) end = argv[i] + strlen(argv[i]) + 1;
    }
    for (int i = 0; envp[i]; i++) {
        if (envp[i] == end) end = envp[i] + strlen(envp[i]) + 1;
    }

    char *tmp = strdup(argv[0]);
    if (!tmp) return;
    SPT.arg0 = tmp;

    tmp = strdup(program_invocation_name);
    if (!tmp) return;
    program_invocation_name = tmp;
    tmp = strdup(program_invocation_short_name);
    if (!tmp) return;
    program_invocation_short_name = tmp;

    if (spt_copyenv(envp) != 0) return;
    if (spt_copyargs(argc, argv) != 0) return;

    SPT.nul = nul;
    SPT.base = base;
    SPT.end = end;
}

void setproctitle(const char *fmt, ...) {
    char buf[SPT_MAXTITLE + 1];
    int len;

    if (!SPT.base) return;

    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        len = vsnprintf(buf, sizeof(buf), fmt, ap);
        va_end(ap);
    } else {
        len = snprintf(buf, sizeof(buf), "%s", SPT.arg0);
    }
    if (len <= 0) return;

    size_t area = (size_t)(SPT.end - SPT.base);
    size_t limit = area < sizeof(buf) ? area : sizeof(buf);
    if (!SPT.reset) {
        memset(SPT.base, 0, area);
        SPT.reset = true;
    } else {
        memset(SPT.base, 0, limit);
    }

    size_t copy = (size_t)len;
    if (copy > limit - 1) copy = limit - 1;
    memcpy(SPT.base, buf, copy);
    char *nul = &SPT.base[copy];

    if (nul < SPT.nul) {
        *SPT.nul = '.';
    } else if (nul == SPT.nul && &nul[1] < SPT.end) {
        *nul = ' ';
        *++nul = '\0';
    }
}

// Values of the template variables.
static sds procTitleGetVariable(const sds varname, void *arg) {
    if (!strcmp(varname, "title")) {
        return sdsnew((const char *)arg);
    } else if (!strcmp(varname, "listen-addr")) {
        if (server.port || server.tls_port)
            return sdscatprintf(sdsempty(), "%s:%u", server.bindaddr_count ? server.bindaddr[0] : "*",
                                server.port ? server.port : server.tls_port);
        else
            return sdscatprintf(sdsempty(), "unixsocket:%s", server.unixsocket ? server.unixsocket : "");
    } else if (!strcmp(varname, "server-mode")) {
        if (server.cluster_enabled) return sdsnew("[cluster]");
        if (server.sentinel_mode) return sdsnew("[sentinel]");
        return sdsempty();
    } else if (!strcmp(varname, "config-file")) {
        return sdsnew(server.configfile ? server.configfile : "-");
    } else if (!strcmp(varname, "port")) {
        return sdscatprintf(sdsempty(), "%u", server.port);
    } else if (!strcmp(varname, "tls-port")) {
        return sdscatprintf(sdsempty(), "%u", server.tls_port);
    } else if (!strcmp(varname, "unixsocket")) {
        return sdsnew(server.unixsocket ? server.unixsocket : "");
    }
    return NULL;
}

static sds expandProcTitleTemplate(const char *tmpl, const char *title) {
    sds res = sdstemplate(tmpl, procTitleGetVariable, (void *)title);
    if (!res) return NULL;
    return sdstrim(res, " ");
}

int validateProcTitleTemplate(const char *tmpl) {
    int ok = 1;
    sds res = expandProcTitleTemplate(tmpl, "");
    if (!res) return 0;
    if (sdslen(res) == 0) ok = 0;
    sdsfree(res);
    return ok;
}

int keldoSetProcTitle(const char *title) {
    if (!title) title = server.exec_argv ? server.exec_argv[0] : "";
    sds proc_title = expandProcTitleTemplate(server.proc_title_template, title);
    if (!proc_title) return C_ERR;
    setproctitle("%s", proc_title);
    sdsfree(proc_title);
    return C_OK;
}
