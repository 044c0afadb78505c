// get_update_status, check_for_updates, open_update_download and open_about_link over the update module.
#include "care/update_commands.h"

#include <optional>

#include "application/app_state.h"
#include "infrastructure/update/update_check.h"
#include "infrastructure/update/update_status.h"
#include "ipc/dispatcher.h"
#include "records/command_argument.h"

namespace taliven {

namespace {

// The maker's support line for the chat link; a fixed text of the build.
constexpr const char* kSupportChatLink = "https://wa.me/15555550100";

void respond_update_status(Invoke& invoke, const UpdateStatus& status) {
  answer_record(invoke, serialize_update_status(status));
}

void check_task(Invoke invoke) {
  auto manual = read_argument(CommandArgument{"check_for_updates", "manual", invoke.arguments}, &read_flag_value);
  if (!manual) return answer_error_string(invoke, manual.error());
  auto state = app_state_arg("check_for_updates", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  // The check is let go before the page hears its answer, so a check asked right after it is not
  // refused as still running.
  std::optional<UpdateStatus> status;
  {
    auto permit = (*state)->update_check_lock.try_acquire();
    if (!permit) return answer_error_string(invoke, kUpdateCheckInProgress);
    status = run_update_check(**state, *manual);
  }
  respond_update_status(invoke, *status);
}

}  // namespace

std::optional<std::string> about_link(std::string_view kind) {
  const std::string host = std::string("https://") + kUpdateServiceHost;
  if (kind == "guide") return host + "/docs";
  if (kind == "support" || kind == "feedback") return host + "/contact";
  if (kind == "whatsapp") return std::string(kSupportChatLink);
  return std::nullopt;
}

void get_update_status_command(Invoke invoke) {
  auto state = app_state_arg("get_update_status", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  respond_update_status(invoke, load_update_status((*state)->data_root));
}

void check_for_updates_command(Invoke invoke) { spawn_command_task(std::move(invoke), check_task); }

void open_update_download_command(Invoke invoke) {
  auto state = app_state_arg("open_update_download", invoke);
  if (!state) return answer_error_string(invoke, state.error());
  // Read from the file on every call: it shows the last finished check.
  UpdateStatus status = load_update_status((*state)->data_root);
  if (!status.update_available) return answer_error_string(invoke, "UPDATE_NOT_AVAILABLE");
  if (!status.download_page_url) return answer_error_string(invoke, "UPDATE_DOWNLOAD_UNAVAILABLE");
  auto url = validate_service_url(*status.download_page_url);
  if (!url) return answer_error_string(invoke, "UPDATE_DOWNLOAD_INVALID");
  if (!invoke.shell->links().open_url(*url)) return answer_error_string(invoke, "UPDATE_DOWNLOAD_OPEN_FAILED");
  answer_null(invoke);
}

void open_about_link_command(Invoke invoke) {
  auto kind = read_argument(CommandArgument{"open_about_link", "kind", invoke.arguments}, &read_text_value);
  if (!kind) return answer_error_string(invoke, kind.error());
  auto link = about_link(*kind);
  if (!link) return answer_error_string(invoke, "ABOUT_LINK_INVALID");
  if (!invoke.shell->links().open_url(*link)) return answer_error_string(invoke, "ABOUT_LINK_OPEN_FAILED");
  answer_null(invoke);
}

}  // namespace taliven
