// The in-process shell of the tests: calls the handler directly on the caller's thread and records events and
// opened links. Its dialogs are the scripted ones (scripted_dialogs.cpp).
#include "support/ipc/in_process_shell.h"

#include <future>

#include "application/json_writer.h"
#include "ipc/runtime.h"

namespace taliven {

namespace {

class PromiseAnswer : public AnswerChannel {
 public:
  explicit PromiseAnswer(std::shared_ptr<std::promise<CallAnswer>> promise) : promise_(std::move(promise)) {}
  ~PromiseAnswer() override { settle(CallAnswer::Kind::error, R"("the call ended without an answer")"); }
  void resolve(std::string json) override { settle(CallAnswer::Kind::ok, std::move(json)); }
  void reject(std::string json) override { settle(CallAnswer::Kind::error, std::move(json)); }
  void not_found(std::string json) { settle(CallAnswer::Kind::not_found, std::move(json)); }

 private:
  void settle(CallAnswer::Kind kind, std::string json) {
    if (answered_.exchange(true)) return;
    promise_->set_value(CallAnswer{kind, std::move(json)});
  }
  std::atomic<bool> answered_{false};
  std::shared_ptr<std::promise<CallAnswer>> promise_;
};

}  // namespace

InProcessShell::InProcessShell(std::filesystem::path app_data_folder, Runtime& runtime, InvokeHandler handler)
    : app_data_folder_(std::move(app_data_folder)), runtime_(runtime), handler_(std::move(handler)) {}

// Tasks still running (the job worker started by the setup step, say) use this shell and the state it holds:
// they end before either goes.
InProcessShell::~InProcessShell() { runtime_.shutdown(); }

EventEmitter& InProcessShell::emitter() { return recorder_; }

std::shared_future<CallAnswer> InProcessShell::call_async(const std::string& command, const std::string& arguments_json) {
  auto promise = std::make_shared<std::promise<CallAnswer>>();
  std::shared_future<CallAnswer> future = promise->get_future().share();
  auto arguments = parse_page_arguments(arguments_json);
  if (!arguments) {
    std::string text;
    append_json_string(text, arguments.error());
    promise->set_value(CallAnswer{CallAnswer::Kind::error, std::move(text)});
    return future;
  }
  auto channel = std::make_shared<PromiseAnswer>(promise);
  bool handled = handler_(Invoke{command, std::move(*arguments), channel, this});
  if (!handled) {
    std::string text;
    append_json_string(text, command_not_found_text(command));
    channel->not_found(std::move(text));
  }
  return future;
}

CallAnswer InProcessShell::call(const std::string& command, const std::string& arguments_json,
                                std::chrono::milliseconds timeout) {
  auto future = call_async(command, arguments_json);
  if (future.wait_for(timeout) != std::future_status::ready) return CallAnswer{};
  return future.get();
}

std::vector<RecordedEvent> InProcessShell::events() { return recorder_.take_copy(); }

std::vector<std::string> InProcessShell::event_payloads(const std::string& name) {
  std::vector<std::string> out;
  for (RecordedEvent& e : recorder_.take_copy()) {
    if (e.name == name) out.push_back(std::move(e.payload));
  }
  return out;
}

void InProcessShell::Recorder::emit(const std::string& name, const std::string& payload_json) {
  std::lock_guard lock(mutex_);
  events_.push_back(RecordedEvent{name, payload_json});
}

std::vector<RecordedEvent> InProcessShell::Recorder::take_copy() {
  std::lock_guard lock(mutex_);
  return events_;
}

bool RecordingLinkOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
  return true;
}

std::vector<std::string> RecordingLinkOpener::opened() {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace taliven
