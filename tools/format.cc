#include "format.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

namespace nerix::tools {
namespace {

// Length of the valid UTF-8 sequence starting text[i], 0 when there is none
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
size_t utf8Length(std::string_view text, size_t i) {
    // Bytes are read as unsigned, since a plain char may be negative from 0x80 up and would break
    // the comparisons.
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    uint32_t min;
    uint32_t codePoint;
    if (lead < 0x80) {
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // min is the smallest code point that needs this length. It exposes overlong forms: 0xC0
        // 0xAF decodes to 0x2F, which is below 0x80 and is rejected.
        length = 2, min = 0x80, codePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, codePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, codePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: 0xE2 0x82 0xAC goes from 0x2 to 0x82 to 0x20AC.
        codePoint = (codePoint << 6) | (byte(i + k) & 0x3F);
    }
    if (codePoint < min || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        return 0;
    }
    return length;
}

void appendHexEscape(std::string* out, unsigned char byte) {
    char escaped[5];
    std::snprintf(escaped, sizeof(escaped), "\\x%02x", byte);
    out->append(escaped);
}

// The two-character escape both forms give these characters, or null.
const char* shortEscape(unsigned char c) {
    // Both writers print these strings, and unescapeName() recognises them by their second
    // character. A new entry must therefore be a legal JSON escape too, and must be added to the
    // list in unescapeName().
    switch (c) {
        case '\\':
            return "\\\\";
        case '\n':
            return "\\n";
        case '\t':
            return "\\t";
        case '\r':
            return "\\r";
        default:
            return nullptr;
    }
}

// Returns -1 for anything but a hex digit. Upper case is accepted although appendHexEscape()
// writes lower case.
int hexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

// Escaping the backslash itself is what makes the form reversible: a name with a real backslash
// followed by n becomes two backslashes and n, distinct from an escaped newline.
std::string escapeName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (const char* escape = shortEscape(c); escape != nullptr) {
            out += escape;
        } else if (c < 0x20 || c == 0x7F) {
            appendHexEscape(&out, c);
        } else if (size_t length = utf8Length(name, i); length != 0) {
            // U+0080 to U+009F (C1 controls) are 0xC2 0x80..0x9F: terminals act on them.
            const bool c1 =
                    length == 2 && c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0;
            // A C1 control has both of its bytes escaped: U+0085 becomes \xc2\x85, which unescapes
            // to the same two bytes.
            for (size_t k = 0; k < length; ++k) {
                if (c1) {
                    appendHexEscape(&out, static_cast<unsigned char>(name[i + k]));
                } else {
                    out += name[i + k];
                }
            }
            i += length;
            continue;
        } else {
            // Only this byte is consumed, so a sequence cut off after 0xE2 0x82 gives two escapes,
            // \xe2\x82.
            appendHexEscape(&out, c);
        }
        ++i;
    }
    return out;
}

std::optional<std::string> unescapeName(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end starts no
        // escape.
        if (++i == text.size()) {
            return std::nullopt;
        }
        if (text[i] == 'x') {
            // i is at the x, so both digits exist only if i + 2 is inside the text. For \x1 that
            // is index 3 of a length of 3, and the text is refused.
            const int high = i + 2 < text.size() ? hexValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            out += static_cast<char>(high * 16 + low);
            // Leaves i on the second digit; the loop's own increment moves past it.
            i += 2;
            continue;
        }
        // Else the letter after the backslash is that of a short escape.
        bool known = false;
        for (const char c : {'\\', '\n', '\t', '\r'}) {
            // shortEscape() is not null for these four characters, so indexing its result is
            // valid.
            if (text[i] == shortEscape(static_cast<unsigned char>(c))[1]) {
                out += c;
                known = true;
            }
        }
        if (!known) {
            return std::nullopt;
        }
    }
    return out;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"') {
            out += "\\\"";
        } else if (const char* escape = shortEscape(c); escape != nullptr) {
            out += escape;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04x", c);
            out += escaped;
        } else if (size_t length = utf8Length(text, i); length != 0) {
            // A valid sequence is copied whole, C1 controls included, unlike in escapeName().
            out.append(text.substr(i, length));
            i += length;
            continue;
        } else {
            out += "\\ufffd";
        }
        ++i;
    }
    out += '"';
    return out;
}

// Set-user-ID, set-group-ID and sticky bits are not shown: a regular file with mode 04755 prints
// as -rwxr-xr-x.
std::string modeString(uint32_t mode) {
    char type;
    switch (mode & S_IFMT) {
        case S_IFREG:
            type = '-';
            break;
        case S_IFDIR:
            type = 'd';
            break;
        case S_IFLNK:
            type = 'l';
            break;
        case S_IFIFO:
            type = 'p';
            break;
        case S_IFSOCK:
            type = 's';
            break;
        case S_IFCHR:
            type = 'c';
            break;
        case S_IFBLK:
            type = 'b';
            break;
        default:
            type = '?';
            break;
    }
    std::string out(1, type);
    constexpr char kLetters[] = "rwx";
    // Runs from the owner's read bit down to the others' execute bit. Bit 4 gives index (8 - 4) %
    // 3 = 1, the w of the group.
    for (int bit = 8; bit >= 0; --bit) {
        out += (mode & (1u << bit)) != 0 ? kLetters[(8 - bit) % 3] : '-';
    }
    return out;
}

std::string errnoName(int err) {
    // The lookup returns null for an unknown number, which must not reach the std::string
    // constructor.
    const char* name = strerrorname_np(err);
    return name != nullptr ? name : "E?";
}

std::string errnoText(int err) {
    return std::string(std::strerror(err)) + " (" + errnoName(err) + ")";
}

std::string instanceLine(std::string_view descriptor, std::string_view instance, int32_t pid) {
    std::string fqName(descriptor);
    fqName += '/';
    fqName.append(instance);
    return escapeName(fqName) + " pid " + (pid >= 0 ? std::to_string(pid) : std::string("?")) +
           "\n";
}

// Trailing slashes are dropped first, so "docs//" and "x" give "docs/x", while "/" becomes empty
// and gives just "x".
std::string joinPath(std::string_view dir, std::string_view name) {
    while (!dir.empty() && dir.back() == '/') {
        dir.remove_suffix(1);
    }
    if (dir.empty()) {
        return std::string(name);
    }
    std::string out(dir);
    out += '/';
    out.append(name);
    return out;
}

}  // namespace nerix::tools
