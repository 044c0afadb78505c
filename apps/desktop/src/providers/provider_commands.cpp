// The three provider commands and the connection test they share. The rules they check are provider_rules.cpp's,
// the URLs provider_endpoints.cpp's; the vault and the HTTPS exchange live in infrastructure/provider/.
#include "providers/provider_commands.h"

#include "application/base64.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/polly_signing.h"
#include "infrastructure/provider/provider_http.h"
#include "ipc/dispatcher.h"
#include "providers/provider_endpoints.h"
#include "providers/provider_rules.h"
#include "records/answer_records.h"
#include "records/command_argument.h"

namespace taliven {

namespace {

// The connect request's checks, in their order; the first refusal answers.
Status validate_connect_request(const ProviderCredentialRequest& r) {
  // The provider id comes first because the branches below choose their checks by it.
  if (auto ok = validate_provider_id(r.provider); !ok) return ok;
  if (!r.acknowledged) return fail(validation_error("acknowledged"));
  if (auto ok = validate_secret_text(r.credential, "credential"); !ok) return ok;
  if (r.provider == "amazon") {
    if (!r.secret) return fail(validation_error("secret"));
    if (auto ok = validate_secret_text(*r.secret, "secret"); !ok) return ok;
  }
  if (r.session_token) {
    if (auto ok = validate_secret_text(*r.session_token, "session_token"); !ok) return ok;
  }
  if (r.provider == "azure") {
    if (auto ok = validate_region(r.region); !ok) return ok;
    // For Azure a missing or blank endpoint passes, since the region is already required; anything
    // else must be a valid URL. IBM has no such fallback, so its endpoint is mandatory.
    if (r.endpoint && !is_blank_text(*r.endpoint)) {
      if (auto url = validate_azure_endpoint(*r.endpoint); !url) return fail(url.error());
    }
  } else if (r.provider == "amazon") {
    if (auto ok = validate_region(r.region); !ok) return ok;
  } else if (r.provider == "ibm") {
    if (!r.endpoint) return fail(validation_error("endpoint"));
    if (auto url = validate_ibm_endpoint(*r.endpoint); !url) return fail(url.error());
  }
  // Both values are checked for form before the provider is considered: a malformed project sent
  // with "azure" is reported as "routing_project", a well-formed one as "provider_routing".
  if (auto ok = validate_routing_value(r.routing_project, "routing_project"); !ok) return ok;
  if (auto ok = validate_routing_value(r.routing_organization, "routing_organization"); !ok) return ok;
  if (r.provider != "openai" && (r.routing_project || r.routing_organization)) {
    return fail(validation_error("provider_routing"));
  }
  return {};
}

}  // namespace

// Appends to the headers already present. The project and organization headers are left out
// entirely when the profile has none, rather than sent empty.
void openai_request_headers(HttpRequest& request, const ProviderProfile& profile, const SecretMaterial& material) {
  request.headers.emplace_back("Authorization", "Bearer " + material.credential);
  if (profile.routing_project) request.headers.emplace_back("OpenAI-Project", *profile.routing_project);
  if (profile.routing_organization) request.headers.emplace_back("OpenAI-Organization", *profile.routing_organization);
}

// Despite its name this also sends the request and judges the reply, so success means the provider
// answered the credential acceptably. It stores nothing, which lets connect_provider run it on a
// profile that is not saved yet.
Status build_provider_probe_request(const AppState& state, const ProviderProfile& profile,
                                    const SecretMaterial& material) {
  const std::string& id = profile.provider;
  if (auto ok = validate_provider_credential(id, material); !ok) return ok;
  auto client = build_provider_http_client(provider_transport(state));
  if (!client) return fail(client.error());
  auto endpoints = resolve_provider_endpoint({id, profile.region, profile.endpoint});
  if (!endpoints) return fail(endpoints.error());
  // A test cannot be cancelled: it ends with the answer, a failure or the client's time-out.
  HttpCancelFlag flag = http_unset_flag();
  HttpRequest request{"GET", endpoints->probe.text(), {}, ""};
  if (id == "azure") {
    request.headers.emplace_back("Ocp-Apim-Subscription-Key", material.credential);
  } else if (id == "google") {
    request.headers.emplace_back("x-goog-api-key", material.credential);
  } else if (id == "ibm") {
    // IBM takes HTTP Basic with the fixed user name "apikey": a key k1 is sent as the base64 of
    // "apikey:k1".
    request.headers.emplace_back("Authorization", "Basic " + base64_encode("apikey:" + material.credential));
  } else if (id == "openai") {
    openai_request_headers(request, profile, material);
  } else if (id == "amazon") {
    // The signature dereferences the region, so it is checked here as well: test_provider arrives
    // with a stored profile that has not passed validate_connect_request in this call.
    if (auto ok = validate_region(profile.region); !ok) return ok;
    auto signed_request =
        sign_polly_request("GET", endpoints->probe, "", material, *profile.region, provider_signing_time(state));
    if (!signed_request) return fail(signed_request.error());
    // The signer returns a complete request that replaces the one built above, so a header added
    // before this point would be lost for Amazon.
    request = std::move(*signed_request);
  } else {
    // Without this branch a provider that has no case here would be probed with no credential at
    // all.
    return fail(validation_error("provider"));
  }
  auto reply = send_provider_request(*client, request, flag);
  if (!reply) return fail(reply.error());
  // A success's body is never read: dropping the reply closes its connection. A 400's is, to tell a refused key.
  return check_provider_reply(*reply, flag);
}

// Tests the credential, stores it in the vault, then points the profile at the new entry, and only
// then removes the old one. A failure at any step returns before the earlier entry is touched.
Result<ProviderProfile> connect_provider(AppState& state, const ProviderCredentialRequest& r) {
  if (auto ok = validate_connect_request(r); !ok) return fail(ok.error());
  // Checked before the probe, so no request goes out for a connection that could not be saved.
  if (state.database == nullptr) return fail(database_error());

  // This profile exists only in memory for the probe; the caller receives the one
  // save_provider_profile returns.
  ProviderProfile pending;
  pending.id = pending.provider = r.provider;
  pending.label = provider_label(r.provider);
  pending.region = r.region;
  pending.endpoint = r.endpoint;
  pending.routing_project = r.routing_project;
  pending.routing_organization = r.routing_organization;
  pending.connected = pending.acknowledged = true;
  pending.credential_hint = kCredentialHint;
  SecretMaterial material{r.credential, r.secret, r.session_token};

  if (auto ok = build_provider_probe_request(state, pending, material); !ok) return fail(ok.error());
  // Must be read before the save below, which records the new reference in the profile; afterwards
  // the old entry could no longer be found.
  auto earlier = get_credential_reference(*state.database, r.provider);
  if (!earlier) return fail(earlier.error());
  auto reference = store_provider_secret(state, r.provider, material);
  if (!reference) return fail(reference.error());
  auto saved = save_provider_profile(*state.database, r.provider,
                                     {r.region, r.endpoint, r.routing_project, r.routing_organization, *reference});
  if (!saved) {
    // The new entry is referenced by nothing: take it back; the earlier connection stays as it was.
    (void)delete_provider_credential(state, r.provider, *reference);
    return fail(saved.error());
  }
  // The outer result holds an optional, empty on a first connection. The deletion's outcome is
  // ignored because the new connection is already saved and does not depend on it.
  if (*earlier) (void)delete_provider_credential(state, r.provider, **earlier);
  return saved;
}

// Repeats the connection probe with the stored secret. The time of the test is recorded only after
// it succeeds, so a failed test leaves last_tested_at as it was.
Result<ProviderProfile> test_provider(AppState& state, const std::string& provider_id) {
  auto secret = read_provider_secret(state, provider_id);
  if (!secret) return fail(secret.error());
  if (auto ok = resolve_provider_profile(secret->profile); !ok) return fail(ok.error());
  if (auto ok = build_provider_probe_request(state, secret->profile, secret->material); !ok) return fail(ok.error());
  {
    // The lock is taken after the network exchange, so a slow provider does not hold up other
    // database work, and the braces release it before get_provider_profile uses the same database.
    auto lock = lock_database(*state.database);
    if (!lock) return fail(lock.error());
    const std::int64_t now = now_ms();
    auto changed = execute_one_row(
        **lock, "UPDATE engine_profiles SET last_tested_at = ?1, updated_at = ?1 WHERE id = ?2 AND enabled = 1",
        {now, provider_id}, "provider");
    // No row when a disconnect finished while the test was in flight: nothing to record.
    if (!changed) return fail(changed.error());
  }
  return get_provider_profile(*state.database, provider_id);
}

// Removes the secret, then the profile's link to it, then the cached voices. These are separate
// steps, not one transaction: when a later one fails, the earlier ones stay done.
Status disconnect_provider(AppState& state, const std::string& provider_id) {
  if (state.database == nullptr) return fail(database_error());
  auto reference = get_credential_reference(*state.database, provider_id);
  if (!reference) return fail(reference.error());
  if (*reference) {
    // Stopping here keeps the reference in the profile, so another disconnect can still find the
    // vault entry. Clearing the row first would lose the only pointer to it.
    if (auto ok = delete_provider_credential(state, provider_id, **reference); !ok) return ok;
  }
  {
    auto lock = lock_database(*state.database);
    if (!lock) return fail(lock.error());
    // The row is disabled rather than deleted, and region, endpoint and routing are not touched.
    // The number of changed rows is not examined, unlike in test_provider.
    auto changed = (**lock).execute(
        "UPDATE engine_profiles SET enabled = 0, credential_reference = NULL, acknowledged_at = NULL, "
        "updated_at = ?1 WHERE id = ?2",
        {now_ms(), provider_id});
    if (!changed) return fail(changed.error());
  }
  auto lock = lock_database(*state.database);
  if (!lock) return fail(lock.error());
  auto dropped = (**lock).execute("DELETE FROM provider_voice_cache WHERE provider_id = ?1", {provider_id});
  if (!dropped) return fail(dropped.error());
  return {};
}

void connect_provider_command(Invoke invoke) {
  // The probe waits on the network, so the work runs in a spawned task. The invoke is moved into
  // it, and from then on only the task can answer.
  spawn_command_task(std::move(invoke), [](Invoke task) {
    auto request = read_argument(request_argument("connect_provider", task.arguments),
                                 &deserialize_provider_credential_request);
    if (!request) return answer_error_string(task, request.error());
    auto state = app_state_arg("connect_provider", task);
    if (!state) return answer_error_string(task, state.error());
    answer_result(task, connect_provider(**state, *request));
  });
}

void test_provider_command(Invoke invoke) {
  spawn_command_task(std::move(invoke), [](Invoke task) {
    // The argument is parsed before the state is fetched, so a malformed request is refused
    // without needing the state.
    auto request = parse_provider_request(request_argument("test_provider", task.arguments));
    if (!request) return answer_error_string(task, request.error());
    auto state = app_state_arg("test_provider", task);
    if (!state) return answer_error_string(task, state.error());
    answer_result(task, test_provider(**state, request->provider));
  });
}

// Runs directly on the calling thread, with no spawned task, since it sends no provider request.
// Argument and state errors are answered as strings, a failed disconnect as an app error, and
// success as null.
void disconnect_provider_command(Invoke invoke) {
  auto request = parse_provider_request(request_argument("disconnect_provider", invoke.arguments));
  if (!request) return answer_error_string(invoke, request.error());
  auto state = app_state_arg("disconnect_provider", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  if (auto ok = disconnect_provider(**state, request->provider); !ok) return answer_app_error(invoke, ok.error());
  answer_null(invoke);
}

}  // namespace taliven
