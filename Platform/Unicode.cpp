/*
 * Scans UTF-8 text one decodeAt() step at a time through utf8proc, so trimming, numeral runs and
 * validation agree on boundaries. A valid sequence advances by its length; an invalid byte
 * advances by one and never passes a category test.
 */
#include "Platform/Unicode.hpp"

#include <utf8proc.h>

#include <cstddef>

namespace corvane::platform {
namespace {

// One step of decoding: the code point at `offset` and its length in bytes. An invalid byte is a
// character of length one with no code point.
struct Step {
    char32_t codePoint;
    bool valid;
    std::size_t length;
};

// utf8proc_iterate returns the bytes read or a negative error. Either failure becomes a one-byte
// invalid step, so callers always advance.
Step decodeAt(std::string_view text, std::size_t offset) {
    utf8proc_int32_t codePoint = -1;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
    const utf8proc_ssize_t n =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &codePoint);
    if (n <= 0 || codePoint < 0) {
        return {0, false, 1};
    }
    return {static_cast<char32_t>(codePoint), true, static_cast<std::size_t>(n)};
}

}  // namespace

bool isSpaceSeparatorOrTab(char32_t codePoint) {
    if (codePoint == U'\t') {
        return true;
    }
    return utf8proc_category(static_cast<utf8proc_int32_t>(codePoint)) == UTF8PROC_CATEGORY_ZS;
}

// One forward pass: begin marks the first non-space character and end the end of the last one. For
// "\t a b " begin is 2 and end is 5, giving "a b".
std::string_view trimSpaceSeparatorsAndTabs(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = 0;  // end of the last character that is not a space
    bool seenContent = false;
    for (std::size_t offset = 0; offset < text.size();) {
        const Step step = decodeAt(text, offset);
        const bool isSpace = step.valid && isSpaceSeparatorOrTab(step.codePoint);
        if (!isSpace) {
            if (!seenContent) {
                begin = offset;
                seenContent = true;
            }
            end = offset + step.length;
        }
        offset += step.length;
    }
    if (!seenContent) {
        // Empty or all spaces: an empty view that still points at the start of the input.
        return text.substr(0, 0);
    }
    return text.substr(begin, end - begin);
}

bool hasNumericValue(char32_t codePoint) {
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(codePoint))) {
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Each non-numeral or invalid byte moves runStart past itself. For "ab12" it ends at 2, giving
// "12"; for "12a" it ends at 3, giving an empty view.
std::string_view trailingNumeralRun(std::string_view text) {
    std::size_t runStart = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const Step step = decodeAt(text, offset);
        offset += step.length;
        if (!step.valid || !hasNumericValue(step.codePoint)) {
            runStart = offset;
        }
    }
    return text.substr(runStart);
}

bool isValidUtf8(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const Step step = decodeAt(text, offset);
        if (!step.valid) {
            return false;
        }
        offset += step.length;
    }
    return true;
}

}  // namespace corvane::platform
