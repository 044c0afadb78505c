// The page's start-up snapshot and the provider list it shows, with each connection checked against the
// credential vault.
//
//   {"bootstrap_app", S, bootstrap_app_command},             // entry of the command table
//   auto providers = load_provider_status(state);            // the five, unreadable secrets shown disconnected
#pragma once

#include <vector>

#include "application/app_error.h"
#include "application/app_state.h"
#include "platform/shell/shell.h"
#include "records/records.h"

namespace taliven {

void bootstrap_app_command(Invoke invoke);

// The five provider profiles in list order; a profile marked connected whose secret cannot be read from the
// vault at this moment is reported with connected false and no credential hint (the stored row is untouched).
Result<std::vector<ProviderProfile>> load_provider_status(AppState& state);

}  // namespace taliven
