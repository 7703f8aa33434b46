/*
 * Checks signing and verifying of an app bundle. The fixture builds a bundle and signs it with a
 * fresh test key and identity lines, and each test then verifies, alters or re-signs it.
 * Verification either returns the signed identity lines or throws BundleSignatureError. The
 * manifest written into _CodeSignature records each directory and file with its mode.
 */
#include "Corvane/Core/BundleSignature.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "Platform/FileIO.hpp"
#include "support/TempDir.hpp"
#include "support/UpdateFixtures.hpp"

namespace corvane::app {
namespace {

// Identity lines passed to signBundle; verifyBundle is expected to return exactly these, in this
// order.
const std::vector<std::string> kIdentity = {"Identifier=com.example", "TeamIdentifier=T"};

class BundleSignatureTest : public ::testing::Test {
  protected:
    BundleSignatureTest() {
        testing::makeBundle(bundle, "program");
        // Signing happens in the constructor, so every test starts from a bundle that verifies
        // with key.publicKey.
        signBundle(bundle, key.privateKeyPem, kIdentity);
    }
    testing::TempDir dir;
    // Declared after dir because member initialisers run in declaration order and this one uses
    // dir.path().
    std::filesystem::path bundle = dir.path() / "Corvane.app";
    testing::TestSigningKey key = testing::TestSigningKey::generate();
};

TEST_F(BundleSignatureTest, ASignedBundleVerifiesAndGivesItsIdentityLines) {
    EXPECT_EQ(verifyBundle(bundle, key.publicKey), kIdentity);
    const auto manifest = platform::readWholeFile(bundle / "_CodeSignature" / "Manifest");
    // The manifest lists each entry with its mode, which is why the mode case below changes no
    // bytes yet still fails.
    EXPECT_NE(manifest.find("\ndir 0755 bin\nfile 0755 "), std::string::npos);
}

TEST_F(BundleSignatureTest, AnyChangeAfterSigningIsRefused) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
    };
    const std::vector<Case> cases = {
        {"contents", [](const auto& b) { std::ofstream(b / "bin" / "corvane") << "evil"; }},
        {"mode",
         [](const auto& b) {
             // Adds only an execute bit; the bytes stay the same, so only the manifest's recorded
             // mode can catch it.
             std::filesystem::permissions(b / "share" / "corvane" / "version",
                                          std::filesystem::perms::owner_exec,
                                          std::filesystem::perm_options::add);
         }},
        {"extra file", [](const auto& b) { std::ofstream(b / "bin" / "extra") << "x"; }},
        {"missing file", [](const auto& b) { std::filesystem::remove(b / "bin" / "corvane"); }},
        {"link",
         [](const auto& b) { std::filesystem::create_symlink("/bin/sh", b / "bin" / "sh"); }},
        {"extra in the signature folder",
         [](const auto& b) { std::ofstream(b / "_CodeSignature" / "more") << "x"; }},
        {"manifest edited",
         [](const auto& b) {
             auto text = platform::readWholeFile(b / "_CodeSignature" / "Manifest");
             // Replaces just the first line, up to its newline, so the files are untouched and
             // only the signed manifest text differs.
             text.replace(0, text.find('\n'), "Identifier=com.other");
             platform::writeFileAtomically(b / "_CodeSignature" / "Manifest", text, 0644);
         }},
        {"unsigned", [](const auto& b) { std::filesystem::remove_all(b / "_CodeSignature"); }},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        testing::TempDir copyDir;
        // Each case works on its own copy, so changes don't pile up and the fixture's bundle stays
        // valid for the other-key check after the loop.
        const auto copy = copyDir.path() / "Corvane.app";
        std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive);
        testCase.change(copy);
        EXPECT_THROW(verifyBundle(copy, key.publicKey), BundleSignatureError);
    }
    const auto otherKey = testing::TestSigningKey::generate();
    EXPECT_THROW(verifyBundle(bundle, otherKey.publicKey), BundleSignatureError);
}

TEST_F(BundleSignatureTest, BundlesWithLinksCannotBeSigned) {
    std::filesystem::create_symlink("../..", bundle / "bin" / "up");
    EXPECT_THROW(signBundle(bundle, key.privateKeyPem, kIdentity), BundleSignatureError);
    EXPECT_THROW(signBundle(bundle, "not a key", kIdentity), BundleSignatureError);
}

TEST(PublicKeyHexTest, OnlySixtyFourHexDigits) {
    EXPECT_NO_THROW(publicKeyFromHex(std::string(64, 'a')));
    EXPECT_THROW(publicKeyFromHex(""), BundleSignatureError);
    EXPECT_THROW(publicKeyFromHex(std::string(62, 'a')), BundleSignatureError);
    EXPECT_THROW(publicKeyFromHex(std::string(63, 'a') + "g"), BundleSignatureError);
}

}  // namespace
}  // namespace corvane::app
