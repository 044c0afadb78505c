// Generated conversations with known speakers (tools/conversation/make_conversation.py on espeak-ng), read back
// through the package's own audio loader, with their reference turns.
//
//   Conversation c = make_conversation(dir.path(), {.speakers = 3, .seed = 7, .seconds = 60});
//   run_pipeline(pipeline, c.samples, 16000);   // then score_der(c.reference, result.turns)
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessarine/audio_load.h"
#include "tessarine/parts.h"

namespace tessarine::testing {

struct ConversationSpec {
  int speakers = 2;
  std::uint32_t seed = 1;
  double seconds = 60;
  bool overlaps = false;
  int turn_words = 14;  // about 6 s of speech per utterance
};

struct Conversation {
  std::vector<float> samples;           // 16 kHz mono
  std::vector<LabelledTurn> reference;  // one turn per utterance, speaker = the generator's speaker number
  std::filesystem::path wav;
};

inline std::vector<LabelledTurn> read_reference_turns(const std::filesystem::path& path) {
  std::vector<LabelledTurn> turns;
  std::ifstream in(path);
  double start = 0, end = 0;
  std::uint32_t speaker = 0;
  while (in >> start >> end >> speaker) turns.push_back(LabelledTurn{std::nullopt, start, end, speaker});
  return turns;
}

// Writes "<stem>.wav" and "<stem>.turns" into `dir`; throws when the generator or the loader fails.
inline Conversation make_conversation(const std::filesystem::path& dir, const ConversationSpec& spec,
                                      const std::string& stem = "conversation") {
  const std::filesystem::path wav = dir / (stem + ".wav"), turns = dir / (stem + ".turns");
  const std::string command = std::string("/usr/bin/python3 '") + TESSARINE_CONVERSATION_SCRIPT + "' --speakers " +
                              std::to_string(spec.speakers) + " --seed " + std::to_string(spec.seed) +
                              " --seconds " + std::to_string(spec.seconds) + " --turn-words " +
                              std::to_string(spec.turn_words) + (spec.overlaps ? " --overlaps '" : " '") +
                              wav.string() + "' '" + turns.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("conversation generator failed: " + command);
  auto audio = load_audio_mono_16k(wav);
  if (!audio) throw std::runtime_error("generated conversation unreadable: " + audio.error().display());
  return Conversation{std::move(audio->samples), read_reference_turns(turns), wav};
}

}  // namespace tessarine::testing
