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
  EXPECT_TRUE(json.ends_with(R"(],"truncated":false})")) << json;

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

TEST_F(FolderListingTest, AHugeFolderIsCutShortAndSaysSo) {
  const fs::path many = folder.path() / "many";
  fs::create_directories(many);
  for (std::size_t i = 0; i < kFolderListingMaxEntries + 3; ++i) touch(many / ("f" + std::to_string(i)));
  auto listing = folder_listing_read(many, {});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->entries.size(), kFolderListingMaxEntries);
  EXPECT_TRUE(listing->truncated);
}

}  // namespace
}  // namespace taliven
