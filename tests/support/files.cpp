// Files of a test.
#include "support/files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace keldotest {

TempDir::TempDir() {
    // mkdtemp writes the final name over the X characters, so the template must be a writable
    // array.
    char tmpl[] = "/tmp/keldo-server-test-XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing out of the destructor.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool FileExists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool WaitForFileText(const std::string &path, const std::string &text, std::chrono::milliseconds bound,
                     std::string *content) {
    auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        // The whole file is read anew each time, so text that the writer adds in two pieces is
        // still found.
        std::string got = ReadFile(path);
        bool found = got.find(text) != std::string::npos;
        if (content != nullptr) *content = std::move(got);
        if (found) return true;
        // Checked only after a read, so a zero bound still looks once and fills *content.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

} // namespace keldotest
