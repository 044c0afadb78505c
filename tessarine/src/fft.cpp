// FFTW plans and aligned buffers. Nothing else in the package includes fftw3.h.
#include "fft.h"

#include <fftw3.h>

#include <mutex>
#include <new>

namespace tessarine {
namespace {

// The function-local static is built once, on first use, even when several threads arrive
// together.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

template <typename T>
FftBuffer<T>::FftBuffer(std::size_t count) : data_(nullptr), size_(count) {
  // A count of 0 still asks for one element, so a null result can only mean that the allocation
  // failed.
  data_ = static_cast<T*>(fftwf_malloc(sizeof(T) * (count == 0 ? 1 : count)));
  if (!data_) throw std::bad_alloc();
  for (std::size_t i = 0; i < count; ++i) new (data_ + i) T{};
}

template <typename T>
FftBuffer<T>::~FftBuffer() {
  // A moved-from buffer holds null and frees nothing. The two element types used need no
  // destructor call.
  if (data_) fftwf_free(data_);
}

// The constructor and destructor bodies are visible only here, so another element type needs its
// own instantiation line.
template class FftBuffer<float>;
template class FftBuffer<std::complex<float>>;

// These buffers serve only for planning and are freed on return; forward and inverse work on the
// caller's buffers.
RealFft::RealFft(std::size_t n) : n_(n), forward_plan_(nullptr), inverse_plan_(nullptr) {
  RealBuffer real(n);
  ComplexBuffer spectrum(n / 2 + 1);
  auto* bins = reinterpret_cast<fftwf_complex*>(spectrum.data());
  std::lock_guard guard(planner_lock());
  // Estimated plans: measuring would cost more than the transforms of one clip.
  forward_plan_ = fftwf_plan_dft_r2c_1d(static_cast<int>(n), real.data(), bins, FFTW_ESTIMATE);
  inverse_plan_ = fftwf_plan_dft_c2r_1d(static_cast<int>(n), bins, real.data(), FFTW_ESTIMATE);
  if (!forward_plan_ || !inverse_plan_) throw std::bad_alloc();
}

RealFft::~RealFft() {
  std::lock_guard guard(planner_lock());
  if (forward_plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(forward_plan_));
  if (inverse_plan_) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse_plan_));
}

void RealFft::forward(float* in, std::complex<float>* out) const {
  fftwf_execute_dft_r2c(static_cast<fftwf_plan>(forward_plan_), in, reinterpret_cast<fftwf_complex*>(out));
}

// Forward followed by inverse multiplies each sample by n: through 512 points, 1.0 comes back as
// about 512.0.
void RealFft::inverse(std::complex<float>* in, float* out) const {
  fftwf_execute_dft_c2r(static_cast<fftwf_plan>(inverse_plan_), reinterpret_cast<fftwf_complex*>(in), out);
}

}  // namespace tessarine
