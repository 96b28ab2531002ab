// Progress of a frame sequence: on a terminal one line rewritten in place
// ("frame 12/100, 8.3 frames/s, time left 0:10"), elsewhere one plain line per frame.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace qvx::taau::host {

class SequenceProgress {
 public:
  virtual ~SequenceProgress() = default;
  // Called in frame order, once per frame: ran it, or found its outputs there.
  virtual void FrameDone(uint32_t index, bool skipped) = 0;
  // After the last call of FrameDone, whatever the outcome.
  virtual void Finish() {}
};

class NoProgress : public SequenceProgress {
 public:
  void FrameDone(uint32_t, bool) override {}
};

class StreamProgress : public SequenceProgress {
 public:
  // to_run of the total frames will run; the rest are skipped. terminal selects the rewritten
  // line.
  StreamProgress(std::ostream& out, bool terminal, uint32_t total, uint32_t to_run);
  void FrameDone(uint32_t index, bool skipped) override;
  void Finish() override;

 private:
  std::ostream& out_;
  bool terminal_;
  uint32_t total_;
  uint32_t to_run_;
  uint32_t ran_ = 0;
  uint32_t seen_ = 0;
  size_t line_width_ = 0;
  std::chrono::steady_clock::time_point start_;
};

// Whether standard output is a terminal.
bool StdoutIsTerminal();

// "m:ss" of a number of seconds, "h:mm:ss" from an hour on.
std::string ClockText(double seconds);

}  // namespace qvx::taau::host
