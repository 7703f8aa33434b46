// The account import file ("Corvane/import-account.json" in the shared container): accounts
// with their secrets that another program or a person leaves for the next start. It carries a
// secret in clear text, so it is read only when it is a regular file of its own (a link is not
// followed), owned by the user, that no group or other user may read or write; anything else is
// left in place with a log line saying why.
//
// Thread safety: pure functions over their arguments; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/Logger.hpp"
#include "SharedModels/AccountConfig.hpp"

namespace corvane::app {

// One account of the import file. Required: displayName, endpoint, bucket, accessKeyID,
// secretAccessKey; the rest default as below. A null value counts as absent.
struct ImportRecord {
    std::string displayName;
    std::string endpoint;
    std::string region = "us-east-1";
    std::string bucket;
    std::string prefix;
    std::string accessKeyID;
    std::string secretAccessKey;
    bool usePathStyle = false;
    std::optional<std::int64_t> cacheCapMB;
    // Its place in the file, from 1, and its JSON as it stood there: what is kept of it when
    // it cannot be imported.
    std::size_t number = 0;
    std::string source;
};

struct DecodedImportFile {
    // The valid records, in file order.
    std::vector<ImportRecord> records;
    // Why each other record is refused (a required key missing, a value of the wrong JSON type,
    // not an object), one sentence each naming the record's place in the file.
    std::vector<std::string> refused;
    // The refused records' places in the file (from 1) and their JSON, beside `refused`.
    std::vector<std::size_t> refusedNumbers;
    std::vector<std::string> refusedSources;
    // How many records the file holds, valid or not.
    std::size_t total = 0;
};

// The records of `sources` (JSON texts) as one import file: what a partly imported file is
// kept as, without the records, and secrets, that were imported.
std::string importFileOf(const std::vector<std::string>& sources);

// The records of an import file: an array of account objects, or one account object. A bad
// record is refused on its own and spoils none of the others. None when the text is not JSON or
// its top level is neither an object nor an array.
std::optional<DecodedImportFile> decodeImportFile(std::string_view text);

// Whether a stored account is the one a record updates: the same endpoint, bucket and prefix,
// compared exactly.
bool importMatches(const AccountConfig& stored, const ImportRecord& record);

// The account a record becomes, with the given identifier; no provider kind.
AccountConfig importedAccount(const ImportRecord& record, const platform::Uuid& id);

// The text of the import file at `path`, or none: silently when there is no file, with an error
// logged to `log` when the file is refused (a link, not a regular file, owned by another user
// than `owner`, open to group or others) or cannot be read.
std::optional<std::string> readImportFile(const std::filesystem::path& path,
                                          const platform::Logger& log, uid_t owner);

}  // namespace corvane::app
