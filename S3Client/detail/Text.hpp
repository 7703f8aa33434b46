// Small text rules shared by the signer and the reply readers.
#pragma once

#include <string_view>

namespace corvane::detail {

// `text` without leading and trailing blanks: spaces, tabs and the other Unicode space
// separators (UTF-8). Line breaks are not blanks.
std::string_view trimBlanks(std::string_view text);

}  // namespace corvane::detail
