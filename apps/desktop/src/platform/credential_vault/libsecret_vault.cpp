// Secret Service items behind the credential vault interface. Only the Secret Service API of libsecret is
// used (never its simple password calls), so no other backend, such as a local file, can ever be chosen.
#include "platform/credential_vault/libsecret_vault.h"

#include <libsecret/secret.h>

namespace taliven {

namespace {

// The item schema: its name is stored with each item; the three attributes name the entry.
const SecretSchema kEntrySchema = {
    kVaultServiceName,
    SECRET_SCHEMA_NONE,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// The content type of every stored password.
constexpr const char* kPasswordContentType = "text/plain";

// Owns one GError; the message is never read, since the store's cause is not passed on.
struct ErrorSlot {
  GError* error = nullptr;
  ~ErrorSlot() {
    if (error != nullptr) g_error_free(error);
  }
  GError** out() { return &error; }
  bool set() const { return error != nullptr; }
};

struct HashTableRef {
  GHashTable* table;
  ~HashTableRef() { g_hash_table_unref(table); }
};

struct SecretValueRef {
  SecretValue* value;
  ~SecretValueRef() {
    if (value != nullptr) secret_value_unref(value);
  }
};

class LibsecretEntry : public VaultEntry {
 public:
  LibsecretEntry(SecretService* service, VaultEntryName name) : service_(service), name_(std::move(name)) {}
  ~LibsecretEntry() override { g_object_unref(service_); }
  LibsecretEntry(const LibsecretEntry&) = delete;
  LibsecretEntry& operator=(const LibsecretEntry&) = delete;

  std::expected<std::string, VaultFault> read_password() override {
    HashTableRef attributes{make_attributes()};
    ErrorSlot error;
    SecretValueRef value{secret_service_lookup_sync(service_, &kEntrySchema, attributes.table, nullptr, error.out())};
    if (error.set()) return std::unexpected(VaultFault::failed);
    if (value.value == nullptr) return std::unexpected(VaultFault::missing);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.value, &length);
    if (bytes == nullptr) return std::unexpected(VaultFault::failed);
    return std::string(bytes, length);
  }

  std::expected<void, VaultFault> write_password(std::string_view password) override {
    HashTableRef attributes{make_attributes()};
    SecretValueRef value{secret_value_new(password.data(), static_cast<gssize>(password.size()), kPasswordContentType)};
    ErrorSlot error;
    gboolean stored = secret_service_store_sync(service_, &kEntrySchema, attributes.table, SECRET_COLLECTION_DEFAULT,
                                                name_.target.c_str(), value.value, nullptr, error.out());
    if (!stored || error.set()) return std::unexpected(VaultFault::failed);
    return {};
  }

  std::expected<void, VaultFault> delete_password() override {
    HashTableRef attributes{make_attributes()};
    ErrorSlot error;
    gboolean removed = secret_service_clear_sync(service_, &kEntrySchema, attributes.table, nullptr, error.out());
    if (error.set()) return std::unexpected(VaultFault::failed);
    // No error and nothing removed: no item carried these attributes.
    if (!removed) return std::unexpected(VaultFault::missing);
    return {};
  }

 private:
  // The values point into name_, which outlives the table.
  GHashTable* make_attributes() const {
    GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char*>("service"), const_cast<char*>(name_.service.c_str()));
    g_hash_table_insert(table, const_cast<char*>("user"), const_cast<char*>(name_.user.c_str()));
    g_hash_table_insert(table, const_cast<char*>("target"), const_cast<char*>(name_.target.c_str()));
    return table;
  }

  SecretService* service_;  // one reference, released with the entry
  VaultEntryName name_;
};

class LibsecretVault : public CredentialVault {
 public:
  std::unique_ptr<VaultEntry> open_entry(const VaultEntryName& name) override {
    ErrorSlot error;
    // An open session is what carries secrets; without a bus or a service this fails and the entry is unavailable.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
    if (service == nullptr || error.set()) {
      if (service != nullptr) g_object_unref(service);
      return nullptr;
    }
    return std::make_unique<LibsecretEntry>(service, name);
  }
};

}  // namespace

std::shared_ptr<CredentialVault> make_libsecret_vault() { return std::make_shared<LibsecretVault>(); }

}  // namespace taliven
