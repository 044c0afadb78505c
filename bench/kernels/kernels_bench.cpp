// GFLOP/s of gemm_f32 and packed_gemm_f32 (each through its chosen way, and the direct ways alone)
// against a bare OpenBLAS call on the shapes of the two diarization networks, the int8 product's forms
// on the LSTM's shapes, the embedding network's convolutions through both f32 ways, and the per-job
// overhead of the intra-op pool. Single thread; compare the figures as ratios within one run.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <vector>

#include "tessarine_kernels/conv2d.h"
#include "tessarine_kernels/gemm.h"
#include "tessarine_kernels/int8_gemm.h"
#include "tessarine_kernels/intra.h"

namespace tk = tessarine_kernels;

namespace {

std::vector<float> values(std::size_t count, std::uint32_t seed) {
  std::vector<float> out(count);
  for (float& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return out;
}

struct Operands {
  std::size_t m, n, k;
  std::vector<float> a, b, bias_n, bias_m, c;
  tk::WeightIdentity id;
  explicit Operands(const benchmark::State& state)
      : m(static_cast<std::size_t>(state.range(0))),
        n(static_cast<std::size_t>(state.range(1))),
        k(static_cast<std::size_t>(state.range(2))),
        a(values(m * k, 1)),
        b(values(k * n, 2)),
        bias_n(values(n, 3)),
        bias_m(values(m, 4)),
        c(m * n) {}
};

void report_flops(benchmark::State& state, const Operands& op) {
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(op.m * op.n * op.k),
                                                 benchmark::Counter::kIsIterationInvariantRate,
                                                 benchmark::Counter::kIs1000);
}

void BM_gemm_f32(benchmark::State& state) {
  Operands op(state);
  for (auto _ : state) {
    tk::gemm_f32(op.a, op.b, op.bias_n, op.c, op.m, op.n, op.k, &op.id);
    benchmark::DoNotOptimize(op.c.data());
  }
  report_flops(state, op);
}

void BM_gemm_f32_direct(benchmark::State& state) {
  Operands op(state);
  for (auto _ : state) {
    tk::gemm_f32_direct(op.a.data(), op.b.data(), op.bias_n.data(), op.c.data(), op.m, op.n, op.k);
    benchmark::DoNotOptimize(op.c.data());
  }
  report_flops(state, op);
}

void BM_packed_gemm_f32(benchmark::State& state) {
  Operands op(state);
  for (auto _ : state) {
    tk::packed_gemm_f32(op.a, op.b, op.bias_m, op.c, op.m, op.n, op.k, &op.id);
    benchmark::DoNotOptimize(op.c.data());
  }
  report_flops(state, op);
}

void BM_packed_gemm_f32_direct(benchmark::State& state) {
  Operands op(state);
  for (auto _ : state) {
    tk::packed_gemm_f32_direct(op.a.data(), op.b.data(), op.bias_m.data(), op.c.data(), op.m, op.n, op.k);
    benchmark::DoNotOptimize(op.c.data());
  }
  report_flops(state, op);
}

// The library alone: C = A x B, no bias, no cache.
void BM_openblas_sgemm(benchmark::State& state) {
  Operands op(state);
  tk::pin_pool_threads_once();
  const int m = static_cast<int>(op.m), n = static_cast<int>(op.n), k = static_cast<int>(op.k);
  for (auto _ : state) {
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, m, n, k, 1.0f, op.a.data(), k, op.b.data(), n, 0.0f,
                op.c.data(), n);
    benchmark::DoNotOptimize(op.c.data());
  }
  report_flops(state, op);
}

// M x N x K: segmentation network (one 10 s window; LSTM batch of 32), then ResNet34 convolutions
// lowered for 200 frames of 80 mel bands.
void network_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K"});
  b->Args({80, 2048, 251});    // sinc filter bank, one tile
  b->Args({60, 2048, 400});    // second front stage, one tile
  b->Args({60, 1773, 300});    // third front stage
  b->Args({589, 512, 60});     // LSTM input projection, first layer
  b->Args({589, 512, 256});    // LSTM input projection, later layers
  b->Args({32, 512, 128});     // LSTM recurrent step, batch of 32
  b->Args({1, 512, 128});      // LSTM recurrent step, one window (direct)
  b->Args({589, 128, 256});    // linear layer
  b->Args({589, 7, 128});      // classifier (direct)
  b->Args({32, 16000, 288});   // ResNet stage 1, 3x3 conv
  b->Args({64, 4000, 576});    // ResNet stage 2
  b->Args({128, 1000, 1152});  // ResNet stage 3
  b->Args({256, 250, 2304});   // ResNet stage 4
}

BENCHMARK(BM_gemm_f32)->Apply(network_shapes);
BENCHMARK(BM_gemm_f32_direct)->Apply(network_shapes);
BENCHMARK(BM_packed_gemm_f32)->Apply(network_shapes);
BENCHMARK(BM_packed_gemm_f32_direct)->Apply(network_shapes);
BENCHMARK(BM_openblas_sgemm)->Apply(network_shapes);

// The int8 product with its f32 store on the LSTM's shapes (M x N x K: the input projection's chunks of
// 128 gate rows, the recurrent step of 1, 4 and 16 windows), per form: 0 AVX2, 1 AVX-VNNI, 2 AVX-512 VNNI.
// GOP/s counts multiply-adds twice, as GFLOP/s does.
void BM_int8_product_f32(benchmark::State& state) {
  constexpr tk::Int8Form kForms[] = {tk::Int8Form::Avx2, tk::Int8Form::AvxVnni, tk::Int8Form::Vnni};
  const tk::Int8Form form = kForms[state.range(3)];
  if (!tk::int8_form_available(form)) {
    state.SkipWithError("form not available on this processor");
    return;
  }
  const auto m = static_cast<std::size_t>(state.range(0)), n = static_cast<std::size_t>(state.range(1)),
             k = static_cast<std::size_t>(state.range(2));
  std::vector<std::uint8_t> a(m * k);
  std::vector<std::int8_t> w(k * n);
  std::uint32_t seed = 7;
  for (auto& v : a) v = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  for (auto& v : w) v = static_cast<std::int8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  const tk::Int8Matrix packed = tk::pack_int8_matrix(w, k, n, {});
  const std::vector<float> scales(n, 0.01f), bias = values(n, 5);
  std::vector<float> out(m * n);
  for (auto _ : state) {
    tk::int8_product_f32(form, a.data(), m, 128, packed, 0.02f, scales, bias, false, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["GOP/s"] = benchmark::Counter(2.0 * static_cast<double>(m * n * k),
                                               benchmark::Counter::kIsIterationInvariantRate,
                                               benchmark::Counter::kIs1000);
}

void lstm_int8_shapes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"M", "N", "K", "form"});
  for (int form = 0; form < 3; ++form) {
    b->Args({128, 512, 60, form});
    b->Args({128, 512, 256, form});
    for (int rows : {1, 4, 16}) b->Args({rows, 512, 128, form});
  }
}

BENCHMARK(BM_int8_product_f32)->Apply(lstm_int8_shapes);

// One convolution of the embedding network on one 200-frame clip through either f32 way:
// out, in, k, stride, H, W (the input's), form (0 columns, 1 direct, 2 Winograd F(2x2, 3x3), 3 F(4x4, 3x3)).
// GFLOP/s counts the direct convolution's multiply-adds for every form.
void BM_conv2d_f32(benchmark::State& state) {
  const auto arg = [&](int i) { return static_cast<std::size_t>(state.range(i)); };
  const std::size_t out = arg(0), in = arg(1), k = arg(2), stride = arg(3), h = arg(4), w = arg(5);
  const tk::Conv2dLayer layer =
      tk::build_conv2d_layer(values(out, 1), values(out * in * k * k, 2), out, in, k, stride, std::nullopt);
  const tk::Tensor4 x{1, in, h, w, values(in * h * w, 3)};
  const tk::Conv2dF32Form forms[] = {tk::Conv2dF32Form::Columns, tk::Conv2dF32Form::Direct,
                                     tk::Conv2dF32Form::Winograd2, tk::Conv2dF32Form::Winograd4};
  const auto form = forms[state.range(6)];
  tk::Tensor4 y;
  for (auto _ : state) {
    tk::conv2d_f32_with(form, layer, x, layer.weights, y, false);
    benchmark::DoNotOptimize(y.values.data());
  }
  const tk::Conv2dSize o = tk::conv2d_output_size(layer, h, w);
  state.counters["GFLOP/s"] = benchmark::Counter(2.0 * static_cast<double>(out * in * k * k * o.h * o.w),
                                                 benchmark::Counter::kIsIterationInvariantRate,
                                                 benchmark::Counter::kIs1000);
}
void conv_shapes(benchmark::internal::Benchmark* b) {
  for (const int form : {0, 1}) {
    b->Args({32, 1, 3, 1, 80, 200, form});     // stem
    b->Args({32, 32, 3, 1, 80, 200, form});    // stage 1
    b->Args({64, 32, 3, 2, 80, 200, form});    // stage 2, downsampling
    b->Args({64, 32, 1, 2, 80, 200, form});    // stage 2, shortcut
    b->Args({64, 64, 3, 1, 40, 100, form});    // stage 2
    b->Args({128, 128, 3, 1, 20, 50, form});   // stage 3
    b->Args({256, 256, 3, 1, 10, 25, form});   // stage 4
  }
  for (const int form : {2, 3}) {
    b->Args({32, 32, 3, 1, 80, 200, form});
    b->Args({64, 64, 3, 1, 40, 100, form});
    b->Args({128, 128, 3, 1, 20, 50, form});
    b->Args({256, 256, 3, 1, 10, 25, form});
  }
}
BENCHMARK(BM_conv2d_f32)->Apply(conv_shapes);

void empty_part(void* data, std::size_t index) { benchmark::DoNotOptimize(data), benchmark::DoNotOptimize(index); }

// One job of n empty parts on the process-wide pool: the cost of publishing, waking and waiting.
void BM_intra_pool_job(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  tk::IntraOpPool& pool = tk::ensure_intra_pool();
  state.counters["workers"] = static_cast<double>(pool.workers());
  for (auto _ : state) {
    auto lock = tk::try_lock_intra_pool();
    tk::intra_pool_run(n, empty_part, nullptr);
  }
}
BENCHMARK(BM_intra_pool_job)->Arg(0)->Arg(1)->Arg(3)->Arg(64);

}  // namespace

BENCHMARK_MAIN();
