#include "S3Client/S3RequestBodies.hpp"

#include <algorithm>

namespace corvane::S3RequestBodies {

std::string escapeText(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '\r':
                escaped += "&#13;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string completeMultipartUpload(std::vector<CompletedPart> parts) {
    std::stable_sort(parts.begin(), parts.end(),
                     [](const auto& a, const auto& b) { return a.partNumber < b.partNumber; });
    std::string body = "<CompleteMultipartUpload>";
    for (const auto& part : parts) {
        body += "<Part><PartNumber>";
        body += std::to_string(part.partNumber);
        body += "</PartNumber><ETag>\"";
        body += escapeText(part.etag);
        body += "\"</ETag></Part>";
    }
    body += "</CompleteMultipartUpload>";
    return body;
}

std::string deleteObjects(std::span<const std::string> keys) {
    std::string body = "<Delete><Quiet>true</Quiet>";
    for (const auto& key : keys) {
        body += "<Object><Key>";
        body += escapeText(key);
        body += "</Key></Object>";
    }
    body += "</Delete>";
    return body;
}

}  // namespace corvane::S3RequestBodies
