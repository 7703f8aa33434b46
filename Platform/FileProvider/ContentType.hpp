// A uniform type identifier: what kind of thing an item is ("public.folder", "public.jpeg").
// The system decides from it how to show and open an item; the extension needs only the folder
// and symbolic-link types and the type of a file name extension.
//
// Thread safety: values only; the lookup table is constant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::fp {

class ContentType {
  public:
    explicit ContentType(std::string identifier) : identifier_(std::move(identifier)) {}

    static const ContentType& folder();        // "public.folder"
    static const ContentType& data();          // "public.data": any stream of bytes
    static const ContentType& symbolicLink();  // "public.symlink"

    // The registered type for a file name extension (without the point) that is a kind of data;
    // letter case does not matter ("JPG" is "jpg"). No value for an empty or unknown extension:
    // callers then fall back to data().
    static std::optional<ContentType> forFilenameExtension(std::string_view extension);

    const std::string& identifier() const { return identifier_; }

    bool operator==(const ContentType&) const = default;

  private:
    std::string identifier_;
};

}  // namespace corvane::fp
