// An in-memory credential vault for tests: entries live in a map for the life of the object, and each kind
// of store failure can be switched on. Never used by the program itself.
//
//   auto vault = std::make_shared<MemoryCredentialVault>();
//   vault->put("provider:azure:<uuid>", R"({"credential":"k","secret":null,"sessionToken":null})");
//   vault->set_faults({.unavailable = true});      // every open fails from now on
//   vault->remove("provider:azure:<uuid>");        // as if the user deleted it in the system's store
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "infrastructure/provider/credential_vault.h"

namespace taliven {

class MemoryCredentialVault : public CredentialVault {
 public:
  struct Faults {
    bool unavailable = false;  // open_entry answers null
    bool read_fails = false;
    bool write_fails = false;
    bool delete_fails = false;
  };

  MemoryCredentialVault();
  void set_faults(Faults faults);
  // Entries are kept by their target name, so a reference names the same entry as open_entry sees.
  void put(const std::string& reference, std::string password);
  void remove(const std::string& reference);
  std::optional<std::string> password_of(const std::string& reference);
  std::size_t entry_count();

  std::unique_ptr<VaultEntry> open_entry(const VaultEntryName& name) override;

  // Shared with every open entry, so an entry handle stays valid on its own.
  struct Store {
    std::mutex mutex;
    Faults faults;
    std::map<std::string, std::string> passwords;  // by target name
  };

 private:
  std::shared_ptr<Store> store_;
};

}  // namespace taliven
