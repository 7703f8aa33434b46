// The failure of encoding or decoding one of the shared JSON files (accounts, settings). what()
// names the field at fault; it never holds the file's contents.
//
// Thread safety: a value type.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

class CodingError : public std::runtime_error {
  public:
    explicit CodingError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace corvane
