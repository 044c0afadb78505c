// ASCII case for the names that compare or are written without it: schemes, hosts, header names, file
// extensions, locale and backend names, language subtags. Only the ASCII letters change; every other byte,
// UTF-8 included, stays as it is, whatever the process's locale. Folding the user's own text is the case
// mapping's (infrastructure/database/case_mapping.h).
//
//   if (equals_ignoring_ascii_case(name, "Vulkan")) ...
//   std::string ext = ascii_lower(path.extension().string());   // ".WAV" reads ".wav"
//   std::string filter = ascii_upper("wav");                    // "WAV"
#pragma once

#include <string>
#include <string_view>

namespace taliven {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// The same length and the same bytes once A-Z are lowered.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace taliven
