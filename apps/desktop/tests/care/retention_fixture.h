// A data root with files of every retention category, some long expired and some fresh, and the rows that
// point at them; the same fixture in-process and for the program in serve mode.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "application/temp_folder.h"
#include "infrastructure/database/database.h"

namespace taliven::testing {

// A file of size bytes last written at ms (since the epoch), its folders made.
inline void write_aged(const std::filesystem::path& file, std::size_t size, std::int64_t ms) {
  write_text(file, std::string(size, 'r'));
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1000000;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

struct AgedFile {
  std::string path;
  std::size_t size;
  bool old;              // 400 days old, else one day
  const char* category;  // the category it expires in; none: it is kept
};

// Every period is at its default (at most 90 days): "old" files are 400 days old, the others one day.
inline const std::vector<AgedFile>& retention_fixture_files() {
  static const std::vector<AgedFile> files = {
      {"logs/old.log", 11, true, "logs"},
      {"logs/new.log", 12, false, nullptr},
      {"cache/voices.json", 13, true, "cache"},
      {"cache/stt-live/s1/chunk-0.wav", 14, true, nullptr},  // s1 is recoverable: its chunks stay
      {"cache/stt-live-old/chunk-0.wav", 15, true, "cache"},
      {"recovery/orphan.json", 16, true, "recovery"},
      {"projects/p/recordings/m.wav", 17, true, "raw_recordings"},
      {"projects/p/recovery/s1/manifest.json", 18, true, "recovery"},
      {"projects/p/generated/a.wav", 19, true, "generated_audio"},
      {"projects/p/generated/b.wav", 20, false, nullptr},
      {"projects/p/source/doc.txt", 21, true, nullptr},  // other project folders are never examined
      {"projects/readme.txt", 22, true, nullptr},        // a plain file in "projects"
      {"temp/old.tmp", 23, true, nullptr},
  };
  return files;
}

inline constexpr std::int64_t kFixtureDayMs = 86400000;

inline void write_retention_files(const std::filesystem::path& root, std::int64_t now) {
  for (const AgedFile& f : retention_fixture_files()) {
    write_aged(root / f.path, f.size, f.old ? now - 400 * kFixtureDayMs : now - kFixtureDayMs);
  }
}

// Rows of the fixture: two of three history events and one of two voice catalogs expired.
inline std::string retention_fixture_sql(std::int64_t now) {
  const std::string old = std::to_string(now - 400 * kFixtureDayMs);
  const std::string fresh = std::to_string(now - kFixtureDayMs);
  return "INSERT INTO projects VALUES ('p', 'stt_live', 'Fixture', 'active', 'en', 1, 1, NULL);"
         "INSERT INTO history_events VALUES ('h1', 't', NULL, '{}', " + old + "), ('h2', 't', NULL, '{}', " + old +
         "), ('h3', 't', NULL, '{}', " + fresh + ");"
         "INSERT INTO engine_profiles(id, engine_id, label, created_at, updated_at) VALUES "
         "('azure', 'azure', 'A', 1, 1), ('ibm', 'ibm', 'I', 1, 1);"
         "INSERT INTO provider_voice_cache VALUES ('azure', '[]', 1, " + old + "), ('ibm', '[]', 1, " + fresh + ");"
         "INSERT INTO jobs(id, label, kind, status, engine_location, effective_settings_json, created_at, "
         "updated_at) VALUES ('j', 'J', 'tts_synthesis', 'completed', 'local', '{}', 1, 1);"
         "INSERT INTO job_artifacts VALUES ('a1', 'j', 'audio', 'projects/p/generated/a.wav', 19, NULL, 1),"
         "('a2', 'j', 'audio', 'projects/p/generated/b.wav', 20, NULL, 1);"
         "INSERT INTO media_assets VALUES ('m', 'p', 'projects/p/recordings/m.wav', 'audio', 17, 'h', '{}', 1);"
         "INSERT INTO stt_sessions(id, project_id, source_kind, locale, state, recovery_manifest_path, "
         "raw_recording_enabled, requested_speaker_count, diarization_state, created_at, updated_at) VALUES "
         "('s1', 'p', 'live', 'en', 'recoverable', 'projects/p/recovery/s1/manifest.json', 0, 1, 'disabled', 1, 1),"
         "('s2', 'p', 'live', 'en', 'completed', NULL, 0, 2, 'failed', 1, 1);";
}

// The rows retention may change, as text.
inline std::string retention_rows(Connection& connection) {
  std::string out;
  for (const char* sql :
       {"SELECT id || ' ' || created_at FROM history_events ORDER BY id",
        "SELECT provider_id || ' ' || updated_at FROM provider_voice_cache ORDER BY provider_id",
        "SELECT id || ' ' || relative_path FROM job_artifacts ORDER BY id",
        "SELECT id || ' ' || relative_path FROM media_assets ORDER BY id",
        "SELECT id || ' ' || state || ' ' || COALESCE(recovery_manifest_path, '-') || ' ' || "
        "COALESCE(last_error_code, '-') FROM stt_sessions ORDER BY id"}) {
    auto statement = connection.query(sql);
    if (!statement) return "<query failed>";
    auto rows = map_id_rows(*statement);
    if (!rows) return "<read failed>";
    for (const auto& row : *rows) out += row + "\n";
    out += "--\n";
  }
  return out;
}

// Paths the rows point at that are not there.
inline std::vector<std::string> rows_without_files(Connection& connection, const std::filesystem::path& root) {
  std::vector<std::string> missing;
  auto statement = connection.query(
      "SELECT relative_path FROM job_artifacts UNION ALL SELECT relative_path FROM media_assets UNION ALL "
      "SELECT recovery_manifest_path FROM stt_sessions WHERE recovery_manifest_path IS NOT NULL");
  if (!statement) return {"<query failed>"};
  for (const auto& path : map_id_rows(*statement).value_or(std::vector<std::string>{"<read failed>"})) {
    if (!std::filesystem::exists(root / path)) missing.push_back(path);
  }
  return missing;
}

}  // namespace taliven::testing
