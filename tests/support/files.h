#pragma once
// Files of a test: whole reads and writes, and a bounded wait for text to
// show up in a file (a log the server is still writing, say).

#include <chrono>
#include <string>

#include "support/wait.h"

namespace keldotest {

// A fresh directory under /tmp (path() is empty when it could not be made),
// removed with everything in it.
class TempDir {
public:
    TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    ~TempDir();

    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The content of a file; empty when it cannot be read.
std::string ReadFile(const std::string &path);
// Replaces the content of a file (creating it).
void WriteFile(const std::string &path, const std::string &content);
// True when something exists at the path.
bool FileExists(const std::string &path);
// Waits, bounded, until the file contains text; false when it did not in
// time. The content read last is stored in *content when given.
bool WaitForFileText(const std::string &path, const std::string &text,
                     std::chrono::milliseconds bound = kWaitBound, std::string *content = nullptr);

} // namespace keldotest
