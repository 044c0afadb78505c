// The --stt-catalogue option of the test harnesses (the serve harness and the window harness): the speech-model
// catalogue's settings as JSON, {"repositoryHost", "downloadDomain", "models": {"<model id>": {"url", "sha256",
// "byteSize"}}, "download": {"caFile", "connectTo": [...], "connectMs", "stallMs"}}; ids left out keep a size and
// digest no file has, a missing "download" the release transport.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/provider/http_client.h"
#include "infrastructure/whisper/model_download.h"
#include "infrastructure/whisper/whisper.h"
#include "lib/startup.h"

namespace taliven::harness {

// The catalogue and download transport of --stt-catalogue; false when the file cannot be read as one.
inline bool read_stt_catalogue(const char* path, taliven::PlatformLayers& layers) {
  std::ifstream in(path);
  auto json = nlohmann::json::parse(in, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return false;
  if (json.contains("download")) {
    const auto& d = json["download"];
    taliven::HttpTransport transport = taliven::model_download_transport();
    if (d.contains("caFile")) transport.ca_file = d["caFile"].get<std::string>();
    if (d.contains("connectTo")) transport.connect_to = d["connectTo"].get<std::vector<std::string>>();
    transport.connect_timeout = std::chrono::milliseconds(d.value("connectMs", 30'000));
    transport.stall_timeout = std::chrono::milliseconds(d.value("stallMs", 60'000));
    layers.stt_download_transport = std::make_shared<const taliven::HttpTransport>(std::move(transport));
  }
  const auto release = taliven::release_stt_catalogue();
  std::vector<taliven::SttModelSettings> settings;
  for (const auto& model : release.models) {
    taliven::SttModelSettings s{"https://unset.invalid/" + model.file_name, std::string(64, '0'), 1};
    if (json.contains("models") && json["models"].contains(model.id)) {
      const auto& m = json["models"][model.id];
      s.download_url = m.value("url", s.download_url);
      s.sha256 = m.value("sha256", s.sha256);
      s.byte_size = m.value("byteSize", s.byte_size);
    }
    settings.push_back(std::move(s));
  }
  layers.stt_catalogue = std::make_shared<const taliven::SttCatalogue>(taliven::make_stt_catalogue(
      settings, json.value("repositoryHost", release.repository_host), json.value("downloadDomain", release.download_domain)));
  return true;
}

}  // namespace taliven::harness
