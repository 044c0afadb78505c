// The built-in application context and the readers of its policy and scope. Nothing here is read from a
// file: every value is fixed when the program is built.
#include "platform/shell/app_context.h"

#include <pthread.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "platform/shell/embedded_assets.h"

namespace taliven {

namespace {

// The stack of the thread that builds the context.
constexpr std::size_t kAppContextStackBytes = 8u * 1024 * 1024;
// The product's version; parsed as a semantic version.
constexpr std::string_view kVersion = "1.0.0";
// The page's development server (a build setting, unused by the built program).
constexpr std::string_view kDevServer = "http://127.0.0.1:1420/";
// Side of the default window icon in pixels.
constexpr int kWindowIconSize = 32;

std::optional<unsigned> parse_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<CspDirective> policy_directives() {
  const std::string origin(kAssetOriginSource);
  return {
      {"default-src", {"'self'"}},
      {"img-src", {"'self'", "data:", "asset:", origin}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"script-src", {"'self'"}},
      {"connect-src", {"'self'"}},
      {"media-src", {"'self'", "blob:", "asset:", origin}},
      {"font-src", {"'self'"}},
      {"object-src", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"base-uri", {"'self'"}},
      {"form-action", {"'self'"}},
  };
}

// The page may play the audio that synthesis and previews write, in every format they write, and nothing
// else of the data folder.
std::vector<std::string> allowed_globs() {
  std::vector<std::string> globs;
  for (const char* folder : {"$APPDATA/TalivenData/projects/*/generated/", "$APPDATA/TalivenData/temp/previews/"}) {
    for (const char* extension : {"wav", "mp3", "ogg", "webm"}) globs.push_back(std::string(folder) + "*." + extension);
  }
  return globs;
}

std::vector<PermissionGrant> window_permissions() {
  std::vector<PermissionGrant> grants;
  for (const char* facility : {"path", "event", "window", "webview", "app", "image", "resources", "menu", "tray"}) {
    PermissionGrant grant{std::string("core:") + facility + ":default", {}, {"main"}};
    // The page itself calls only these two; the others stay unused by it.
    if (std::string_view(facility) == "event") grant.commands = {"listen", "unlisten"};
    grants.push_back(std::move(grant));
  }
  return grants;
}

// A plain rounded square in the product's colour: the icon of the window before the page shows its own.
std::vector<std::uint8_t> window_icon() {
  std::vector<std::uint8_t> rgba(kWindowIconSize * kWindowIconSize * 4);
  for (int y = 0; y < kWindowIconSize; ++y) {
    for (int x = 0; x < kWindowIconSize; ++x) {
      int dx = std::max({0, 4 - x, x - (kWindowIconSize - 5)});
      int dy = std::max({0, 4 - y, y - (kWindowIconSize - 5)});
      bool inside = dx * dx + dy * dy <= 16;
      std::uint8_t* p = &rgba[(y * kWindowIconSize + x) * 4];
      p[0] = 0x1f;
      p[1] = 0x6f;
      p[2] = 0xeb;
      p[3] = inside ? 0xff : 0x00;
    }
  }
  return rgba;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  unsigned* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
    auto n = parse_number(text.substr(0, dot));
    if (!n) return std::nullopt;
    *parts[i] = *n;
    text = i < 2 ? text.substr(dot + 1) : std::string_view();
  }
  return v;
}

std::optional<DevServerAddress> parse_dev_server_address(std::string_view text) {
  constexpr std::string_view scheme = "http://";
  if (!text.starts_with(scheme)) return std::nullopt;
  text.remove_prefix(scheme.size());
  std::size_t colon = text.find(':');
  std::size_t slash = text.find('/');
  if (colon == std::string_view::npos || slash == std::string_view::npos || colon > slash) return std::nullopt;
  DevServerAddress address{std::string(text.substr(0, colon)), 0, std::string(text.substr(slash))};
  if (address.host != "127.0.0.1" && address.host != "localhost") return std::nullopt;
  auto port = parse_number(text.substr(colon + 1, slash - colon - 1));
  if (!port || *port == 0 || *port > 65535) return std::nullopt;
  address.port = static_cast<std::uint16_t>(*port);
  return address;
}

AppContext build_app_context() {
  AppContext c;
  c.product_name = "Taliven";
  c.package_name = "taliven";
  c.version_text = std::string(kVersion);
  c.identifier = "com.brimcote.taliven";
  c.publisher = "Brimcote";
  c.author = "Brimcote";
  c.short_description = "Local-first text-to-speech and speech-to-text desktop workspace";
  c.long_description = c.short_description;

  c.window.label = "main";
  c.window.page = "index.html";
  c.window.title = c.product_name;
  c.window.width = 1440;
  c.window.height = 900;
  c.window.min_width = 900;
  c.window.min_height = 620;
  c.window.developer_tools = false;

  c.content_security = policy_directives();
  c.index_script_hash = std::string(embedded_index_script_hash());
  c.asset_allowed = allowed_globs();
  c.asset_denied = {"$APPDATA/TalivenData/**/*credential*", "$APPDATA/TalivenData/**/*.sqlite3"};
  c.window_permissions = window_permissions();
  c.core_only_facilities = {"dialog", "opener"};

  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.macos_minimum_system = "10.13";
  c.ios_minimum_system = "14.0";
  c.default_window_icon_rgba = window_icon();
  c.default_window_icon_size = kWindowIconSize;

  auto version = parse_semantic_version(kVersion);
  if (!version) c.fault = "the built-in version does not parse";
  else c.version = *version;
  auto dev = parse_dev_server_address(kDevServer);
  if (!dev) c.fault = "the built-in development server address does not parse";
  else c.dev_server = *dev;
  for (const auto* globs : {&c.asset_allowed, &c.asset_denied}) {
    for (const auto& glob : *globs) {
      if (!glob.starts_with(std::string(kAppDataVariable) + "/")) c.fault = "a built-in scope glob is not rooted";
    }
  }
  if (c.index_script_hash.size() != 53) c.fault = "the page's script hash is not a hash source";

  c.content_security_policy = content_security_policy_text(c, "", true);
  return c;
}

void* run_app_context_thread(void* out) {
  *static_cast<AppContext*>(out) = build_app_context();
  return nullptr;
}

AppContext build_app_context_on_thread() {
  AppContext context;
  pthread_attr_t attributes;
  pthread_t thread;
  bool ok = pthread_attr_init(&attributes) == 0;
  if (ok) {
    ok = pthread_attr_setstacksize(&attributes, kAppContextStackBytes) == 0 &&
         pthread_create(&thread, &attributes, run_app_context_thread, &context) == 0 &&
         pthread_join(thread, nullptr) == 0;
    pthread_attr_destroy(&attributes);
  }
  if (!ok) context.fault = "its thread could not be started";
  if (!context.fault.empty()) {
    std::fprintf(stderr, "Taliven: the application context could not be built: %s.\n", context.fault.c_str());
    std::exit(kAppContextFaultExit);
  }
  return context;
}

std::string content_security_policy_text(const AppContext& context, std::string_view asset_origin,
                                         bool with_index_hash) {
  std::string out;
  for (const auto& directive : context.content_security) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) {
      if (source == kAssetOriginSource) {
        if (asset_origin.empty()) continue;
        out += ' ';
        out += asset_origin;
        continue;
      }
      out += ' ' + source;
    }
    if (with_index_hash && directive.name == "script-src" && !context.index_script_hash.empty()) {
      out += ' ' + context.index_script_hash;
    }
  }
  return out;
}

AssetScope app_asset_scope(const AppContext& context, const std::filesystem::path& app_data_folder) {
  return AssetScope{app_data_folder, context.asset_allowed, context.asset_denied};
}

WindowSize window_first_size(const WindowConfig& window, WindowSize work_area) {
  auto side = [](int configured, int minimum, int available) {
    const int fitted = available > 0 ? std::min(configured, available) : configured;
    return std::max(fitted, minimum);
  };
  return WindowSize{side(window.width, window.min_width, work_area.width),
                    side(window.height, window.min_height, work_area.height)};
}

}  // namespace taliven
