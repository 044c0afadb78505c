// The thin SQLite wrapper: bound values, type-checked column readers, statements and connections.
// Every SQLite failure becomes "database_operation_failed"; nothing here knows a table.
#include <sqlite3.h>

#include <cctype>

#include "infrastructure/database/database.h"

namespace taliven {

// An empty optional returns before kind_ is set, so only a string that is present, even an empty
// one, becomes kind text.
SqlValue::SqlValue(const std::optional<std::string>& value) {
  if (!value) return;
  kind_ = Kind::text;
  text_ = *value;
}

SqlValue::SqlValue(const std::optional<std::int64_t>& value) {
  if (!value) return;
  kind_ = Kind::integer;
  integer_ = *value;
}

SqlValue::SqlValue(const std::optional<double>& value) {
  if (!value) return;
  kind_ = Kind::real;
  real_ = *value;
}

// ---- rows ----

namespace {
// SQLite leaves reads of a column outside the result undefined, so the readers test the index here
// first. With three result columns, 0 to 2 pass and 3 fails.
bool column_in_range(sqlite3_stmt* statement, int column) {
  return column >= 0 && column < sqlite3_column_count(statement);
}

// Ask for the type before reading the value: once SQLite has converted a column, the type it
// reports is no longer defined.
int column_type(sqlite3_stmt* statement, int column) { return sqlite3_column_type(statement, column); }

// The text is fetched before its byte count, because sqlite3_column_bytes then measures that same
// UTF-8 form. Passing the size on keeps any NUL inside the text, and a null pointer gives an empty
// string.
std::string column_string(sqlite3_stmt* statement, int column) {
  const unsigned char* bytes = sqlite3_column_text(statement, column);
  int size = sqlite3_column_bytes(statement, column);
  if (bytes == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size));
}
}  // namespace

// Strict by intent of the type check: a number is not turned into text, and NULL is an error here,
// unlike in optional_text.
Result<std::string> Row::text(int column) const {
  if (!column_in_range(statement_, column) || column_type(statement_, column) != SQLITE_TEXT) {
    return fail(database_error());
  }
  return column_string(statement_, column);
}

// Three outcomes: a failure for a bad index or another type, a success holding nothing for NULL,
// and a success holding the text. Callers must test the Result before the optional inside it.
Result<std::optional<std::string>> Row::optional_text(int column) const {
  if (!column_in_range(statement_, column)) return fail(database_error());
  int type = column_type(statement_, column);
  if (type == SQLITE_NULL) return std::optional<std::string>();
  if (type != SQLITE_TEXT) return fail(database_error());
  return std::optional<std::string>(column_string(statement_, column));
}

// A value stored as REAL fails even when it is whole, such as 3.0, so queries that compute a
// number must cast it to INTEGER.
Result<std::int64_t> Row::i64(int column) const {
  if (!column_in_range(statement_, column) || column_type(statement_, column) != SQLITE_INTEGER) {
    return fail(database_error());
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<std::optional<std::int64_t>> Row::optional_i64(int column) const {
  if (!column_in_range(statement_, column)) return fail(database_error());
  int type = column_type(statement_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>();
  if (type != SQLITE_INTEGER) return fail(database_error());
  return std::optional<std::int64_t>(sqlite3_column_int64(statement_, column));
}

Result<bool> Row::flag(int column) const {
  auto value = i64(column);
  if (!value) return fail(value.error());
  return *value != 0;
}

// Integers are accepted too, since SQLite may hold a whole number as INTEGER; a stored 1 reads as
// 1.0. NULL and text fail.
Result<double> Row::f64(int column) const {
  if (!column_in_range(statement_, column)) return fail(database_error());
  int type = column_type(statement_, column);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail(database_error());
  return sqlite3_column_double(statement_, column);
}

Result<std::optional<double>> Row::optional_f64(int column) const {
  if (!column_in_range(statement_, column)) return fail(database_error());
  if (column_type(statement_, column) == SQLITE_NULL) return std::optional<double>();
  auto value = f64(column);
  if (!value) return fail(value.error());
  return std::optional<double>(*value);
}

// ---- statements ----

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalize the statement and then keep the dead pointer.
  // Finalizing a null statement does nothing, so a moved-from target is fine.
  if (this != &other) {
    sqlite3_finalize(statement_);
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(statement_); }

namespace {
int bind_one(sqlite3_stmt* statement, int index, const SqlValue& value) {
  switch (value.kind()) {
    case SqlValue::Kind::null:
      return sqlite3_bind_null(statement, index);
    case SqlValue::Kind::integer:
      return sqlite3_bind_int64(statement, index, value.integer());
    case SqlValue::Kind::real:
      return sqlite3_bind_double(statement, index, value.real());
    case SqlValue::Kind::text:
      // SQLITE_TRANSIENT makes SQLite copy the text at once. The values passed to query are often
      // temporaries that are gone before the statement is stepped.
      return sqlite3_bind_text64(statement, index, value.text().data(), value.text().size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
  }
  return SQLITE_MISUSE;
}

// Needs exactly as many values as the highest parameter number, because SQLite would read an
// unbound parameter as NULL without complaint. A parameter used twice counts once: SQL with ?1, ?2
// and ?2 again takes two values.
template <typename Values>
Status bind_values(sqlite3_stmt* statement, const Values& values) {
  if (static_cast<int>(values.size()) != sqlite3_bind_parameter_count(statement)) return fail(database_error());
  // SQLite numbers parameters from 1, while the column readers count from 0.
  int index = 1;
  for (const SqlValue& value : values) {
    if (bind_one(statement, index, value) != SQLITE_OK) return fail(database_error());
    ++index;
  }
  return {};
}
}  // namespace

Status Statement::bind_all(std::initializer_list<SqlValue> values) { return bind_values(statement_, values); }
Status Statement::bind_all(const std::vector<SqlValue>& values) { return bind_values(statement_, values); }

// True means a row is ready to read and false means the statement has finished. Any other code,
// such as a broken constraint or a busy database, is a failure.
Result<bool> Statement::step() {
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(database_error());
}

Status Statement::run() {
  for (;;) {
    auto has_row = step();
    if (!has_row) return fail(has_row.error());
    if (!*has_row) return {};
  }
}

// sqlite3_reset keeps the bound values, so they are cleared separately and the next use starts
// from NULLs.
void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

// ---- connections ----

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    sqlite3_close_v2(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

// The v2 close tolerates statements that are still alive: SQLite frees the connection once the
// last of them is finalized.
Connection::~Connection() { sqlite3_close_v2(handle_); }

// Runs several statements in turn and stops at the first error. What ran before it stays in effect
// unless a transaction is open around the batch.
Status Connection::execute_batch(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec needs a terminated text
  if (sqlite3_exec(handle_, text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return fail(database_error());
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(handle_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // Owned from here on, so the refusals below finalize the statement as they return.
  Statement statement(raw);
  // Empty or comment-only text compiles without an error but yields no statement, hence the second
  // test.
  if (rc != SQLITE_OK || raw == nullptr) return fail(database_error());
  // A second statement in the text would be silently skipped by SQLite; refuse it instead.
  const char* end = sql.data() + sql.size();
  // Only semicolons and white space may follow the first statement: "SELECT 1; ;" passes, while
  // "SELECT 1; -- x" is refused.
  for (const char* p = tail; p != nullptr && p < end; ++p) {
    if (*p != ';' && !std::isspace(static_cast<unsigned char>(*p))) return fail(database_error());
  }
  return statement;
}

Result<Statement> Connection::query(std::string_view sql, std::initializer_list<SqlValue> values) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(values); !bound) return fail(bound.error());
  return statement;
}

Result<Statement> Connection::query(std::string_view sql, const std::vector<SqlValue>& values) {
  auto statement = prepare(sql);
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_all(values); !bound) return fail(bound.error());
  return statement;
}

// Answers the rows changed directly by the statement. An UPDATE that matches nothing gives 0, not
// an error, so callers that need a row must check for it.
Result<std::int64_t> Connection::execute(std::string_view sql, std::initializer_list<SqlValue> values) {
  auto statement = query(sql, values);
  if (!statement) return fail(statement.error());
  if (auto ran = statement->run(); !ran) return fail(ran.error());
  return static_cast<std::int64_t>(sqlite3_changes64(handle_));
}

Result<std::int64_t> Connection::execute(std::string_view sql, const std::vector<SqlValue>& values) {
  auto statement = query(sql, values);
  if (!statement) return fail(statement.error());
  if (auto ran = statement->run(); !ran) return fail(ran.error());
  return static_cast<std::int64_t>(sqlite3_changes64(handle_));
}

Result<Connection> open_connection(const std::string& name, int flags) {
  // c_str() would end at the first NUL and open a file under a shortened name.
  if (name.find('\0') != std::string::npos) return fail(database_error());
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  Connection connection(raw);  // closes the handle SQLite hands back even on failure
  if (rc != SQLITE_OK) return fail(database_error());
  return connection;
}

}  // namespace taliven
