// One row of "transfers": a download or upload of the extension, shown by the application.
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

struct TransferRecord {
    enum class Direction { upload, download };
    enum class State { active, done, failed };

    std::string id;
    std::string filename;
    Direction direction = Direction::download;
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    State state = State::active;
    std::optional<std::string> error;
    platform::Date startedAt;
    platform::Date updatedAt;  // set by the store on every write

    static constexpr const char* databaseTableName = "transfers";

    // A new active transfer: no bytes done, no error; startedAt and then updatedAt read from
    // `clock`, in that order.
    static TransferRecord start(std::string id, std::string filename, Direction direction,
                                std::int64_t bytesTotal, const platform::Clock& clock);

    // Raw texts as stored: "upload", "download"; "active", "done", "failed".
    static std::string_view rawValue(Direction direction);
    static std::string_view rawValue(State state);
    // Throw DecodingError for a text that is none of the raw values.
    static Direction directionFromRaw(std::string_view text);
    static State stateFromRaw(std::string_view text);

    bool operator==(const TransferRecord&) const = default;
};

}  // namespace corvane
