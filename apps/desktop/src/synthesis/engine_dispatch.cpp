// The engine choice of a one-text synthesis. The system synthesizer's chunk loop is shared with the job path
// (engine_synthesis.cpp), and so is the cloud path, which writes part files and moves or joins them at the end.
#include "synthesis/engine_dispatch.h"

#include <system_error>

#include "speech/text_preparation.h"
#include "synthesis/engine_synthesis.h"

namespace fs = std::filesystem;

namespace taliven {

Status synthesize_text_with_engine(AppState& state, const SynthesisRequest& segment, const fs::path& output,
                                   const CancelFlag& cancel) {
  if (segment.engine_id == kWindowsNativeEngineId) {
    if (auto ok = check_synthesis_text_size(segment); !ok) return ok;
    if (split_text_chunks(segment.text, std::nullopt).empty()) return fail(validation_error("text"));
    // The output is created as a new file: whatever stands there already, a dangling link included, is refused
    // before any chunk is spoken.
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(output, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(filesystem_error());
    if (fs::exists(status)) return fail(filesystem_error());
  }
  return synthesize_job(state, segment, output, cancel, nullptr);
}

}  // namespace taliven
