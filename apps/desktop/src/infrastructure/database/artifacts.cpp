// Audio artifacts of finished jobs, export records, voice snapshots and the pronunciation dictionary with
// the rendering of a text through it. Adding, changing and deleting rules is the commands' work.
#include "application/ascii_case.h"
#include "application/json_writer.h"
#include "infrastructure/database/database.h"
#include "application/unicode_text.h"
#include "infrastructure/database/case_mapping.h"

namespace taliven {

namespace {
// Bounds of a rule's source and replacement, in scalar values (the table's CHECK agrees).
constexpr std::size_t kMaxRuleScalars = 500;
// Largest rendered text, in scalar values: a few rules that lengthen text must not blow it up unbounded.
constexpr std::size_t kMaxRenderedScalars = 2000000;

// Compares exactly, so "WAV" is refused.
bool is_export_format(std::string_view format) {
  return format == "wav" || format == "mp3" || format == "mp4" || format == "ogg" || format == "webm";
}

// Engines a rule may be limited to: the two native synthesizers.
bool is_native_engine(std::string_view engine_id) {
  return engine_id == "windows-native-tts" || engine_id == "macos-native-tts";
}

// Holds only the descriptive fields; insert_voice_snapshot stores the voice's id and engine in
// columns of their own.
std::string voice_snapshot_metadata(const VoiceSummary& voice) {
  JsonWriter w;
  w.begin_object();
  w.key("displayName").string(voice.display_name);
  w.key("effects").string_list(voice.effects);
  w.key("gender").optional_string(voice.gender);
  w.key("language").string(voice.language);
  w.key("languages").string_list(voice.languages);
  w.key("quality").optional_string(voice.quality);
  w.key("styles").string_list(voice.styles);
  w.end_object();
  return w.take();
}

// UTF-8 continuation bytes have the form 10xxxxxx, and any other byte starts a character. In "é"
// (C3 A9) offset 1 is no boundary, while the end of the text counts as one.
bool is_char_boundary(std::string_view text, std::size_t offset) {
  return offset >= text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// A rule with its comparison forms worked out once, because rule_matches may run for every rule at
// every position of the text.
struct PreparedRule {
  std::string source;
  std::string lowered_source;  // case-insensitive rules only
  std::string replacement;
  // Counted in advance so that the size of the output can be tracked without rescanning it.
  std::size_t replacement_scalars = 0;
  bool case_sensitive = false;
  bool ascii_source = false;
};

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Tests whether the rule's source stands at byte p, which must not exceed the text's size or the
// unsigned subtraction wraps. The slice has as many bytes as the source, so a case variant of
// another UTF-8 length does not match. Words are not considered: "cat" also matches inside
// "concatenate". An empty source never matches, which keeps the caller's loop advancing.
bool rule_matches(const PreparedRule& rule, std::string_view text, std::size_t p) {
  const std::size_t m = rule.source.size();
  if (m == 0 || text.size() - p < m || !is_char_boundary(text, p + m)) return false;
  std::string_view slice = text.substr(p, m);
  if (rule.case_sensitive) return slice == rule.source;
  // Lower-casing ASCII keeps its length, so lowered_source has m bytes here and the index stays in
  // range.
  if (rule.ascii_source && is_ascii(slice)) {
    // Full lower-casing of ASCII is ASCII lower-casing; skip the general mapping on the common path.
    for (std::size_t i = 0; i < m; ++i) {
      if (ascii_lower(slice[i]) != rule.lowered_source[i]) return false;
    }
    return true;
  }
  return case_mapping::to_lower(slice) == rule.lowered_source;
}
}  // namespace

// The format is checked before the lock is taken, so a bad one never reaches the database. Each
// call adds a new row under a fresh id, even for the same job and path.
Status insert_export_record(Database& database, const std::string& project_id, const std::string& job_id,
                            const std::string& final_path, const std::string& format) {
  if (!is_export_format(format)) return fail(validation_error("export_format"));
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto inserted = (*lock)->execute(
      "INSERT INTO exports(id, project_id, job_id, format, settings_json, final_path, created_at) "
      "VALUES (?1, ?2, ?3, ?4, '{}', ?5, ?6)",
      {new_uuid_v4(), project_id, job_id, format, final_path, now_ms()});
  if (!inserted) return fail(inserted.error());
  return {};
}

// Finds an artifact only if it is audio and its job is completed. An unknown id, another kind and
// an unfinished job all give the same "artifact" validation error, while failures of the query or
// its columns are reported as database errors.
Result<CompletedAudioArtifact> get_completed_audio_artifact(Database& database, const std::string& artifact_id) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(
      "SELECT job_artifacts.id, job_artifacts.job_id, jobs.project_id, job_artifacts.relative_path, "
      "job_artifacts.byte_size, job_artifacts.created_at FROM job_artifacts JOIN jobs ON jobs.id = job_artifacts.job_id "
      "WHERE job_artifacts.id = ?1 AND job_artifacts.artifact_kind = 'audio' AND jobs.status = 'completed'",
      {artifact_id});
  if (!statement) return fail(statement.error());
  auto has_row = statement->step();
  if (!has_row) return fail(has_row.error());
  if (!*has_row) return fail(validation_error("artifact"));
  Row row = statement->row();
  auto id = row.text(0);
  auto job_id = row.text(1);
  auto project_id = row.optional_text(2);
  auto path = row.text(3);
  auto size = row.i64(4);
  auto created_at = row.i64(5);
  // This tests whether the columns could be read, not whether they hold a value: project_id is an
  // optional inside a result, so a job without a project passes with an empty one.
  if (!id || !job_id || !project_id || !path || !size || !created_at) return fail(database_error());
  return CompletedAudioArtifact{std::move(*id),   std::move(*job_id), std::move(*project_id),
                                std::move(*path), *size,              *created_at};
}

Status insert_voice_snapshot(Database& database, const std::string& job_id, const VoiceSummary& voice) {
  // Built before locking, so the lock covers only the insert.
  std::string metadata = voice_snapshot_metadata(voice);
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto inserted = (*lock)->execute(
      "INSERT INTO voice_snapshots(id, job_id, engine_id, voice_id, metadata_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {new_uuid_v4(), job_id, voice.engine_id, voice.id, metadata, now_ms()});
  if (!inserted) return fail(inserted.error());
  return {};
}

// Reads columns by position, so both SELECTs that feed it must keep the same eight columns in the
// same order. Row order is preserved, and load_pronunciation_rules depends on it for precedence.
// Callers hold the database lock while the rows are stepped.
Result<std::vector<PronunciationRule>> map_pronunciation_rows(Statement& statement) {
  std::vector<PronunciationRule> rules;
  for (;;) {
    auto has_row = statement.step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return rules;
    Row row = statement.row();
    auto id = row.text(0);
    auto source = row.text(1);
    auto replacement = row.text(2);
    auto scope = row.text(3);
    auto project_id = row.optional_text(4);
    auto locale = row.optional_text(5);
    auto engine_id = row.optional_text(6);
    auto case_sensitive = row.flag(7);
    if (!id || !source || !replacement || !scope || !project_id || !locale || !engine_id || !case_sensitive) {
      return fail(database_error());
    }
    // One unknown scope fails the whole list instead of dropping that rule.
    auto parsed_scope = parse_pronunciation_scope(*scope);
    if (!parsed_scope) return fail(database_enum_error());
    rules.push_back(PronunciationRule{std::move(*id), std::move(*source), std::move(*replacement), *parsed_scope,
                                      std::move(*project_id), std::move(*locale), std::move(*engine_id),
                                      *case_sensitive});
  }
}

// Newest changes come first, and rules beyond the 500 most recently updated are not returned.
Result<std::vector<PronunciationRule>> list_pronunciations(Database& database) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(
      "SELECT id, source, replacement, scope, project_id, locale, engine_id, case_sensitive FROM pronunciations "
      "ORDER BY updated_at DESC LIMIT 500");
  if (!statement) return fail(statement.error());
  return map_pronunciation_rows(*statement);
}

// Checks the request's own fields first and queries the database only for a project rule, whose
// project must be active. It stores nothing.
Status validate_pronunciation(Database& database, const AddPronunciationRequest& rule) {
  auto within_bounds = [](const std::string& text) {
    // Limits count characters, not bytes: 500 times "é" is 1000 bytes and still passes.
    std::size_t scalars = count_scalars(text);
    return scalars >= 1 && scalars <= kMaxRuleScalars;
  };
  if (!within_bounds(rule.source)) return fail(validation_error("pronunciation"));
  if (!within_bounds(rule.replacement)) return fail(validation_error("pronunciation"));
  if (rule.scope != "global" && rule.scope != "project") return fail(validation_error("pronunciation"));
  // Scope and project id must agree in both directions: a project rule without an id is refused,
  // and so is a global rule with one.
  if ((rule.scope == "project") != rule.project_id.has_value()) return fail(validation_error("pronunciation_scope"));
  if (rule.locale) {
    if (auto valid = validate_locale(*rule.locale); !valid) return valid;
  }
  if (rule.engine_id && !is_native_engine(*rule.engine_id)) return fail(validation_error("pronunciation_engine"));
  if (!rule.project_id) return {};
  auto status = get_project_status(database, *rule.project_id);
  if (!status) return fail(status.error());
  if (*status != "active") return fail(validation_error("project"));
  return {};
}

// Loads the rules that apply to this project, locale and engine, and renders the text in one pass
// from left to right. Replacements are not scanned again, so rules a to b and b to a turn "ab"
// into "ba" and cannot loop. The lock is held until the function returns, rendering included.
Result<std::string> load_pronunciation_rules(Database& database, const std::optional<std::string>& project_id,
                                             const std::string& locale, const std::string& engine_id,
                                             std::string_view text) {
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  // The order decides which rule wins, since the first match is taken: longer sources first, so
  // "New York" beats "New", then project rules before global ones, then the latest update. The
  // limit drops rules from the end of that order.
  auto statement = (*lock)->query(
      "SELECT id, source, replacement, scope, project_id, locale, engine_id, case_sensitive FROM pronunciations "
      "WHERE (scope = 'global' OR project_id = ?1) AND (locale IS NULL OR locale = ?2) "
      "AND (engine_id IS NULL OR engine_id = ?3) "
      "ORDER BY length(source) DESC, (scope = 'project') DESC, updated_at DESC LIMIT 500",
      {project_id, locale, engine_id});
  if (!statement) return fail(statement.error());
  auto rules = map_pronunciation_rows(*statement);
  if (!rules) return fail(rules.error());
  // Comes after the query, so a database failure is reported even for an empty text.
  if (text.empty()) return std::string();

  std::vector<PreparedRule> prepared;
  prepared.reserve(rules->size());
  for (auto& rule : *rules) {
    PreparedRule p;
    p.case_sensitive = rule.case_sensitive;
    // The lowered copy and the ASCII flag must be taken before the source is moved from below.
    if (!rule.case_sensitive) p.lowered_source = case_mapping::to_lower(rule.source);
    p.ascii_source = is_ascii(rule.source);
    p.source = std::move(rule.source);
    p.replacement_scalars = count_scalars(rule.replacement);
    p.replacement = std::move(rule.replacement);
    prepared.push_back(std::move(p));
  }

  std::string out;
  std::size_t out_scalars = 0;
  for (std::size_t p = 0; p < text.size();) {
    const PreparedRule* match = nullptr;
    for (const PreparedRule& rule : prepared) {
      if (rule_matches(rule, text, p)) {
        match = &rule;
        break;
      }
    }
    if (match != nullptr) {
      out += match->replacement;
      out_scalars += match->replacement_scalars;
      // Lands on a character boundary because rule_matches checked the end of the slice;
      // scalar_length_at relies on that in the next round.
      p += match->source.size();
    } else {
      std::size_t length = scalar_length_at(text, p);
      out.append(text.substr(p, length));
      out_scalars += 1;
      p += length;
    }
    // Checked after every step, so the output passes the limit by at most one replacement before
    // the call fails. Exactly 2000000 scalars are still accepted.
    if (out_scalars > kMaxRenderedScalars) return fail(validation_error("pronunciation_output"));
  }
  return out;
}

}  // namespace taliven
