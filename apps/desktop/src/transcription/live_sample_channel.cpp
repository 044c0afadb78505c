// The bounded sample channel between a capture's callbacks and its chunk worker, and the conversions of the
// three device sample formats the capture accepts into the worker's 32-bit floats.
#include <algorithm>
#include <limits>

#include "transcription/live_pipeline.h"

namespace taliven {

namespace {

// Carries captured audio from senders to a receiver through a queue guarded by one mutex, and
// turns device samples into floats. Room is counted in samples, not blocks. Audio that finds no
// room is counted, and the count travels with the next accepted block so the receiver can keep its
// timeline.
constexpr std::uint64_t kUnreachable = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// ---- the channel ----

SampleChannel::Sender::Sender(std::shared_ptr<SampleChannel> channel) : channel_(std::move(channel)) {
  std::lock_guard lock(channel_->mutex_);
  ++channel_->senders_;
}

// The receiver's wait also ends at zero senders, so the count drops under the lock before the
// wake-up.
SampleChannel::Sender::~Sender() {
  {
    std::lock_guard lock(channel_->mutex_);
    --channel_->senders_;
  }
  channel_->ready_.notify_all();
}

bool SampleChannel::send(std::vector<float> samples) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_gone_) return false;
    // The min keeps the subtraction from wrapping. With capacity 100 and 90 queued, a block of 20
    // is refused whole; a following block of 10 fits and reports 20 dropped before it.
    if (samples.size() > capacity_ - std::min(queued_, capacity_)) {
      dropped_ += samples.size();
      return false;
    }
    queued_ += samples.size();
    queue_.push_back(SampleBlock{std::move(samples), std::exchange(dropped_, 0)});
  }
  ready_.notify_one();
  return true;
}

SampleChannel::Receive SampleChannel::receive(SampleBlock& out, std::chrono::milliseconds wait) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, wait, [this] { return !queue_.empty() || senders_ == 0; })) return Receive::timeout;
  // Blocks still queued after the last sender has gone are handed out first.
  if (queue_.empty()) return Receive::disconnected;
  out = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= out.samples.size();
  return Receive::block;
}

std::optional<SampleBlock> SampleChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  SampleBlock out = std::move(queue_.front());
  queue_.pop_front();
  queued_ -= out.samples.size();
  return out;
}

void SampleChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  queue_.clear();
  queued_ = 0;
}

std::uint64_t channel_bound_samples(std::uint32_t sample_rate, std::uint64_t channels) {
  std::uint64_t per_second = 0, bound = 0;
  // An overflowing product yields the largest value, not a small wrapped bound.
  if (__builtin_mul_overflow(std::uint64_t{sample_rate}, channels, &per_second) ||
      __builtin_mul_overflow(per_second, kChannelBoundMs / 1000, &bound)) {
    return kUnreachable;
  }
  return bound;
}

// ---- conversions ----

std::vector<float> capture_f32_samples(std::span<const float> samples) { return {samples.begin(), samples.end()}; }

std::vector<float> capture_i16_samples(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  // -32768 becomes -1.0, while 32767 stays just below 1.0.
  std::transform(samples.begin(), samples.end(), out.begin(),
                 [](std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); });
  return out;
}

std::vector<float> capture_u16_samples(std::span<const std::uint16_t> samples) {
  std::vector<float> out(samples.size());
  // Unsigned samples are centred: 0 becomes -1.0 and 65535 becomes 1.0.
  std::transform(samples.begin(), samples.end(), out.begin(),
                 [](std::uint16_t x) { return static_cast<float>(x) / 32767.5f + -1.0f; });
  return out;
}

}  // namespace taliven
