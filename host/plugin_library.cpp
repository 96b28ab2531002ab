/*
 * Loads a plug-in library, runs its qvxPluginInit and keeps the operators and kernels it
 * registers. The PluginLibrary constructor checks the file, loads it, looks up the entry point and
 * passes it to Registry::Initialize, whose static callbacks reach the registry through
 * t_registering and do nothing outside that call. An operator has to be registered before its
 * kernels, which are matched to it by id. The stored function pointers lead into the library, so
 * they may be called only while the PluginLibrary exists.
 */
#include "host/plugin_library.h"

#include <utility>

#include "host/host_error.h"
#include "host/library_file.h"
#include "plugin/platform.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

namespace qvx::taau::host {
namespace {

// register_op and register_kernels carry no user pointer: the registry being filled is
// the one whose Initialize runs on this thread.
thread_local Registry* t_registering = nullptr;

#if defined(_WIN32)
std::string LastErrorText() {
  // Read first, because later system calls can overwrite the thread's error code.
  const DWORD code = GetLastError();
  char* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
  // through the pointer argument, hence the cast and the LocalFree. System messages end in a line
  // break, which is stripped because the text is put into a longer message.
  const DWORD length = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string result = length != 0 ? std::string(text, length) : "error " + std::to_string(code);
  if (text != nullptr) LocalFree(text);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result;
}
#endif

}  // namespace

int32_t Registry::Initialize(PluginInitFn init) {
  const details::PluginHostApi api{&Registry::RegisterOp, &Registry::RegisterKernels};
  struct Scope {
    Registry* previous;
    // Puts back the outer registry when init returns or throws, so nested initialisations on one
    // thread work.
    ~Scope() { t_registering = previous; }
  } scope{std::exchange(t_registering, this)};
  return init(&api);
}

// The pointer leads into ops_ and may dangle after a further registration.
const RegisteredOp* Registry::Find(std::string_view name) const {
  for (const RegisteredOp& op : ops_) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

const RegisteredOp& Registry::Get(std::string_view name) const {
  const RegisteredOp* op = Find(name);
  if (op == nullptr) throw HostError("operator " + std::string(name) + " is not registered");
  return *op;
}

void Registry::RegisterOp(const details::OpInfo* info, int32_t* id_out) {
  Registry* self = t_registering;
  if (self == nullptr) return;
  if (info == nullptr || info->name == nullptr) {
    self->problems_.push_back("register_op called with a null OpInfo or name");
    return;
  }
  RegisteredOp op;
  op.name = info->name;
  // A new id is taken even for a name already known. If "a" is registered twice it gets 1 and then
  // 2, and the second entry replaces the first along with its kernels; a kernel table for id 1 is
  // then reported as unknown.
  op.id = self->next_id_++;
  op.infer_types = info->infer_types;
  if (info->reserved != nullptr) {
    self->problems_.push_back("OpInfo of " + op.name + " has a non-zero reserved field");
  }
  if (id_out != nullptr) *id_out = op.id;
  for (RegisteredOp& existing : self->ops_) {
    if (existing.name == op.name) {
      existing = op;
      return;
    }
  }
  self->ops_.push_back(op);
}

void Registry::RegisterKernels(int32_t backend, const OpKernelTable* table) {
  Registry* self = t_registering;
  if (self == nullptr) return;
  if (table == nullptr) {
    self->problems_.push_back("register_kernels called with a null table");
    return;
  }
  if (backend != details::kBackendCode) {
    self->problems_.push_back("kernel table for op id " + std::to_string(table->op_id) +
                              " registered for backend " + std::to_string(backend));
  }
  for (RegisteredOp& op : self->ops_) {
    if (op.id == table->op_id) {
      op.has_kernels = true;
      op.backend = backend;
      // The table is copied, so the plug-in's own record may go away after the call. A second
      // table for the same id replaces the first.
      op.kernels = *table;
      return;
    }
  }
  self->problems_.push_back("kernel table for unknown op id " + std::to_string(table->op_id));
}

std::filesystem::path ExecutablePath() {
#if defined(_WIN32)
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A length equal to the buffer's size means the path was cut off, so the buffer doubles, from
    // 260 to 520 and so on, until the result is shorter than it.
    if (length < path.size()) return path.substr(0, length);
    path.resize(path.size() * 2);
  }
#else
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::path() : self;
#endif
}

static std::filesystem::path LoadablePath(const std::filesystem::path& path) {
  std::error_code error;
  // dlopen searches its own folders for a name without a slash; an absolute path always has one.
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute;
}

PluginLibrary::PluginLibrary(const std::filesystem::path& path) : path_(path) {
  const std::string name = path.string();
  if (name.empty()) throw HostError("cannot load the plug-in: its path is empty");
  // A file, never a name for the loader's search: a relative path is taken from the working folder.
  const std::filesystem::path file = LoadablePath(path);
  if (const std::string problem = CheckLibraryFile(file); !problem.empty()) {
    throw HostError("cannot load " + name + ": " + problem);
  }
  void* init = nullptr;
#if defined(_WIN32)
  HMODULE module = LoadLibraryW(file.c_str());
  if (module == nullptr) throw HostError("cannot load " + name + ": " + LastErrorText());
  handle_ = module;
  init = reinterpret_cast<void*>(GetProcAddress(module, "qvxPluginInit"));
#else
  // RTLD_NOW makes unresolved symbols fail here rather than at a first call later, and RTLD_LOCAL
  // keeps the plug-in's symbols from serving libraries loaded afterwards.
  handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    // Kept in a variable because dlerror clears the message when read; a second call would return
    // null.
    const char* reason = dlerror();
    throw HostError("cannot load " + name + ": " + (reason != nullptr ? reason : "unknown error"));
  }
  init = dlsym(handle_, "qvxPluginInit");
#endif
  if (init == nullptr) {
    // The destructor does not run when a constructor throws, so the library has to be released by
    // hand here and below.
    Unload();
    throw HostError("no qvxPluginInit in " + name);
  }
  init_result_ = registry_.Initialize(reinterpret_cast<PluginInitFn>(init));
  bool kernels = false;
  for (const RegisteredOp& op : registry_.operators()) kernels = kernels || op.has_kernels;
  // Zero and positive results count as success, but at least one operator must have kernels. A
  // result of 0 without any reads "returned 0 and registered no operator with kernels"; -3 with
  // some reads "failed with status -3".
  if (init_result_ < 0 || !kernels) {
    Unload();
    throw HostError("qvxPluginInit of " + name + (init_result_ < 0 ? " failed with status " : " returned ") +
                    std::to_string(init_result_) + (kernels ? "" : " and registered no operator with kernels"));
  }
}

PluginLibrary::~PluginLibrary() { Unload(); }

void PluginLibrary::Unload() {
  if (handle_ == nullptr) return;
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
  // Cleared so that another call to Unload does not release the library twice.
  handle_ = nullptr;
}

}  // namespace qvx::taau::host
