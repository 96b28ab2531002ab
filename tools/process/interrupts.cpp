#include "tools/process/interrupts.h"

#include <cstdlib>
#include <thread>

#include "tools/io/files.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace qvx::taau::host {
namespace {

// Set once before the signals can arrive; read by the thread that takes them.
std::string* g_prefix = nullptr;
// The stop that takes the next signal, while a command has one.
std::atomic<DeferredStop*> g_deferred{nullptr};

// Whether a deferred stop takes the signal; else the process stops now.
bool Deferred(int status, const char* name) {
  DeferredStop* deferred = g_deferred.load();
  return deferred != nullptr && deferred->Take(status, name);
}

[[noreturn]] void Stop(const char* signal_name, int status) {
  DiscardOutputsForExit();
  const std::string message = *g_prefix + "stopped by " + signal_name + "\n";
#if defined(_WIN32)
  DWORD ignored = 0;
  ::WriteFile(GetStdHandle(STD_ERROR_HANDLE), message.data(), static_cast<DWORD>(message.size()), &ignored, nullptr);
#else
  // Not through stderr's FILE: another thread may hold its lock.
  [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, message.data(), message.size());
#endif
  std::_Exit(status);
}

#if defined(_WIN32)
BOOL WINAPI OnConsoleEvent(DWORD event) {
  // The handler runs on a thread of its own, so it may wait for a commit in progress. Closing
  // the console and the session's end give the process seconds: they stop it at once.
  switch (event) {
    case CTRL_C_EVENT:
      if (Deferred(130, "Ctrl+C")) return TRUE;
      Stop("Ctrl+C", 130);
    case CTRL_BREAK_EVENT:
      if (Deferred(130, "Ctrl+Break")) return TRUE;
      Stop("Ctrl+Break", 130);
    case CTRL_CLOSE_EVENT: Stop("the console's closing", 129);
    default: Stop("the session's end", 143);
  }
}
#endif

}  // namespace

DeferredStop::DeferredStop() { g_deferred.store(this); }

DeferredStop::~DeferredStop() {
  DeferredStop* self = this;
  g_deferred.compare_exchange_strong(self, nullptr);
}

bool DeferredStop::Take(int status, const char* name) {
  if (requested_.load()) return false;
  status_.store(status);
  name_.store(name);
  requested_.store(true);
  return true;
}

void StopOnInterrupts(const std::string& command) {
  if (g_prefix != nullptr) return;
  g_prefix = new std::string(command.empty() ? "taau: " : "taau " + command + ": ");
#if defined(_WIN32)
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
#else
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals] {
    for (;;) {
      int taken = 0;
      if (sigwait(&signals, &taken) != 0) continue;
      const char* name = taken == SIGINT ? "SIGINT" : taken == SIGTERM ? "SIGTERM" : "SIGHUP";
      if (!Deferred(128 + taken, name)) Stop(name, 128 + taken);
    }
  }).detach();
#endif
}

}  // namespace qvx::taau::host
