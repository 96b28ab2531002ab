// The tool stopped by the user or the system: SIGINT, SIGTERM and SIGHUP (on Windows the
// console's Ctrl+C, Ctrl+Break and close events) discard the outputs not yet in place and end
// the process with 128 + the signal's number (130, 143, 129).
#pragma once

#include <string>

namespace qvx::taau::host {

// Call once, before any thread starts: the signals are blocked in every thread and taken by
// one thread of their own, so that the clean-up runs as ordinary code. command names the tool
// in the message ("taau run: stopped by SIGINT").
void StopOnInterrupts(const std::string& command);

}  // namespace qvx::taau::host
