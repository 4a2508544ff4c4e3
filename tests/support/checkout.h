#pragma once
// The state of the source checkout the server was built from, read with git
// directly, to hold the build information the server reports against.

#include <string>

namespace keldotest {

struct CheckoutState {
    bool is_checkout;   // the source directory is the top of a git checkout
    std::string commit; // full hex commit of HEAD; empty outside a checkout
    int dirty;          // 1 when tracked files differ from HEAD
};

// Runs git on KELDO_SOURCE_DIR. Outside a checkout (or without git):
// is_checkout false, commit empty, dirty 0.
CheckoutState SourceCheckout();

// What the build reports for that state: 8 characters of the commit
// ("00000000" outside a checkout), and the dirty flag.
std::string ExpectedCommitText(const CheckoutState &s);

} // namespace keldotest
