// qvxPluginInit against a recording host: order, ids, backend, tables, and the shells.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/boundary_recording_host.h"

namespace qvx::taau::testing {
namespace {

// Runs qvxPluginInit against a RecordingHost and checks the registration it performs. For each
// operator the library calls register_op and then register_kernels, and the id that the host wrote
// in between must reach the kernel table. The slot starts at 0, so a host that writes nothing
// gives op_id 0, and the result of Init is the id of the operator registered last. The remaining
// tests call the registered create and destroy callbacks directly.
const std::vector<std::string> kOperatorNames = {"ORXTAAUReprojectHistory", "ORXTAAUUnjitterColor",
                                                 "ORXTAAUUpsample"};

TEST(BoundaryRegistration, RegistersTheThreeOperatorsInOrderForBackend410) {
  RecordingHost host;
  host.ids_to_write = {7, 8, 9};
  EXPECT_EQ(host.Init(), 9);

  const std::vector<std::string> expected_calls = {
      "register_op ORXTAAUReprojectHistory", "register_kernels",
      "register_op ORXTAAUUnjitterColor",    "register_kernels",
      "register_op ORXTAAUUpsample",         "register_kernels"};
  EXPECT_EQ(host.calls, expected_calls);
  // Has to stop the test on failure, because the lines after the loop index three operators.
  ASSERT_EQ(host.ops.size(), 3u);
  for (size_t i = 0; i < host.ops.size(); ++i) {
    const RegisteredOp& op = host.ops[i];
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.name, kOperatorNames[i]);
    EXPECT_EQ(op.id_on_entry, 0) << "the id is pre-set to 0";
    EXPECT_EQ(op.info.reserved, nullptr);
    EXPECT_NE(op.info.infer_types, nullptr);
    ASSERT_TRUE(op.has_kernels);
    EXPECT_EQ(op.kernels_backend, 410);
    // The host wrote 7, 8 and 9 in turn, so a table filled before register_op returned would hold
    // 0 here.
    EXPECT_EQ(op.kernels.op_id, 7 + static_cast<int32_t>(i));
    EXPECT_NE(op.kernels.create, nullptr);
    EXPECT_NE(op.kernels.prepare, nullptr);
    EXPECT_NE(op.kernels.dispatch, nullptr);
    EXPECT_NE(op.kernels.destroy, nullptr);
  }
  // Each operator has callbacks of its own.
  EXPECT_NE(host.ops[0].kernels.create, host.ops[1].kernels.create);
  EXPECT_NE(host.ops[1].kernels.create, host.ops[2].kernels.create);
  EXPECT_NE(host.ops[0].info.infer_types, host.ops[2].info.infer_types);
}

TEST(BoundaryRegistration, HostThatWritesNoIdGetsZeroEverywhere) {
  RecordingHost host;
  EXPECT_EQ(host.Init(), 0);
  ASSERT_EQ(host.ops.size(), 3u);
  for (const RegisteredOp& op : host.ops) {
    EXPECT_TRUE(op.has_kernels) << op.name;
    EXPECT_EQ(op.kernels.op_id, 0) << op.name;
  }
}

TEST(BoundaryRegistration, FailingRegisterOpDoesNotStopTheRest) {
  // register_op of the first operator fails and writes no id; registration goes on.
  RecordingHost host;
  host.ids_to_write = {0, 21, 22};
  EXPECT_EQ(host.Init(), 22);
  ASSERT_EQ(host.ops.size(), 3u);
  // Two calls for each of three operators: the one left without an id still gets its kernels
  // registered.
  EXPECT_EQ(host.calls.size(), 6u);
  EXPECT_TRUE(host.ops[0].has_kernels);
  EXPECT_EQ(host.ops[0].kernels.op_id, 0);
  EXPECT_EQ(host.ops[1].kernels.op_id, 21);
  EXPECT_EQ(host.ops[2].kernels.op_id, 22);
}

TEST(BoundaryRegistration, SecondInitRegistersAgain) {
  RecordingHost host;
  host.ids_to_write = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(host.Init(), 3);
  EXPECT_EQ(host.Init(), 6);
  // The second pass appends to the same host, so ops[3] is the first operator again and takes the
  // fourth id.
  ASSERT_EQ(host.ops.size(), 6u);
  EXPECT_EQ(host.ops[3].name, kOperatorNames[0]);
  EXPECT_EQ(host.ops[3].kernels.op_id, 4);
}

TEST(BoundaryRegistration, DestroyIgnoresNull) {
  RecordingHost host;
  host.Init();
  for (const RegisteredOp& op : host.ops) op.kernels.destroy(nullptr);
  // The six calls come from Init, so destroying null reported nothing to the host.
  EXPECT_EQ(host.calls.size(), 6u);
}

// A create that fails reports once, declares nothing and returns null; destroy takes the null.
TEST(BoundaryRegistration, FailingCreateReturnsNull) {
  RecordingHost host;
  host.Init();
  // The sizes, 8 by 8 for history and 4 by 4 for velocity, and the float16 dtype match the
  // operator's other rules, so layout 241 of the history is what create rejects.
  const std::vector<TensorInfo> inputs = {Tensor(101, 241, 1, 8, 8, 3), Tensor(101, 241, 1, 4, 4, 2)};
  OpCreateContext context = host.CreateContext(inputs);
  const RegisteredOp& op = host.Op("ORXTAAUReprojectHistory");
  void* instance = op.kernels.create(&context);
  EXPECT_EQ(instance, nullptr);
  EXPECT_EQ(host.reports, (std::vector<Report>{{-180, "Expected NCHW for history"}}));
  EXPECT_TRUE(host.declared_outputs.empty());
  op.kernels.destroy(instance);
}

}  // namespace
}  // namespace qvx::taau::testing
