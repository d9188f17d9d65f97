// Plain reference of the escape table, shared by the fuzz targets: one byte
// at a time, no tables, no reserved room.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace reference {

inline const char hexDigits[] = "0123456789abcdef";

inline void putU(std::string& out, unsigned v) {
    out += "\\u";
    out += hexDigits[(v >> 12) & 15];
    out += hexDigits[(v >> 8) & 15];
    out += hexDigits[(v >> 4) & 15];
    out += hexDigits[v & 15];
}

// Escapes one byte below 0x80 as both escapers must; returns false for a
// byte from 0x80 up, which the caller handles.
inline bool escapeLowByte(std::string& out, std::uint8_t c, bool html, bool slash) {
    switch (c) {
        case 0x08: out += "\\b"; return true;
        case 0x09: out += "\\t"; return true;
        case 0x0A: out += "\\n"; return true;
        case 0x0C: out += "\\f"; return true;
        case 0x0D: out += "\\r"; return true;
        case '"': out += "\\\""; return true;
        case '\\': out += "\\\\"; return true;
        case '/': out += slash ? "\\/" : "/"; return true;
        case '&': case '<': case '>':
            if (html) putU(out, c); else out += static_cast<char>(c);
            return true;
        default: break;
    }
    if (c < 0x20) { putU(out, c); return true; }
    if (c < 0x80) { out += static_cast<char>(c); return true; }
    return false;
}

inline std::string escapeVerbatim(const std::uint8_t* s, std::size_t n, bool html, bool slash) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        if (!escapeLowByte(out, s[i], html, slash)) out += static_cast<char>(s[i]);
    return out;
}

// Returns the expected message (null on success); `out` gets the text
// written up to the offending byte.
inline const char* escapeAscii(const std::uint8_t* s, std::size_t n, bool html, bool slash, std::string& out) {
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t c = s[i];
        if (escapeLowByte(out, c, html, slash) || c < 0xC0 || c >= 0xFE) {
            if (c >= 0x80) out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0xF8) return "Unsupported UTF-8 sequence length when encoding string";
        const std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        if (n - i < len) return "Unterminated UTF-8 sequence when encoding string";
        std::uint32_t cp = c & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
        if (len == 2 && cp < 0x80) return "Overlong 2 byte UTF-8 sequence detected when encoding string";
        if (len == 3 && cp < 0x800) return "Overlong 3 byte UTF-8 sequence detected when encoding string";
        if (len == 4 && cp < 0x10000) return "Overlong 4 byte UTF-8 sequence detected when encoding string";
        if (len < 4) {
            putU(out, cp);
        } else {
            const std::uint32_t v = cp - 0x10000;
            putU(out, 0xD800 + (v >> 10));
            putU(out, 0xDC00 + (v & 0x3FF));
        }
        i += len;
    }
    return nullptr;
}

// The UTF-8 form of a code point (no surrogates are passed).
inline void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace reference
