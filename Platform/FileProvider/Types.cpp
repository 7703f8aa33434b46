#include "Platform/FileProvider/Types.hpp"

namespace corvane::fp {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string textOf(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// The platform encodes the initial pages as one byte each; only their identity matters.
Page Page::initialPageSortedByDate() {
    return Page{Bytes{0x00}};
}

Page Page::initialPageSortedByName() {
    return Page{Bytes{0x01}};
}

}  // namespace corvane::fp
