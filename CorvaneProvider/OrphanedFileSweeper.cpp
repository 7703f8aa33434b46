#include "CorvaneProvider/OrphanedFileSweeper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace corvane::OrphanedFileSweeper {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// now - maxAge in whole microseconds, saturating, so the boundary compares exactly.
std::int64_t cutoffMicros(platform::Date now, double maxAgeSeconds) {
    const double ageMicros = std::round(maxAgeSeconds * 1e6);
    const std::int64_t nowMicros = now.microsecondsSince1970();
    if (ageMicros >= 9.2e18)
        return kMin;
    if (ageMicros <= -9.2e18)
        return kMax;
    const auto age = static_cast<std::int64_t>(ageMicros);
    if (age > 0 && nowMicros < kMin + age)
        return kMin;
    if (age < 0 && nowMicros > kMax + age)
        return kMax;
    return nowMicros - age;
}

// Flooring to whole microseconds keeps "strictly before" exact against a whole-microsecond
// cutoff. Some file systems store second counts whose microseconds exceed 64 bits: those
// saturate, so a file dated in the far future stays and one in the far past goes.
std::int64_t modificationMicros(const struct stat& st) {
    std::int64_t micros = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(st.st_mtim.tv_sec), 1'000'000, &micros)) {
        return st.st_mtim.tv_sec < 0 ? kMin : kMax;
    }
    // tv_nsec lies in [0, 1e9): only an addition to a value near the top can overflow.
    if (__builtin_add_overflow(micros, static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1000),
                               &micros)) {
        return kMax;
    }
    return micros;
}

}  // namespace

Result sweep(const std::filesystem::path& directory, double maxAgeSeconds,
             platform::Date now) noexcept {
    return detail::sweep(directory, maxAgeSeconds, now, [](const std::filesystem::path& file) {
        return ::unlink(file.c_str()) == 0;
    });
}

Result detail::sweep(const std::filesystem::path& directory, double maxAgeSeconds,
                     platform::Date now, const RemoveFile& remove) noexcept {
    Result result;
    if (std::isnan(maxAgeSeconds)) {
        return result;
    }
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return result;
    }
    const std::int64_t cutoff = cutoffMicros(now, maxAgeSeconds);
    const int dirFd = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (!S_ISREG(st.st_mode) || modificationMicros(st) >= cutoff) {
            continue;
        }
        bool removed = false;
        try {
            removed = remove(directory / name);
        } catch (...) {
            removed = false;
        }
        if (removed) {
            ++result.removed;
            result.bytes += static_cast<std::int64_t>(st.st_size);
        } else {
            ++result.failed;
        }
    }
    ::closedir(dir);
    return result;
}

}  // namespace corvane::OrphanedFileSweeper
