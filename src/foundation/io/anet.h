#pragma once
// Socket helpers: listeners, accept, non-blocking connect, socket options,
// name resolution and address text.
//
// Every function that takes `err` writes a one-line reason into it on failure
// (a caller-owned buffer of ANET_ERR_LEN bytes; NULL suppresses the report) and
// returns ANET_ERR (or -1 for functions returning a descriptor). Descriptors a
// failing call created are closed before it returns. errno keeps the cause.
// Stateless: safe from any thread.

#include <sys/types.h>

#define ANET_OK 0
#define ANET_ERR -1
#define ANET_ERR_LEN 256

// Room for the longest IPv6 text plus the NUL.
#define NET_IP_STR_LEN 46

// Connect flags.
#define ANET_CONNECT_NONE 0
#define ANET_CONNECT_NONBLOCK 1   // leave the socket non-blocking, accept EINPROGRESS
#define ANET_CONNECT_BE_BINDING 2 // the source-address bind is best effort

// Resolve flags.
#define ANET_NONE 0
#define ANET_IP_ONLY (1 << 0) // numeric addresses only, no name lookup

// Which side of a socket the address text describes.
#define FD_TO_PEER_NAME 0
#define FD_TO_SOCK_NAME 1

// Set / clear O_NONBLOCK (no change call when already so).
int anetNonBlock(char *err, int fd);
int anetBlock(char *err, int fd);
// Sets FD_CLOEXEC, retrying on EINTR. ANET_OK or ANET_ERR.
int anetCloexec(int fd);
// Turns TCP keep-alive on: first probe after `interval` seconds of silence,
// then probes every interval/3 seconds (at least 1), 3 unanswered probes end
// the connection. interval <= 0 only sets SO_KEEPALIVE.
int anetKeepAlive(char *err, int fd, int interval);
int anetEnableTcpNoDelay(char *err, int fd);
int anetDisableTcpNoDelay(char *err, int fd);
// SO_SNDTIMEO / SO_RCVTIMEO in milliseconds (0 = no time-out).
int anetSendTimeout(char *err, int fd, long long ms);
int anetRecvTimeout(char *err, int fd, long long ms);

// Resolves host (any family, stream sockets) and writes the first address as
// text into ipbuf. With ANET_IP_ONLY only numeric addresses are accepted.
int anetResolve(char *err, const char *host, char *ipbuf, size_t ipbuf_len, int flags);

// Non-blocking connect; returns the socket (connect possibly in progress) or
// -1 ("creating socket: <reason>" when every address refused).
int anetTcpNonBlockConnect(char *err, const char *addr, int port);
// As above, bound first to source_addr when given; if that attempt fails the
// connect is retried once without the source address.
int anetTcpNonBlockBestEffortBindConnect(char *err, const char *addr, int port, const char *source_addr);

// Listening TCP socket on port. bindaddr NULL or "*" means every address ("::*"
// as well for IPv6); the IPv6 listener is IPv6-only. Returns the descriptor.
int anetTcpServer(char *err, int port, const char *bindaddr, int backlog);
int anetTcp6Server(char *err, int port, const char *bindaddr, int backlog);
// Listening Unix-domain socket at path; perm non-zero sets the socket file's
// mode. A path that does not fit the address structure is refused ("unix
// socket path too long"), a failing mode change is reported ("chmod: ...")
// and the socket file is removed again.
int anetUnixServer(char *err, const char *path, mode_t perm, int backlog);

// Accepts one connection (retrying on EINTR). ip/port receive the peer's
// address when non-NULL. Returns the descriptor or -1 with errno set (EAGAIN
// when nothing is pending on a non-blocking listener).
int anetTcpAccept(char *err, int serversock, char *ip, size_t ip_len, int *port);
int anetUnixAccept(char *err, int serversock);

// Address text and port of the peer (FD_TO_PEER_NAME) or of the local side
// (FD_TO_SOCK_NAME). A Unix-domain socket gives "/unixsocket" and port 0. On
// failure: "?" in ip (when it has room), port 0 and -1.
int anetFdToString(int fd, char *ip, size_t ip_len, int *port, int fd_to_str_type);
// "[ip]:port" when ip contains ':', else "ip:port". Returns the snprintf count.
int anetFormatAddr(char *fmt, size_t fmt_len, const char *ip, int port);
// anetFdToString then anetFormatAddr; a failure formats as "?:0".
int anetFormatFdAddr(int fd, char *buf, size_t buf_len, int fd_to_str_type);
