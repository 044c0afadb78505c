// The capture layer on PulseAudio (which PipeWire also serves). Each lookup and each stream has its own
// threaded main loop and context. The microphone is the server's default source; the desktop audio is the
// monitor source of the server's default sink, which is PulseAudio's form of loopback capture.
//
// States: a stream or context that reaches FAILED (the source was unloaded, the device went away, the server
// died) is a capture failure; TERMINATED only follows our own disconnect. Overflows are reported as overruns.
#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>
#include <string>

#include "platform/audio_capture/audio_capture.h"

namespace taliven {

namespace {

constexpr const char* kClientName = "Taliven";
// In microseconds, so 20 ms. For 48000 Hz stereo float that is 960 frames of 8 bytes, a fragment
// of 7680 bytes.
constexpr pa_usec_t kFragmentUsec = 20000;  // the default record fragment is far coarser than a live chunk needs

// Big-endian and 24-bit formats also end up as other, because on_read hands the bytes on
// unconverted and the handlers expect little-endian samples.
CaptureSampleFormat sample_format_of(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_FLOAT32LE: return CaptureSampleFormat::f32;
    case PA_SAMPLE_S16LE: return CaptureSampleFormat::i16;
    default: return CaptureSampleFormat::other;  // PulseAudio has no unsigned 16-bit format
  }
}

// Everything that is not f32 becomes 16-bit here, so open_stream has to turn away u16 and other
// before a stream is built.
pa_sample_format_t pulse_format_of(CaptureSampleFormat format) {
  return format == CaptureSampleFormat::f32 ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE;
}

// One main loop and a context connected to the default server; everything below runs under its lock.
class Connection {
 public:
  // Blocks until the server accepts or refuses the connection. Each early return leaves ready_
  // false and the members as far as they got, which the destructor can take apart.
  Connection() {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), kClientName);
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, &Connection::on_context_state, this);
    // With NOAUTOSPAWN a server that is not running makes the connection fail instead of being
    // launched by this call.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    if (pa_threaded_mainloop_start(loop_) < 0) return;
    started_ = true;
    // The loop thread runs its callbacks with this lock held, so a state change cannot slip in
    // between reading the state and starting to wait.
    lock();
    for (;;) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        break;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) break;
      // Waiting gives up the lock until on_context_state signals, then takes it again. The state
      // is read afresh each time, since a wake-up may come from an intermediate state such as
      // authorizing.
      wait();
    }
    unlock();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    // Stopping joins the loop thread, so the caller must not hold the lock. Afterwards the context
    // can be taken down without locking.
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    // The loop goes last: disconnecting the context still calls on_context_state, which signals
    // through loop_.
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Tells how the constructor ended. It stays true if the connection breaks later; that is
  // reported through on_failure.
  bool ready() const { return ready_; }
  pa_context* context() { return context_; }
  void lock() { pa_threaded_mainloop_lock(loop_); }
  void unlock() { pa_threaded_mainloop_unlock(loop_); }
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Runs an operation to its end (the caller holds the lock).
  void finish(pa_operation* operation) {
    // A request that could not be issued gives no operation. The lookup fields then keep their
    // defaults, and the caller treats them as not found.
    if (operation == nullptr) return;
    while (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) wait();
    pa_operation_unref(operation);
  }

  // Called on the loop thread when the connection breaks after it was ready.
  std::function<void()> on_failure;

 private:
  static void on_context_state(pa_context* context, void* self) {
    auto* c = static_cast<Connection*>(self);
    if (pa_context_get_state(context) == PA_CONTEXT_FAILED && c->on_failure) c->on_failure();
    // Signals on every state, good or bad, or the constructor and finish would sleep through a
    // failure.
    c->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
  bool ready_ = false;
};

// Filled by the query callbacks on the loop thread while look_up_source waits. The callbacks get a
// single user pointer, so the connection to signal travels with the results.
struct SourceLookup {
  Connection* connection = nullptr;
  std::string default_sink;
  std::string default_source;
  std::string monitor;
  std::string source_name;  // what the stream records from
  bool found = false;
  pa_sample_spec spec{};
};

// The source name and its sample spec for a capture source, or the reason there is none.
std::variant<SourceLookup, CaptureLookupError> look_up_source(Connection& connection, CaptureSource source) {
  if (!connection.ready()) return CaptureLookupError::format_unreadable;
  SourceLookup lookup;
  lookup.connection = &connection;
  connection.lock();
  // Names are copied inside the callback because the server's info structure is valid only while
  // it runs.
  connection.finish(pa_context_get_server_info(
      connection.context(),
      [](pa_context*, const pa_server_info* info, void* self) {
        auto* l = static_cast<SourceLookup*>(self);
        if (info != nullptr) {
          if (info->default_sink_name != nullptr) l->default_sink = info->default_sink_name;
          if (info->default_source_name != nullptr) l->default_source = info->default_source_name;
        }
        l->connection->signal();
      },
      &lookup));
  std::string name = source == CaptureSource::microphone ? lookup.default_source : lookup.default_sink;
  if (name.empty()) {
    connection.unlock();
    return CaptureLookupError::no_device;
  }
  // Desktop audio takes one more step, from sink to monitor: a default sink "out" might give
  // "out.monitor", and that source is then queried like a microphone.
  if (source == CaptureSource::desktop) {
    connection.finish(pa_context_get_sink_info_by_name(
        connection.context(), name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
          auto* l = static_cast<SourceLookup*>(self);
          // A by-name query calls back once with the entry and again with eol set and no info, so
          // the closing call must not touch the result.
          if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
            l->monitor = info->monitor_source_name;
          }
          l->connection->signal();
        },
        &lookup));
    if (lookup.monitor.empty()) {
      connection.unlock();
      return CaptureLookupError::no_device;  // the default sink named by the server does not exist
    }
    name = lookup.monitor;
  }
  lookup.source_name = name;
  connection.finish(pa_context_get_source_info_by_name(
      connection.context(), name.c_str(),
      [](pa_context*, const pa_source_info* info, int eol, void* self) {
        auto* l = static_cast<SourceLookup*>(self);
        if (eol == 0 && info != nullptr) {
          l->spec = info->sample_spec;
          l->found = true;
        }
        l->connection->signal();
      },
      &lookup));
  connection.unlock();
  if (!lookup.found) {
    // A monitor the sink has named but whose details do not come back counts as an existing device
    // with an unreadable format; a microphone in the same position counts as absent.
    return source == CaptureSource::microphone ? CaptureLookupError::no_device : CaptureLookupError::format_unreadable;
  }
  return lookup;
}

class PulseStream final : public CaptureStream {
 public:
  PulseStream(std::unique_ptr<Connection> connection, std::string source_name, const CaptureFormat& format,
              CaptureHandlers handlers)
      : connection_(std::move(connection)), source_name_(std::move(source_name)), handlers_(std::move(handlers)) {
    spec_.format = pulse_format_of(format.sample_format);
    spec_.rate = format.sample_rate;
    spec_.channels = static_cast<std::uint8_t>(format.channels);
    // The lambda captures this, so the destructor clears it before the stream's members go away.
    connection_->on_failure = [this] { report(CaptureEvent::failed); };
  }

  // Must run on a thread other than the loop's, so never from inside a handler: neither the lock
  // nor the stop is allowed there. Getting the lock means that no handler is in the middle of a
  // call.
  ~PulseStream() override {
    connection_->lock();
    released_.store(true);
    if (stream_ != nullptr) {
      // Callbacks are detached before the disconnect, so the resulting state change does not reach
      // an object being destroyed.
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    connection_->on_failure = nullptr;
    connection_->unlock();
    // Done after unlocking, because the loop thread needs the lock to finish and the stop waits
    // for it. Resetting here also ends that thread while handlers_ still exists.
    connection_.reset();  // stops the loop thread
  }

  bool valid() const { return pa_sample_spec_valid(&spec_) != 0; }

  // Returns once the server has accepted or refused the recording. On failure stream_ may stay
  // set, and the destructor releases it. Data can reach the handlers before this returns.
  bool start() override {
    Connection& c = *connection_;
    c.lock();
    stream_ = pa_stream_new(c.context(), "Live transcription", &spec_, nullptr);
    if (stream_ == nullptr) {
      c.unlock();
      return false;
    }
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_overflow_callback(stream_, &PulseStream::on_overflow, this);
    pa_buffer_attr attr{};
    // All ones leaves a value to the server. Of these fields, fragsize is the one that sets how
    // much audio arrives at a time; tlength, prebuf and minreq concern playback.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &spec_));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // ADJUST_LATENCY asks the server to fit the device's own latency to fragsize, so that
    // fragments really come at about that pace.
    if (pa_stream_connect_record(stream_, source_name_.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      c.unlock();
      return false;
    }
    bool ok = false;
    for (;;) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) {
        ok = true;
        break;
      }
      if (!PA_STREAM_IS_GOOD(state)) break;
      c.wait();
    }
    c.unlock();
    return ok;
  }

 private:
  void report(CaptureEvent event) {
    if (released_.load() || !handlers_.event) return;
    // A dying server can fail both the stream and the context, and each path comes here. The
    // exchange lets the first through; overruns are not limited.
    if (event == CaptureEvent::failed && failed_.exchange(true)) return;  // once
    handlers_.event(event);
  }

  static void on_state(pa_stream* stream, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    if (pa_stream_get_state(stream) == PA_STREAM_FAILED) s->report(CaptureEvent::failed);
    s->connection_->signal();
  }

  static void on_overflow(pa_stream*, void* self) { static_cast<PulseStream*>(self)->report(CaptureEvent::overrun); }

  // Runs on the loop thread with its lock held, so a slow data handler delays everything else on
  // this connection. It drains all the fragments that are queued, not just one.
  static void on_read(pa_stream* stream, std::size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the queue is empty, and nothing may be dropped then. A hole has a length
      // but no data and must be dropped, or the next peek would return it again.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data for this stretch) is skipped; it carries no samples.
      if (data != nullptr && !s->released_.load() && s->handlers_.data) {
        s->handlers_.data(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes));
      }
      pa_stream_drop(stream);
    }
  }

  std::unique_ptr<Connection> connection_;
  std::string source_name_;
  CaptureHandlers handlers_;
  pa_sample_spec spec_{};
  pa_stream* stream_ = nullptr;
  std::atomic<bool> released_{false};
  std::atomic<bool> failed_{false};
};

class PulseAudioCapture final : public AudioCapture {
 public:
  std::variant<CaptureFormat, CaptureLookupError> default_format(CaptureSource source) override {
    Connection connection;
    auto lookup = look_up_source(connection, source);
    if (auto* error = std::get_if<CaptureLookupError>(&lookup)) return *error;
    const pa_sample_spec& spec = std::get<SourceLookup>(lookup).spec;
    // An unsupported sample format is still a successful lookup: the caller gets the rate and
    // channels with other, and open_stream refuses that format.
    return CaptureFormat{spec.channels, spec.rate, sample_format_of(spec.format)};
  }

  std::unique_ptr<CaptureStream> open_stream(CaptureSource source, const CaptureFormat& format,
                                             CaptureHandlers handlers) override {
    if (format.sample_format != CaptureSampleFormat::f32 && format.sample_format != CaptureSampleFormat::i16) {
      return nullptr;
    }
    auto connection = std::make_unique<Connection>();
    // The default device is looked up again here, so it may differ from the one default_format
    // described. The stream keeps the requested format, and the server converts where the source's
    // own differs.
    auto lookup = look_up_source(*connection, source);
    if (!std::holds_alternative<SourceLookup>(lookup)) return nullptr;
    std::string name = std::get<SourceLookup>(lookup).source_name;
    auto stream = std::make_unique<PulseStream>(std::move(connection), std::move(name), format, std::move(handlers));
    // Rejects a rate or channel count PulseAudio cannot handle, such as zero, before start
    // computes a fragment size from it.
    if (!stream->valid()) return nullptr;
    return stream;
  }
};

}  // namespace

std::shared_ptr<AudioCapture> make_pulse_audio_capture() { return std::make_shared<PulseAudioCapture>(); }

}  // namespace taliven
