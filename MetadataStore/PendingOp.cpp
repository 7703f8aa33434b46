#include "MetadataStore/PendingOp.hpp"

#include "MetadataStore/StoreErrors.hpp"

namespace corvane {

PendingOp PendingOp::make(OpType type, std::optional<std::string> itemId,
                          std::optional<std::string> srcKey, std::optional<std::string> dstKey,
                          std::optional<std::string> uploadId, std::optional<std::int64_t> size,
                          const platform::Clock& clock) {
    PendingOp op;
    op.type = type;
    op.itemId = std::move(itemId);
    op.srcKey = std::move(srcKey);
    op.dstKey = std::move(dstKey);
    op.uploadId = std::move(uploadId);
    op.size = size;
    op.createdAt = clock.wallNow();
    return op;
}

std::string_view PendingOp::rawValue(OpType type) {
    switch (type) {
        case OpType::upload:
            return "upload";
        case OpType::moveFile:
            return "moveFile";
        case OpType::moveFolder:
            return "moveFolder";
        case OpType::remove:
            return "delete";
    }
    return "upload";
}

PendingOp::OpType PendingOp::typeFromRaw(std::string_view text) {
    if (text == "upload") {
        return OpType::upload;
    }
    if (text == "moveFile") {
        return OpType::moveFile;
    }
    if (text == "moveFolder") {
        return OpType::moveFolder;
    }
    if (text == "delete") {
        return OpType::remove;
    }
    throw DecodingError("unknown pending operation type");
}

}  // namespace corvane
