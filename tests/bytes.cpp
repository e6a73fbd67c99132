// Byte strings as the checks see them: in hex, counted, and summed in an order that shows a
// reordering.
#include "bytes.h"

#include <cstdio>

namespace harness
{

std::string hex(const std::string &bytes)
{
    std::string s;
    char b[4];
    for (unsigned char c : bytes) {
        snprintf(b, sizeof b, "%02x ", c);
        s += b;
    }
    return s;
}

size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); !needle.empty() && at != std::string::npos;
         at = hay.find(needle, at + needle.size()))
        n++;
    return n;
}

std::string crnl(const std::string &text)
{
    std::string s;
    for (char c : text)
        s += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return s;
}

uint32_t checksum(const char *bytes, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; i++)
        h = (h ^ static_cast<unsigned char>(bytes[i])) * 16777619u;
    return h;
}

uint32_t checksum(const std::string &bytes) { return checksum(bytes.data(), bytes.size()); }

} // namespace harness
