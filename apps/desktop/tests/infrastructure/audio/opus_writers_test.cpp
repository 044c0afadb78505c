// The Opus encoding and the Ogg and WebM writers: pages, lacing, granules, checksums, clusters and blocks,
// read back by small parsers here and, where they are installed, by opusinfo, opusdec and mkvinfo.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/opus_detail.h"
#include "infrastructure/audio/outside_tools.h"
#include "infrastructure/audio/wav_fixtures.h"

namespace taliven {
namespace {

using testing::Bytes;
using testing::le32_at;

// ---- reading Ogg back ----

struct OggPage {
  // Header flags as the Ogg format defines them: 0x01 continues a packet from the page before,
  // 0x02 opens the stream, 0x04 ends it. They combine, as in 0x01 | 0x04 for a last page that
  // starts mid-packet.
  std::uint8_t type = 0;
  // Position in 48 kHz samples at the end of the last packet that ends on the page, with the
  // pre-skip counted in.
  std::uint64_t granule = 0;
  std::uint32_t serial = 0;
  std::uint32_t sequence = 0;
  bool crc_ok = false;
  // One value for each segment of the body, 0 to 255; a value below 255 ends a packet.
  Bytes lacing;
  Bytes body;
};

// Walks the file page by page. A page has 27 fixed header bytes, then its lacing values, then a
// body as long as their sum, so the next page can only be found by adding them up. Multi-byte
// fields are little-endian. The checks here are EXPECT, since a function that returns a value
// cannot use ASSERT.
std::vector<OggPage> parse_ogg(const Bytes& file) {
  std::vector<OggPage> pages;
  std::size_t at = 0;
  while (at + 27 <= file.size()) {
    EXPECT_EQ(std::memcmp(file.data() + at, "OggS", 4), 0) << "page at " << at;
    OggPage p;
    p.type = file[at + 5];
    for (int i = 0; i < 8; ++i) p.granule |= static_cast<std::uint64_t>(file[at + 6 + i]) << (8 * i);
    p.serial = le32_at(file, at + 14);
    p.sequence = le32_at(file, at + 18);
    std::uint32_t crc = le32_at(file, at + 22);
    std::size_t segments = file[at + 26];
    p.lacing.assign(file.begin() + at + 27, file.begin() + at + 27 + segments);
    std::size_t body = 0;
    for (auto v : p.lacing) body += v;
    std::size_t end = at + 27 + segments + body;
    p.body.assign(file.begin() + at + 27 + segments, file.begin() + end);
    // The checksum covers the whole page with its own four bytes taken as zero, so it is computed
    // on a copy with those bytes cleared.
    Bytes copy(file.begin() + at, file.begin() + end);
    std::memset(copy.data() + 22, 0, 4);
    p.crc_ok = ogg_crc32(copy) == crc;
    pages.push_back(std::move(p));
    at = end;
  }
  // The loop stops when fewer than 27 bytes are left; leftovers shorter than a page header would
  // show up here.
  EXPECT_EQ(at, file.size());
  return pages;
}

// Packets rebuilt from the lacing, with the index of the page each one ends on.
struct OggPacket {
  Bytes bytes;
  std::size_t end_page = 0;
};

// Undoes the lacing: segments are appended to the open packet until a value below 255 closes it.
// The open packet lives outside the page loop, so one split over two pages is joined again and
// counted for the page it ends on. A packet of 510 bytes is laced 255, 255, 0, and the zero is
// what closes it.
std::vector<OggPacket> ogg_packets(const std::vector<OggPage>& pages) {
  std::vector<OggPacket> packets;
  Bytes open;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    std::size_t at = 0;
    for (auto v : pages[i].lacing) {
      open.insert(open.end(), pages[i].body.begin() + at, pages[i].body.begin() + at + v);
      at += v;
      // The exchange hands the finished bytes over and leaves an empty buffer for the next packet.
      if (v < 255) packets.push_back({std::exchange(open, {}), i});
    }
  }
  return packets;
}

// ---- reading WebM back ----

struct Element {
  std::uint32_t id = 0;
  Bytes content;
  std::vector<Element> children;
  // The first direct child with the id, or null when there is none. The pointer reaches into this
  // element's own vector, so it holds only while the parsed tree is alive and unchanged.
  const Element* child(std::uint32_t wanted) const {
    for (const auto& c : children) {
      if (c.id == wanted) return &c;
    }
    return nullptr;
  }
};

// The ids whose content is itself a list of elements. An element with an id not listed keeps its
// raw content and gets no children, so a test that looks inside a new kind of container needs its
// id here first.
bool is_master(std::uint32_t id) {
  return id == 0x1A45DFA3 || id == 0x18538067 || id == 0x1654AE6B || id == 0xAE || id == 0xE1 || id == 0x1F43B675 ||
         id == 0x1549A966;
}

// Reads the elements in [at, end) and calls itself for the content of master elements. Ids and
// sizes are variable-length: the leading zero bits of the first byte, plus one, give the length in
// bytes. 0x1A has three leading zeros, so its id takes four bytes, while 0xA3 is complete in one.
std::vector<Element> parse_ebml(const Bytes& b, std::size_t at, std::size_t end) {
  std::vector<Element> out;
  while (at < end) {
    int id_len = std::countl_zero(static_cast<std::uint8_t>(b[at])) + 1;
    Element e;
    // An id keeps its length marker bit, which is why the ids compared in the tests are the full
    // values.
    for (int i = 0; i < id_len; ++i) e.id = (e.id << 8) | b[at + i];
    at += id_len;
    int size_len = std::countl_zero(static_cast<std::uint8_t>(b[at])) + 1;
    // A size drops its marker bit: 0x93 is one byte long and means 0x13, or 19. For four bytes the
    // mask is 0xFF >> 4, leaving the low four bits of the first byte.
    std::uint64_t size = b[at] & (0xFF >> size_len);
    // A size whose value bits are all ones means "unknown", so every byte has to be checked before
    // the number is used as a length.
    bool all_ones = size == (0xFFu >> size_len);
    for (int i = 1; i < size_len; ++i) {
      all_ones = all_ones && b[at + i] == 0xFF;
      size = (size << 8) | b[at + i];
    }
    at += size_len;
    // An element of unknown size is taken to run to the end of its parent. That suits a segment
    // that is last in the file; a cluster written that way would swallow the ones after it.
    std::size_t body_end = all_ones ? end : at + static_cast<std::size_t>(size);
    EXPECT_LE(body_end, end);
    e.content.assign(b.begin() + at, b.begin() + body_end);
    if (is_master(e.id)) e.children = parse_ebml(b, at, body_end);
    out.push_back(std::move(e));
    at = body_end;
  }
  return out;
}

// Reads the content as a big-endian unsigned integer, giving 0 for empty content. The element must
// exist: the result of child() is used without a null check.
std::uint64_t uint_of(const Element* e) {
  std::uint64_t v = 0;
  for (auto byte : e->content) v = (v << 8) | byte;
  return v;
}

// ---- fixtures ----

std::filesystem::path tone_wav(const std::filesystem::path& dir, std::size_t frames, std::uint16_t channels) {
  // The name carries the frame and channel counts, so tones of different shapes can share a
  // folder. The rate is fixed at 48 kHz, which lets the tests derive granules straight from the
  // frame count.
  return testing::write_bytes(dir / ("tone" + std::to_string(frames) + "x" + std::to_string(channels) + ".wav"),
                              testing::wav_pcm16(channels, 48000, testing::tone16(frames, 330.0, 0.5, channels)));
}

// Frames in a WAV file: its data length divided by the bytes of one frame. An unreadable layout
// gives 0, which fails the comparisons made with it.
std::size_t wav_frames_of(const std::filesystem::path& wav) {
  auto layout = read_wav_layout(wav);
  if (!layout) return 0;
  // Bytes 12 and 13 of the fmt body are the block align, little-endian: 2 for 16-bit mono, 4 for
  // 16-bit stereo.
  std::uint16_t align = static_cast<std::uint16_t>(layout->fmt_body[12] | (layout->fmt_body[13] << 8));
  return static_cast<std::size_t>(layout->data_length / align);
}

// ---- tests ----

TEST(OpusPacketDuration, TableOfContentsCases) {
  struct Case {
    Bytes packet;
    // In samples at 48 kHz, so 960 is 20 ms and 5760 the 120 ms limit; none for a packet that must
    // be refused. The low two bits of the first byte choose the frame count: 0 is one, 1 and 2 are
    // two, 3 takes it from the next byte.
    std::optional<std::uint32_t> duration;
  };
  std::vector<Case> cases = {
      {{0x00}, 480},              // SILK 10 ms, one frame
      {{0x08}, 960},              // SILK 20 ms
      {{0x18}, 2880},             // SILK 60 ms
      {{0x19}, 5760},             // two 60 ms frames: exactly 120 ms
      {{0x1A, 0}, 5760},          // code 2 is two frames too
      {{0x1B, 0x03}, std::nullopt},  // three 60 ms frames exceed 120 ms
      {{0x60}, 480},              // hybrid 10 ms
      {{0x68}, 960},              // hybrid 20 ms
      {{0x80}, 120},              // CELT 2.5 ms
      {{0xF8}, 960},              // CELT 20 ms
      {{0xFB, 0x06}, 5760},       // six 20 ms frames
      {{0xFB, 0x00}, std::nullopt},  // code 3 with no frames
      {{0xFB}, std::nullopt},     // code 3 without its count byte
      {{}, std::nullopt},         // empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audio_detail::opus_packet_duration(c.packet), c.duration)
        << "toc " << (c.packet.empty() ? -1 : static_cast<int>(c.packet[0]));
  }
}

TEST(EncodeOpusPackets, FrameCountCoversPreSkipAndRefusesBadInput) {
  struct Case {
    std::size_t samples_per_channel;
    std::uint16_t channels;
    std::size_t packets;
  };
  // The packets must hold the 312 samples of pre-skip as well as the input, in frames of 960.
  // 48000 + 312 needs 51 frames; 648 + 312 is exactly one frame, and one sample more needs a
  // second.
  for (const auto& c : std::vector<Case>{{48000, 1, 51}, {1, 1, 1}, {648, 1, 1}, {649, 2, 2}, {0, 1, 0}}) {
    SampleBuffer b{std::vector<float>(c.samples_per_channel * c.channels, 0.1f), c.channels, 48000};
    auto enc = encode_opus_packets(b);
    if (c.samples_per_channel == 0) {
      EXPECT_STREQ(enc.error().code, kCodeAudioInvalid);
      continue;
    }
    ASSERT_TRUE(enc) << enc.error();
    EXPECT_EQ(enc->packets.size(), c.packets) << c.samples_per_channel;
    // The count is per channel and leaves out the pre-skip, which the writers add for themselves.
    EXPECT_EQ(enc->sample_count, c.samples_per_channel);
  }
  // The encoder takes 48 kHz only, so a source at another rate has to be resampled before it gets
  // here.
  EXPECT_STREQ(encode_opus_packets(SampleBuffer{{0.1f}, 1, 44100}).error().code, kCodeAudioInvalid);
  auto three = encode_opus_packets(SampleBuffer{{0.1f, 0.1f, 0.1f}, 3, 48000});
  EXPECT_STREQ(three.error().code, kCodeAudioConversionFailed);
  EXPECT_STREQ(three.error().message_key, kMessageAudioConversionFailed);
}

// The known values run on every machine; only the comparison with an outside encoder is skipped
// where the tool is absent, so it has to stay last.
TEST(OggCrc32, KnownValues) {
  // The usual check input for CRCs. Ogg's variant starts from zero, does not reflect the bits and
  // has no final inversion, so its answer differs from the common zlib one (0xCBF43926) and empty
  // input gives 0.
  const char* check = "123456789";
  EXPECT_EQ(ogg_crc32(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(check), 9)), 0x89A1897Fu);
  EXPECT_EQ(ogg_crc32({}), 0u);

  // A page written by an outside encoder: its stored checksum must be the one we compute.
  if (!testing::tool_installed("opusenc")) GTEST_SKIP() << "opusenc is not installed";
  testing::TempFolder dir;
  auto wav = tone_wav(dir.path(), 4800, 1);
  auto ogg = dir.path() / "outside.opus";
  auto run = testing::run_tool({"/usr/bin/opusenc", "--quiet", wav.string(), ogg.string()});
  ASSERT_EQ(run.status, 0) << run.output;
  auto pages = parse_ogg(testing::read_bytes(ogg));
  // The two header packets have a page each, so a stream with audio has at least three.
  ASSERT_GE(pages.size(), 3u);
  for (const auto& p : pages) EXPECT_TRUE(p.crc_ok) << "page " << p.sequence;
}

TEST(WriteOggOpusFile, OneSecondOfMono) {
  testing::TempFolder dir;
  auto wav = tone_wav(dir.path(), 48000, 1);
  auto ogg = dir.path() / "out.ogg";
  ASSERT_TRUE(write_ogg_opus_file(wav, ogg));
  auto pages = parse_ogg(testing::read_bytes(ogg));
  ASSERT_GE(pages.size(), 3u);

  // The identification header: version at byte 8, channels at 9, pre-skip at 10, input rate at 12
  // and the channel mapping family at 18, with numbers little-endian.
  Bytes head = pages[0].body;
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(std::memcmp(head.data(), "OpusHead", 8), 0);
  EXPECT_EQ(head[8], 1);
  EXPECT_EQ(head[9], 1);
  EXPECT_EQ(head[10] | (head[11] << 8), 312);
  EXPECT_EQ(le32_at(head, 12), 48000u);
  EXPECT_EQ(head[18], 0);
  Bytes tags = pages[1].body;
  const std::string vendor = opus_vendor_string();
  // Eight bytes of signature, four of vendor length and four of comment count make the 16; the
  // exact size shows that no comments follow the vendor string.
  ASSERT_EQ(tags.size(), 16 + vendor.size());
  EXPECT_EQ(std::string(tags.begin() + 12, tags.begin() + 12 + static_cast<std::ptrdiff_t>(vendor.size())), vendor);

  // The serial is an FNV-1a hash of the two header packets, wrapping at 32 bits. As it depends on
  // nothing else, equal input gives equal files, which the byte-for-byte comparison of streamed
  // exports relies on.
  std::uint32_t serial = 0x811C9DC5u;
  for (const Bytes* packet : {&head, &tags}) {
    for (auto b : *packet) serial = (serial ^ b) * 16777619u;
  }
  EXPECT_EQ(pages[0].type, 0x02);
  EXPECT_EQ(pages[1].type, 0x00);
  EXPECT_EQ(pages[0].granule, 0u);
  EXPECT_EQ(pages[1].granule, 0u);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].sequence, i);
    EXPECT_EQ(pages[i].serial, serial);
    EXPECT_TRUE(pages[i].crc_ok) << i;
  }
  EXPECT_EQ(pages.back().type, 0x04);
  // 48000 samples plus the pre-skip of 312, not the 51 * 960 = 48960 that the packets hold. The
  // difference of 648 tells a decoder how much padding to cut from the end.
  EXPECT_EQ(pages.back().granule, 48312u);
  EXPECT_EQ(ogg_packets(pages).size(), 2u + 51);

  if (testing::tool_installed("opusinfo")) {
    auto info = testing::run_tool({"/usr/bin/opusinfo", ogg.string()});
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_EQ(info.output.find("WARNING"), std::string::npos) << info.output;
    EXPECT_NE(info.output.find("Playback length: 0m:01.000s"), std::string::npos) << info.output;
  }
  if (testing::tool_installed("opusdec")) {
    auto decoded = dir.path() / "decoded.wav";
    auto dec = testing::run_tool({"/usr/bin/opusdec", "--quiet", ogg.string(), decoded.string()});
    ASSERT_EQ(dec.status, 0) << dec.output;
    // The decoder drops the pre-skip and the end padding, so the exact input length comes back.
    EXPECT_EQ(wav_frames_of(decoded), 48000u);
  }
}

TEST(WriteOggOpusFile, OneSampleAndStereo) {
  testing::TempFolder dir;
  auto one = testing::write_bytes(dir.path() / "one.wav", testing::wav_pcm16(1, 48000, {1000}));
  auto ogg = dir.path() / "one.ogg";
  ASSERT_TRUE(write_ogg_opus_file(one, ogg));
  auto pages = parse_ogg(testing::read_bytes(ogg));
  EXPECT_EQ(ogg_packets(pages).size(), 3u);
  // One sample plus the pre-skip still fits a single packet, after the two headers.
  EXPECT_EQ(pages.back().granule, 313u);
  if (testing::tool_installed("opusdec")) {
    auto decoded = dir.path() / "one-decoded.wav";
    ASSERT_EQ(testing::run_tool({"/usr/bin/opusdec", "--quiet", ogg.string(), decoded.string()}).status, 0);
    EXPECT_EQ(wav_frames_of(decoded), 1u);
  }

  auto stereo = tone_wav(dir.path(), 4800, 2);
  auto ogg2 = dir.path() / "stereo.ogg";
  ASSERT_TRUE(write_ogg_opus_file(stereo, ogg2));
  auto stereo_pages = parse_ogg(testing::read_bytes(ogg2));
  EXPECT_EQ(stereo_pages[0].body[9], 2);
  // Granules count samples per channel, so stereo does not double them.
  EXPECT_EQ(stereo_pages.back().granule, 4800u + 312);
}

TEST(WriteOggOpusFile, ExistingTargetIsLeftAlone) {
  testing::TempFolder dir;
  auto wav = tone_wav(dir.path(), 960, 1);
  auto target = testing::write_bytes(dir.path() / "taken.ogg", Bytes{1, 2, 3});
  // Both writers get the same taken path, and the bytes read back afterwards show that neither
  // truncated, replaced or removed the file.
  EXPECT_EQ(write_ogg_opus_file(wav, target).error(), filesystem_error());
  EXPECT_EQ(write_webm_opus_file(wav, target).error(), filesystem_error());
  EXPECT_EQ(testing::read_bytes(target), (Bytes{1, 2, 3}));
  // Source errors pass through before the target is touched.
  auto missing = dir.path() / "never.ogg";
  EXPECT_STREQ(write_ogg_opus_file(dir.path() / "none.wav", missing).error().code, kCodeFilesystemFailed);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

// Synthetic packets with a 20 ms CELT table-of-contents byte, to drive the page layout directly.
OpusEncoding synthetic(const std::vector<std::size_t>& sizes, std::uint64_t samples) {
  OpusEncoding e;
  e.sample_count = samples;
  for (std::size_t size : sizes) {
    Bytes p(size, 0x55);
    p[0] = 0xF8;
    e.packets.push_back(p);
  }
  return e;
}

TEST(WriteOggOpusStream, PageLayoutCases) {
  testing::TempFolder dir;
  // Shared by the good and the bad cases, so every stream is written to a path of its own.
  int n = 0;
  auto write = [&](const OpusEncoding& e) {
    auto path = dir.path() / ("s" + std::to_string(n++) + ".ogg");
    auto ok = audio_detail::write_ogg_opus_stream(e, path);
    EXPECT_TRUE(ok) << ok.error();
    return parse_ogg(testing::read_bytes(path));
  };

  // 300 one-byte packets: a page closes at 255 lacing values; the next packet starts a fresh page.
  {
    // 255 packets fill the first audio page and 45 are left for the second. The count given ends
    // 100 samples before the last packet does, so the final granule is 288000 - 100.
    auto pages = write(synthetic(std::vector<std::size_t>(300, 1), 300 * 960 - 312 - 100));
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[2].lacing.size(), 255u);
    EXPECT_EQ(pages[2].granule, 255u * 960);
    EXPECT_EQ(pages[3].type, 0x04);
    EXPECT_EQ(pages[3].lacing.size(), 45u);
    EXPECT_EQ(pages[3].granule, 300u * 960 - 100);  // the last packet is cut to the input's end
  }
  // 250 tiny packets then one of 2000 bytes: the big one is split after five values and continued.
  {
    std::vector<std::size_t> sizes(250, 1);
    // 2000 bytes are laced as seven values of 255 and one of 215. After the 250 small packets five
    // values fit, carrying 1275 bytes; the other 725 bytes go to the next page as 255, 255, 215.
    sizes.push_back(2000);
    sizes.push_back(1);
    auto pages = write(synthetic(sizes, 252 * 960 - 312));
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[2].lacing.size(), 255u);
    EXPECT_EQ(pages[2].granule, 250u * 960);  // the last packet that ends on it
    EXPECT_EQ(pages[3].type, 0x01 | 0x04);
    EXPECT_EQ(pages[3].lacing, (Bytes{255, 255, 215, 1}));
    auto packets = ogg_packets(pages);
    // The two header packets come first, so the large one is at index 252.
    EXPECT_EQ(packets[2 + 250].bytes.size(), 2000u);
  }
  // A packet that brings the body to 4096 bytes or more still ends there; the next starts a new page.
  // A packet of exactly 510 bytes ends with a zero lacing value.
  {
    // After four packets the body has 4000 bytes, still below the limit, so the fifth joins them
    // and the page closes at 5000.
    auto pages = write(synthetic({1000, 1000, 1000, 1000, 1000, 510, 20}, 7 * 960 - 312));
    ASSERT_EQ(pages.size(), 4u);
    EXPECT_EQ(pages[2].body.size(), 5000u);
    EXPECT_EQ(pages[2].granule, 5u * 960);
    EXPECT_EQ(pages[3].type, 0x04);
    EXPECT_EQ(pages[3].lacing, (Bytes{255, 255, 0, 20}));
  }
  // A one-page stream whose only packet ends the stream.
  {
    auto pages = write(synthetic({7}, 1));
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[2].type, 0x04);
    EXPECT_EQ(pages[2].granule, 313u);
  }

  struct Bad {
    const char* name;
    OpusEncoding encoding;
    const char* code;
  };
  // Only the first packet is spoiled here and in the next case: the writer needs the duration of
  // every packet before the last to place its granules.
  OpusEncoding empty_packet = synthetic({5, 5}, 960);
  empty_packet.packets[0].clear();
  OpusEncoding long_packet = synthetic({5, 5}, 960);
  long_packet.packets[0] = {0x1B, 0x03};  // 180 ms
  OpusEncoding last_is_free = synthetic({5, 5}, 960);
  last_is_free.packets[1] = {0x1B, 0x03};
  // For the third case, two packets before the last already reach 1920 samples, while the stream
  // ends at 960 + 312 = 1272, leaving the last a negative length. The 2^33 case leaves it too long
  // a one, and with ~0 the addition of the pre-skip itself would wrap.
  std::vector<Bad> bad = {
      {"an empty packet before the last", empty_packet, kCodeAudioConversionFailed},
      {"a packet over 120 ms", long_packet, kCodeAudioConversionFailed},
      {"the last packet ends before the packets before it", synthetic({5, 5, 5}, 960), kCodeValidationFailed},
      {"the last packet would last over 2^32 samples", synthetic({5, 5}, 1ull << 33), kCodeValidationFailed},
      {"the pre-skip and samples overflow", synthetic({5}, ~0ull), kCodeValidationFailed},
  };
  for (auto& c : bad) {
    auto path = dir.path() / ("bad" + std::to_string(n++) + ".ogg");
    auto r = audio_detail::write_ogg_opus_stream(c.encoding, path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_STREQ(r.error().code, c.code) << c.name;
  }
  auto path = dir.path() / "free.ogg";
  // The last packet's length follows from the sample count, here 1272 - 960 = 312, so a first byte
  // that would be refused elsewhere does not matter.
  EXPECT_TRUE(audio_detail::write_ogg_opus_stream(last_is_free, path)) << "the last packet's byte is not checked";
}

TEST(WriteWebmOpusFile, OneSecondOfMonoAndStereo) {
  testing::TempFolder dir;
  auto wav = tone_wav(dir.path(), 48000, 1);
  auto webm = dir.path() / "out.webm";
  ASSERT_TRUE(write_webm_opus_file(wav, webm));
  Bytes file = testing::read_bytes(webm);
  auto top = parse_ebml(file, 0, file.size());
  ASSERT_EQ(top.size(), 2u);
  const Element& ebml = top[0];
  EXPECT_EQ(ebml.id, 0x1A45DFA3u);
  EXPECT_EQ(std::string(ebml.child(0x4282)->content.begin(), ebml.child(0x4282)->content.end()), "webm");
  EXPECT_EQ(uint_of(ebml.child(0x42F3)), 8u);
  const Element& segment = top[1];
  EXPECT_EQ(segment.id, 0x18538067u);
  // The parser does not keep the size field, so it is read from the raw file: past the first
  // element (four id bytes, one size byte and its content) and the segment's own four id bytes.
  // The value is the four-byte form of "unknown size".
  EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(ebml.content.size()) + 5 + 4,
                  file.begin() + static_cast<std::ptrdiff_t>(ebml.content.size()) + 5 + 8),
            (Bytes{0x1F, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(uint_of(segment.child(0x1549A966)->child(0x2AD7B1)), 1000000u);
  const Element* track = segment.child(0x1654AE6B)->child(0xAE);
  ASSERT_NE(track, nullptr);
  // The comparison covers the whole child list, so an added, missing or moved element in the track
  // fails it.
  std::vector<std::uint32_t> order;
  for (const auto& c : track->children) order.push_back(c.id);
  EXPECT_EQ(order, (std::vector<std::uint32_t>{0xD7, 0x83, 0x86, 0x63A2, 0xE1}));
  EXPECT_EQ(track->child(0x63A2)->content.size(), 19u);
  EXPECT_EQ(uint_of(track->child(0xE1)->child(0x9F)), 1u);
  // The rate is a big-endian double, so its bits are gathered into an integer and copied over;
  // uint_of alone would give the bit pattern as a number.
  Bytes rate = track->child(0xE1)->child(0xB5)->content;
  double hz = 0;
  std::uint64_t bits = 0;
  for (auto b : rate) bits = (bits << 8) | b;
  std::memcpy(&hz, &bits, 8);
  EXPECT_EQ(hz, 48000.0);

  std::vector<const Element*> clusters;
  for (const auto& c : segment.children) {
    if (c.id == 0x1F43B675) clusters.push_back(&c);
  }
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_EQ(uint_of(clusters[0]->child(0xE7)), 0u);
  // The first cluster holds 32 blocks of 20 ms, so the second starts at 640 ms; the remaining 19
  // of the 51 packets go there.
  EXPECT_EQ(uint_of(clusters[1]->child(0xE7)), 640u);
  std::vector<std::size_t> blocks;
  for (const Element* cl : clusters) {
    std::size_t count = 0;
    for (const auto& b : cl->children) {
      if (b.id != 0xA3) continue;
      EXPECT_EQ(b.content[0], 0x81);
      // Block times are relative to their cluster, so the count starts again at zero in each.
      // Before the time stands the track number with its length marker (0x81 is track 1), and
      // after it the flags byte, 0x80 for a key frame.
      EXPECT_EQ((b.content[1] << 8) | b.content[2], static_cast<int>(count * 20));
      EXPECT_EQ(b.content[3], 0x80);
      ++count;
    }
    blocks.push_back(count);
  }
  EXPECT_EQ(blocks, (std::vector<std::size_t>{32, 19}));

  if (testing::tool_installed("mkvinfo")) {
    auto info = testing::run_tool({"/usr/bin/mkvinfo", "-s", webm.string()});
    EXPECT_EQ(info.status, 0) << info.output;
    EXPECT_NE(info.output.find("codec ID: A_OPUS"), std::string::npos) << info.output;
    std::size_t frames = 0;
    // The summary has one such line for each frame, so counting them checks the block count with a
    // reader other than the one above.
    for (std::size_t at = info.output.find("frame, track 1,"); at != std::string::npos;
         at = info.output.find("frame, track 1,", at + 1)) {
      ++frames;
    }
    EXPECT_EQ(frames, 51u) << info.output;
  }

  auto stereo = dir.path() / "stereo.webm";
  ASSERT_TRUE(write_webm_opus_file(tone_wav(dir.path(), 960, 2), stereo));
  Bytes sfile = testing::read_bytes(stereo);
  auto stop = parse_ebml(sfile, 0, sfile.size());
  EXPECT_EQ(uint_of(stop[1].child(0x1654AE6B)->child(0xAE)->child(0xE1)->child(0x9F)), 2u);
}


// The exports read the source block by block and encode frame by frame; what they write must be what the
// whole source encoded at once gives, on sources whose read blocks (16,384 frames) and 20 ms frames never line
// up, resampled or not.
TEST(OpusFileExports, StreamedOutputEqualsTheWholeSourceEncoded) {
  // 132317 stereo frames: eight read blocks of 16,384 and a rest of 1245, so the source ends
  // inside a block.
  std::vector<std::int16_t> noise(2 * (3 * 44100 + 17));
  std::uint32_t seed = 7;
  for (auto& v : noise) {
    // A fixed seed and wrapping 32-bit arithmetic give the same noise on every run. The high half
    // is moved to the signed 16-bit range and then quartered, which keeps it within -8192 to 8191.
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<std::int16_t>(static_cast<std::int32_t>(seed >> 16) - 32768) / 4;
  }
  Bytes eight_bit;
  // 8-bit WAV samples are unsigned with silence at 128; these run from 128 to 217.
  for (std::size_t i = 0; i < 11025 + 3; ++i) eight_bit.push_back(static_cast<std::uint8_t>(128 + (i * 7) % 90));
  struct Case {
    const char* name;
    Bytes wav;
  };
  const std::vector<Case> cases = {
      {"stereo 44.1 kHz noise over many blocks", testing::wav_pcm16(2, 44100, noise)},
      {"mono 48 kHz, a partial last frame", testing::wav_pcm16(1, 48000, testing::tone16(2 * 48000 + 1, 250.0, 0.4))},
      {"8-bit 22.05 kHz", testing::riff({{"fmt ", testing::fmt_body(1, 1, 22050, 8)}, {"data", eight_bit}})},
  };
  testing::TempFolder dir;
  int n = 0;
  for (const auto& c : cases) {
    const auto wav = testing::write_bytes(dir.path() / ("in" + std::to_string(n) + ".wav"), c.wav);
    auto whole = read_conversion_source(wav);
    ASSERT_TRUE(whole) << c.name;
    // The reference takes the other route: the whole source in memory, encoded in one call, then
    // written by the same Ogg stream writer.
    auto reference = encode_opus_packets(*whole);
    ASSERT_TRUE(reference) << c.name;

    const auto expected_ogg = dir.path() / ("whole" + std::to_string(n) + ".ogg");
    ASSERT_TRUE(audio_detail::write_ogg_opus_stream(*reference, expected_ogg)) << c.name;
    const auto ogg = dir.path() / ("streamed" + std::to_string(n) + ".ogg");
    auto written = write_ogg_opus_file(wav, ogg);
    ASSERT_TRUE(written) << c.name << ": " << written.error();
    // Whole files are compared, so page layout, granules, serial and checksums must match as well
    // as the packets.
    EXPECT_EQ(testing::read_bytes(ogg), testing::read_bytes(expected_ogg)) << c.name;

    const auto webm = dir.path() / ("streamed" + std::to_string(n) + ".webm");
    written = write_webm_opus_file(wav, webm);
    ASSERT_TRUE(written) << c.name << ": " << written.error();
    const Bytes file = testing::read_bytes(webm);
    const auto top = parse_ebml(file, 0, file.size());
    ASSERT_EQ(top.size(), 2u) << c.name;
    std::vector<Bytes> packets;
    for (const auto& cluster : top[1].children) {
      if (cluster.id != 0x1F43B675) continue;
      for (const auto& block : cluster.children) {
        // The four bytes of block header are skipped, leaving the Opus packet. For WebM only the
        // packets are compared, in cluster order.
        if (block.id == 0xA3) packets.emplace_back(block.content.begin() + 4, block.content.end());
      }
    }
    EXPECT_EQ(packets, reference->packets) << c.name;
    ++n;
  }
}

// A source that turns out bad after the first blocks were written leaves no file behind.
TEST(OpusFileExports, AFailureMidwayLeavesNoFile) {
  std::vector<float> samples(40000, 0.25f);
  // The bad sample is at index 40000, in the third read block (32768 to 49151), so two good blocks
  // come before the failure.
  samples.push_back(NAN);
  testing::TempFolder dir;
  const auto wav = testing::write_bytes(
      dir.path() / "late-nan.wav",
      testing::riff({{"fmt ", testing::fmt_body(3, 1, 48000, 32)}, {"data", testing::float_data(samples)}}));
  for (const char* name : {"out.ogg", "out.webm"}) {
    const auto target = dir.path() / name;
    auto r = std::string(name) == "out.ogg" ? write_ogg_opus_file(wav, target) : write_webm_opus_file(wav, target);
    ASSERT_FALSE(r) << name;
    EXPECT_STREQ(r.error().code, kCodeAudioInvalid) << name;
    // Neither a partial file nor an empty one may stay under the target name.
    EXPECT_FALSE(std::filesystem::exists(target)) << name;
  }
}

}  // namespace
}  // namespace taliven
