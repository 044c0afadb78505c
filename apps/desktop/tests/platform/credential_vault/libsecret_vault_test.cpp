// The Secret Service vault against a real gnome-keyring: tools/secret-service/run-with-secret-service.sh
// starts a private D-Bus session with an unlocked keyring and sets TALIVEN_TEST_SECRET_SERVICE; elsewhere the
// test of the real store is skipped. Without any session bus the vault must report itself unavailable.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "application/ids.h"
#include "infrastructure/provider/credential_vault.h"
#include "platform/credential_vault/libsecret_vault.h"

namespace taliven {
namespace {

bool secret_service_running() { return std::getenv("TALIVEN_TEST_SECRET_SERVICE") != nullptr; }

// What the desktop's own tool finds under these attributes (its output, without a trailing line break).
std::string secret_tool_lookup(const VaultEntryName& name) {
  std::string command = "secret-tool lookup service '" + name.service + "' user '" + name.user + "' target '" +
                        name.target + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return "<popen failed>";
  std::string out;
  std::array<char, 256> buffer;
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

TEST(LibsecretVault, StoresReadsAndDeletesOnARealSecretService) {
  if (!secret_service_running()) GTEST_SKIP() << "run through tools/secret-service/run-with-secret-service.sh";
  std::shared_ptr<CredentialVault> vault = make_libsecret_vault();
  const std::string reference = "provider:azure:" + new_uuid_v4();
  const VaultEntryName name = vault_entry_name(reference);
  // Not only ASCII: the password's bytes must come back as they went in.
  const std::string material = "{\"credential\":\"k\xC3\xA9y \xE2\x80\xA2\",\"secret\":null,\"sessionToken\":null}";

  auto entry = open_vault_entry(*vault, reference);
  ASSERT_TRUE(entry.has_value()) << entry.error();
  EXPECT_EQ((*entry)->read_password().error(), VaultFault::missing);
  ASSERT_TRUE((*entry)->write_password(material).has_value());
  EXPECT_EQ((*entry)->read_password().value_or(""), material);
  // The item is found by the entry's three attributes from outside the program as well.
  EXPECT_EQ(secret_tool_lookup(name), material);

  // A second write replaces the password of the same item; another reference is another item.
  ASSERT_TRUE((*entry)->write_password("second").has_value());
  auto other = open_vault_entry(*vault, "provider:azure:" + new_uuid_v4());
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ((*other)->read_password().error(), VaultFault::missing);
  auto reopened = open_vault_entry(*vault, reference);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ((*reopened)->read_password().value_or(""), "second");

  ASSERT_TRUE((*entry)->delete_password().has_value());
  EXPECT_EQ((*entry)->read_password().error(), VaultFault::missing);
  EXPECT_EQ((*entry)->delete_password().error(), VaultFault::missing);
  EXPECT_EQ(secret_tool_lookup(name), "");
}

TEST(LibsecretVault, UnavailableWithoutASessionBus) {
  // Under the keyring wrapper this process may already hold a connection to a real bus.
  if (secret_service_running()) GTEST_SKIP() << "a Secret Service is running for this process";
  const char* saved = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved_value = saved == nullptr ? "" : saved;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/taliven-test-bus", 1);
  auto entry = open_vault_entry(*make_libsecret_vault(), "provider:ibm:" + new_uuid_v4());
  if (saved == nullptr) {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  } else {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_value.c_str(), 1);
  }
  ASSERT_FALSE(entry.has_value());
  EXPECT_EQ(entry.error(),
            (AppError{"credential_vault_unavailable", "error.credentialVault", true, std::nullopt, nullptr}));
}

}  // namespace
}  // namespace taliven
