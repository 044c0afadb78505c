// End to end: the real program in serve mode on a temporary data folder, driven over its loopback bridge.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>

#include "application/json_text.h"
#include "application/temp_folder.h"
#include "care/restore_fixture.h"
#include "dispatcher_serve_client.h"

namespace fs = std::filesystem;

namespace taliven {
namespace {

using testing::HttpResult;
using testing::json_text;
using testing::make_migrated_database;
using testing::raw_http;
using testing::read_database_note;
using testing::read_text;
using testing::serve_data_root;
using testing::ServedProgram;
using testing::stage_restore;
using testing::TempFolder;
using testing::write_text;

TEST(ServeMode, StartsWithTheDataFolderLaidOutAndPreviewsEmptied) {
  TempFolder xdg;
  fs::path root = serve_data_root(xdg);
  // Planted before the start, so only the program's own start can remove it.
  write_text(root / "temp" / "previews" / "left-over.wav", "old preview");
  ServedProgram program(xdg.path());
  // regex_match has to cover the whole line, so extra text in the banner fails too. The port is
  // left open because the program is started with port 0 and the system picks one; the token is 64
  // lower-case hex digits.
  ASSERT_TRUE(std::regex_match(program.banner(),
                               std::regex(R"(Taliven is serving at http://127\.0\.0\.1:[0-9]+/\?token=[0-9a-f]{64})")))
      << program.banner();
  // The first call is answered only after the setup step: the shared state and the database are there.
  HttpResult first = program.post("get_job_audio", R"({"request":{"id":"no-such-job"}})");
  // An unknown job is not an error: the answer is 200 with a JSON null. Other tests use the same
  // call to wait for the setup step without changing anything.
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, "null");

  for (const char* folder : {"projects", "cache", "logs", "backups", "temp", "recovery", "temp/previews"}) {
    EXPECT_TRUE(fs::is_directory(root / folder)) << folder;
  }
  EXPECT_TRUE(fs::is_regular_file(root / "taliven.sqlite3"));
  // The folder itself stays and only its content goes, so a missing folder would fail the loop
  // above.
  EXPECT_TRUE(fs::is_empty(root / "temp" / "previews"));
}

// Serve mode leaves the window's and the media codecs' libraries unloaded: they come with their modules, which
// only a window, an MP4 export or a non-WAV import loads.
TEST(ServeMode, ReleaseProgramServesWithoutTheWindowOrMediaLibrariesMapped) {
  TempFolder xdg;
  testing::ProgramOptions options;
  // The default program is the test harness, whose libraries would say nothing about the installed
  // program.
  options.program = TALIVEN_BINARY_PATH;
  ServedProgram program(xdg.path(), options);
  // The port stays 0 when no banner could be read, so this also catches a program that ended
  // during its start.
  ASSERT_NE(program.port(), 0) << program.banner();
  // Runs a real command first, so the maps show the program at work and not just started.
  HttpResult bootstrap = program.post("bootstrap_app", "{}");
  ASSERT_EQ(bootstrap.status, 200) << bootstrap.body;

  // Linux lists the files mapped into a process here. The program has to be still running while
  // this is read.
  std::ifstream maps("/proc/" + std::to_string(program.pid()) + "/maps");
  std::string all{std::istreambuf_iterator<char>(maps), {}};
  // Without this check an unreadable or empty maps file would pass every test for absence below.
  ASSERT_NE(all.find("libc.so"), std::string::npos) << "cannot read the program's maps";
  // The names are searched as parts of the path, so they match whatever version suffix the
  // installed library has.
  for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3", "libsoup-3",
                              "taliven-window.so", "libavcodec", "libavformat", "taliven-media.so"}) {
    EXPECT_EQ(all.find(library), std::string::npos) << library << " is mapped in serve mode";
  }
}

TEST(ServeMode, BridgeChecksAndAnswers) {
  TempFolder xdg;
  ServedProgram program(xdg.path());
  ASSERT_NE(program.port(), 0);
  const std::string port = std::to_string(program.port());
  const std::string host = "Host: 127.0.0.1:" + port + "\r\n";
  const std::string token = "X-Taliven-Token: " + program.token() + "\r\n";
  const std::string cookie = "Cookie: taliven_token=" + program.token() + "\r\n";
  // The headers are pasted in as they are, so each one must end with its own line break. A case
  // can leave one out or give a foreign value, which a normal HTTP client would make difficult.
  auto post = [&](const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  auto get = [&](const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "Connection: close\r\n\r\n";
  };
  fs::path database = serve_data_root(xdg) / "taliven.sqlite3";
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::string body;  // checked when not empty, or when status is 403
  };
  // create_project with "{}" lacks its argument and answers 400 before anything is created. A 400
  // there shows that the request got past the token, host and origin checks, while 403 means one
  // of them refused it. In the trailing-blank case %20 is decoded but not trimmed, so the message
  // has two blanks before "not found".
  const Case cases[] = {
      {"unknown command", post("/ipc/no_such_command", host + token, "{}"), 404,
       json_text("Command no_such_command not found")},
      {"name with a trailing blank", post("/ipc/bootstrap_app%20", host + token, ""), 404,
       json_text("Command bootstrap_app  not found")},
      {"missing argument", post("/ipc/create_project", host + token, "{}"), 400,
       json_text("invalid args `request` for command `create_project`: command create_project missing required "
                   "key request")},
      {"token by cookie", post("/ipc/create_project", host + cookie, "{}"), 400, ""},
      {"no token", post("/ipc/bootstrap_app", host, "{}"), 403, ""},
      {"wrong token", post("/ipc/bootstrap_app", host + "X-Taliven-Token: " + std::string(64, '0') + "\r\n", ""), 403, ""},
      {"foreign host", post("/ipc/bootstrap_app", "Host: evil.example:" + port + "\r\n" + token, ""), 403, ""},
      {"localhost host", post("/ipc/create_project", "Host: localhost:" + port + "\r\n" + token, "{}"), 400, ""},
      {"no host", post("/ipc/bootstrap_app", token, ""), 403, ""},
      {"foreign origin", post("/ipc/bootstrap_app", host + token + "Origin: http://evil.example\r\n", ""), 403, ""},
      {"same origin", post("/ipc/create_project", host + token + "Origin: http://127.0.0.1:" + port + "\r\n", "{}"), 400,
       ""},
      {"body that is not JSON", post("/ipc/bootstrap_app", host + token, "{nope"), 400, ""},
      {"chunked body refused", "POST /ipc/bootstrap_app HTTP/1.1\r\n" + host + token +
                                   "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, ""},
      {"page with token", get("/?token=" + program.token(), host), 200, ""},
      {"page without token", get("/", host), 403, ""},
      {"page with cookie", get("/", host + cookie), 200, ""},
      {"events without cookie", get("/events", host), 403, ""},
      {"database through the asset route", get("/asset?path=" + database.string(), host + cookie), 403, ""},
      {"unknown page file", get("/assets/missing.js", host + cookie), 404, ""},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh connection, so a refused request cannot affect the next one.
    HttpResult r = raw_http(program.port(), c.request);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.head;
    // A 403 is compared even with an empty expected body, so a refusal must not say anything. For
    // other statuses an empty string means that the body is not checked.
    if (!c.body.empty() || c.status == 403) {
      EXPECT_EQ(r.body, c.body) << c.name;
    }
  }
  HttpResult page = raw_http(program.port(), get("/?token=" + program.token(), host));
  // Opening the page with the token in its address hands the browser the cookie that later
  // requests use. HttpOnly keeps it from page scripts, and SameSite=Strict keeps it off requests
  // that other sites start.
  EXPECT_NE(page.head.find("Set-Cookie: taliven_token=" + program.token() + "; HttpOnly; SameSite=Strict; Path=/"),
            std::string::npos);
  EXPECT_NE(page.head.find("Content-Security-Policy: default-src 'self'"), std::string::npos);
}

TEST(ServeMode, AssetRouteServesPreviewAudioWithRanges) {
  TempFolder xdg;
  ServedProgram program(xdg.path());
  ASSERT_NE(program.port(), 0);
  // Answered once the setup step has emptied the previews folder.
  ASSERT_EQ(program.post("get_job_audio", R"({"request":{"id":"x"}})").body, "null");
  fs::path preview = serve_data_root(xdg) / "temp" / "previews" / "p.wav";
  // Written only after the call above has answered, because the setup step would delete an earlier
  // file. The content is 14 bytes long, the total that Content-Range must name.
  write_text(preview, "RIFF0123456789");
  // The blank line that ends the headers is left off, so the second request can add its Range
  // header.
  const std::string head = "Host: 127.0.0.1:" + std::to_string(program.port()) +
                           "\r\nCookie: taliven_token=" + program.token() + "\r\nConnection: close\r\n";
  HttpResult whole = raw_http(program.port(), "GET /asset?path=" + preview.string() + " HTTP/1.1\r\n" + head + "\r\n");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "RIFF0123456789");
  HttpResult part =
      raw_http(program.port(), "GET /asset?path=" + preview.string() + " HTTP/1.1\r\n" + head + "Range: bytes=4-7\r\n\r\n");
  EXPECT_EQ(part.status, 206);
  // Both ends of a range count. Bytes 0 to 3 are "RIFF", so bytes 4 to 7 are the four characters
  // "0123".
  EXPECT_EQ(part.body, "0123");
  EXPECT_NE(part.head.find("Content-Range: bytes 4-7/14"), std::string::npos) << part.head;
  // The request carries a valid cookie, so the refusal must come from the path. The answer is 403,
  // not the 404 of a file that is not found.
  HttpResult outside = raw_http(program.port(), "GET /asset?path=/etc/passwd HTTP/1.1\r\n" + head + "\r\n");
  EXPECT_EQ(outside.status, 403);
}

TEST(ServeMode, TwoConcurrentAsynchronousCallsBothAnswer) {
  TempFolder xdg;
  ServedProgram program(xdg.path());
  // Both refusals are answered by the commands' own tasks on the runtime.
  auto first = std::async(std::launch::async, [&] { return program.post("list_voices", R"({"request":{}})"); });
  auto second = std::async(std::launch::async, [&] { return program.post("synthesize", R"({"request":7})"); });
  HttpResult a = first.get(), b = second.get();
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.body, json_text("invalid args `request` for command `list_voices`: missing field `engineId`"));
  EXPECT_EQ(b.status, 400);
  // Only the start of the message is compared, up to the word after which the expected type
  // follows.
  EXPECT_TRUE(b.body.starts_with("\"invalid args `request` for command `synthesize`: invalid type: integer `7`, expected"))
      << b.body;
}

TEST(ServeMode, EventStreamOpensWithTheCookie) {
  TempFolder xdg;
  ServedProgram program(xdg.path());
  // The connection is made by hand because open_event_stream reads past the response head and
  // drops it, and the head is what this test checks.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(program.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET /events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(program.port()) +
                        "\r\nCookie: taliven_token=" + program.token() + "\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string data;
  char buffer[1024];
  // An event stream stays open, so reading until the peer closes would not end. The first comment
  // line marks the end of what is needed. The search covers all data so far, because the marker
  // may be split between two reads.
  while (data.find(": connected\n\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(data.starts_with("HTTP/1.1 200 OK\r\n")) << data;
  EXPECT_NE(data.find("Content-Type: text/event-stream"), std::string::npos);
}

// A data root as an earlier run left it, with a note in its database and one project file.
fs::path prepare_previous_run(const TempFolder& xdg) {
  fs::path root = serve_data_root(xdg);
  // This is EXPECT and not ASSERT because a fatal assertion returns without a value, which a
  // function returning a path does not allow.
  EXPECT_TRUE(ensure_data_folders(testing::posix_files(), root));
  // The note marks which database is in place: "previous" here, "restored" in the staged one.
  make_migrated_database(root / "taliven.sqlite3", "previous");
  write_text(root / "projects" / "p1" / "source" / "a.txt", "previous project");
  write_text(root / "recovery" / "r.json", "previous recovery");
  return root;
}

TEST(ServeMode, StagedRestoreIsAppliedAtStart) {
  TempFolder xdg, scratch;
  fs::path root = prepare_previous_run(xdg);
  make_migrated_database(scratch.path() / "b.sqlite3", "restored");
  write_text(scratch.path() / "b.txt", "restored project");
  // The restore must be staged before the program starts, since it is applied during the start.
  fs::path staged = stage_restore(root, {{"taliven.sqlite3", scratch.path() / "b.sqlite3"},
                                         {"projects/p2/source/b.txt", scratch.path() / "b.txt"}});
  ServedProgram program(xdg.path());
  ASSERT_NE(program.port(), 0) << program.standard_error();
  EXPECT_EQ(program.post("get_job_audio", R"({"request":{"id":"x"}})").body, "null");  // the setup step has returned
  EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "restored");
  EXPECT_EQ(read_text(root / "projects" / "p2" / "source" / "b.txt"), "restored project");
  // The restored set replaces the projects folder and is not merged into it: p1 is not in the
  // staged files, so it has to go.
  EXPECT_FALSE(fs::exists(root / "projects" / "p1"));
  // The staged files and the pending marker are both gone once the restore is applied, so the next
  // start finds nothing to apply again.
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(fs::exists(root / "temp" / "pending-restore.json"));
  EXPECT_TRUE(fs::is_directory(root / "recovery"));
}

TEST(ServeMode, StagedRestoreThatFailsMidwayIsRolledBack) {
  TempFolder xdg, scratch;
  fs::path root = prepare_previous_run(xdg);
  // The restored database is larger than the file-size limit the program runs under, so its copy fails
  // after the project file was copied.
  make_migrated_database(scratch.path() / "b.sqlite3", "restored", 2 * 1024 * 1024);
  write_text(scratch.path() / "b.txt", "restored project");
  fs::path staged = stage_restore(root, {{"taliven.sqlite3", scratch.path() / "b.sqlite3"},
                                         {"projects/p2/source/b.txt", scratch.path() / "b.txt"}});
  testing::ProgramOptions options;
  options.file_size_limit = 1024 * 1024;
  ServedProgram program(xdg.path(), options);
  // The constructor has already returned, because its wait for the banner ends when the program
  // exits and its output closes.
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_EQ(program.standard_error(),
            "Failed to setup app: error encountered during setup hook: filesystem_operation_failed\n");
  // The program has ended, so these checks see what it left on disk. The old database, project and
  // recovery file must all be back, and p2 must be gone even though its file had been copied
  // before the failure.
  EXPECT_EQ(read_database_note(root / "taliven.sqlite3"), "previous");
  EXPECT_EQ(read_text(root / "projects" / "p1" / "source" / "a.txt"), "previous project");
  EXPECT_FALSE(fs::exists(root / "projects" / "p2"));
  EXPECT_EQ(read_text(root / "recovery" / "r.json"), "previous recovery");
  // Unlike after an applied restore, the staged files and the marker both stay, so the failure
  // does not lose the backup.
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(root / "temp" / "pending-restore.json"));
}

TEST(ServeMode, PreviewsLinkedOutOfTheRootFailsTheStartAndTouchesNothing) {
  TempFolder xdg, outside;
  fs::path root = serve_data_root(xdg);
  fs::create_directories(root / "temp");
  write_text(outside.path() / "keep.wav", "mine");
  // The start empties the previews folder, so following this link would delete files outside the
  // data root.
  fs::create_directory_symlink(outside.path(), root / "temp" / "previews");
  ServedProgram program(xdg.path());
  EXPECT_EQ(program.wait_exit(), 1);
  EXPECT_EQ(program.banner(), "");  // a start that fails never says it is serving
  EXPECT_EQ(program.standard_error(), "Failed to setup app: error encountered during setup hook: validation_failed\n");
  // Checking the exit code alone would not show whether the file was deleted before the start
  // failed.
  EXPECT_EQ(read_text(outside.path() / "keep.wav"), "mine");
}

TEST(ServeMode, PortInUseMeansTheShellCannotBeBuilt) {
  // Two separate data folders, so the second start can fail only over the port and not over a
  // folder both programs use.
  TempFolder xdg, other;
  ServedProgram first(xdg.path());
  // The first program must have its port before the second starts, and a port of 0 would let the
  // second pick a free one.
  ASSERT_NE(first.port(), 0);
  testing::ProgramOptions options;
  // Extra arguments follow the default ones, so the command line reads "--serve --port 0 --port
  // N". The test relies on the later port taking effect.
  options.extra_arguments = {"--port", std::to_string(first.port())};
  ServedProgram second(other.path(), options);
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.standard_error(), "Taliven failed to start.\n");
}

}  // namespace
}  // namespace taliven
