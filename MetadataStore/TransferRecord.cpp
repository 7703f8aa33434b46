/*
 * Builds new transfer records and converts their direction and state to and from the texts stored
 * in the transfers table. Each enumeration has one (value, text) table that serves both directions
 * of conversion.
 */
#include "MetadataStore/TransferRecord.hpp"

#include "MetadataStore/detail/RawValues.hpp"

namespace corvane {
namespace {

// These texts are what the rows hold. SQL elsewhere compares state against the literal 'active',
// so changing a text changes how existing rows are read.
constexpr detail::RawValue<TransferRecord::Direction> kDirections[] = {
    {TransferRecord::Direction::upload, "upload"},
    {TransferRecord::Direction::download, "download"},
};

constexpr detail::RawValue<TransferRecord::State> kStates[] = {
    {TransferRecord::State::active, "active"},
    {TransferRecord::State::done, "done"},
    {TransferRecord::State::failed, "failed"},
};

}  // namespace

// wallNow is called twice, so updatedAt may be a little later than startedAt. bytesDone, state and
// error keep their defaults: 0, active and no value.
TransferRecord TransferRecord::start(std::string id, std::string filename, Direction direction,
                                     std::int64_t bytesTotal, const platform::Clock& clock) {
    TransferRecord record;
    record.id = std::move(id);
    record.filename = std::move(filename);
    record.direction = direction;
    record.bytesTotal = bytesTotal;
    record.startedAt = clock.wallNow();
    record.updatedAt = clock.wallNow();
    return record;
}

std::string_view TransferRecord::rawValue(Direction direction) {
    return detail::rawText(kDirections, direction);
}

std::string_view TransferRecord::rawValue(State state) {
    return detail::rawText(kStates, state);
}

// A text outside the table throws DecodingError "unknown transfer direction"; the state reader
// below says "unknown transfer state".
TransferRecord::Direction TransferRecord::directionFromRaw(std::string_view text) {
    return detail::valueForRawText(kDirections, text, "transfer direction");
}

TransferRecord::State TransferRecord::stateFromRaw(std::string_view text) {
    return detail::valueForRawText(kStates, text, "transfer state");
}

}  // namespace corvane
