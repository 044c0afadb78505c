// The about view's update and help-link commands: the cached update status, the update check (one at a
// time), the download page of an available update, and the fixed help links. Failures of these commands are
// plain upper-case texts, not AppErrors.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace taliven {

struct Invoke;

inline constexpr const char* kUpdateCheckInProgress = "UPDATE_CHECK_IN_PROGRESS";

// The help link of a kind ("guide", "support", "feedback", "whatsapp"), compared exactly; none otherwise.
std::optional<std::string> about_link(std::string_view kind);

void get_update_status_command(Invoke invoke);
void check_for_updates_command(Invoke invoke);
void open_update_download_command(Invoke invoke);
void open_about_link_command(Invoke invoke);

}  // namespace taliven
