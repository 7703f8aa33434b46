#include "S3Client/detail/WriteConditions.hpp"

#include <array>

#include "S3Client/S3ResponseParser.hpp"

namespace corvane::detail {
namespace {

constexpr std::array<std::string_view, 2> conditionHeaders{"If-Match", "If-None-Match"};

// Whether `text` (lower case) names a write condition: a condition header not part of a copy
// source's ("x-amz-copy-source-if-match" is a different condition), or conditional writes as
// such.
bool namesWriteCondition(const std::string& text) {
    for (const std::string_view header :
         {std::string_view("if-none-match"), std::string_view("if-match")}) {
        for (std::size_t at = text.find(header); at != std::string::npos;
             at = text.find(header, at + 1)) {
            constexpr std::string_view copySource = "copy-source-";
            const bool ofCopySource =
                at >= copySource.size() &&
                text.compare(at - copySource.size(), copySource.size(), copySource) == 0;
            if (!ofCopySource) {
                return true;
            }
        }
    }
    return text.find("conditional") != std::string::npos;
}

}  // namespace

bool carriesWriteCondition(const platform::HttpHeaders& headers) {
    for (const std::string_view name : conditionHeaders) {
        if (headers.contains(name)) {
            return true;
        }
    }
    return false;
}

bool carriesWriteCondition(const RequestHeaders& headers) {
    for (const auto& [name, value] : headers) {
        for (const std::string_view condition : conditionHeaders) {
            if (platform::equalsIgnoringCase(name, condition)) {
                return true;
            }
        }
    }
    return false;
}

void removeWriteConditions(platform::HttpHeaders& headers) {
    for (const std::string_view name : conditionHeaders) {
        headers.remove(name);
    }
}

void removeWriteConditions(RequestHeaders& headers) {
    std::erase_if(headers, [](const auto& field) {
        for (const std::string_view condition : conditionHeaders) {
            if (platform::equalsIgnoringCase(field.first, condition)) {
                return true;
            }
        }
        return false;
    });
}

bool refusesWriteCondition(long status, std::optional<std::string_view> body) {
    if (status == 501) {
        return true;
    }
    if (status != 400) {
        return false;
    }
    const S3Error error = S3ResponseParser::error(status, body, std::nullopt);
    const std::string text =
        platform::toLowerAscii(error.code.value_or("") + " " + error.message.value_or(""));
    return namesWriteCondition(text);
}

}  // namespace corvane::detail
