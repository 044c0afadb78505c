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

// The body an answer streams, read block by block as the servers read it (blocks of `block` bytes).
std::optional<std::string> body_of(const AssetAnswer& a, std::size_t block = kAssetBlockBytes) {
  std::string body;
  std::vector<char> buffer(block);
  for (;;) {
    auto n = asset_body_read(a, body.size(), buffer.data(), buffer.size());
    if (!n) return std::nullopt;
    if (*n == 0) return body;
    body.append(buffer.data(), *n);
  }
}

// Range headers against a 14-byte file, with the answers HTTP gives them: an unknown unit or a header that
// cannot be read is ignored (the whole file), ends are cut to the file's, several ranges are answered with
// the whole file, and only a header none of whose ranges can be met is refused.
TEST(AssetProtocol, RangesTable) {
  using Kind = AssetRange::Kind;
  struct Case {
    const char* header;
    Kind kind;
    std::uint64_t first = 0, last = 0;
  };
  const Case cases[] = {
      {"bytes=4-7", Kind::span, 4, 7},
      {"bytes=4-", Kind::span, 4, 13},
      {"bytes=0-0", Kind::span, 0, 0},
      {"bytes=13-13", Kind::span, 13, 13},
      {"bytes=10-99", Kind::span, 10, 13},                    // the end is cut to the file's
      {"bytes=0-99999999999999999999", Kind::span, 0, 13},    // 20 digits: cut all the same
      {"bytes=0-000000000000000000000000000004", Kind::span, 0, 4},
      {"bytes=-4", Kind::span, 10, 13},
      {"bytes=-99", Kind::span, 0, 13},                       // a suffix longer than the file
      {"bytes=-99999999999999999999999", Kind::span, 0, 13},
      {"Bytes=4-7", Kind::span, 4, 7},                        // the unit is case-insensitive
      {"bytes= 4-7 ", Kind::span, 4, 7},
      {"bytes=4-7,", Kind::span, 4, 7},                       // an empty element counts for nothing
      {"bytes=0-1,5-6", Kind::whole},                         // several: answered whole
      {"bytes=0-1, 20-30", Kind::whole},                      // one of them satisfiable is enough
      {"bytes=-2,0-0,4-", Kind::whole},
      {"bytes=14-", Kind::unsatisfiable},
      {"bytes=14-20", Kind::unsatisfiable},
      {"bytes=-0", Kind::unsatisfiable},
      {"bytes=20-30,14-", Kind::unsatisfiable},
      {"bytes=99999999999999999999-", Kind::unsatisfiable},   // a start past any end, however long
      {"items=0-9", Kind::whole},                             // a unit not known: ignored
      {"bytes", Kind::whole},
      {"bytes=", Kind::whole},
      {"bytes=,", Kind::whole},
      {"bytes=4", Kind::whole},
      {"bytes=-", Kind::whole},
      {"bytes=a-7", Kind::whole},
      {"bytes=4-b", Kind::whole},
      {"bytes=7-4", Kind::whole},                             // an end before its start: not a range
      {"bytes=99999999999999999999-99999999999999999998", Kind::whole},
      {"bytes=0-1,7-4", Kind::whole},
      {"bytes=+4-7", Kind::whole},
  };
  for (const auto& c : cases) {
    AssetRange r = asset_range_read(c.header, 14);
    EXPECT_EQ(r.kind, c.kind) << c.header;
    if (c.kind == Kind::span) {
      EXPECT_EQ(r.span.first, c.first) << c.header;
      EXPECT_EQ(r.span.last, c.last) << c.header;
    }
  }
  // An empty file: nothing in it can be asked for by position, and a suffix of it is all of it.
  EXPECT_EQ(asset_range_read("bytes=0-", 0).kind, Kind::unsatisfiable);
  EXPECT_EQ(asset_range_read("bytes=-1", 0).kind, Kind::whole);
}

// The answers both servers send: status, headers, and the body read in blocks from the opened file.
TEST(AssetProtocol, AnswersTable) {
  TempFolder folder;
  const fs::path file = folder.path() / "p.wav";
  write_text(file, "RIFF0123456789");  // 14 bytes
  const fs::path empty = folder.path() / "e.wav";
  write_text(empty, "");
  const std::string wav = "audio/wav";
  struct Case {
    const fs::path* file;
    std::optional<std::string_view> range;
    bool get;
    bool if_range;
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
      {&file, std::nullopt, true, false, 200, "RIFF0123456789", whole},
      {&file, "bytes=4-7", true, false, 206, "0123", part("4-7/14")},
      {&file, "bytes=10-99999999999999999999", true, false, 206, "6789", part("10-13/14")},
      {&file, "bytes=-4", true, false, 206, "6789", part("10-13/14")},
      {&file, "bytes=0-1,5-6", true, false, 200, "RIFF0123456789", whole},
      {&file, "items=0-9", true, false, 200, "RIFF0123456789", whole},
      {&file, "bytes=14-", true, false, 416, "", refused},
      {&file, "bytes=4-7", false, false, 200, "RIFF0123456789", whole},  // HEAD: a range means nothing to it
      {&file, "bytes=4-7", true, true, 200, "RIFF0123456789", whole},    // If-Range: no validator matches
      {&empty, std::nullopt, true, false, 200, "", whole},
      {&empty, "bytes=0-", true, false, 416, "", {{"Content-Range", "bytes */0"}}},
      {&empty, "bytes=-1", true, false, 200, "", whole},
  };
  for (const auto& c : cases) {
    const std::string query = "path=" + c.file->string();
    AssetAnswer a = asset_protocol_answer({.query = query, .range = c.range, .get = c.get, .if_range = c.if_range},
                                          open_only(*c.file));
    const std::string name = c.file->filename().string() + " " + std::string(c.range.value_or("(no range)")) +
                             (c.get ? "" : " HEAD") + (c.if_range ? " If-Range" : "");
    EXPECT_EQ(a.status, c.status) << name;
    EXPECT_EQ(a.headers, c.headers) << name;
    EXPECT_EQ(a.file.has_value(), c.status < 400) << name;
    EXPECT_EQ(a.body_length, c.body.size()) << name;
    EXPECT_EQ(body_of(a, 3), c.body) << name;  // blocks smaller than the body, as a long file is read
  }
}

// A file that is shorter when its body is read than when it was opened: the read fails, never pads or
// reads past the end.
TEST(AssetProtocol, AFileCutShortFailsItsRead) {
  TempFolder folder;
  const fs::path file = folder.path() / "p.wav";
  write_text(file, "RIFF0123456789");
  AssetAnswer a = asset_protocol_answer({.query = "path=" + file.string(), .range = std::nullopt}, open_only(file));
  ASSERT_EQ(a.status, 200);
  fs::resize_file(file, 6);
  EXPECT_EQ(body_of(a, 4), std::nullopt);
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
      EXPECT_EQ(body_of(a), "OggS") << c.name;
      EXPECT_EQ(a.headers, (Headers{{"Content-Type", "audio/ogg"}, {"Accept-Ranges", "bytes"}})) << c.name;
    } else {
      EXPECT_TRUE(a.headers.empty()) << c.name;  // refusals tell nothing
      EXPECT_FALSE(a.file.has_value()) << c.name;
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
