// Macro sets and the exact use of the run-time compiler, against a recording platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "fakes/fake_platform.h"
#include "gpu/shader_compiler.h"
#include "plugin/errors.h"

namespace qvx::taau::details {
namespace {

using fakes::RecordingPlatform;
using Macros = std::vector<std::pair<std::string, std::string>>;

// Copies the set into a plain vector so that expectations can compare the whole content at once,
// which makes an extra or missing definition fail the test too.
Macros Entries(const ShaderMacros& macros) { return {macros.entries().begin(), macros.entries().end()}; }

// Takes its argument by value and sorts that copy by name, then value. Tests with several macros
// go through it so that they don't depend on the order in which a set yields its entries.
Macros Sorted(Macros macros) {
  std::sort(macros.begin(), macros.end());
  return macros;
}

// Widths 0 and 1 both give the bare scalar name, while larger widths are appended as a number:
// float16 with width 4 becomes "half4". Note that "float16" in the last row is a 16-wide float32,
// not the half type.
TEST(ShaderMacrosTest, TypeMacroValues) {
  struct Case {
    int32_t dtype;
    uint32_t width;
    const char* value;
  };
  const Case cases[] = {
      {kDTypeFloat32, 1, "float"}, {kDTypeFloat16, 1, "half"},  {kDTypeFloat32, 4, "float4"},
      {kDTypeFloat16, 4, "half4"}, {kDTypeInt32, 4, "int4"},    {kDTypeInt32, 1, "int"},
      {kDTypeFloat32, 0, "float"}, {kDTypeFloat16, 2, "half2"}, {kDTypeFloat32, 16, "float16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "dtype " << c.dtype << " width " << c.width);
    ShaderMacros macros;
    DefineTypeMacro(macros, "DATA_TYPE", c.dtype, c.width);
    EXPECT_EQ(Entries(macros), (Macros{{"DATA_TYPE", c.value}}));
  }
}

TEST(ShaderMacrosTest, UintMacroIsPlainDecimal) {
  // The largest 32-bit value is included because a conversion through a signed int would print it
  // as -1.
  const std::pair<uint32_t, const char*> cases[] = {{8, "8"}, {0, "0"}, {10, "10"}, {4294967295u, "4294967295"}};
  for (const auto& [value, text] : cases) {
    ShaderMacros macros;
    DefineUintMacro(macros, "GROUP_SIZE", value);
    EXPECT_EQ(Entries(macros), (Macros{{"GROUP_SIZE", text}})) << value;
  }
  EXPECT_EQ(kGroupSize, 8u);
}

TEST(ShaderMacrosTest, RedefiningReplacesAndDefinitionsChain) {
  ShaderMacros macros;
  // Calls nest from the inside out: DATA_TYPE is set first, then DATA_TYPE_VECTOR, then
  // GROUP_SIZE. Each define has to hand back the same set it was given; if it returned a copy, the
  // outer definitions would never reach `macros`.
  DefineUintMacro(DefineTypeMacro(DefineTypeMacro(macros, "DATA_TYPE", kDTypeFloat32, 1), "DATA_TYPE_VECTOR",
                                  kDTypeFloat32, 4),
                  "GROUP_SIZE", kGroupSize);
  // Reuses an existing name, so "float" must become "half" without adding a second DATA_TYPE
  // entry, and the other two must keep their values.
  DefineTypeMacro(macros, "DATA_TYPE", kDTypeFloat16, 1);
  EXPECT_EQ(Sorted(Entries(macros)),
            (Macros{{"DATA_TYPE", "half"}, {"DATA_TYPE_VECTOR", "float4"}, {"GROUP_SIZE", "8"}}));
}

TEST(ShaderMacrosTest, UnsupportedTypeIsRejectedAndLeavesTheSetAlone) {
  for (int32_t dtype : {102, 0, -1, 120}) {
    SCOPED_TRACE(dtype);
    const std::string expected = "Unsupported shader data type: " + std::to_string(dtype);
    try {
      HlslTypeName(dtype);
      // Reached only if no exception was thrown. ADD_FAILURE is non-fatal, so the remaining checks
      // and types still run.
      ADD_FAILURE() << "HlslTypeName accepted the type";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), kStatusInternal);
      EXPECT_STREQ(e.what(), expected.c_str());
    }
    ShaderMacros macros;
    // Seeds the set with one entry, so the check after the throw can show both that DATA_TYPE was
    // not added and that GROUP_SIZE survived.
    DefineUintMacro(macros, "GROUP_SIZE", 8);
    try {
      DefineTypeMacro(macros, "DATA_TYPE", dtype, 4);
      ADD_FAILURE() << "DefineTypeMacro accepted the type";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), kStatusInternal);
      EXPECT_STREQ(e.what(), expected.c_str());
    }
    EXPECT_EQ(Entries(macros), (Macros{{"GROUP_SIZE", "8"}}));
  }
}

// The unjitter kernel's set: two definitions.
ShaderMacros UnjitterMacros(int32_t dtype) {
  ShaderMacros macros;
  DefineTypeMacro(macros, "DATA_TYPE", dtype, 1);
  DefineUintMacro(macros, "GROUP_SIZE", kGroupSize);
  return macros;
}

TEST(CompileShaderTest, PassesExactArguments) {
  // Neither the name nor the source is NUL-terminated where the views end.
  const std::string name_storage = "ORXTAAUUnjitterColor-and-more";
  const std::string source_storage = "[numthreads(GROUP_SIZE, GROUP_SIZE, 1)] void main() {}trailing";
  // The first 20 characters are exactly "ORXTAAUUnjitterColor", and dropping 8 removes "trailing".
  // Code that treated either view as a C string would run on into the extra text and fail the
  // comparisons below.
  const ShaderSource shader{std::string_view(name_storage).substr(0, 20),
                            std::string_view(source_storage).substr(0, source_storage.size() - 8)};
  RecordingPlatform platform;
  platform.compiled_code = {9, 8, 7, 6, 5};

  const std::vector<uint8_t> bytecode = CompileShader(shader, UnjitterMacros(kDTypeFloat16), platform.api());

  EXPECT_EQ(bytecode, (std::vector<uint8_t>{9, 8, 7, 6, 5}));
  // Fatal on purpose, since the next line indexes the first call.
  ASSERT_EQ(platform.compile_calls.size(), 1u);
  const fakes::CompileCall& call = platform.compile_calls[0];
  // Compares addresses, not text: the compiler must receive the caller's own source buffer rather
  // than a copy.
  EXPECT_EQ(call.source_data, shader.source.data());
  EXPECT_EQ(call.source_size, shader.source.size());
  EXPECT_EQ(call.source, shader.source);
  EXPECT_EQ(call.source_name, "ORXTAAUUnjitterColor");
  EXPECT_EQ(Sorted(call.macros), (Macros{{"DATA_TYPE", "half"}, {"GROUP_SIZE", "8"}}));
  // Two macros plus the terminating entry.
  EXPECT_EQ(call.define_entries, 3u);
  EXPECT_TRUE(call.terminated);
  EXPECT_EQ(call.include, nullptr);
  EXPECT_EQ(call.entry_point, "main");
  EXPECT_EQ(call.target, "cs_5_1");
  EXPECT_EQ(call.flags1, 0x800u);
  EXPECT_EQ(call.flags2, 0u);
  EXPECT_TRUE(call.code_requested);
  EXPECT_TRUE(call.errors_requested);
  EXPECT_EQ(platform.LiveBlobs(), std::vector<std::string>{});
}

TEST(CompileShaderTest, EmptySetPassesOnlyTheTerminator) {
  RecordingPlatform platform;
  CompileShader(kUpsampleShader, ShaderMacros{}, platform.api());
  ASSERT_EQ(platform.compile_calls.size(), 1u);
  EXPECT_EQ(platform.compile_calls[0].define_entries, 1u);
  EXPECT_TRUE(platform.compile_calls[0].terminated);
}

TEST(CompileShaderTest, WarningsOnSuccessAreIgnoredAndReleased) {
  RecordingPlatform platform;
  platform.compile_messages = "ORXTAAUUpsample(4,3): warning X3206: implicit truncation";
  const std::vector<uint8_t> bytecode = CompileShader(kUpsampleShader, UnjitterMacros(kDTypeFloat32), platform.api());
  EXPECT_EQ(bytecode, platform.compiled_code);
  // One blob holds the bytecode and one the warning, so the empty live list below proves that both
  // were released.
  EXPECT_EQ(platform.blobs.size(), 2u);
  EXPECT_EQ(platform.LiveBlobs(), std::vector<std::string>{});
}

TEST(CompileShaderTest, FailuresNameTheShaderAndQuoteTheDiagnostics) {
  struct Case {
    HRESULT hr;
    // An empty string differs from null: it still yields a blob, so the expected message keeps its
    // ":\n" with nothing after it, whereas null ends the message at the shader name.
    const char* messages;  // null: no error blob
    const char* expected;
  };
  const Case cases[] = {
      {E_FAIL, "ORXTAAUUpsample(3,1): error X3000: syntax error: unexpected token '}'\n",
       "Can't compile shader ORXTAAUUpsample:\nORXTAAUUpsample(3,1): error X3000: syntax error: unexpected token '}'\n"},
      {E_FAIL, nullptr, "Can't compile shader ORXTAAUUpsample"},
      {E_INVALIDARG, "", "Can't compile shader ORXTAAUUpsample:\n"},
      {E_OUTOFMEMORY, nullptr, "Can't compile shader ORXTAAUUpsample"},
      // Anything but S_OK is a failure, even a success code.
      {S_FALSE, "odd", "Can't compile shader ORXTAAUUpsample:\nodd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    RecordingPlatform platform;
    platform.compile_result = c.hr;
    // The null check also matters for the assignment itself, as a std::string can't be built from
    // a null pointer.
    if (c.messages != nullptr) platform.compile_messages = c.messages;
    try {
      CompileShader(kUpsampleShader, UnjitterMacros(kDTypeFloat32), platform.api());
      ADD_FAILURE() << "compilation did not fail";
    } catch (const Exception& e) {
      EXPECT_EQ(e.code(), kStatusInternal);
      EXPECT_STREQ(e.what(), c.expected);
    }
    // A failed compile yields no code blob, so the error blob, when there is one, is the only one
    // created.
    EXPECT_EQ(platform.blobs.size(), c.messages != nullptr ? 1u : 0u);
    EXPECT_EQ(platform.LiveBlobs(), std::vector<std::string>{});
  }
}

TEST(CompileShaderTest, ErrorTextEndsAtItsTerminator) {
  RecordingPlatform platform;
  platform.compile_result = E_FAIL;
  // The explicit length, 10 + 1 + 7 = 18, keeps the embedded NUL and the text behind it; without
  // it the string would stop at "first line" and the test would prove nothing.
  platform.compile_messages = std::string("first line\0garbage", 18);
  try {
    CompileShader(kUnjitterColorShader, UnjitterMacros(kDTypeFloat32), platform.api());
    ADD_FAILURE() << "compilation did not fail";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't compile shader ORXTAAUUnjitterColor:\nfirst line");
  }
  EXPECT_EQ(platform.LiveBlobs(), std::vector<std::string>{});
}

}  // namespace
}  // namespace qvx::taau::details
