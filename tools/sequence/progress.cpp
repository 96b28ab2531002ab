/*
 * Reports the progress of a sequence by counting frames as they finish and deriving speed and time
 * left from the clock started in the constructor. A terminal gets one line redrawn over itself,
 * for which the width of the last line is kept; another stream gets a full line per frame.
 */
#include "tools/sequence/progress.h"

#include <cmath>
#include <cstdio>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace qvx::taau::host {

bool StdoutIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stdout)) != 0;
#else
  return ::isatty(STDOUT_FILENO) != 0;
#endif
}

std::string ClockText(double seconds) {
  // Negative times count as 0, and rounding comes before the split, so 59.6 gives "1:00" and not
  // "0:60".
  const auto total = static_cast<long long>(std::llround(std::max(seconds, 0.0)));
  char text[32];
  if (total >= 3600) {
    // 3725 seconds: 1 hour, 62 % 60 = 2 minutes, 5 seconds, so "1:02:05".
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  }
  return text;
}

StreamProgress::StreamProgress(std::ostream& out, bool terminal, uint32_t total, uint32_t to_run)
    : out_(out), terminal_(terminal), total_(total), to_run_(to_run), start_(std::chrono::steady_clock::now()) {}

void StreamProgress::FrameDone(uint32_t index, bool skipped) {
  ++seen_;
  if (!skipped) ++ran_;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  // Skipped frames take no part in the rate. With 4 of 10 frames run in 2 s it is 2 per second,
  // and (10 - 4) / 2 leaves "0:03". The subtraction is unsigned, so to_run_ must not be below
  // ran_.
  const double rate = ran_ > 0 && seconds > 0 ? ran_ / seconds : 0.0;
  char line[160];
  if (terminal_) {
    const std::string left = rate > 0 ? ClockText((to_run_ - ran_) / rate) : "-:--";
    std::snprintf(line, sizeof line, "frame %u/%u, %.1f frames/s, time left %s", seen_, total_, rate, left.c_str());
    const std::string text = line;
    // Spaces cover what a longer previous line left.
    out_ << "\r" << text << std::string(line_width_ > text.size() ? line_width_ - text.size() : 0, ' ') << std::flush;
    line_width_ = text.size();
  } else {
    std::snprintf(line, sizeof line, "sequence: frame %u %s (%u/%u)\n", index,
                  skipped ? "skipped, its outputs are there" : "done", seen_, total_);
    out_ << line << std::flush;
  }
}

void StreamProgress::Finish() {
  // Ends the rewritten line only if one was drawn; the reset width makes a second call do nothing.
  if (terminal_ && line_width_ > 0) out_ << "\n" << std::flush;
  line_width_ = 0;
}

}  // namespace qvx::taau::host
