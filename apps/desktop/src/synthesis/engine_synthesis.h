// Engine synthesis: one synthesis segment into one audio file, chunk by chunk, on the system synthesizer
// (the chunk WAV streams joined on the fly) or on a cloud provider (one request per chunk). Progress is
// reported after every chunk and the cancellation flag is read before every chunk.
//
//   auto progress = report_chunk_progress(shell, job_id);            // or report_segment_chunk_progress
//   Status ok = synthesize_job(state, segment, output_path, cancel_flag, progress);
//   std::uint64_t units = count_native_chunks(segment.text);
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "records/records.h"
#include "records/synthesis_records.h"
#include "speech/chunk_progress.h"

namespace taliven {

class Shell;

// ---- failure codes ----

inline constexpr const char* kCodeVoiceNotInstalled = "voice_not_installed";
inline constexpr const char* kCodeNativeAudioInvalid = "native_audio_invalid";
inline constexpr const char* kCodeNativeAudioFormatChanged = "native_audio_format_changed";
inline constexpr const char* kCodeNativeAudioTooLarge = "native_audio_too_large";
inline constexpr const char* kMessageQueueCancelled = "queue.cancelled";

// "voice_not_installed": no installed voice, or none with the id; offers the system's speech settings.
AppError voice_not_installed_error();
// "job_cancelled" with the message key of the system synthesizer's path.
AppError job_cancelled_error();

// ---- the system synthesizer's engine ----

// The capability record of the system synthesizer, built anew.
TtsCapabilities native_engine_capabilities();

// The chunks split_text_chunks gives for the text with no limit.
std::uint64_t count_native_chunks(std::string_view text);

// One chunk's WAV stream as checked: views into the checked bytes.
struct NativeWav {
  std::span<const std::uint8_t> fmt_body;   // the last "fmt " body before "data"
  std::span<const std::uint8_t> data_body;
  std::size_t data_offset = 0;              // where the data body starts
  std::size_t data_size_offset = 0;         // where the data chunk's 32-bit size field stands
};
// Walks the RIFF chunks to the first "data" chunk after a "fmt " chunk, else "native_audio_invalid".
Result<NativeWav> check_native_wav(std::span<const std::uint8_t> bytes);

// ---- synthesis ----

// The request's segments as its engine speaks them (prepare_synthesis_text): each fitted to the voice that
// speaks it (fit_segment_voice with the engine's voices, local emphasis to the controls each cloud voice has) and
// each cloud segment's requests built and checked as they will be sent (check_cloud_segment), so what its
// provider would refuse is refused here. Jobs, their chunk counts and previews all take their segments from here.
Result<std::vector<SynthesisRequest>> prepare_engine_segments(const SynthesisRequest& request,
                                                              const std::vector<VoiceSummary>& engine_voices = {});
// The engine's voices a queued job's segments are fitted to: a cloud catalog as last stored, whatever its age;
// none for the system synthesizer or when no catalog is stored.
std::vector<VoiceSummary> stored_engine_voices(AppState& state, const std::string& engine_id);

// The requests the segment makes at its engine (a cloud provider's plan, else the system synthesizer's chunks),
// counted on the text the engine gets: what a job's units count and what it sends are one plan.
Result<std::uint64_t> count_segment_units(const SynthesisRequest& segment, bool cloud);

// The segment's audio into the output file, in the segment's outputFormat. After a failure of the system
// synthesizer's path what was written stays for the caller to remove.
Status synthesize_job(AppState& state, const SynthesisRequest& segment, const std::filesystem::path& output,
                      const CancelFlag& cancel, const ChunkProgress& progress);

// Progress of a job of one segment: stores n as the job's completed units and emits "job-progress".
ChunkProgress report_chunk_progress(Shell& shell, std::string job_id);
// Progress inside one of several segments: stores base + n, base read at every call.
ChunkProgress report_segment_chunk_progress(Shell& shell, std::string job_id, const std::int64_t& base);

}  // namespace taliven
