#include "tools/sequence/output_folder.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include "taau_version.h"
#include "tools/io/files.h"
#include "tools/sequence/sequence_runner.h"

namespace qvx::taau::host {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

// A record nests 4 deep; a deeper one is not ours, and is refused before anything recurses into it.
constexpr int kMaxRecordDepth = 8;

std::string Quote(const Json& value) {
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  return text.size() <= 200 ? text : text.substr(0, 200) + "...";
}

// What a file was when it was read: resolved path, size and time of its last change.
Json Stamp(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(path, error);
  if (error) resolved = fs::absolute(path, error);
  const uint64_t size = fs::file_size(path, error);
  const auto modified = fs::last_write_time(path, error);
  return {{"file", PathToUtf8(resolved)},
          {"size", error ? 0 : size},
          {"modified", error ? 0 : static_cast<int64_t>(modified.time_since_epoch().count())}};
}

Json Settings(const SequencePlan& plan) {
  const SequenceOptions& o = plan.options;
  const Manifest& m = plan.manifest;
  // The version of taau (and of its CPU reference) that made the frames, as the plug-in's stamp
  // says which plug-in did.
  return {{"version", build::kVersion},
          {"format", FormatExtension(plan.format) + 1},
          {"dtype", DTypeName(plan.dtype)},
          {"engine", o.engine},
          {"plugin", o.plugin.empty() ? Json() : Stamp(o.plugin)},
          {"channels", m.channels},
          {"velocity_channels", m.velocity_channels},
          {"velocity_scale", {plan.velocity_scale[0], plan.velocity_scale[1]}},
          {"convention", m.convention == Convention::kBlender ? Json("blender") : Json()}};
}

Json FrameInputs(const ManifestFrame& f) {
  return {{"color", Stamp(f.color)},
          {"velocity", Stamp(f.velocity)},
          {"history", f.history ? Stamp(*f.history) : Json()},
          {"jitter", {f.jitter[0], f.jitter[1]}}};
}

// What differs between two objects, key by key: "dtype f16 then, f32 now".
std::string Differences(const Json& then, const Json& now) {
  std::string text;
  auto add = [&](const std::string& key) {
    const Json a = then.is_object() && then.contains(key) ? then[key] : Json();
    const Json b = now.contains(key) ? now[key] : Json();
    if (a == b) return;
    // A file is named by its path; it has changed when only its size or time differ.
    auto shown = [](const Json& v) {
      if (v.is_null()) return std::string("none");
      return Quote(v.is_object() && v.contains("file") ? v["file"] : v);
    };
    std::string what;
    if (a.is_object() && b.is_object() && a.contains("file") && a.value("file", "") == b.value("file", "")) {
      what = key + " " + b.value("file", "") + " has changed since";
    } else {
      what = key + " " + shown(a) + " then, " + shown(b) + " now";
    }
    text += (text.empty() ? "" : "; ") + what;
  };
  for (const auto& item : now.items()) add(item.key());
  if (then.is_object()) {
    for (const auto& item : then.items()) {
      if (!now.contains(item.key())) add(item.key());
    }
  }
  return text.empty() ? "the record differs" : text;
}

struct Record {
  Json settings;
  std::map<uint32_t, Json> frames;  // frame -> its inputs
};

// The record in the output folder, if there is one; a file there that is not a record is refused.
std::optional<Record> ReadRecord(const fs::path& path) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(path, error))) return std::nullopt;
  const std::string refused = PathToUtf8(path) + ": not a record of a sequence's settings and frames";
  const std::string advice = "; --force makes every frame again";
  InputFile file(path);
  std::string text(file.size(), '\0');
  file.Read(text.data(), text.size());
  const Json::parser_callback_t limit_depth = [&](int depth, Json::parse_event_t event, Json&) {
    if (depth >= kMaxRecordDepth &&
        (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start)) {
      throw ToolError(refused + " (nested too deep)" + advice);
    }
    return true;
  };
  Json json;
  try {
    json = Json::parse(text, limit_depth);
  } catch (const Json::exception& e) {
    throw ToolError(refused + " (not valid JSON)" + advice);
  }
  if (!json.is_object() || !json.contains("settings") || !json["settings"].is_object() || !json.contains("frames") ||
      !json["frames"].is_array()) {
    throw ToolError(refused + advice);
  }
  Record record;
  record.settings = json["settings"];
  for (const Json& entry : json["frames"]) {
    if (!entry.is_object() || !entry.contains("frame") || !entry["frame"].is_number_unsigned() ||
        !entry.contains("inputs")) {
      throw ToolError(refused + advice);
    }
    record.frames[entry["frame"].get<uint32_t>()] = entry["inputs"];
  }
  return record;
}

std::string FramesText(const std::vector<uint32_t>& frames) {
  std::string text = frames.size() == 1 ? "frame " : "frames ";
  for (size_t i = 0; i < frames.size() && i < 5; ++i) text += (i ? ", " : "") + std::to_string(frames[i]);
  if (frames.size() > 5) text += " and " + std::to_string(frames.size() - 5) + " more";
  return text;
}

// What a lock file says of its holder: "(process 1234) ", or nothing where it says no number.
std::string HolderText(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty() || text.size() > 20 || text.find_first_not_of("0123456789") != std::string::npos) return "";
  return "(process " + text + ") ";
}

}  // namespace

OutputFolderLock::OutputFolderLock(const fs::path& folder) {
  fs::path dir = folder;
  if (!dir.has_filename()) dir = dir.parent_path();  // "out/" is "out"
  const std::string name = PathToUtf8(dir);
  std::error_code error;
  const auto remove_made = [&] {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, error);
  };
  auto fail = [&](const std::string& what) {
    remove_made();
    throw ToolError(what);
  };
  // Another run may make them meanwhile; only what this one made is removed again.
  try {
    MakeMissingDirectories(dir, made_);
  } catch (const ToolError&) {
    remove_made();
    throw;
  }
  if (!fs::is_directory(dir, error)) fail(name + ": not a directory");
  path_ = dir / kSequenceLockName;
  const std::string lock_name = PathToUtf8(path_);
  const std::string busy = name + ": another sequence run ";
  const std::string advice = "is writing into this folder; wait for it to end, or write into another folder";
  const std::string pid_text = [] {
#if defined(_WIN32)
    return std::to_string(GetCurrentProcessId()) + "\n";
#else
    return std::to_string(::getpid()) + "\n";
#endif
  }();

#if defined(_WIN32)
  // A lock file a run ending is deleting cannot be opened until its last handle goes: a moment.
  for (int attempt = 0;; ++attempt) {
    HANDLE file = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      if (code == ERROR_ACCESS_DENIED && attempt < 100) {
        Sleep(10);
        continue;
      }
      fail(lock_name + ": cannot open the folder's lock file: " + std::system_category().message(static_cast<int>(code)));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      CloseHandle(file);
      fail(lock_name + ": not a regular file; a sequence run locks its output folder with this file: remove it");
    }
    // The byte locked lies far beyond the process id, which others read.
    OVERLAPPED at{};
    at.OffsetHigh = 1;
    if (!LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      const DWORD code = GetLastError();
      std::string holder(32, '\0');
      DWORD read = 0;
      OVERLAPPED start{};
      if (!ReadFile(file, holder.data(), static_cast<DWORD>(holder.size()), &read, &start)) read = 0;
      holder.resize(read);
      CloseHandle(file);
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) fail(busy + HolderText(holder) + advice);
      fail(lock_name + ": cannot lock the folder's lock file: " + std::system_category().message(static_cast<int>(code)));
    }
    // Locked after the run before it marked it for deletion: the next open makes a new file.
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard) && standard.DeletePending) {
      CloseHandle(file);
      Sleep(1);
      continue;
    }
    handle_ = file;
    break;
  }
  DWORD written = 0;
  OVERLAPPED start{};
  SetFilePointer(static_cast<HANDLE>(handle_), 0, nullptr, FILE_BEGIN);
  SetEndOfFile(static_cast<HANDLE>(handle_));
  WriteFile(static_cast<HANDLE>(handle_), pid_text.data(), static_cast<DWORD>(pid_text.size()), &written, &start);
#else
  for (;;) {
    // Never through a link, never blocking on a FIFO.
    const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0) {
      const int code = errno;
      if (code == ELOOP) fail(lock_name + ": is a link; a sequence run locks its output folder with this file: remove it");
      fail(lock_name + ": cannot open the folder's lock file: " + std::generic_category().message(code));
    }
    struct stat held {};
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      fail(lock_name + ": not a regular file; a sequence run locks its output folder with this file: remove it");
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int code = errno;
      std::string holder(32, '\0');
      const ssize_t read = ::pread(fd, holder.data(), holder.size(), 0);
      holder.resize(read > 0 ? static_cast<size_t>(read) : 0);
      ::close(fd);
      if (code == EWOULDBLOCK) fail(busy + HolderText(holder) + advice);
      fail(lock_name + ": cannot lock the folder's lock file: " + std::generic_category().message(code));
    }
    // A run that ended between the open and the lock removed the file: lock the one there now.
    struct stat there {};
    if (::lstat(path_.c_str(), &there) == 0 && there.st_dev == held.st_dev && there.st_ino == held.st_ino) {
      fd_ = fd;
      break;
    }
    ::close(fd);
  }
  if (::ftruncate(fd_, 0) == 0) {
    [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid_text.data(), pid_text.size(), 0);
  }
#endif
}

OutputFolderLock::~OutputFolderLock() {
  std::error_code error;
#if defined(_WIN32)
  // Deleted while still locked, so that no run takes the lock of a file on its way out.
  FILE_DISPOSITION_INFO dispose{TRUE};
  SetFileInformationByHandle(static_cast<HANDLE>(handle_), FileDispositionInfo, &dispose, sizeof dispose);
  CloseHandle(static_cast<HANDLE>(handle_));
#else
  ::unlink(path_.c_str());
  ::close(fd_);
#endif
  // Folders made for the lock that the run left empty (it failed before any file).
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) fs::remove(*it, error);
}

std::string SheetFileName(uint32_t frame) {
  char name[32];
  std::snprintf(name, sizeof name, "frame_%04u_sheet.png", frame);
  return name;
}

void RefuseOutputsThatAreInputs(const SequencePlan& plan) {
  const fs::path& out = plan.options.out;
  // Every output, by identity where it exists and by resolved path (each is a name in the
  // output folder, which is resolved once; an output that is a link has the identity of its
  // target).
  std::map<FileIdentity, std::string> by_identity;
  std::map<fs::path, std::string> by_path;
  std::error_code unresolved;
  const fs::path resolved_out = fs::weakly_canonical(out, unresolved);
  auto output = [&](const fs::path& path, const std::string& what) {
    const std::string description = what + " (" + PathToUtf8(path) + ")";
    if (const auto id = IdentityOf(path)) by_identity.emplace(*id, description);
    by_path.emplace((unresolved ? out : resolved_out) / path.filename(), description);
  };
  for (const PlannedFrame& frame : plan.frames) {
    for (size_t r = 0; r < frame.outputs.size(); ++r) {
      output(frame.outputs[r], "frame " + std::to_string(frame.number) + "'s " + kSequenceOutputs[r] + " output");
    }
    output(out / SheetFileName(frame.number), "the contact sheet of frame " + std::to_string(frame.number));
  }
  output(out / kSequenceRecordName, "the sequence's record");

  const std::string manifest = PathToUtf8(plan.manifest.path);
  auto check = [&](const fs::path& input, const std::string& where) {
    const std::string* found = nullptr;
    if (const auto id = IdentityOf(input)) {
      if (const auto it = by_identity.find(*id); it != by_identity.end()) found = &it->second;
    }
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(input, error);
    if (!found && !error) {
      if (const auto it = by_path.find(resolved); it != by_path.end()) found = &it->second;
    }
    if (found) {
      throw ToolError(manifest + ": " + where + PathToUtf8(input) + " is also " + *found +
                      "; a sequence never writes over its inputs: write it into another folder than " + PathToUtf8(out));
    }
  };
  check(plan.manifest.path, "the manifest ");
  for (uint32_t i = 0; i < plan.manifest.frames.size(); ++i) {
    const ManifestFrame& f = plan.manifest.frames[i];
    const std::string where = "frame " + std::to_string(i) + ": ";
    check(f.color, where + "\"color\": ");
    check(f.velocity, where + "\"velocity\": ");
    if (f.history) check(*f.history, where + "\"history\": ");
  }
}

void PlanFromRecord(SequencePlan& plan) {
  if (!plan.folder_lock) plan.folder_lock = std::make_shared<OutputFolderLock>(plan.options.out);
  const Json settings = Settings(plan);
  plan.settings = settings.dump();
  std::vector<uint32_t> there;  // frames whose files are all there
  std::vector<bool> all_there(plan.frames.size());
  for (PlannedFrame& frame : plan.frames) {
    frame.inputs = FrameInputs(plan.manifest.frames[frame.index]).dump();
    bool all = true;
    for (const fs::path& output : frame.outputs) {
      std::error_code error;
      all = all && fs::is_regular_file(output, error);
    }
    all_there[frame.index] = all;
    if (all) there.push_back(frame.number);
  }
  plan.to_run = 0;
  const fs::path record_path = plan.options.out / kSequenceRecordName;
  std::optional<Record> record;
  if (!plan.options.force) {
    record = ReadRecord(record_path);
  } else {
    // Run again whatever is there; the record's entries that still hold are kept.
    try {
      record = ReadRecord(record_path);
    } catch (const ToolError&) {
    }
    if (record && record->settings != settings) record.reset();
  }
  const std::string out = PathToUtf8(plan.options.out);
  const std::string advice = "; --force makes every frame again with these, or give another --out";
  if (!plan.options.force) {
    if (!record && !there.empty()) {
      throw ToolError(out + ": " + FramesText(there) + " have their files there but no record of what made them (" +
                      PathToUtf8(record_path) + " is missing)" + advice);
    }
    if (record && record->settings != settings && (!there.empty() || !record->frames.empty())) {
      throw ToolError(out + ": its frames were made with other settings (" + Differences(record->settings, settings) +
                      ")" + advice);
    }
  }
  for (PlannedFrame& frame : plan.frames) {
    frame.skip = false;
    frame.recorded = false;
    if (record) {
      if (const auto it = record->frames.find(frame.index); it != record->frames.end()) {
        const Json inputs = Json::parse(frame.inputs);
        frame.recorded = it->second == inputs;
        if (!frame.recorded && all_there[frame.index] && !plan.options.force) {
          throw ToolError(out + ": frame " + std::to_string(frame.number) + "'s files were made from other inputs (" +
                          Differences(it->second, inputs) + ")" + advice);
        }
      }
      // Files there that the record does not have were written after it was (a kill in between),
      // by these settings: the frame runs again.
      frame.skip = frame.recorded && all_there[frame.index] && !plan.options.force;
    }
    if (!frame.skip) ++plan.to_run;
  }
}

SequenceRecord::SequenceRecord(const SequencePlan& plan) : plan_(plan) {
  for (const PlannedFrame& frame : plan.frames) {
    if (frame.recorded) frames_[frame.index] = frame.inputs;
  }
}

void SequenceRecord::Add(uint32_t frame) {
  frames_[frame] = plan_.frames.at(frame).inputs;
  ++pending_;
}

std::string SequenceRecord::Text() {
  pending_ = 0;
  std::string text = "{\"settings\": " + plan_.settings + ",\n \"frames\": [";
  bool first = true;
  for (const auto& [frame, inputs] : frames_) {
    text += std::string(first ? "\n" : ",\n") + "  {\"frame\": " + std::to_string(frame) + ", \"inputs\": " + inputs + "}";
    first = false;
  }
  return text + "]}\n";
}

void RemoveLeftTemporaries(const SequencePlan& plan, fs::file_time_type before) {
  std::set<std::string> names = {kSequenceRecordName};
  for (const PlannedFrame& frame : plan.frames) {
    for (const fs::path& output : frame.outputs) names.insert(PathToUtf8(output.filename()));
    names.insert(SheetFileName(frame.number));
  }
  std::error_code error;
  for (fs::directory_iterator it(plan.options.out, error), end; !error && it != end; it.increment(error)) {
    // ".<name>.<number>.tmp", as an output set names its temporary files.
    const std::string name = PathToUtf8(it->path().filename());
    if (name.size() < 7 || name[0] != '.' || name.compare(name.size() - 4, 4, ".tmp") != 0) continue;
    const std::string core = name.substr(1, name.size() - 5);
    const size_t dot = core.rfind('.');
    if (dot == std::string::npos || dot + 1 == core.size() || core.size() - dot - 1 > 10 ||
        core.find_first_not_of("0123456789", dot + 1) != std::string::npos || !names.count(core.substr(0, dot))) {
      continue;
    }
    std::error_code e;
    if (!fs::is_regular_file(it->symlink_status(e))) continue;
    // Not one a run still writing has just made: its content and its links changed before this run began.
    auto changed = fs::last_write_time(it->path(), e);
    if (e) continue;
#if !defined(_WIN32)
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    const auto ctime = std::chrono::file_clock::from_sys(
        std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(info.st_ctim.tv_sec) +
                                                        std::chrono::nanoseconds(info.st_ctim.tv_nsec)));
    changed = std::max(changed, std::chrono::time_point_cast<fs::file_time_type::duration>(ctime));
#endif
    if (changed < before) fs::remove(it->path(), e);
  }
}

}  // namespace qvx::taau::host
