// Loading the plug-in and keeping what it registers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/records.h"

namespace qvx::taau::host {

using details::OpKernelTable;
using details::PluginInitFn;
using details::TypeInferenceContext;

// One operator as registered: a copy of its OpInfo and of the kernel table that named its id.
struct RegisteredOp {
  std::string name;
  int32_t id = 0;
  void (*infer_types)(TypeInferenceContext* context) = nullptr;
  bool has_kernels = false;
  int32_t backend = 0;  // as passed to register_kernels
  OpKernelTable kernels{};
};

// The registrations made through one PluginHostApi. Ids are handed out from 1 in call order.
class Registry {
 public:
  // Calls init with a host table that records into this registry; returns init's result.
  int32_t Initialize(PluginInitFn init);

  // Registration order; a name registered again replaces its entry in place.
  const std::vector<RegisteredOp>& operators() const { return ops_; }
  const RegisteredOp* Find(std::string_view name) const;
  // Throws HostError "operator <name> is not registered".
  const RegisteredOp& Get(std::string_view name) const;
  // Registrations the host could not make sense of (unknown id, null record, other backend).
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  static void RegisterOp(const details::OpInfo* info, int32_t* id_out);
  static void RegisterKernels(int32_t backend, const OpKernelTable* table);

  std::vector<RegisteredOp> ops_;
  std::vector<std::string> problems_;
  int32_t next_id_ = 1;
};

// The plug-in's file name on this platform.
#if defined(_WIN32)
inline constexpr char kPluginFileName[] = "orx_taau_ops.qvx_plugin.dll";
#else
inline constexpr char kPluginFileName[] = "orx_taau_ops.qvx_plugin.so";
#endif

// This program's own file; empty when the platform does not say.
std::filesystem::path ExecutablePath();

// A plug-in library loaded by path and initialised once; unloaded on destruction.
class PluginLibrary {
 public:
  // path is a file (a relative one from the working folder), never searched for. Throws
  // HostError "cannot load <path>: <reason>" (also for a file shorter than its headers say, or
  // "cannot load the plug-in: its path is empty"),
  // "no qvxPluginInit in <path>", or "qvxPluginInit of <path> failed with status <n>" / "...
  // returned <n> and registered no operator with kernels", unloading what it loaded.
  explicit PluginLibrary(const std::filesystem::path& path);
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  ~PluginLibrary();

  const std::filesystem::path& path() const { return path_; }
  int32_t init_result() const { return init_result_; }
  const Registry& registry() const { return registry_; }
  const std::vector<RegisteredOp>& operators() const { return registry_.operators(); }
  const RegisteredOp& Get(std::string_view name) const { return registry_.Get(name); }

 private:
  void Unload();

  std::filesystem::path path_;
  void* handle_ = nullptr;
  Registry registry_;
  int32_t init_result_ = 0;
};

}  // namespace qvx::taau::host
