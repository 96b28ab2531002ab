// Rows of an image split over a fixed set of threads. The twin computes every output element
// from its inputs alone, so any split of the rows gives the same numbers bit for bit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace qvx::taau::reference {

// Rows [begin, end) of an output grid; the default is every row.
struct RowRange {
  uint32_t begin = 0;
  uint32_t end = UINT32_MAX;
};

// The cores of the machine, at least 1.
uint32_t DefaultThreadCount();

// The most threads a pool is asked for by the tool's --threads and the Python session's threads=.
inline constexpr uint32_t kMaxThreads = 256;

// threads - 1 worker threads started once and kept until destruction; the calling thread
// takes part in every loop. Loops from several threads take turns. In a child made by fork the
// workers are gone: there every loop runs on the calling thread alone, and destruction leaves
// the parent's thread handles alone.
class RowPool {
 public:
  // threads >= 1; 1 runs every loop on the calling thread.
  explicit RowPool(uint32_t threads = DefaultThreadCount());
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  uint32_t threads() const { return static_cast<uint32_t>(workers_.size()) + 1; }

  // Calls body over bands that cover [0, rows) once each, in parallel, and returns when all
  // are done. Band bounds are multiples of step (but the last end, rows). The first exception
  // a band throws is rethrown here once every band has finished.
  void ForRows(uint32_t rows, const std::function<void(RowRange)>& body, uint32_t step = 1);
  // The same, with the index in [0, threads()) of the thread that runs each band, so that a
  // caller can keep one set of scratch buffers per thread across loops.
  void ForRows(uint32_t rows, const std::function<void(RowRange, uint32_t thread)>& body, uint32_t step = 1);

 private:
  void Work(uint32_t thread);
  void RunBands(uint32_t thread);

  // False in a child made by fork: the workers live in the parent only.
  bool InOwnProcess() const;

  std::vector<std::thread> workers_;
  long owner_process_;  // the process the workers were started in
  std::mutex call_mutex_;  // one loop at a time

  // What the workers wait on, apart so that a child made by fork can leave it alone: there the
  // parent's workers are still counted as its waiters, and destroying it would wait for them.
  struct Sync {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
  };
  std::unique_ptr<Sync> sync_ = std::make_unique<Sync>();
  uint64_t generation_ = 0;  // bumped for every loop
  bool stopping_ = false;

  // The current loop, all under sync_->mutex.
  const std::function<void(RowRange, uint32_t)>* body_ = nullptr;
  uint32_t rows_ = 0;
  uint32_t band_rows_ = 0;
  uint32_t bands_ = 0;
  uint32_t next_band_ = 0;
  uint32_t done_bands_ = 0;
  std::exception_ptr error_;
};

}  // namespace qvx::taau::reference
