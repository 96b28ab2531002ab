// The reference host on the GPU (the stand-in, or Windows' own D3D12) with the real plug-in:
// loading and registration, tensor upload and readback, and an operator driven by name.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/half.h"
#include "host/host.h"
#include "tests/gpu/run_once.h"
#include "host/host_error.h"
#include "tests/gpu/platform_checks.h"
#if defined(_WIN32)
#include "plugin/platform.h"
#else
#include <unistd.h>

#include "standin/standin.h"
#endif

namespace qvx::taau::host {
namespace {

std::string HostErrorOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const HostError& e) {
    return e.what();
  }
  return "(no error)";
}

TEST(HostPlugin, RegistersTheThreeOperatorsInOrder) {
  PluginLibrary library(TAAU_PLUGIN_PATH);
  const std::vector<RegisteredOp>& ops = library.operators();
  ASSERT_EQ(ops.size(), 3u);
  const char* names[] = {"ORXTAAUReprojectHistory", "ORXTAAUUnjitterColor", "ORXTAAUUpsample"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(ops[i].name, names[i]);
    EXPECT_NE(ops[i].infer_types, nullptr);
    ASSERT_TRUE(ops[i].has_kernels);
    EXPECT_EQ(ops[i].backend, details::kBackendCode);
    EXPECT_EQ(ops[i].kernels.op_id, ops[i].id);
    EXPECT_NE(ops[i].kernels.create, nullptr);
    EXPECT_NE(ops[i].kernels.prepare, nullptr);
    EXPECT_NE(ops[i].kernels.dispatch, nullptr);
    EXPECT_NE(ops[i].kernels.destroy, nullptr);
  }
  EXPECT_EQ(library.init_result(), ops[2].id);
  EXPECT_TRUE(library.registry().problems().empty());
}

// A copy of the real plug-in in a folder of its own, removed with it.
class PluginCopy {
 public:
  explicit PluginCopy(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() / ("taau_plugin_copy_" + name + "_" + ProcessId())) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(TAAU_PLUGIN_PATH, file());
  }
  ~PluginCopy() { std::filesystem::remove_all(dir_); }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path file() const { return dir_ / kPluginFileName; }

 private:
  static std::string ProcessId() {
#if defined(_WIN32)
    return std::to_string(GetCurrentProcessId());
#else
    return std::to_string(getpid());
#endif
  }
  std::filesystem::path dir_;
};

TEST(HostPlugin, LoadFailuresNameTheLibraryAndTheReason) {
  const std::string fails = TAAU_FAKE_PLUGIN_FAILS, empty = TAAU_FAKE_PLUGIN_EMPTY;
  const std::string folder = std::filesystem::temp_directory_path().string();
  const struct {
    std::string path;
    std::string error;
  } cases[] = {
      {"/nonexistent/plugin.so", "cannot load /nonexistent/plugin.so: cannot open the file: No such file or directory"},
      {"", "cannot load the plug-in: its path is empty"},
      // Not read at all: a folder (or a device, which could be endless).
      {folder, "cannot load " + folder + ": not a regular file"},
      {TAAU_FAKE_PLUGIN_NO_ENTRY, std::string("no qvxPluginInit in ") + TAAU_FAKE_PLUGIN_NO_ENTRY},
      // It registered ORXTAAUUpsample, but said it failed.
      {fails, "qvxPluginInit of " + fails + " failed with status -140"},
      {empty, "qvxPluginInit of " + empty + " returned 0 and registered no operator with kernels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(HostErrorOf([&] { PluginLibrary{c.path}; }), c.error);
  }
  Host host(TAAU_PLUGIN_PATH);
  EXPECT_EQ(HostErrorOf([&] { host.Op("ORXTAAUDownsample"); }), "operator ORXTAAUDownsample is not registered");
}

// Cut short anywhere, the library's headers declare more than the file holds: refused before
// the loader maps it (which would end the process with SIGBUS).
TEST(HostPlugin, RefusesATruncatedLibraryBeforeLoadingIt) {
  const PluginCopy copy("truncated");
  const uintmax_t size = std::filesystem::file_size(copy.file());
  // 4096 ends inside the first segments: the loader would touch the pages past it.
  for (uintmax_t cut : {uintmax_t{100}, uintmax_t{4096}, size / 2, size - 1}) {
    SCOPED_TRACE(cut);
    std::filesystem::copy_file(TAAU_PLUGIN_PATH, copy.file(), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(copy.file(), cut);
    const std::string error = HostErrorOf([&] { PluginLibrary{copy.file()}; });
    EXPECT_EQ(error.rfind("cannot load " + copy.file().string() + ": ", 0), 0u) << error;
    EXPECT_NE(error.find("lies beyond the end of the file (" + std::to_string(cut) + " bytes)"), std::string::npos)
        << error;
  }
}

// A name without a folder is a file in the working folder, never one the loader searches for.
TEST(HostPlugin, ANameIsAFileInTheWorkingFolder) {
  const PluginCopy copy("by_name");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(copy.dir());
#if defined(_WIN32)
  const std::string system_library = "kernel32.dll";
#else
  const std::string system_library = "libm.so.6";
#endif
  const std::string missing = HostErrorOf([&] { PluginLibrary{system_library}; });
  std::string loaded;
  try {
    loaded = std::to_string(PluginLibrary(kPluginFileName).operators().size()) + " operators";
  } catch (const HostError& e) {
    loaded = e.what();
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(missing, "cannot load " + system_library + ": cannot open the file: No such file or directory");
  EXPECT_EQ(loaded, "3 operators");
}

class HostDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override { gpu_tests::ResetPlatformChecks(); }
  void TearDown() override {
    EXPECT_EQ(gpu_tests::PlatformValidationErrors(), "");
    // Every object the host and the plug-in made is released with them.
    EXPECT_EQ(gpu_tests::PlatformLiveObjects(), "");
  }
};

TEST_F(HostDeviceTest, TensorsRoundTripInBothElementTypes) {
  Device device;
  const std::vector<float> values{0.0f, -0.0f, 1.5f, -2.75f, 65504.0f, 1e-7f, 3.14159265f, 1e5f,
                                  std::numeric_limits<float>::infinity(), 0.1f, -1e-3f};
  for (int32_t dtype : {details::kDTypeFloat32, details::kDTypeFloat16}) {
    SCOPED_TRACE(dtype);
    // One more element than values: it keeps the sentinel.
    Tensor tensor(device, NchwInfo(dtype, 1, 1, 3, 4));
    ASSERT_EQ(tensor.element_count(), 12u);
    EXPECT_EQ(tensor.byte_size(), dtype == details::kDTypeFloat16 ? 24u : 48u);
    tensor.FillSentinel();
    EXPECT_EQ(tensor.CountSentinel(), 12u);
    tensor.Upload(values);
    EXPECT_EQ(tensor.CountSentinel(), 1u);

    const std::vector<float> back = tensor.Read();
    ASSERT_EQ(back.size(), 12u);
    for (size_t i = 0; i < values.size(); ++i) {
      const float expected = dtype == details::kDTypeFloat16 ? RoundToHalf(values[i]) : values[i];
      EXPECT_EQ(std::memcmp(&back[i], &expected, sizeof expected), 0)
          << "element " << i << ": " << back[i] << " instead of " << expected;
    }
    EXPECT_TRUE(IsSentinel(back[11], dtype));
    EXPECT_EQ(HostErrorOf([&] { tensor.Upload(std::vector<float>(13, 1.0f)); }),
              "cannot upload " + std::to_string(13 * tensor.element_size()) + " bytes into a tensor of " +
                  std::to_string(tensor.byte_size()));
  }
}

// A small frame through the colour unjitter operator: the host's whole path with a real shader.
TEST_F(HostDeviceTest, RunsAnOperatorByNameAndCollectsItsReports) {
  Host host(TAAU_PLUGIN_PATH);
  const uint32_t h = 5, w = 11;
  TensorValue color{NchwInfo(details::kDTypeFloat32, 1, 3, h, w), {}};
  for (uint32_t i = 0; i < 3 * h * w; ++i) color.values.push_back(static_cast<float>(i % 17) * 0.25f);
  const TensorValue jitter{NchwInfo(details::kDTypeFloat32, 1, 1, 1, 2), {0.0f, 0.0f}};

  for (int32_t dtype : {details::kDTypeFloat32, details::kDTypeFloat16}) {
    SCOPED_TRACE(dtype);
    const gpu_tests::RunResult run = gpu_tests::RunOnce(host, "ORXTAAUUnjitterColor", {color, jitter}, dtype, {.dispatch_count = 2});
    ASSERT_TRUE(run.ok()) << run.Describe("ORXTAAUUnjitterColor");
    ASSERT_EQ(run.output_infos.size(), 1u);
    EXPECT_EQ(run.output_infos[0].dtype, dtype);
    EXPECT_EQ(run.dispatched, 2u);
    ASSERT_EQ(run.outputs.size(), 1u);
    ASSERT_EQ(run.outputs[0].size(), color.values.size());
    // A zero jitter blends nothing in: the colour comes back as stored.
    for (size_t i = 0; i < color.values.size(); ++i) {
      const float expected = dtype == details::kDTypeFloat16 ? RoundToHalf(color.values[i]) : color.values[i];
      ASSERT_EQ(run.outputs[0][i], expected) << "element " << i;
    }
  }

  const gpu_tests::RunResult wrong = gpu_tests::RunOnce(host, "ORXTAAUUnjitterColor", {color}, details::kDTypeFloat32);
  ASSERT_EQ(wrong.reports.size(), 1u);
  EXPECT_EQ(wrong.reports[0].stage, Stage::kInferTypes);
  EXPECT_EQ(wrong.reports[0].status, details::kStatusInvalidInput);
  EXPECT_EQ(wrong.reports[0].message, "Expected 2 inputs: current frame color and jitter");
  EXPECT_TRUE(wrong.outputs.empty());
  EXPECT_EQ(host.device().descriptor_slots().free_count(), host.device().descriptor_slots().capacity());
}

// Prepare again and again: the slots of each prepare are handed back after the next one,
// so a small heap serves any number of prepares.
TEST_F(HostDeviceTest, StepByStepReusesDescriptorSlots) {
  Host host(TAAU_PLUGIN_PATH, {.descriptor_capacity = 8});
  const std::vector<TensorInfo> infos{NchwInfo(details::kDTypeFloat16, 1, 3, 4, 4),
                                      NchwInfo(details::kDTypeFloat16, 1, 1, 1, 2)};
  Tensor color = host.MakeTensor({infos[0], std::vector<float>(48, 0.5f)});
  Tensor jitter = host.MakeTensor({infos[1], {0.25f, -0.25f}});
  std::vector<Tensor*> inputs{&color, &jitter};
  {
    std::unique_ptr<OperatorInstance> upsample = host.Create("ORXTAAUUpsample", infos);
    ASSERT_TRUE(upsample->created()) << upsample->log().Describe("ORXTAAUUpsample");
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(upsample->Prepare(inputs)) << upsample->log().Describe("ORXTAAUUpsample");
      EXPECT_EQ(upsample->last_prepare().requested, std::vector<uint64_t>{4});
      EXPECT_EQ(upsample->last_prepare().gpu_descriptors.size(), 4u);
      EXPECT_EQ(host.device().descriptor_slots().free_count(), 4u);
      ASSERT_TRUE(upsample->Dispatch());
      host.device().Submit();
    }
    EXPECT_EQ(upsample->dispatched(), 5u);
    for (Tensor& output : upsample->output_tensors()) EXPECT_EQ(output.CountSentinel(), 0u);
  }
  EXPECT_EQ(host.device().descriptor_slots().free_count(), 8u);
}

TEST_F(HostDeviceTest, TimestampsBracketRecordedWork) {
  Device device;
  Tensor tensor(device, NchwInfo(details::kDTypeFloat32, 1, 1, 64, 64));
  GpuTimestamps timestamps(device, 2);
  timestamps.Mark(0);
  tensor.FillSentinel();  // records a copy and submits, timestamps included
  timestamps.Mark(1);
  timestamps.Resolve(2);
  device.Submit();
  const std::vector<uint64_t> ticks = timestamps.Read(2);
  EXPECT_LE(ticks[0], ticks[1]);
  EXPECT_GT(device.TimestampFrequency(), 0u);
  EXPECT_GE(timestamps.Seconds(ticks[0], ticks[1]), 0.0);
  EXPECT_EQ(HostErrorOf([&] { timestamps.Mark(2); }), "timestamp 2 beyond 2");
}

#if !defined(_WIN32)
// A submission that fails leaves the device usable: the next one runs. Failures are injected
// through the stand-in.
TEST_F(HostDeviceTest, FailedSubmissionReopensTheCommandList) {
  Device device;
  Tensor tensor(device, NchwInfo(details::kDTypeFloat16, 1, 1, 2, 2));
  for (const char* call : {"ID3D12GraphicsCommandList::Close", "ID3D12CommandQueue::Signal"}) {
    SCOPED_TRACE(call);
    standin::FailNthCall(call, 1, E_FAIL);
    EXPECT_EQ(HostErrorOf([&] { tensor.Upload(std::vector<float>{1, 2, 3, 4}); }),
              std::string(call) + " failed: HRESULT 0x80004005");
    tensor.Upload(std::vector<float>{5, 6, 7, 8});
    EXPECT_EQ(tensor.Read(), (std::vector<float>{5, 6, 7, 8}));
  }
}
#endif

}  // namespace
}  // namespace qvx::taau::host
