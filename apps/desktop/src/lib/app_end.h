// The program's one end, the same in the window and in serve mode. A shell runs it once it takes no more
// commands, on its event-loop thread and while it still lives (tasks still hold it):
//
//   ... the loop ended: no command is taken any more, open dialogs are answered as cancelled
//   end_app(shell);       // work brought to a point the next start resumes from, every thread joined,
//                         // then the shared state, the database and last the data-folder lock released
#pragma once

namespace taliven {

class Shell;
struct AppState;

// Ends the program's work in order; returns once nothing of it runs and the data folder is free. A shell whose
// setup step failed has nothing registered: only its runtime is joined then.
void end_app(Shell& shell);

// Its first step: the end is announced to the work (no new work starts) and each kind of work is told to stop
// at its next resumable point; returns once the sessions' work has let go, without waiting for the runtime's
// tasks or the other work threads.
void stop_app_work(AppState& state);

}  // namespace taliven
