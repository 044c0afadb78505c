// The Ogg Opus writer: Opus packets laid into Ogg pages (lacing, continued packets, granule positions,
// the page checksum) and streamed to a new file through an 8 KiB buffer as the encoder hands them over.
#include <array>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "infrastructure/audio/little_endian.h"
#include "infrastructure/audio/opus_detail.h"

namespace taliven {

using namespace audio_detail;

namespace {

constexpr std::size_t kPageBodySoftLimit = 4096;    // a page this full takes no further packet
constexpr std::size_t kMaxLacingValues = 255;       // the segment table's one-byte count
constexpr std::uint32_t kFnvOffset = 0x811C9DC5u;   // FNV-1a 32-bit offset basis
constexpr std::uint32_t kFnvPrime = 16777619u;      // FNV-1a 32-bit prime
constexpr std::uint8_t kContinuedPacket = 0x01;     // header type flags
constexpr std::uint8_t kFirstPage = 0x02;
constexpr std::uint8_t kLastPage = 0x04;
constexpr std::uint64_t kNoGranule = ~0ull;          // no packet ends on the page

AppError conversion_failed() { return audio_error(kCodeAudioConversionFailed, kMessageAudioConversionFailed); }

std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    table[i] = r;
  }
  return table;
}

// Lays packets into pages and writes each page as soon as it is closed.
class OggPager {
 public:
  OggPager(BufferedFile& out, std::uint32_t serial) : out_(out), serial_(serial) {}

  bool add_packet(std::span<const std::uint8_t> packet, std::uint64_t duration) {
    if ((body_.size() >= kPageBodySoftLimit || lacing_.size() >= kMaxLacingValues) && !write_page(0)) return false;
    std::size_t left = packet.size();
    std::size_t at = 0;
    for (;;) {
      if (lacing_.size() == kMaxLacingValues) {
        if (!write_page(0)) return false;
        continues_ = true;
      }
      std::size_t piece = left >= 255 ? 255 : left;
      lacing_.push_back(static_cast<std::uint8_t>(piece));
      body_.insert(body_.end(), packet.begin() + static_cast<std::ptrdiff_t>(at),
                   packet.begin() + static_cast<std::ptrdiff_t>(at + piece));
      at += piece;
      left -= piece;
      if (piece < 255) break;  // a value below 255 ends the packet (0 after a multiple of 255)
    }
    granule_total_ += duration;
    page_granule_ = granule_total_;
    return true;
  }

  // Closes the open page now (the header packets each stand alone on their page).
  bool end_page() { return write_page(0); }

  bool finish_stream() {
    if (lacing_.empty()) lacing_.push_back(0);
    return write_page(kLastPage);
  }

 private:
  bool write_page(std::uint8_t flags) {
    std::uint8_t type = flags;
    if (continues_) type |= kContinuedPacket;
    if (sequence_ == 0) type |= kFirstPage;
    std::vector<std::uint8_t> page(27 + lacing_.size() + body_.size());
    std::memcpy(page.data(), "OggS", 4);
    page[4] = 0;  // stream structure version
    page[5] = type;
    store_le64(page.data() + 6, page_granule_);
    store_le32(page.data() + 14, serial_);
    store_le32(page.data() + 18, sequence_);
    store_le32(page.data() + 22, 0);
    page[26] = static_cast<std::uint8_t>(lacing_.size());
    std::copy(lacing_.begin(), lacing_.end(), page.begin() + 27);
    std::copy(body_.begin(), body_.end(), page.begin() + 27 + static_cast<std::ptrdiff_t>(lacing_.size()));
    store_le32(page.data() + 22, ogg_crc32(page));
    ++sequence_;
    lacing_.clear();
    body_.clear();
    continues_ = false;
    page_granule_ = kNoGranule;
    return out_.write(page);
  }

  BufferedFile& out_;
  std::uint32_t serial_;
  std::uint32_t sequence_ = 0;
  std::vector<std::uint8_t> lacing_;
  std::vector<std::uint8_t> body_;
  bool continues_ = false;
  std::uint64_t granule_total_ = 0;
  std::uint64_t page_granule_ = kNoGranule;
};

std::uint32_t stream_serial(const std::vector<std::uint8_t>& head, const std::vector<std::uint8_t>& tags) {
  std::uint32_t h = kFnvOffset;
  for (const auto* packet : {&head, &tags}) {
    for (std::uint8_t b : *packet) {
      h ^= b;
      h *= kFnvPrime;
    }
  }
  return h == 0 ? 1 : h;
}

// Writes each packet when the next one arrives, with the duration its table of contents announces; the last one
// lasts to the final granule, exactly pre-skip + samples, so a player drops the padding of the last frame.
class OggOpusWriter final : public OpusPacketWriter {
 public:
  OggOpusWriter(BufferedFile out, std::uint32_t serial, std::uint16_t pre_skip)
      : out_(std::move(out)), pager_(out_, serial), pre_skip_(pre_skip) {}

  Status start(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tags) {
    if (!pager_.add_packet(head, 0) || !pager_.end_page() || !pager_.add_packet(tags, 0) || !pager_.end_page()) {
      return fail(conversion_failed());
    }
    return {};
  }

  Status add(std::span<const std::uint8_t> packet) override {
    if (holding_) {
      auto announced = opus_packet_duration(held_);
      if (!announced) return fail(conversion_failed());
      if (!pager_.add_packet(held_, *announced)) return fail(conversion_failed());
      written_ += *announced;
    }
    held_.assign(packet.begin(), packet.end());
    holding_ = true;
    return {};
  }

  Status finish(std::uint64_t sample_count) override {
    std::uint64_t end_granule = 0;
    if (__builtin_add_overflow(static_cast<std::uint64_t>(pre_skip_), sample_count, &end_granule)) {
      return fail(validation_error("audio_conversion"));
    }
    if (holding_) {
      if (end_granule < written_ || end_granule - written_ > std::numeric_limits<std::uint32_t>::max()) {
        return fail(validation_error("audio_conversion"));
      }
      if (!pager_.add_packet(held_, end_granule - written_)) return fail(conversion_failed());
    }
    if (!pager_.finish_stream() || !out_.finish()) return fail(conversion_failed());
    return {};
  }

 private:
  BufferedFile out_;
  OggPager pager_;
  std::uint16_t pre_skip_;
  std::vector<std::uint8_t> held_;  // the packet not yet written, when holding_
  bool holding_ = false;
  std::uint64_t written_ = 0;       // the granule after the packets written
};

}  // namespace

std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes) {
  static const std::array<std::uint32_t, 256> table = make_crc_table();
  std::uint32_t crc = 0;
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ table[((crc >> 24) ^ b) & 0xFF];
  return crc;
}

namespace audio_detail {

Result<std::unique_ptr<OpusPacketWriter>> open_ogg_opus_writer(const std::filesystem::path& target,
                                                               std::uint8_t channels, std::uint16_t pre_skip) {
  OpusEncoding layout;
  layout.channels = channels;
  layout.pre_skip = pre_skip;
  const auto head = opus_head_packet(layout);
  const auto tags = opus_tags_packet();
  auto file = BufferedFile::create_new(target);
  if (!file) return fail(file.error());
  auto writer = std::make_unique<OggOpusWriter>(std::move(*file), stream_serial(head, tags), pre_skip);
  if (auto ok = writer->start(head, tags); !ok) return fail(ok.error());
  return std::unique_ptr<OpusPacketWriter>(std::move(writer));
}

Status write_ogg_opus_stream(const OpusEncoding& encoding, const std::filesystem::path& target) {
  std::uint64_t end_granule = 0;
  if (__builtin_add_overflow(static_cast<std::uint64_t>(encoding.pre_skip), encoding.sample_count, &end_granule)) {
    return fail(validation_error("audio_conversion"));
  }
  auto writer = open_ogg_opus_writer(target, encoding.channels, encoding.pre_skip);
  if (!writer) return fail(writer.error());
  for (const auto& packet : encoding.packets) {
    if (auto ok = (*writer)->add(packet); !ok) return ok;
  }
  return (*writer)->finish(encoding.sample_count);
}

}  // namespace audio_detail

Status write_ogg_opus_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  return encode_opus_file(source, [&](std::uint8_t channels) { return open_ogg_opus_writer(target, channels, kOpusPreSkip); });
}

}  // namespace taliven
