// Files and folders a test makes for itself (standard input, a device that is no terminal, a
// log), removed at its end.
#pragma once

#include <string>

namespace harness
{

// A file of these bytes, removed at the end of the test.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string &bytes = "");
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
};
// An empty folder, removed with what it holds at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

} // namespace harness
