// f32 products: direct ways against naive loops bit for bit, the library way within a rounding
// bound, the way-selection thresholds, the packed caches' rules, and the int8 epilogue.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "gemm_kernels.h"
#include "tessarine_kernels/gemm.h"

namespace tk = tessarine_kernels;

namespace {

// Builds repeatable matrices from fixed seeds, multiplies them through the entries under test and
// compares the results with references computed here. Matrices are row-major: A is m by k, B is k
// by n and C is m by n, with the three sizes carried in one Shape. The bias holds n values, one
// per column, for gemm_f32 and m values, one per row, for packed_gemm_f32. An identity passed
// along names the weights, which are B in the first entry and A in the second. Tests that read
// cache counters run on a fresh thread, because entries and counts carry over from call to call.
struct Shape {
  std::size_t m, n, k;
};

// Values in [-2, 2) with mixed magnitudes, so reordered sums would show in the last bits.
std::vector<float> random_values(std::size_t count, std::uint32_t seed) {
  std::vector<float> out(count);
  // Unsigned arithmetic wraps by definition, so a seed gives the same sequence on every platform,
  // and a shorter count gives a prefix of a longer one.
  std::uint32_t state = seed * 2654435761u + 1;
  for (float& v : out) {
    state = state * 1664525u + 1013904223u;
    // The shift leaves 24 bits, which a float holds exactly, so unit stays below 1 and v below 2.
    const float unit = static_cast<float>(state >> 8) / static_cast<float>(1u << 24);
    // Modulo 4 the recurrence adds 3 at each step, so the two low bits visit all four values in
    // turn and exactly one value in four is scaled down.
    const float scale = ((state & 3u) == 0) ? 1e-3f : 1.0f;
    v = (unit * 4.0f - 2.0f) * scale;
  }
  return out;
}

// bias + products in k order, each product rounded before the addition.
std::vector<float> naive_product(const std::vector<float>& a, const std::vector<float>& b,
                                 const std::vector<float>& bias, Shape s, bool bias_per_row) {
  std::vector<float> c(s.m * s.n);
  for (std::size_t r = 0; r < s.m; ++r) {
    for (std::size_t j = 0; j < s.n; ++j) {
      // With k = 0 the inner loop does not run and the cell is the bias itself, which is what the
      // k = 0 shapes expect of the kernels.
      float sum = bias_per_row ? bias[r] : bias[j];
      for (std::size_t kk = 0; kk < s.k; ++kk) {
        // Kept apart from the addition because a single expression may be contracted into a fused
        // multiply-add, which rounds once and can change the last bit.
        const float product = a[r * s.k + kk] * b[kk * s.n + j];
        sum = sum + product;
      }
      c[r * s.n + j] = sum;
    }
  }
  return c;
}

// Stricter than comparing floats with ==: 0.0 and -0.0 count as different, while NaNs with equal
// bits count as the same.
bool same_bits(const std::vector<float>& x, const std::vector<float>& y) {
  // memcmp may not be given the null data of an empty vector, even for no bytes.
  return x.size() == y.size() && (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0);
}

// Rounding bound of a k-term f32 sum: k * eps * (|bias| + sum |a||b|), whatever the summation order
// or fusing the library uses. A wrong index or a missing term is far outside it.
void expect_within_rounding(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& bias,
                            const std::vector<float>& c, Shape s, bool bias_per_row) {
  const double eps = std::numeric_limits<float>::epsilon();
  for (std::size_t r = 0; r < s.m; ++r) {
    for (std::size_t j = 0; j < s.n; ++j) {
      // The reference is summed in double. A product of two 24-bit significands fits in double's
      // 53 bits, so each term is exact and only the additions round, far below the f32 bound.
      double exact = bias_per_row ? bias[r] : bias[j];
      double magnitude = std::fabs(exact);
      for (std::size_t kk = 0; kk < s.k; ++kk) {
        const double term = static_cast<double>(a[r * s.k + kk]) * b[kk * s.n + j];
        exact += term;
        magnitude += std::fabs(term);
      }
      // k products and the bias make k + 1 terms. The tiny constant keeps the bound above zero
      // when every term is zero.
      const double bound = static_cast<double>(s.k + 1) * eps * magnitude + 1e-30;
      // ASSERT_LE returns from this helper only: the first bad cell ends the check of this
      // product, and the calling test goes on with its next shape.
      ASSERT_LE(std::fabs(c[r * s.n + j] - exact), bound) << "at (" << r << ", " << j << ") of " << s.m << "x" << s.n
                                                          << "x" << s.k;
    }
  }
}

// Runs `body` on a fresh thread so that the thread's caches start empty.
template <typename Body>
void on_fresh_thread(Body body) {
  std::thread worker(body);
  // Joining before the return lets bodies capture the caller's locals by reference.
  worker.join();
}

}  // namespace

TEST(GemmDirect, EveryKernelSetMatchesNaiveLoopBitForBit) {
  const Shape shapes[] = {{1, 1, 1},   {3, 7, 5},    {5, 64, 32},  {2, 17, 40},  {4, 100, 3},   {13, 20, 7},
                          {1, 5, 3},   {8, 8, 1},    {12, 9, 33},  {7, 7, 4},    {2, 8, 2},     {16, 64, 31},
                          {9, 23, 0},  {20, 1, 6},   {4, 16, 64},  {11, 33, 17}, {589, 7, 128}, {17, 5, 70},
                          {8, 7, 3},   {16, 1, 130}, {24, 3, 64},  {9, 4, 0},    {12, 24, 9},   {12, 47, 40}};
  const auto sets = tk::detail::runnable_direct_kernels();
  for (const auto& kernels : sets) {
    for (const Shape s : shapes) {
      const auto a = random_values(s.m * s.k, 1);
      const auto b = random_values(s.k * s.n, 2);
      const auto bias_n = random_values(s.n, 3);
      const auto bias_m = random_values(s.m, 4);
      // 99 lies outside what the kernels should leave behind by accident, so a cell that is never
      // written, or is added to instead of overwritten, fails the comparison.
      std::vector<float> c(s.m * s.n, 99.0f);
      // The flag beside the bias pointer selects its layout: true reads n values, one per column,
      // false reads m values, one per row.
      tk::detail::direct_product(kernels, a.data(), b.data(), {bias_n.data(), true}, c.data(), s.m, s.n, s.k);
      EXPECT_TRUE(same_bits(c, naive_product(a, b, bias_n, s, false)))
          << kernels.name << " " << s.m << "x" << s.n << "x" << s.k;
      // Refilled so that results of the first call cannot hide cells the second one leaves out.
      std::fill(c.begin(), c.end(), 99.0f);
      tk::detail::direct_product(kernels, a.data(), b.data(), {bias_m.data(), false}, c.data(), s.m, s.n, s.k);
      EXPECT_TRUE(same_bits(c, naive_product(a, b, bias_m, s, true)))
          << kernels.name << " packed " << s.m << "x" << s.n << "x" << s.k;
    }
  }
  // The entries' own direct ways use one of these sets.
  const Shape s{13, 20, 7};
  const auto a = random_values(s.m * s.k, 1);
  const auto b = random_values(s.k * s.n, 2);
  const auto bias_m = random_values(s.m, 4);
  std::vector<float> c(s.m * s.n);
  tk::packed_gemm_f32_direct(a.data(), b.data(), bias_m.data(), c.data(), s.m, s.n, s.k);
  EXPECT_TRUE(same_bits(c, naive_product(a, b, bias_m, s, true)));
}

TEST(GemmDirect, AxpyRoundsEachProductAtEveryTailLength) {
  for (const auto& kernels : tk::detail::runnable_direct_kernels()) {
    // Starts at 0, where the kernel must accept a zero length, and covers every remainder of
    // vector widths 4, 8, 16 and 32.
    for (std::size_t n = 0; n <= 37; ++n) {
      const auto x = random_values(n, 5);
      auto y = random_values(n, 6);
      std::vector<float> expected(n);
      for (std::size_t i = 0; i < n; ++i) {
        // 0.3f has a full significand, so most products need rounding and a fused multiply-add
        // would show. A power of two such as 2.0f would give exact products and hide it.
        const float product = x[i] * 0.3f;
        expected[i] = product + y[i];
      }
      kernels.axpy(0.3f, x.data(), y.data(), n);
      EXPECT_TRUE(same_bits(y, expected)) << kernels.name << " n = " << n;
    }
  }
  std::vector<float> x = {1.0f, 2.0f, 3.0f}, y = {1.0f, 1.0f, 1.0f};
  tk::axpy_f32(2.0f, x, y);
  EXPECT_EQ(y, (std::vector<float>{3.0f, 5.0f, 7.0f}));
}

TEST(GemmWay, ThresholdsAtTheirBounds) {
  constexpr std::size_t kHuge = std::numeric_limits<std::size_t>::max();
  const struct {
    Shape shape;
    // Expected answer of gemm_prefers_library. The three conditions hold together: N at least 64,
    // K at least 32 and M * N * K at least 16,384. The 1000-row cases have millions of units of
    // work and are still refused for N or K alone.
    bool library;
  } cases[] = {
      {{5, 64, 32}, false},     // 10,240 below 16,384
      {{8, 64, 32}, true},      // exactly 16,384
      {{1000, 63, 1000}, false},  // N below 64
      {{1000, 64, 31}, false},  // K below 32
      {{1, 512, 32}, true},     // one row, enough work
      {{0, 64, 32}, false},     // no rows, no work
      {{kHuge, 64, 32}, true},  // the product saturates instead of wrapping
      {{kHuge / 2, 128, 64}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tk::gemm_prefers_library(c.shape.m, c.shape.n, c.shape.k), c.library)
        << c.shape.m << "x" << c.shape.n << "x" << c.shape.k;
  }
}

TEST(GemmWay, EntriesTakeTheDirectWayBelowTheThresholds) {
  // Each shape misses at least one threshold: 5x64x32 has too little work, 40x63x200 too few
  // columns, 64x200x31 too small a K, and 13x20x7 misses all three.
  const Shape shapes[] = {{5, 64, 32}, {40, 63, 200}, {13, 20, 7}, {64, 200, 31}};
  for (const Shape s : shapes) {
    const auto a = random_values(s.m * s.k, 7);
    const auto b = random_values(s.k * s.n, 8);
    const auto bias_n = random_values(s.n, 9);
    const auto bias_m = random_values(s.m, 10);
    std::vector<float> c(s.m * s.n);
    tk::gemm_f32(a, b, bias_n, c, s.m, s.n, s.k);
    // Bit equality is demanded here because the direct way follows the naive order, a promise the
    // library way does not make.
    EXPECT_TRUE(same_bits(c, naive_product(a, b, bias_n, s, false))) << s.m << "x" << s.n << "x" << s.k;
    tk::packed_gemm_f32(a, b, bias_m, c, s.m, s.n, s.k);
    EXPECT_TRUE(same_bits(c, naive_product(a, b, bias_m, s, true))) << "packed " << s.m << "x" << s.n << "x" << s.k;
  }
}

TEST(GemmWay, LibraryWayWithinRoundingBoundAndCachesTheWeights) {
  // Shapes of the two networks: LSTM projections, linear layers, lowered convolutions.
  const Shape shapes[] = {{8, 64, 32}, {100, 512, 60}, {32, 512, 128}, {80, 256, 251}, {60, 300, 400}, {7, 129, 33}};
  on_fresh_thread([&] {
    for (const Shape s : shapes) {
      const auto a = random_values(s.m * s.k, 11);
      const auto b = random_values(s.k * s.n, 12);
      const auto bias_n = random_values(s.n, 13);
      const auto bias_m = random_values(s.m, 14);
      // A new identity for each shape. The one id can name B in the first call and A in the second
      // because the two entries look it up in separate caches.
      tk::WeightIdentity id;
      std::vector<float> c(s.m * s.n);
      // Read just before the call, since the count keeps growing over the shapes. A rise of
      // exactly one shows that the call went through the cache, and so took the library way.
      const auto b_lookups = tk::gemm_b_cache().lookups();
      tk::gemm_f32(a, b, bias_n, c, s.m, s.n, s.k, &id);
      EXPECT_EQ(tk::gemm_b_cache().lookups(), b_lookups + 1);
      expect_within_rounding(a, b, bias_n, c, s, false);
      const auto a_lookups = tk::packed_a_cache().lookups();
      tk::packed_gemm_f32(a, b, bias_m, c, s.m, s.n, s.k, &id);
      EXPECT_EQ(tk::packed_a_cache().lookups(), a_lookups + 1);
      expect_within_rounding(a, b, bias_m, c, s, true);
    }
  });
}

TEST(GemmWay, LibraryAccumulatesOntoC) {
  const Shape s{16, 64, 64};
  const auto a = random_values(s.m * s.k, 15);
  const auto b = random_values(s.k * s.n, 16);
  auto c = random_values(s.m * s.n, 17);
  // The call overwrites c, so its starting values are saved. They take the place of the bias in
  // the reference sum below.
  const auto start = c;
  // No bias and no identity are given; the final true asks for the product to be added to c
  // instead of replacing it. The call reports success, and without it the comparison below would
  // mean nothing.
  ASSERT_TRUE(tk::library_gemm_f32(a.data(), b.data(), nullptr, c.data(), s.m, s.n, s.k, nullptr, true));
  const double eps = std::numeric_limits<float>::epsilon();
  for (std::size_t r = 0; r < s.m; ++r) {
    for (std::size_t j = 0; j < s.n; ++j) {
      double exact = start[r * s.n + j];
      double magnitude = std::fabs(exact);
      for (std::size_t kk = 0; kk < s.k; ++kk) {
        const double term = static_cast<double>(a[r * s.k + kk]) * b[kk * s.n + j];
        exact += term;
        magnitude += std::fabs(term);
      }
      ASSERT_LE(std::fabs(c[r * s.n + j] - exact), (s.k + 1) * eps * magnitude);
    }
  }
}

TEST(GemmCache, ThirtyThirdMatrixIsPackedOnEveryCall) {
  on_fresh_thread([] {
    // The smallest work that takes the library way, 8 * 64 * 32 = 16,384. Any smaller shape would
    // bypass the cache and break the counts.
    const Shape s{8, 64, 32};
    const auto a = random_values(s.m * s.k, 18);
    const auto bias = random_values(s.n, 19);
    std::vector<std::vector<float>> weights;
    std::vector<tk::WeightIdentity> ids(33);
    for (std::size_t i = 0; i < ids.size(); ++i) weights.push_back(random_values(s.k * s.n, 100 + i));
    std::vector<float> c(s.m * s.n);
    auto& cache = tk::gemm_b_cache();
    const auto run_all = [&] {
      for (std::size_t i = 0; i < ids.size(); ++i) {
        tk::gemm_f32(a, weights[i], bias, c, s.m, s.n, s.k, &ids[i]);
        expect_within_rounding(a, weights[i], bias, c, s, false);
      }
    };
    run_all();
    EXPECT_EQ(cache.size(), 32u);
    // The counts are absolute and rely on the cache starting empty. The first round packs all 33
    // matrices but keeps 32; each later round finds those 32 and packs the last one again, giving
    // 34 and then 35.
    EXPECT_EQ(cache.packs(), 33u);
    run_all();
    EXPECT_EQ(cache.packs(), 34u) << "only the 33rd matrix is packed again";
    run_all();
    EXPECT_EQ(cache.packs(), 35u);

    // Released weights leave the cache, and the 33rd matrix then finds room.
    ids.erase(ids.begin());
    weights.erase(weights.begin());
    run_all();
    EXPECT_EQ(cache.size(), 32u);
    // 31 matrices are still cached and the former 33rd is packed once more, now into the free
    // place: 35 + 1 = 36. The next round packs nothing.
    EXPECT_EQ(cache.packs(), 36u);
    run_all();
    EXPECT_EQ(cache.packs(), 36u);
  });
}

TEST(GemmCache, EntryIsNeverReusedForAnotherMatrixInTheSameStorage) {
  on_fresh_thread([] {
    const Shape s{8, 64, 32};
    const auto a = random_values(s.m * s.k, 20);
    const auto bias = random_values(s.n, 21);
    std::vector<float> storage = random_values(s.k * s.n, 22);
    std::vector<float> c(s.m * s.n);
    {
      tk::WeightIdentity first;
      tk::gemm_f32(a, storage, bias, c, s.m, s.n, s.k, &first);
    }
    storage = random_values(s.k * s.n, 23);  // a later matrix in the same storage
    tk::WeightIdentity second;
    tk::gemm_f32(a, storage, bias, c, s.m, s.n, s.k, &second);
    // Both matrices have the same shape, so only the identity tells them apart. A product made
    // from the first one's packed data would fall far outside the bound.
    expect_within_rounding(a, storage, bias, c, s, false);
    EXPECT_EQ(tk::gemm_b_cache().size(), 1u);

    // More rows against the same matrix find the entry again.
    const Shape taller{16, 64, 32};
    const auto a_taller = random_values(taller.m * taller.k, 26);
    std::vector<float> c_taller(taller.m * taller.n);
    const auto packs = tk::gemm_b_cache().packs();
    tk::gemm_f32(a_taller, storage, bias, c_taller, taller.m, taller.n, taller.k, &second);
    EXPECT_EQ(tk::gemm_b_cache().packs(), packs);
    expect_within_rounding(a_taller, storage, bias, c_taller, taller, false);
  });
}

TEST(GemmEpilogue, DequantizesInt32Products) {
  // Each output is acc * 0.5 * scale + bias, plus the old value when accumulating. In the first
  // case -3 * 0.5 * 4 - 1 = -7; in the last, 10 + 7 * 0.5 * 4 = 24. All values are exact in
  // binary, so the test can compare with ==.
  const std::vector<std::int32_t> acc = {2, -3, 5, 7};  // 2 rows x 2 columns
  const struct {
    const char* name;
    std::vector<float> scales;
    std::vector<float> bias;
    bool accumulate;
    std::vector<float> expected;
  } cases[] = {
      {"scale per column, bias", {2.0f, 4.0f}, {1.0f, -1.0f}, false, {3.0f, -7.0f, 6.0f, 13.0f}},
      {"one shared scale", {3.0f}, {0.0f, 0.0f}, false, {3.0f, -4.5f, 7.5f, 10.5f}},
      {"no scale counts as 1.0", {}, {0.5f, 0.5f}, false, {1.5f, -1.0f, 3.0f, 4.0f}},
      {"accumulates onto C", {2.0f, 4.0f}, {}, true, {12.0f, 4.0f, 15.0f, 24.0f}},
  };
  for (const auto& c : cases) {
    // Nonzero start values separate the two modes: without accumulate they must vanish, with it
    // they must be included.
    std::vector<float> out = {10.0f, 10.0f, 10.0f, 10.0f};
    tk::dequantize_int32_products(acc, 2, 2, 0.5f, c.scales, c.bias, c.accumulate, out);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

extern "C" int openblas_get_num_threads(void);
extern "C" int openblas_get_parallel(void);

// The library linked is the serial build: it has no pool that a threaded build would start, idle, as
// the program loads, and its products run on the caller's thread whatever the user's variable says.
TEST(GemmPool, TheLibraryRunsOnTheCallersThreadOnly) {
  EXPECT_EQ(openblas_get_parallel(), 0) << "a threaded OpenBLAS build is linked";
  const char* user_value = std::getenv("OPENBLAS_NUM_THREADS");
  // Copied into a string because the buffer getenv returns may change when the environment does.
  // An unset variable also becomes empty here, so presence is compared separately below.
  const std::string before = user_value != nullptr ? user_value : "";
  tk::pin_pool_threads_once();
  // The second call checks that repeating it does no harm.
  tk::pin_pool_threads_once();
  EXPECT_EQ(openblas_get_num_threads(), 1);
  // The user's own setting is left as it was.
  const char* after = std::getenv("OPENBLAS_NUM_THREADS");
  EXPECT_EQ(after != nullptr, user_value != nullptr);
  if (after != nullptr) {
    EXPECT_EQ(before, after);
  }
}

TEST(GemmWay, ConcurrentCallersGetTheirOwnResults) {
  const Shape s{80, 256, 251};
  constexpr int kThreads = 4;
  std::vector<std::vector<float>> inputs, expected_gemm, expected_packed;
  const auto weights = random_values(s.m * s.k, 30);
  const auto b_weights = random_values(s.k * s.n, 31);
  const auto bias_n = random_values(s.n, 32);
  const auto bias_m = random_values(s.m, 33);
  for (int t = 0; t < kThreads; ++t) {
    inputs.push_back(random_values(s.k * s.n, 40 + t));
    std::vector<float> c(s.m * s.n);
    // References are computed on one thread and without an identity. The threads pass identities,
    // so packed weights from a cache must give the same bits as weights given without one.
    tk::packed_gemm_f32(weights, inputs[t], bias_m, c, s.m, s.n, s.k);
    expected_packed.push_back(c);
    tk::gemm_f32(weights, b_weights, bias_n, c, s.m, s.n, s.k);
    expected_gemm.push_back(c);
  }
  // One shared, read-only weight set under one identity, as a loaded network is shared.
  const tk::WeightIdentity weights_id, b_id;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Everything else is shared by
    // reference and only read, apart from the atomic counter; each thread writes to its own c.
    threads.emplace_back([&, t] {
      std::vector<float> c(s.m * s.n);
      // Repeated so that later rounds run on weights the first round has already packed, while the
      // other threads are still working.
      for (int round = 0; round < 10; ++round) {
        tk::packed_gemm_f32(weights, inputs[t], bias_m, c, s.m, s.n, s.k, &weights_id);
        if (!same_bits(c, expected_packed[t])) mismatches.fetch_add(1);
        tk::gemm_f32(weights, b_weights, bias_n, c, s.m, s.n, s.k, &b_id);
        if (!same_bits(c, expected_gemm[t])) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}
