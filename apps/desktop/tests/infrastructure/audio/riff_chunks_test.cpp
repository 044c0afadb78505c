// The RIFF chunk walk itself, over files through windows of several sizes and over bytes in memory: what each
// chunk is reported as, and where the walk ends. What callers refuse is pinned by their own tests.
#include <gtest/gtest.h>

#include <string>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/wav_fixtures.h"

namespace taliven {
namespace {

using testing::Bytes;
using testing::riff;

struct Seen {
  std::string id;
  std::uint64_t offset;
  std::uint32_t length;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Seen& s) {
  return out << s.id << "@" << s.offset << "+" << s.length;
}

// Every chunk the walk hands over, stopping after the first whose id is stop_at.
Result<std::vector<Seen>> walk(RiffWindow& window, const char* stop_at) {
  std::vector<Seen> seen;
  auto walked = walk_riff_chunks(window, [&](const RiffChunk& chunk) -> Result<RiffStep> {
    EXPECT_EQ(chunk.offset, chunk.header_offset + 8);
    seen.push_back({std::string(chunk.id.begin(), chunk.id.end()), chunk.offset, chunk.length});
    return stop_at != nullptr && chunk.is(stop_at) ? RiffStep::stop : RiffStep::next;
  });
  if (!walked) return fail(walked.error());
  return seen;
}

TEST(RiffChunks, WalkCases) {
  const Bytes fmt = testing::fmt_body(1, 1, 48000, 16);
  Bytes short_tail = riff({{"fmt ", fmt}, {"data", Bytes(2, 0)}});
  short_tail.insert(short_tail.end(), 7, 0);
  std::vector<testing::Chunk> empties;
  std::vector<Seen> empties_seen;
  for (std::uint64_t i = 0; i < 10; ++i) {
    empties.push_back({"pad ", {}});
    empties_seen.push_back({"pad ", 20 + 8 * i, 0});
  }
  struct Case {
    const char* what;
    Bytes bytes;
    const char* stop_at;
    std::vector<Seen> expected;
  };
  const std::vector<Case> cases = {
      {"an odd body is followed by a pad byte", riff({{"fmt ", fmt}, {"odd!", Bytes(3, 1)}, {"data", Bytes(2, 0)}}),
       nullptr, {{"fmt ", 20, 16}, {"odd!", 44, 3}, {"data", 56, 2}}},
      {"an odd last body without its pad byte", riff({{"fmt ", fmt}, {"data", Bytes(3, 0), 0xFFFFFFFF, false}}),
       nullptr, {{"fmt ", 20, 16}, {"data", 44, 3}}},
      {"a body past the end comes as declared and is the last",
       riff({{"fmt ", fmt}, {"data", Bytes(2, 0), 100, false}}), nullptr, {{"fmt ", 20, 16}, {"data", 44, 100}}},
      {"a size near 4 GiB comes as declared", riff({{"fmt ", fmt}, {"data", Bytes(4, 0), 0xFFFFFFFE, false}}), nullptr,
       {{"fmt ", 20, 16}, {"data", 44, 0xFFFFFFFE}}},
      {"a tail shorter than a header is no chunk", short_tail, nullptr, {{"fmt ", 20, 16}, {"data", 44, 2}}},
      {"a stop ends the walk", riff({{"fmt ", fmt}, {"data", Bytes(2, 0)}, {"LIST", Bytes(4, 0)}}), "data",
       {{"fmt ", 20, 16}, {"data", 44, 2}}},
      {"a tail of empty chunks", riff(empties), nullptr, empties_seen},
      {"no chunks", riff({}), nullptr, {}},
  };
  testing::TempFolder dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RiffWindow memory(c.bytes);
    auto in_memory = walk(memory, c.stop_at);
    ASSERT_TRUE(in_memory);
    EXPECT_EQ(*in_memory, c.expected);
    const auto path = testing::write_bytes(dir.path() / "walk.wav", c.bytes);
    // Windows smaller than a header, than one chunk, and larger than the file.
    for (std::size_t window_bytes : {std::size_t{5}, std::size_t{20}, RiffWindow::kDefaultBytes}) {
      SCOPED_TRACE(window_bytes);
      auto file = FileStream::open_read(path);
      ASSERT_TRUE(file);
      RiffWindow window(*file, c.bytes.size(), window_bytes);
      auto from_file = walk(window, c.stop_at);
      ASSERT_TRUE(from_file);
      EXPECT_EQ(*from_file, c.expected);
    }
  }
}

TEST(RiffChunks, FailuresEndTheWalk) {
  const Bytes bytes = riff({{"fmt ", testing::fmt_body(1, 1, 48000, 16)}, {"data", Bytes(2, 0)}});
  testing::TempFolder dir;
  const auto path = testing::write_bytes(dir.path() / "walk.wav", bytes);
  auto file = FileStream::open_read(path);
  ASSERT_TRUE(file);

  // The caller's failure is the walk's, and no later chunk is handed over.
  RiffWindow window(*file, bytes.size());
  int calls = 0;
  auto refused = walk_riff_chunks(window, [&](const RiffChunk&) -> Result<RiffStep> {
    ++calls;
    return fail(validation_error("chunk"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), validation_error("chunk"));
  EXPECT_EQ(calls, 1);

  // A failed block check ends the walk before the header that needs the next block: with a 16-byte window the
  // headers at 12 and 20 share the first block, the one at 28 needs the second. Bytes in memory need none.
  const Bytes empties = riff({{"pad ", {}}, {"pad ", {}}, {"pad ", {}}, {"pad ", {}}});
  const auto empties_path = testing::write_bytes(dir.path() / "empties.wav", empties);
  auto empties_file = FileStream::open_read(empties_path);
  ASSERT_TRUE(empties_file);
  RiffWindow small(*empties_file, empties.size(), 16);
  RiffWindow in_memory(empties);
  for (RiffWindow* w : {&small, &in_memory}) {
    int chunks = 0;
    int checks = 0;
    auto checked = walk_riff_chunks(
        *w,
        [&](const RiffChunk&) -> Result<RiffStep> {
          ++chunks;
          return RiffStep::next;
        },
        [&]() -> Status { return ++checks == 2 ? fail(validation_error("stop")) : Status{}; });
    if (w == &small) {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), validation_error("stop"));
      EXPECT_EQ(chunks, 2);
      EXPECT_EQ(checks, 2);
    } else {
      EXPECT_TRUE(checked);
      EXPECT_EQ(chunks, 4);
      EXPECT_EQ(checks, 0);
    }
  }

  // A length beyond the file: the header past its end cannot be read.
  RiffWindow too_long(*file, bytes.size() + 8);
  auto unread = walk(too_long, nullptr);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), filesystem_error());
}

TEST(RiffChunks, WindowReads) {
  Bytes bytes(64);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  testing::TempFolder dir;
  const auto path = testing::write_bytes(dir.path() / "bytes.bin", bytes);
  auto file = FileStream::open_read(path);
  ASSERT_TRUE(file);
  RiffWindow window(*file, bytes.size(), 8);
  RiffWindow memory(bytes);
  struct Case {
    std::uint64_t at;
    std::size_t count;
    bool ok;
  };
  const std::vector<Case> cases = {
      {0, 8, true},    // the whole window
      {4, 8, true},    // across the window's end
      {2, 4, true},    // before the window just read
      {40, 24, true},  // longer than the window, to the end
      {60, 5, false},  // past the end
      {65, 0, false},  // starting past the end
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    for (RiffWindow* w : {&window, &memory}) {
      Bytes out(c.count, 0xEE);
      auto read = w->read(c.at, out);
      ASSERT_EQ(read.has_value(), c.ok);
      if (c.ok) {
        EXPECT_EQ(out, Bytes(bytes.begin() + c.at, bytes.begin() + c.at + c.count));
      }
    }
  }
}

}  // namespace
}  // namespace taliven
