// Audio artifacts as the page sees them: the two newest-artifact queries, the building of the record from a
// stored row (path inside the data root, format, file check, peaks), its JSON and the commands' answer.
#include "synthesis/audio_artifact.h"

#include "application/paths.h"
#include "infrastructure/audio/audio.h"
#include "ipc/dispatcher.h"
#include "synthesis/audio_export.h"

namespace taliven {

namespace {

constexpr const char* kSelectJobAudio =
    "SELECT job_artifacts.id, job_artifacts.job_id, jobs.project_id, job_artifacts.relative_path, "
    "job_artifacts.byte_size, job_artifacts.created_at "
    "FROM job_artifacts JOIN jobs ON jobs.id = job_artifacts.job_id "
    "WHERE jobs.id = ?1 AND jobs.status = 'completed' AND job_artifacts.artifact_kind = 'audio' "
    "ORDER BY job_artifacts.created_at DESC LIMIT 1";

constexpr const char* kSelectProjectAudio =
    "SELECT job_artifacts.id, job_artifacts.job_id, jobs.project_id, job_artifacts.relative_path, "
    "job_artifacts.byte_size, job_artifacts.created_at "
    "FROM job_artifacts JOIN jobs ON jobs.id = job_artifacts.job_id "
    "WHERE jobs.project_id = ?1 AND jobs.status = 'completed' "
    "AND job_artifacts.artifact_kind = 'audio' "
    "ORDER BY job_artifacts.created_at DESC LIMIT 1";

Result<std::optional<CompletedAudioArtifact>> newest_audio(Database& database, const char* sql,
                                                           const std::string& id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (**lock).query(sql, {id});
  if (!statement) return fail(database_error());
  auto has_row = statement->step();
  if (!has_row) return fail(database_error());
  if (!*has_row) return std::optional<CompletedAudioArtifact>();
  const Row row = statement->row();
  auto artifact_id = row.text(0);
  auto job_id = row.text(1);
  auto project_id = row.optional_text(2);
  auto relative_path = row.text(3);
  auto byte_size = row.i64(4);
  auto created_at = row.i64(5);
  if (!artifact_id || !job_id || !project_id || !relative_path || !byte_size || !created_at) {
    return fail(database_error());
  }
  return std::optional<CompletedAudioArtifact>(CompletedAudioArtifact{
      std::move(*artifact_id), std::move(*job_id), std::move(*project_id), std::move(*relative_path), *byte_size,
      *created_at});
}

// Paths the program makes are valid UTF-8; bytes of anything else become U+FFFD rather than fail the answer.
std::string utf8_text_of(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 0x2;
    if (valid && length > 1) {
      // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
      std::uint32_t cp = lead & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
      const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= least[length] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (!valid) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(bytes, i, length);
    i += length;
  }
  return out;
}

}  // namespace

Result<std::optional<CompletedAudioArtifact>> newest_job_audio(Database& database, const std::string& job_id) {
  return newest_audio(database, kSelectJobAudio, job_id);
}

Result<std::optional<CompletedAudioArtifact>> newest_project_audio(Database& database,
                                                                   const std::string& project_id) {
  return newest_audio(database, kSelectProjectAudio, project_id);
}

Result<AudioArtifact> load_audio_artifact(const std::filesystem::path& data_root, CompletedAudioArtifact row) {
  auto path = resolve_data_path(data_root, row.relative_path);
  if (!path) return fail(path.error());
  auto format = audio_format_from_path(*path);
  if (!format) return fail(format.error());
  if (auto ok = probe_audio_file(*path, *format); !ok) return fail(ok.error());

  AudioArtifact artifact;
  artifact.id = std::move(row.id);
  artifact.job_id = std::move(row.job_id);
  artifact.project_id = std::move(row.project_id);
  artifact.absolute_path = utf8_text_of(path->string());
  artifact.byte_size = row.byte_size;
  artifact.created_at = row.created_at;
  artifact.format = *format;
  if (*format == AudioFormat::wav) {
    if (auto peaks = compute_waveform_peaks(*path)) artifact.waveform_peaks = std::move(*peaks);
  }
  return artifact;
}

void serialize_audio_artifact(JsonWriter& out, const AudioArtifact& artifact) {
  out.begin_object();
  out.key("id").string(artifact.id);
  out.key("jobId").optional_string(artifact.job_id);
  out.key("projectId").optional_string(artifact.project_id);
  out.key("absolutePath").string(artifact.absolute_path);
  out.key("byteSize").i64(artifact.byte_size);
  out.key("createdAt").i64(artifact.created_at);
  out.key("format").string(to_text(artifact.format));
  out.key("waveformPeaks").begin_array();
  for (float peak : artifact.waveform_peaks) out.f32(peak);
  out.end_array();
  out.end_object();
}

std::string serialize_audio_artifact(const AudioArtifact& artifact) {
  JsonWriter out;
  serialize_audio_artifact(out, artifact);
  return out.take();
}

void audio_artifact_response(Invoke& invoke, const Result<std::optional<AudioArtifact>>& result) {
  if (!result) return answer_app_error(invoke, result.error());
  if (!*result) return answer_null(invoke);
  answer_record(invoke, serialize_audio_artifact(**result));
}

// ---- get_job_audio ----

void get_job_audio_command(Invoke invoke) {
  auto request = parse_id_request("get_job_audio", invoke);
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("get_job_audio", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  if (auto ok = validate_identifier(request->id); !ok) return answer_app_error(invoke, ok.error());
  if ((*state)->database == nullptr) return answer_app_error(invoke, database_error());
  auto row = newest_job_audio(*(*state)->database, request->id);
  if (!row) return answer_app_error(invoke, row.error());
  if (!*row) return answer_null(invoke);
  auto artifact = load_audio_artifact((*state)->data_root, std::move(**row));
  if (!artifact) return answer_app_error(invoke, artifact.error());
  audio_artifact_response(invoke, std::optional<AudioArtifact>(std::move(*artifact)));
}

}  // namespace taliven
