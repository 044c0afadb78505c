// Full lower-casing for the repositories' case-insensitive matching. Private to the database module; backed by
// ICU. The UTF-8 and White_Space helpers are application/unicode_text.h.
#pragma once

#include <string>
#include <string_view>

namespace taliven::case_mapping {

// Full lower-case mapping (root locale, context such as a final sigma included).
std::string to_lower(std::string_view text);

}  // namespace taliven::case_mapping
