// The credential vault layer on the in-memory store: references, the stored secret's form and every way
// reading a provider's secret can fail.
#include <gtest/gtest.h>

#include "application/temp_folder.h"
#include "application/app_state.h"
#include "infrastructure/database/database.h"
#include "infrastructure/provider/credential_vault.h"
#include "support/infrastructure/provider/credential_vault_memory.h"

namespace taliven {
namespace {

using testing::TempFolder;

// "ok", or the code (with the validation field).
std::string describe(const Status& s) {
  if (s) return "ok";
  std::string out = s.error().code;
  // Details are optional, but when present they must contain "field", since at() throws on a
  // missing key.
  if (s.error().safe_details) out += ":" + s.error().safe_details->at("field");
  return out;
}

TEST(CredentialVault, References) {
  const std::string uuid = "3f2b8c1e-9d4a-4b7e-8f01-23456789abcd";
  struct Case {
    std::string provider;
    std::string reference;
    const char* answer;
  };
  // The form is "provider:", the provider's name, a colon and a UUID. The UUID may be hyphenated
  // in either case, in braces, with the urn:uuid: prefix, or 32 bare digits; a lone brace,
  // misplaced hyphens or a trailing space fail. In the last two rows the reference agrees with the
  // provider, so the fault reported is the provider itself.
  const Case cases[] = {
      {"azure", "provider:azure:" + uuid, "ok"},
      {"amazon", "provider:amazon:3F2B8C1E-9D4A-4B7E-8F01-23456789ABCD", "ok"},
      {"google", "provider:google:{" + uuid + "}", "ok"},
      {"ibm", "provider:ibm:urn:uuid:" + uuid, "ok"},
      {"openai", "provider:openai:3f2b8c1e9d4a4b7e8f0123456789abcd", "ok"},
      {"azure", "provider:amazon:" + uuid, "validation_failed:credential_reference"},
      {"azure", "provider:azure:", "validation_failed:credential_reference"},
      {"azure", "provider:azure", "validation_failed:credential_reference"},
      {"azure", "Provider:azure:" + uuid, "validation_failed:credential_reference"},
      {"azure", "provider:azure:" + uuid + " ", "validation_failed:credential_reference"},
      {"azure", "provider:azure:3f2b8c1e-9d4a-4b7e-8f01-23456789abcg", "validation_failed:credential_reference"},
      {"azure", "provider:azure:{" + uuid, "validation_failed:credential_reference"},
      {"azure", "provider:azure:3f2b8c1e9d4a-4b7e-8f01-23456789abcd-", "validation_failed:credential_reference"},
      {"Azure", "provider:Azure:" + uuid, "validation_failed:provider"},
      {"windows-native-tts", "provider:windows-native-tts:" + uuid, "validation_failed:provider"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describe(validate_credential_reference(c.provider, c.reference)), c.answer) << c.reference;
  }
}

TEST(CredentialVault, EntryNames) {
  VaultEntryName name = vault_entry_name("provider:ibm:x");
  EXPECT_EQ(name.service, "com.brimcote.taliven");
  EXPECT_EQ(name.user, "provider:ibm:x");
  // The target is the user, a dot and the service. The "x" here is no UUID, so building a name
  // does not validate the reference.
  EXPECT_EQ(name.target, "provider:ibm:x.com.brimcote.taliven");
}

TEST(CredentialVault, SecretMaterialText) {
  SecretMaterial written{"AKIA\"1", "s\\2", std::nullopt};
  // Pins the stored text exactly: the key order, the escaping of quotes and backslashes, and an
  // absent token written as null instead of being left out.
  EXPECT_EQ(write_secret_material(written), R"({"credential":"AKIA\"1","secret":"s\\2","sessionToken":null})");

  struct Case {
    const char* text;
    std::optional<std::string> credential;  // none: unreadable
    std::optional<std::string> secret;
    std::optional<std::string> token;
  };
  // A string "credential" is required, while the other two may be null or absent and unknown keys
  // are ignored. A repeated key is refused even when both values agree, and so is text after the
  // closing brace.
  const Case cases[] = {
      {R"({"credential":"k","secret":null,"sessionToken":null})", "k", std::nullopt, std::nullopt},
      {R"({"credential":"k"})", "k", std::nullopt, std::nullopt},
      {R"( {"sessionToken":"t","other":[1,{}],"secret":"s","credential":"k"} )", "k", "s", "t"},
      {R"({"secret":"s"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"credential":"k","credential":"k"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"credential":"k"} x)", std::nullopt, std::nullopt, std::nullopt},
      {R"({"credential":7})", std::nullopt, std::nullopt, std::nullopt},
      {R"(["k"])", std::nullopt, std::nullopt, std::nullopt},
      {"key", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_secret_material(c.text);
    // Must stop the test on a mismatch: the lines below dereference both optionals, which is valid
    // only when the two agree.
    ASSERT_EQ(read.has_value(), c.credential.has_value()) << c.text;
    if (!read) continue;
    EXPECT_EQ(read->credential, *c.credential) << c.text;
    EXPECT_EQ(read->secret, c.secret) << c.text;
    EXPECT_EQ(read->session_token, c.token) << c.text;
  }
}

// Gives each test a new database and an in-memory vault. The database profile and the vault entry
// are set up separately, so a test can make one disagree with the other.
class ReadProviderSecret : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_database(folder.path() / "taliven.sqlite3");
    ASSERT_TRUE(db.has_value());
    state = std::make_unique<AppState>(folder.path(), std::make_shared<Database>(std::move(*db)));
    // State and fixture share one vault object, so entries and faults set through the fixture are
    // what the read sees.
    state->credential_vault = vault;
  }
  // Connects the provider in the database under this reference (without touching the vault).
  void connect(const std::string& provider, const std::string& reference) {
    ProviderConnection connection;
    connection.credential_reference = reference;
    // Expected to succeed even when the reference names another provider. The failure cases rely
    // on this to store an ibm reference under azure and have the read refuse it.
    ASSERT_TRUE(save_provider_profile(*state->database, provider, connection).has_value());
  }
  void exec(const std::string& sql) {
    // The lock is held by this local until the function returns, so it is gone before the test
    // goes on to use the database.
    auto lock = lock_database(*state->database);
    ASSERT_TRUE((*lock)->execute_batch(sql).has_value()) << sql;
  }

  TempFolder folder;
  std::shared_ptr<MemoryCredentialVault> vault = std::make_shared<MemoryCredentialVault>();
  // Declared after the folder, so it is destroyed first and lets go of the database before the
  // folder object goes.
  std::unique_ptr<AppState> state;
};

TEST_F(ReadProviderSecret, AnswersTheConnectedProfileAndItsSecret) {
  const std::string reference = "provider:amazon:" + new_uuid_v4();
  connect("amazon", reference);
  vault->put(reference, write_secret_material({"AKIA", "secret", "token"}));
  auto read = read_provider_secret(*state, "amazon");
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->profile.provider, "amazon");
  EXPECT_TRUE(read->profile.connected);
  // connect sets nothing but the credential reference, yet the saved profile comes back as
  // acknowledged.
  EXPECT_TRUE(read->profile.acknowledged);
  EXPECT_EQ(read->material.credential, "AKIA");
  EXPECT_EQ(read->material.secret, "secret");
  EXPECT_EQ(read->material.session_token, "token");
}

TEST_F(ReadProviderSecret, Failures) {
  // The four errors differ in code and in whether a retry may help (the third value). The three
  // vault errors share one message key, so the code is what tells them apart. An unreachable vault
  // or an unavailable entry can be retried; a missing connection or an undecodable secret cannot.
  const AppError not_connected{"provider_not_connected", "error.providerNotConnected", false, std::nullopt, nullptr};
  const AppError unavailable{"credential_vault_unavailable", "error.credentialVault", true, std::nullopt, nullptr};
  const AppError entry_unavailable{"credential_unavailable", "error.credentialVault", true, std::nullopt, nullptr};
  const AppError undecodable{"credential_decode_failed", "error.credentialVault", false, std::nullopt, nullptr};
  const std::string good = write_secret_material({"key", std::nullopt, std::nullopt});

  struct Case {
    const char* name;
    std::string provider;
    std::string stored_reference;  // empty: never connected
    std::optional<std::string> password;  // none: no entry
    MemoryCredentialVault::Faults faults;
    std::string sql;  // run after connecting
    AppError error;
  };
  const std::string azure = "provider:azure:" + new_uuid_v4();
  // Rows meant to fail before the secret is read still carry a good one where they have a
  // reference. The disabled profile and the foreign reference therefore cannot fail merely for
  // want of an entry.
  const Case cases[] = {
      {"unknown provider", "polly", "", std::nullopt, {}, "", validation_error("provider")},
      {"never connected", "google", "", std::nullopt, {}, "", not_connected},
      {"disabled with a reference", "azure", azure, good, {}, "UPDATE engine_profiles SET enabled = 0", not_connected},
      {"reference of another provider", "azure", "provider:ibm:" + new_uuid_v4(), good, {}, "",
       validation_error("credential_reference")},
      {"vault unreachable", "azure", azure, good, {.unavailable = true}, "", unavailable},
      {"entry removed by hand", "azure", azure, std::nullopt, {}, "", entry_unavailable},
      {"store refuses the read", "azure", azure, good, {.read_fails = true}, "", entry_unavailable},
      {"not a secret", "azure", azure, R"({"secret":"s"})", {}, "", undecodable},
  };
  for (const Case& c : cases) {
    // Removes the previous case's profile, so neither its reference nor a cleared enabled flag
    // carries over.
    exec("DELETE FROM engine_profiles");
    if (!c.stored_reference.empty()) connect(c.provider, c.stored_reference);
    // Has to follow connect, because the update needs an existing row to act on.
    if (!c.sql.empty()) exec(c.sql);
    // Several cases share the same azure reference, so an earlier password would still be there.
    // Without this removal the "entry removed by hand" case would find one and succeed.
    vault->remove(c.stored_reference);
    if (c.password) vault->put(c.stored_reference, *c.password);
    // Set after the entry is stored and cleared right after the read, so a fault touches the read
    // alone and not the preparation of this case or the next.
    vault->set_faults(c.faults);
    auto read = read_provider_secret(*state, c.provider);
    vault->set_faults({});
    ASSERT_FALSE(read.has_value()) << c.name;
    // Compares the whole error, so the message key, the retry flag and the details are checked
    // along with the code.
    EXPECT_EQ(read.error(), c.error) << c.name;
  }
}

TEST_F(ReadProviderSecret, StateWithoutVaultIsUnavailable) {
  const std::string reference = "provider:openai:" + new_uuid_v4();
  // Connected first, so the read gets past the profile check and the absent vault is what stops
  // it.
  connect("openai", reference);
  state->credential_vault = nullptr;
  auto read = read_provider_secret(*state, "openai");
  ASSERT_FALSE(read.has_value());
  // A state with no vault answers with the same code as a vault that cannot be reached.
  EXPECT_STREQ(read.error().code, "credential_vault_unavailable");
}

}  // namespace
}  // namespace taliven
