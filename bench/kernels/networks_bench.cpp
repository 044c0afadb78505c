// Whole-network timings on generated models: segmentation_forward on 1, 4 and 16 windows of 10 s
// (one calling thread, and 8 threads calling one model at once), and the speaker embedding of 3 s and
// 10 s clips and a batch of eight 3 s clips (the f32 twin, the int8 file on the int8 engine and the
// int8 file fake-quantised in f32, with 1 and 3 intra-op threads; `networks_bench embedding` runs
// only these, `networks_bench segmentation` only the segmentation cases). Prints the minimum of 5
// runs. `networks_bench memory-long` and `memory-batch` embed one 10-minute clip or a batch of eight
// 8 s clips in this process and print its peak resident size. `networks_bench write-f32 DIR` writes the
// f32 files, the int8 files and the inputs for the onnxruntime comparison
// (onnxruntime/run.sh), which runs `networks_bench segmentation-file FILE N [CPU]` and `embedding-file FILE
// CLIPS FRAMES THREADS` beside its own cases (with CPU, the one-thread timing runs on that processor, where
// the script ran its own one-thread case just before). TALIVEN_BENCH_ISA=portable|avx2|avx-vnni|avx512 caps the
// kernels' instruction set for the whole run, so that one machine measures a smaller processor's paths.
// `networks_bench conv3x3-int8 [FRAMES [IN]]` times the embedding's 3x3 stride-1 layers (or the one with IN
// input channels) alone on the int8 engine.
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/isa_cap.h"
#include "support/onnx_writer.h"
#include "support/resnet34_model.h"
#include "support/segmentation_model.h"
#include "tessarine_kernels/conv2d.h"
#include "tessarine_kernels/intra.h"
#include "tessarine_kernels/resnet34.h"
#include "tessarine_kernels/segmentation.h"

namespace tk = tessarine_kernels;
using namespace tessarine_kernels::test;

namespace {

constexpr int kRuns = 5;

template <typename F>
double min_seconds(F&& f) {
  double best = 1e30;
  for (int i = 0; i < kRuns; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

std::vector<float> windows(std::size_t n, std::size_t t) {
  std::vector<float> out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto w = test_waveform(t, static_cast<std::uint32_t>(i + 1));
    out.insert(out.end(), w.begin(), w.end());
  }
  return out;
}

struct SegmentationTimes {
  double one;    // one calling thread
  double eight;  // 8 threads, each calling once on its own copy of the input, until the last call ends
};

// One warm-up call, then the minimum of 5, as onnxruntime/ort_bench.mjs times its side. The 8 calling
// threads live across the runs (as diarization's workers do, and the script's worker threads), each with
// its own copy of the input; a run is the wall time from their common start until the last call ends.
// With `cpu` (>= 0) the one-thread timing runs on that processor alone: this machine's processors do not all
// run at one speed, so the comparison pairs both sides on the same one. The calling threads start afterwards,
// with the process's own processors again.
SegmentationTimes time_segmentation(const tk::PowersetModel& model, std::size_t n, int cpu = -1) {
  const std::size_t t = 160000;
  const std::vector<float> samples = windows(n, t);
  cpu_set_t own;
  sched_getaffinity(0, sizeof own, &own);
  if (cpu >= 0) {
    cpu_set_t one_cpu;
    CPU_ZERO(&one_cpu);
    CPU_SET(cpu, &one_cpu);
    sched_setaffinity(0, sizeof one_cpu, &one_cpu);
  }
  (void)tk::segmentation_forward(model, samples, n, t);
  const double one = min_seconds([&] { (void)tk::segmentation_forward(model, samples, n, t); });
  sched_setaffinity(0, sizeof own, &own);
  constexpr int kCallers = 8;
  std::barrier start(kCallers + 1), done(kCallers + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      const std::vector<float> input = samples;
      for (int run = 0; run <= kRuns; ++run) {
        start.arrive_and_wait();
        (void)tk::segmentation_forward(model, input, n, t);
        done.arrive_and_wait();
      }
    });
  }
  const auto round = [&] {
    start.arrive_and_wait();
    done.arrive_and_wait();
  };
  round();  // warm-up
  const double eight = min_seconds(round);
  for (auto& th : threads) th.join();
  return {one, eight};
}

void bench_segmentation(const char* label, const tk::PowersetModel& model) {
  for (const std::size_t n : {std::size_t{1}, std::size_t{4}, std::size_t{16}}) {
    const auto [one, eight] = time_segmentation(model, n);
    std::printf("segmentation %-5s N=%-2zu  1 thread %8.1f ms   8 threads (8 calls) %8.1f ms\n", label, n, one * 1e3,
                eight * 1e3);
  }
}

tk::Tensor4 batch_of(std::size_t clips, std::size_t frames) {
  tk::Tensor4 x;
  tk::resize_tensor(x, clips, 1, tk::kFbankBands, frames);
  for (std::size_t b = 0; b < clips; ++b) {
    const std::vector<float> f = test_fbank(frames, static_cast<std::uint32_t>(b + 1));
    for (std::size_t t = 0; t < frames; ++t)
      for (std::size_t m = 0; m < tk::kFbankBands; ++m) x.at(b, 0, m, t) = f[t * tk::kFbankBands + m];
  }
  return x;
}

void embed_batch(const tk::ResNet34& net, const tk::Tensor4& x) {
  const tk::Tensor4 z = tk::resnet34_features(net, x, 0);
  for (std::size_t b = 0; b < x.n; ++b) {
    std::vector<float> s = net.pool_int8 ? tk::resnet34_pool_int8(z, b, z.w, net.pooling) : tk::statistics_pooling(z, b, z.w);
    tk::quantize_pooled_statistics(net, s);
    (void)tk::embedding_layer(net, s);
  }
}

// The int8 file with its convolutions kept off the engine: f32 with fake quantisation.
tk::ResNet34 without_engine(const tk::ResNet34& net) {
  tk::ResNet34 copy = net;
  copy.stem.combined_scales.clear();
  for (auto& stage : copy.stages) {
    for (tk::BasicBlock& block : stage) {
      block.conv1.combined_scales.clear();
      block.conv2.combined_scales.clear();
      if (block.shortcut) block.shortcut->combined_scales.clear();
    }
  }
  return copy;
}

// Side by side in one run: the f32 twin on our f32 path, the int8 file on the engine, and the int8
// file fake-quantised in f32; 1 intra-op thread, then the 3 the embedder sets for a batch.
void bench_embedding(const tk::ResNet34& twin, const tk::ResNet34& int8) {
  if (!tk::int8_conv_enabled()) std::printf("(the int8 engine is off in this process: no AVX2)\n");
  const tk::ResNet34 fake = without_engine(int8);
  struct Case {
    const char* what;
    std::size_t clips, frames;
  };
  const Case cases[] = {{"3 s clip", 1, 300}, {"10 s clip", 1, 1000}, {"8 x 3 s clips", 8, 300}};
  for (const unsigned threads : {1u, 3u}) {
    tk::set_default_conv_threads(threads);
    for (const Case& c : cases) {
      const tk::Tensor4 x = batch_of(c.clips, c.frames);
      const double f = min_seconds([&] { embed_batch(twin, x); });
      const double q = min_seconds([&] { embed_batch(int8, x); });
      const double fq = min_seconds([&] { embed_batch(fake, x); });
      std::printf("embedding %-14s %u thread(s): f32 twin %8.1f ms   int8 engine %8.1f ms (%.2fx)   int8 fake-quantised %8.1f ms\n",
                  c.what, threads, f * 1e3, q * 1e3, f / q, fq * 1e3);
    }
  }
  tk::set_default_conv_threads(1);
}

// The embedding's 3x3 stride-1 layers alone on the int8 engine (a 3 s clip's sizes), 1 and 3 intra-op
// threads: one call per image, f32 output, minimum of 5 runs.
void bench_conv3x3_int8(std::size_t frames, std::size_t only_in) {
  struct Layer {
    std::size_t in, out, h, w;
  };
  const Layer layers[] = {{1, 32, 80, frames},      {32, 32, 80, frames},     {64, 64, 40, (frames + 1) / 2},
                          {128, 128, 20, (frames + 3) / 4}, {256, 256, 10, (frames + 7) / 8}};
  for (const Layer& s : layers) {
    if (only_in != 0 && s.in != only_in) continue;
    std::uint32_t seed = static_cast<std::uint32_t>(s.in * 31 + s.out);
    const auto next = [&] {
      seed = seed * 1664525u + 1013904223u;
      return static_cast<std::int8_t>(static_cast<int>(seed >> 24) - 128);
    };
    tk::QuantizedWeight q;
    q.values.resize(s.out * s.in * 9);
    for (auto& v : q.values) v = next();
    q.scale.assign(s.out, 0.001f);
    const tk::Conv2dLayer layer =
        tk::build_conv2d_layer(std::vector<float>(s.out, 0.0f), q, s.out, s.in, 3, 1, tk::ActivationQuant{0.02f, -128});
    std::vector<std::int8_t> x(s.in * s.h * s.w);
    for (auto& v : x) v = next();
    tk::Tensor4 y;
    tk::resize_tensor(y, 1, s.out, s.h, s.w);
    for (const unsigned threads : {1u, 3u}) {
      tk::set_default_conv_threads(threads);
      for (int i = 0; i < (only_in != 0 ? 200 : 1); ++i) (void)tk::int8_conv_forward(layer, 1, s.h, s.w, x, y, true);
      const double t = min_seconds([&] { (void)tk::int8_conv_forward(layer, 1, s.h, s.w, x, y, true); });
      std::printf("conv3x3 int8 %3zu -> %3zu, %2zu x %4zu, %u thread(s): %8.3f ms\n", s.in, s.out, s.h, s.w, threads,
                  t * 1e3);
    }
  }
  tk::set_default_conv_threads(1);
}

// The cap named by TALIVEN_BENCH_ISA (read here only, never by the library); false for an unknown name.
bool apply_isa_cap() {
  const char* name = std::getenv("TALIVEN_BENCH_ISA");
  if (name == nullptr || *name == '\0') return true;
  const struct {
    const char* name;
    tk::IsaLevel level;
  } levels[] = {{"portable", tk::IsaLevel::Portable},
                {"avx2", tk::IsaLevel::Avx2},
                {"avx-vnni", tk::IsaLevel::AvxVnni},
                {"avx512", tk::IsaLevel::Avx512}};
  for (const auto& l : levels) {
    if (std::string(name) == l.name) {
      tk::detail::cpu_set_isa_cap(l.level);
      return true;
    }
  }
  std::fprintf(stderr, "TALIVEN_BENCH_ISA: unknown level %s\n", name);
  return false;
}

long peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
  if (!apply_isa_cap()) return 2;
  TempDir dir;
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "memory-long" || mode == "memory-batch") {
    write_file(dir.path() / "r.onnx", make_resnet34_model({.seed = 1}).bytes);
    auto net = tk::load_resnet34_model(dir.path() / "r.onnx");
    if (!net) return 1;
    if (mode == "memory-long") {
      const std::size_t frames = 60000;  // 10 minutes at 100 frames per second
      const std::vector<float> fbank = test_fbank(frames, 1);
      (void)tk::resnet34_forward(*net, fbank, frames);
    } else {
      embed_batch(*net, batch_of(8, 800));
    }
    std::printf("%s: peak resident %ld MB\n", mode.c_str(), peak_rss_mb());
    return 0;
  }
  if (mode == "write-f32" && argc > 2) {
    // The f32 files, the int8 files and the inputs of the runs above, for timing onnxruntime on the
    // same (see onnxruntime/).
    const std::filesystem::path out = argv[2];
    write_file(out / "seg_f32.onnx", make_segmentation_model({.int8 = false, .seed = 1}).bytes);
    write_file(out / "seg_int8.onnx", make_segmentation_model({.int8 = true, .seed = 1}).bytes);
    write_file(out / "res_f32.onnx", make_resnet34_model({.seed = 1}).bytes);
    write_file(out / "res_int8.onnx", make_resnet34_model({.int8 = true, .seed = 1}).bytes);
    const std::vector<float> w = windows(16, 160000);
    std::vector<float> fbank;
    for (std::uint32_t c = 1; c <= 8; ++c) {
      const std::vector<float> f = test_fbank(1000, c);
      fbank.insert(fbank.end(), f.begin(), f.end());
    }
    const auto raw = [](const std::vector<float>& v) {
      return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    };
    write_file(out / "waveforms.f32", raw(w));
    write_file(out / "fbank.f32", raw(fbank));
    // Our outputs of window 0 and of the first 3 s clip, which the onnxruntime script compares with its own.
    auto seg = tk::load_powerset_model(out / "seg_f32.onnx");
    auto seg_int8 = tk::load_powerset_model(out / "seg_int8.onnx");
    auto res = tk::load_resnet34_model(out / "res_f32.onnx");
    auto res_int8 = tk::load_resnet34_model(out / "res_int8.onnx");
    if (!seg || !seg_int8 || !res || !res_int8) return 1;
    auto log_probs = tk::segmentation_forward(*seg, std::span(w).first(160000), 1, 160000);
    auto log_probs_int8 = tk::segmentation_forward(*seg_int8, std::span(w).first(160000), 1, 160000);
    auto embedding = tk::resnet34_forward(*res, std::span(fbank).first(300 * 80), 300);
    auto embedding_int8 = tk::resnet34_forward(*res_int8, std::span(fbank).first(300 * 80), 300);
    if (!log_probs || !log_probs_int8 || !embedding || !embedding_int8) return 1;
    write_file(out / "seg_out.f32", raw(log_probs->log_probs));
    write_file(out / "seg_int8_out.f32", raw(log_probs_int8->log_probs));
    write_file(out / "emb_out.f32", raw(*embedding));
    write_file(out / "emb_int8_out.f32", raw(*embedding_int8));
    return 0;
  }
  if (mode == "embedding") {
    write_file(dir.path() / "res_f32.onnx", make_resnet34_model({.seed = 1}).bytes);
    write_file(dir.path() / "res_int8.onnx", make_resnet34_model({.int8 = true, .seed = 1}).bytes);
    auto twin = tk::load_resnet34_model(dir.path() / "res_f32.onnx");
    auto int8 = tk::load_resnet34_model(dir.path() / "res_int8.onnx");
    if (!twin || !int8) return 1;
    bench_embedding(*twin, *int8);
    return 0;
  }
  if (mode == "embedding-file" && argc > 5) {
    // One case on a given file, f32 or int8 (onnxruntime/ort_bench.mjs runs it right after onnxruntime's
    // same case): CLIPS clips of FRAMES frames with THREADS intra-op threads, minimum of 5 runs in ms.
    auto net = tk::load_resnet34_model(argv[2]);
    if (!net) return 1;
    const tk::Tensor4 x = batch_of(std::stoul(argv[3]), std::stoul(argv[4]));
    tk::set_default_conv_threads(static_cast<unsigned>(std::stoul(argv[5])));
    const double s = min_seconds([&] { embed_batch(*net, x); });
    tk::set_default_conv_threads(1);
    std::printf("%.1f\n", s * 1e3);
    return 0;
  }
  if (mode == "conv3x3-int8") {
    bench_conv3x3_int8(argc > 2 ? std::stoul(argv[2]) : 300, argc > 3 ? std::stoul(argv[3]) : 0);
    return 0;
  }
  if (mode == "segmentation-file" && argc > 3) {
    // One case on a given file (onnxruntime/ort_bench.mjs runs it right after onnxruntime's same case).
    auto model = tk::load_powerset_model(argv[2]);
    if (!model) return 1;
    const auto [one, eight] = time_segmentation(*model, std::stoul(argv[3]), argc > 4 ? std::stoi(argv[4]) : -1);
    std::printf("%.1f %.1f\n", one * 1e3, eight * 1e3);
    return 0;
  }
  if (mode == "segmentation") {
    write_file(dir.path() / "seg_f32.onnx", make_segmentation_model({.int8 = false, .seed = 1}).bytes);
    write_file(dir.path() / "seg_int8.onnx", make_segmentation_model({.int8 = true, .seed = 1}).bytes);
    auto seg_f32 = tk::load_powerset_model(dir.path() / "seg_f32.onnx");
    auto seg_int8 = tk::load_powerset_model(dir.path() / "seg_int8.onnx");
    if (!seg_f32 || !seg_int8) return 1;
    bench_segmentation("f32", *seg_f32);
    bench_segmentation("int8", *seg_int8);
    return 0;
  }
  if ((mode == "embedding-f32" || mode == "embedding-int8") && argc > 3) {
    // One network alone, for a profiler: CLIPS clips of FRAMES frames, minimum of 5 runs (times ROUNDS),
    // with THREADS (default 1) intra-op threads.
    write_file(dir.path() / "r.onnx", make_resnet34_model({.int8 = mode == "embedding-int8", .seed = 1}).bytes);
    auto net = tk::load_resnet34_model(dir.path() / "r.onnx");
    if (!net) return 1;
    const tk::Tensor4 x = batch_of(std::stoul(argv[2]), std::stoul(argv[3]));
    const int rounds = argc > 4 ? std::stoi(argv[4]) : 1;
    const unsigned threads = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 1;
    tk::set_default_conv_threads(threads);
    double s = 1e30;
    for (int i = 0; i < rounds; ++i) s = std::min(s, min_seconds([&] { embed_batch(*net, x); }));
    tk::set_default_conv_threads(1);
    std::printf("%s %s x %s frames, %u thread(s): %.1f ms\n", mode.c_str(), argv[2], argv[3], threads, s * 1e3);
    return 0;
  }
  if (mode == "segmentation-f32" || mode == "segmentation-int8") {
    // One network alone, for a profiler: 5 calls on N (default 1) windows of 10 s.
    const std::size_t n = argc > 2 ? std::stoul(argv[2]) : 1;
    write_file(dir.path() / "s.onnx", make_segmentation_model({.int8 = mode == "segmentation-int8", .seed = 1}).bytes);
    auto model = tk::load_powerset_model(dir.path() / "s.onnx");
    if (!model) return 1;
    const std::vector<float> samples = windows(n, 160000);
    const double s = min_seconds([&] { (void)tk::segmentation_forward(*model, samples, n, 160000); });
    std::printf("%s N=%zu: %.1f ms\n", mode.c_str(), n, s * 1e3);
    return 0;
  }
  write_file(dir.path() / "seg_f32.onnx", make_segmentation_model({.int8 = false, .seed = 1}).bytes);
  write_file(dir.path() / "seg_int8.onnx", make_segmentation_model({.int8 = true, .seed = 1}).bytes);
  write_file(dir.path() / "res_f32.onnx", make_resnet34_model({.seed = 1}).bytes);
  write_file(dir.path() / "res_int8.onnx", make_resnet34_model({.int8 = true, .seed = 1}).bytes);
  auto seg_f32 = tk::load_powerset_model(dir.path() / "seg_f32.onnx");
  auto seg_int8 = tk::load_powerset_model(dir.path() / "seg_int8.onnx");
  auto res_f32 = tk::load_resnet34_model(dir.path() / "res_f32.onnx");
  auto res_int8 = tk::load_resnet34_model(dir.path() / "res_int8.onnx");
  if (!seg_f32 || !seg_int8 || !res_f32 || !res_int8) return 1;
  bench_segmentation("f32", *seg_f32);
  bench_segmentation("int8", *seg_int8);
  bench_embedding(*res_f32, *res_int8);
  return 0;
}
