// A text as the JSON string the program writes for it, for building requests and expected answers.
#pragma once

#include <string>
#include <string_view>

#include "application/json_writer.h"

namespace taliven::testing {

inline std::string json_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

}  // namespace taliven::testing
