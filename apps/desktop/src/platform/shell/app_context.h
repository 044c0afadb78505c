// The application context: the program's identity, its one window "main" and what the window's page may do
// (content security policy, asset scope, permissions), the embedded page and a few build settings. Every
// value is a constant of the program, built on a thread of its own and handed to the front end.
//
//   AppContext context = build_app_context_on_thread();          // before any window exists; 101 on a fault
//   std::string csp = content_security_policy_text(context, "http://127.0.0.1:40123", true);
//   AssetScope scope = app_asset_scope(context, app_data_folder);
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/asset_scope.h"

namespace taliven {

struct SemanticVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
};

struct DevServerAddress {
  std::string host;
  std::uint16_t port = 0;
  std::string path;
};

struct WindowConfig {
  std::string label;
  std::string page;  // path of the embedded page, without the leading "/"
  std::string title;
  int width = 0;     // logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool developer_tools = false;
  bool resizable = true;
  bool decorated = true;
  bool maximized = false;
  bool fullscreen = false;
  bool zoom_shortcuts = false;
};

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;  // kAssetOriginSource stands for the asset protocol's HTTP origin
};

// A facility's permission set, granted to the listed windows.
struct PermissionGrant {
  std::string set;                   // e.g. "core:event:default"
  std::vector<std::string> commands; // the commands of the set
  std::vector<std::string> windows;
};

struct AppContext {
  // identity
  std::string product_name;
  std::string package_name;
  std::string version_text;
  SemanticVersion version;
  std::string identifier;
  std::string publisher;
  std::string author;
  std::string short_description;
  std::string long_description;

  WindowConfig window;
  std::vector<CspDirective> content_security;
  // The hash source of the page's script, added to script-src for "/index.html".
  std::string index_script_hash;

  bool asset_protocol_enabled = true;
  std::vector<std::string> asset_allowed;  // globs rooted at $APPDATA
  std::vector<std::string> asset_denied;

  std::vector<PermissionGrant> window_permissions;
  // Registered for the core's own use; the page is granted none of their commands.
  std::vector<std::string> core_only_facilities;

  // build settings
  DevServerAddress dev_server;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  std::string macos_minimum_system;
  std::string ios_minimum_system;
  std::vector<std::uint8_t> default_window_icon_rgba;  // 32 by 32, 4 bytes a pixel
  int default_window_icon_size = 0;

  // The policy serve mode sends: its asset route is on the page's own origin.
  std::string content_security_policy;

  // Set when a built-in value failed to parse; the builder's caller ends the process.
  std::string fault;
};

// Stands for the asset protocol's HTTP origin in a directive's sources.
inline constexpr std::string_view kAssetOriginSource = "{asset-origin}";
// Exit status of a fault while building the context.
inline constexpr int kAppContextFaultExit = 101;

AppContext build_app_context();
// The body of the context's thread: builds the context into *out.
void* run_app_context_thread(void* out);
// Builds the context on a thread with an 8 MiB stack and waits for it; a fault ends the process with 101.
AppContext build_app_context_on_thread();

// ---- reading the context ----

// The policy header: the directives in order, the asset origin put in (left out when empty), and the page's
// script hash added to script-src when with_index_hash.
std::string content_security_policy_text(const AppContext& context, std::string_view asset_origin,
                                         bool with_index_hash);
// The asset scope with $APPDATA standing for the application's data folder.
AssetScope app_asset_scope(const AppContext& context, const std::filesystem::path& app_data_folder);

struct WindowSize {
  int width = 0;  // logical pixels
  int height = 0;
};
// The window's first size: the configured one, each side no larger than the monitor's work area so that a
// small screen shows the whole window, and never below the window's minimum. A side of the work area that is
// not known (0 or less) leaves that side as configured.
WindowSize window_first_size(const WindowConfig& window, WindowSize work_area);

// ---- parsing the built-in values ----

std::optional<SemanticVersion> parse_semantic_version(std::string_view text);
// "http://HOST:PORT/PATH" with a loopback host.
std::optional<DevServerAddress> parse_dev_server_address(std::string_view text);

}  // namespace taliven
