#include "cpu/row_pool.h"

#include <algorithm>
#include <utility>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

namespace qvx::taau::reference {
namespace {

long ProcessId() {
#if defined(_WIN32)
  return _getpid();
#else
  return getpid();
#endif
}

// Bands per thread: rows cost differently (off-screen reprojection rows are cheap), so threads
// that finish early take more.
constexpr uint32_t kBandsPerThread = 4;

}  // namespace

uint32_t DefaultThreadCount() { return std::max(1u, std::thread::hardware_concurrency()); }

RowPool::RowPool(uint32_t threads) : owner_process_(ProcessId()) {
  threads = std::max(threads, 1u);
  workers_.reserve(threads - 1);
  try {
    for (uint32_t i = 1; i < threads; ++i) workers_.emplace_back([this, i] { Work(i); });
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(sync_->mutex);
      stopping_ = true;
    }
    sync_->wake.notify_all();
    for (std::thread& t : workers_) t.join();
    throw;
  }
}

bool RowPool::InOwnProcess() const { return ProcessId() == owner_process_; }

RowPool::~RowPool() {
  if (!InOwnProcess()) {
    // A joined or destroyed handle of a thread that does not exist here would wait forever or
    // crash: the handles are left as they are, their memory with them.
    new std::vector<std::thread>(std::move(workers_));
    static_cast<void>(sync_.release());
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sync_->mutex);
    stopping_ = true;
  }
  sync_->wake.notify_all();
  for (std::thread& t : workers_) t.join();
}

void RowPool::Work(uint32_t thread) {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(sync_->mutex);
      sync_->wake.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    RunBands(thread);
  }
}

// Takes bands until none is left. Each band is taken with the loop's body under the lock, so a
// worker that wakes late takes part in whatever loop is current, or in none.
void RowPool::RunBands(uint32_t thread) {
  for (;;) {
    const std::function<void(RowRange, uint32_t)>* body = nullptr;
    RowRange range;
    {
      std::lock_guard<std::mutex> lock(sync_->mutex);
      if (next_band_ >= bands_) return;
      const uint64_t begin = uint64_t{next_band_++} * band_rows_;
      range = {static_cast<uint32_t>(begin), static_cast<uint32_t>(std::min<uint64_t>(begin + band_rows_, rows_))};
      body = body_;
    }
    std::exception_ptr error;
    try {
      (*body)(range, thread);
    } catch (...) {
      error = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(sync_->mutex);
    if (error && !error_) error_ = error;
    if (++done_bands_ == bands_) sync_->done.notify_all();
  }
}

void RowPool::ForRows(uint32_t rows, const std::function<void(RowRange)>& body, uint32_t step) {
  ForRows(rows, [&body](RowRange range, uint32_t) { body(range); }, step);
}

void RowPool::ForRows(uint32_t rows, const std::function<void(RowRange, uint32_t)>& body, uint32_t step) {
  if (rows == 0) return;
  step = std::max(step, 1u);
  if (!InOwnProcess()) {
    // A child made by fork: no workers, and the lock may be held by a thread of the parent
    // that does not exist here. The calling thread takes every row.
    body({0, rows}, 0);
    return;
  }
  std::lock_guard<std::mutex> call(call_mutex_);
  const uint32_t units = rows / step + (rows % step != 0);
  const uint32_t wanted = std::min<uint64_t>(units, uint64_t{threads()} * kBandsPerThread);
  const uint64_t band_rows = uint64_t{(units + wanted - 1) / wanted} * step;
  const uint32_t bands = static_cast<uint32_t>((rows + band_rows - 1) / band_rows);
  if (workers_.empty() || bands == 1) {
    body({0, rows}, 0);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(sync_->mutex);
    body_ = &body;
    rows_ = rows;
    band_rows_ = static_cast<uint32_t>(band_rows);
    bands_ = bands;
    next_band_ = 0;
    done_bands_ = 0;
    error_ = nullptr;
    ++generation_;
  }
  sync_->wake.notify_all();
  // The caller takes bands too and returns once all are done, without waiting for workers
  // that have not woken yet (on a busy machine they may take milliseconds).
  RunBands(0);
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> lock(sync_->mutex);
    sync_->done.wait(lock, [&] { return done_bands_ == bands_; });
    body_ = nullptr;
    error = std::exchange(error_, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace qvx::taau::reference
