// The record by which the page learns of one playable audio file (a job's artifact or a preview), the
// queries for the newest audio of a job or a project, and the answer of the commands that return one.
//
//   auto row = newest_job_audio(database, job_id);            // or newest_project_audio
//   if (row && *row) artifact = load_audio_artifact(state.data_root, std::move(**row));
//   audio_artifact_response(invoke, artifact);                // the record, null, or the error
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/json_writer.h"
#include "infrastructure/database/database.h"
#include "records/records.h"

namespace taliven {

struct Invoke;

struct AudioArtifact {
  std::string id;                         // the artifact row's id, or a preview's file UUID
  std::optional<std::string> job_id;      // none for a preview
  std::optional<std::string> project_id;  // none once the job's project is deleted
  std::string absolute_path;
  std::int64_t byte_size = 0;
  std::int64_t created_at = 0;
  AudioFormat format = AudioFormat::wav;
  std::vector<float> waveform_peaks;      // 96 for a WAV file whose peaks could be computed, else none
};

// ---- queries (each holds the database lock only for its statement) ----

// The newest audio artifact of the job when the job is completed.
Result<std::optional<CompletedAudioArtifact>> newest_job_audio(Database& database, const std::string& job_id);
// The newest audio artifact among the project's completed jobs.
Result<std::optional<CompletedAudioArtifact>> newest_project_audio(Database& database, const std::string& project_id);

// ---- the record ----

// Resolves the row's file inside the data root, takes its format from the extension, checks the file and,
// for WAV, computes its peaks (a failure there leaves them empty).
Result<AudioArtifact> load_audio_artifact(const std::filesystem::path& data_root, CompletedAudioArtifact row);

// Keys id, jobId, projectId, absolutePath, byteSize, createdAt, format, waveformPeaks.
void serialize_audio_artifact(JsonWriter& out, const AudioArtifact& artifact);
std::string serialize_audio_artifact(const AudioArtifact& artifact);

// Answers the page: the record's JSON, null when there is none, or the error's JSON.
void audio_artifact_response(Invoke& invoke, const Result<std::optional<AudioArtifact>>& result);

// The command "get_job_audio": the newest completed audio of a job, or null.
void get_job_audio_command(Invoke invoke);

}  // namespace taliven
