// Material for updater tests, made at test time: Ed25519 key pairs (never a stored key), small
// application bundles, zip archives with chosen entries, and scripted alert, shell, process and
// mover doubles.
#pragma once

#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Corvane/Core/AppShell.hpp"
#include "Corvane/Core/BundleMover.hpp"
#include "Corvane/Core/BundleSignature.hpp"
#include "Corvane/Core/ProcessRunner.hpp"

namespace corvane::testing {

struct TestSigningKey {
    std::string privateKeyPem;
    app::Ed25519PublicKey publicKey{};
    // A fresh random key pair.
    static TestSigningKey generate();
};

// A small bundle: bin/corvane (mode 0755) holding `contents`, share/corvane/version.
void makeBundle(const std::filesystem::path& bundle, const std::string& contents);

struct ZipEntry {
    enum class Kind { file, folder, symlink };
    std::string path;
    Kind kind = Kind::file;
    std::string contents;  // a file's bytes, or a link's target
    unsigned mode = 0644;
};

// Writes a zip archive with exactly these entries.
void writeZip(const std::filesystem::path& zip, const std::vector<ZipEntry>& entries);
// The entries of a folder's tree, under `prefix` ("Corvane.app" puts the folder's contents
// inside it), with their modes.
std::vector<ZipEntry> entriesOfFolder(const std::filesystem::path& folder,
                                      const std::string& prefix);

// Records every alert; answers with the next scripted button (0 when none is scripted), or
// holds the answer back when `holdAnswers` is set until answer() is called.
class ScriptedAlertPresenter final : public app::AlertPresenter {
  public:
    void present(const app::AlertContent& alert, std::function<void(int)> answered) override;
    void answer(int button);

    std::vector<app::AlertContent> shown;
    std::deque<int> scriptedButtons;
    bool holdAnswers = false;
    std::deque<std::function<void(int)>> held;
};

class RecordingAppShell final : public app::AppShell {
  public:
    void activate() override { ++activations; }
    void terminate() override { ++terminations; }
    int activations = 0;
    int terminations = 0;
};

// Records detached starts and never starts anything: tests must never relaunch for real.
class RecordingProcessRunner final : public app::ProcessRunner {
  public:
    struct Call {
        std::filesystem::path program;
        std::vector<std::string> arguments;
    };
    app::ProcessResult runAndWait(const std::filesystem::path& program,
                                  const std::vector<std::string>& arguments, bool) override {
        waited.push_back({program, arguments});
        return {};
    }
    void spawnDetached(const std::filesystem::path& program,
                       const std::vector<std::string>& arguments) override {
        detached.push_back({program, arguments});
    }
    std::vector<Call> waited;
    std::vector<Call> detached;
};

// Moves through the real mover, except the moves whose 1-based numbers are listed, which throw
// a FileError and change nothing.
class FailingBundleMover final : public app::BundleMover {
  public:
    void move(const std::filesystem::path& from, const std::filesystem::path& to) override;
    std::vector<int> failingMoves;
    int moves = 0;

  private:
    app::FileSystemBundleMover real_;
};

}  // namespace corvane::testing
