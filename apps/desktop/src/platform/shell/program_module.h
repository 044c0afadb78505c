// Modules of the program (the window front end, the media codecs) stand beside it and are loaded on first use,
// so a start that never needs one never maps its libraries.
//
//   auto* table = static_cast<const Table*>(load_program_module("taliven-x.so", "taliven_x"));  // none: see stderr
#pragma once

namespace taliven {

// Loads the module of that file name from the running program's own folder (never from a search path, so no
// other file can stand in for it) and answers what its entry function gives, or none, with the loader's reason
// on stderr. The module stays loaded for the life of the process; its references to the core resolve against
// the program, which exports its symbols.
const void* load_program_module(const char* file_name, const char* entry);

}  // namespace taliven
