// The recovery manifest, the chunk folder rule, the diarization model folder and the diarization input WAV.
// The manifest is written but never read back: recovery works from the database.
#include "transcription/session_files.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "application/json_writer.h"
#include "application/paths.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/little_endian.h"
#include "infrastructure/database/database.h"
#include "platform/shell/program_folder.h"

namespace taliven {

namespace {

constexpr std::int64_t kManifestVersion = 1;
// 36 + 2n must fit the RIFF size field.
constexpr std::uint64_t kMaxWavSamples = 2147483629ULL;
constexpr std::uint32_t kDiarizationRate = 16000;  // the diarization input is 16 kHz mono 16-bit
constexpr std::size_t kSamplesPerWrite = 32768;  // 64 KiB of 16-bit samples per write

AppError fixed_error(const char* code, const char* key, bool retryable) {
  return AppError{code, key, retryable, std::nullopt, nullptr};
}

std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const float clamped = std::fmin(1.0f, std::fmax(-1.0f, x));
  const double scaled = std::round(static_cast<double>(clamped) * 32767.0);  // half away from zero
  return static_cast<std::int16_t>(std::fmin(32767.0, std::fmax(-32768.0, scaled)));
}

}  // namespace

std::string recovery_manifest_relative_path(const SttSession& session) {
  return "projects/" + session.project_id + "/recovery/" + session.id + "/manifest.json";
}

std::string recovery_manifest_text(const SttSession& session, std::uint64_t committed_segments) {
  JsonWriter w(JsonStyle::indented);
  w.begin_object();
  w.key("version").i64(kManifestVersion);
  w.key("sessionId").string(session.id);
  w.key("projectId").string(session.project_id);
  w.key("locale").string(session.locale);
  w.key("state").string(session.state);
  w.key("committedSegments").u64(committed_segments);
  w.key("updatedAt").i64(session.updated_at);
  w.end_object();
  return w.take();
}

Status write_recovery_manifest(AppState& state, const SttSession& session) {
  if (state.database == nullptr) return fail(database_error());
  std::int64_t count = 0;
  {
    auto lock = lock_database(*state.database);
    if (!lock) return fail(lock.error());
    auto statement = (*lock)->query("SELECT COUNT(*) FROM transcript_segments WHERE session_id = ?1", {session.id});
    if (!statement) return fail(statement.error());
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return fail(database_error());
    auto value = statement->row().i64(0);
    if (!value) return fail(value.error());
    if (*value < 0) return fail(validation_error("segment_count"));
    count = *value;
  }
  const std::string relative = recovery_manifest_relative_path(session);
  auto target = resolve_data_path(state.data_root, relative);
  if (!target) return fail(target.error());
  if (auto written = write_file_atomic(*target, recovery_manifest_text(session, static_cast<std::uint64_t>(count)));
      !written) {
    return fail(written.error());
  }
  auto lock = lock_database(*state.database);
  if (!lock) return fail(lock.error());
  auto changed = (*lock)->execute("UPDATE stt_sessions SET recovery_manifest_path = ?2 WHERE id = ?1",
                                  {session.id, relative});
  if (!changed) return fail(changed.error());
  if (*changed != 1) return fail(validation_error("stt_session"));
  return {};
}

Result<std::filesystem::path> stt_recording_path(AppState& state, const SttSession& session) {
  const std::string relative = session.raw_recording_enabled
                                   ? "projects/" + session.project_id + "/recordings/" + session.id
                                   : "cache/stt-live/" + session.id;
  return resolve_data_path(state.data_root, relative);
}

Result<std::filesystem::path> diarization_models_dir() {
  auto folder = program_folder();
  if (!folder) return fail(fixed_error(kCodeDiarizationModelMissing, kMessageDiarizationModelMissing, false));
  return *folder / "diarization";
}

Status write_pcm_wav(const std::filesystem::path& path, std::span<const float> samples) {
  if (samples.size() > kMaxWavSamples) {
    return fail(fixed_error(kCodeDiarizationAudioTooLong, kMessageDiarizationFailed, true));
  }
  auto file = FileStream::create_truncate(path);
  if (!file) return fail(filesystem_error());
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  const auto header = pcm16_wav_header(kDiarizationRate, 1, data_bytes);  // mono
  if (!file->write(header)) return fail(filesystem_error());
  std::vector<std::uint8_t> block;
  block.reserve(kSamplesPerWrite * 2);
  for (std::size_t at = 0; at < samples.size(); at += kSamplesPerWrite) {
    block.clear();
    const std::size_t end = std::min(samples.size(), at + kSamplesPerWrite);
    for (std::size_t i = at; i < end; ++i) {
      append_le16(block, static_cast<std::uint16_t>(to_pcm16(samples[i])));
    }
    if (!file->write(block)) return fail(filesystem_error());
  }
  if (!file->close()) return fail(filesystem_error());
  return {};
}

}  // namespace taliven
