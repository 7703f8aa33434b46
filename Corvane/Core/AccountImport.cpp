/*
 * Turns the account import file into records and back. readImportFile returns the file's text only
 * after the open descriptor shows a regular file owned by `owner` with no group or other
 * permission bits. decodeImportFile splits that text into valid records and refused ones, each
 * refused one kept with its reason, number and JSON. importMatches and importedAccount let a
 * caller update a stored account or build a new one, and importFileOf rebuilds a file from the
 * refused sources.
 */
#include "Corvane/Core/AccountImport.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace corvane::app {

namespace {

using nlohmann::json;

// Each throws std::invalid_argument with the reason a record is refused.
std::string requiredText(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        throw std::invalid_argument(std::string("\"") + key + "\" is missing");
    }
    if (!found->is_string()) {
        throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    }
    return found->get<std::string>();
}

std::optional<std::string> optionalText(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        throw std::invalid_argument(std::string("\"") + key + "\" is not a text");
    }
    return found->get<std::string>();
}

ImportRecord decodeRecord(const json& object) {
    if (!object.is_object()) {
        throw std::invalid_argument("it is not a JSON object");
    }
    ImportRecord record;
    record.displayName = requiredText(object, "displayName");
    record.endpoint = requiredText(object, "endpoint");
    // Only region and prefix have defaults: {"region": null} gives "us-east-1", while {"region":
    // 5} is refused as not a text.
    record.region = optionalText(object, "region").value_or("us-east-1");
    record.bucket = requiredText(object, "bucket");
    record.prefix = optionalText(object, "prefix").value_or("");
    record.accessKeyID = requiredText(object, "accessKeyID");
    record.secretAccessKey = requiredText(object, "secretAccessKey");
    if (const auto found = object.find("usePathStyle");
        found != object.end() && !found->is_null()) {
        if (!found->is_boolean()) {
            throw std::invalid_argument("\"usePathStyle\" is not true or false");
        }
        record.usePathStyle = found->get<bool>();
    }
    // 2.5 fails is_number_integer, and 18446744073709551615 is unsigned and above INT64_MAX; both
    // throw, so get<std::int64_t>() only sees values it can hold.
    if (const auto found = object.find("cacheCapMB"); found != object.end() && !found->is_null()) {
        // 2.5 is no whole number of megabytes, and a number beyond 64 bits is no cap at all.
        if (!found->is_number_integer() ||
            (found->is_number_unsigned() &&
             found->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
            throw std::invalid_argument("\"cacheCapMB\" is not a whole number of megabytes");
        }
        record.cacheCapMB = found->get<std::int64_t>();
    }
    return record;
}

}  // namespace

std::optional<DecodedImportFile> decodeImportFile(std::string_view text) {
    json document;
    try {
        // json::parse throws on any syntax error, empty text included, and that becomes none
        // rather than an exception.
        document = json::parse(text);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!document.is_array() && !document.is_object()) {
        return std::nullopt;
    }
    // A lone object is wrapped in a one-element array so both shapes share the loop. An empty
    // array gives total 0 and no records, which is still a value.
    const json elements = document.is_array() ? document : json::array({document});
    DecodedImportFile decoded;
    decoded.total = elements.size();
    std::size_t number = 0;
    for (const auto& element : elements) {
        ++number;
        try {
            auto record = decodeRecord(element);
            record.number = number;
            record.source = element.dump();
            decoded.records.push_back(std::move(record));
        } catch (const std::exception& e) {
            decoded.refused.push_back("record " + std::to_string(number) + " of " +
                                      std::to_string(elements.size()) + " is refused: " + e.what() +
                                      ".");
            decoded.refusedNumbers.push_back(number);
            decoded.refusedSources.push_back(element.dump());
        }
    }
    return decoded;
}

std::string importFileOf(const std::vector<std::string>& sources) {
    json array = json::array();
    for (const auto& source : sources) {
        // Each source must be JSON text, as dump() wrote it in decodeImportFile; any other text
        // makes json::parse throw out of this function.
        array.push_back(json::parse(source));
    }
    return array.dump(2) + "\n";
}

bool importMatches(const AccountConfig& stored, const ImportRecord& record) {
    return stored.endpoint == record.endpoint && stored.bucket == record.bucket &&
           stored.prefix == record.prefix;
}

AccountConfig importedAccount(const ImportRecord& record, const platform::Uuid& id) {
    // The record's secretAccessKey, number and source are not copied into the account.
    AccountConfig account;
    account.id = id;
    account.displayName = record.displayName;
    account.endpoint = record.endpoint;
    account.region = record.region;
    account.bucket = record.bucket;
    account.prefix = record.prefix;
    account.accessKeyID = record.accessKeyID;
    account.usePathStyle = record.usePathStyle;
    account.cacheCapMB = record.cacheCapMB;
    account.flavor = std::nullopt;
    return account;
}

std::optional<std::string> readImportFile(const std::filesystem::path& path,
                                          const platform::Logger& log, uid_t owner) {
    // O_NONBLOCK: a FIFO put in its place must not hang the start; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        // A missing file, or a missing folder on the way to it, is the ordinary case and is not
        // logged.
        if (error == ENOENT || error == ENOTDIR) {
            return std::nullopt;
        }
        // With O_NOFOLLOW, a symbolic link as the last part of the path fails with ELOOP, so the
        // link's target is never read.
        if (error == ELOOP) {
            log.error("import-account.json is a symbolic link; it is left in place unread");
        } else {
            log.error("import-account.json cannot be opened: %{public}s", std::strerror(error));
        }
        return std::nullopt;
    }
    // Closes the descriptor on every return below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat info {};
    // fstat on the open descriptor checks the very file that will be read, not whatever the path
    // names afterwards.
    if (::fstat(fd, &info) != 0) {
        log.error("import-account.json cannot be examined: %{public}s", std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        log.error("import-account.json is not a regular file; it is left in place unread");
        return std::nullopt;
    }
    if (info.st_uid != owner) {
        log.error("import-account.json belongs to another user; it is left in place unread");
        return std::nullopt;
    }
    // Any group or other bit refuses the file: mode 0600 passes, while 0640 or 0604 is refused and
    // logged with that mode.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        log.error(
            "import-account.json is open to other users (mode %{public}s); it holds a secret and "
            "is left in place unread until only its owner may read and write it",
            [&] {
                char text[8];
                std::snprintf(text, sizeof text, "%04o",
                              static_cast<unsigned>(info.st_mode & 07777));
                return std::string(text);
            }());
        return std::nullopt;
    }

    std::string text;
    char buffer[16384];
    for (;;) {
        // An empty file ends at the first read and yields an empty string, a value rather than
        // none.
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            log.error("import-account.json cannot be read: %{public}s", std::strerror(errno));
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

}  // namespace corvane::app
