// Runs the taau command as a user does and captures its exit status and output.
#pragma once

#if defined(_WIN32)
#include "host/plugin_library.h"
#include "plugin/platform.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tools/run/compare.h"
#include "tools/io/npy.h"

namespace qvx::taau::host::testing {

// Turns a list of arguments into a finished run of the taau tool, with its exit status and both
// output streams as text. RunTaau goes through RunTool, which sends the streams to files in the
// scratch directory, waits, and reads them back with Slurp. TaauProcess does this in the
// background where Windows is not the platform, and its Wait collects the result. RunTool reuses
// two fixed file names, so runs that overlap need separate scratch directories, or TaauProcess
// with different tags. The remaining helpers build input arrays and operator cases and compare
// results.
struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

#if !defined(_WIN32)
// Within single quotes a POSIX shell takes every character as it is except the quote itself. That
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
inline std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
#endif

inline std::string Slurp(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Every entry under dir, hidden ones included, with the contents of its files and the kind of
// anything else (a FIFO is never opened).
inline std::map<std::string, std::string> Listing(const std::filesystem::path& dir) {
  std::map<std::string, std::string> listing;
  if (!std::filesystem::exists(dir)) return listing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    std::string& item = listing[std::filesystem::relative(entry.path(), dir).string()];
    switch (entry.symlink_status().type()) {
      case std::filesystem::file_type::directory: item = "<directory>"; break;
      case std::filesystem::file_type::fifo: item = "<fifo>"; break;
      case std::filesystem::file_type::character: item = "<character device>"; break;
      case std::filesystem::file_type::socket: item = "<socket>"; break;
      default: item = entry.is_regular_file() ? Slurp(entry.path()) : "<other>";
    }
  }
  return listing;
}

// Part of the TempDir names, which keeps test processes that run at the same time apart.
inline std::string ProcessId() {
#if defined(_WIN32)
  return std::to_string(GetCurrentProcessId());
#else
  return std::to_string(::getpid());
#endif
}

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / ("taau_" + name + "_" + ProcessId())) {
    // Clears what an earlier process with the same id may have left. Two live objects with one
    // name in the same process would share the directory, so names must differ.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // Returns a string and not a path, so the result can go straight into an argument list.
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

#if defined(_WIN32)
inline HANDLE InheritableFile(const std::filesystem::path& path) {
  // TRUE makes the handle inheritable; without it the child could not write to the file.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

// taau.exe at TAAU_TOOL_PATH, relative to this test's own folder.
inline std::filesystem::path TaauToolPath() { return ExecutablePath().parent_path() / TAAU_TOOL_PATH; }

// The tool at tool (a copy of taau.exe), as RunTaau runs it.
inline ToolRun RunTool(const std::filesystem::path& tool, const std::vector<std::string>& args, const TempDir& scratch) {
  std::wstring command = L"\"" + tool.wstring() + L"\"";
  // The arguments are UTF-8, as taau.exe takes them.
  for (const std::string& a : args) command += L" \"" + std::filesystem::path(std::u8string(a.begin(), a.end())).wstring() + L"\"";
  const std::string out_file = scratch / "stdout.txt";
  const std::string err_file = scratch / "stderr.txt";
  ToolRun run;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = InheritableFile(out_file);
  startup.hStdError = InheritableFile(err_file);
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                      &startup, &process);
  CloseHandle(startup.hStdOutput);
  CloseHandle(startup.hStdError);
  if (!started) {
    run.err = "cannot start " + tool.string() + ": error " + std::to_string(GetLastError());
    return run;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  run.status = static_cast<int>(status);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  run.out = Slurp(out_file);
  run.err = Slurp(err_file);
  return run;
}
#else
inline std::filesystem::path TaauToolPath() { return TAAU_TOOL_PATH; }

inline ToolRun RunTool(const std::filesystem::path& tool, const std::vector<std::string>& args, const TempDir& scratch) {
  std::string command = Quote(tool.string());
  for (const std::string& a : args) command += " " + Quote(a);
  const std::string out_file = scratch / "stdout.txt";
  const std::string err_file = scratch / "stderr.txt";
  command += " >" + Quote(out_file) + " 2>" + Quote(err_file);
  ToolRun run;
  const int raw = std::system(command.c_str());
  // system returns a wait status and not the exit code: on Linux an exit with 2 arrives as 512.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = Slurp(out_file);
  run.err = Slurp(err_file);
  return run;
}

// Makes a node of the given kind at path: 0 or errno. The character device is a null device of
// the test's own (as root), never the machine's /dev/null.
inline int MakeNode(const std::filesystem::path& path, std::filesystem::file_type kind) {
  switch (kind) {
    case std::filesystem::file_type::fifo:
      return ::mkfifo(path.c_str(), 0666) == 0 ? 0 : errno;
    case std::filesystem::file_type::character:
      return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? 0 : errno;
    case std::filesystem::file_type::socket: {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
      const int result = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
      ::close(fd);
      return result;
    }
    default:
      return std::filesystem::create_directory(path) ? 0 : EEXIST;
  }
}

// taau started in the background, for signals and concurrent runs.
class TaauProcess {
 public:
  // Output goes to <scratch>/<tag>.stdout.txt and .stderr.txt.
  TaauProcess(const std::vector<std::string>& args, const TempDir& scratch, const std::string& tag)
      : out_file_(scratch / (tag + ".stdout.txt")), err_file_(scratch / (tag + ".stderr.txt")) {
    // The strings and the pointers to them are prepared before fork, so the child only has to open
    // its files, redirect and call execv. argv must not change once the pointers are taken.
    std::vector<std::string> argv = {TAAU_TOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> pointers;
    for (std::string& a : argv) pointers.push_back(a.data());
    pointers.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(pointers[0], pointers.data());
      ::_exit(127);
    }
  }
  ~TaauProcess() {
    // A child nobody waited for is killed and then reaped, so a test that stops early leaves no
    // process behind.
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  // Two copies would both kill and reap the same child.
  TaauProcess(const TaauProcess&) = delete;
  TaauProcess& operator=(const TaauProcess&) = delete;

  // For use before Wait: after that the system may give the process id to another process.
  void Signal(int signal) const { ::kill(pid_, signal); }
  // Whether the process has ended (it is left to Wait).
  bool Ended() const {
    siginfo_t info{};
    // With WNOHANG the call also returns 0 while the child is running; si_pid then stays 0, which
    // is why info starts zeroed.
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
  }
  // The exit status, or 128 + the signal that ended it; max_rss_kb is the peak resident memory.
  ToolRun Wait() {
    int raw = 0;
    struct rusage usage {};
    ::wait4(pid_, &raw, 0, &usage);
    // The child is reaped now, so its status can be collected only once, and the destructor has
    // nothing left to do.
    waited_ = true;
    // Linux reports this figure in kilobytes.
    max_rss_kb_ = usage.ru_maxrss;
    ToolRun run;
    // A child ended by SIGKILL, signal 9, gives 137.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? 128 + WTERMSIG(raw) : -1;
    run.out = Slurp(out_file_);
    run.err = Slurp(err_file_);
    return run;
  }
  long max_rss_kb() const { return max_rss_kb_; }

 private:
  std::string out_file_;
  std::string err_file_;
  pid_t pid_ = -1;
  bool waited_ = false;
  long max_rss_kb_ = 0;
};
#endif

inline ToolRun RunTaau(const std::vector<std::string>& args, const TempDir& scratch) {
  return RunTool(TaauToolPath(), args, scratch);
}

// The number of values is not checked against the shape, so the caller has to make them agree. The
// values are floats whatever dtype says.
inline NpyArray MakeArray(std::vector<uint64_t> shape, std::vector<float> values, NpyDType dtype = NpyDType::kFloat32) {
  NpyArray a;
  a.dtype = dtype;
  a.shape = std::move(shape);
  a.values = std::move(values);
  return a;
}

// Uniform values in [lo, hi) from a fixed seed.
inline std::vector<float> Random(size_t count, float lo, float hi, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(count);
  for (float& x : v) x = d(random);
  return v;
}

struct RunCase {
  const char* op;
  std::vector<NpyArray> inputs;
  std::vector<const char*> outputs;
};

// One small run of each operator, with the outputs it writes.
inline std::vector<RunCase> SmallCases() {
  // The value counts are the products of the shapes, such as 3 * 6 * 9 = 162. The velocity is 6 x
  // 8, half the history's 12 x 16 each way, and the jitter appears once with shape {2} and once
  // with {1, 2}.
  return {
      {"ORXTAAUUnjitterColor",
       {MakeArray({1, 3, 6, 9}, Random(162, 0, 1, 1)), MakeArray({2}, {-0.3f, 0.7f})},
       {"unjittered_color"}},
      {"ORXTAAUUpsample",
       {MakeArray({1, 3, 5, 7}, Random(105, 0, 1, 2)), MakeArray({1, 2}, {0.25f, -0.4f})},
       {"upsampled_color", "temporal_weight"}},
      {"ORXTAAUReprojectHistory",
       {MakeArray({1, 3, 12, 16}, Random(576, 0, 1, 3)), MakeArray({1, 2, 6, 8}, Random(96, -2.5f, 2.5f, 4))},
       {"reprojected_color", "onscreen_mask"}},
  };
}

// Writes the case's inputs into dir and runs it in dtype, on the GPU into dir/gpu and with
// --reference into dir/cpu; returns both runs, the GPU's first.
inline std::vector<ToolRun> RunOnGpuAndReference(const RunCase& c, NpyDType dtype, const TempDir& dir) {
  std::vector<std::string> files;
  for (size_t i = 0; i < c.inputs.size(); ++i) {
    // The operator's name in the file name lets several cases share one directory.
    files.push_back(dir / (std::string(c.op) + std::to_string(i) + ".npy"));
    WriteNpy(files.back(), c.inputs[i]);
  }
  std::vector<ToolRun> runs;
  for (const char* kind : {"gpu", "cpu"}) {
    std::vector<std::string> args = {"run", c.op};
    args.insert(args.end(), files.begin(), files.end());
    args.insert(args.end(), {"--out", dir / kind, "--dtype", DTypeName(dtype)});
    // The conversion to std::string makes this compare the text and not two pointers.
    if (kind == std::string("cpu")) args.push_back("--reference");
    runs.push_back(RunTaau(args, dir));
  }
  return runs;
}

// Fails for the elements i of gpu for which within(i) is false, naming the first five of them.
template <typename Within>
void ExpectElementsWithin(const std::string& name, const NpyArray& gpu, const NpyArray& cpu, Within within) {
  size_t bad = 0;
  for (size_t i = 0; i < gpu.values.size(); ++i) {
    // bad grows with each failing element, also past the five that are printed, so the check at
    // the end sees the full number. cpu must have at least as many values as gpu, since the same
    // index reads both.
    if (!within(i) && bad++ < 5) {
      ADD_FAILURE() << name << " element " << IndexText(gpu.shape, i) << ": GPU " << gpu.values[i] << ", CPU "
                    << cpu.values[i];
    }
  }
  EXPECT_EQ(bad, 0u) << name;
}

}  // namespace qvx::taau::host::testing
