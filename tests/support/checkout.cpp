/*
 * Asks git, through shell commands, whether the source directory is itself the top of a work tree,
 * which commit it is on and whether it has changes. The answer stays "no checkout" until both the
 * top and HEAD are known, so a partial result never escapes.
 */
#include "support/checkout.h"

#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace keldotest {

// Runs a shell command; its standard output without the final newline, and
// its exit status in *status (-1 when it could not run).
static std::string Capture(const std::string &cmd, int *status) {
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (f == nullptr) {
        *status = -1;
        return out;
    }
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    int rc = pclose(f);
    *status = (rc != -1 && WIFEXITED(rc)) ? WEXITSTATUS(rc) : -1;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

static std::string RealPath(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

CheckoutState SourceCheckout() {
    CheckoutState s{false, "", 0};
    const std::string src = KELDO_SOURCE_DIR;
    const std::string git = "git -C '" + src + "' ";
    int rc;
    std::string top = Capture(git + "rev-parse --show-toplevel 2>/dev/null", &rc);
    // Inside some other project's repository git also succeeds but names a higher directory;
    // comparing resolved paths rejects that and ignores symbolic links.
    if (rc != 0 || RealPath(top) != RealPath(src)) return s;
    std::string head = Capture(git + "rev-parse --verify -q HEAD 2>/dev/null", &rc);
    if (rc != 0 || head.empty()) return s;
    s.is_checkout = true;
    s.commit = head;
    Capture("git --no-optional-locks -C '" + src + "' diff --quiet HEAD -- 2>/dev/null", &rc);
    // Any nonzero status counts as dirty, including a diff that could not run.
    s.dirty = rc != 0;
    return s;
}

std::string ExpectedCommitText(const CheckoutState &s) {
    return s.is_checkout ? s.commit.substr(0, 8) : "00000000";
}

} // namespace keldotest
