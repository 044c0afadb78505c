// Writes the tests' crafted Whisper model file (any speech up to 30 s gives one known segment) for the page's
// end-to-end tests, which run the real program and cannot call the C++ fixtures. Built with the tests, never
// installed.
//
//   taliven_whisper_test_model OUT [--multilingual]
#include <cstdio>
#include <string_view>

#include "infrastructure/whisper/whisper_test_model.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || (argc == 3 && std::string_view(argv[2]) != "--multilingual")) {
    std::fputs("usage: taliven_whisper_test_model OUT [--multilingual]\n", stderr);
    return 2;
  }
  taliven::testing::WhisperTestModelOptions options;
  options.multilingual = argc == 3;
  taliven::testing::write_binary(argv[1], taliven::testing::make_whisper_test_model(options));
  return 0;
}
