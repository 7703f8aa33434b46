/*
 * Implements logging. Logger formats a message with its arguments, hiding private ones, and hands
 * a LogRecord to the sink held in an atomic pointer; by default that sink writes one line per
 * record to stderr. ScopedLogCapture swaps itself in as the sink and restores the previous one
 * when destroyed. Stderr lines carry a UTC timestamp unless stderr is the systemd journal, and
 * control characters in messages are escaped.
 */
#include "Platform/Logger.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace corvane::platform {
namespace {

// Error texts from servers and file names reach messages; a line break in one must not start
// what reads as a new log line, so control characters are written as escapes.
void appendOnOneLine(std::string& line, std::string_view message) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\n') {
            line.append("\\n");
        } else if (byte == '\r') {
            line.append("\\r");
        } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
            // For example, byte 0x1B becomes the four characters \x1B, from kHex[1] then kHex[11].
            // Tabs and bytes of 0x80 and above pass through unchanged.
            line.append("\\x").push_back(kHex[byte >> 4]);
            line.push_back(kHex[byte & 0x0F]);
        } else {
            line.push_back(c);
        }
    }
}

// Starts at debug, so nothing is filtered until setStderrMinimumLevel changes it.
std::atomic<LogLevel> gStderrMinimum{LogLevel::debug};

class StderrSink final : public LogSink {
  public:
    void write(const LogRecord& r) override {
        if (r.level < gStderrMinimum.load()) {
            return;
        }
        // Decided once: where stderr goes does not change while the process runs.
        static const bool journal = isJournalStream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO);
        // Under the journal no timestamp is written, since the journal records its own time for
        // each line.
        std::optional<std::chrono::system_clock::time_point> at;
        if (!journal) {
            at = std::chrono::system_clock::now();
        }
        // One fputs per line keeps lines of concurrent writers whole.
        std::fputs(stderrLine(r, at).c_str(), stderr);
    }
};

StderrSink gStderrSink;
// Atomic so that emit can read the sink while ScopedLogCapture swaps it from another thread.
std::atomic<LogSink*> gSink{&gStderrSink};

// "2026-12-13T21:18:12.345Z".
std::string utcTimestamp(std::chrono::system_clock::time_point at) {
    const auto milliseconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    // Split into whole seconds and the rest: 1,234 ms after a whole second adds one second and
    // leaves 234, printed as ".234Z".
    const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
    const int remainder = static_cast<int>(milliseconds % 1000);
    std::tm utc{};
    char text[40];
    // If the time cannot be converted or formatted, the timestamp is a single "-".
    if (gmtime_r(&seconds, &utc) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc) == 0) {
        return "-";
    }
    char withMilliseconds[48];
    std::snprintf(withMilliseconds, sizeof withMilliseconds, "%s.%03dZ", text, remainder);
    return withMilliseconds;
}

constexpr std::string_view kPrivate = "<private>";

std::atomic<bool> gShowPrivate{false};

}  // namespace

std::string stderrLine(const LogRecord& r,
                       std::optional<std::chrono::system_clock::time_point> at) {
    std::string line;
    line.reserve(r.message.size() + 96);
    if (at) {
        line.append(utcTimestamp(*at)).append(" ");
    }
    line.append("[").append(logLevelName(r.level)).append("] ");
    line.append(r.subsystem).append(" ").append(r.category).append(": ");
    appendOnOneLine(line, r.message);
    line.append("\n");
    return line;
}

void setStderrMinimumLevel(LogLevel minimum) {
    gStderrMinimum = minimum;
}

bool isJournalStream(const char* journalStream, int descriptor) {
    if (journalStream == nullptr) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // JOURNAL_STREAM holds the device and inode of the journal's stream. The descriptor counts as
    // the journal only if both match what fstat reports; any parse or fstat failure means it does
    // not.
    if (std::sscanf(journalStream, "%llu:%llu", &device, &inode) != 2) {
        return false;
    }
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) {
        return false;
    }
    return static_cast<unsigned long long>(status.st_dev) == device &&
           static_cast<unsigned long long>(status.st_ino) == inode;
}

void configurePrivateValues(const char* variableValue) {
    // Only the exact text "1" shows private values; "true" and "0" both hide them.
    gShowPrivate = variableValue != nullptr && std::string_view(variableValue) == "1";
}

bool privateValuesShown() {
    return gShowPrivate;
}

std::string_view logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "notice";
        case LogLevel::error:
            return "error";
        case LogLevel::fault:
            return "fault";
    }
    return "unknown";
}

std::string Logger::format(std::string_view format, const std::vector<std::string>& args,
                           bool showPrivate) {
    std::string out;
    out.reserve(format.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        // A '%' as the last character has nothing after it and is copied as text.
        if (c != '%' || i + 1 >= format.size()) {
            out.push_back(c);
            continue;
        }
        if (format[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        // %{public}X, %{private}X or %X, where X is one conversion letter (s, d, ld, lld, u, ...).
        std::size_t j = i + 1;
        bool isPublic = false;
        if (format[j] == '{') {
            const std::size_t close = format.find('}', j);
            // An unclosed brace is no placeholder: the '%' is copied, and the rest follows as
            // plain text.
            if (close == std::string_view::npos) {
                out.push_back(c);
                continue;
            }
            isPublic = format.substr(j + 1, close - j - 1) == "public";
            j = close + 1;
        }
        // Length modifiers are skipped, so %ld and %lld both reach their conversion letter d.
        while (j < format.size() && (format[j] == 'l' || format[j] == 'z' || format[j] == 'q')) {
            ++j;
        }
        if (j >= format.size()) {
            // A placeholder cut off at the end, such as "%l", is copied as written.
            out.append(format.substr(i));
            break;
        }
        const char conversion = format[j];
        // Numbers are public unless marked private, as in the system log; strings are private
        // unless marked public.
        const bool isNumber = conversion == 'd' || conversion == 'u' || conversion == 'i' ||
                              conversion == 'f' || conversion == 'g';
        const bool markedPrivate = format.substr(i + 1, j - i).starts_with("{private}");
        // Traced: "%{public}s had %d of %{private}d, %s" with "a", "3", "4", "b" and showPrivate
        // false gives "a had 3 of <private>, <private>".
        const bool show = showPrivate || isPublic || (isNumber && !markedPrivate);
        // A placeholder without an argument writes nothing but still uses up an index, so later
        // arguments do not shift.
        if (next < args.size()) {
            out.append(show ? std::string_view(args[next]) : kPrivate);
        }
        ++next;
        i = j;
    }
    return out;
}

void Logger::emit(LogLevel level, std::string_view fmt,
                  const std::vector<std::string>& args) const {
    // The private setting is read on each call, so configurePrivateValues takes effect from the
    // next message.
    LogRecord record{level, subsystem_, category_, format(fmt, args, gShowPrivate)};
    gSink.load()->write(record);
}

// Each capture restores its own predecessor when destroyed, so nested captures must end in the
// reverse order of their creation.
ScopedLogCapture::ScopedLogCapture() : previous_(gSink.exchange(this)) {}

ScopedLogCapture::~ScopedLogCapture() {
    gSink.store(previous_);
}

void ScopedLogCapture::write(const LogRecord& record) {
    // Locked because the sink is called from whichever thread logs.
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<LogRecord> ScopedLogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

}  // namespace corvane::platform
