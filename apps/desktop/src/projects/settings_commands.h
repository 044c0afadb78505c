// save_settings: the application settings, checked against the ranges saving allows and stored whole.
//
//   {"save_settings", S, save_settings_command},     // entry of the command table
//   validate_app_settings(settings);                 // field "settings" on the first value out of range
#pragma once

#include "application/app_error.h"
#include "platform/shell/shell.h"
#include "records/records.h"

namespace taliven {

void save_settings_command(Invoke invoke);

// The values saving accepts: the three locales, the three themes and each period's range.
Status validate_app_settings(const AppSettings& settings);

}  // namespace taliven
