// The program's standard output and standard error streams of stdio (printf, puts, perror, fprintf(stderr)) into
// the console line queues (console_lines/line_queue.h), so that no line printed by the server or the Korva library
// waits for the reader of either descriptor: a reader that takes nothing costs lines (dropped and counted by the
// queue), never the start-up, the data path or the stop.
#pragma once

namespace korva_server {

// Replaces stdout and stderr by line-buffered streams whose lines go into console::Out() and console::Err(); what
// stdio held for standard output until then goes into its queue first. Once, from main before any other thread
// starts. False (the streams stay as they were) when a stream cannot be made.
bool RouteStandardStreamsThroughLineQueues();

}  // namespace korva_server
