// The credential vault on the desktop's Secret Service, through libsecret. One item per entry, found by the
// attributes "service", "user" and "target" of its name; the password is the item's secret. When no Secret
// Service answers, no entry can be opened and every use reports the vault unavailable: there is no fallback
// store, in clear text or otherwise.
//
//   std::shared_ptr<CredentialVault> vault = make_libsecret_vault();
//   auto entry = vault->open_entry(vault_entry_name(reference));   // null: no Secret Service
#pragma once

#include <memory>

#include "infrastructure/provider/credential_vault.h"

namespace taliven {

std::shared_ptr<CredentialVault> make_libsecret_vault();

}  // namespace taliven
