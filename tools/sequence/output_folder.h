// The output folder of a sequence: its outputs checked against the inputs, the record of what
// made the frames there, and the temporary files a killed run left behind.
//
// The record (DIR/sequence_record.json) holds the settings the frames were made with (format,
// element type, engine and plug-in, the manifest's channel and velocity options) and, per frame
// written, its inputs (each file's path, size and time of change, the jitter). A rerun counts a
// frame whose files are there as done only when the record has it, made with the same settings
// from the same inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qvx::taau::host {

struct SequencePlan;

inline constexpr char kSequenceRecordName[] = "sequence_record.json";
inline constexpr char kSequenceLockName[] = ".taau-sequence.lock";

// One run at a time per output folder: an exclusive lock on DIR/.taau-sequence.lock (flock on
// Linux, LockFileEx on Windows), made with the folders missing on the way and removed again
// with them when nothing else was put there. The kernel holds it, so a killed run leaves at most
// the file, never a lock; every spelling of the folder (links, "..") reaches the one file. A
// folder another run holds is refused with a ToolError naming it and that run's process id.
class OutputFolderLock {
 public:
  explicit OutputFolderLock(const std::filesystem::path& folder);
  ~OutputFolderLock();
  OutputFolderLock(const OutputFolderLock&) = delete;
  OutputFolderLock& operator=(const OutputFolderLock&) = delete;

 private:
  std::filesystem::path path_;
  std::vector<std::filesystem::path> made_;  // folders made for it, outermost first
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// "frame_0012_sheet.png" for frame number 12
std::string SheetFileName(uint32_t number);

// Refuses an input of the plan (a frame's file, or the manifest itself) that is one of its
// outputs (a frame's file, a contact sheet or the record), by file identity or resolved path,
// with a ToolError naming the manifest, the frame, the key and the file.
void RefuseOutputsThatAreInputs(const SequencePlan& plan);

// Takes the output folder's lock for the plan's life (see OutputFolderLock), fills the plan's
// settings and each frame's inputs, reads the record in the output folder and
// decides which frames are skipped: those whose files are all there and whose record entry
// matches. Without options.force, files there that the record does not vouch for (other
// settings, other inputs, or no record at all) are refused with a ToolError naming what differs.
void PlanFromRecord(SequencePlan& plan);

// The record as frames are written: the plan's settings, the frames of the earlier record that
// still hold, and every frame added since. It is written with a frame's files, after them, when
// due: after every frame at first, then after a number of frames that grows with the record
// (a 32nd of it), so that writing it costs time in proportion to the sequence; a frame whose
// files are in place but not yet in the record runs again after a kill.
class SequenceRecord {
 public:
  explicit SequenceRecord(const SequencePlan& plan);
  void Add(uint32_t frame);
  // A frame whose files could not be put in place.
  void Drop(uint32_t frame) { frames_.erase(frame); }
  // Whether the frames added since the last Text() should be written now.
  bool Due() const { return pending_ > 0 && pending_ * 32 >= frames_.size(); }
  bool Pending() const { return pending_ > 0; }
  // The record's text; the frames added so far count as written.
  std::string Text();

 private:
  const SequencePlan& plan_;
  std::map<uint32_t, std::string> frames_;  // frame -> its inputs (JSON text)
  size_t pending_ = 0;
};

// Removes the hidden temporary files (".<name>.<number>.tmp") of the plan's outputs that are in
// the output folder and were last changed before `before`: what a killed run left there. Nothing
// else is touched, neither other names nor links nor directories.
void RemoveLeftTemporaries(const SequencePlan& plan, std::filesystem::file_time_type before);

}  // namespace qvx::taau::host
