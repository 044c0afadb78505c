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
// at its next resumable point; returns once live runs let go, without waiting for tasks or threads.
void stop_app_work(AppState& state);

// The one place where a session's background work ends: live runs, catch-ups and speaker detections brought to a
// point the next start resumes from. Captures stop, the chunk under recognition is finished and the chunks after
// it stay waiting on disk; returns once no run holds a session's turn, and end_app joins their threads after it.
// A speaker detection has no stop of its own here: it finishes as a runtime task, which end_app joins.
void end_session_background_work(AppState& state);

}  // namespace taliven
