/*
 * Maps a file name extension to its type identifier by looking it up in a fixed table sorted by
 * extension, and gives the folder, data and symbolic-link types as shared constants. The extension
 * is lower-cased before the lookup, so the table holds only lower-case keys.
 */
#include "Platform/FileProvider/ContentType.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace corvane::fp {
namespace {

// A small registry of common extensions; every type here conforms to "public.data". Unknown
// extensions are reported as data, which is always correct if less specific.
constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kTypes{{
    {"c", "public.c-source"},
    {"cpp", "public.c-plus-plus-source"},
    {"css", "public.css"},
    {"csv", "public.comma-separated-values-text"},
    {"h", "public.c-header"},
    {"heic", "public.heic"},
    {"hpp", "public.c-plus-plus-header"},
    {"htm", "public.html"},
    {"html", "public.html"},
    {"jpeg", "public.jpeg"},
    {"jpg", "public.jpeg"},
    {"json", "public.json"},
    {"log", "public.log"},
    {"m4a", "public.mpeg-4-audio"},
    {"mp3", "public.mp3"},
    {"mp4", "public.mpeg-4"},
    {"png", "public.png"},
    {"py", "public.python-script"},
    {"rtf", "public.rtf"},
    {"sh", "public.shell-script"},
    {"svg", "public.svg-image"},
    {"tar", "public.tar-archive"},
    {"tif", "public.tiff"},
    {"tiff", "public.tiff"},
    {"tsv", "public.tab-separated-values-text"},
    {"txt", "public.plain-text"},
    {"xml", "public.xml"},
    {"yaml", "public.yaml"},
    {"yml", "public.yaml"},
    {"zip", "public.zip-archive"},
}};
// Looked up by binary search.
static_assert(std::is_sorted(kTypes.begin(), kTypes.end()));

// Only the ASCII letters A to Z change, whatever the locale; every other byte, including each byte
// of a UTF-8 sequence, stays as it is.
std::string asciiLower(std::string_view text) {
    std::string lower(text);
    // Takes the byte as unsigned char, so bytes above 127 are compared as values 128...255 rather
    // than as negative numbers.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    });
    return lower;
}

}  // namespace

const ContentType& ContentType::folder() {
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the reference.
    static const ContentType type("public.folder");
    return type;
}

const ContentType& ContentType::data() {
    static const ContentType type("public.data");
    return type;
}

const ContentType& ContentType::symbolicLink() {
    static const ContentType type("public.symlink");
    return type;
}

std::optional<ContentType> ContentType::forFilenameExtension(std::string_view extension) {
    if (extension.empty()) {
        return std::nullopt;
    }
    // The table keys are lower case, so "JPG" has to become "jpg" before the search can find it.
    const std::string key = asciiLower(extension);
    // lower_bound returns the first row whose extension is not less than the key; this works
    // because the static_assert keeps the rows ordered by extension first.
    const auto found = std::lower_bound(kTypes.begin(), kTypes.end(), key,
                                        [](const std::pair<std::string_view, std::string_view>& row,
                                           const std::string& k) { return row.first < k; });
    // lower_bound also returns a position for a missing key: "jp" lands on the "jpeg" row, and
    // only this equality test rejects it.
    if (found == kTypes.end() || found->first != key) {
        return std::nullopt;
    }
    return ContentType(std::string(found->second));
}

}  // namespace corvane::fp
