// Real mounts of one bucket: a save here after this mount learned of a save made elsewhere
// only by listing the folder or by the poll, never by opening the file again, goes up from the
// version read here, so that both saves stay.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>
#include <random>
#include <set>

#include "FuseBucketFixture.hpp"
#include "S3Client/SigV4Signer.hpp"

namespace corvane::host {
namespace {

// The first mount reads doc.txt and note.txt; the second saves over both; the first learns of
// those saves through its listing or poll (it shows their size) and then saves over doc.txt as
// editors do (a temporary renamed over it) and over note.txt in place. Each of its saves ends
// as a conflicted copy beside the second's.
TEST_P(TwoMountsTest, ASaveOverAVersionOnlyAListingShowedKeepsBothSaves) {
    const std::string original = "v1\n";
    const std::string theirs = "B's v2, a little longer\n";
    const std::string mine = "A's v2\n";
    GetParam().put(bucket, "doc.txt", original);
    GetParam().put(bucket, "note.txt", original);
    ASSERT_TRUE(pollUntil([&] {
        return std::filesystem::exists(first->point() / "note.txt") &&
               std::filesystem::exists(second->point() / "note.txt");
    }));
    ASSERT_EQ(readFile(first->point() / "doc.txt"), original);
    ASSERT_EQ(readFile(first->point() / "note.txt"), original);

    ASSERT_TRUE(shell(second->point(), "printf \"" + theirs + "\" > doc.txt && printf \"" + theirs +
                                           "\" > note.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        return bytesOf("doc.txt") == theirs && bytesOf("note.txt") == theirs;
    }));
    // Learned without an open: a stat shows the other save's size once the first mount listed
    // the folder again or polled.
    ASSERT_TRUE(pollUntil([&] {
        std::error_code ignored;
        const auto size = [&](const char* name) {
            std::filesystem::directory_iterator(first->point(), ignored);
            return std::filesystem::file_size(first->point() / name, ignored);
        };
        return size("doc.txt") == theirs.size() && size("note.txt") == theirs.size();
    }));

    // The temporary is held open until it is renamed, so that it is surely not uploaded first.
    ASSERT_TRUE(shell(first->point(), "exec 3> .doc.txt.tmp && printf \"" + mine +
                                          "\" >&3 && mv .doc.txt.tmp doc.txt && exec 3>&- && "
                                          "printf \"" +
                                          mine + "\" > note.txt"));
    EXPECT_TRUE(
        within(std::chrono::seconds(20),
               [&] { return conflictedCopyOf("doc") == mine && conflictedCopyOf("note") == mine; }))
        << "doc: " << conflictedCopyOf("doc").value_or("(none)")
        << ", note: " << conflictedCopyOf("note").value_or("(none)");
    EXPECT_EQ(bytesOf("doc.txt"), theirs) << "the other save stays";
    EXPECT_EQ(bytesOf("note.txt"), theirs) << "the other save stays";
    EXPECT_FALSE(keys().contains(".doc.txt.tmp"));
    for (const Mount* mount : {first.get(), second.get()}) {
        EXPECT_TRUE(pollUntil([&] {
            return readFile(mount->point() / "doc.txt") == theirs &&
                   readFile(mount->point() / "note.txt") == theirs &&
                   shownCopyOf(mount->point(), "doc") == mine &&
                   shownCopyOf(mount->point(), "note") == mine;
        })) << mount->point();
    }
}

// As above, with a temporary uploaded before it is renamed over the file (it lived past its
// settle after the close: a big file, a slow editor), renamed at once or once its bytes were
// evicted after the upload: the rename cannot delete the other writer's save, and goes as a save
// of the temporary's bytes over the version read here instead. Both saves stay, and the
// temporary's own object goes.
TEST_P(TwoMountsTest, ARenameOfAnUploadedFileOverAVersionOnlyAListingShowedKeepsBoth) {
    struct Case {
        std::string stem;
        bool evicted;
    };
    const std::string original = "v1\n";
    const std::string theirs = "B's v2, a little longer\n";
    const std::string mine = "A's v2\n";
    for (const Case& c : {Case{"list", false}, Case{"page", true}}) {
        SCOPED_TRACE(c.stem);
        const std::string name = c.stem + ".txt";
        const std::string temporary = "." + name + ".tmp";
        GetParam().put(bucket, name, original);
        ASSERT_TRUE(pollUntil([&] {
            return std::filesystem::exists(first->point() / name) &&
                   std::filesystem::exists(second->point() / name);
        }));
        ASSERT_EQ(readFile(first->point() / name), original);
        ASSERT_TRUE(shell(second->point(), "printf \"" + theirs + "\" > " + name));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf(name) == theirs; }));
        ASSERT_TRUE(pollUntil([&] {
            std::error_code ignored;
            return std::filesystem::file_size(first->point() / name, ignored) == theirs.size();
        }));
        ASSERT_TRUE(shell(first->point(), "printf \"" + mine + "\" > " + temporary));
        ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf(temporary) == mine; }));
        if (c.evicted) {
            struct stat st {};
            ASSERT_EQ(::stat((first->point() / temporary).c_str(), &st), 0);
            const auto contents = temp.path() / "first" / "state" / "replica" / "contents" /
                                  std::to_string(st.st_ino);
            ASSERT_TRUE(within(std::chrono::seconds(20),
                               [&] { return !std::filesystem::exists(contents); }))
                << "not evicted: " << contents;
        }

        EXPECT_TRUE(shell(first->point(), "mv " + temporary + " " + name)) << "the save succeeds";
        const auto temporaryLeft = [&] {
            try {
                return keys().contains(temporary);
            } catch (const std::exception&) {
                return true;  // s3rver may fail a listing taken while it stores an object
            }
        };
        EXPECT_TRUE(within(std::chrono::seconds(20),
                           [&] { return conflictedCopyOf(c.stem) == mine && !temporaryLeft(); }))
            << "copy: " << conflictedCopyOf(c.stem).value_or("(none)")
            << ", temporary left: " << temporaryLeft();
        EXPECT_EQ(bytesOf(name), theirs) << "the other save stays";
        for (const Mount* mount : {first.get(), second.get()}) {
            EXPECT_TRUE(pollUntil([&] {
                return readFile(mount->point() / name) == theirs &&
                       shownCopyOf(mount->point(), c.stem) == mine &&
                       !std::filesystem::exists(mount->point() / temporary);
            })) << mount->point();
        }
    }
}

// Three writers of one file, each saving after the others without reading their saves (the
// first read it once, the third never did): every save stays, the first in place, the others
// beside it as conflicted copies, whatever each mount learned meanwhile.
TEST_P(TwoMountsTest, ThreeWritersOfOneFileKeepEverySave) {
    Mount third(temp.path() / "third", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(third.ready());
    GetParam().put(bucket, "doc.txt", "v1\n");
    ASSERT_TRUE(pollUntil([&] {
        return std::filesystem::exists(first->point() / "doc.txt") &&
               std::filesystem::exists(second->point() / "doc.txt") &&
               std::filesystem::exists(third.point() / "doc.txt");
    }));
    ASSERT_EQ(readFile(first->point() / "doc.txt"), "v1\n");

    ASSERT_TRUE(shell(second->point(), "printf 'second one\\n' > doc.txt"));
    ASSERT_TRUE(
        within(std::chrono::seconds(20), [&] { return bytesOf("doc.txt") == "second one\n"; }));
    ASSERT_TRUE(pollUntil([&] {
        std::error_code ignored;
        return std::filesystem::file_size(first->point() / "doc.txt", ignored) == 11 &&
               std::filesystem::file_size(third.point() / "doc.txt", ignored) == 11;
    }));
    ASSERT_TRUE(shell(third.point(), "printf 'third\\n' > doc.txt"));
    // One copy at a time: two copies written in the same second by two mounts take one name,
    // and a server that ignores If-None-Match (s3rver) keeps only the later.
    ASSERT_TRUE(
        within(std::chrono::seconds(20), [&] { return conflictedCopyOf("doc") == "third\n"; }));
    ASSERT_TRUE(shell(first->point(), "printf 'first\\n' > doc.txt"));

    std::set<std::string> kept;
    EXPECT_TRUE(
        within(std::chrono::seconds(20),
               [&] {
                   kept.clear();
                   try {
                       for (const auto& key : keys()) {
                           if (key.starts_with("doc")) {
                               kept.insert(bytesOf(key).value_or("?"));
                           }
                       }
                   } catch (const std::exception&) {
                   }
                   return kept == std::set<std::string>{"second one\n", "third\n", "first\n"};
               }))
        << kept.size() << " saves kept";
    EXPECT_EQ(bytesOf("doc.txt"), "second one\n");
}

// Three mounts copying a different big file (uploaded in parts) to one new name at once: each
// looked at the name before its upload and found it free, and moto checks a completion's
// If-None-Match apart from assembling its parts, so one upload replaced another already reported
// done. One file stays under the name, the others beside it as conflicted copies, and every mount
// shows all three.
TEST_P(TwoMountsTest, ThreeMountsCreatingOneNameAtOnceKeepEveryFile) {
    if (std::string_view(GetParam().name) == "s3rver") {
        GTEST_SKIP() << "s3rver writes two completions of one key landing at once into one file, "
                        "mixing their bytes under the ETag of one of them";
    }
    Mount third(temp.path() / "third", account, GetParam().secret, &scheduler);
    ASSERT_TRUE(third.ready());
    ASSERT_TRUE(std::filesystem::is_empty(third.point()));  // listed once, as the others
    const std::array<const Mount*, 3> mounts{first.get(), second.get(), &third};
    std::map<std::string, std::size_t> sourceOf;  // a source's digest, to its index
    // Three parts each: their uploads end close enough together to meet on s3rver too, now and
    // then; with two, one mount was always there well before the others.
    for (std::size_t i = 0; i < mounts.size(); ++i) {
        std::string bytes(20 * 1024 * 1024, '\0');
        std::mt19937 random(static_cast<unsigned>(i) + 1);
        std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
        std::ofstream(temp.path() / ("source" + std::to_string(i)), std::ios::binary) << bytes;
        sourceOf[sigv4::hexSHA256(bytes)] = i;
    }
    // Each name held open first, so that the three releases, and so the uploads, start together.
    const std::string copies = R"(
exec 3> first/mount/big.bin 4> second/mount/big.bin 5> third/mount/big.bin || exit 1
cat source0 >&3 & a=$!
cat source1 >&4 & b=$!
cat source2 >&5 & c=$!
wait $a && wait $b && wait $c || exit 1
exec 3>&- 4>&- 5>&-)";
    ASSERT_TRUE(shell(temp.path(), copies)) << "every copy succeeds";

    // What each file named big* holds: its version (an ETag, a size and time), and the digest of
    // its bytes, read again only when its version changes (each is 20 MiB).
    using Held = std::map<std::string, std::pair<std::string, std::string>>;
    const auto update = [](Held& held, const std::map<std::string, std::string>& versions,
                           const std::function<std::string(const std::string&)>& read) {
        std::erase_if(held, [&](const auto& entry) { return !versions.contains(entry.first); });
        for (const auto& [name, version] : versions) {
            if (!held.contains(name) || held[name].first != version) {
                held[name] = {version, sigv4::hexSHA256(read(name))};
            }
        }
    };
    const auto keptIn = [&](const Held& held) {
        std::set<std::size_t> kept;
        for (const auto& [name, file] : held) {
            if (const auto found = sourceOf.find(file.second); found != sourceOf.end()) {
                kept.insert(found->second);
            }
        }
        return kept.size() == mounts.size();
    };
    const auto describe = [&](const Held& held) {
        std::string text;
        for (const auto& [name, file] : held) {
            const auto found = sourceOf.find(file.second);
            text +=
                "\n  " + name + ": " +
                (found == sourceOf.end() ? "no source" : "source " + std::to_string(found->second));
        }
        return text.empty() ? std::string(" nothing") : text;
    };

    Held inBucket;
    ASSERT_TRUE(
        within(std::chrono::seconds(60),
               [&] {
                   std::map<std::string, std::string> versions;
                   try {
                       const S3ListResult listed = askPeer([&] {
                           return client->listObjects("big", std::nullopt, std::nullopt, 1000);
                       });
                       for (const auto& object : listed.objects) {
                           versions[object.key] = object.etag;
                       }
                   } catch (const std::exception&) {
                       return false;  // s3rver may fail a listing taken while it stores an object
                   }
                   update(inBucket, versions,
                          [&](const std::string& key) { return bytesOf(key).value_or(""); });
                   return keptIn(inBucket);
               }))
        << "the bucket holds:" << describe(inBucket);

    for (const Mount* mount : mounts) {
        Held shown;
        EXPECT_TRUE(pollUntil([&] {
            std::map<std::string, std::string> versions;
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(mount->point(), ignored)) {
                const std::string name = entry.path().filename().string();
                struct stat st {};
                if (name.starts_with("big") && ::stat(entry.path().c_str(), &st) == 0) {
                    versions[name] = std::to_string(st.st_size) + "@" +
                                     std::to_string(st.st_mtim.tv_sec) + "." +
                                     std::to_string(st.st_mtim.tv_nsec);
                }
            }
            update(shown, versions,
                   [&](const std::string& name) { return readFile(mount->point() / name); });
            return keptIn(shown);
        })) << mount->point()
            << " shows:" << describe(shown);
    }
}

// A removal of a file read here and saved elsewhere since, which this mount learned only by a
// listing or the poll: the other save stays and shows again; removed once more, now that it
// showed, it goes.
TEST_P(TwoMountsTest, ARemovalOverAVersionOnlyAListingShowedLeavesThatSave) {
    const std::string theirs = "B's v2, a little longer\n";
    GetParam().put(bucket, "gone.txt", "v1\n");
    ASSERT_TRUE(pollUntil([&] {
        return std::filesystem::exists(first->point() / "gone.txt") &&
               std::filesystem::exists(second->point() / "gone.txt");
    }));
    ASSERT_EQ(readFile(first->point() / "gone.txt"), "v1\n");
    ASSERT_TRUE(shell(second->point(), "printf \"" + theirs + "\" > gone.txt"));
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return bytesOf("gone.txt") == theirs; }));
    ASSERT_TRUE(pollUntil([&] {
        std::error_code ignored;
        return std::filesystem::file_size(first->point() / "gone.txt", ignored) == theirs.size();
    }));

    ASSERT_TRUE(shell(first->point(), "rm gone.txt"));
    EXPECT_EQ(bytesOf("gone.txt"), theirs) << "the other save stays";
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return readFile(first->point() / "gone.txt") == theirs;
    })) << "and shows again";
    ASSERT_TRUE(shell(first->point(), "rm gone.txt"));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] { return !bytesOf("gone.txt"); }));
}

// The version read before the domain process was killed is still what a save goes up from
// after its restart, when the restart's first look learned another writer's save.
TEST_P(FuseBucketTest, AVersionReadBeforeAKillIsWhatASaveAfterTheRestartGoesUpFrom) {
    const auto base = temp.path() / "killed";
    prepareDomainProcess(base);
    const std::string theirs = "theirs, a little longer\n";
    GetParam().put(bucket, "doc.txt", "v1\n");
    auto child = std::make_unique<DomainProcess>(base, "Killed");
    ASSERT_TRUE(child->ready()) << child->log();
    ASSERT_EQ(readFile(child->point() / "doc.txt"), "v1\n");
    GetParam().put(bucket, "doc.txt", theirs);
    child->kill();
    child.reset();  // before the next one mounts: its end detaches the mount point
    child = std::make_unique<DomainProcess>(base, "Killed");
    ASSERT_TRUE(child->ready()) << child->log();
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
        std::error_code ignored;
        std::filesystem::directory_iterator(child->point(), ignored);
        return std::filesystem::file_size(child->point() / "doc.txt", ignored) == theirs.size();
    })) << "the first look after the restart shows the other save";

    ASSERT_TRUE(shell(child->point(), "printf 'mine\\n' > doc.txt"));
    EXPECT_TRUE(within(std::chrono::seconds(20), [&] {
        return conflictedCopyOf("doc") == "mine\n";
    })) << child->log();
    EXPECT_EQ(bytesOf("doc.txt"), theirs) << "the other save stays";
}

INSTANTIATE_TEST_SUITE_P(Peers, FuseBucketTest, ::testing::Values(motoPeer(), s3rverPeer()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Peers, TwoMountsTest, ::testing::Values(motoPeer(), s3rverPeer()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::host
