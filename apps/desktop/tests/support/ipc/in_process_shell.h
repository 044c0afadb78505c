// An in-process shell for tests: the calling thread plays the event-loop thread, every call goes straight
// to the handler, events and opened links are recorded, and dialogs answer from a scripted queue.
//
//   Runtime runtime(2);
//   InProcessShell shell(app_data_folder, runtime, invoke_handler_entry);
//   ASSERT_TRUE(shell.setup(setup_app));
//   CallAnswer a = shell.call("create_project", R"({"request":{...}})");   // waits for async answers too
//   EXPECT_EQ(a.kind, CallAnswer::Kind::ok);
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shell/shell.h"
#include "support/platform/shell/scripted_dialogs.h"
#include "support/wait_until.h"

namespace taliven {

struct CallAnswer {
  enum class Kind { ok, error, not_found, timed_out };
  Kind kind = Kind::timed_out;
  std::string json;  // the result, the error value, or the not-found text as a JSON string
};

struct RecordedEvent {
  std::string name;
  std::string payload;
};

// Remembers every URL it was asked to open, answering true.
class RecordingLinkOpener : public LinkOpener {
 public:
  bool open_url(const std::string& url) override;
  std::vector<std::string> opened();

 private:
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

class InProcessShell : public Shell {
 public:
  InProcessShell(std::filesystem::path app_data_folder, Runtime& runtime, InvokeHandler handler);
  ~InProcessShell() override;

  Status setup(const std::function<Status(Shell&)>& step) { return step(*this); }
  // One page call with its arguments as JSON text ("" for none); waits for the answer (timed_out: hung).
  CallAnswer call(const std::string& command, const std::string& arguments_json = "",
                  std::chrono::milliseconds timeout = kHungTestDeadline);
  // Starts a call and returns at once; the answer arrives through the future.
  std::shared_future<CallAnswer> call_async(const std::string& command, const std::string& arguments_json = "");

  std::vector<RecordedEvent> events();
  // The payloads of the events named `name`, in the order they were sent.
  std::vector<std::string> event_payloads(const std::string& name);
  ScriptedDialogs& scripted_dialogs() { return dialogs_; }
  RecordingLinkOpener& recorded_links() { return links_; }

  StateRegistry& registry() override { return registry_; }
  EventEmitter& emitter() override;
  Dialogs& dialogs() override { return dialogs_; }
  LinkOpener& links() override { return links_; }
  Runtime& runtime() override { return runtime_; }
  Result<std::filesystem::path> app_data_folder() override { return app_data_folder_; }

 private:
  class Recorder : public EventEmitter {
   public:
    void emit(const std::string& name, const std::string& payload_json) override;
    std::vector<RecordedEvent> take_copy();

   private:
    std::mutex mutex_;
    std::vector<RecordedEvent> events_;
  };

  std::filesystem::path app_data_folder_;
  Runtime& runtime_;
  InvokeHandler handler_;
  StateRegistry registry_;
  Recorder recorder_;
  ScriptedDialogs dialogs_;
  RecordingLinkOpener links_;
};

}  // namespace taliven
