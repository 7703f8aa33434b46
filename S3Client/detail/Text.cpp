/*
 * Byte-level text helpers: trimming of UTF-8 blanks matched as exact byte sequences, hexadecimal
 * digit values, quote removal and decoding of form-style URL escapes. None of them validates
 * UTF-8.
 */
#include "S3Client/detail/Text.hpp"

namespace corvane::detail {
namespace {

// Length of the blank that starts `text`, or 0.
std::size_t blankLengthAt(std::string_view text) {
    if (text.empty()) {
        return 0;
    }
    // Reads past the end as 0, which matches no pattern, so a sequence cut off at the end of the
    // text is not a blank.
    auto byte = [&](std::size_t i) {
        return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u;
    };
    const unsigned b0 = byte(0);
    if (b0 == ' ' || b0 == '\t') {
        return 1;
    }
    if (b0 == 0xC2 && byte(1) == 0xA0) {
        return 2;  // U+00A0
    }
    if (b0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80) {
        return 3;  // U+1680
    }
    if (b0 == 0xE2 && byte(1) == 0x80 &&
        ((byte(2) >= 0x80 && byte(2) <= 0x8A) || byte(2) == 0xAF)) {
        return 3;  // U+2000...U+200A, U+202F
    }
    if (b0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F) {
        return 3;  // U+205F
    }
    if (b0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80) {
        return 3;  // U+3000
    }
    return 0;
}

std::size_t trailingBlankLength(std::string_view text) {
    // Tries the last 1, 2 and 3 bytes, and accepts a length only when a blank starting there ends
    // exactly at the end. Example: for "a" followed by 0xC2 0xA0, length 1 finds nothing and
    // length 2 returns 2.
    for (std::size_t len = 1; len <= 3 && len <= text.size(); ++len) {
        if (blankLengthAt(text.substr(text.size() - len)) == len) {
            return len;
        }
    }
    return 0;
}

}  // namespace

std::string_view trimBlanks(std::string_view text) {
    // Loops because blanks may repeat and mix, such as a tab, then a space, then a two-byte blank.
    while (std::size_t n = blankLengthAt(text)) {
        text.remove_prefix(n);
    }
    while (std::size_t n = trailingBlankLength(text)) {
        text.remove_suffix(n);
    }
    return text;
}

int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

std::string stripQuotes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '"') {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<std::string> decodeURLEncoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else {
            // Both digits must lie inside the text. For "a%2", i + 2 is 3, not below the size 3,
            // so the whole text is rejected.
            const int high = i + 2 < text.size() ? hexDigitValue(text[i + 1]) : -1;
            const int low = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            // Example: "%2F" gives 2 * 16 + 15 = 47, and i then skips the two digits.
            out.push_back(static_cast<char>(high * 16 + low));
            i += 2;
        }
    }
    return out;
}

}  // namespace corvane::detail
