// One row of "pendingOps": a multi-step remote change of the extension that is in progress, kept
// so that an operation cut short can be settled at the next start.
//
// Thread safety: values only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Clock.hpp"
#include "Platform/Date.hpp"

namespace corvane {

struct PendingOp {
    // Stored as "upload", "moveFile", "moveFolder" and "delete".
    enum class OpType { upload, moveFile, moveFolder, remove };

    std::optional<std::int64_t> id;  // assigned by the database on insert
    OpType type = OpType::upload;
    std::optional<std::string> itemId;
    std::optional<std::string> srcKey;
    std::optional<std::string> dstKey;
    std::optional<std::string> uploadId;
    std::optional<std::int64_t> size;
    platform::Date createdAt;
    // The ETag of the source object the operation was made on (a move's source, a deletion's
    // object): a later step deletes that object only while it still holds this version. None in
    // rows written before it was recorded, and for uploads and folders.
    std::optional<std::string> srcEtag;

    static constexpr const char* databaseTableName = "pendingOps";

    // A record not yet stored (no id), made now.
    static PendingOp make(OpType type, std::optional<std::string> itemId,
                          std::optional<std::string> srcKey, std::optional<std::string> dstKey,
                          std::optional<std::string> uploadId, std::optional<std::int64_t> size,
                          const platform::Clock& clock);

    static std::string_view rawValue(OpType type);
    // Throws DecodingError for a text that is none of the raw values.
    static OpType typeFromRaw(std::string_view text);

    bool operator==(const PendingOp&) const = default;
};

}  // namespace corvane
