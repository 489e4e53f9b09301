// The client's start-up: has the shell make its builder, fills the embedded asset table, builds
// the application context on a thread of its own and hands both to the shell, which runs the
// application for the rest of the process's life.
//
// Thread safety: call once, from the main thread.
#pragma once

namespace korvante {

// Does not return after a good start: the shell ends the process with its event loop's exit
// code. Every failure during start-up is a fatal stop with exit code 101 and a report on
// standard error.
void run();

}  // namespace korvante
