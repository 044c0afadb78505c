// The providers' public hosts and the request URLs formed from a connection's settings. Sending the requests is
// infrastructure/provider/provider_http.cpp's work.
#include "providers/provider_endpoints.h"

#include "providers/provider_rules.h"

namespace taliven {

namespace {

// Both paths are relative, without a leading slash, so that join_provider_path can place them
// under a base path as well as under the root.
struct Paths {
  const char* list;
  const char* synthesis;
};

// The list URL does double duty: it is always the connection test, and with has_voices it is also
// the voice list. The first path that fails to join ends the call with its error.
Result<ProviderEndpoints> endpoints_under(const HttpsUrl& base, Paths paths, bool keep_base_path, bool has_voices) {
  auto list = join_provider_path(base, paths.list, keep_base_path);
  if (!list) return fail(list.error());
  auto synthesis = join_provider_path(base, paths.synthesis, keep_base_path);
  if (!synthesis) return fail(synthesis.error());
  // The list URL is copied here, not moved, because the next line may still need it for voices.
  ProviderEndpoints out{std::move(*synthesis), *list, std::nullopt};
  if (has_voices) out.voices = std::move(*list);
  return out;
}

// "https://" + host + "/", refused with field as given when it does not parse.
Result<HttpsUrl> base_of_host(const std::string& host, const char* field) {
  auto url = parse_https_url("https://" + host + "/");
  if (!url) return fail(validation_error(field));
  return std::move(*url);
}

}  // namespace

const ProviderHostSettings& provider_host_settings() {
  // Built on the first call and shared from then on, so callers may hold the reference instead of
  // copying the strings.
  static const ProviderHostSettings settings;
  return settings;
}

Result<HttpsUrl> join_provider_path(const HttpsUrl& base, std::string_view relative, bool keep_base_path) {
  HttpsUrl copy = base;
  // Replacing the path first means nothing the base carried can end up in front of the fixed path;
  // only a caller that passes keep_base_path gets its own path back.
  if (!keep_base_path) copy.path.assign(1, '/');
  copy.query.reset();
  copy.fragment.reset();
  auto joined = resolve_https_path(copy, relative);
  if (!joined) return fail(validation_error("endpoint"));
  return std::move(*joined);
}

Result<ProviderEndpoints> resolve_provider_endpoint(const ProviderConnectionSettings& settings) {
  const auto& hosts = provider_host_settings();
  const std::string& id = settings.provider;
  if (id == "azure") {
    // A filled endpoint wins over the region, which is then not looked at here; a blank one falls
    // through to the region branch.
    if (settings.endpoint && !is_blank_text(*settings.endpoint)) {
      auto base = validate_azure_endpoint(*settings.endpoint);
      if (!base) return fail(base.error());
      if (base->host.empty()) return fail(validation_error("endpoint"));
      // The two Azure domains take different paths: a host such as
      // myres.cognitiveservices.azure.com needs the "tts/" prefix, while
      // eastus.tts.speech.microsoft.com falls through to the paths without it.
      if (base->host.ends_with(hosts.azure_resource_suffix)) {
        return endpoints_under(*base, {"tts/cognitiveservices/voices/list", "tts/cognitiveservices/v1"}, false, true);
      }
      return endpoints_under(*base, {"cognitiveservices/voices/list", "cognitiveservices/v1"}, false, true);
    }
    // Has to come before the region is dereferenced, since it refuses an absent one. Its character
    // set also has no dot, slash or "@", so the region stays a single label of the host name.
    if (auto ok = validate_region(settings.region); !ok) return fail(ok.error());
    auto base = base_of_host(*settings.region + hosts.azure_regional_domain, "region");
    if (!base) return fail(base.error());
    return endpoints_under(*base, {"cognitiveservices/voices/list", "cognitiveservices/v1"}, false, true);
  }
  if (id == "amazon") {
    if (auto ok = validate_region(settings.region); !ok) return fail(ok.error());
    auto base = base_of_host(hosts.polly_host_prefix + *settings.region + hosts.polly_host_suffix, "region");
    if (!base) return fail(base.error());
    return endpoints_under(*base, {"v1/voices", "v1/speech"}, false, true);
  }
  if (id == "openai") {
    auto base = base_of_host(hosts.openai_host, "endpoint");
    if (!base) return fail(base.error());
    // The model list only proves the key; has_voices is false, so voices stays empty.
    return endpoints_under(*base, {"v1/models", "v1/audio/speech"}, false, false);
  }
  if (id == "google") {
    auto base = base_of_host(hosts.google_host, "endpoint");
    if (!base) return fail(base.error());
    return endpoints_under(*base, {"v1/voices", "v1/text:synthesize"}, false, true);
  }
  if (id == "ibm") {
    if (!settings.endpoint) return fail(validation_error("endpoint"));
    auto base = validate_ibm_endpoint(*settings.endpoint);
    if (!base) return fail(base.error());
    // The one provider that keeps its base path: /instances/abc/ becomes
    // /instances/abc/v1/synthesize.
    return endpoints_under(*base, {"v1/voices", "v1/synthesize"}, true, true);
  }
  return fail(validation_error("provider"));
}

}  // namespace taliven
