// Small text rules shared by the signer, the request builder and the reply readers. Not part of
// the client's interface: other modules include only the top-level S3Client headers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::detail {

// `text` without leading and trailing blanks: spaces, tabs and the other Unicode space
// separators (UTF-8). Line breaks are not blanks.
std::string_view trimBlanks(std::string_view text);

// `text` with every double-quote character removed, wherever it stands: entity tags are
// compared as plain text.
std::string stripQuotes(std::string_view text);

// The value of one hexadecimal digit (either case), or -1.
int hexDigitValue(char c);

// Reverses the URL encoding of listing fields: "%XX" is the byte XX and "+" a space (services
// encode a space as either). None when a "%" is not followed by two hexadecimal digits: such a
// text cannot be told apart from a different key.
std::optional<std::string> decodeURLEncoded(std::string_view text);

}  // namespace corvane::detail
