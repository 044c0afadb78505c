// Credential references, the stored secret's JSON form and the reading of a connected provider's secret.
// The stores themselves (Secret Service, in-memory stand-in) implement CredentialVault elsewhere.
#include "infrastructure/provider/credential_vault.h"

#include "application/app_state.h"
#include "application/ids.h"
#include "application/json_writer.h"
#include "infrastructure/database/database.h"
#include "records/json_reader.h"
#include "records/record_reader.h"

namespace taliven {

namespace {

// Provider secrets travel between a JSON text and a vault entry, and a reference of provider id
// plus UUID names that entry. Storing encodes the secret, checks its size, makes a fresh reference
// and writes the entry. Reading goes the other way, from the database's profile and reference
// through the vault to the decoded secret. Reading and deleting validate the reference before the
// vault is opened, and a failure at any step ends the operation with an error.
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool all_hex(std::string_view text) {
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

// 8-4-4-4-12 hex digits with hyphens.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

// The standard text forms of a UUID: simple, hyphenated, braced and URN; hex digits in either case.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  // Two braces around the 36-character hyphenated form make 38, and substr(1, 36) strips them.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  if (text.starts_with(kUrnPrefix)) return is_hyphenated_uuid(text.substr(kUrnPrefix.size()));
  return is_hyphenated_uuid(text);
}

// The order matters: read_secret_material switches on the position in this table, so moving a row
// means changing its cases too. The names must also match the keys that write_secret_material
// emits.
constexpr RecordField kSecretMaterialFields[] = {
    {"credential", FieldNeed::required},
    {"secret", FieldNeed::optional_end},
    {"sessionToken", FieldNeed::optional_end},
};
constexpr RecordShape kSecretMaterialShape{"SecretMaterial", kSecretMaterialFields};

// Bytes of the text once encoded as UTF-16: two per code point below U+10000, four above.
std::size_t utf16_byte_length(std::string_view utf8) {
  std::size_t bytes = 0;
  for (char c : utf8) {
    auto b = static_cast<unsigned char>(c);
    if ((b & 0xc0) == 0x80) continue;  // continuation bytes add nothing
    // The lead byte alone decides the size. A two-byte "é" (c3 a9) counts 2 at c3 and nothing at
    // a9, while a four-byte sequence starts at f0 or above and counts 4 for its surrogate pair.
    bytes += b >= 0xf0 ? 4 : 2;
  }
  return bytes;
}

}  // namespace

AppError credential_vault_error(const char* code, bool retryable) {
  return AppError{code, kMessageCredentialVault, retryable, std::nullopt, nullptr};
}

AppError provider_not_connected_error() {
  return AppError{kCodeProviderNotConnected, kMessageProviderNotConnected, false, std::nullopt, nullptr};
}

VaultEntryName vault_entry_name(std::string_view reference) {
  std::string user(reference);
  // The target must be built before user is moved from in the return statement.
  std::string target = user + "." + kVaultServiceName;
  return VaultEntryName{kVaultServiceName, std::move(user), std::move(target)};
}

Status validate_vault_provider(std::string_view provider_id) {
  if (provider_label(provider_id) == nullptr) return fail(validation_error("provider"));
  return {};
}

Status validate_credential_reference(std::string_view provider_id, std::string_view reference) {
  // The provider is checked first, so an unknown id is reported as "provider" and not as a bad
  // reference.
  if (auto ok = validate_vault_provider(provider_id); !ok) return ok;
  std::string prefix = "provider:" + std::string(provider_id) + ":";
  // The id is part of the prefix, so a reference made for one provider is refused for another.
  if (!reference.starts_with(prefix)) return fail(validation_error("credential_reference"));
  if (!is_uuid_text(reference.substr(prefix.size()))) return fail(validation_error("credential_reference"));
  return {};
}

Result<std::unique_ptr<VaultEntry>> open_vault_entry(CredentialVault& vault, std::string_view reference) {
  std::unique_ptr<VaultEntry> entry = vault.open_entry(vault_entry_name(reference));
  // The interface signals an unreachable store with a null pointer; turning it into an error here
  // lets callers use a returned entry without a null test.
  if (entry == nullptr) return fail(credential_vault_error(kCodeCredentialVaultUnavailable, true));
  return entry;
}

std::string write_secret_material(const SecretMaterial& material) {
  JsonWriter w;
  w.begin_object();
  w.key("credential").string(material.credential);
  w.key("secret").optional_string(material.secret);
  w.key("sessionToken").optional_string(material.session_token);
  w.end_object();
  return w.take();
}

std::optional<SecretMaterial> read_secret_material(std::string_view text) {
  // Text order keeps a repeated key visible, so the record reader can refuse it.
  auto parsed = parse_json(text, JsonKeyOrder::as_written);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  SecretMaterial material;
  // The callback gets a field's index in kSecretMaterialFields and fills the matching member. If
  // any field is refused, the partly filled material is dropped and the caller gets nullopt.
  auto read = read_record(*parsed, kSecretMaterialShape, [&](std::size_t field, const JsonValue& v) -> ReadStatus {
    switch (field) {
      case 0: return assign(material.credential, read_text_value(v));
      case 1: return assign(material.secret, read_optional_text_value(v));
      default: return assign(material.session_token, read_optional_text_value(v));
    }
  });
  if (!read) return std::nullopt;
  return material;
}

Result<std::string> store_provider_secret(AppState& state, std::string_view provider_id, const SecretMaterial& material) {
  if (auto ok = validate_vault_provider(provider_id); !ok) return fail(ok.error());
  std::string password = write_secret_material(material);
  // The limit applies to the whole JSON text, including keys, quotes and nulls, so the secret
  // itself has less room. 2560 bytes hold 1280 characters below U+10000. Checking before the entry
  // is opened means an oversized secret leaves nothing in the vault.
  if (utf16_byte_length(password) > kMaxVaultPasswordUtf16Bytes) {
    return fail(credential_vault_error(kCodeCredentialStoreFailed, true));
  }
  // Each call makes a new reference, so an earlier entry of the same provider is neither replaced
  // nor deleted here. The reference is not saved in the database either; the caller needs the
  // returned value to find the entry again.
  std::string reference = "provider:" + std::string(provider_id) + ":" + new_uuid_v4();
  if (state.credential_vault == nullptr) return fail(credential_vault_error(kCodeCredentialVaultUnavailable, true));
  auto entry = open_vault_entry(*state.credential_vault, reference);
  if (!entry) return fail(entry.error());
  if (!(*entry)->write_password(password)) return fail(credential_vault_error(kCodeCredentialStoreFailed, true));
  return reference;
}

Result<ProviderSecret> read_provider_secret(AppState& state, const std::string& provider_id) {
  if (state.database == nullptr) return fail(database_error());
  auto profile = get_provider_profile(*state.database, provider_id);
  if (!profile) return fail(profile.error());
  auto reference = get_credential_reference(*state.database, provider_id);
  if (!reference) return fail(reference.error());
  // The lookup can succeed and still hold no reference, which means the provider is not connected
  // and is kept apart from a database error.
  if (!reference->has_value()) return fail(provider_not_connected_error());
  if (auto ok = validate_credential_reference(provider_id, **reference); !ok) return fail(ok.error());

  if (state.credential_vault == nullptr) return fail(credential_vault_error(kCodeCredentialVaultUnavailable, true));
  auto entry = open_vault_entry(*state.credential_vault, **reference);
  if (!entry) return fail(entry.error());
  auto password = (*entry)->read_password();
  // Every vault fault, a missing entry included, ends in the same retryable code.
  if (!password) return fail(credential_vault_error(kCodeCredentialUnavailable, true));
  auto material = read_secret_material(*password);
  // Marked not retryable, unlike the failed read above: the text was fetched but does not decode.
  if (!material) return fail(credential_vault_error(kCodeCredentialDecodeFailed, false));

  ProviderSecret out{std::move(*profile), std::move(*material)};
  // Set only after the secret was read and decoded, whatever the stored profile said.
  out.profile.connected = true;
  return out;
}

}  // namespace taliven

namespace taliven {

Status delete_provider_credential(AppState& state, std::string_view provider_id, std::string_view reference) {
  if (auto ok = validate_credential_reference(provider_id, reference); !ok) return fail(ok.error());
  if (state.credential_vault == nullptr) return fail(credential_vault_error(kCodeCredentialVaultUnavailable, true));
  auto entry = open_vault_entry(*state.credential_vault, reference);
  if (!entry) return fail(entry.error());
  auto deleted = (*entry)->delete_password();
  // Treating a missing entry as success makes the deletion repeatable: a second call with the same
  // reference does not fail because the first one worked. The reference held in the database is
  // not touched here.
  if (!deleted && deleted.error() != VaultFault::missing) {
    return fail(credential_vault_error(kCodeCredentialDeleteFailed, true));
  }
  return {};
}

}  // namespace taliven
