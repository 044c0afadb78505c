// The WebM writer: one Opus audio track in a Matroska/EBML document with clusters of 32 simple blocks. The
// segment's size is left unknown, so the head goes out first and each cluster as soon as it is full.
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

#include "infrastructure/audio/opus_detail.h"

namespace taliven {

using namespace audio_detail;

namespace {

constexpr std::size_t kBlocksPerCluster = 32;  // 640 ms of 20 ms packets per cluster
constexpr std::int64_t kPacketMs = 20;         // each packet is one 20 ms frame
constexpr std::uint64_t kTimecodeScaleNs = 1000000;  // timecodes count milliseconds

using Bytes = std::vector<std::uint8_t>;

void put_id(Bytes& out, std::uint32_t id) {
  int bytes = id > 0xFFFFFF ? 4 : id > 0xFFFF ? 3 : id > 0xFF ? 2 : 1;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
}

// The shortest EBML variable-length size; the all-ones value of each length is reserved.
void put_size(Bytes& out, std::uint64_t size) {
  int length = 1;
  while (length < 8 && size > (1ull << (7 * length)) - 2) ++length;
  std::uint64_t marked = size | (1ull << (7 * length));
  for (int i = length - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(marked >> (8 * i)));
}

void put_element(Bytes& out, std::uint32_t id, const Bytes& content) {
  put_id(out, id);
  put_size(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
}

Bytes uint_content(std::uint64_t v) {
  Bytes b;
  int bytes = 1;
  while (bytes < 8 && (v >> (8 * bytes)) != 0) ++bytes;
  for (int i = bytes - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}

void put_uint(Bytes& out, std::uint32_t id, std::uint64_t v) { put_element(out, id, uint_content(v)); }
void put_text(Bytes& out, std::uint32_t id, const char* text) {
  put_element(out, id, Bytes(text, text + std::strlen(text)));
}
void put_double(Bytes& out, std::uint32_t id, double v) {
  std::uint64_t bits = std::bit_cast<std::uint64_t>(v);
  Bytes b;
  for (int i = 7; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  put_element(out, id, b);
}

// Element ids (Matroska and WebM).
constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kEbmlVersion = 0x4286;
constexpr std::uint32_t kEbmlReadVersion = 0x42F7;
constexpr std::uint32_t kEbmlMaxIdLength = 0x42F2;
constexpr std::uint32_t kEbmlMaxSizeLength = 0x42F3;
constexpr std::uint32_t kDocType = 0x4282;
constexpr std::uint32_t kDocTypeVersion = 0x4287;
constexpr std::uint32_t kDocTypeReadVersion = 0x4285;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kAudio = 0xE1;
constexpr std::uint32_t kSamplingFrequency = 0xB5;
constexpr std::uint32_t kChannels = 0x9F;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimecode = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;

struct OpenCluster {
  std::int64_t timecode = 0;
  std::size_t blocks = 0;
  Bytes body;
};

// The document's head: the EBML header, the segment of unknown size (it runs to the end of the file), the
// timecode scale and the one audio track.
Bytes webm_head(std::uint8_t channels) {
  Bytes doc;
  Bytes header;
  put_uint(header, kEbmlVersion, 1);
  put_uint(header, kEbmlReadVersion, 1);
  put_uint(header, kEbmlMaxIdLength, 4);
  put_uint(header, kEbmlMaxSizeLength, 8);
  put_text(header, kDocType, "webm");
  put_uint(header, kDocTypeVersion, 2);
  put_uint(header, kDocTypeReadVersion, 2);
  put_element(doc, kEbml, header);

  put_id(doc, kSegment);
  const std::uint8_t unknown_size[] = {0x1F, 0xFF, 0xFF, 0xFF};
  doc.insert(doc.end(), unknown_size, unknown_size + 4);

  Bytes info;
  put_uint(info, kTimecodeScale, kTimecodeScaleNs);
  put_element(doc, kInfo, info);

  OpusEncoding layout;
  layout.channels = channels;
  Bytes audio;
  put_double(audio, kSamplingFrequency, 48000.0);
  put_uint(audio, kChannels, channels);
  Bytes track;
  put_uint(track, kTrackNumber, 1);
  put_uint(track, kTrackType, 2);  // audio
  put_text(track, kCodecId, "A_OPUS");
  put_element(track, kCodecPrivate, opus_head_packet(layout));
  put_element(track, kAudio, audio);
  Bytes tracks;
  put_element(tracks, kTrackEntry, track);
  put_element(doc, kTracks, tracks);
  return doc;
}

// Lays each packet into a simple block of the open cluster and writes a cluster out when it is full.
class WebmOpusWriter final : public OpusPacketWriter {
 public:
  explicit WebmOpusWriter(BufferedFile out) : out_(std::move(out)) {}

  Status start(std::uint8_t channels) {
    if (!out_.write(webm_head(channels))) return fail(filesystem_error());
    return {};
  }

  Status add(std::span<const std::uint8_t> packet) override {
    std::int64_t timecode = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(packets_), kPacketMs, &timecode)) {
      return fail(validation_error("audio_conversion"));
    }
    ++packets_;
    std::int64_t relative = open_ ? timecode - cluster_.timecode : 0;
    if (!open_ || cluster_.blocks >= kBlocksPerCluster || relative < std::numeric_limits<std::int16_t>::min() ||
        relative > std::numeric_limits<std::int16_t>::max()) {
      if (auto ok = close_cluster(); !ok) return ok;
      cluster_.timecode = timecode;
      relative = 0;
      open_ = true;
    }
    block_.clear();
    block_.push_back(0x81);  // track number 1 as a one-byte vint
    const auto rel = static_cast<std::uint16_t>(static_cast<std::int16_t>(relative));
    block_.push_back(static_cast<std::uint8_t>(rel >> 8));
    block_.push_back(static_cast<std::uint8_t>(rel));
    block_.push_back(0x80);  // key frame
    block_.insert(block_.end(), packet.begin(), packet.end());
    put_element(cluster_.body, kSimpleBlock, block_);
    ++cluster_.blocks;
    return {};
  }

  Status finish(std::uint64_t) override {
    if (auto ok = close_cluster(); !ok) return ok;
    if (!out_.finish()) return fail(filesystem_error());
    return {};
  }

 private:
  Status close_cluster() {
    if (cluster_.blocks == 0) return {};
    content_.clear();
    put_uint(content_, kTimecode, static_cast<std::uint64_t>(std::max<std::int64_t>(0, cluster_.timecode)));
    content_.insert(content_.end(), cluster_.body.begin(), cluster_.body.end());
    element_.clear();
    put_element(element_, kCluster, content_);
    cluster_.blocks = 0;
    cluster_.body.clear();
    if (!out_.write(element_)) return fail(filesystem_error());
    return {};
  }

  BufferedFile out_;
  OpenCluster cluster_;
  bool open_ = false;
  std::uint64_t packets_ = 0;
  Bytes block_;    // buffers reused from block to block and cluster to cluster
  Bytes content_;
  Bytes element_;
};

}  // namespace

Status write_webm_opus_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return encode_opus_file(source, [&](std::uint8_t channels) -> Result<std::unique_ptr<OpusPacketWriter>> {
    auto file = BufferedFile::create_new(target);
    if (!file) return fail(file.error());
    auto writer = std::make_unique<WebmOpusWriter>(std::move(*file));
    if (auto ok = writer->start(channels); !ok) return fail(ok.error());
    return std::unique_ptr<OpusPacketWriter>(std::move(writer));
  });
}

}  // namespace taliven
