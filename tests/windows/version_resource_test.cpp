// The version the shipped DLL and taau.exe carry: their VERSIONINFO resources read back through
// Windows' own reader, and taau.exe --version, against the project's version.
#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "taau_version.h"
#include "tests/tools/taau_process.h"

namespace qvx::taau::host {
namespace {

using testing::RunTaau;
using testing::TaauToolPath;
using testing::TempDir;
using testing::ToolRun;

struct VersionResource {
  std::array<unsigned, 4> file_version{};
  std::array<unsigned, 4> product_version{};
  DWORD file_type = 0;
  std::map<std::string, std::string> strings;  // of the resource's first translation
};

// Needs a null-terminated string. Characters outside ASCII become '?', so an unexpected one shows
// up as a mismatch in the comparison.
std::string Narrow(const wchar_t* text) {
  std::string narrow;
  for (; *text != 0; ++text) narrow += *text < 128 ? static_cast<char>(*text) : '?';
  return narrow;
}

// Fails the test and returns what it read so far when the file has no readable resource.
VersionResource ReadVersionResource(const std::filesystem::path& file) {
  VersionResource resource;
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) {
    ADD_FAILURE() << file << " has no version resource (GetFileVersionInfoSizeW: error " << GetLastError() << ")";
    return resource;
  }
  // VerQueryValueW returns pointers into this buffer, so it must outlive every query below, and
  // whatever is returned is copied out first.
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) {
    ADD_FAILURE() << file << ": GetFileVersionInfoW failed with error " << GetLastError();
    return resource;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || length < sizeof *fixed) {
    ADD_FAILURE() << file << ": no VS_FIXEDFILEINFO";
    return resource;
  }
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  resource.file_version = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
  resource.product_version = {HIWORD(fixed->dwProductVersionMS), LOWORD(fixed->dwProductVersionMS),
                              HIWORD(fixed->dwProductVersionLS), LOWORD(fixed->dwProductVersionLS)};
  resource.file_type = fixed->dwFileType;

  WORD* translation = nullptr;
  // The value is an array of WORD pairs, language then code page, and its length is in bytes, so
  // one pair needs four.
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      length < 2 * sizeof(WORD)) {
    ADD_FAILURE() << file << ": no translation in VarFileInfo";
    return resource;
  }
  for (const wchar_t* name : {L"FileDescription", L"FileVersion", L"InternalName", L"OriginalFilename",
                              L"ProductName", L"ProductVersion"}) {
    wchar_t query[128];
    // The string table is named by both words as four zero-padded hex digits each: 0x0409 and
    // 0x04b0 give \StringFileInfo\040904b0\FileVersion.
    std::swprintf(query, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation[0], translation[1], name);
    wchar_t* value = nullptr;
    // An absent or zero-length string is left out of the map without a failure here; the test's
    // count checks report it.
    if (VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&value), &length) && length > 0) {
      resource.strings[Narrow(name)] = Narrow(value);
    }
  }
  return resource;
}

// kVersion as the four numbers of a fixed version, the last 0.
std::array<unsigned, 4> ProjectVersionNumbers() {
  std::array<unsigned, 4> numbers{};
  EXPECT_EQ(std::sscanf(build::kVersion, "%u.%u.%u", &numbers[0], &numbers[1], &numbers[2]), 3) << build::kVersion;
  return numbers;
}

TEST(VersionResource, DllAndTaauExeCarryTheProjectVersion) {
  struct Case {
    std::filesystem::path file;
    const char* name;
    DWORD type;
  };
  const Case cases[] = {
      {TAAU_PLUGIN_PATH, "orx_taau_ops.qvx_plugin.dll", VFT_DLL},
      {TaauToolPath(), "taau.exe", VFT_APP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VersionResource resource = ReadVersionResource(c.file);
    EXPECT_EQ(resource.file_version, ProjectVersionNumbers());
    EXPECT_EQ(resource.product_version, ProjectVersionNumbers());
    EXPECT_EQ(resource.file_type, c.type);
    // stem() drops only the last extension, so the expected InternalName is
    // orx_taau_ops.qvx_plugin for the DLL and taau for the tool.
    const std::map<std::string, std::string> expected = {
        {"FileVersion", build::kVersion}, {"ProductVersion", build::kVersion}, {"OriginalFilename", c.name},
        {"ProductName", "orx_taau_ops"}, {"InternalName", std::filesystem::path(c.name).stem().string()}};
    for (const auto& [key, value] : expected) {
      // Stops the test before at() could throw on a missing key; the remaining files are then not
      // checked.
      ASSERT_TRUE(resource.strings.count(key)) << "no " << key;
      EXPECT_EQ(resource.strings.at(key), value) << key;
    }
    ASSERT_TRUE(resource.strings.count("FileDescription"));
    EXPECT_FALSE(resource.strings.at("FileDescription").empty());
    // Names only: nothing of the machine it was built on.
    for (const auto& [key, value] : resource.strings) {
      EXPECT_EQ(value.find_first_of("/\\"), std::string::npos) << key << " holds a path: " << value;
    }
  }
}

TEST(VersionResource, TaauExeVersionNamesTheBuild) {
  const TempDir scratch("exe_version");
  const ToolRun run = RunTaau({"--version"}, scratch);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string first_line = run.out.substr(0, run.out.find_first_of("\r\n"));
  // rfind from position 0 can match only at the start, making this a prefix test. The text after
  // the version keeps 1.2.3 from matching 1.2.30.
  EXPECT_EQ(first_line.rfind(std::string("taau ") + build::kVersion + " (git ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("element types: float32 (100), float16 (101)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("files: .npy (this build has no OpenEXR)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("orx_taau_ops.qvx_plugin.dll"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace qvx::taau::host
