// The asset protocol's answers as both servers give them: ranges, the path in the query, content types.
// The servers' own checks (token, Host, method) are tested through each server.
#include "platform/shell/asset_protocol.h"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "application/temp_folder.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

using testing::TempFolder;
using testing::write_text;

// Opens the one file for a request of exactly its path, as a scope that allows only it would, or (careless)
// for any request that ends in its name.
AssetOpen open_only(const fs::path& allowed, bool by_name_only = false) {
  return [allowed, by_name_only](std::string_view requested) -> std::optional<OpenedAsset> {
    bool same = by_name_only ? fs::path(requested).filename() == allowed.filename() : fs::path(requested) == allowed;
    if (!same) return std::nullopt;
    Fd fd(::open(allowed.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return OpenedAsset{std::move(fd), allowed, fs::file_size(allowed)};
  };
}

TEST(AssetProtocol, RangesTable) {
  TempFolder folder;
  const fs::path file = folder.path() / "p.wav";
  write_text(file, "RIFF0123456789");  // 14 bytes
  const fs::path empty = folder.path() / "e.wav";
  write_text(empty, "");
  const std::string wav = "audio/wav";
  struct Case {
    const fs::path* file;
    std::optional<std::string_view> range;
    int status;
    std::string body;
    Headers headers;
  };
  const Headers whole = {{"Content-Type", wav}, {"Accept-Ranges", "bytes"}};
  auto part = [&](const char* span) {
    return Headers{{"Content-Type", wav}, {"Accept-Ranges", "bytes"}, {"Content-Range", std::string("bytes ") + span}};
  };
  const Headers refused = {{"Content-Range", "bytes */14"}};
  const Case cases[] = {
      {&file, std::nullopt, 200, "RIFF0123456789", whole},
      {&file, "bytes=4-7", 206, "0123", part("4-7/14")},
      {&file, "bytes=4-", 206, "0123456789", part("4-13/14")},
      {&file, "bytes=0-0", 206, "R", part("0-0/14")},
      {&file, "bytes=10-99", 206, "6789", part("10-13/14")},  // the end is cut to the file's
      {&file, "bytes=-4", 206, "6789", part("10-13/14")},
      {&file, "bytes=-99", 206, "RIFF0123456789", part("0-13/14")},  // a suffix longer than the file
      {&file, "bytes=14-", 416, "", refused},
      {&file, "bytes=7-4", 416, "", refused},
      {&file, "bytes=-0", 416, "", refused},
      {&file, "bytes=0-1,4-5", 416, "", refused},  // one range only
      {&file, "items=0-1", 416, "", refused},
      {&file, "bytes=", 416, "", refused},
      {&file, "bytes=4", 416, "", refused},
      {&file, "bytes=-", 416, "", refused},
      {&file, "bytes=a-7", 416, "", refused},
      {&file, "bytes=4-b", 416, "", refused},
      {&file, "bytes= 4-7", 416, "", refused},
      {&file, "bytes=1234567890123456789-", 416, "", refused},  // more digits than a count is read from
      {&empty, std::nullopt, 200, "", whole},
      {&empty, "bytes=0-", 416, "", {{"Content-Range", "bytes */0"}}},
      {&empty, "bytes=-1", 416, "", {{"Content-Range", "bytes */0"}}},
  };
  for (const auto& c : cases) {
    const std::string query = "path=" + c.file->string();
    AssetAnswer a = asset_protocol_answer({.query = query, .range = c.range}, open_only(*c.file));
    const std::string name = c.file->filename().string() + " " + std::string(c.range.value_or("(no range)"));
    EXPECT_EQ(a.status, c.status) << name;
    EXPECT_EQ(a.body, c.body) << name;
    EXPECT_EQ(a.headers, c.headers) << name;
  }
}

TEST(AssetProtocol, PathInTheQueryTable) {
  TempFolder folder;
  const fs::path file = folder.path() / "a b+c.ogg";
  write_text(file, "OggS");
  std::string encoded;
  for (char c : file.string()) {
    if (c == '/') encoded += "%2F";
    else if (c == ' ') encoded += "%20";
    else if (c == '+') encoded += "%2B";
    else encoded.push_back(c);
  }
  struct Case {
    const char* name;
    std::string query;
    enum { exact, by_name, none } opener;
    int status;
  };
  const Case cases[] = {
      {"encoded", "path=" + encoded, Case::exact, 200},
      {"among other pairs", "x=1&path=" + encoded + "&y=2", Case::exact, 200},
      {"a bare name before the pair", "path&path=" + encoded, Case::exact, 400},  // the first one counts
      {"no path", "x=1", Case::exact, 400},
      {"a bare name only", "path", Case::exact, 400},
      {"empty", "path=", Case::exact, 400},
      {"malformed escape", "path=%2", Case::exact, 400},
      {"not hexadecimal", "path=%zz", Case::exact, 400},
      {"doubly encoded", "path=" + encoded + "%2520", Case::exact, 400},
      {"an escaped NUL", "path=" + encoded + "%00", Case::exact, 400},
      {"a plus left as it is", "path=" + folder.path().string() + "/a%20b+c.ogg", Case::exact, 200},  // never a blank
      {"relative", "path=a%20b%2Bc.ogg", Case::by_name, 403},
      {"outside what may be opened", "path=%2Fetc%2Fpasswd", Case::exact, 403},
      {"no opener", "path=" + encoded, Case::none, 403},
  };
  for (const auto& c : cases) {
    AssetOpen open = c.opener == Case::none ? AssetOpen() : open_only(file, c.opener == Case::by_name);
    AssetAnswer a = asset_protocol_answer({.query = c.query, .range = std::nullopt}, open);
    EXPECT_EQ(a.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(a.body, "OggS") << c.name;
      EXPECT_EQ(a.headers, (Headers{{"Content-Type", "audio/ogg"}, {"Accept-Ranges", "bytes"}})) << c.name;
    } else {
      EXPECT_TRUE(a.headers.empty()) << c.name;  // refusals tell nothing
      EXPECT_TRUE(a.body.empty()) << c.name;
    }
  }
}

TEST(AssetProtocol, ContentTypeTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/a.wav", "audio/wav"},   {"/d/a.WAV", "audio/wav"},   {"/d/a.mp3", "audio/mpeg"},
      {"/d/a.ogg", "audio/ogg"},   {"/d/a.webm", "audio/webm"}, {"/d/a.wav.part", "application/octet-stream"},
      {"/d/wav", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(asset_content_type(file), type) << file;
}

}  // namespace
}  // namespace taliven
