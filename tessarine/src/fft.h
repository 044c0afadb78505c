// Real FFTs on FFTW single precision for the filterbank and the resampler. Plans are made (and destroyed) under one
// process-wide lock, since the planner is not thread-safe; a made plan runs from any thread on buffers of its own
// through FFTW's new-array calls.
#pragma once

#include <complex>
#include <cstddef>
#include <memory>

namespace tessarine {

// A buffer aligned as FFTW's SIMD paths want it; new-array execution needs the plan's alignment.
template <typename T>
class FftBuffer {
 public:
  explicit FftBuffer(std::size_t count);
  FftBuffer(FftBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  FftBuffer(const FftBuffer&) = delete;
  FftBuffer& operator=(const FftBuffer&) = delete;
  ~FftBuffer();
  T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) const { return data_[i]; }

 private:
  T* data_;
  std::size_t size_;
};

using RealBuffer = FftBuffer<float>;
using ComplexBuffer = FftBuffer<std::complex<float>>;

// A forward real-to-complex and an inverse complex-to-real transform of n points (both unscaled); n / 2 + 1 bins.
class RealFft {
 public:
  explicit RealFft(std::size_t n);
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;
  ~RealFft();

  std::size_t size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  // `in` holds n values, `out` n / 2 + 1 bins; both made as FftBuffers. `in` may be overwritten by the inverse.
  void forward(float* in, std::complex<float>* out) const;
  void inverse(std::complex<float>* in, float* out) const;

 private:
  std::size_t n_;
  void* forward_plan_;
  void* inverse_plan_;
};

}  // namespace tessarine
