// The diagnostics file: which fields it holds and which kinds of data it never holds, and writing one into
// the data folder's "logs". It carries only the product, its version, the platform and the time of export.
//
//   auto path = export_diagnostics(state);   // logs/taliven-diagnostics-20260101-120000.json
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "application/app_error.h"

namespace taliven {

struct AppState;
struct Invoke;

inline constexpr const char* kCodeDiagnosticsEncodeFailed = "diagnostics_encode_failed";
// An export that could not be written, in the page's words.
inline constexpr const char* kMessageDiagnosticsExportFailed = "error.diagnosticsExportFailed";
// The answer of preview_diagnostics, fixed.
inline constexpr const char* kDiagnosticsPreviewJson =
    R"({"includedFields":["app","version","platform","generatedAt","privacy"],)"
    R"("excludedCategories":["content","filenames","personalPaths","credentials"]})";

// The file's text: two-space indentation, no line end after the closing brace.
std::string diagnostics_text(std::int64_t generated_at);
// Writes logs/taliven-diagnostics-<time>.json; answers its full path.
Result<std::filesystem::path> export_diagnostics(AppState& state);

void preview_diagnostics_command(Invoke invoke);
void export_diagnostics_command(Invoke invoke);

}  // namespace taliven
