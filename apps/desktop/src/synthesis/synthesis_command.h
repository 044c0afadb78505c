// The synthesize command: one synthesis request becomes one queued, durable job with its chunk count, its
// effective settings and a snapshot of its voice; the job worker does the synthesis later.
//
//   Result<std::string> job_id = synthesize(shell, state, request);   // {"jobId": ...} to the page
//   {"synthesize", A, synthesize_command},                            // in the command table
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "records/records.h"
#include "records/synthesis_records.h"

namespace taliven {

class Shell;
struct Invoke;

// The chunks the job will synthesise: each segment split at its provider's limit (cloud) or at the system
// synthesizer's; an overflowing total is field "text". An empty list gives 0.
Result<std::uint64_t> count_synthesis_chunks(const std::vector<SynthesisRequest>& segments, bool cloud);

// The job's effective settings as stored: fifteen keys in ascending byte order, the four 32-bit controls
// widened to 64 bits, style and voiceEffect null when absent. request is the request after its engine id
// was filled in.
std::string effective_settings_json(const SynthesisRequest& request, std::uint64_t chunk_count,
                                    EngineLocation location);

// Checks, resolves, counts and stores the job, then starts the worker; answers the new job's id. Once the
// job is stored the id is always answered: a failed voice snapshot or event does not undo a queued job.
Result<std::string> synthesize(Shell& shell, AppState& state, SynthesisRequest request);

void synthesize_command(Invoke invoke);

}  // namespace taliven
