/*
 * Checks that DomainRegistry keeps its domain records in domains.json under a given state folder
 * and carries them across a reopen, in order. Several tests open a second registry on the same
 * folder to prove a change was written. Other tests cover file modes, refusal of linked state
 * folders, checks on identifiers and display names, failed saves that must leave the registry as
 * it was, and files that must be refused on load without being changed.
 */
#include "FileProviderHost/DomainRegistry.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "FileProviderHost/HostError.hpp"
#include "HostTestSupport.hpp"
#include "Platform/Errors.hpp"
#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using host::DomainRecord;
using host::DomainRegistry;
namespace HostErrorCode = host::HostErrorCode;
namespace code = fp::FileProviderErrorCode;

class DomainRegistryTest : public ::testing::Test {
  protected:
    // The folder given to the registry; domains.json lies directly inside it and replica folders
    // go under its domains subfolder.
    std::filesystem::path state() const { return temp_.path() / "state" / "fileprovider"; }
    std::filesystem::path file() const { return state() / "domains.json"; }
    // Makes the folders first so a file can be planted before any registry exists.
    void writeFile(const std::string& text) {
        std::filesystem::create_directories(state());
        std::ofstream(file()) << text;
    }

    TempDir temp_;
};

TEST_F(DomainRegistryTest, ChangesSurviveARestartInOrder) {
    {
        DomainRegistry registry(state());
        registry.add({"AAAA", "Work"});
        registry.add({"BBBB", "Photos"});
        registry.add({"CCCC", "Music"});
        registry.disconnect("BBBB", "Updating account settings");
        registry.remove("CCCC");
    }
    DomainRegistry reopened(state());
    const std::vector<DomainRecord> expected = {
        {"AAAA", "Work", true, ""},
        {"BBBB", "Photos", false, "Updating account settings"},
    };
    // Order follows the adds, CCCC is gone, and BBBB keeps its reason after the reopen.
    EXPECT_EQ(reopened.list(), expected);
    reopened.reconnect("BBBB");
    // Reconnect sets connected back to true, clears the reason and writes both.
    EXPECT_EQ(DomainRegistry(state()).find("BBBB"), (DomainRecord{"BBBB", "Photos", true, ""}));
}

TEST_F(DomainRegistryTest, FoldersAndFileArePrivate) {
    DomainRegistry registry(state());
    registry.add({"AAAA", "Work"});
    EXPECT_EQ(modeOf(state()), 0700u);
    EXPECT_EQ(modeOf(state() / "domains"), 0700u);
    EXPECT_EQ(modeOf(file()), 0600u);
    // A replica folder is named by the domain's identifier.
    EXPECT_EQ(registry.replicaFolder("AAAA"), state() / "domains" / "AAAA");
}

// A link "fileprovider -> a folder of someone else" under a state folder others can write made
// the daemon keep its registry and every replica in that folder.
TEST_F(DomainRegistryTest, AStateOrReplicasFolderReachedThroughALinkIsRefused) {
    // The folder each link points at; it must stay empty.
    const std::filesystem::path theirs = temp_.path() / "theirs";
    std::filesystem::create_directories(theirs);
    // The state folder and its domains subfolder are each tried as the link in turn.
    for (const auto& link : {state(), state() / "domains"}) {
        SCOPED_TRACE(link.string());
        // Starts each round from an empty state tree.
        std::filesystem::remove_all(temp_.path() / "state");
        std::filesystem::create_directories(link.parent_path());
        std::filesystem::create_directory_symlink(theirs, link);
        // Either the constructor or the first add must throw FileError.
        EXPECT_THROW(
            {
                DomainRegistry registry(state());
                registry.add({"AAAA", "Work"});
            },
            platform::FileError);
        EXPECT_TRUE(std::filesystem::is_empty(theirs)) << "nothing was put there";
    }
}

TEST_F(DomainRegistryTest, AddingAgainRenamesAndKeepsTheConnectionState) {
    DomainRegistry registry(state());
    registry.add({"AAAA", "Work"});
    registry.disconnect("AAAA", "paused");
    // add returns the stored record: the new name, with the earlier connection state and reason
    // carried over.
    const DomainRecord record = registry.add({"AAAA", "Office"});
    EXPECT_EQ(record, (DomainRecord{"AAAA", "Office", false, "paused"}));
    EXPECT_EQ(registry.list().size(), 1u);
    // Identifiers are compared exactly: another case is another domain.
    registry.add({"aaaa", "Other"});
    EXPECT_EQ(registry.list().size(), 2u);
}

TEST_F(DomainRegistryTest, UnknownDomainsAreNotFound) {
    DomainRegistry registry(state());
    registry.add({"AAAA", "Work"});
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"remove", [&] { registry.remove("BBBB"); }},
        {"disconnect", [&] { registry.disconnect("BBBB", "why"); }},
        {"reconnect", [&] { registry.reconnect("BBBB"); }},
    };
    for (const auto& [name, call] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(fileProviderCodeOf(call), code::providerNotFound);
    }
    EXPECT_EQ(registry.list().size(), 1u);
}

TEST_F(DomainRegistryTest, UnusableNamesAreRefusedAndNothingIsWritten) {
    DomainRegistry registry(state());
    // A 248-byte name is refused because "Corvane-" adds 8 bytes, giving 256, one over the 255
    // that a folder name may have.
    const std::vector<std::pair<std::string, fp::Domain>> cases = {
        {"empty identifier", {"", "Work"}},
        {"identifier climbing out", {"../x", "Work"}},
        {"identifier with a slash", {"a/b", "Work"}},
        {"identifier starting with a dot", {".hidden", "Work"}},
        {"identifier too long", {std::string(65, 'A'), "Work"}},
        {"identifier with a space", {"A B", "Work"}},
        {"empty display name", {"AAAA", ""}},
        {"display name with a slash", {"AAAA", "a/b"}},
        {"display name with NUL", {"AAAA", std::string("a\0b", 3)}},
        {"display name with a newline", {"AAAA", "a\nb"}},
        {"display name too long for a folder", {"AAAA", std::string(248, 'n')}},
    };
    for (const auto& [name, domain] : cases) {
        SCOPED_TRACE(name);
        // The init-capture binds domain by reference, since a structured binding cannot be
        // captured directly before C++20.
        EXPECT_EQ(hostCodeOf([&, &d = domain] { registry.add(d); }),
                  HostErrorCode::invalidArgument);
    }
    EXPECT_TRUE(registry.list().empty());
    // Refused adds write nothing, not even an empty file.
    EXPECT_FALSE(std::filesystem::exists(file()));
    // The longest name that still makes a folder name of 255 bytes is fine, as is UTF-8.
    registry.add({"AAAA", std::string(247, 'n')});
    // Each é is two UTF-8 bytes.
    registry.add({"BBBB", "Fotos \xC3\xA9t\xC3\xA9"});
    EXPECT_EQ(registry.list().size(), 2u);
}

TEST_F(DomainRegistryTest, TwoDomainsCannotShareAMountFolder) {
    DomainRegistry registry(state());
    registry.add({"AAAA", "Work"});
    // The same display name would give both domains mnt/Corvane-Work, so BBBB is refused even with
    // its own identifier.
    EXPECT_EQ(hostCodeOf([&] { registry.add({"BBBB", "Work"}); }), HostErrorCode::invalidArgument);
    EXPECT_EQ(registry.list().size(), 1u);
}

// A change whose save fails must leave the registry as it was: a removal that is not on disk
// must not drop the domain from the list, or the next start would bring it back unasked.
TEST_F(DomainRegistryTest, AFailedSaveLeavesTheRegistryAsItWas) {
    DomainRegistry registry(state());
    registry.add({"AAAA", "Work"});
    registry.add({"BBBB", "Photos"});
    registry.disconnect("BBBB", "paused");
    const std::vector<DomainRecord> before = registry.list();
    // A folder where the file goes makes every save fail, also for root.
    std::filesystem::remove(file());
    std::filesystem::create_directory(file());
    const struct {
        const char* name;
        std::function<void()> change;
    } changes[] = {
        {"add",
         [&] {
             registry.add({"CCCC", "Music"});
         }},
        {"rename",
         [&] {
             registry.add({"AAAA", "Office"});
         }},
        {"remove", [&] { registry.remove("AAAA"); }},
        {"disconnect", [&] { registry.disconnect("AAAA", "paused"); }},
        {"reconnect", [&] { registry.reconnect("BBBB"); }},
    };
    // Every kind of change, including a rename and a removal, must throw and leave the list equal
    // to before.
    for (const auto& c : changes) {
        SCOPED_TRACE(c.name);
        EXPECT_ANY_THROW(c.change());
        EXPECT_EQ(registry.list(), before);
    }
}

TEST_F(DomainRegistryTest, DamagedFileIsRefusedAndLeftAsItIs) {
    // A valid record has these four fields; good wraps it with version 1 in a domains array.
    const std::string entry =
        R"({"identifier":"AAAA","displayName":"Work","connected":true,"disconnectReason":""})";
    const std::string good = R"({"version":1,"domains":[)" + entry + "]}";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not JSON", "{\"version\":1,"},
        {"not an object", "[]"},
        {"other version", R"({"version":2,"domains":[]})"},
        {"version as text", R"({"version":"1","domains":[]})"},
        {"domains missing", R"({"version":1})"},
        {"connected as a number",
         R"({"version":1,"domains":[{"identifier":"AAAA","displayName":"Work","connected":1,"disconnectReason":""}]})"},
        {"identifier climbing out",
         R"({"version":1,"domains":[{"identifier":"..","displayName":"Work","connected":true,"disconnectReason":""}]})"},
        {"listed twice", R"({"version":1,"domains":[)" + entry + "," + entry + "]}"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        writeFile(text);
        // Construction itself must throw registryDamaged.
        EXPECT_EQ(hostCodeOf([&] { DomainRegistry registry(state()); }),
                  HostErrorCode::registryDamaged);
        // The damaged file is left byte for byte as it was.
        EXPECT_EQ(platform::readWholeFile(file()), text);
    }
    // The same helper with a valid file loads one domain, so the failures above come from the
    // content, not from how the file was written.
    writeFile(good);
    EXPECT_EQ(DomainRegistry(state()).list().size(), 1u);
}

}  // namespace
}  // namespace corvane::testing
