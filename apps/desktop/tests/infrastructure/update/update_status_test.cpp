// The service-address rule against cases written from the URL Standard's https parsing, the version texts and
// their order, the RFC 3339 form of check times, and the cache file's reading rules.
#include <gtest/gtest.h>

#include "application/temp_folder.h"
#include "infrastructure/update/update_status.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

TEST(ServiceUrl, NormalisesTheHttpsCaseAndRefusesEverythingElse) {
  struct Case {
    const char* input;
    const char* expected;  // null: refused
  };
  const Case cases[] = {
      {"https://updates.taliven.app/download/1.1", "https://updates.taliven.app/download/1.1"},
      {"HTTPS://UPDATES.Taliven.APP", "https://updates.taliven.app/"},
      {"  https://updates.taliven.app/a\tb\n\r/c  ", "https://updates.taliven.app/ab/c"},
      {"https:\\\\updates.taliven.app\\a\\b", "https://updates.taliven.app/a/b"},
      {"https:updates.taliven.app/x", "https://updates.taliven.app/x"},
      {"https://updates.taliven.app:443/a", "https://updates.taliven.app/a"},
      {"https://updates.taliven.app:0443/a", "https://updates.taliven.app/a"},
      {"https://updates.taliven.app:8443/a", "https://updates.taliven.app:8443/a"},
      {"https://updates.taliven.app:/a", "https://updates.taliven.app/a"},
      {"https://updates.taliven.app/a/./b/../c", "https://updates.taliven.app/a/c"},
      {"https://updates.taliven.app/a/%2e%2E/c/%2E", "https://updates.taliven.app/c/"},
      {"https://updates.taliven.app/a/..", "https://updates.taliven.app/"},
      {"https://updates.taliven.app/../../x", "https://updates.taliven.app/x"},
      {"https://updates.taliven.app/a b?q=1 2'#f g", "https://updates.taliven.app/a%20b?q=1%202%27#f%20g"},
      {"https://updates.taliven.app/%41?%41", "https://updates.taliven.app/%41?%41"},
      {"https://updates.taliven.app/\xc3\xa4", "https://updates.taliven.app/%C3%A4"},
      {"https://updates.taliven.app?x=1", "https://updates.taliven.app/?x=1"},
      {"https://updates.taliven.app#top", "https://updates.taliven.app/#top"},
      {"https://up%64ates.taliven.app/", "https://updates.taliven.app/"},
      {"https://@updates.taliven.app/", "https://updates.taliven.app/"},
      {"http://updates.taliven.app/", nullptr},
      {"ftp://updates.taliven.app/", nullptr},
      {"updates.taliven.app/download", nullptr},
      {"https://", nullptr},
      {"https://other.example/", nullptr},
      {"https://updates.taliven.app.other.example/", nullptr},
      {"https://other.example/@updates.taliven.app", nullptr},
      {"https://user@updates.taliven.app/", nullptr},
      {"https://user:secret@updates.taliven.app/", nullptr},
      {"https://:secret@updates.taliven.app/", nullptr},
      {"https://updates.taliven.app:65536/", nullptr},
      {"https://updates.taliven.app:44a/", nullptr},
      {"https://[::1]/", nullptr},
  };
  for (const Case& c : cases) {
    auto got = validate_service_url(c.input);
    if (c.expected == nullptr) {
      EXPECT_FALSE(got.has_value()) << c.input << " gave " << *got;
    } else {
      EXPECT_EQ(got.value_or("<refused>"), c.expected) << c.input;
    }
  }
}

TEST(VersionText, ParsesLeniently) {
  struct Case {
    const char* text;
    std::optional<ServiceVersion> expected;
  };
  const Case cases[] = {
      {"1.0.0", ServiceVersion{1, 0, 0, {}, {}}},
      {" v1.2 ", ServiceVersion{1, 2, 0, {}, {}}},
      {"V1.0.0", ServiceVersion{1, 0, 0, {}, {}}},
      {"\xe2\x80\x83" "1.2-beta.1+build.7", ServiceVersion{1, 2, 0, {"beta", "1"}, {"build", "7"}}},
      {"1.0.0+007", ServiceVersion{1, 0, 0, {}, {"007"}}},
      {"vv1.0.0", std::nullopt},
      {"1", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.0.0", std::nullopt},
      {"1.0.0-01", std::nullopt},
      {"1.0.0-", std::nullopt},
      {"1.0.0-a..b", std::nullopt},
      {"1.0.0+", std::nullopt},
      {"1.0.0-a_b", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_version_text(c.text), c.expected) << c.text;
}

TEST(VersionText, OrdersByPrecedenceIgnoringBuildMetadata) {
  // Each is below the next.
  const char* ascending[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11",    "1.0.0-rc.1",    "1.0.0",            "1.0.1",      "1.1",
                             "1.10.0",           "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(compare_versions(*parse_version_text(ascending[i]), *parse_version_text(ascending[i + 1])) < 0)
        << ascending[i] << " < " << ascending[i + 1];
  }
  EXPECT_TRUE(compare_versions(*parse_version_text("1.0.0+7"), *parse_version_text("1.0.0")) == 0);
  EXPECT_TRUE(compare_versions(*parse_version_text("1.0.0-rc.1+a"), *parse_version_text("1.0.0-rc.1+b")) == 0);
}

TEST(CheckTime, WritesTheShortestFractionAndReadsOffsets) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(rfc3339_utc(1700000000'000000000), "2023-11-14T22:13:20+00:00");
  EXPECT_EQ(rfc3339_utc(1700000000'120000000), "2023-11-14T22:13:20.120+00:00");
  EXPECT_EQ(rfc3339_utc(1700000000'000001000), "2023-11-14T22:13:20.000001+00:00");
  EXPECT_EQ(rfc3339_utc(1700000000'000000001), "2023-11-14T22:13:20.000000001+00:00");
  EXPECT_EQ(rfc3339_utc(951782400'000000000), "2000-02-29T00:00:00+00:00");
  EXPECT_EQ(parse_rfc3339_seconds("2023-11-14T22:13:20.120+00:00"), 1700000000);
  EXPECT_EQ(parse_rfc3339_seconds("2023-11-14T23:13:20+01:00"), 1700000000);
  EXPECT_EQ(parse_rfc3339_seconds("2023-11-14T22:13:20Z"), 1700000000);
  for (const char* bad : {"2023-11-14", "2023-11-14T22:13:20", "2023-13-14T22:13:20Z", "2023-11-14T22:13:20+0100",
                          "2023-11-14T22:13:20.Z", "2023-11-14T22:13:20Z "}) {
    EXPECT_FALSE(parse_rfc3339_seconds(bad).has_value()) << bad;
  }
}

TEST(UpdateCache, AnswersOnlyAStatusStoredAgainstThisServiceByThisVersion) {
  testing::TempFolder folder;
  const fs::path root = folder.path();
  const std::string kDefault =
      R"({"state":"not_checked","currentVersion":"1.0.0","latestVersion":null,"updateAvailable":false,)"
      R"("publishedAt":null,"lastCheckedAt":null,"notes":null,"downloadPageUrl":null,"errorCode":null})";
  EXPECT_EQ(serialize_update_status(load_update_status(root)), kDefault);

  UpdateStatus available = default_update_status();
  available.state = "available";
  available.latest_version = "1.1";
  available.update_available = true;
  available.last_checked_at = "2023-11-14T22:13:20+00:00";
  available.download_page_url = "https://updates.taliven.app/download";
  store_update_status(root, available);
  EXPECT_EQ(serialize_update_status(load_update_status(root)), serialize_update_status(available));
  const std::string stored = testing::read_text(update_status_cache_path(root));
  EXPECT_TRUE(stored.starts_with(R"({"serviceApiUrl":"https://updates.taliven.app/api/update/check","status":{"state":"available",)"))
      << stored;

  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = stored;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string damaged[] = {
      replaced(R"("errorCode":null})", R"("errorCode":null,"extra":1})"),
      stored + " x",
      replaced("https://updates.taliven.app/api/update/check", "https://other.example/api/update/check"),
      replaced(R"("currentVersion":"1.0.0")", R"("currentVersion":"1.0.1")"),
      replaced(R"("currentVersion":"1.0.0")", R"("currentVersion":"v1.0.0")"),
      replaced(R"("currentVersion":"1.0.0")", R"("currentVersion":"1.0.0 ")"),
      replaced(R"("state":"available",)", R"("state":"available","state":"available",)"),
      replaced(R"("updateAvailable":true)", R"("updateAvailable":"true")"),
      replaced(R"("state":"available",)", ""),
      R"({"status":)" + serialize_update_status(available) + "}",
  };
  for (const std::string& text : damaged) {
    testing::write_text(update_status_cache_path(root), text);
    EXPECT_EQ(serialize_update_status(load_update_status(root)), kDefault) << text;
  }
  // Optional keys may be left out.
  testing::write_text(update_status_cache_path(root),
                      R"({"serviceApiUrl":"https://updates.taliven.app/api/update/check","status":)"
                      R"({"updateAvailable":false,"currentVersion":"1.0.0","state":"error","errorCode":"UPDATE_NETWORK_UNAVAILABLE"}})");
  EXPECT_EQ(load_update_status(root).error_code, "UPDATE_NETWORK_UNAVAILABLE");
}

}  // namespace
}  // namespace taliven
