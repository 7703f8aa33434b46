// Logging in the style of the unified system log: one line per message with level, subsystem
// and category. Arguments are formatted into "%{public}s" and "%{private}s" placeholders (a bare
// "%s" is private, "%d" style integer placeholders take the same qualifiers); private arguments
// print as "<private>" so that keys, names and paths never reach the log, unless the person
// debugging their own machine asks for them (configurePrivateValues). Secrets (keys, passwords,
// signatures) are never a log argument, private or not. On stderr, control characters inside a
// message are written as escapes ("\n", "\x1B"), so a message is one line, and each line starts
// with its time in UTC (ISO 8601 with milliseconds, "2026-12-13T21:18:12.345Z"), since stderr goes
// to a log file or a terminal; when stderr is the journal, which keeps the time of each line
// itself, the time is left out.
//
// Thread safety: Logger is immutable after construction and may be used from any thread. The
// sink is swapped only by tests, through ScopedLogCapture, while no other thread logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace corvane::platform {

enum class LogLevel { debug, info, notice, error, fault };

std::string_view logLevelName(LogLevel level);

// The environment variable that shows private arguments in the log lines of a process: "1" shows
// them, anything else (or none) keeps them "<private>". Read by each program's main only.
inline constexpr const char* kLogPrivateVariable = "CORVANE_LOG_PRIVATE";

// Sets whether private arguments are shown from the variable's value (null when it is not set).
// Called by main before its first log line; tests may call it from their own thread.
void configurePrivateValues(const char* variableValue);
bool privateValuesShown();

// Lines below `minimum` are not written to stderr (a capture still receives them). A command-line
// tool that says what happened in its own words raises it above the notices meant for the log.
void setStderrMinimumLevel(LogLevel minimum);

// Whether stderr is the journal's stream: `journalStream` is $JOURNAL_STREAM ("<device>:<inode>",
// null when unset), compared with the file open at `descriptor`.
bool isJournalStream(const char* journalStream, int descriptor);

struct LogRecord {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;  // already formatted, private arguments redacted
};

// The line written to stderr for `record`: "<time> [level] subsystem category: message", the time
// being `at` in UTC with milliseconds; without `at` the line starts at "[level]".
std::string stderrLine(const LogRecord& record,
                       std::optional<std::chrono::system_clock::time_point> at);

class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const LogRecord& record) = 0;
};

class Logger {
  public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    template <typename... Args>
    void log(LogLevel level, std::string_view format, const Args&... args) const {
        const std::vector<std::string> texts{toText(args)...};
        emit(level, format, texts);
    }
    template <typename... Args>
    void debug(std::string_view format, const Args&... args) const {
        log(LogLevel::debug, format, args...);
    }
    template <typename... Args>
    void info(std::string_view format, const Args&... args) const {
        log(LogLevel::info, format, args...);
    }
    template <typename... Args>
    void notice(std::string_view format, const Args&... args) const {
        log(LogLevel::notice, format, args...);
    }
    template <typename... Args>
    void error(std::string_view format, const Args&... args) const {
        log(LogLevel::error, format, args...);
    }
    template <typename... Args>
    void fault(std::string_view format, const Args&... args) const {
        log(LogLevel::fault, format, args...);
    }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Formats without emitting: exposed for tests of the placeholder rules. Private arguments
    // print as "<private>" unless `showPrivate`.
    static std::string format(std::string_view format, const std::vector<std::string>& args,
                              bool showPrivate = false);

  private:
    template <typename T>
    static std::string toText(const T& value) {
        if constexpr (std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) {
            return std::to_string(value);
        } else if constexpr (std::is_same_v<T, bool>) {
            return value ? "true" : "false";
        } else {
            return std::string(value);
        }
    }

    void emit(LogLevel level, std::string_view format, const std::vector<std::string>& args) const;

    std::string subsystem_;
    std::string category_;
};

// Routes every log line into memory for as long as it lives, then restores the previous sink.
class ScopedLogCapture : public LogSink {
  public:
    ScopedLogCapture();
    ~ScopedLogCapture() override;
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

    void write(const LogRecord& record) override;
    std::vector<LogRecord> records() const;

  private:
    LogSink* previous_;
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;  // guarded by mutex_
};

}  // namespace corvane::platform
