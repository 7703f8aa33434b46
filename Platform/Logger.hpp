// Logging in the style of the unified system log: one line per message with level, subsystem
// and category. Arguments are formatted into "%{public}s" and "%{private}s" placeholders (a bare
// "%s" is private, "%d" style integer placeholders take the same qualifiers); private arguments
// print as "<private>" so that keys, names and paths never reach the log, unless the person
// debugging their own machine asks for them (configurePrivateValues). Secrets (keys, passwords,
// signatures) are never a log argument, private or not. On stderr, control characters inside a
// message are written as escapes ("\n", "\x1B"), so a message is one line.
//
// Thread safety: Logger is immutable after construction and may be used from any thread. The
// sink is swapped only by tests, through ScopedLogCapture, while no other thread logs.
#pragma once

#include <cstdint>
#include <mutex>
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

struct LogRecord {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;  // already formatted, private arguments redacted
};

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
