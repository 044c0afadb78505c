// The chooser's folder listing over real folders: what is shown for which filter, names the page must get
// back byte for byte, links shown as links, and the errors of a folder that is missing or may not be read.
#include "platform/shell/folder_listing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "application/temp_folder.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

void touch(const fs::path& file, std::size_t bytes = 0) {
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

// name:kind[>target] of every entry, in the listing's order.
std::vector<std::string> shown(const FolderListing& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing.entries) {
    std::string kind = e.kind == FolderEntryKind::folder ? "folder" : e.kind == FolderEntryKind::file ? "file" : "link";
    if (e.kind == FolderEntryKind::link) kind += e.target == FolderEntryKind::folder ? ">folder" : ">file";
    out.push_back(e.name + ":" + kind);
  }
  return out;
}

class FolderListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path& root = folder.path();
    fs::create_directories(root / "b folder");
    fs::create_directories(root / "Ärchiv");
    touch(root / "take one.wav", 44);
    touch(root / "LOUD.WAV", 10);
    touch(root / "notes.txt", 3);
    touch(root / "line\nbreak.wav", 1);
    touch(root / ".hidden.wav");
    touch(root / "wav");  // no extension at all
    fs::create_symlink(root / "b folder", root / "to folder");
    fs::create_symlink(root / "take one.wav", root / "to take.wav");
    fs::create_symlink(root / "nowhere", root / "broken.wav");
    ::mkfifo((root / "pipe.wav").c_str(), 0600);
  }
  testing::TempFolder folder;
};

TEST_F(FolderListingTest, ShowsFoldersAndTheFilesOfTheFilter) {
  struct Case {
    const char* name;
    std::vector<std::string> extensions;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> folders = {"b folder:folder", "to folder:link>folder", "Ärchiv:folder"};
  auto with = [&](std::vector<std::string> files) {
    std::vector<std::string> all = folders;
    all.insert(all.end(), files.begin(), files.end());
    return all;
  };
  const Case cases[] = {
      // Extensions match without case; a FIFO and a link to nothing are never offered; a link says what it is.
      {"wav", {"wav"}, with({".hidden.wav:file", "LOUD.WAV:file", "line\nbreak.wav:file", "take one.wav:file",
                             "to take.wav:link>file"})},
      {"upper-case filter", {"WAV"}, with({".hidden.wav:file", "LOUD.WAV:file", "line\nbreak.wav:file",
                                           "take one.wav:file", "to take.wav:link>file"})},
      {"two extensions", {"txt", "md"}, with({"notes.txt:file"})},
      {"no filter", {}, with({".hidden.wav:file", "LOUD.WAV:file", "line\nbreak.wav:file", "notes.txt:file",
                              "take one.wav:file", "to take.wav:link>file", "wav:file"})},
      {"nothing matches", {"ogg"}, folders},
  };
  for (const auto& c : cases) {
    auto listing = folder_listing_read(folder.path(), c.extensions);
    ASSERT_TRUE(listing) << c.name << ": " << listing.error();
    EXPECT_EQ(shown(*listing), c.expected) << c.name;
  }
}

TEST_F(FolderListingTest, JsonCarriesNamesAsTheyAreAndTheParent) {
  auto listing = folder_listing_read(folder.path() / "b folder" / ".." / ".", {"wav"});
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->path, folder.path());
  EXPECT_EQ(listing->parent, folder.path().parent_path());
  const std::string json = folder_listing_json(*listing);
  EXPECT_NE(json.find(R"({"name":"line\nbreak.wav","kind":"file","size":1})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"name":"take one.wav","kind":"file","size":44})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"name":"to folder","kind":"link","target":"folder"})"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"name":"to take.wav","kind":"link","target":"file","size":44})"), std::string::npos) << json;
  EXPECT_NE(json.find("\"name\":\"\xC3\x84rchiv\""), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(R"(],"truncated":false,"omitted":0})")) << json;

  auto root = folder_listing_read("/", {});
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, fs::path("/"));
  EXPECT_FALSE(root->parent);
  EXPECT_NE(folder_listing_json(*root).find(R"("parent":null)"), std::string::npos);
}

TEST_F(FolderListingTest, NamesThatAreNotUtf8AreLeftOut) {
  touch(folder.path() / "bad\xFF.wav");
  auto listing = folder_listing_read(folder.path(), {"wav"});
  ASSERT_TRUE(listing);
  for (const auto& e : listing->entries) EXPECT_EQ(e.name.find('\xFF'), std::string::npos);
}

TEST_F(FolderListingTest, RefusesWhatIsNotAReadableFolder) {
  const fs::path locked = folder.path() / "locked";
  fs::create_directories(locked);
  ::chmod(locked.c_str(), 0);
  struct Case {
    const char* name;
    fs::path path;
    const char* code;
  };
  std::vector<Case> cases = {
      {"missing folder", folder.path() / "gone", kCodeFolderMissing},
      {"below a file", folder.path() / "notes.txt" / "x", kCodeFolderMissing},
      {"a file", folder.path() / "notes.txt", kCodeFolderMissing},
      {"relative path", "b folder", kCodeValidationFailed},
      {"empty path", "", kCodeValidationFailed},
  };
  // Root reads every folder whatever its mode, so the permission case only means something for others.
  if (::geteuid() != 0) cases.push_back({"no permission", locked, kCodeFolderUnreadable});
  for (const auto& c : cases) {
    auto listing = folder_listing_read(c.path, {});
    ASSERT_FALSE(listing) << c.name;
    EXPECT_STREQ(listing.error().code, c.code) << c.name;
  }
  ::chmod(locked.c_str(), 0700);
}

TEST_F(FolderListingTest, AHugeFolderIsCutShortAfterSortingAndCountsWhatItLeftOut) {
  struct Case {
    const char* name;
    std::size_t files;
    std::size_t folders;
  };
  // Three times the answer's size, so whatever order the disk lists them in, a cut before sorting loses folders.
  const Case cases[] = {
      {"just over the limit, no folders", kFolderListingMaxEntries + 3, 0},
      {"many files and some folders", 3 * kFolderListingMaxEntries, 50},
      {"exactly the limit", kFolderListingMaxEntries - 20, 20},
  };
  auto padded = [](std::size_t i) {
    std::string digits = std::to_string(i);
    return std::string(6 - digits.size(), '0') + digits;
  };
  for (const auto& c : cases) {
    const fs::path many = folder.path() / c.name;
    fs::create_directories(many);
    for (std::size_t i = 0; i < c.files; ++i) touch(many / ("a" + padded(i) + ".wav"));
    for (std::size_t i = 0; i < c.folders; ++i) fs::create_directories(many / ("z" + padded(i)));
    auto listing = folder_listing_read(many, {"wav"});
    ASSERT_TRUE(listing) << c.name;
    const std::size_t total = c.files + c.folders;
    const std::size_t kept = std::min(total, kFolderListingMaxEntries);
    ASSERT_EQ(listing->entries.size(), kept) << c.name;
    EXPECT_EQ(listing->omitted, total - kept) << c.name;
    EXPECT_EQ(listing->truncated, total > kept) << c.name;
    // Every folder, then the files that sort first.
    for (std::size_t i = 0; i < kept; ++i) {
      const std::string expected = i < c.folders ? "z" + padded(i) : "a" + padded(i - c.folders) + ".wav";
      ASSERT_EQ(listing->entries[i].name, expected) << c.name << " at " << i;
    }
    const std::string json = folder_listing_json(*listing);
    EXPECT_NE(json.find(",\"omitted\":" + std::to_string(total - kept) + "}"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace taliven
