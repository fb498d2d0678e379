// The program's standard output and standard error streams of stdio (printf, puts, perror, fprintf(stderr)) into
// the console line queues (console_lines/line_queue.h), so that no line printed by the server or the Korva library
// waits for the reader of either descriptor: a reader that takes nothing costs lines (dropped and counted by the
// queue), never the start-up, the data path or the stop.
#pragma once

#include <chrono>

namespace korva_server {

// Waits until the lines queued for standard output are written, so that a line for standard error comes after them
// also where both streams go to one file; as long as the output has room for them (its writer is only slow, on a
// loaded machine), at most `bound`. An output that takes nothing holds it up a moment only. True when all is out.
bool WaitForStandardOutput(std::chrono::milliseconds bound);

// Replaces stdout and stderr by line-buffered streams whose lines go into console::Out() and console::Err() (a line
// for standard error after WaitForStandardOutput of a second); what stdio held for standard output until then goes
// into its queue first. Once, from main before any other thread starts. False (the streams stay as they were) when
// a stream cannot be made.
bool RouteStandardStreamsThroughLineQueues();

}  // namespace korva_server
