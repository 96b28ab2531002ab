// The four embedded shader records: names, exact bytes of their files, the binding contract,
// and a real compilation of each for both element types on the platform's compiler.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "gpu/shader_compiler.h"
#include "gpu/shader_source.h"
#include "plugin/errors.h"

namespace qvx::taau::details {
namespace {

// One expected row per embedded shader. uses_vector does double duty: it decides whether
// DATA_TYPE_VECTOR must occur in the text and whether the compile test defines that macro.
struct Record {
  const ShaderSource* shader;
  const char* name;
  const char* file;
  bool uses_vector;
  std::vector<std::string> bindings;  // "name register", in register order
};

const std::vector<Record>& Records() {
  // Built on the first call and shared by the tests, which loop over it by reference.
  static const std::vector<Record> records = {
      {&kCopyToTextureShader, "CustomCopyToTexture", "copy_to_texture.hlsl", true,
       {"g_in_buffer u1", "g_out_texture u2"}},
      {&kReprojectHistoryShader, "ORXTAAUReprojectHistory", "reproject_history.hlsl", true,
       {"g_history_color t1", "g_velocity u2", "g_reprojected_color u3", "g_onscreen_mask u4",
        "g_history_sampler s5"}},
      {&kUnjitterColorShader, "ORXTAAUUnjitterColor", "unjitter_color.hlsl", false,
       {"g_input_color u1", "g_jitter u2", "g_unjittered_color u3"}},
      {&kUpsampleShader, "ORXTAAUUpsample", "upsample.hlsl", false,
       {"g_input_color u1", "g_jitter u2", "g_upsampled_color u3", "g_temporal_weight u4"}},
  };
  return records;
}

std::string ReadShaderFile(const char* file) {
  // Resolved from this source file's own path: two levels up from tests/unit, then into shaders.
  // The source tree must therefore still be reachable at that path when the test runs.
  const auto path = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "shaders" / file;
  // Binary mode keeps line endings as they are on disk; text mode could translate them and upset
  // the byte comparison.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ShaderSourceTest, RecordsCarryTheirNamesAndTheFilesExactBytes) {
  for (const Record& record : Records()) {
    SCOPED_TRACE(record.file);
    EXPECT_EQ(record.shader->name, record.name);
    const std::string text = ReadShaderFile(record.file);
    const std::string_view source = record.shader->source;
    EXPECT_EQ(source.size(), text.size());
    // The four-iterator form stops at the shorter text. If the file merely has extra bytes at its
    // end, at still equals source.end(), and the size check above is what catches the difference.
    const auto [at, unused] = std::mismatch(source.begin(), source.end(), text.begin(), text.end());
    EXPECT_EQ(at, source.end()) << "embedded text differs from the file at byte " << (at - source.begin())
                                << " (a file edited since the build is embedded at the next build)";
  }
}

TEST(ShaderSourceTest, TextsKeepTheBindingContract) {
  const std::regex numthreads(R"(\[\s*numthreads\s*\(\s*GROUP_SIZE\s*,\s*GROUP_SIZE\s*,\s*1\s*\)\s*\]\s*void\s+main\s*\()");
  const std::regex constants(R"(cbuffer\s+g_constants\s*:\s*register\s*\(\s*b0\s*\))");
  const std::regex include(R"(#\s*include)");
  for (const Record& record : Records()) {
    SCOPED_TRACE(record.file);
    const std::string text(record.shader->source);
    EXPECT_TRUE(std::regex_search(text, numthreads));
    EXPECT_TRUE(std::regex_search(text, constants));
    EXPECT_FALSE(std::regex_search(text, include));
    EXPECT_NE(text.find("DATA_TYPE"), std::string::npos);
    // Compared as an equality, so a text that mentions the vector macro without the flag fails
    // just like one that lacks it.
    EXPECT_EQ(text.find("DATA_TYPE_VECTOR") != std::string::npos, record.uses_vector);
    for (const std::string& binding : record.bindings) {
      const std::string name = binding.substr(0, binding.find(' '));
      const std::string reg = binding.substr(binding.find(' ') + 1);
      // For "g_jitter u2" the pattern is g_jitter : register(u2) with free spacing. The leading \b
      // rejects longer identifiers that end in the name, and the closing parenthesis keeps u2 from
      // matching u20.
      const std::regex declared("\\b" + name + R"(\s*:\s*register\s*\(\s*)" + reg + R"(\s*\))");
      EXPECT_TRUE(std::regex_search(text, declared)) << binding;
    }
  }
}

// Through the platform's own compiler, with the macro sets the operators build.
TEST(ShaderSourceTest, EveryRecordCompilesForBothElementTypes) {
  for (const Record& record : Records()) {
    for (int32_t dtype : {kDTypeFloat32, kDTypeFloat16}) {
      SCOPED_TRACE(testing::Message() << record.name << " dtype " << dtype);
      ShaderMacros macros;
      DefineTypeMacro(macros, "DATA_TYPE", dtype, 1);
      if (record.uses_vector) DefineTypeMacro(macros, "DATA_TYPE_VECTOR", dtype, 4);
      DefineUintMacro(macros, "GROUP_SIZE", kGroupSize);
      // Catching here turns a failed compilation into a test failure with its diagnostics, and the
      // loop goes on to the remaining combinations.
      try {
        EXPECT_FALSE(CompileShader(*record.shader, macros).empty());
      } catch (const Exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
  }
}

TEST(ShaderSourceTest, CompilerDiagnosticsNameTheRecord) {
  // Borrows a real record's name but assigns to an undeclared identifier, so compilation must
  // fail.
  const ShaderSource broken{kUpsampleShader.name, "[numthreads(1, 1, 1)] void main() { undeclared = 1; }"};
  try {
    CompileShader(broken, ShaderMacros{});
    ADD_FAILURE() << "a faulty source compiled";
  } catch (const Exception& e) {
    const std::string message = e.what();
    EXPECT_EQ(e.code(), kStatusInternal);
    const std::string prefix = "Can't compile shader ORXTAAUUpsample:\n";
    // rfind with position 0 is a starts-with test. It is an ASSERT because the next search begins
    // right after the prefix, to find the name a second time inside the diagnostics themselves.
    ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
    EXPECT_NE(message.find("ORXTAAUUpsample", prefix.size()), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace qvx::taau::details
