// The agglomerative clusterers, the small-cluster folding, AS-norm scores and the NPY cohort reader, with files
// written both by hand and by numpy.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/npy_file.h"
#include "support/temp_dir.h"
#include "tessarine/clustering.h"

namespace tessarine {
namespace {

using Embeddings = std::vector<std::vector<float>>;
using Labels = std::vector<std::uint64_t>;

// A unit vector in the plane at the given cosine to (1, 0).
std::vector<float> at_cosine(float c) { return {c, std::sqrt(1.0f - c * c)}; }

// Mode 1 merges by the given threshold; mode 0 works one out from the pair similarities and
// ignores the field, as the 0.49 case shows by staying apart with a threshold of 0. Labels are
// ordered by cluster size, not by first appearance.
TEST(AhcClusterer, MergesByThresholdAndCeiling) {
  struct Case {
    const char* name;
    std::uint32_t mode;
    float threshold;
    std::uint64_t max_clusters;
    Embeddings embeddings;
    Labels labels;
  };
  const Embeddings orthogonal = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  // The equality case takes its threshold from cosine_similarity on the same two vectors, because
  // the literal 0.45f could differ from the computed cosine in its last bit. In the ceiling case
  // all cosines are 0, so the limit of 2 forces a single merge, and the tie goes to embeddings 0
  // and 1. In the size case, embeddings 1, 2 and 3 outnumber 0 and 4 and take label 0.
  const std::vector<Case> cases = {
      {"cosine 0.44 stays below 0.45", 1, 0.45f, 20, {{1, 0}, at_cosine(0.44f)}, {0, 1}},
      {"a best value equal to the threshold merges",
       1, cosine_similarity(std::vector<float>{1, 0}, at_cosine(0.45f)), 20,
       {{1, 0}, at_cosine(0.45f)},
       {0, 0}},
      {"the ceiling forces the first pair", 1, 0.45f, 2, orthogonal, {0, 0, 1}},
      {"ceiling 0 forces nothing", 1, 0.45f, 0, orthogonal, {0, 1, 2}},
      {"a ceiling of n forces nothing", 1, 0.45f, 3, orthogonal, {0, 1, 2}},
      {"the larger cluster is label 0 though the smaller holds embedding 0",
       1, 0.9f, 20,
       {{1, 0}, {0, 1}, {0.01f, 1}, {0.02f, 1}, {1, 0.01f}},
       {1, 0, 0, 0, 1}},
      {"one embedding", 1, 0.45f, 20, {{0.3f, 0.1f}}, {0}},
      // one pair: the automatic threshold is 0.5
      {"auto, cosine 0.49 apart", 0, 0, 20, {{1, 0}, at_cosine(0.49f)}, {0, 1}},
      {"auto, cosine 0.51 merged", 0, 0, 20, {{1, 0}, at_cosine(0.51f)}, {0, 0}},
      // all pair cosines 0: the threshold is raised to 0.2, so nothing merges
      {"auto, equal similarities clamped", 0, 0, 20, orthogonal, {0, 1, 2}},
      // two tight groups: the widest low gap sits between the cross pairs and the in-group pairs
      {"auto, two groups",
       0, 0, 20,
       {{1, 0}, {0.99f, 0.14f}, {0, 1}, {0.14f, 0.99f}},
       {0, 0, 1, 1}},
  };
  for (const auto& c : cases) {
    const AhcClusterer clusterer{c.mode, c.threshold, c.max_clusters};
    auto labels = clusterer.cluster(c.embeddings);
    ASSERT_TRUE(labels.has_value()) << c.name;
    EXPECT_EQ(*labels, c.labels) << c.name;
    // There is one weight per embedding, all 1.0. The whole results are compared, so success and
    // labels must both agree with the unweighted call.
    auto weighted = clusterer.cluster_weighted(c.embeddings, std::vector<double>(c.embeddings.size(), 1.0));
    EXPECT_EQ(weighted, labels) << c.name << ": weights are ignored";
  }
}

TEST(AhcClusterer, Failures) {
  const AhcClusterer ahc{1, 0.45f, 20};
  // The error carries the number found and then the number needed: none given, one required.
  EXPECT_EQ(ahc.cluster(Embeddings{}).error(), (ClusterError{ClusterError::TooFewEmbeddings{0, 1}}));
  // The first row sets the dimension. The error names that dimension, the differing one and the
  // index of the row that broke it, here 256, 128 and 2.
  const Embeddings ragged = {std::vector<float>(256, 1), std::vector<float>(256, 1), std::vector<float>(128, 1)};
  EXPECT_EQ(ahc.cluster(ragged).error(), (ClusterError{ClusterError::DimensionMismatch{256, 128, 2}}));
  // The answer is the configured ceiling, not the number of clusters found in some earlier call.
  EXPECT_EQ(ahc.max_speakers(), 20u);
  EXPECT_FALSE(ahc.wants_raw_embeddings());
}

// A cluster with at least min_size members is kept, and the members of the others move to the
// closest kept cluster. No similarity threshold applies, so in the first case (0, 1) joins a group
// almost at right angles to it.
TEST(FoldSmallClusters, KeepsAndMoves) {
  struct Case {
    const char* name;
    Embeddings embeddings;
    Labels labels;
    std::uint64_t min_size;
    Labels expected;
  };
  const Embeddings four = {{1, 0}, {0.9f, 0.1f}, {0, 1}, {0.1f, 0.9f}};
  // Labels change only if something is folded. In the rank case, 4 and 9 have two members each and
  // stay, becoming 0 and 1, while the lone (0.2, 0.8) under label 6 is nearest to the old 9 and
  // gets 1. When no label qualifies, 2 and 1 tie at two members, label 1 survives as the smaller
  // and is renumbered to 0.
  const std::vector<Case> cases = {
      {"a lone member joins the kept cluster", {{1, 0}, {0.9f, 0.1f}, {0, 1}}, {0, 0, 1}, 2, {0, 0, 0}},
      {"every label kept: not renumbered", four, {5, 5, 7, 7}, 2, {5, 5, 7, 7}},
      {"min_size below 2 changes nothing", four, {3, 1, 4, 1}, 1, {3, 1, 4, 1}},
      {"kept labels renumbered by rank", {{1, 0}, {0.9f, 0.1f}, {0, 1}, {0.1f, 0.9f}, {0.2f, 0.8f}},
       {4, 4, 9, 9, 6}, 2, {0, 0, 1, 1, 1}},
      // nothing reaches 3 members: the largest label alone stays (ties: the smallest)
      {"none qualifies", four, {2, 2, 1, 1}, 3, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_small_clusters(c.embeddings, c.labels, c.min_size), c.expected) << c.name;
}

TEST(MinClusterSizeAdapter, FoldsTheInnerLabelsAndPassesItsAnswers) {
  // The adapter owns the inner clusterer. At 0.9 that one yields 0, 0, 1, since the first two
  // vectors have a cosine near 0.999; label 1 then has one member, below the minimum of 2, and is
  // folded into 0.
  MinClusterSizeAdapter adapter{std::make_unique<AhcClusterer>(1, 0.9f, 7), 2};
  auto labels = adapter.cluster(Embeddings{{1, 0}, {0.99f, 0.05f}, {0, 1}});
  ASSERT_TRUE(labels.has_value());
  EXPECT_EQ(*labels, (Labels{0, 0, 0}));
  // The ceiling and the error for empty input both come through from the inner clusterer
  // unaltered.
  EXPECT_EQ(adapter.max_speakers(), 7u);
  EXPECT_EQ(adapter.cluster(Embeddings{}).error(), (ClusterError{ClusterError::TooFewEmbeddings{0, 1}}));
}

TEST(AsNormAhcClusterer, ScoresAgainstTheCohort) {
  const Embeddings embeddings = {{1, 0, 0}, {0.8f, 0.6f, 0}, {0, 1, 0}, {0, 0.8f, 0.6f}};
  const AhcClusterer plain{1, 0.7f, 20};
  // One cohort row, or top_n 0 (one best similarity, spread 0): every score is the plain cosine.
  for (std::uint64_t top_n : {0u, 5u}) {
    // The arguments run cohort, ceiling, top_n, threshold. AhcClusterer takes its threshold before
    // its ceiling, so the two argument lists are easy to confuse.
    const AsNormAhcClusterer one_row{{{0, 0, 1}}, 20, top_n, 0.7f};
    EXPECT_EQ(one_row.cluster(embeddings), plain.cluster(embeddings)) << "top_n " << top_n;
  }
  const AsNormAhcClusterer top_zero{{{0, 0, 1}, {1, 0, 0}, {0, 1, 0}}, 20, 0, 0.7f};
  EXPECT_EQ(top_zero.cluster(embeddings), plain.cluster(embeddings));

  // A cohort that sits near embeddings 0 and 1 lowers their scores: normalised, they no longer merge.
  const AsNormAhcClusterer near{{{1, 0, 0}, {0.9f, 0.43f, 0}, {0, 0, 1}}, 20, 2, 0.7f};
  auto labels = near.cluster(embeddings);
  ASSERT_TRUE(labels.has_value());
  // By plain cosine, embeddings 0 and 1 score 0.8 and so do 2 and 3, both above 0.7, while no pair
  // across the two groups exceeds 0.6.
  EXPECT_EQ(plain.cluster(embeddings).value(), (Labels{0, 0, 1, 1}));
  // Only the departure from the plain grouping is checked, so the exact labels after normalisation
  // may change without failing here.
  EXPECT_NE(*labels, (Labels{0, 0, 1, 1}));

  // Building with a two-dimensional cohort succeeds; the mismatch appears when three-dimensional
  // embeddings are clustered. One embedding of matching dimension gets label 0, and empty input is
  // reported as too few embeddings rather than as a mismatch.
  const AsNormAhcClusterer wrong{{{1, 0}}, 20, 2, 0.7f};
  EXPECT_EQ(wrong.cluster(embeddings).error(),
            ClusterError{ClusterError::CohortMismatch{"as-norm cohort dim 2 does not match embedding dim 3"}});
  EXPECT_EQ(wrong.cluster(Embeddings{{1, 0}}).value(), (Labels{0}));
  EXPECT_EQ(wrong.cluster(Embeddings{}).error(), (ClusterError{ClusterError::TooFewEmbeddings{0, 1}}));
}

// ---- NPY ----

using testing::f4_payload;
using testing::npy;

TEST(ReadNpyMatrix, HandWrittenFiles) {
  testing::TempDir dir;
  const std::string single = "{'descr': '<f4', 'fortran_order': False, 'shape': (3, 256), }";
  const std::string doubled = "{\"descr\": \"<f4\", \"fortran_order\": False, \"shape\": (3, 256), }";
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t rows;  // expected on success
    std::string detail;  // expected Io detail otherwise
  };
  // The shape (3, 256) needs 768 values. In the stray-piece case the x is skipped, leaving 3 by 4.
  // Version 1 stores its header length in 2 bytes and later versions in 4, so a version 2 file of
  // 10 bytes ends inside that field. The header past the end claims 255 bytes and has 4. Strings
  // with embedded zero bytes are built with an explicit length, because a plain literal would stop
  // at the first zero.
  const std::vector<Case> cases = {
      {"version 1, single quotes", npy(1, single, f4_payload(768, 2.0f)), 3, ""},
      {"version 1, double quotes", npy(1, doubled, f4_payload(768, 2.0f)), 3, ""},
      {"version 2", npy(2, single, f4_payload(768, 2.0f)), 3, ""},
      {"version 3", npy(3, single, f4_payload(768, 2.0f)), 3, ""},
      {"shape with stray pieces", npy(1, "{'descr': '<f4', 'shape': ( 3 , x , 4 ), }", f4_payload(12, 1.0f)), 3, ""},
      {"no rows", npy(1, "{'descr': '<f4', 'shape': (0, 4), }", ""), 0, ""},
      {"too short", "\x93NUMPY\x01", 0, "not an NPY file"},
      {"wrong magic", "\x93NUMPZ\x01\x00\x10\x00{}", 0, "not an NPY file"},
      {"version 2 without its length", std::string("\x93NUMPY\x02\x00\x10\x00", 10), 0, "truncated NPY header"},
      {"header past the end", std::string("\x93NUMPY\x01\x00\xff\x00{'de", 14), 0, "truncated NPY header"},
      {"non-UTF-8 header", npy(1, "{'descr': '<f4', 'shape': (1, 1), '\xff'}", f4_payload(1, 1)), 0,
       "non-utf8 NPY header"},
      {"no descr", npy(1, "{'shape': (1, 1), }", f4_payload(1, 1)), 0, "no descr in NPY header"},
      {"fortran order", npy(1, "{'descr': '<f4', 'fortran_order': True, 'shape': (1, 1), }", f4_payload(1, 1)), 0,
       "fortran-order NPY unsupported"},
      {"no shape", npy(1, "{'descr': '<f4', }", f4_payload(1, 1)), 0, "no shape in NPY header"},
      {"big-endian", npy(1, "{'descr': '>f4', 'shape': (1, 1), }", f4_payload(1, 1)), 0,
       "unsupported NPY dtype >f4 (expected <f4, <f8 or <i8)"},
      {"half floats", npy(1, "{'descr': '<f2', 'shape': (1, 1), }", "\0\0"), 0,
       "unsupported NPY dtype <f2 (expected <f4, <f8 or <i8)"},
      {"ragged payload", npy(1, "{'descr': '<f4', 'shape': (1, 1), }", std::string(6, '\0')), 0,
       "NPY payload of 6 bytes is not a multiple of the 4-byte element size (<f4)"},
      {"one dimension", npy(1, "{'descr': '<f4', 'shape': (768,), }", f4_payload(768, 1)), 0,
       "expected a 2-D NPY matrix, got shape [768]"},
      {"count against shape", npy(1, "{'descr': '<f4', 'shape': (2, 3), }", f4_payload(5, 1)), 0,
       "NPY payload holds 5 values but shape [2, 3] needs 6"},
      // 2^63 x 2 wraps to 0, the payload's count
      {"a shape whose product wraps", npy(1, "{'descr': '<f4', 'shape': (9223372036854775808, 2), }", ""), 0,
       "NPY shape [9223372036854775808, 2] is too large"},
  };
  for (const auto& c : cases) {
    auto path = dir.write("m.npy", c.bytes);
    auto rows = read_npy_matrix(path);
    if (c.detail.empty()) {
      ASSERT_TRUE(rows.has_value()) << c.name << ": " << rows.error().display();
      ASSERT_EQ(rows->size(), c.rows) << c.name;
      // Rows come back scaled to unit length whatever was stored: 256 values of 2.0 have length
      // 32, so each becomes 0.0625. With no rows the loop checks nothing.
      for (const auto& row : *rows) {
        float norm = 0;
        for (float v : row) norm += v * v;
        EXPECT_NEAR(norm, 1.0f, 1e-5f) << c.name;
      }
    } else {
      ASSERT_FALSE(rows.has_value()) << c.name;
      // The path is part of the message, so the expected text is assembled for each run's
      // temporary directory.
      EXPECT_EQ(rows.error().display(), "as-norm cohort io error on " + path.string() + ": " + c.detail) << c.name;
    }
  }
}

TEST(ReadNpyMatrix, SizeCapAndMissingFile) {
  testing::TempDir dir;
  const auto big = dir / "big.npy";
  { std::ofstream(big) << ""; }
  // One byte above 8 MiB. The file is all zeros, so the size message also shows that the size is
  // checked before the magic bytes, which would give a different error.
  std::filesystem::resize_file(big, 8388609);
  EXPECT_EQ((read_npy_matrix(big).error().display()),
            "as-norm cohort io error on " + big.string() + ": npy file is 8388609 bytes; max is 8388608");
  EXPECT_EQ(read_npy_matrix(dir / "none.npy").error().display(),
            "as-norm cohort io error on " + (dir / "none.npy").string() + ": No such file or directory");
  // A rectangular matrix cannot have rows of different widths, so the error is built by hand to
  // check its wording. Its fields are row 0's width, the offending row and that row's width.
  EXPECT_EQ((AsNormError{AsNormError::RaggedRows{256, 3, 128}}.display()),
            "as-norm cohort rows must share one dimension: row 0 has 256, row 3 has 128");
}

TEST(ReadNpyMatrix, FilesWrittenByNumpy) {
  testing::TempDir dir;
  // One matrix is saved in three element types and with a version 2 header, and all four files
  // must read back as the same floats. asfortranarray makes numpy store the values column by
  // column and mark the header accordingly.
  const std::string script =
      "import numpy as np, sys\n"
      "d = sys.argv[1]\n"
      "m = np.arange(12).reshape(3, 4) + 1\n"
      "np.save(d + '/f4.npy', m.astype('<f4'))\n"
      "np.save(d + '/f8.npy', m.astype('<f8'))\n"
      "np.save(d + '/i8.npy', m.astype('<i8'))\n"
      "np.save(d + '/fortran.npy', np.asfortranarray(m.astype('<f4')))\n"
      "np.lib.format.write_array(open(d + '/v2.npy', 'wb'), m.astype('<f4'), version=(2, 0))\n";
  const auto script_path = dir.write("make.py", script);
  // Needs python3 at this path with numpy installed; if either is absent the exit status is not 0
  // and the test fails instead of being skipped.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script_path.string() + " " + dir.path().string()).c_str()), 0);
  for (const char* name : {"f4.npy", "f8.npy", "i8.npy", "v2.npy"}) {
    auto rows = read_npy_matrix(dir / name);
    ASSERT_TRUE(rows.has_value()) << name << ": " << rows.error().display();
    ASSERT_EQ(rows->size(), 3u) << name;
    // row 1 is (5, 6, 7, 8) scaled to unit length
    const float norm = std::sqrt(25.0f + 36.0f + 49.0f + 64.0f);
    // Equality is exact, so the reader must divide by the norm in single precision as done here.
    // The squares sum to 174 without rounding, which makes the first value 5 / sqrt(174), about
    // 0.379.
    EXPECT_EQ((*rows)[1], (std::vector<float>{5 / norm, 6 / norm, 7 / norm, 8 / norm})) << name;
  }
  // Read in row order, this payload would give scrambled rows, so the file is refused rather than
  // transposed.
  EXPECT_EQ(read_npy_matrix(dir / "fortran.npy").error(),
            (AsNormError{AsNormError::Io{(dir / "fortran.npy").string(), "fortran-order NPY unsupported"}}));
}

}  // namespace
}  // namespace tessarine
