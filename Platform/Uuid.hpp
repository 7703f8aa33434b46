// A 128-bit universally unique identifier. Its text form is the canonical 36 characters
// (8-4-4-4-12 hexadecimal digits) in upper case; parsing accepts either case.
//
// Thread safety: a value type; random() may be called from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::platform {

class Uuid {
  public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A new random (version 4) identifier.
    static Uuid random();
    // Exactly 36 characters in canonical form; anything else gives no value.
    static std::optional<Uuid> parse(std::string_view text);

    // Canonical upper-case text. Safe to use as a file name: only hexadecimal digits and "-".
    std::string string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    auto operator<=>(const Uuid&) const = default;

  private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace corvane::platform
