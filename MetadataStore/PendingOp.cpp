/*
 * Converts each pending operation kind to the text stored in the table and back through one shared
 * table, and builds unstored records stamped with the given clock's wall time.
 */
#include "MetadataStore/PendingOp.hpp"

#include "MetadataStore/detail/RawValues.hpp"

namespace corvane {
namespace {

// The deletion kind is stored as "delete", the name it has always had in the table.
constexpr detail::RawValue<PendingOp::OpType> kTypes[] = {
    {PendingOp::OpType::upload, "upload"},
    {PendingOp::OpType::moveFile, "moveFile"},
    {PendingOp::OpType::moveFolder, "moveFolder"},
    {PendingOp::OpType::remove, "delete"},
};

}  // namespace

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
    // Only createdAt reads the clock; id and srcEtag stay empty here, set later by the store.
    op.createdAt = clock.wallNow();
    return op;
}

std::string_view PendingOp::rawValue(OpType type) {
    return detail::rawText(kTypes, type);
}

// Reads the same kTypes table as rawValue, so stored texts round-trip, e.g. "delete" back to
// remove.
PendingOp::OpType PendingOp::typeFromRaw(std::string_view text) {
    return detail::valueForRawText(kTypes, text, "pending operation type");
}

}  // namespace corvane
