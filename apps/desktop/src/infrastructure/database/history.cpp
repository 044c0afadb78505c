// The activity history: appending one event inside the writer's transaction and reading pages back.
// Retention and clearing of the history live with the data-care code, not here.
#include <nlohmann/json.hpp>

#include "infrastructure/database/database.h"

namespace taliven {

namespace {
// Stored metadata is bounded so that a history page stays small (UTF-8 bytes of the whole text).
constexpr std::size_t kMaxMetadataBytes = 2048;
// Page sizes the history list accepts.
constexpr std::uint16_t kMaxPageLimit = 100;

AppError metadata_invalid_error() {
  return AppError{kCodeHistoryMetadataInvalid, kMessageGeneric, false, std::nullopt, nullptr};
}
}  // namespace

std::optional<std::map<std::string, std::string>> parse_safe_metadata(std::string_view text) {
  // nlohmann skips exactly space, tab, line feed and carriage return around the value, refuses
  // anything after it, and keeps the last value of a repeated key.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  std::map<std::string, std::string> metadata;
  for (auto& [key, item] : value.items()) {
    if (!item.is_string()) return std::nullopt;
    metadata[key] = item.get<std::string>();
  }
  return metadata;
}

Status insert_history_event(Connection& connection, std::string_view event_type,
                            const std::optional<std::string>& entity_id, std::string_view metadata_json,
                            std::int64_t created_at) {
  if (metadata_json.size() > kMaxMetadataBytes) return fail(validation_error("history"));
  if (!parse_safe_metadata(metadata_json)) return fail(validation_error("history"));
  auto inserted = connection.execute(
      "INSERT INTO history_events(id, event_type, entity_id, safe_metadata_json, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5)",
      {new_uuid_v4(), event_type, entity_id, metadata_json, created_at});
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<HistoryPage> list_history_page(Database& database, std::optional<std::int64_t> before,
                                      std::uint16_t limit) {
  if (limit < 1 || limit > kMaxPageLimit) return fail(validation_error("history_limit"));
  auto lock = lock_database(database);
  if (!lock) return fail(lock.error());
  auto statement = (*lock)->query(
      "SELECT id, event_type, entity_id, safe_metadata_json, created_at FROM history_events "
      "WHERE (?1 IS NULL OR created_at < ?1) ORDER BY created_at DESC, id DESC LIMIT ?2",
      {before, static_cast<std::int64_t>(limit)});
  if (!statement) return fail(statement.error());
  HistoryPage page;
  for (;;) {
    auto has_row = statement->step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) break;
    Row row = statement->row();
    auto id = row.text(0);
    auto event_type = row.text(1);
    auto entity_id = row.optional_text(2);
    auto metadata_text = row.text(3);
    auto created_at = row.i64(4);
    if (!id || !event_type || !entity_id || !metadata_text || !created_at) return fail(database_error());
    auto metadata = parse_safe_metadata(*metadata_text);
    if (!metadata) return fail(metadata_invalid_error());
    page.events.push_back(HistoryEvent{std::move(*id), std::move(*event_type), std::move(*entity_id),
                                       std::move(*metadata), *created_at});
  }
  if (page.events.size() == limit) page.next_before = page.events.back().created_at;
  return page;
}

}  // namespace taliven
