// What every form of the system synthesizer shares: its failure value and the WAV stream it hands up (its
// header written by the audio files' one writer). The espeak-ng form lives in espeak_speech.cpp, the scripted
// stand-in in tests/support/platform/.
#include "platform/native_speech/native_speech.h"

#include "infrastructure/audio/audio.h"
#include "infrastructure/audio/little_endian.h"

namespace taliven {

AppError native_speech_error() {
  return AppError{kCodeWindowsSpeechFailed, kMessageNativeUnavailable, true, std::nullopt, nullptr};
}

std::vector<std::uint8_t> native_wav_bytes(std::span<const std::int16_t> samples, std::uint32_t sample_rate) {
  const std::size_t data_bytes = samples.size() * 2;
  const auto header = pcm16_wav_header(sample_rate, 1, static_cast<std::uint32_t>(data_bytes));  // mono
  std::vector<std::uint8_t> out;
  out.reserve(kNativeWavHeaderBytes + data_bytes);
  out.assign(header.begin(), header.end());
  for (std::int16_t sample : samples) append_le16(out, static_cast<std::uint16_t>(sample));
  return out;
}

}  // namespace taliven
