// What every form of the system synthesizer shares: its failure value and the WAV stream it hands up.
// The espeak-ng form lives in espeak_speech.cpp, the scripted stand-in in tests/support/platform/.
#include "platform/native_speech/native_speech.h"

#include <algorithm>

namespace taliven {

AppError native_speech_error() {
  return AppError{kCodeWindowsSpeechFailed, kMessageNativeUnavailable, true, std::nullopt, nullptr};
}

namespace {

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

constexpr std::uint16_t kPcmFormat = 1;   // WAVE_FORMAT_PCM
constexpr std::uint16_t kBytesPerSample = 2;

}  // namespace

std::vector<std::uint8_t> native_wav_bytes(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  const std::size_t data_bytes = samples.size() * kBytesPerSample;
  std::vector<std::uint8_t> out(kNativeWavHeaderBytes);
  std::copy_n("RIFF", 4, out.begin());
  put32(out, 4, static_cast<std::uint32_t>(kNativeWavHeaderBytes - 8 + data_bytes));
  std::copy_n("WAVEfmt ", 8, out.begin() + 8);
  put32(out, 16, 16);
  put16(out, 20, kPcmFormat);
  put16(out, 22, 1);  // mono
  put32(out, 24, sample_rate);
  put32(out, 28, sample_rate * kBytesPerSample);
  put16(out, 32, kBytesPerSample);
  put16(out, 34, 16);
  std::copy_n("data", 4, out.begin() + 36);
  put32(out, 40, static_cast<std::uint32_t>(data_bytes));
  out.reserve(kNativeWavHeaderBytes + data_bytes);
  for (std::int16_t sample : samples) {
    out.push_back(static_cast<std::uint8_t>(sample));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(sample) >> 8));
  }
  return out;
}

}  // namespace taliven
