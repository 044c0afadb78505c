// The WebM writer: one Opus audio track in a Matroska/EBML document with clusters of 32 simple blocks,
// built in memory and written to a new file in one piece.
#include <bit>
#include <cstring>
#include <limits>

#include "infrastructure/audio/opus_detail.h"
#include "infrastructure/audio/wav_chunks.h"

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

void close_cluster(Bytes& doc, OpenCluster& cluster) {
  if (cluster.blocks == 0) return;
  Bytes content;
  put_uint(content, kTimecode, static_cast<std::uint64_t>(std::max<std::int64_t>(0, cluster.timecode)));
  content.insert(content.end(), cluster.body.begin(), cluster.body.end());
  put_element(doc, kCluster, content);
  cluster = OpenCluster{};
}

}  // namespace

Status write_webm_opus_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto input = read_conversion_source(source);
  if (!input) return fail(input.error());
  auto encoding = encode_opus_packets(*input);
  if (!encoding) return fail(encoding.error());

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
  const std::uint8_t unknown_size[] = {0x1F, 0xFF, 0xFF, 0xFF};  // runs to the end of the file
  doc.insert(doc.end(), unknown_size, unknown_size + 4);

  Bytes info;
  put_uint(info, kTimecodeScale, kTimecodeScaleNs);
  put_element(doc, kInfo, info);

  Bytes audio;
  put_double(audio, kSamplingFrequency, 48000.0);
  put_uint(audio, kChannels, encoding->channels);
  Bytes track;
  put_uint(track, kTrackNumber, 1);
  put_uint(track, kTrackType, 2);  // audio
  put_text(track, kCodecId, "A_OPUS");
  put_element(track, kCodecPrivate, opus_head_packet(*encoding));
  put_element(track, kAudio, audio);
  Bytes tracks;
  put_element(tracks, kTrackEntry, track);
  put_element(doc, kTracks, tracks);

  OpenCluster cluster;
  bool open = false;
  for (std::size_t k = 0; k < encoding->packets.size(); ++k) {
    std::int64_t timecode = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(k), kPacketMs, &timecode)) {
      return fail(validation_error("audio_conversion"));
    }
    std::int64_t relative = open ? timecode - cluster.timecode : 0;
    if (!open || cluster.blocks >= kBlocksPerCluster || relative < std::numeric_limits<std::int16_t>::min() ||
        relative > std::numeric_limits<std::int16_t>::max()) {
      close_cluster(doc, cluster);
      cluster.timecode = timecode;
      relative = 0;
      open = true;
    }
    const auto& packet = encoding->packets[k];
    Bytes block;
    block.reserve(4 + packet.size());
    block.push_back(0x81);  // track number 1 as a one-byte vint
    const auto rel = static_cast<std::uint16_t>(static_cast<std::int16_t>(relative));
    block.push_back(static_cast<std::uint8_t>(rel >> 8));
    block.push_back(static_cast<std::uint8_t>(rel));
    block.push_back(0x80);  // key frame
    block.insert(block.end(), packet.begin(), packet.end());
    put_element(cluster.body, kSimpleBlock, block);
    ++cluster.blocks;
  }
  close_cluster(doc, cluster);

  auto file = FileStream::create_new(target);
  if (!file) return fail(filesystem_error());
  if (!file->write(doc) || !file->sync() || !file->close()) return fail(filesystem_error());
  return {};
}

}  // namespace taliven
