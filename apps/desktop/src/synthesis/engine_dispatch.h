// One text on its engine, for callers outside the job queue (the voice preview): the segment's audio into a
// file of the caller's choosing, with no progress, no event and no database row.
//
//   CancelFlag never_set = std::make_shared<std::atomic<bool>>(false);
//   Status ok = synthesize_text_with_engine(state, segment, output_path, never_set);
#pragma once

#include <filesystem>

#include "application/app_error.h"
#include "application/app_state.h"
#include "records/synthesis_records.h"

namespace taliven {

// The system synthesizer when the segment's engine id is "windows-native-tts" (byte for byte), else the cloud
// provider named by it. The system synthesizer's path refuses anything already at the output path and may leave
// a partly written file behind after a failure; removing it is the caller's task.
Status synthesize_text_with_engine(AppState& state, const SynthesisRequest& segment,
                                   const std::filesystem::path& output, const CancelFlag& cancel);

}  // namespace taliven
