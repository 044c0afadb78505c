// f32 matrix products: two entries that pick a direct way written here or the published BLAS library,
// the per-thread caches of weight operands, and the epilogue of int8 products.
//
//   tessarine_kernels::WeightIdentity id;                        // kept beside the weights they name
//   tessarine_kernels::gemm_f32(a, b, bias_n, c, m, n, k, &id);  // C = A x B + bias per column, B cached
//   tessarine_kernels::packed_gemm_f32(w, cols, bias_m, c, m, n, k, &id);  // bias per row, A cached
//
// Matrices are row-major: A [M, K], B [K, N], C [M, N]. The direct ways add bias + A(r,0)B(0,c) +
// A(r,1)B(1,c) + ... left to right, every product rounded before its addition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tessarine_kernels {

// The identity of one weight matrix for the packed caches. A fresh object gets an id never used
// before; copies share it. Cache entries of an identity whose last copy is gone are dropped.
class WeightIdentity {
 public:
  WeightIdentity();
  std::uint64_t id() const { return *token_; }
  std::weak_ptr<const std::uint64_t> watch() const { return token_; }

 private:
  std::shared_ptr<const std::uint64_t> token_;
};

// A per-thread list of weight operands prepared for the library, at most kMaxEntries long.
class PackedMatrixCache {
 public:
  // Entries per thread and cache; weight sets of both networks stay below it.
  static constexpr std::size_t kMaxEntries = 32;

  // The cached copy of `weights` [rows, cols] for `identity`, prepared and kept when absent and room
  // remains. nullptr when the cache is full: the library then prepares the operand for this call only.
  const float* find_or_add(const WeightIdentity& identity, const float* weights, std::size_t rows,
                           std::size_t cols);
  std::size_t size() const { return entries_.size(); }
  // Counters of this cache: lookups, and lookups that had to prepare the operand (kept or not).
  std::uint64_t lookups() const { return lookups_; }
  std::uint64_t packs() const { return packs_; }

 private:
  struct Entry {
    std::uint64_t id = 0;
    std::weak_ptr<const std::uint64_t> alive;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::vector<float> packed;
  };
  std::vector<Entry> entries_;
  std::uint64_t lookups_ = 0;
  std::uint64_t packs_ = 0;
};

// This thread's caches: B operands of gemm_f32 (also used by the recurrent product) and A operands
// of packed_gemm_f32.
PackedMatrixCache& gemm_b_cache();
PackedMatrixCache& packed_a_cache();

// The library takes a product when N >= 64, K >= 32 and M x N x K >= 16384 (the product saturating).
bool gemm_prefers_library(std::size_t m, std::size_t n, std::size_t k);
// For an M x `columns` x K product taken in tiles of `tile` columns (one call each, the last one
// narrower): the first column from which the tiles take the direct way; `columns` when none does.
std::size_t gemm_direct_tiles_from(std::size_t m, std::size_t columns, std::size_t tile, std::size_t k);

// Once per process: pins the library's own thread pool to one thread unless the user set its
// variable (OPENBLAS_NUM_THREADS). Called before every library product and by model loaders. The
// build linked (serial) has no pool, so its products always run on the calling thread; the pin
// keeps that true of a threaded build too.
void pin_pool_threads_once();

// y(i) = x(i) * a + y(i) over y.size() values; x holds at least as many.
void axpy_f32(float a, std::span<const float> x, std::span<float> y);

// C = A x B + bias, bias (N values) added to every row. Library or direct way by shape.
void gemm_f32(std::span<const float> a, std::span<const float> b, std::span<const float> bias, std::span<float> c,
              std::size_t m, std::size_t n, std::size_t k, const WeightIdentity* b_identity = nullptr);
// C = A x B + bias, bias(r) (M values) added to every element of row r. Library or direct way by shape.
void packed_gemm_f32(std::span<const float> a, std::span<const float> b, std::span<const float> bias,
                     std::span<float> c, std::size_t m, std::size_t n, std::size_t k,
                     const WeightIdentity* a_identity = nullptr);

// The two direct ways alone, whatever the shape.
void gemm_f32_direct(const float* a, const float* b, const float* bias, float* c, std::size_t m, std::size_t n,
                     std::size_t k);
void packed_gemm_f32_direct(const float* a, const float* b, const float* bias, float* c, std::size_t m,
                            std::size_t n, std::size_t k);

// The library way alone: C = A x B + bias per column, or C += A x B when `accumulate` (bias unused).
// B is looked up in this thread's gemm_b_cache when an identity is given. false when the library
// cannot take the call (sizes beyond its integer range); C is then untouched.
bool library_gemm_f32(const float* a, const float* b, const float* bias, float* c, std::size_t m, std::size_t n,
                      std::size_t k, const WeightIdentity* b_identity, bool accumulate);
// The library way of packed_gemm_f32: C = A x B + bias per row, A looked up in packed_a_cache.
bool library_packed_gemm_f32(const float* a, const float* b, const float* bias, float* c, std::size_t m,
                             std::size_t n, std::size_t k, const WeightIdentity* a_identity);

// Epilogue of an int8 product: c(r, j) = (f32(acc(r, j)) * s) * w(j) + addend(j), with w(j) the
// weight scale of column j when there is one per column, else the first (1.0 when none); the addend
// is bias(j) (0 when no bias is given), or c's current value when `accumulate`.
void dequantize_int32_products(std::span<const std::int32_t> acc, std::size_t rows, std::size_t cols, float s,
                               std::span<const float> weight_scales, std::span<const float> bias, bool accumulate,
                               std::span<float> c);

}  // namespace tessarine_kernels
