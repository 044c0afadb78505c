// The page's 72 commands: name, mode and the function that carries each out. A command function takes the
// whole invoke, reads its own arguments and answers (a synchronous one before it returns; an asynchronous
// one starts its task and answers from it).
//
//   const CommandEntry* entry = find_command(name);   // exact bytes; null for any other name
//   entry->run(std::move(invoke));
#pragma once

#include <span>
#include <string_view>

#include "platform/shell/shell.h"

namespace taliven {

enum class CommandMode { sync, async };
using CommandFunction = void (*)(Invoke invoke);

struct CommandEntry {
  std::string_view name;
  CommandMode mode;
  CommandFunction run;
};

// Every command, each name once.
extern const std::span<const CommandEntry> kCommands;
const CommandEntry* find_command(std::string_view name);

// The single command handler of the page: true for every name of the table (answered, or its task started);
// false, unanswered, otherwise.
//
//   shell_config.handler = invoke_handler_entry;             // registered once at start-up
bool invoke_handler(Invoke invoke);
// The shell's boxed entry.
bool invoke_handler_entry(Invoke invoke);

}  // namespace taliven
