// Checking audio files: the WAV probe and layout over the chunk walk, and the first-bytes check of the
// compressed formats. The walk itself lives in riff_chunks.cpp, reading samples in wav_read.cpp.
#include <array>
#include <cstring>

#include "infrastructure/audio/wav_chunks.h"

namespace taliven {

namespace audio_detail {

// Judges whether a file's content matches the audio format it is given as, and finds where a WAV
// file keeps its format and samples. WAV files pass the header check and then one chunk walk,
// whose ChunkScan feeds two different tests: the probe accepts a usable chunk of each kind
// wherever it stands, while the layout reader takes the first of each. Compressed formats are
// judged by their opening bytes alone. Failed opens, size queries and direct reads are filesystem
// errors, refused content is "audio_invalid".
Status check_riff_header(FileStream& file, std::uint64_t length) {
  if (length < kRiffHeaderBytes) return fail(audio_error(kCodeAudioInvalid));
  std::array<std::uint8_t, kRiffHeaderBytes> head{};
  if (!file.read_at(0, head)) return fail(filesystem_error());
  if (!is_riff_wave(head)) return fail(audio_error(kCodeAudioInvalid));
  return {};
}

Result<ChunkScan> scan_chunks(FileStream& file, std::uint64_t length) {
  ChunkScan scan;
  RiffWindow window(file, length);
  auto walked = walk_riff_chunks(window, [&](const RiffChunk& chunk) -> Result<RiffStep> {
    // Tested before the chunk's kind, so a truncated chunk of an unrelated kind fails the scan
    // too.
    if (chunk.end() > length) return fail(audio_error(kCodeAudioInvalid));
    if (chunk.is("fmt ")) {
      if (!scan.has_fmt) {
        scan.has_fmt = true;
        scan.fmt_offset = chunk.offset;
        scan.fmt_length = chunk.length;
      }
      // Set by later chunks as well: a 4-byte "fmt " followed by a 16-byte one gives any_format
      // true while fmt_length stays 4.
      if (chunk.length >= 16) scan.any_format = true;
    } else if (chunk.is("data")) {
      if (!scan.has_data) {
        scan.has_data = true;
        scan.data_offset = chunk.offset;
        scan.data_length = chunk.length;
      }
      if (chunk.length != 0) scan.any_samples = true;
    }
    return RiffStep::next;
  });
  if (!walked) return fail(walked.error());
  return scan;
}

}  // namespace audio_detail

using namespace audio_detail;

namespace {

bool tag_is(const std::uint8_t* p, const char* tag) { return std::memcmp(p, tag, 4) == 0; }

}  // namespace

Status probe_wav_file(const std::filesystem::path& path) {
  auto file = FileStream::open_read(path);
  if (!file) return fail(filesystem_error());
  auto length = file->size();
  if (!length) return fail(filesystem_error());
  if (*length < 44) return fail(audio_error(kCodeAudioInvalid));  // smaller than the plainest header
  if (auto ok = check_riff_header(*file, *length); !ok) return ok;
  auto scan = scan_chunks(*file, *length);
  if (!scan) return fail(scan.error());
  // The format body is not parsed here, so a file can pass the probe and still be refused by the
  // conversion reader for its codec, rate or channels.
  if (!scan->any_format || !scan->any_samples) return fail(audio_error(kCodeAudioInvalid));
  return {};
}

Status probe_audio_file(const std::filesystem::path& path, AudioFormat format) {
  if (format == AudioFormat::wav) return probe_wav_file(path);
  auto file = FileStream::open_read(path);
  if (!file) return fail(filesystem_error());
  auto length = file->size();
  if (!length) return fail(filesystem_error());
  if (*length < 4) return fail(audio_error(kCodeAudioInvalid));
  std::array<std::uint8_t, 12> head{};
  std::size_t got = 0;
  // Only an interrupted read is repeated. A successful read may give fewer than 12 bytes, hence
  // the test of got in each case below.
  for (;;) {
    auto n = file->read(head);
    if (n) {
      got = *n;
      break;
    }
    if (n.error() != std::errc::interrupted) return fail(filesystem_error());
  }
  const std::uint8_t* b = head.data();
  bool ok = false;
  switch (format) {
    case AudioFormat::mp3:
      // Either an ID3 tag or an MPEG frame sync of eleven set bits: 0xFF, then a byte such as
      // 0xFB, since 0xFB & 0xE0 is 0xE0.
      ok = (got >= 3 && b[0] == 'I' && b[1] == 'D' && b[2] == '3') ||
           (got >= 2 && b[0] == 0xFF && (b[1] & 0xE0) == 0xE0);
      break;
    case AudioFormat::mp4:
      // The box type comes after a four-byte box size.
      ok = got >= 8 && tag_is(b + 4, "ftyp");
      break;
    case AudioFormat::ogg:
      ok = got >= 4 && tag_is(b, "OggS");
      break;
    case AudioFormat::webm:
      ok = got >= 4 && b[0] == 0x1A && b[1] == 0x45 && b[2] == 0xDF && b[3] == 0xA3;
      break;
    // Already handled by the early return.
    case AudioFormat::wav:
      break;
  }
  if (!ok) return fail(audio_error(kCodeAudioInvalid));
  return {};
}

Result<WavLayout> read_wav_layout(const std::filesystem::path& path) {
  auto file = FileStream::open_read(path);
  if (!file) return fail(filesystem_error());
  auto length = file->size();
  if (!length) return fail(filesystem_error());
  if (auto ok = check_riff_header(*file, *length); !ok) return fail(ok.error());
  if (*length < 20) return fail(audio_error(kCodeAudioInvalid));  // no room for one chunk header
  auto scan = scan_chunks(*file, *length);
  if (!scan) return fail(scan.error());
  // Unlike the probe, this lets an empty "data" chunk through, with data_length 0.
  if (!scan->has_fmt || !scan->has_data) return fail(audio_error(kCodeAudioInvalid));
  WavLayout layout;
  layout.fmt_body.resize(static_cast<std::size_t>(scan->fmt_length));
  if (!file->read_at(scan->fmt_offset, layout.fmt_body)) return fail(filesystem_error());
  layout.data_offset = scan->data_offset;
  layout.data_length = scan->data_length;
  return layout;
}

}  // namespace taliven
