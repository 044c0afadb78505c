// A stand-in for the offline recogniser's scripts, started by the tests through the recogniser layer. Each
// argument is one step, run in order:
//   out:TEXT            print TEXT (escapes \n \r \t \\ \xHH) and flush
//   segment:S:D:TEXT    print a continuous "segment" line; with TALIVEN_STT_RAW_DIR set, also write its
//                       phrase file chunk-S-D-<guid>.wav there
//   env:NAME            print "NAME=value" or "NAME unset" on a line
//   env-segment:NAME    print a per-file segment line whose text is NAME's value ("unset" when unset)
//   args                print every argument as "[arg]" on a line
//   await:PATH          wait until PATH exists (the test orders what follows by making it)
//   ignore-term         ignore SIGTERM from here on
//   hang                wait until killed
//   crash               abort
//   exit:N              end with code N
// The end of the steps ends with code 0. Built with the tests, never installed.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char c = text[++i];
    if (c == 'n') out += '\n';
    else if (c == 'r') out += '\r';
    else if (c == 't') out += '\t';
    else if (c == 'x' && i + 2 < text.size() + 0) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else out += c;
  }
  return out;
}

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::string guid() {
  std::random_device device;
  std::mt19937_64 random(device());
  char buffer[40];
  auto a = random(), b = random();
  std::snprintf(buffer, sizeof buffer, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                static_cast<unsigned>(b >> 48) & 0xfff, static_cast<unsigned long long>(b) & 0xffffffffffffULL);
  return buffer;
}

// A 44-byte header of 16 kHz mono 16-bit audio and 100 ms of silence.
void write_phrase(const std::string& path) {
  std::ofstream file(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) file.put(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) file.put(static_cast<char>(v >> (8 * i))); };
  const std::uint32_t data = 3200;
  file << "RIFF";
  u32(36 + data);
  file << "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  file << "data";
  u32(data);
  for (std::uint32_t i = 0; i < data; ++i) file.put(0);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view step = argv[i];
    auto value = [&](std::string_view name) { return std::string(step.substr(name.size())); };
    if (step.starts_with("out:")) {
      print(unescape(value("out:")));
    } else if (step.starts_with("segment:")) {
      std::string rest = value("segment:");
      auto first = rest.find(':'), second = rest.find(':', first + 1);
      std::string start = rest.substr(0, first), duration = rest.substr(first + 1, second - first - 1);
      const char* raw_dir = std::getenv("TALIVEN_STT_RAW_DIR");
      if (raw_dir != nullptr && *raw_dir != '\0') {
        write_phrase(std::string(raw_dir) + "/chunk-" + start + "-" + duration + "-" + guid() + ".wav");
      }
      print("{\"kind\":\"segment\",\"text\":\"" + rest.substr(second + 1) + "\",\"confidence\":0.9,\"startMs\":" +
            start + ",\"durationMs\":" + duration + "}\n");
    } else if (step.starts_with("env:")) {
      std::string name = value("env:");
      const char* v = std::getenv(name.c_str());
      print(v != nullptr ? name + "=" + v + "\n" : name + " unset\n");
    } else if (step.starts_with("env-segment:")) {
      const char* v = std::getenv(value("env-segment:").c_str());
      print(std::string("{\"text\":\"") + (v != nullptr ? v : "unset") +
            "\",\"confidence\":1,\"startMs\":0,\"durationMs\":1}\n");
    } else if (step == "args") {
      for (int j = 1; j < argc; ++j) print(std::string("[") + argv[j] + "]\n");
    } else if (step.starts_with("await:")) {
      const std::string path = value("await:");
      while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else if (step == "ignore-term") {
      ::signal(SIGTERM, SIG_IGN);
    } else if (step == "hang") {
      for (;;) ::pause();
    } else if (step == "crash") {
      std::abort();
    } else if (step.starts_with("exit:")) {
      return std::stoi(value("exit:"));
    }
  }
  return 0;
}
