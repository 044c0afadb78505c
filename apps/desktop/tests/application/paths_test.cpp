// The path checks that keep page input inside the data root, the identifier rule and the atomic writer.
#include <gtest/gtest.h>

#include <filesystem>

#include "application/paths.h"
#include "temp_folder.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::read_text;
using testing::TempFolder;
using testing::write_text;

TEST(ResolveDataPath, TableOfRelativePaths) {
  struct Case {
    const char* relative;
    const char* expected;  // relative to the canonical root; null when refused with field "path"
  };
  // Either slash separates components. Doubled and trailing separators and an inner "." are
  // dropped, while a leading ".", a ".." in the paths shown, a root or a drive prefix is refused.
  // "C:x" is refused even though no separator follows the drive.
  const Case cases[] = {
      {"temp/previews", "temp/previews"},
      {"temp\\previews", "temp/previews"},
      {"temp//previews/", "temp/previews"},
      {"a/./b", "a/b"},
      {"a\\.\\b\\c.wav", "a/b/c.wav"},
      {"../x", nullptr},
      {"a/../x", nullptr},
      {"./x", nullptr},
      {"\\x", nullptr},
      {"/x", nullptr},
      {"\\\\server\\share\\x", nullptr},
      {"C:x", nullptr},
      {"C:\\x", nullptr},
      {"c:/x", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {".", nullptr},
  };
  TempFolder root;
  // The system's temporary folder may itself lie behind a link, so accepted paths are compared
  // under the canonical root and not under root.path().
  fs::path canonical_root = fs::canonical(root.path());
  for (const auto& c : cases) {
    auto got = resolve_data_path(root.path(), c.relative);
    if (c.expected == nullptr) {
      ASSERT_FALSE(got) << c.relative;
      EXPECT_EQ(got.error(), validation_error("path")) << c.relative;
    } else {
      ASSERT_TRUE(got) << c.relative << ": " << got.error();
      EXPECT_EQ(*got, canonical_root / c.expected) << c.relative;
      // The test creates only the root, so the call itself must have made the parent folders: for
      // "a\.\b\c.wav" that is a/b.
      EXPECT_TRUE(fs::is_directory(got->parent_path())) << c.relative;
    }
  }
}

TEST(ResolveDataPath, NulByteIsRefused) {
  TempFolder root;
  // The explicit length keeps the bytes after the NUL. Without it the view would end at "a", which
  // is an acceptable path.
  auto got = resolve_data_path(root.path(), std::string_view("a\0b", 3));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), validation_error("path"));
}

TEST(ResolveDataPath, LinkLeadingOutIsRefusedAndNothingIsCreatedOutside) {
  TempFolder root;
  TempFolder outside;
  fs::create_directories(root.path() / "projects" / "p1");
  fs::create_directory_symlink(outside.path(), root.path() / "projects" / "p1" / "generated");

  // The first path puts a file straight into the linked folder, the second needs a new folder
  // beyond the link. The check for emptiness below fails if parents are created before it is known
  // where they lead.
  for (const char* relative : {"projects/p1/generated/a.wav", "projects/p1/generated/deeper/a.wav"}) {
    auto got = resolve_data_path(root.path(), relative);
    ASSERT_FALSE(got) << relative;
    EXPECT_EQ(got.error(), validation_error("path")) << relative;
  }
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST(ResolveDataPath, LinkStayingInsideIsAccepted) {
  TempFolder root;
  fs::create_directories(root.path() / "real");
  fs::create_directory_symlink(root.path() / "real", root.path() / "alias");
  auto got = resolve_data_path(root.path(), "alias/x.wav");
  ASSERT_TRUE(got) << got.error();
}

TEST(ResolveDataPath, MissingRootIsAFilesystemFailure) {
  TempFolder root;
  // The relative path is fine here, so the failure is reported as the file system's and not as a
  // bad "path".
  auto got = resolve_data_path(root.path() / "absent", "a/b");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), filesystem_error());
}

TEST(ValidateIdentifier, Bounds) {
  struct Case {
    std::string id;
    bool ok;
  };
  // 64 characters are accepted and 65 refused. Letters, digits, "-" and "_" pass, while a blank, a
  // dot, a slash or a non-ASCII letter does not.
  const Case cases[] = {
      {"a", true},
      {std::string(64, 'z'), true},
      {"0f8c2a9e-3b1d-4c7a-9e2f-1a2b3c4d5e6f", true},
      {"A-Z_09", true},
      {"", false},
      {std::string(65, 'z'), false},
      {"has blank", false},
      {"has.dot", false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    auto got = validate_identifier(c.id);
    EXPECT_EQ(got.has_value(), c.ok) << c.id;
    if (!c.ok && !got) {
      EXPECT_EQ(got.error(), validation_error("identifier")) << c.id;
    }
  }
}

TEST(PathIsWithin, ComparesComponents) {
  // A comparison of plain text prefixes would take /data/rootless for a folder inside /data/root.
  // The root counts as within itself, with or without a trailing slash.
  EXPECT_TRUE(path_is_within("/data/root/temp", "/data/root"));
  EXPECT_TRUE(path_is_within("/data/root", "/data/root"));
  EXPECT_TRUE(path_is_within("/data/root/", "/data/root"));
  EXPECT_FALSE(path_is_within("/data/rootless", "/data/root"));
  EXPECT_FALSE(path_is_within("/data", "/data/root"));
}

TEST(WriteFileAtomic, CreatesFolderReplacesTargetAndLeavesNoTemporaryFile) {
  TempFolder root;
  fs::path target = root.path() / "backups" / "b1" / "manifest.json";
  ASSERT_TRUE(write_file_atomic(target, "first"));
  EXPECT_EQ(read_text(target), "first");
  ASSERT_TRUE(write_file_atomic(target, "second, longer"));
  EXPECT_EQ(read_text(target), "second, longer");
  // The folder did not exist before, so a single entry after two writes means that nothing but the
  // target was left in it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target.parent_path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, FailedRenameRemovesTheTemporaryFile) {
  TempFolder root;
  // A non-empty folder cannot be replaced by a file.
  fs::path target = root.path() / "marker.json";
  write_text(target / "inside", "x");
  auto got = write_file_atomic(target, "bytes");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), filesystem_error());
  // A temporary file left behind would show up here as a second name beside the target.
  for (const auto& e : fs::directory_iterator(root.path())) {
    EXPECT_EQ(e.path().filename(), "marker.json");
  }
}

TEST(WriteFileAtomic, TargetWithoutParentIsRefused) {
  // A bare file name has an empty parent path, so it names no folder to write in.
  auto got = write_file_atomic("manifest.json", "x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), validation_error("path"));
}

TEST(EnsureProjectLayout, CreatesFiveFoldersAndIsHarmlessTwice) {
  TempFolder root;
  auto first = ensure_project_layout(root.path(), "p-1");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, root.path() / "projects" / "p-1");
  for (const char* name : {"source", "recordings", "generated", "waveform", "recovery"}) {
    EXPECT_TRUE(fs::is_directory(*first / name)) << name;
  }
  // This file must survive the second call, so folders that exist are kept with their contents.
  write_text(*first / "generated" / "keep.wav", "audio");
  auto second = ensure_project_layout(root.path(), "p-1");
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(read_text(*first / "generated" / "keep.wav"), "audio");

  // The id becomes a folder name, so it has to pass the identifier rule first; the dots and the
  // slash fail it.
  auto refused = ensure_project_layout(root.path(), "../escape");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), validation_error("identifier"));
}

TEST(AppDataFolder, FromTheEnvironmentValues) {
  // The first value counts only when it is an absolute path. Null, empty and relative values fall
  // back to .local/share under the second, and with neither value there is no folder.
  EXPECT_EQ(*app_data_folder("/x/data", "/home/u"), fs::path("/x/data/com.brimcote.taliven"));
  EXPECT_EQ(*app_data_folder(nullptr, "/home/u"), fs::path("/home/u/.local/share/com.brimcote.taliven"));
  EXPECT_EQ(*app_data_folder("", "/home/u"), fs::path("/home/u/.local/share/com.brimcote.taliven"));
  EXPECT_EQ(*app_data_folder("relative", "/home/u"), fs::path("/home/u/.local/share/com.brimcote.taliven"));
  EXPECT_FALSE(app_data_folder(nullptr, nullptr));
}

}  // namespace
}  // namespace taliven
