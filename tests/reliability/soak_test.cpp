// Soak: thousands of create, prepare, dispatch and destroy cycles of interleaved instances of
// the three operators on the stand-in, two instances of each alive at a time with different
// inputs. At every checkpoint all live instances run in one submission and each matches its own
// reference; at the end the platform's live COM objects are back where they started and the
// heap has stopped growing.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host.h"
#include "standin/standin.h"
#include "tests/reliability/operator_cases.h"

#if defined(__SANITIZE_ADDRESS__)
#define TAAU_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAAU_SANITIZED 1
#endif
#endif

namespace qvx::taau::reliability {
namespace {

namespace standin = qvx::taau::standin;
using details::kDTypeFloat16;
using details::kDTypeFloat32;
using host::Host;
using host::OperatorInstance;

#if defined(TAAU_SANITIZED)
// The sanitizers check every cycle for leaks and overruns themselves, at many times the cost;
// fewer cycles serve them, and their allocator keeps no mallinfo figures.
constexpr uint32_t kCycles = 240;
constexpr bool kMeasureHeap = false;
#else
constexpr uint32_t kCycles = 3000;
constexpr bool kMeasureHeap = true;
#endif
constexpr uint32_t kCheckpointEvery = 60;
// The heap settles over the first thousand cycles or so (measured: it rises until about cycle
// 900, then wobbles by up to 9 KiB), as the platform's own caches fill; growth is measured from
// here to the end.
constexpr uint32_t kWarmUpCycles = kCycles / 2;
// Less than one leaked block (32 bytes at least) every other measured cycle would leave, more
// than the allocator's own wobble (a few KiB).
constexpr int64_t kHeapSlack = 16 << 10;

size_t HeapInUse() { return mallinfo2().uordblks; }

size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// One operator instance slot: its inputs and outputs live as long as the host keeps them;
// instances come and go.
struct Slot {
  OperatorCase c;
  CaseInputs inputs;
  std::vector<host::Tensor> outputs;
  std::vector<ID3D12Resource*> input_resources;
  std::vector<ID3D12Resource*> output_resources;
  std::unique_ptr<OperatorInstance> instance;
};

class Soak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { host_ = std::make_unique<Host>(TAAU_PLUGIN_PATH); }
  static void TearDownTestSuite() { host_.reset(); }
  void SetUp() override { standin::Reset(); }
  void TearDown() override { EXPECT_EQ(standin::ValidationErrorText(), ""); }

  static Slot MakeSlot(const OperatorCase& c) {
    Slot slot{c, UploadInputs(*host_, c), {}, {}, {}, nullptr};
    for (host::Tensor* tensor : slot.inputs.pointers) slot.input_resources.push_back(tensor->resource());
    return slot;
  }

  // Creates and prepares the slot's instance; fails the test on any report.
  static ::testing::AssertionResult Start(Slot& slot) {
    slot.instance = host_->Create(slot.c.op, slot.c.input_infos());
    if (!slot.instance->created()) return Failure(slot, "create");
    if (slot.outputs.empty()) {
      for (const details::TensorInfo& info : slot.instance->outputs()) slot.outputs.emplace_back(host_->device(), info);
      for (host::Tensor& tensor : slot.outputs) slot.output_resources.push_back(tensor.resource());
    }
    if (!slot.instance->Prepare(slot.input_resources, slot.output_resources)) return Failure(slot, "prepare");
    return ::testing::AssertionSuccess();
  }

  static ::testing::AssertionResult Dispatch(Slot& slot) {
    if (!slot.instance->Dispatch()) return Failure(slot, "dispatch");
    return ::testing::AssertionSuccess();
  }

  static ::testing::AssertionResult Failure(const Slot& slot, const char* what) {
    return ::testing::AssertionFailure() << slot.c.op << " " << what << " failed:\n"
                                         << slot.instance->log().Describe(slot.c.op);
  }

  // Every live instance dispatched into sentinel-filled outputs, one submission, each output
  // against its own reference.
  static ::testing::AssertionResult RunAll(std::vector<Slot>& slots) {
    for (Slot& slot : slots) {
      if (slot.instance == nullptr) continue;
      for (host::Tensor& tensor : slot.outputs) tensor.FillSentinel();
      if (auto dispatched = Dispatch(slot); !dispatched) return dispatched;
    }
    host_->device().Submit();
    for (Slot& slot : slots) {
      if (slot.instance == nullptr) continue;
      std::vector<std::vector<float>> outputs;
      for (host::Tensor& tensor : slot.outputs) outputs.push_back(tensor.Read());
      if (auto match = MatchesReference(slot.c, outputs); !match) return match;
    }
    return ::testing::AssertionSuccess();
  }

  static inline std::unique_ptr<Host> host_;
};

TEST_F(Soak, InterleavedCyclesKeepMemoryAndObjectsFlat) {
  const size_t live_before = standin::LiveObjectCount();
  // Two instances of each operator with different sizes, values and element types, started in
  // turn so that the callbacks of all six interleave.
  std::vector<Slot> slots;
  for (const char* op : {"ORXTAAUReprojectHistory", "ORXTAAUUnjitterColor", "ORXTAAUUpsample"}) {
    slots.push_back(MakeSlot(MakeCase(op, kDTypeFloat32, 6, 10, 1)));
  }
  for (const char* op : {"ORXTAAUReprojectHistory", "ORXTAAUUnjitterColor", "ORXTAAUUpsample"}) {
    slots.push_back(MakeSlot(MakeCase(op, kDTypeFloat16, 10, 14, 2)));
  }

  std::optional<size_t> live_at_checkpoint;
  // Heap in use at each checkpoint from the warm-up on.
  std::vector<size_t> heap;
  size_t resident_after_warm_up = 0;
  uint64_t dispatches = 0;
  for (uint32_t cycle = 1; cycle <= kCycles; ++cycle) {
    Slot& slot = slots[cycle % slots.size()];
    slot.instance.reset();
    ASSERT_TRUE(Start(slot)) << "cycle " << cycle;
    ASSERT_TRUE(Dispatch(slot)) << "cycle " << cycle;
    ++dispatches;
    // One submission per round of six, as a host runs a frame through several operators.
    if (cycle % slots.size() == 0) host_->device().Submit();

    if (cycle % kCheckpointEvery != 0) continue;
    ASSERT_TRUE(RunAll(slots)) << "checkpoint after cycle " << cycle;
    dispatches += slots.size();
    // Six instances alive at every checkpoint: the same platform objects each time.
    const size_t live = standin::LiveObjectCount();
    if (!live_at_checkpoint) live_at_checkpoint = live;
    ASSERT_EQ(live, *live_at_checkpoint) << "after cycle " << cycle << ":\n"
                                         << ::testing::PrintToString(standin::LiveObjects());
    if (cycle >= kWarmUpCycles / kCheckpointEvery * kCheckpointEvery) {
      if (heap.empty()) resident_after_warm_up = ResidentBytes();
      heap.push_back(HeapInUse());
    }
  }
  const size_t resident_at_end = ResidentBytes();
  slots.clear();
  EXPECT_EQ(standin::LiveObjectCount(), live_before) << ::testing::PrintToString(standin::LiveObjects());

  std::cout << "soak: " << kCycles << " create, prepare, dispatch and destroy cycles (" << dispatches
            << " dispatch callbacks) of six interleaved instances\n";
  if (kMeasureHeap) {
    // The allocator and the platform's caches wobble from checkpoint to checkpoint; a leak raises
    // the floor. The lowest of the last checkpoints against the lowest of the first.
    const size_t window = std::min<size_t>(5, heap.size() / 2);
    const size_t heap_after_warm_up = *std::min_element(heap.begin(), heap.begin() + window);
    const size_t heap_at_end = *std::min_element(heap.end() - window, heap.end());
    const int64_t heap_growth = static_cast<int64_t>(heap_at_end) - static_cast<int64_t>(heap_after_warm_up);
    const int64_t resident_growth =
        static_cast<int64_t>(resident_at_end) - static_cast<int64_t>(resident_after_warm_up);
    std::cout << "soak: heap in use after " << kWarmUpCycles << " cycles " << heap_after_warm_up
              << " bytes at least, at the end " << heap_at_end << " (" << heap_growth << "); resident "
              << resident_after_warm_up << " and " << resident_at_end << " bytes (" << resident_growth << ")\n";
    EXPECT_LT(heap_growth, kHeapSlack) << "the heap grew over " << kCycles - kWarmUpCycles << " cycles";
    EXPECT_LT(resident_growth, int64_t{16} << 20) << "resident memory grew";
  }
}

TEST_F(Soak, TwoInstancesOfOneOperatorAreIndependent) {
  for (const char* op : {"ORXTAAUReprojectHistory", "ORXTAAUUnjitterColor", "ORXTAAUUpsample"}) {
    for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
      SCOPED_TRACE(std::string(op) + " " + TypeName(dtype));
      std::vector<Slot> pair;
      pair.push_back(MakeSlot(MakeCase(op, dtype, 6, 10, 3)));
      pair.push_back(MakeSlot(MakeCase(op, dtype, 8, 18, 4)));
      // The second is created and prepared after the first has run: its kernels, views and
      // constants must not disturb the first's.
      ASSERT_TRUE(Start(pair[0]));
      ASSERT_TRUE(RunAll(pair));
      ASSERT_TRUE(Start(pair[1]));
      ASSERT_TRUE(RunAll(pair));
      // A new prepare of one leaves the other as it was.
      ASSERT_TRUE(pair[0].instance->Prepare(pair[0].input_resources, pair[0].output_resources));
      ASSERT_TRUE(RunAll(pair));
      // Destroying one leaves the other working.
      pair[0].instance.reset();
      ASSERT_TRUE(RunAll(pair));
    }
  }
}

}  // namespace
}  // namespace qvx::taau::reliability
