/*
 * Keeps one process-wide record of counted calls, armed faults, error texts and live objects,
 * guarded by a single mutex. Entry points of the layer go through FaultFires, which counts the
 * call and may supply an HRESULT to return instead of doing the work. Failed checks end in
 * ReportError, and the query functions hand back copies of what has gathered. The mutex is not
 * recursive, so code holding it must not call another function here that locks it.
 */
#include "standin/control.h"

#include <cstdio>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace qvx::taau::standin {
namespace {

struct Fault {
  std::string call;
  uint64_t at;  // the call count at which it fires
  HRESULT hr;
};

struct LiveObject {
  const char* type;
  std::string name;
};

struct ControlState {
  std::mutex mutex;
  std::map<std::string, uint64_t> counts;
  std::vector<Fault> faults;
  std::vector<std::string> errors;
  std::unordered_map<const void*, LiveObject> objects;
};

ControlState& State() {
  // Leaked on purpose: objects may be released during static destruction.
  static ControlState* state = new ControlState;
  return *state;
}

}  // namespace

namespace details {

// The call is counted whether or not a fault fires, and hr stays untouched when the result is
// false.
bool FaultFires(const char* call, HRESULT* hr) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  uint64_t count = ++s.counts[call];
  for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
    if (it->call == call && it->at == count) {
      *hr = it->hr;
      // A fault fires once: it is removed as soon as its count is reached.
      s.faults.erase(it);
      return true;
    }
  }
  return false;
}

void ReportError(const std::string& message) {
  std::fprintf(stderr, "stand-in error: %s\n", message.c_str());
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.errors.push_back(message);
}

void NotImplemented(const char* interface_name, const char* method_name) {
  ReportError(std::string(interface_name) + "::" + method_name + " is not implemented");
}

void RegisterObject(const void* object, const char* type) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.objects[object] = LiveObject{type, {}};
}

void UnregisterObject(const void* object) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.objects.erase(object);
}

void RenameObject(const void* object, const std::string& name) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.objects.find(object);
  if (it != s.objects.end()) it->second.name = name;
}

}  // namespace details

void FailNthCall(const std::string& call, uint64_t n, HRESULT hr) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  // n counts from now: after 5 calls, n = 1 arms count 6, the very next call. The lookup may
  // create a zero entry, which CallCounts leaves out.
  s.faults.push_back(Fault{call, s.counts[call] + n, hr});
}

uint64_t CallCount(const std::string& call) {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  auto it = s.counts.find(call);
  return it == s.counts.end() ? 0 : it->second;
}

std::map<std::string, uint64_t> CallCounts() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  std::map<std::string, uint64_t> counts;
  for (const auto& [call, count] : s.counts) {
    if (count != 0) counts.emplace(call, count);
  }
  return counts;
}

std::vector<std::string> ValidationErrors() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.errors;
}

std::string ValidationErrorText() {
  std::string text;
  for (const auto& e : ValidationErrors()) text += e + "\n";
  return text;
}

size_t LiveObjectCount() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  return s.objects.size();
}

std::vector<std::string> LiveObjects() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> list;
  for (const auto& [object, live] : s.objects) {
    list.push_back(live.name.empty() ? std::string(live.type) : std::string(live.type) + " '" + live.name + "'");
  }
  return list;
}

// Counts and faults go together because a fault's target is an absolute count. Live objects stay
// listed, since they still exist.
void Reset() {
  auto& s = State();
  std::lock_guard lock(s.mutex);
  s.counts.clear();
  s.faults.clear();
  s.errors.clear();
}

}  // namespace qvx::taau::standin
