#include "MetadataStore/TransferRecord.hpp"

#include "MetadataStore/StoreErrors.hpp"

namespace corvane {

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
    return direction == Direction::upload ? "upload" : "download";
}

std::string_view TransferRecord::rawValue(State state) {
    switch (state) {
        case State::active:
            return "active";
        case State::done:
            return "done";
        case State::failed:
            return "failed";
    }
    return "active";
}

TransferRecord::Direction TransferRecord::directionFromRaw(std::string_view text) {
    if (text == "upload") {
        return Direction::upload;
    }
    if (text == "download") {
        return Direction::download;
    }
    throw DecodingError("unknown transfer direction");
}

TransferRecord::State TransferRecord::stateFromRaw(std::string_view text) {
    if (text == "active") {
        return State::active;
    }
    if (text == "done") {
        return State::done;
    }
    if (text == "failed") {
        return State::failed;
    }
    throw DecodingError("unknown transfer state");
}

}  // namespace corvane
