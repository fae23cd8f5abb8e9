#pragma once

// Text and JSON forms of what the nerix client prints.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nerix::tools {

// `text` as a JSON string literal, quotes included. Valid UTF-8 is kept;
// control characters, '"' and '\' are escaped; each byte that is not part of
// valid UTF-8 becomes U+FFFD.
std::string jsonString(std::string_view text);

// `name` in the escape form `ls` prints and --escaped reads back: backslash
// becomes "\\", newline, tab and carriage return "\n", "\t", "\r", and every
// other control byte (C0, DEL, the UTF-8 forms of C1) and every byte that is
// not part of valid UTF-8 "\xNN" (two lower-case hex digits). Printable ASCII
// and valid UTF-8 stay as they are, so the form is one line and unescapes to
// exactly the original bytes.
std::string escapeName(std::string_view name);
// The bytes `text` stands for in the escape form, or nullopt when it holds a
// backslash that starts none of the escapes above.
std::optional<std::string> unescapeName(std::string_view text);

// "drwxr-x---" style: the file type letter, then the nine permission bits.
std::string modeString(uint32_t mode);

// "No such file or directory (ENOENT)" for a positive errno value.
std::string errnoText(int err);
// "ENOENT", or "E?" for a value the C library does not name.
std::string errnoName(int err);

// One line of an instance listing, as `nerix services` and
// `nerix-servicemanager list` print it: "<descriptor>/<instance> pid <pid>"
// in the escape form, with "?" for a pid below 0 (unknown).
std::string instanceLine(std::string_view descriptor, std::string_view instance, int32_t pid);

// How a dir/name pair is shown: "docs/x", or just "x" in the root.
std::string joinPath(std::string_view dir, std::string_view name);

}  // namespace nerix::tools
