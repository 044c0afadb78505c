// The asset scope: glob matching, strict decoding, and the table of files the page may and may not load.
#include "platform/shell/asset_scope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "application/temp_folder.h"
#include "platform/shell/app_context.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::TempFolder;
using testing::write_text;

TEST(AssetScopeGlob, Table) {
  struct Case {
    const char* glob;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"projects/*/generated/*.wav", "projects/p1/generated/a.wav", true},
      {"projects/*/generated/*.wav", "projects/p1/generated/sub/a.wav", false},  // "*" never crosses "/"
      {"projects/*/generated/*.wav", "projects/a/b/generated/a.wav", false},
      {"projects/*/generated/*.wav", "projects/p1/generated/a.wav.part", false},
      {"projects/*/generated/*.wav", "projects/p1/generated/.wav", true},
      {"projects/*/generated/*.wav", "projects//generated/a.wav", true},
      {"temp/previews/*.ogg", "temp/previews/x.ogg", true},
      {"temp/previews/?.ogg", "temp/previews/xy.ogg", false},
      {"**/*credential*", "credential.wav", true},
      {"**/*credential*", "projects/p/generated/my-credentials.wav", true},
      {"**/*credential*", "projects/credential/generated/a.wav", false},  // the name, not a folder
      {"**/*.sqlite3", "taliven.sqlite3", true},
      {"**/*.sqlite3", "backups/b/taliven.sqlite3", true},
      {"**/*.sqlite3", "taliven.sqlite3-wal", false},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_match(c.glob, c.path), c.match) << c.glob << " ~ " << c.path;
}

TEST(AssetScopeDecode, Table) {
  struct Case {
    const char* encoded;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"%2Fdata%2Fa%20b.wav", "/data/a b.wav"},
      {"/plain/path.wav", "/plain/path.wav"},
      {"/a+b.wav", "/a+b.wav"},         // "+" is not a blank in a path
      {"%2Fx%2F%252e%252e", std::nullopt},  // decodes to a text that still holds an escape
      {"%2Fx%00.wav", std::nullopt},
      {"%2", std::nullopt},
      {"%zz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(asset_path_decode(c.encoded), c.decoded) << c.encoded;
}

TEST(AssetScopeResolve, ServesOnlyTheAudioTheCoreWrote) {
  TempFolder app;
  TempFolder outside;
  const fs::path data = app.path() / "TalivenData";
  for (const char* f : {"projects/p/generated/a.wav", "projects/p/generated/b.mp3", "projects/p/generated/c.ogg",
                        "projects/p/generated/d.webm", "projects/p/generated/e.flac", "projects/p/recordings/r.wav",
                        "projects/p/source/s.wav", "temp/previews/v.wav", "temp/previews/v.mp3",
                        "temp/previews/credential.wav", "projects/p/generated/api-credentials.mp3",
                        "projects/p/generated/x.sqlite3", "taliven.sqlite3", "projects/p/generated/sub/c.wav",
                        "models/stt/m.wav", "a b/projects/p/generated/a.wav"}) {
    write_text(data / f, "x");
  }
  write_text(outside.path() / "o.wav", "x");
  write_text(app.path() / "TalivenData2/projects/p/generated/a.wav", "x");
  fs::create_symlink(data / "taliven.sqlite3", data / "projects/p/generated/db.wav");
  fs::create_symlink(data / "projects/p/recordings/r.wav", data / "projects/p/generated/rec.wav");
  fs::create_symlink(outside.path() / "o.wav", data / "temp/previews/out.wav");
  fs::create_symlink(data / "projects/p/generated/a.wav", data / "temp/previews/in.wav");
  fs::create_directories(data / "projects/p/generated/folder.wav");
  ASSERT_EQ(::mkfifo((data / "projects/p/generated/pipe.wav").c_str(), 0600), 0);

  AssetScope scope = app_asset_scope(build_app_context(), app.path());
  const std::string d = data.string();
  struct Case {
    std::string path;
    bool served;
  };
  const Case cases[] = {
      {d + "/projects/p/generated/a.wav", true},
      {d + "/projects/p/generated/b.mp3", true},
      {d + "/projects/p/generated/c.ogg", true},
      {d + "/projects/p/generated/d.webm", true},
      {d + "/temp/previews/v.wav", true},
      {d + "/temp/previews/v.mp3", true},
      {d + "/temp/previews/in.wav", true},               // a link to another servable file
      {d + "//projects/p/generated/./a.wav", true},      // the canonical form is what counts
      {d + "/projects/p/generated/e.flac", false},       // a format the core never writes
      {d + "/projects/p/generated/folder.wav", false},   // not a regular file
      {d + "/projects/p/generated/pipe.wav", false},     // a FIFO: refused without waiting for a writer
      {d + "/taliven.sqlite3", false},
      {d + "/projects/p/generated/x.sqlite3", false},
      {d + "/projects/p/recordings/r.wav", false},
      {d + "/projects/p/source/s.wav", false},
      {d + "/temp/previews/credential.wav", false},
      {d + "/projects/p/generated/api-credentials.mp3", false},
      {d + "/projects/p/generated/sub/c.wav", false},
      {d + "/models/stt/m.wav", false},
      {d + "/projects/p/generated/db.wav", false},       // link to the database
      {d + "/projects/p/generated/rec.wav", false},      // link out of generated/ to a recording
      {d + "/temp/previews/out.wav", false},             // link out of the data folder
      {d + "/projects/p/generated/../generated/a.wav", false},
      {d + "/projects/p/generated/%2e%2e/recordings/r.wav", false},
      {d + "/temp/previews/missing.wav", false},
      {d + "2/projects/p/generated/a.wav", false},       // a sibling folder sharing the prefix
      {"projects/p/generated/a.wav", false},             // relative
      {"", false},
  };
  for (const auto& c : cases) {
    auto opened = asset_scope_open(scope, c.path);
    ASSERT_EQ(opened.has_value(), c.served) << c.path;
    if (!opened) continue;
    char byte = 0;
    EXPECT_EQ(::pread(opened->fd.get(), &byte, 1, 0), 1) << c.path;
    EXPECT_EQ(byte, 'x');
    EXPECT_EQ(opened->size, 1u);
  }
}

// A thread swaps the generated folder for a link to an outside folder holding a file of the same name, as
// fast as it can, while the scope opens that name: whatever is opened must be the inside file.
TEST(AssetScopeOpen, AFolderSwappedForALinkNeverServesTheOutsideFile) {
  TempFolder app;
  TempFolder outside;
  const fs::path data = app.path() / "TalivenData";
  const fs::path generated = data / "projects/p/generated";
  const fs::path swap = data / "projects/p/swap";
  write_text(generated / "a.wav", "inside");
  write_text(outside.path() / "a.wav", "outside");
  fs::create_symlink(outside.path(), swap);
  AssetScope scope = app_asset_scope(build_app_context(), app.path());

  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      // One atomic step each way: the name is always either the folder or the link.
      if (::renameat2(AT_FDCWD, generated.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
    }
  });
  int served = 0, escapes = 0;
  const std::string requested = (generated / "a.wav").string();
  for (int i = 0; i < 50000; ++i) {
    auto opened = asset_scope_open(scope, requested);
    if (!opened) continue;
    ++served;
    char bytes[16] = {};
    ssize_t n = ::pread(opened->fd.get(), bytes, sizeof bytes, 0);
    if (std::string(bytes, n > 0 ? static_cast<std::size_t>(n) : 0) != "inside") ++escapes;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(escapes, 0) << "of " << served << " served";
  EXPECT_GT(served, 0);
  EXPECT_GT(swaps.load(), 0);
}

}  // namespace
}  // namespace taliven
