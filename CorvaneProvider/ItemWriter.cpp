/*
 * `UnsupportedItemWriter` refuses every change: creation, modification and deletion each throw a
 * featureUnsupported `platform::FileError` through the shared `unsupported` helper. Its recovery
 * of earlier operations does nothing.
 */
#include "CorvaneProvider/ItemWriter.hpp"

#include "Platform/Errors.hpp"

namespace corvane {
namespace {

[[noreturn]] void unsupported() {
    throw platform::FileError(platform::FileErrorCode::featureUnsupported,
                              "The feature is not supported.");
}

}  // namespace

std::shared_ptr<const fp::Item> UnsupportedItemWriter::createItem(
    std::shared_ptr<const fp::Item>, fp::ItemFields, const std::optional<std::filesystem::path>&,
    fp::CreateItemOptions, std::shared_ptr<fp::Progress>, std::stop_token) {
    unsupported();
}

ItemWriter::ModifyOutcome UnsupportedItemWriter::modifyItem(
    std::shared_ptr<const fp::Item>, const fp::ItemVersion&, fp::ItemFields,
    const std::optional<std::filesystem::path>&, std::shared_ptr<fp::Progress>, std::stop_token) {
    unsupported();
}

void UnsupportedItemWriter::deleteItem(const fp::ItemIdentifier&, std::stop_token) {
    unsupported();
}

// Nothing is pending when no change was ever written, so recovery returns at once.
void UnsupportedItemWriter::recoverPendingOps(std::stop_token) {}

}  // namespace corvane
