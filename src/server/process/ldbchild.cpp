// The child of a forked debugging session: what it gives up right after the
// fork (see ldbchild.h).

#include "server/process/ldbchild.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cluster/cluster.h"
#include "foundation/io/ae.h"
#include "persistence/aof.h"
#include "persistence/childinfo.h"
#include "persistence/ksf.h"

static void closeInherited(int *fd) {
    if (*fd != -1) close(*fd);
    *fd = -1;
}

// The modules' wake-up pipe: a write from here would wake the server, a
// read would take the server's wake-ups. A pipe of the child's own takes
// the same descriptor numbers; without one the inherited ends are closed
// (the writers ignore a failed write).
static void replaceModuleWakeupPipe(void) {
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == -1) {
        closeInherited(&server.module_blocked_pipe[0]);
        closeInherited(&server.module_blocked_pipe[1]);
        return;
    }
    for (int j = 0; j < 2; j++) {
        if (server.module_blocked_pipe[j] == -1 || server.module_blocked_pipe[j] == fds[j]) {
            server.module_blocked_pipe[j] = fds[j];
        } else if (dup3(fds[j], server.module_blocked_pipe[j], O_CLOEXEC) == -1) {
            closeInherited(&server.module_blocked_pipe[j]);
            server.module_blocked_pipe[j] = fds[j];
        } else {
            close(fds[j]);
        }
    }
}

// A connected stream socket of the server's: a client's, a replica's, the
// master link, a cluster link, a cached MIGRATE connection.
static int isServerSocket(int fd, int own_fd, int skip_fd) {
    if (fd <= 2 || fd == own_fd || fd == skip_fd) return 0;
    struct stat sb;
    if (fstat(fd, &sb) == -1 || !S_ISSOCK(sb.st_mode)) return 0;
    int type = 0;
    socklen_t len = sizeof(type);
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM;
}

// The server's connections, but own_fd: a peer sees a connection end only
// once every process let go of it, so a connection the server closes while
// the session lives (CLIENT KILL, a dropped replica or link) must not stay
// open here. Each is replaced by /dev/null, not closed, so that its number
// is never reused for something else while the session's copy of the server
// still names it (writes to it go nowhere, reads find its end).
static void releaseServerSockets(int own_fd) {
    int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    auto release = [&](int fd) {
        if (null_fd == -1 || dup3(null_fd, fd, O_CLOEXEC) == -1) close(fd);
    };
    DIR *dir = opendir("/proc/self/fd");
    if (dir != NULL) {
        struct dirent *e;
        while ((e = readdir(dir)) != NULL) {
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            int fd = atoi(e->d_name);
            if (fd != null_fd && isServerSocket(fd, own_fd, dirfd(dir))) release(fd);
        }
        closedir(dir);
    } else {
        // Every descriptor of the server is below its event loop's size.
        for (int fd = 3; fd < aeGetSetSize(server.el); fd++)
            if (fd != null_fd && isServerSocket(fd, own_fd, -1)) release(fd);
    }
    if (null_fd != -1) close(null_fd);
}

void ldbChildDetach(int own_fd) {
    // First: every registration the child changed in the shared instance
    // would change the server's (a connection it closes would go deaf in
    // the server; a write handler it installs would wake the server forever).
    aeDetachAfterFork(server.el);

    // The server's children are not the child's: nothing here may signal
    // them, feed them or hold their pipes open. A snapshot transfer's child
    // waits for the end of its exit pipe, which must not wait for us.
    server.child_pid = -1;
    server.child_type = CHILD_TYPE_NONE;
    server.ksf_child_type = KSF_CHILD_TYPE_NONE;
    closeChildInfoPipe();
    ksfPipeTransferEnded();
    aofClosePipes();
    aofRewriteBufferReset();

    replaceModuleWakeupPipe();
    releaseServerSockets(own_fd);

    // The child may outlive the server (it ignores SIGTERM): a server
    // restarted meanwhile must get the nodes file's lock.
    if (server.cluster_enabled) clusterCloseConfigLockInChild();
}
