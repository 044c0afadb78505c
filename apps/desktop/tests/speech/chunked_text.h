// Texts of a chosen number of synthesis chunks, for the tests of the engine and the worker.
#pragma once

#include <string>

namespace taliven::testing {

// A text that split_text_chunks cuts into `count` chunks: sentences of 2000 characters never share one.
inline std::string text_of_chunks(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    // A capital after the full stop: before a small letter Unicode ends no sentence.
    std::string sentence = "Word ";
    while (sentence.size() < 1995) sentence += "word ";
    sentence.back() = '.';
    text += sentence + " ";
  }
  return text;
}

}  // namespace taliven::testing
