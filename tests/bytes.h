// Byte strings as the checks see them: in hex for a message, counted, and summed in an order
// that shows a reordering.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace harness
{

std::string hex(const std::string &bytes);
// How many times needle occurs in hay, without overlap.
size_t count(const std::string &hay, const std::string &needle);
// FNV-1a: order matters, so reordering shows too.
uint32_t checksum(const std::string &bytes);
uint32_t checksum(const char *bytes, size_t n);
// The text as a terminal with ONLCR shows it: every NL as CR NL.
std::string crnl(const std::string &text);

} // namespace harness
