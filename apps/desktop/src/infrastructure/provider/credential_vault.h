// The credential vault: provider secrets live only in the system's secret store, one entry per connected
// provider; the database keeps the entry's reference ("provider:<id>:<uuid>") and nothing else.
//
//   auto entry = open_vault_entry(*state.credential_vault, reference);   // "credential_vault_unavailable"
//   auto secret = read_provider_secret(state, "azure");                   // the profile and its SecretMaterial
//   if (!secret) return fail(secret.error());                             // provider_not_connected, credential_*
//
// The store itself sits behind CredentialVault: the desktop's Secret Service in platform/credential_vault/,
// an in-memory stand-in for tests in tests/support/infrastructure/provider/. There is no clear-text store of any
// kind.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/app_error.h"
#include "records/records.h"

namespace taliven {

struct AppState;

// ---- codes ----

inline constexpr const char* kCodeCredentialVaultUnavailable = "credential_vault_unavailable";
inline constexpr const char* kCodeCredentialUnavailable = "credential_unavailable";
inline constexpr const char* kCodeCredentialDecodeFailed = "credential_decode_failed";
inline constexpr const char* kCodeProviderNotConnected = "provider_not_connected";
inline constexpr const char* kMessageCredentialVault = "error.credentialVault";
inline constexpr const char* kMessageProviderNotConnected = "error.providerNotConnected";

// A vault error: no details, no remediation.
AppError credential_vault_error(const char* code, bool retryable);
// "provider_not_connected" (not retryable).
AppError provider_not_connected_error();

// ---- entries ----

// The service name of every entry the application keeps.
inline constexpr const char* kVaultServiceName = "com.brimcote.taliven";

// What names one entry in the store: the service, the user (the credential reference) and the target, which
// is the user, "." and the service.
struct VaultEntryName {
  std::string service;
  std::string user;
  std::string target;
};
VaultEntryName vault_entry_name(std::string_view reference);

// Why a store operation did not do its work: the store cannot be reached, there is no such entry, or any
// other refusal. The store's own cause is never kept.
enum class VaultFault { unavailable, missing, failed };

// One prepared entry. Blocking calls into the store.
class VaultEntry {
 public:
  virtual ~VaultEntry() = default;
  virtual std::expected<std::string, VaultFault> read_password() = 0;
  // Creates the entry or replaces its password.
  virtual std::expected<void, VaultFault> write_password(std::string_view password) = 0;
  // missing when there was no entry to delete.
  virtual std::expected<void, VaultFault> delete_password() = 0;
};

// The system's secret store.
class CredentialVault {
 public:
  virtual ~CredentialVault() = default;
  // The handle of one entry, without touching its password; null when the store cannot be reached.
  virtual std::unique_ptr<VaultEntry> open_entry(const VaultEntryName& name) = 0;
};

// ---- checks ----

// One of the five provider ids, else field "provider".
Status validate_vault_provider(std::string_view provider_id);
// "provider:" + id + ":" + a UUID in any of its standard text forms; else field "credential_reference".
Status validate_credential_reference(std::string_view provider_id, std::string_view reference);
// The entry of a reference; "credential_vault_unavailable" when the store cannot prepare it.
Result<std::unique_ptr<VaultEntry>> open_vault_entry(CredentialVault& vault, std::string_view reference);

// ---- the stored secret ----

// A provider's secret as the entry keeps it.
struct SecretMaterial {
  std::string credential;                   // the API key; for "amazon" the access key id
  std::optional<std::string> secret;        // for "amazon" the secret access key
  std::optional<std::string> session_token;  // a temporary-credential token
};

// {"credential":..,"secret":..,"sessionToken":..}, compact, absent values as null.
std::string write_secret_material(const SecretMaterial& material);
// The stored text back; none when it is not such an object (a repeated key included).
std::optional<SecretMaterial> read_secret_material(std::string_view text);

// ---- storing a provider's secret ----

inline constexpr const char* kCodeCredentialEncodeFailed = "credential_encode_failed";
inline constexpr const char* kCodeCredentialStoreFailed = "credential_store_failed";
// The most a stored password may take once encoded as UTF-16, the binding limit of the system stores the
// application is specified for; kept on every platform so a secret stores everywhere or nowhere.
inline constexpr std::size_t kMaxVaultPasswordUtf16Bytes = 2560;

// Writes the material under a new reference "provider:<id>:<new lower-case uuid>" and answers the reference.
Result<std::string> store_provider_secret(AppState& state, std::string_view provider_id, const SecretMaterial& material);

// ---- reading a provider's secret ----

struct ProviderSecret {
  ProviderProfile profile;  // connected
  SecretMaterial material;  // not yet checked; callers validate it before use
};

// The stored profile of a connected provider with the secret of its vault entry.
Result<ProviderSecret> read_provider_secret(AppState& state, const std::string& provider_id);

}  // namespace taliven

namespace taliven {

// ---- removing a provider's secret ----

inline constexpr const char* kCodeCredentialDeleteFailed = "credential_delete_failed";

// Deletes the vault entry of a provider's reference; an entry already gone counts as deleted.
Status delete_provider_credential(AppState& state, std::string_view provider_id, std::string_view reference);

}  // namespace taliven
