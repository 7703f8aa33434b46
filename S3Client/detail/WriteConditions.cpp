/*
 * Finds, copies and removes the two headers that make a write conditional, If-Match and
 * If-None-Match, in both header types the client uses. It also reads a reply to tell whether the
 * server refused the condition rather than the write. Header names are matched without regard to
 * case and are always reported under the spellings in conditionHeaders. conditionalWriteOf works
 * out the kind of write from the method and query, which tells the caller what a refusal concerns.
 */
#include "S3Client/detail/WriteConditions.hpp"

#include <array>

#include "S3Client/S3XMLDocument.hpp"

namespace corvane::detail {
namespace {

// The canonical spellings. Every lookup and copy below goes through this list, so a condition is
// only ever reported under one of these names.
constexpr std::array<std::string_view, 2> conditionHeaders{"If-Match", "If-None-Match"};

// Whether `text` (lower case) names a write condition: a condition header not part of a copy
// source's ("x-amz-copy-source-if-match" is a different condition), or conditional writes as
// such.
bool namesWriteCondition(const std::string& text) {
    for (const std::string_view header :
         {std::string_view("if-none-match"), std::string_view("if-match")}) {
        // Every occurrence is checked, not just the first. In "x-amz-copy-source-if-match,
        // if-match" the first hit is preceded by "copy-source-" and skipped, and the second
        // returns true.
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
    // When neither header name appears, any mention of conditional writes as such counts.
    return text.find("conditional") != std::string::npos;
}

// Returns the entry of conditionHeaders, not `name`, so "if-match" comes back as "If-Match".
std::optional<std::string_view> conditionNamed(std::string_view name) {
    for (const std::string_view condition : conditionHeaders) {
        if (platform::equalsIgnoringCase(name, condition)) {
            return condition;
        }
    }
    return std::nullopt;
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
        if (conditionNamed(name)) {
            return true;
        }
    }
    return false;
}

RequestHeaders writeConditionsOf(const platform::HttpHeaders& headers) {
    RequestHeaders conditions;
    for (const std::string_view name : conditionHeaders) {
        if (auto value = headers.get(name)) {
            conditions[std::string(name)] = std::move(*value);
        }
    }
    return conditions;
}

// Keys are rewritten to the canonical spelling. When a condition appears in two spellings, the one
// met later in iteration replaces the earlier.
RequestHeaders writeConditionsOf(const RequestHeaders& headers) {
    RequestHeaders conditions;
    for (const auto& [name, value] : headers) {
        if (const auto condition = conditionNamed(name)) {
            conditions[std::string(*condition)] = value;
        }
    }
    return conditions;
}

void removeWriteConditions(platform::HttpHeaders& headers) {
    for (const std::string_view name : conditionHeaders) {
        headers.remove(name);
    }
}

void removeWriteConditions(RequestHeaders& headers) {
    std::erase_if(headers, [](const auto& field) { return conditionNamed(field.first); });
}

std::optional<S3HTTPClient::ConditionalWrite> conditionalWriteOf(std::string_view method,
                                                                 std::string_view query,
                                                                 bool namesCopySource) {
    using Write = S3HTTPClient::ConditionalWrite;
    // uploadId must be the first parameter or follow "&", so "partNumber=2&uploadId=7" counts but
    // "xuploadId=7" does not.
    const bool ofUpload =
        query.starts_with("uploadId=") || query.find("&uploadId=") != std::string_view::npos;
    // DELETE with an upload id aborts the upload and writes no object. POST writes one only when
    // it completes an upload. PUT with an upload id sends a part.
    if (method == "DELETE") {
        return ofUpload ? std::nullopt : std::optional(Write::deletion);
    }
    if (method == "POST") {
        return ofUpload ? std::optional(Write::completion) : std::nullopt;
    }
    if (method == "PUT" && !ofUpload) {
        return namesCopySource ? Write::copy : Write::put;
    }
    return std::nullopt;
}

bool refusesWriteCondition(long status, std::optional<std::string_view> body) {
    if (status == 501) {
        return true;
    }
    if (status != 400 || !body) {
        return false;
    }
    // Only a parsed document whose root is Error counts. An unparsable body or any other root is
    // taken as a failure of the write itself.
    const auto document = S3XMLDocument::parse(*body);
    if (!document || document->name != "Error") {
        return false;
    }
    // Some servers name the refused header only in an element of its own, beside a message
    // that names none.
    std::string text;
    // A missing element adds nothing. The space after each text keeps neighbouring texts from
    // joining into a false match.
    for (const std::string_view element : {"Code", "Message", "Header", "ArgumentName"}) {
        text += document->childText(element).value_or("") + " ";
    }
    return namesWriteCondition(platform::toLowerAscii(text));
}

}  // namespace corvane::detail
