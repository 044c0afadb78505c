// Artifact finalisation and audio export: digests, export names, target checks, the three export modes, the
// temporary and backup files, the no-replace move, and the pending-export map. Encoding lives in
// infrastructure/audio, the MP4 conversion in platform/media_converter.
#include "synthesis/audio_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "application/ascii_case.h"
#include "application/file_system.h"
#include "application/ids.h"
#include "application/paths.h"
#include "application/unicode_text.h"
#include "infrastructure/audio/audio.h"
#include "infrastructure/database/database.h"
#include "platform/media_converter/media_converter.h"

namespace taliven {

namespace {

constexpr std::size_t kMaxNameCharacters = 196;   // leaves room for "." and the extension within 200
constexpr int kFirstNumberedName = 2;             // "Take (2).wav" follows "Take.wav"
constexpr int kLastNumberedName = 10000;
constexpr const char* kDefaultExportName = "Taliven";

AppError fixed_error(const char* code, const char* key, bool retryable) {
  return AppError{code, key, retryable, std::nullopt, nullptr};
}

bool ends_with(std::u32string_view text, std::string_view ascii) {
  if (text.size() < ascii.size()) return false;
  for (std::size_t i = 0; i < ascii.size(); ++i) {
    if (text[text.size() - ascii.size() + i] != static_cast<unsigned char>(ascii[i])) return false;
  }
  return true;
}

// Something stands at the path: a file, a folder, or a link (even a dangling one).
bool something_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

// The extension without its dot, as the path holds it.
std::string extension_text(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  return ext.empty() ? ext : ext.substr(1);
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

// Places the file at the final name only when nothing stands there: "export_conflict" otherwise.
Status move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto moved = rename_without_replacing(from, to);
  if (!moved) return fail(moved.error());
  if (!*moved) return fail(fixed_error(kCodeExportConflict, kMessageExportConflict, false));
  return {};
}

Status produce_export_file(MediaConverter& converter, const std::filesystem::path& source, AudioFormat source_format,
                           const std::filesystem::path& temporary, AudioFormat target_format) {
  if (source_format == target_format) return copy_file_synced(source, temporary);
  if (source_format != AudioFormat::wav) {
    return fail(fixed_error(kCodeAudioConversionSourceUnsupported, kMessageAudioConversionSource, false));
  }
  switch (target_format) {
    case AudioFormat::mp3:
      return fail(fixed_error(kCodeAudioConversionFormatUnsupported, kMessageAudioConversionFormat, false));
    case AudioFormat::mp4:
      return converter.transcode(source, temporary);
    case AudioFormat::ogg:
      return write_ogg_opus_file(source, temporary);
    case AudioFormat::webm:
      return write_webm_opus_file(source, temporary);
    case AudioFormat::wav:
      break;
  }
  return fail(filesystem_error());  // unreachable: wav to wav is a copy
}

Status check_export_target(const std::filesystem::path& target, AudioFormat format) {
  const AppError refused = validation_error("export_path");
  if (!target.is_absolute()) return fail(refused);
  const std::string ext = extension_text(target);
  if (ext.empty() || !is_valid_utf8(ext) || ascii_lower(ext) != to_text(format)) return fail(refused);
  const std::filesystem::path parent = target.parent_path();
  std::error_code ec;
  if (parent.empty() || !std::filesystem::is_directory(parent, ec)) return fail(refused);
  // A folder (or a link to one) is never replaced by the file, nor set aside for it.
  if (std::filesystem::is_directory(target, ec)) return fail(refused);
  return {};
}

Result<std::filesystem::path> choose_final_path(const std::filesystem::path& target, ExportMode mode) {
  if (mode != ExportMode::keep_both || !something_at(target)) return target;
  const std::string stem = target.stem().string();
  if (!is_valid_utf8(stem)) return fail(validation_error("export_path"));
  const std::string ext = extension_text(target);
  for (int n = kFirstNumberedName; n <= kLastNumberedName; ++n) {
    auto candidate = target.parent_path() / (stem + " (" + std::to_string(n) + ")." + ext);
    if (!something_at(candidate)) return candidate;
  }
  return fail(fixed_error(kCodeExportNameExhausted, kMessageGeneric, false));
}

// True when the export would write over its own source.
bool is_own_source(const std::filesystem::path& source, const std::filesystem::path& final_path) {
  if (!something_at(final_path)) return false;
  std::error_code e1;
  std::error_code e2;
  auto a = std::filesystem::canonical(source, e1);
  auto b = std::filesystem::canonical(final_path, e2);
  if (e1 && e2) return true;
  return !e1 && !e2 && a == b;
}

}  // namespace

Result<ArtifactDigest> finalize_artifact(const std::filesystem::path& path) {
  std::uint64_t bytes = 0;
  auto sha = sha256_of_file(path, &bytes);
  if (!sha) return fail(sha.error());
  // The record keeps the size as a signed 64-bit column.
  if (bytes > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(fixed_error(kCodeArtifactTooLarge, kMessageGeneric, false));
  }
  return ArtifactDigest{static_cast<std::int64_t>(bytes), std::move(*sha)};
}

Result<AudioFormat> audio_format_from_path(const std::filesystem::path& path) {
  const std::string ext = extension_text(path);
  if (ext.empty() || !is_valid_utf8(ext)) return fail(validation_error("audio_format"));
  auto format = parse_audio_format(ascii_lower(ext));
  if (!format) return fail(validation_error("audio_format"));
  return *format;
}

std::string export_file_name(std::string_view suggested_name, AudioFormat format) {
  const std::string ext = to_text(format);
  std::u32string name(trim_white_space(decode_utf8(suggested_name)));
  for (const std::string& ending : {"." + ext, "." + ascii_upper(ext)}) {
    if (ends_with(name, ending)) {
      name.resize(name.size() - ending.size());
      break;
    }
  }
  if (name.size() > kMaxNameCharacters) name.resize(kMaxNameCharacters);
  for (char32_t& c : name) {
    bool control = c < 0x20 || (c >= 0x7F && c <= 0x9F);
    bool reserved = c == '<' || c == '>' || c == ':' || c == '"' || c == '/' || c == '\\' || c == '|' || c == '?' ||
                    c == '*';
    if (control || reserved) c = '-';
  }
  const auto space_or_dot = [](char32_t c) { return c == ' ' || c == '.'; };
  while (!name.empty() && space_or_dot(name.back())) name.pop_back();
  const auto first_kept = std::find_if_not(name.begin(), name.end(), space_or_dot);
  name.erase(name.begin(), first_kept);
  std::string text = name.empty() ? std::string(kDefaultExportName) : encode_utf8(name);
  return text + "." + ext;
}

Status copy_file_synced(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto in = FileStream::open_read(source);
  if (!in) return fail(filesystem_error());
  auto out = FileStream::create_new(target);
  if (!out) return fail(filesystem_error());
  if (!copy_reader_to_writer(*in, *out)) return fail(filesystem_error());
  if (!out->sync() || !out->close()) return fail(filesystem_error());
  return {};
}

Status replace_export_target(const std::filesystem::path& temporary, const std::filesystem::path& final_path,
                             ExportMode mode) {
  if (mode == ExportMode::replace && something_at(final_path)) {
    const std::filesystem::path parent = final_path.parent_path();
    if (parent.empty()) return fail(validation_error("export_path"));
    const std::filesystem::path backup = parent / (".taliven-" + new_uuid_v4() + ".backup");
    std::error_code ec;
    std::filesystem::rename(final_path, backup, ec);
    if (ec) return fail(filesystem_error());
    std::filesystem::rename(temporary, final_path, ec);
    if (!ec) {
      remove_quietly(backup);
      return {};
    }
    std::error_code ignored;
    std::filesystem::rename(backup, final_path, ignored);
    remove_quietly(temporary);
    return fail(fixed_error(kCodeExportReplaceFailed, kMessageGeneric, true));
  }
  if (mode == ExportMode::replace) {
    std::error_code ec;
    std::filesystem::rename(temporary, final_path, ec);
    if (ec) return fail(filesystem_error());
    return {};
  }
  // new_target and keep_both checked the name earlier; a file created since then must not be overwritten.
  return move_without_replacing(temporary, final_path);
}

Result<ExportResolution> export_audio_artifact(AppState& state, MediaConverter& converter,
                                               const std::string& artifact_id, const std::filesystem::path& target,
                                               ExportMode mode, AudioFormat target_format) {
  auto artifact = get_completed_audio_artifact(*state.database, artifact_id);
  if (!artifact) return fail(artifact.error());
  if (!artifact->project_id) return fail(validation_error("artifact"));
  auto source = resolve_data_path(state.data_root, artifact->relative_path);
  if (!source) return fail(source.error());
  auto source_format = audio_format_from_path(*source);
  if (!source_format) return fail(source_format.error());
  if (auto ok = probe_audio_file(*source, *source_format); !ok) return fail(ok.error());

  if (auto ok = check_export_target(target, target_format); !ok) return fail(ok.error());
  auto final_path = choose_final_path(target, mode);
  if (!final_path) return fail(final_path.error());
  if (mode == ExportMode::new_target && something_at(*final_path)) {
    return fail(fixed_error(kCodeExportConflict, kMessageExportConflict, false));
  }
  if (is_own_source(*source, *final_path)) return fail(validation_error("export_path"));

  const std::filesystem::path parent = final_path->parent_path();
  if (parent.empty()) return fail(validation_error("export_path"));
  const std::filesystem::path temporary =
      parent / (".taliven-" + new_uuid_v4() + ".tmp." + std::string(to_text(target_format)));
  Status placed = produce_export_file(converter, *source, *source_format, temporary, target_format);
  // The process's own files are private; an export is the user's file, with the mode their umask gives.
  if (placed && ::chmod(temporary.c_str(), user_file_mode()) != 0) placed = fail(filesystem_error());
  if (placed) placed = probe_audio_file(temporary, target_format);
  if (placed) state.file_system->step("export.written");
  if (placed) placed = replace_export_target(temporary, *final_path, mode);
  if (!placed) {
    remove_quietly(temporary);
    return fail(placed.error());
  }

  if (auto ok = insert_export_record(*state.database, *artifact->project_id, artifact->job_id, final_path->string(),
                                     to_text(target_format));
      !ok) {
    return fail(ok.error());
  }
  ExportResolution resolution;
  resolution.status = "completed";
  const std::string name = final_path->filename().string();
  if (is_valid_utf8(name)) resolution.file_name = name;
  return resolution;
}

Result<ExportResolution> export_audio_artifact(AppState& state, const std::string& artifact_id,
                                               const std::filesystem::path& target, ExportMode mode,
                                               AudioFormat target_format) {
  return export_audio_artifact(state, libav_media_converter(), artifact_id, target, mode, target_format);
}

Result<std::string> register_pending_audio_export(AppState& state, PendingAudioExport pending) {
  std::string token = new_uuid_v4();
  auto map = state.pending_audio_exports.lock(kCodeExportLockFailed);
  if (!map) return fail(map.error());
  (**map)[token] = std::make_shared<PendingAudioExport>(std::move(pending));
  return token;
}

Result<PendingAudioExport> take_pending_audio_export(AppState& state, const std::string& token, std::int64_t now) {
  std::shared_ptr<PendingAudioExport> entry;
  {
    auto map = state.pending_audio_exports.lock(kCodeExportLockFailed);
    if (!map) return fail(map.error());
    auto it = (*map)->find(token);
    if (it != (*map)->end()) {
      entry = std::move(it->second);
      (*map)->erase(it);
    }
  }
  if (!entry || entry->expires_at < now) return fail(validation_error("export_conflict"));
  return *entry;
}

}  // namespace taliven
