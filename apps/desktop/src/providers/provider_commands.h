// The provider commands of the page: connect_provider proves the user's credentials with one test request,
// keeps the secret in the vault and the connection in the database; test_provider repeats the test with the
// stored connection; disconnect_provider removes the secret and disables the connection.
//
//   {"connect_provider", A, connect_provider_command}     // in the command table
//   auto ok = build_provider_probe_request(state, profile, material);   // the one test request
#pragma once

#include "application/app_error.h"
#include "application/app_state.h"
#include "infrastructure/provider/credential_vault.h"
#include "infrastructure/provider/http_client.h"
#include "platform/shell/shell.h"
#include "records/records.h"
#include "records/request_records.h"

namespace taliven {

// Builds, sends and judges the test request of one provider (the voice list, or OpenAI's model list).
Status build_provider_probe_request(const AppState& state, const ProviderProfile& profile,
                                    const SecretMaterial& material);
// Authorization and, when stored, OpenAI-Project and OpenAI-Organization, added to an OpenAI request.
void openai_request_headers(HttpRequest& request, const ProviderProfile& profile, const SecretMaterial& material);

Result<ProviderProfile> connect_provider(AppState& state, const ProviderCredentialRequest& request);
Result<ProviderProfile> test_provider(AppState& state, const std::string& provider_id);
Status disconnect_provider(AppState& state, const std::string& provider_id);

void connect_provider_command(Invoke invoke);
void test_provider_command(Invoke invoke);
void disconnect_provider_command(Invoke invoke);

}  // namespace taliven
