// AppError construction helpers and its JSON and debug forms.
#include "application/app_error.h"

#include <cstring>

#include "application/json_writer.h"

namespace taliven {

namespace {
bool same_text(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return std::strcmp(a, b) == 0;
}
}  // namespace

bool AppError::operator==(const AppError& other) const {
  return same_text(code, other.code) && same_text(message_key, other.message_key) &&
         retryable == other.retryable && safe_details == other.safe_details &&
         same_text(remediation, other.remediation);
}

AppError validation_error(const char* field) {
  return AppError{kCodeValidationFailed, kMessageValidation, false, SafeDetails{{"field", field}}, nullptr};
}

AppError generic_error(const char* code) { return AppError{code, kMessageGeneric, true, std::nullopt, nullptr}; }
AppError filesystem_error() { return generic_error(kCodeFilesystemFailed); }
AppError database_error() { return generic_error(kCodeDatabaseFailed); }
AppError lock_error(const char* code) { return generic_error(code); }

AppError generic_in_words(AppError error, const char* message_key) {
  if (same_text(error.message_key, kMessageGeneric)) error.message_key = message_key;
  return error;
}

std::string serialize_app_error(const AppError& error) {
  JsonWriter w;
  w.begin_object();
  w.key("code").string(error.code);
  w.key("messageKey").string(error.message_key);
  w.key("remediation").optional_string(error.remediation ? std::optional<std::string>(error.remediation) : std::nullopt);
  w.key("retryable").boolean(error.retryable);
  w.key("safeDetails");
  if (error.safe_details) {
    w.string_map(*error.safe_details);
  } else {
    w.null();
  }
  w.end_object();
  return w.take();
}

std::ostream& operator<<(std::ostream& out, const AppError& error) {
  out << "AppError { code: \"" << error.code << "\", message_key: \"" << error.message_key
      << "\", retryable: " << (error.retryable ? "true" : "false") << ", safe_details: ";
  if (error.safe_details) {
    out << "Some({";
    bool first = true;
    for (const auto& [k, v] : *error.safe_details) {
      out << (first ? "" : ", ") << '"' << k << "\": \"" << v << '"';
      first = false;
    }
    out << "})";
  } else {
    out << "None";
  }
  out << ", remediation: ";
  if (error.remediation) {
    out << "Some(\"" << error.remediation << "\")";
  } else {
    out << "None";
  }
  return out << " }";
}

}  // namespace taliven
