// Files and folders a test makes for itself, removed at its end, even when a check stops the
// test early.
#include "scratch.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace harness
{

TempFile::TempFile(const std::string &bytes)
{
    char tmpl[] = "/tmp/linetap-test-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        throw std::runtime_error("mkstemp: " + std::string(strerror(errno)));
    close(fd);
    path = tmpl;
    std::ofstream(path, std::ios::binary) << bytes;
}

TempFile::~TempFile() { unlink(path.c_str()); }

TempDir::TempDir()
{
    char tmpl[] = "/tmp/linetap-test-XXXXXX";
    if (!mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp: " + std::string(strerror(errno)));
    path = tmpl;
}

TempDir::~TempDir()
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

} // namespace harness
