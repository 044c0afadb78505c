// The in-memory stand-in of the credential vault, with switchable failures.
#include "support/infrastructure/provider/credential_vault_memory.h"

namespace taliven {

namespace {

class MemoryEntry : public VaultEntry {
 public:
  MemoryEntry(std::shared_ptr<MemoryCredentialVault::Store> store, std::string target)
      : store_(std::move(store)), target_(std::move(target)) {}

  std::expected<std::string, VaultFault> read_password() override {
    std::lock_guard lock(store_->mutex);
    if (store_->faults.read_fails) return std::unexpected(VaultFault::failed);
    auto it = store_->passwords.find(target_);
    if (it == store_->passwords.end()) return std::unexpected(VaultFault::missing);
    return it->second;
  }

  std::expected<void, VaultFault> write_password(std::string_view password) override {
    std::lock_guard lock(store_->mutex);
    if (store_->faults.write_fails) return std::unexpected(VaultFault::failed);
    store_->passwords[target_] = std::string(password);
    return {};
  }

  std::expected<void, VaultFault> delete_password() override {
    std::lock_guard lock(store_->mutex);
    if (store_->faults.delete_fails) return std::unexpected(VaultFault::failed);
    if (store_->passwords.erase(target_) == 0) return std::unexpected(VaultFault::missing);
    return {};
  }

 private:
  std::shared_ptr<MemoryCredentialVault::Store> store_;
  std::string target_;
};

}  // namespace

MemoryCredentialVault::MemoryCredentialVault() : store_(std::make_shared<Store>()) {}

void MemoryCredentialVault::set_faults(Faults faults) {
  std::lock_guard lock(store_->mutex);
  store_->faults = faults;
}

void MemoryCredentialVault::put(const std::string& reference, std::string password) {
  std::lock_guard lock(store_->mutex);
  store_->passwords[vault_entry_name(reference).target] = std::move(password);
}

void MemoryCredentialVault::remove(const std::string& reference) {
  std::lock_guard lock(store_->mutex);
  store_->passwords.erase(vault_entry_name(reference).target);
}

std::optional<std::string> MemoryCredentialVault::password_of(const std::string& reference) {
  std::lock_guard lock(store_->mutex);
  auto it = store_->passwords.find(vault_entry_name(reference).target);
  if (it == store_->passwords.end()) return std::nullopt;
  return it->second;
}

std::size_t MemoryCredentialVault::entry_count() {
  std::lock_guard lock(store_->mutex);
  return store_->passwords.size();
}

std::unique_ptr<VaultEntry> MemoryCredentialVault::open_entry(const VaultEntryName& name) {
  std::lock_guard lock(store_->mutex);
  if (store_->faults.unavailable) return nullptr;
  return std::make_unique<MemoryEntry>(store_, name.target);
}

}  // namespace taliven
