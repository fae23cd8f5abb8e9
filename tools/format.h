#pragma once

// Text and JSON forms of what the nerix client prints.

#include <cstdint>
#include <string>
#include <string_view>

namespace nerix::tools {

// `text` as a JSON string literal, quotes included. Valid UTF-8 is kept;
// control characters, '"' and '\' are escaped; each byte that is not part of
// valid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view text);

// "drwxr-x---" style: the file type letter, then the nine permission bits.
std::string modeString(uint32_t mode);

// "No such file or directory (ENOENT)" for a positive errno value.
std::string errnoText(int err);
// "ENOENT", or "E?" for a value the C library does not name.
std::string errnoName(int err);

// How a dir/name pair is shown: "docs/x", or just "x" in the root.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace nerix::tools
