// The update service's stand-in for the tests: a throw-away CA with a certificate for the service host, good
// answers to patch, and a short form of a status to compare; the same in-process and for the program in serve
// mode.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "application/temp_folder.h"
#include "infrastructure/provider/https_fake.h"
#include "infrastructure/update/update_status.h"

namespace taliven::testing {

inline const TestCa& update_ca() {
  static TempFolder folder;
  static const TestCa ca = TestCa::make(folder.path(), {kUpdateServiceHost});
  return ca;
}

inline constexpr std::int64_t kSecond = 1000000000;
// 2023-11-14T22:13:20Z in ns.
inline constexpr std::int64_t kUpdateStart = 1700000000 * kSecond;

// A good answer of the service; patch changes or removes (null) keys.
inline std::string update_answer(const nlohmann::json& patch = nlohmann::json::object()) {
  nlohmann::json body = {{"ok", true}, {"available", false}, {"currentVersion", "1.0.0"},
                         {"downloadUrl", "https://updates.taliven.app/download"}, {"message", ""}};
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it->is_null()) body.erase(it.key());
    else body[it.key()] = *it;
  }
  return body.dump();
}

inline FakeReply ok_reply(std::string body) { return FakeReply{.body = std::move(body)}; }

inline FakeReply redirect(const std::string& location) {
  return FakeReply{.status = 302, .reason = "Found", .headers = {{"Location", location}}};
}

// "state errorCode latestVersion downloadPageUrl" of a status.
inline std::string brief(const nlohmann::json& s) {
  if (!s.is_object()) return "not a status: " + s.dump();
  auto text = [&](const char* key) { return s.at(key).is_null() ? std::string("-") : s.at(key).get<std::string>(); };
  return text("state") + " " + text("errorCode") + " " + text("latestVersion") + " " + text("downloadPageUrl");
}

// The cache file as a check would have left it, holding status (a JSON object).
inline void write_update_cache(const std::filesystem::path& data_root, const std::string& status) {
  write_text(update_status_cache_path(data_root),
             R"({"serviceApiUrl":"https://updates.taliven.app/api/update/check","status":)" + status + "}");
}

}  // namespace taliven::testing
