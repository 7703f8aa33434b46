/*
 * Tests for sharedContainerPath, ContainerLayout and the folder helpers, run against real
 * temporary folders. sharedContainerPath takes a ContainerEnvironment of optional XDG data home
 * and home values. It picks an absolute data folder, falling back to home/.local/share, and
 * appends kGroup. It then creates that folder with mode 0700, or throws FileError with noSuchFile
 * when no usable place exists. ContainerLayout only names paths below a container root, except
 * createCorvaneFolder, which needs that root to exist already. modeOf reads back permission bits,
 * which most cases compare with an exact octal mode.
 */
#include "Platform/SharedContainer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "Platform/Errors.hpp"
#include "support/TempDir.hpp"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// Name appended to the data folder. The expected paths below are built from this same constant.
constexpr const char* kGroup = "K2MW7QX4TB.com.pellmoorsoftware.corvane";

// The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
// bits. If stat fails, the zeroed struct yields 0, which then fails the caller's mode check as
// well.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only return from a function
    // returning void.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets the process umask for the life of the object.
class ScopedUmask {
  public:
    // ::umask returns the mask it replaces; keeping it lets the destructor restore the
    // process-wide mask for later tests.
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }

  private:
    mode_t previous_;
};

TEST(SharedContainerTest, CreatedPrivateWhateverTheUmask) {
    // 0 would let group and others write, 077 is stricter than usual and 022 is common. The
    // container must come out 0700 under each, so its mode cannot depend on the umask.
    for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        SCOPED_TRACE(mask);
        // Declared before the ScopedUmask, so the temporary folder is made under the usual mask
        // and is removed only after the mask is restored.
        testing::TempDir data;
        ScopedUmask umask(mask);
        // "deeper" does not exist yet, so the call must also create the missing parent.
        const fs::path container =
            sharedContainerPath({(data.path() / "deeper").string(), std::nullopt});
        EXPECT_EQ(container, data.path() / "deeper" / kGroup);
        ASSERT_TRUE(fs::is_directory(container));
        EXPECT_EQ(modeOf(container), 0700u);
    }
}

TEST(SharedContainerTest, ExistingContainerIsMadePrivate) {
    testing::TempDir data;
    // A container left open at 0777 must be tightened to 0700 by the lookup itself; the returned
    // path is not needed here.
    fs::create_directory(data.path() / kGroup);
    ::chmod((data.path() / kGroup).c_str(), 0777);
    sharedContainerPath({data.path().string(), std::nullopt});
    EXPECT_EQ(modeOf(data.path() / kGroup), 0700u);
}

TEST(SharedContainerTest, FallsBackToHomeForAMissingOrRelativeDataHome) {
    testing::TempDir home;
    // Unset, empty and relative data homes are all treated as unusable, so each resolves under
    // home/.local/share.
    for (const std::optional<std::string>& xdg :
         {std::optional<std::string>{}, std::optional<std::string>{""},
          std::optional<std::string>{"relative/data"}}) {
        SCOPED_TRACE(xdg.value_or("(unset)"));
        EXPECT_EQ(sharedContainerPath({xdg, home.path().string()}),
                  home.path() / ".local" / "share" / kGroup);
    }
}

TEST(SharedContainerTest, NoUsableLocationIsNoSuchFile) {
    testing::TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
    };
    // Each case leaves no absolute folder that could be used or created: nothing set, only
    // relative values, a regular file as the data folder, and a path running through a file.
    const Case cases[] = {
        {"neither set", std::nullopt, std::nullopt},
        {"both relative", "data", "home"},
        {"a file where the data folder should be", (dir.path() / "file").string(), std::nullopt},
        {"a file inside the path", (dir.path() / "file" / "below").string(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            sharedContainerPath({c.xdg, c.home});
            // ADD_FAILURE rather than FAIL, so the remaining cases still run after one that
            // wrongly succeeds.
            ADD_FAILURE() << "a container was given";
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), FileErrorCode::noSuchFile);
        }
    }
}

TEST(SharedContainerTest, AFileWhereTheContainerShouldBe) {
    testing::TempDir data;
    std::ofstream(data.path() / kGroup) << "blocker";
    EXPECT_THROW(sharedContainerPath({data.path().string(), std::nullopt}), FileError);
    EXPECT_TRUE(fs::is_regular_file(data.path() / kGroup));
}

// ofProcess must copy both variables verbatim. An unset variable maps to nullopt, and a set one
// keeps its value, even when that value is empty.
TEST(SharedContainerTest, TheProcessEnvironmentIsReadAsItIs) {
    const ContainerEnvironment environment = ContainerEnvironment::ofProcess();
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    EXPECT_EQ(environment.xdgDataHome, xdg ? std::optional<std::string>(xdg) : std::nullopt);
    EXPECT_EQ(environment.home, home ? std::optional<std::string>(home) : std::nullopt);
}

TEST(ContainerLayoutTest, NamesEveryPlaceInTheContainer) {
    // Only path joining is tested: "/c" does not need to exist.
    const ContainerLayout layout("/c");
    // The account is parsed from lowercase text, but every path uses the uppercase form in id.
    const Uuid account = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    const std::pair<fs::path, std::string> cases[] = {
        {layout.root(), "/c"},
        {layout.corvaneFolder(), "/c/Corvane"},
        {layout.accountsFile(), "/c/Corvane/accounts.json"},
        {layout.settingsFile(), "/c/Corvane/settings.json"},
        {layout.secretsFolder(), "/c/Corvane/secrets"},
        {layout.fallbackSecretFile(account), "/c/Corvane/secrets/" + id},
        {layout.domainsFolder(), "/c/Corvane/Domains"},
        {layout.domainFolder(account), "/c/Corvane/Domains/" + id},
        {layout.metadataDatabase(account), "/c/Corvane/Domains/" + id + "/metadata.sqlite"},
        {layout.importAccountFile(), "/c/Corvane/import-account.json"},
        {layout.forceRemountMarker(), "/c/Corvane/force-remount"},
        {layout.notificationsFolder(), "/c/Corvane/notifications"},
    };
    for (const auto& [path, expected] : cases) {
        EXPECT_EQ(path.string(), expected);
    }
}

// createCorvaneFolder returns root/Corvane and creates it 0700. It tightens an existing folder
// again, and refuses with noSuchFile when the root is missing, is a file or is empty.
TEST(ContainerLayoutTest, TheCorvaneFolderIsMadePrivateInsideAnExistingContainerOnly) {
    testing::TempDir dir;
    const ContainerLayout layout(dir.path());
    EXPECT_EQ(layout.createCorvaneFolder(), dir.path() / "Corvane");
    EXPECT_EQ(modeOf(dir.path() / "Corvane"), 0700u);
    ::chmod((dir.path() / "Corvane").c_str(), 0755);
    layout.createCorvaneFolder();
    EXPECT_EQ(modeOf(dir.path() / "Corvane"), 0700u);

    std::ofstream(dir.path() / "file") << "x";
    // fs::path() is the empty path, which names no container at all.
    for (const fs::path& missing : {dir.path() / "missing", dir.path() / "file", fs::path()}) {
        SCOPED_TRACE(missing);
        try {
            ContainerLayout(missing).createCorvaneFolder();
            ADD_FAILURE() << "a folder was made without a container";
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), FileErrorCode::noSuchFile);
        }
    }
    // The refusal must not create the missing root as a side effect.
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(SharedContainerTest, CreateDirectoryWithMode) {
    testing::TempDir dir;
    createDirectoryWithMode(dir.path() / "a" / "b", 0700);
    EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0700u);
    // An existing folder gets exactly the requested mode, even a looser one: 0700 becomes 0750.
    createDirectoryWithMode(dir.path() / "a" / "b", 0750);  // existing: mode set outright
    EXPECT_EQ(modeOf(dir.path() / "a" / "b"), 0750u);

    std::ofstream(dir.path() / "file") << "x";
    EXPECT_THROW(createDirectoryWithMode(dir.path() / "file", 0700), FileError);
    // A path below a regular file cannot be created, and the file itself must stay a file.
    EXPECT_THROW(createDirectoryWithMode(dir.path() / "file" / "sub", 0700), FileError);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "file"));
}

// Under a data or state folder that others can write, a link or a folder of another user at
// one of our names was used as it stood, so that user could read, swap or plant what we keep
// there. The container and every folder made by createPrivateDirectory() refuse such a name.
TEST(SharedContainerTest, ALinkOrAnotherUsersFolderIsRefusedAsAPrivateFolder) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& at, const fs::path& elsewhere)> plant;
    };
    const Case cases[] = {
        {"a link to a folder",
         [](const fs::path& at, const fs::path& elsewhere) {
             fs::create_directory_symlink(elsewhere, at);
         }},
        {"a folder of another user",
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             // Uid and gid 65534 differ from the test user; chown to them needs root.
             ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0) << "the tests run as root";
         }},
        {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "x"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const fs::path elsewhere = dir.path() / "theirs";
        fs::create_directory(elsewhere);
        fs::permissions(elsewhere, fs::perms::all);

        // Each kind of blocker is planted twice, once for createPrivateDirectory and once at the
        // container name, in the same dir.
        c.plant(dir.path() / "private", elsewhere);
        EXPECT_THROW(createPrivateDirectory(dir.path() / "private"), FileError);

        c.plant(dir.path() / kGroup, elsewhere);
        try {
            sharedContainerPath({dir.path().string(), std::nullopt});
            ADD_FAILURE() << "the container was used";
        } catch (const FileError& e) {
            EXPECT_EQ(e.code(), FileErrorCode::noSuchFile);
            // The message must carry this phrase whatever was planted, including the plain file
            // case.
            EXPECT_NE(std::string(e.what()).find("must be a folder of this user"),
                      std::string::npos)
                << e.what();
        }
        EXPECT_EQ(modeOf(elsewhere), 0777u) << "the other folder is left as it was";
    }
    // A folder of our own is made private, also when it was not.
    testing::TempDir dir;
    // fs::perms::all gives 0777, which createPrivateDirectory must narrow to 0700 on a folder this
    // user owns.
    fs::create_directory(dir.path() / "own");
    fs::permissions(dir.path() / "own", fs::perms::all);
    createPrivateDirectory(dir.path() / "own");
    EXPECT_EQ(modeOf(dir.path() / "own"), 0700u);
}

}  // namespace
}  // namespace corvane::platform
