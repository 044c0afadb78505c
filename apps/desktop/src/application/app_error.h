// The one error value of the core and the result type every fallible operation returns.
//
//   Result<Project> r = load_project(...);
//   if (!r) return std::unexpected(r.error());
//   Status s = validation_error("title");   // an Status holding an error
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

namespace taliven {

using SafeDetails = std::map<std::string, std::string>;  // ordered by key, as the page receives it

struct AppError {
  const char* code = "";         // snake_case machine code; static text
  const char* message_key = "";  // dotted key of the page's dictionaries; static text
  bool retryable = false;
  std::optional<SafeDetails> safe_details;
  const char* remediation = nullptr;  // static text or none

  // The text form of an error is its code alone.
  std::string text() const { return code; }
  bool operator==(const AppError& other) const;
};

template <typename T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected<AppError>(std::move(error)); }

// Shared codes.
inline constexpr const char* kCodeValidationFailed = "validation_failed";
inline constexpr const char* kCodeFilesystemFailed = "filesystem_operation_failed";
inline constexpr const char* kCodeDatabaseFailed = "database_operation_failed";
inline constexpr const char* kMessageValidation = "error.validation";
inline constexpr const char* kMessageGeneric = "error.generic";
// A local engine or system facility (speech, Whisper, capture) cannot serve the request.
inline constexpr const char* kMessageNativeUnavailable = "error.nativeUnavailable";
// The one remediation the page can offer: open the system's speech settings.
inline constexpr const char* kRemediationOpenSpeechSettings = "open_os_speech_settings";

// Codes of locks found poisoned, named after the work that needed them.
inline constexpr const char* kCodeDatabaseLockFailed = "database_lock_failed";
inline constexpr const char* kCodeJobLockFailed = "job_lock_failed";
inline constexpr const char* kCodeModelDownloadLockFailed = "model_download_lock_failed";
inline constexpr const char* kCodeExportLockFailed = "export_lock_failed";
inline constexpr const char* kCodeRestoreLockFailed = "restore_lock_failed";
inline constexpr const char* kCodeRecognizerLockFailed = "recognizer_lock_failed";

// "invalid input" answer naming the rejected field.
AppError validation_error(const char* field);
// A generic retryable failure with message key "error.generic" and no details.
AppError generic_error(const char* code);
AppError filesystem_error();
AppError database_error();
AppError lock_error(const char* code);
// The error with this message key in place of the generic one, so the page says what could not be done; a
// message key of its own is already the page's words and stays. The code and details stay as they are.
AppError generic_in_words(AppError error, const char* message_key);

// The JSON value a failed command answers with: keys code, messageKey, remediation, retryable, safeDetails.
std::string serialize_app_error(const AppError& error);

// Debug form: the fields in declaration order.
std::ostream& operator<<(std::ostream& out, const AppError& error);

}  // namespace taliven
