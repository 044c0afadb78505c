// The bidirectional LSTM layers of the segmentation network: loading from the three ONNX LSTM tensors
// (W, R, B), and the forward pass over a batch of sequences in f32, with int8 projections where the
// file and the processor allow them.
//
//   KernelResult<BiLstmLayer> layer = load_lstm_weights(inits, "lstm.W", "lstm.R", "lstm.B", 60);
//   std::vector<float> out(t * n * 2 * kLstmHidden);
//   bilstm_forward(*layer, input, t, n, out);   // input [T, N, I] -> out [T, N, 2H]
//
// Gate order inside every block of 4H values: input, output, forget, cell candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tessarine_kernels/error.h"
#include "tessarine_kernels/gemm.h"
#include "tessarine_kernels/int8_gemm.h"
#include "tessarine_kernels/onnx_init.h"

namespace tessarine_kernels {

// Hidden units per direction of every layer of the network.
inline constexpr std::size_t kLstmHidden = 128;
inline constexpr std::size_t kLstmGates = 4 * kLstmHidden;

// One direction's int8 weights [K, 4H] with the scales of its gate columns.
struct LstmInt8Weights {
  Int8Matrix matrix;
  std::vector<float> scales;  // 4H values, or one for all
};

struct BiLstmLayer {
  std::size_t input_size = 0;       // I
  std::vector<float> w_t[2];        // per direction [I, 4H]
  std::vector<float> r_t[2];        // per direction [H, 4H]
  std::vector<float> bias[2];       // per direction 4H: input bias + recurrent bias
  // Built at load where AVX2 is allowed: w_t and r_t again in the vector products' panels of 64 gate columns.
  std::vector<float> w_panels[2];
  std::vector<float> r_panels[2];
  // Present (non-empty) only when W and R both loaded as INT8 with every zero point 0.
  LstmInt8Weights w_i8[2];
  LstmInt8Weights r_i8[2];

  bool has_int8() const { return !w_i8[0].matrix.empty(); }
};

// Activation scales of the int8 projections: the layer input and the hidden state.
inline constexpr float kLstmInputScale = 8.0f / 127.0f;
inline constexpr float kLstmHiddenScale = 1.0f / 127.0f;

KernelResult<BiLstmLayer> load_lstm_weights(const OnnxInitializers& inits, const std::string& w_name,
                                            const std::string& r_name, const std::string& b_name,
                                            std::size_t input_size);

// out [T, N, 2H]: direction 0 forward in time, then direction 1 backward.
void bilstm_forward(const BiLstmLayer& layer, std::span<const float> input, std::size_t t, std::size_t n,
                    std::span<float> out);
// One direction's half (columns d x H .. d x H + H - 1) of every output row.
void lstm_direction_forward(const BiLstmLayer& layer, std::span<const float> input, std::size_t t, std::size_t n,
                            std::size_t direction, bool reversed, std::span<float> out);

// The per-direction slice of a scale or zero-point list: a list of 2 x 4H gives the direction's 4H
// values, a list of 2 its one value, any other list is used whole.
template <typename T>
std::vector<T> select_direction_params(const std::vector<T>& list, std::size_t direction) {
  if (list.size() == 2 * kLstmGates) {
    return std::vector<T>(list.begin() + static_cast<std::ptrdiff_t>(direction * kLstmGates),
                          list.begin() + static_cast<std::ptrdiff_t>((direction + 1) * kLstmGates));
  }
  if (list.size() == 2) return {list[direction]};
  return list;
}

// The int8 projection: out(r, j) = (f32(acc) * s) * scale(j) + addend, the addend bias(j) or, when
// `accumulate`, out's current value. a [rows, K]; false (out untouched) when it declines: no vector int8 form,
// |s| < 1e-12, a zero size or sizes that disagree.
bool lstm_int8_projection(std::span<const float> a, std::size_t rows, float s, const LstmInt8Weights& w,
                          std::span<const float> bias, bool accumulate, std::span<float> out);

// The cell update of one batch row: gates holds the row's 4H values, c and h its H state values.
// The scalar form, and the 512-bit form over full groups of 16 units (the scalar form for the rest);
// lstm_cell picks the 512-bit form with AVX-512 F, the 256-bit form (same bits) with AVX2 and FMA.
void lstm_cell_scalar(const float* gates, float* c, float* h, std::size_t hidden);
void lstm_cell_vector(const float* gates, float* c, float* h, std::size_t hidden);
void lstm_cell(const float* gates, float* c, float* h, std::size_t hidden);
// The scalar cell's sigmoid: 1 above 40, inputs below -40 taken as -40.
float lstm_sigmoid(float v);

}  // namespace tessarine_kernels
