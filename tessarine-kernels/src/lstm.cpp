// Loading a bidirectional LSTM layer (f32 repacking and the optional int8 copies), the int8
// projection, the scalar cell and the forward pass. The vector cells and products live in
// lstm_cell_avx2.cpp, lstm_cell_avx512.cpp and lstm_recurrent_*.cpp.
#include <algorithm>
#include <cassert>
#include <cmath>
#include <optional>
#include <utility>

#include "isa_forms.h"
#include "lstm_cell.h"
#include "quantize_kernels.h"
#include "tessarine_kernels/lstm.h"

namespace tessarine_kernels {
namespace {

// Gate rows of one chunk of the input projection (about 256 KB of gates).
constexpr std::size_t kProjectionRows = 128;
// Scales below this make the quantised activations meaningless; the f32 way runs instead.
constexpr float kMinActivationScale = 1e-12f;
// Zero point of the quantised activations.
constexpr std::uint8_t kActivationZero = 128;

// [rows, cols] block of `src` to [cols, rows]: out(k, g) = src(g, k).
template <typename T>
std::vector<T> transpose_gate_rows(const T* src, std::size_t rows, std::size_t cols) {
  std::vector<T> out(rows * cols);
  for (std::size_t g = 0; g < rows; ++g)
    for (std::size_t k = 0; k < cols; ++k) out[k * rows + g] = src[g * cols + k];
  return out;
}

// The int8 copy of W or R as [direction, n, 4H], with its scale and zero-point lists; none when the
// file holds no usable INT8 tensor of either orientation.
struct QuantizedLstmTensor {
  std::vector<std::int8_t> values;
  std::vector<float> scale;
  std::vector<std::int8_t> zero_point;
};

std::optional<QuantizedLstmTensor> load_lstm_quantized_weight(const OnnxInitializers& inits,
                                                              const std::string& name, std::size_t n) {
  if (auto q = get_quantized_weight(inits, name, {2, n, kLstmGates})) {
    return QuantizedLstmTensor{std::move(q->values), std::move(q->scale), std::move(q->zero_point)};
  }
  auto q = get_quantized_weight(inits, name, {2, kLstmGates, n});
  if (!q) return std::nullopt;
  QuantizedLstmTensor out{{}, std::move(q->scale), std::move(q->zero_point)};
  out.values.reserve(q->values.size());
  for (std::size_t d = 0; d < 2; ++d) {
    std::vector<std::int8_t> block = transpose_gate_rows(q->values.data() + d * kLstmGates * n, kLstmGates, n);
    out.values.insert(out.values.end(), block.begin(), block.end());
  }
  return out;
}

bool all_zero(const std::vector<std::int8_t>& values) {
  return std::all_of(values.begin(), values.end(), [](std::int8_t v) { return v == 0; });
}

LstmInt8Weights direction_int8(const QuantizedLstmTensor& q, std::size_t n, std::size_t d) {
  const std::vector<std::int8_t> zero = select_direction_params(q.zero_point, d);
  LstmInt8Weights w;
  w.matrix = pack_int8_matrix(std::span(q.values).subspan(d * n * kLstmGates, n * kLstmGates), n, kLstmGates, zero);
  w.scales = select_direction_params(q.scale, d);
  return w;
}

// Rounds half away from zero onto 0..255 around 128; NaN, which has no level, takes the zero point.
std::uint8_t quantize_activation(float a, float s) {
  const float q = std::roundf(a / s + 128.0f);
  if (!(q >= 0.0f)) return q < 0.0f ? 0 : kActivationZero;
  return q > 255.0f ? 255 : static_cast<std::uint8_t>(q);
}

// Per-thread scratch that a call takes for itself and hands back, so it is reused across calls.
struct LstmScratch {
  std::vector<float> gates;
  std::vector<float> h;
  std::vector<float> c;
};

}  // namespace

void detail::add_product_portable(const float* h, const float* r_t, float* gates, std::size_t n,
                                        std::size_t hidden, std::size_t cols, std::size_t first_col) {
  for (std::size_t row = 0; row < n; ++row) {
    float* g = gates + row * cols;
    for (std::size_t k = 0; k < hidden; ++k) {
      const float a = h[row * hidden + k];
      const float* w = r_t + k * cols;
      for (std::size_t j = first_col; j < cols; ++j) g[j] = w[j] * a + g[j];
    }
  }
}

float lstm_sigmoid(float v) {
  const float x = std::max(v, -40.0f);
  if (x > 40.0f) return 1.0f;
  return 1.0f / (1.0f + std::exp(-x));
}

void detail::lstm_cell_scalar_from(const float* gates, float* c, float* h, std::size_t hidden, std::size_t first) {
  for (std::size_t j = first; j < hidden; ++j) {
    const float i = lstm_sigmoid(gates[j]);
    const float o = lstm_sigmoid(gates[hidden + j]);
    const float f = lstm_sigmoid(gates[2 * hidden + j]);
    const float g = std::tanh(gates[3 * hidden + j]);
    const float kept = f * c[j];
    const float added = i * g;
    c[j] = kept + added;
    h[j] = std::tanh(c[j]) * o;
  }
}

void lstm_cell_scalar(const float* gates, float* c, float* h, std::size_t hidden) {
  detail::lstm_cell_scalar_from(gates, c, h, hidden, 0);
}

void lstm_cell(const float* gates, float* c, float* h, std::size_t hidden) {
  switch (detail::f32_form()) {
    case detail::F32Form::Avx512: lstm_cell_vector(gates, c, h, hidden); return;
    case detail::F32Form::Avx2: detail::lstm_cell_avx2(gates, c, h, hidden); return;
    case detail::F32Form::Portable: break;
  }
  lstm_cell_scalar(gates, c, h, hidden);
}

KernelResult<BiLstmLayer> load_lstm_weights(const OnnxInitializers& inits, const std::string& w_name,
                                            const std::string& r_name, const std::string& b_name,
                                            std::size_t input_size) {
  auto w = get_initializer(inits, w_name, {2, kLstmGates, input_size});
  if (!w) return kernel_fail(std::move(w.error()));
  auto r = get_initializer(inits, r_name, {2, kLstmGates, kLstmHidden});
  if (!r) return kernel_fail(std::move(r.error()));
  auto b = get_initializer(inits, b_name, {2, 2 * kLstmGates});
  if (!b) return kernel_fail(std::move(b.error()));

  BiLstmLayer layer;
  layer.input_size = input_size;
  for (std::size_t d = 0; d < 2; ++d) {
    layer.w_t[d] = transpose_gate_rows(w->data() + d * kLstmGates * input_size, kLstmGates, input_size);
    layer.r_t[d] = transpose_gate_rows(r->data() + d * kLstmGates * kLstmHidden, kLstmGates, kLstmHidden);
    layer.bias[d].resize(kLstmGates);
    const float* bd = b->data() + d * 2 * kLstmGates;
    for (std::size_t g = 0; g < kLstmGates; ++g) layer.bias[d][g] = bd[g] + bd[kLstmGates + g];
    if (detail::f32_form() != detail::F32Form::Portable) {
      layer.w_panels[d] = detail::pack_gate_panels(layer.w_t[d].data(), input_size, kLstmGates);
      layer.r_panels[d] = detail::pack_gate_panels(layer.r_t[d].data(), kLstmHidden, kLstmGates);
    }
  }

  const auto w_q = load_lstm_quantized_weight(inits, w_name, input_size);
  const auto r_q = load_lstm_quantized_weight(inits, r_name, kLstmHidden);
  if (w_q && r_q && all_zero(w_q->zero_point) && all_zero(r_q->zero_point)) {
    for (std::size_t d = 0; d < 2; ++d) {
      layer.w_i8[d] = direction_int8(*w_q, input_size, d);
      layer.r_i8[d] = direction_int8(*r_q, kLstmHidden, d);
    }
  }
  return layer;
}

bool lstm_int8_projection(std::span<const float> a, std::size_t rows, float s, const LstmInt8Weights& w,
                          std::span<const float> bias, bool accumulate, std::span<float> out) {
  const std::size_t k = w.matrix.k, cols = w.matrix.n;
  const Int8Form form = int8_best_form();
  if (form == Int8Form::Portable || !(std::fabs(s) >= kMinActivationScale)) return false;
  if (rows == 0 || k == 0 || cols == 0) return false;
  if (a.size() != rows * k || out.size() < rows * cols || (!accumulate && bias.size() != cols)) return false;
  thread_local std::vector<std::uint8_t> quantized;
  if (quantized.size() < rows * k) quantized.resize(rows * k);
  std::size_t done = 0;
  switch (detail::quantize_form()) {
    case detail::QuantizeForm::Avx512:
      done = detail::quantize_u8_around_128_wide(a.data(), rows * k, s, quantized.data());
      break;
    case detail::QuantizeForm::Avx2:
      done = detail::quantize_u8_around_128_avx2(a.data(), rows * k, s, quantized.data());
      break;
    case detail::QuantizeForm::Portable: break;
  }
  for (std::size_t i = done; i < rows * k; ++i) quantized[i] = quantize_activation(a[i], s);
  int8_product_f32(form, quantized.data(), rows, kActivationZero, w.matrix, s, w.scales,
                   accumulate ? std::span<const float>() : bias, accumulate, out.data());
  return true;
}

namespace {

// The cells of one step's N rows, and their h into the direction's half of the step's output rows.
void cell_step(const float* gates, float* c, float* h, std::size_t n, std::size_t d, float* out_rows) {
  constexpr std::size_t kH = kLstmHidden, kG = kLstmGates;
  for (std::size_t row = 0; row < n; ++row) {
    lstm_cell(gates + row * kG, c + row * kH, h + row * kH, kH);
    std::copy(h + row * kH, h + (row + 1) * kH, out_rows + row * 2 * kH + d * kH);
  }
}

// One direction by the int8 products: the input projection chunk by chunk just ahead of the steps that
// read it (a whole batch's gates, 19 MB per direction for 16 windows of 10 s, would leave the caches
// before their steps come), then per step the recurrent product onto the step's gates and the cell.
// Every gate row is the one the whole projection gives. false, with nothing written, when the int8
// products cannot run here.
bool lstm_int8_direction_forward(const BiLstmLayer& layer, std::span<const float> input, std::size_t t,
                                 std::size_t n, std::size_t d, bool reversed, std::span<float> out) {
  constexpr std::size_t kH = kLstmHidden, kG = kLstmGates;
  const std::size_t in = layer.input_size;
  const LstmInt8Weights& w = layer.w_i8[d];
  const LstmInt8Weights& r = layer.r_i8[d];
  if (int8_best_form() == Int8Form::Portable || in == 0 || w.matrix.k != in || w.matrix.n != kG ||
      r.matrix.k != kH || r.matrix.n != kG || layer.bias[d].size() != kG) {
    return false;
  }
  thread_local LstmScratch kept;
  LstmScratch scratch = std::exchange(kept, {});
  const std::size_t chunk_steps = std::max<std::size_t>(1, kProjectionRows / n);
  scratch.gates.resize(std::min(chunk_steps, t) * n * kG);
  scratch.h.assign(n * kH, 0.0f);
  scratch.c.assign(n * kH, 0.0f);
  float* gates = scratch.gates.data();
  float* h = scratch.h.data();
  float* c = scratch.c.data();
  for (std::size_t step0 = 0; step0 < t; step0 += chunk_steps) {
    const std::size_t steps = std::min(chunk_steps, t - step0);
    const std::size_t first = reversed ? t - step0 - steps : step0;  // the chunk's earliest time step
    [[maybe_unused]] const bool projected =
        lstm_int8_projection(input.subspan(first * n * in, steps * n * in), steps * n, kLstmInputScale, w,
                             layer.bias[d], false, std::span<float>(gates, steps * n * kG));
    assert(projected);
    for (std::size_t step = step0; step < step0 + steps; ++step) {
      const std::size_t ts = reversed ? t - 1 - step : step;
      float* g = gates + (ts - first) * n * kG;
      [[maybe_unused]] const bool stepped = lstm_int8_projection(std::span<const float>(h, n * kH), n, kLstmHiddenScale,
                                                                 r, {}, true, std::span<float>(g, n * kG));
      assert(stepped);
      cell_step(g, c, h, n, d, out.data() + ts * n * 2 * kH);
    }
  }
  kept = std::move(scratch);
  return true;
}

}  // namespace

void lstm_direction_forward(const BiLstmLayer& layer, std::span<const float> input, std::size_t t, std::size_t n,
                            std::size_t direction, bool reversed, std::span<float> out) {
  constexpr std::size_t kH = kLstmHidden, kG = kLstmGates;
  const std::size_t d = direction, in = layer.input_size;
  const std::size_t rows = t * n;
  assert(input.size() >= rows * in && out.size() >= rows * 2 * kH);
  if (rows == 0) return;
  // The int8 way where the layer has int8 parts and the processor its products; else f32 throughout.
  if (layer.has_int8() && lstm_int8_direction_forward(layer, input, t, n, direction, reversed, out)) return;

  thread_local LstmScratch kept;
  LstmScratch scratch = std::exchange(kept, {});
  scratch.h.assign(n * kH, 0.0f);
  scratch.c.assign(n * kH, 0.0f);
  float* h = scratch.h.data();
  float* c = scratch.c.data();

  // Every form of the products adds each gate's terms in k order, so a window's values do not depend on
  // the batch around it; the vector forms read the panels that loading prepared on such processors.
  // Neither product goes to the library: its blocking follows the batch height, and so would its bits.
  const bool panels = !layer.w_panels[d].empty() && !layer.r_panels[d].empty();
  const detail::F32Form form = panels ? detail::f32_form() : detail::F32Form::Portable;
  const bool wide = form == detail::F32Form::Avx512;
  const bool avx2 = form == detail::F32Form::Avx2;
  // `product_rows` are the rows of the whole product, which decide whether it is the library's (the
  // 256-bit form then fuses each term) or a direct one.
  const auto add_product = [&](const float* a, const float* panel_values, const float* plain, float* g,
                               std::size_t rows_here, std::size_t inner, const float* start, std::size_t product_rows) {
    if (wide) {
      detail::add_product_avx512(a, panel_values, g, rows_here, inner, kG, start);
    } else if (avx2) {
      detail::add_product_avx2(a, panel_values, g, rows_here, inner, kG, start,
                               gemm_prefers_library(product_rows, kG, inner));
    } else {
      for (std::size_t r = 0; r < rows_here && start != nullptr; ++r) std::copy(start, start + kG, g + r * kG);
      detail::add_product_portable(a, plain, g, rows_here, inner, kG);
    }
  };
  // The input projection runs chunk by chunk just ahead of the recurrence: a batch's gates (19 MB per
  // direction for 16 windows of 10 s) would leave the caches before their steps read them.
  const std::size_t chunk_steps = std::max<std::size_t>(1, kProjectionRows / n);
  scratch.gates.resize(std::min(chunk_steps, t) * n * kG);
  float* gates = scratch.gates.data();

  for (std::size_t step0 = 0; step0 < t; step0 += chunk_steps) {
    const std::size_t steps = std::min(chunk_steps, t - step0);
    const std::size_t first = reversed ? t - step0 - steps : step0;  // the chunk's earliest time step
    add_product(input.data() + first * n * in, layer.w_panels[d].data(), layer.w_t[d].data(), gates, steps * n, in,
                layer.bias[d].data(), rows);
    for (std::size_t step = step0; step < step0 + steps; ++step) {
      const std::size_t ts = reversed ? t - 1 - step : step;
      float* g = gates + (ts - first) * n * kG;
      add_product(h, layer.r_panels[d].data(), layer.r_t[d].data(), g, n, kH, nullptr, n);
      cell_step(g, c, h, n, d, out.data() + ts * n * 2 * kH);
    }
  }
  kept = std::move(scratch);
}

void bilstm_forward(const BiLstmLayer& layer, std::span<const float> input, std::size_t t, std::size_t n,
                    std::span<float> out) {
  // Each direction writes its half of every row.
  lstm_direction_forward(layer, input, t, n, 0, false, out);
  lstm_direction_forward(layer, input, t, n, 1, true, out);
}

}  // namespace tessarine_kernels
