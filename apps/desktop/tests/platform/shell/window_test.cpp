// The real window under Xvfb, driven by WebKitWebDriver: the test build of the program starts with a fresh
// data folder, the page loads from the embedded assets, a command goes through the bridge and an event comes
// back, the asset server answers only inside the scope, the policy blocks an inline script but not an
// inline style, a link leaves through the link opener, and a screenshot is kept in the build folder.
// Skipped when Xvfb or WebKitWebDriver is missing.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "application/temp_folder.h"
#include "platform/shell/test_processes.h"
#include "support/wait_until.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace taliven {
namespace {

using testing::Child;
using testing::find_program;
using testing::free_port;
using testing::http;
using testing::PrivateXvfb;
using testing::TempFolder;
using testing::write_text;

// A short mono 16-bit PCM WAV of silence.
std::string wav_bytes(int samples) {
  auto u32 = [](std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [](std::string& s, std::uint16_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>(v >> 8));
  };
  std::string w = "RIFF";
  u32(w, 36 + samples * 2);
  w += "WAVEfmt ";
  u32(w, 16);
  u16(w, 1);
  u16(w, 1);
  u32(w, 16000);
  u32(w, 32000);
  u16(w, 2);
  u16(w, 16);
  w += "data";
  u32(w, samples * 2);
  w.append(static_cast<std::size_t>(samples) * 2, '\0');
  return w;
}

// The one window of the run, shared by the checks below.
std::string skip_reason_;
std::string setup_failure_;
TempFolder* home_ = nullptr;
PrivateXvfb* xvfb_ = nullptr;
Child* driver_ = nullptr;
int driver_port_ = 0;
std::string session_;
fs::path data_root_;
fs::path opened_link_file_;

// Runs an asynchronous script in the page; its value (or the driver's error object).
json script(const std::string& body) {
  auto answer = http(driver_port_, "POST", session_ + "/execute/async", json{{"script", body}, {"args", json::array()}}.dump());
  auto value = json::parse(answer.body, nullptr, false);
  return value.is_object() && value.contains("value") ? value["value"] : json(answer.body);
}

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto xvfb = find_program("Xvfb");
    auto driver = find_program("WebKitWebDriver");
    if (!xvfb || !driver) {
      skip_reason_ = "Xvfb or WebKitWebDriver is not installed";
      return;
    }
    home_ = new TempFolder();
    const fs::path data_home = home_->path() / "data";
    const fs::path config_home = home_->path() / "config";
    data_root_ = data_home / "com.brimcote.taliven" / "TalivenData";
    opened_link_file_ = home_->path() / "opened-link.txt";

    // Files the scope must serve or refuse; the data folder's own layout is made by the program.
    const fs::path gen = data_root_ / "projects" / "p1" / "generated";
    write_text(gen / "tone.wav", wav_bytes(3200));
    write_text(gen / "long.wav", wav_bytes(100000));  // several of the blocks a body is sent in
    write_text(gen / "credential-note.wav", wav_bytes(16));
    write_text(data_root_ / "projects" / "p1" / "recordings" / "r.wav", wav_bytes(16));
    fs::create_symlink(data_root_ / "projects" / "p1" / "recordings" / "r.wav", gen / "rec.wav");

    // A stand-in browser for https links, found through the desktop's handler lists.
    write_text(data_home / "applications" / "taliven-test-browser.desktop",
               "[Desktop Entry]\nType=Application\nName=Test browser\nExec=/bin/sh -c 'printf %s \"$1\" > " +
                   opened_link_file_.string() + ".part && mv " + opened_link_file_.string() + ".part " +
                   opened_link_file_.string() + "' sh %u\nMimeType=x-scheme-handler/https;\n");
    write_text(config_home / "mimeapps.list",
               "[Default Applications]\nx-scheme-handler/https=taliven-test-browser.desktop\n");

    xvfb_ = new PrivateXvfb();
    if (xvfb_->display().empty()) {
      skip_reason_ = "Xvfb did not start";
      return;
    }
    const std::string display_text = xvfb_->display();
    // Font and media-plugin caches outlive the run (in the build folder), so later runs start quickly.
    const fs::path cache_home = fs::path(TALIVEN_BINARY_PATH).parent_path() / "window-test-cache";
    fs::create_directories(cache_home);
    driver_port_ = free_port();
    std::vector<std::string> env = {"DISPLAY=" + display_text, "XDG_DATA_HOME=" + data_home.string(),
                                    "XDG_CONFIG_HOME=" + config_home.string(), "HOME=" + home_->path().string(),
                                    "XDG_CACHE_HOME=" + cache_home.string(), "PATH=/usr/bin:/bin"};
    driver_ = new Child({*driver, "--port=" + std::to_string(driver_port_)}, env);
    wait_until([&] { return http(driver_port_, "GET", "/status").status == 200; });
    json capabilities = {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions",
                              {{"binary", TALIVEN_WINDOW_HARNESS_PATH}, {"args", {"--automation"}}}}}}}}};
    auto created = http(driver_port_, "POST", "/session", capabilities.dump());
    auto value = json::parse(created.body, nullptr, false);
    if (created.status != 200 || !value.contains("value") || !value["value"].contains("sessionId")) {
      skip_reason_.clear();
      setup_failure_ = "no WebDriver session: " + created.body;
      return;
    }
    session_ = "/session/" + value["value"]["sessionId"].get<std::string>();
  }

  static void TearDownTestSuite() {
    if (!session_.empty()) http(driver_port_, "DELETE", session_);
    delete driver_;
    delete xvfb_;
    delete home_;
    driver_ = nullptr;
    xvfb_ = nullptr;
    home_ = nullptr;
    session_.clear();
  }

  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    ASSERT_TRUE(setup_failure_.empty()) << setup_failure_;
    ASSERT_FALSE(session_.empty());
    // The page: on its own origin, with the bridge object, once the first paint is done.
    json page = script(R"(const done = arguments[0];
      const ready = () => document.readyState === "complete" && window.__TALIVEN__ && document.getElementById("root");
      const poll = () => ready() ? done(location.href) : setTimeout(poll, 20);
      poll();)");
    ASSERT_EQ(page, "taliven://localhost/index.html");
  }

};

void check_CommandThroughTheBridgeAndAnEventBack() {
  // A real command of the core: its argument refusal comes back as the same text serve mode gives.
  json refused = script(R"(const done = arguments[0];
    window.__TALIVEN__.invoke("create_project", {}).then((v) => done({ value: v }), (e) => done({ error: e }));)");
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_TRUE(refused["error"].is_string()) << refused.dump();
  EXPECT_EQ(refused["error"].get<std::string>().rfind("invalid args `request` for command `create_project`", 0), 0u)
      << refused.dump();
  json unknown = script(R"(const done = arguments[0];
    window.__TALIVEN__.invoke("no_such_command", {}).then((v) => done({ value: v }), (e) => done({ error: e }));)");
  EXPECT_EQ(unknown, (json{{"error", "Command no_such_command not found"}}));
  json bootstrap = script(R"(const done = arguments[0];
    window.__TALIVEN__.invoke("bootstrap_app", {}).then((v) => done({ value: v }), (e) => done({ error: e }));)");
  // Answered by the core either way: a snapshot, or an error value with its code.
  EXPECT_TRUE(bootstrap.contains("value") || (bootstrap.contains("error") && bootstrap["error"].contains("code")))
      << bootstrap.dump();

  // Subscribed handlers get the event; an ended subscription gets nothing more.
  json events = script(R"(const done = arguments[0];
    const b = window.__TALIVEN__;
    const seen = [];
    const first = b.registerCallback((e) => seen.push(["first", e.event, e.payload]));
    const second = b.registerCallback((e) => seen.push(["second", e.event, e.payload]));
    (async () => {
      const a = await b.subscribe({ event: "job-progress", target: { kind: "Any" }, handler: first });
      await b.subscribe({ event: "stt-segment", target: { kind: "Any" }, handler: second });
      await b.invoke("harness_emit_event", { name: "job-progress", payload: '{"id":"j1","completedUnits":1}' });
      await new Promise((r) => setTimeout(r, 50));
      b.unregisterCallback(first);
      await b.unsubscribe({ event: "job-progress", eventId: a });
      await b.invoke("harness_emit_event", { name: "job-progress", payload: '{"id":"j2"}' });
      await new Promise((r) => setTimeout(r, 50));
      done(seen);
    })();)");
  EXPECT_EQ(events, json::parse(R"([["first","job-progress",{"id":"j1","completedUnits":1}]])")) << events.dump();
}

void check_AssetServerAnswersOnlyInsideTheScope() {
  const std::string gen = (data_root_ / "projects" / "p1" / "generated").string();
  json urls = script(R"(const done = arguments[0]; const b = window.__TALIVEN__;
    done([b.assetUrl("/x"), b.assetUrl(")" + gen + R"(/tone.wav")]);)");
  ASSERT_TRUE(urls.is_array()) << urls.dump();
  const std::string base = urls[0].get<std::string>();  // http://127.0.0.1:PORT/TOKEN/asset?path=%2Fx
  ASSERT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  const std::string after_host = base.substr(17);
  const int port = std::stoi(after_host);
  const std::string prefix = after_host.substr(after_host.find('/'), after_host.find("path=") + 5 - after_host.find('/'));
  auto encode = [](const std::string& path) {
    std::string out;
    for (unsigned char c : path) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        char buffer[4];
        std::snprintf(buffer, sizeof buffer, "%%%02X", c);
        out += buffer;
      }
    }
    return out;
  };
  const std::string root = data_root_.string();
  struct Case {
    std::string target;
    int status;
  };
  const Case cases[] = {
      {prefix + encode(gen + "/tone.wav"), 200},
      {prefix + encode(root + "/taliven.sqlite3"), 403},
      {prefix + encode(root + "/projects/p1/recordings/r.wav"), 403},
      {prefix + encode(gen + "/credential-note.wav"), 403},
      {prefix + encode(gen + "/rec.wav"), 403},                                // a link out of generated/
      {prefix + encode(gen + "/") + "%2e%2e" + encode("/recordings/r.wav"), 403},  // an encoded ".."
      {prefix + encode(gen + "/") + "%252e%252e" + encode("/recordings/r.wav"), 400},
      {prefix + encode(gen + "/missing.wav"), 403},
      {"/" + std::string(64, '0') + "/asset?path=" + encode(gen + "/tone.wav"), 403},  // wrong token
  };
  for (const auto& c : cases) EXPECT_EQ(http(port, "GET", c.target).status, c.status) << c.target;

  const std::string tone = prefix + encode(gen + "/tone.wav");
  auto whole = http(port, "GET", tone);
  EXPECT_EQ(whole.body.size(), 44u + 6400u);
  EXPECT_NE(whole.head.find("audio/wav"), std::string::npos);
  auto part = http(port, "GET", tone, "", "Range: bytes=4-11\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, whole.body.substr(4, 8));
  EXPECT_NE(part.head.find("bytes 4-11/6444"), std::string::npos) << part.head;
  EXPECT_EQ(http(port, "GET", tone, "", "Range: bytes=9999-\r\n").status, 416);

  // A body of several blocks goes out whole and in order, HEAD reads none of it, and the Range header is read
  // as serve mode reads it (never by libsoup on its own: several ranges are answered whole).
  const std::string long_target = prefix + encode(gen + "/long.wav");
  const std::string long_bytes = wav_bytes(100000);
  auto long_whole = http(port, "GET", long_target);
  EXPECT_EQ(long_whole.status, 200);
  EXPECT_TRUE(long_whole.body == long_bytes) << long_whole.body.size();
  auto long_head = http(port, "HEAD", long_target);
  EXPECT_EQ(long_head.status, 200);
  EXPECT_NE(long_head.head.find("Content-Length: " + std::to_string(long_bytes.size())), std::string::npos)
      << long_head.head;
  EXPECT_TRUE(long_head.body.empty());
  auto across = http(port, "GET", long_target, "", "Range: bytes=65530-131080\r\n");
  EXPECT_EQ(across.status, 206);
  EXPECT_TRUE(across.body == long_bytes.substr(65530, 131080 - 65530 + 1)) << across.body.size();
  for (const char* whole_range : {"bytes=0-1,5-6", "items=0-9"}) {
    auto answered = http(port, "GET", long_target, "", std::string("Range: ") + whole_range + "\r\n");
    EXPECT_EQ(answered.status, 200) << whole_range;
    EXPECT_TRUE(answered.body == long_bytes) << whole_range << " " << answered.body.size();
  }
  EXPECT_EQ(http(port, "GET", tone, "", "", "localhost.evil:" + std::to_string(port)).status, 403);

  // The page itself can load the generated audio under its policy.
  json media = script(R"(const done = arguments[0];
    const audio = document.createElement("audio");
    audio.addEventListener("loadedmetadata", () => done({ duration: audio.duration }));
    audio.addEventListener("error", () => done({ error: audio.error && audio.error.code }));
    audio.src = window.__TALIVEN__.assetUrl(")" + gen + R"(/tone.wav");
    audio.load();)");
  ASSERT_TRUE(media.contains("duration")) << media.dump();
  EXPECT_NEAR(media["duration"].get<double>(), 0.2, 0.01);
}

void check_PolicyBlocksAnInlineScriptButNotAnInlineStyle() {
  json result = script(R"JS(const done = arguments[0];
    let violated = null;
    document.addEventListener("securitypolicyviolation", (e) => { violated = e.violatedDirective; });
    const s = document.createElement("script");
    s.textContent = "window.__inlineRan = true;";
    document.head.appendChild(s);
    const d = document.createElement("div");
    d.setAttribute("style", "color: rgb(1, 2, 3)");
    document.body.appendChild(d);
    setTimeout(() => done({ ran: window.__inlineRan === true, violated, color: getComputedStyle(d).color }), 50);)JS");
  EXPECT_EQ(result, json::parse(R"J({"ran":false,"violated":"script-src-elem","color":"rgb(1, 2, 3)"})J"))
      << result.dump();
}

void check_LinksLeaveThroughTheLinkOpenerAndThePageStays() {
  script(R"(const done = arguments[0];
    const a = document.createElement("a");
    a.id = "outside-link"; a.href = "https://example.com/help"; a.target = "_blank"; a.textContent = "help";
    a.style = "position:fixed;top:10px;left:400px;z-index:9999;padding:8px;background:#fff";
    document.body.appendChild(a);
    done(true);)");
  auto found = json::parse(http(driver_port_, "POST", session_ + "/element",
                                json{{"using", "css selector"}, {"value", "#outside-link"}}.dump())
                               .body,
                           nullptr, false);
  ASSERT_TRUE(found.contains("value") && found["value"].is_object()) << found.dump();
  std::string element = found["value"].begin().value().get<std::string>();
  http(driver_port_, "POST", session_ + "/element/" + element + "/click", "{}");
  // The stand-in writes the link whole, then names the file.
  ASSERT_TRUE(wait_until([&] { return fs::exists(opened_link_file_); }));
  std::ifstream in(opened_link_file_);
  std::string opened((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(opened, "https://example.com/help");
  json where = script(R"(const done = arguments[0];
    window.location.href = "https://example.com/elsewhere";
    setTimeout(() => done(location.href), 200);)");
  EXPECT_EQ(where, "taliven://localhost/index.html");
}

void check_WindowSizeAndScreenshot() {
  auto rect = json::parse(http(driver_port_, "GET", session_ + "/window/rect").body, nullptr, false);
  ASSERT_TRUE(rect.contains("value")) << rect.dump();
  EXPECT_EQ(rect["value"]["width"], 1440);
  EXPECT_EQ(rect["value"]["height"], 900);
  // Smaller than the minimum is refused by the window's size hints.
  http(driver_port_, "POST", session_ + "/window/rect", json{{"width", 400}, {"height", 300}}.dump());
  auto shrunk = json::parse(http(driver_port_, "GET", session_ + "/window/rect").body, nullptr, false);
  EXPECT_GE(shrunk["value"]["width"].get<int>(), 900) << shrunk.dump();
  EXPECT_GE(shrunk["value"]["height"].get<int>(), 620) << shrunk.dump();
  http(driver_port_, "POST", session_ + "/window/rect", json{{"width", 1440}, {"height", 900}}.dump());

  auto shot = json::parse(http(driver_port_, "GET", session_ + "/screenshot").body, nullptr, false);
  ASSERT_TRUE(shot.contains("value") && shot["value"].is_string());
  const std::string encoded = shot["value"].get<std::string>();
  std::string png(encoded.size(), '\0');
  int size = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(png.data()),
                             reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
  ASSERT_GT(size, 8);
  png.resize(static_cast<std::size_t>(size));
  EXPECT_EQ(png.substr(1, 3), "PNG");
  // Kept beside the program in the build folder (never committed).
  const fs::path artifacts = fs::path(TALIVEN_BINARY_PATH).parent_path() / "test-artifacts";
  fs::create_directories(artifacts);
  std::ofstream(artifacts / "window-main.png", std::ios::binary) << png;
}

// One start of the window serves every check: starting it is most of the cost.
TEST_F(WindowTest, RealWindowEndToEnd) {
  {
    SCOPED_TRACE("CommandThroughTheBridgeAndAnEventBack");
    check_CommandThroughTheBridgeAndAnEventBack();
  }
  {
    SCOPED_TRACE("AssetServerAnswersOnlyInsideTheScope");
    check_AssetServerAnswersOnlyInsideTheScope();
  }
  {
    SCOPED_TRACE("PolicyBlocksAnInlineScriptButNotAnInlineStyle");
    check_PolicyBlocksAnInlineScriptButNotAnInlineStyle();
  }
  {
    SCOPED_TRACE("LinksLeaveThroughTheLinkOpenerAndThePageStays");
    check_LinksLeaveThroughTheLinkOpenerAndThePageStays();
  }
  {
    SCOPED_TRACE("WindowSizeAndScreenshot");
    check_WindowSizeAndScreenshot();
  }
}

}  // namespace
}  // namespace taliven
