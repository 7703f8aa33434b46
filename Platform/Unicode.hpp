// Unicode character properties over UTF-8 text, as the platform's string functions give them:
// trimming of space separators, numeric characters and UTF-8 validation.
//
// Bytes that are not valid UTF-8 never count as spaces or numerals; each such byte is treated as
// one character of its own, so these functions accept any byte string.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <string_view>

namespace corvane::platform {

// True for the Unicode space separators (general category Zs: U+0020, U+00A0, U+1680,
// U+2000...U+200A, U+202F, U+205F, U+3000) and the horizontal tab. Line breaks are not included.
bool isSpaceSeparatorOrTab(char32_t codePoint);

// `text` without the space separators and tabs at either end. Line breaks stay.
std::string_view trimSpaceSeparatorsAndTabs(std::string_view text);

// True for the characters that carry a numeric value: general categories Nd, Nl and No. Han
// ideographs whose numeric value comes only from the Unihan tables are not included.
bool hasNumericValue(char32_t codePoint);

// The longest run at the end of `text` of characters that have a numeric value (possibly empty).
std::string_view trailingNumeralRun(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or code points beyond
// U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace corvane::platform
