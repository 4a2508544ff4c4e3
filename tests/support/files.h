#pragma once
// Files of a test: whole reads and writes, and a bounded wait for text to
// show up in a file (a log the server is still writing, say).

#include <chrono>
#include <string>

namespace keldotest {

// The content of a file; empty when it cannot be read.
std::string ReadFile(const std::string &path);
// Replaces the content of a file (creating it).
void WriteFile(const std::string &path, const std::string &content);
// True when something exists at the path.
bool FileExists(const std::string &path);
// Waits, bounded, until the file contains text; false when it did not in
// time. The content read last is stored in *content when given.
bool WaitForFileText(const std::string &path, const std::string &text,
                     std::chrono::milliseconds bound = std::chrono::milliseconds(5000),
                     std::string *content = nullptr);

}  // namespace keldotest
