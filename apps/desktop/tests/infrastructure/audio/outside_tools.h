// Running the outside audio tools (ffprobe, opusinfo, opusdec, mkvinfo, opusenc) from tests: whether one is
// installed, and its exit status and output. Arguments are paths of the test's own temporary folder.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace taliven::testing {

struct ToolRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline bool tool_installed(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    if (std::filesystem::exists(std::filesystem::path(dir) / name)) return true;
  }
  return false;
}

inline std::string quoted(const std::string& arg) {
  std::string q = "'";
  for (char c : arg) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline ToolRun run_tool(const std::vector<std::string>& argv) {
  std::string command;
  for (const auto& a : argv) command += quoted(a) + " ";
  command += "2>&1";
  ToolRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
  int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

}  // namespace taliven::testing
