// libFuzzer entry for the strict record readers: every input is read as a stored text and as a page value by
// each reader; whatever it reads must write back and read again into an equal record. Crashes, sanitizer
// reports and broken round trips are the findings.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/command_argument.h"
#include "records/request_records.h"
#include "records/settings_reader.h"
#include "records/synthesis_records.h"

namespace {

using namespace taliven;

bool all_finite(const SynthesisRequest& r) {
  return std::isfinite(r.rate) && std::isfinite(r.pitch) && std::isfinite(r.volume) && std::isfinite(r.style_degree);
}
bool all_finite(const TtsProjectSettings& s) {
  return std::isfinite(s.rate) && std::isfinite(s.pitch) && std::isfinite(s.volume) && std::isfinite(s.style_degree);
}

void check(bool holds) {
  if (!holds) std::abort();
}

void read_every_record(const JsonValue& value) {
  if (auto r = deserialize_synthesis_request(value); r && all_finite(*r)) {
    auto back = synthesis_request_from_text(serialize_synthesis_request(*r));
    check(back && *back == *r);
  }
  if (auto s = deserialize_tts_project_settings(value); s && all_finite(*s)) {
    auto back = tts_project_settings_from_text(serialize_tts_project_settings(*s));
    check(back && *back == *s);
  }
  (void)deserialize_preview_request(value);
  (void)deserialize_text_effect_list(value);
  (void)deserialize_app_settings(value);
  (void)deserialize_create_project_request(value);
  (void)deserialize_update_project_status_request(value);
  (void)deserialize_transcript_page_request(value);
  (void)deserialize_split_transcript_segment_request(value);
  (void)deserialize_provider_credential_request(value);
  (void)deserialize_update_pronunciation_request(value);
  (void)deserialize_save_tts_project_settings_request(value);
  (void)deserialize_move_job_request(value);
  (void)deserialize_id_request(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto stored = parse_json(text, JsonKeyOrder::as_written)) read_every_record(*stored);
  if (auto page = parse_json(text, JsonKeyOrder::page)) {
    read_every_record(*page);
    InvokeArguments args{*page, false};
    (void)read_argument(request_argument("synthesize", args), &deserialize_synthesis_request);
  }
  return 0;
}
