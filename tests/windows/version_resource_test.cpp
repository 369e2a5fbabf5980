// The .exe's version resource, read back as Windows reads it
// (GetFileVersionInfoW, VerQueryValueW): the values of the version record.
// Its one argument: the .exe.

#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/version_values.h"

namespace {

// Set by main before the tests run, since fixtures take no arguments.
std::wstring g_exe;

// Widens char by char without decoding a code page, so it suits ASCII text.
std::wstring Wide(const char* s) { return std::wstring(s, s + std::char_traits<char>::length(s)); }

// Loads the version block afresh for each test; a fatal failure in SetUp keeps the test body from
// running.
class VersionResource : public ::testing::Test {
 protected:
  void SetUp() override {
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(g_exe.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "no version resource (error " << ::GetLastError() << ")";
    data_.resize(size);
    ASSERT_TRUE(::GetFileVersionInfoW(g_exe.c_str(), 0, size, data_.data()));
  }

  std::wstring String(const wchar_t* name) {
    void* value = nullptr;
    UINT len = 0;
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!::VerQueryValueW(data_.data(), path.c_str(), &value, &len) || len == 0) return L"<none>";
    // For 1.0.352, len is 8 and 7 characters are copied.
    return std::wstring(static_cast<const wchar_t*>(value), len - 1);  // len counts the terminator
  }

  // VerQueryValueW returns pointers into this buffer, so it must stay unchanged while they are
  // used.
  std::vector<unsigned char> data_;
};

TEST_F(VersionResource, FixedVersionsAndTypeAreTheRecords) {
  void* value = nullptr;
  UINT len = 0;
  // The lone backslash selects the root block, which holds the fixed, binary part of the resource.
  ASSERT_TRUE(::VerQueryValueW(data_.data(), L"\\", &value, &len));
  ASSERT_EQ(len, sizeof(VS_FIXEDFILEINFO));
  const auto* info = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(info->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(info->dwFileVersionMS, static_cast<DWORD>(MAKELONG(TW_VERSION_MINOR, TW_VERSION_MAJOR)));
  EXPECT_EQ(info->dwFileVersionLS, static_cast<DWORD>(MAKELONG(TW_VERSION_BUILD, TW_VERSION_PATCH)));
  EXPECT_EQ(info->dwProductVersionMS, info->dwFileVersionMS);
  EXPECT_EQ(info->dwProductVersionLS, info->dwFileVersionLS);
  EXPECT_EQ(info->dwFileType, static_cast<DWORD>(VFT_APP));
}

TEST_F(VersionResource, TextsAreTheRecords) {
  // The file version has four parts and the product version three. Both are literals, so a version
  // change must be made here too.
  EXPECT_EQ(String(L"FileVersion"), L"1.0.352.0");
  EXPECT_EQ(String(L"ProductVersion"), L"1.0.352");
  EXPECT_EQ(String(L"OriginalFilename"), Wide(TW_ORIGINAL_FILENAME));
  EXPECT_EQ(String(L"ProductName"), Wide(TW_PRODUCT_NAME));
  EXPECT_EQ(String(L"LegalCopyright"), Wide(TW_COPYRIGHT));
  EXPECT_EQ(String(L"FileDescription"), Wide(TW_FILE_DESCRIPTION));
  // The description's pipe name keeps its backslashes.
  EXPECT_NE(String(L"FileDescription").find(L"\\\\.\\pipe\\decipher-service-channel"), std::wstring::npos);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Checked after InitGoogleTest, which removes its own flags from argv and lowers argc.
  if (argc != 2) {
    std::fprintf(stderr, "usage: version_resource_test EXE\n");
    return 2;
  }
  g_exe = Wide(argv[1]);
  return RUN_ALL_TESTS();
}
