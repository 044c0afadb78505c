// Preset profiles: both networks resolved through the model registry from a loopback HTTPS server, then the
// clusterer chosen from the configuration (kind, threshold rule, cohort, minimum cluster size).
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <functional>

#include "support/https_server.h"
#include "support/npy_file.h"
#include "support/resnet34_model.h"
#include "support/segmentation_model.h"
#include "support/temp_dir.h"
#include "tessarine/clustering.h"
#include "tessarine/pipeline.h"

namespace tessarine {
namespace {

using test::sha256_hex;

// The CA and the two model byte strings are built once per suite and shared through static
// pointers. The server, the cache directory and the registry belong to each test's own fixture
// object, so request counts and cached files do not carry over from one test to the next.
class PresetPipeline : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_dir = new testing::TempDir();
    ca = new test::TestCa(ca_dir->path());
    segmentation = new std::string(tessarine_kernels::test::make_segmentation_model({.int8 = true, .seed = 21}).bytes);
    embedding = new std::string(tessarine_kernels::test::make_resnet34_model({.int8 = true, .seed = 22}).bytes);
  }
  static void TearDownTestSuite() {
    delete ca;
    delete ca_dir;
    delete segmentation;
    delete embedding;
  }
  void SetUp() override {
    // The digests below are taken from the same bytes the routes serve, so an untouched entry
    // passes the checksum. The method overwrites just its two entries and two routes and leaves
    // the cache directory as it is, which lets a test call it again to undo changes to those
    // entries.
    server.route("/seg", {200, {}, *segmentation});
    server.route("/emb", {200, {}, *embedding});
    registry.cache_dir = dir / "cache";
    registry.client.ca_file = ca->ca_file;
    registry.models["powerset_int8"] = ModelEntry{server.url("/seg"), sha256_hex(*segmentation), "seg.onnx", std::nullopt, std::nullopt};
    registry.models["resnet34_int8"] = ModelEntry{server.url("/emb"), sha256_hex(*embedding), "emb.onnx", std::nullopt, std::nullopt};
  }
  // The registry is copied into the builder rather than moved, so one test can build repeatedly
  // against the same entries and cache directory. The callback receives the configuration alone; a
  // change to the fixture's registry would also count, because the copy is made after the callback
  // returns.
  std::expected<Pipeline, PipelineError> build(const std::function<void(PipelineConfig&)>& configure) {
    PipelineBuilder builder = pipeline_defaults();
    configure(builder.config);
    builder.registry = registry;
    return build_pipeline(std::move(builder));
  }

  static inline testing::TempDir* ca_dir = nullptr;
  static inline test::TestCa* ca = nullptr;
  static inline std::string* segmentation = nullptr;
  static inline std::string* embedding = nullptr;
  testing::TempDir dir;
  // This initializer dereferences the static CA pointer, so SetUpTestSuite must have run first;
  // GoogleTest does that before it constructs the suite's first fixture object.
  test::HttpsServer server{*ca};
  ModelRegistry registry;
};

TEST_F(PresetPipeline, ClustererFromTheConfiguration) {
  const std::string cohort_file = (dir / "cohort.npy").string();
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before a build reads it. The payload holds 512 floats because the shape is 2 x 256.
  std::ofstream(cohort_file, std::ios::binary)
      << testing::npy(1, "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 256), }", testing::f4_payload(512, 0.5f));
  struct Case {
    const char* name;
    std::function<void(PipelineConfig&)> configure;
    float threshold;
    bool asnorm;
    bool adapter;
  };
  // The first value of ThresholdOverride counts when a cohort is configured, the second when there
  // is none. A missing first value falls back to the default 0.45, not to the second value.
  const std::vector<Case> cases = {
      {"defaults", [](PipelineConfig&) {}, 0.45f, false, false},
      {"override without a cohort", [](PipelineConfig& c) { c.threshold_override = ThresholdOverride{std::nullopt, 0.3f}; },
       0.3f, false, false},
      {"override without an AS-norm threshold, with a cohort",
       [&](PipelineConfig& c) {
         c.threshold_override = ThresholdOverride{std::nullopt, 0.3f};
         c.cohort = CohortSource{CohortSource::Kind::Path, cohort_file};
       },
       0.45f, true, false},
      {"AS-norm threshold with a cohort",
       [&](PipelineConfig& c) {
         // Both values are set so that the choice between them shows: with the cohort the result
         // must be 0.2, not 0.3.
         c.threshold_override = ThresholdOverride{0.2f, 0.3f};
         c.cohort = CohortSource{CohortSource::Kind::Path, cohort_file};
       },
       0.2f, true, false},
      {"minimum cluster size 2", [](PipelineConfig& c) { c.min_cluster_size = 2; }, 0.45f, false, true},
  };
  for (const Case& c : cases) {
    auto built = build(c.configure);
    ASSERT_TRUE(built.has_value()) << c.name;
    EXPECT_EQ(built->config.ahc_threshold, c.threshold) << c.name;
    const Clusterer* clusterer = built->clusterer.get();
    EXPECT_EQ(dynamic_cast<const MinClusterSizeAdapter*>(clusterer) != nullptr, c.adapter) << c.name;
    // The cast sees the type of the outermost object only, so the AS-norm expectation is checked
    // just where that object is not the adapter.
    if (!c.adapter) {
      EXPECT_EQ(dynamic_cast<const AsNormAhcClusterer*>(clusterer) != nullptr, c.asnorm) << c.name;
    }
  }
  // Each network was downloaded once; later builds used the cached copies.
  EXPECT_EQ(server.requests("/seg"), 1);
  EXPECT_EQ(server.requests("/emb"), 1);
}

TEST_F(PresetPipeline, Failures) {
  using E = PipelineError;
  struct Case {
    const char* name;
    std::function<void(PipelineConfig&)> prepare;
    std::function<bool(const PipelineError&)> expected;
  };
  // Compares the model name alone and leaves the nested error open, for cases where its exact
  // content is not part of the expectation.
  const auto model_load_of = [](const char* model) {
    return [model](const PipelineError& e) {
      auto* load = std::get_if<E::ModelLoad>(&e.value);
      return load != nullptr && load->model == model;
    };
  };
  const std::vector<Case> cases = {
      {"nme-sc", [](PipelineConfig& c) { c.clusterer_kind = ClustererKind::NmeSc; },
       [](const PipelineError& e) { return e == E{E::UnsupportedClusterer{"nme-sc (requires the `spectral` feature)"}}; }},
      {"vbx", [](PipelineConfig& c) { c.clusterer_kind = ClustererKind::Vbx; },
       [](const PipelineError& e) { return e == E{E::UnsupportedClusterer{"vbx (requires the `vbx` feature)"}}; }},
      {"no segmentation model",
       [this](PipelineConfig&) { registry.models.erase("powerset_int8"); },
       [](const PipelineError& e) {
         return e == E{E::ModelLoad{"powerset_int8", RegistryError{RegistryError::ModelNotFound{"powerset_int8"}}}};
       }},
      {"embedding digest differs",
       [this](PipelineConfig&) { registry.models["resnet34_int8"].sha256 = std::string(64, '0'); },
       model_load_of("resnet34_int8")},
      {"a segmentation file that is no network",
       [this](PipelineConfig&) {
         // The digest given for this file is the right one, so it passes the download checks and
         // the failure has to come from reading it as a network. That is why a SegmentationError
         // is expected inside ModelLoad instead of a registry error.
         server.route("/junk", {200, {}, "junk"});
         registry.models["powerset_int8"] = ModelEntry{server.url("/junk"), sha256_hex("junk"), "junk.onnx", std::nullopt, std::nullopt};
       },
       [](const PipelineError& e) {
         auto* load = std::get_if<E::ModelLoad>(&e.value);
         return load != nullptr && load->model == "powerset_int8" && std::holds_alternative<SegmentationError>(load->error);
       }},
      {"a cohort model the registry does not know",
       [](PipelineConfig& c) { c.cohort = CohortSource{CohortSource::Kind::Model, "asnorm_cohort"}; },
       [](const PipelineError& e) {
         // The whole message is compared, so a change to its wording has to be made here too. The
         // variable it names is unset before the loop, since a value inherited from the shell
         // could supply a cohort.
         return e == E{E::ModelLoad{"asnorm_cohort",
                                    std::string("cohort model 'asnorm_cohort' is not in the manifest; pass an explicit "
                                                "cohort file (CLI: --cohort) or set TESSARINE_ASNORM_COHORT")}};
       }},
  };
  ::unsetenv("TESSARINE_ASNORM_COHORT");
  for (const Case& c : cases) {
    // GoogleTest has already called this once; calling it again for each case restores the entries
    // that an earlier case erased or altered.
    SetUp();
    PipelineBuilder builder = pipeline_defaults();
    c.prepare(builder.config);
    // Assigned after prepare, because several cases edit the fixture's registry and not the
    // configuration passed to them.
    builder.registry = registry;
    auto built = build_pipeline(std::move(builder));
    ASSERT_FALSE(built.has_value()) << c.name;
    EXPECT_TRUE(c.expected(built.error())) << c.name;
  }
}

}  // namespace
}  // namespace tessarine
