// ICU-backed case mapping of the repositories' case-insensitive matching.
#include "infrastructure/database/case_mapping.h"

#include <unicode/ucasemap.h>

#include <memory>

namespace taliven::case_mapping {

namespace {
struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
}  // namespace

std::string to_lower(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // One case map per thread: opening one costs more than most of the slices it maps.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
  if (!map) return std::string(text);
  std::string out(text.size() + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                        static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    length = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                                  static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace taliven::case_mapping
