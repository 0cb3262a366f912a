// The resources built into velmora-patch.exe: version block, application manifest and icon.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Converts UTF-8 to UTF-16 in a single call. The buffer starts with one wide character per input
// byte, which always suffices because UTF-8 never takes fewer bytes than UTF-16 takes units, and
// is then cut to the count returned: "é" is 2 bytes, so 2 slots shrink to 1.
std::wstring wide(std::string_view text) {
    std::wstring out(text.size(), L'\0');
    out.resize(static_cast<std::size_t>(MultiByteToWideChar(
        CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()))));
    return out;
}

class ProgramResources : public ::testing::Test {
  protected:
    void SetUp() override {
        // Loaded as data, the program's resources can be read without running its entry point or
        // resolving its imports.
        module_ = LoadLibraryExW(program_.c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override { FreeLibrary(module_); }

    const std::wstring program_ = wide(VELMORA_PATCH_TOOL);
    HMODULE module_ = nullptr;
};

TEST_F(ProgramResources, VersionBlockNamesTheProductAndVersion) {
    const DWORD size = GetFileVersionInfoSizeW(program_.c_str(), nullptr);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(program_.c_str(), 0, size, block.data()));

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    // The query hands back a pointer into `block`, not a copy, so `block` must outlive every use
    // of `fixed` and of `value` below.
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    // The high word is the major number and the low word the minor; MAKELONG takes the low word
    // first, so (1, 0) reads as 0.1.
    EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
    EXPECT_EQ(fixed->dwFileVersionLS, 0u);              // .0.0
    for (const auto& [name, expected] :
         {std::pair{L"FileVersion", L"0.1.0"}, std::pair{L"ProductVersion", L"0.1.0"},
          std::pair{L"ProductName", L"Velmora Launcher"},
          std::pair{L"OriginalFilename", L"velmora-patch.exe"}}) {
        wchar_t* value = nullptr;
        // String values are filed under a language and code page key, so the same strings stored
        // under another key would fail here.
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        ASSERT_TRUE(VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length));
        EXPECT_EQ(std::wstring(value), expected);
    }
}

TEST_F(ProgramResources, ManifestAsksForCommonControlsUtf8AndNoElevation) {
    const HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const auto* data = static_cast<const char*>(LockResource(LoadResource(module_, found)));
    // The resource is raw bytes with no promised terminator, so its length has to come from
    // SizeofResource.
    const std::string manifest(data, SizeofResource(module_, found));
    for (const char* part :
         {R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")",
          R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)", ">UTF-8</activeCodePage>"}) {
        EXPECT_NE(manifest.find(part), std::string::npos) << part;
    }
}

TEST_F(ProgramResources, CarriesTheLauncherIcon) {
    EXPECT_NE(FindResourceW(module_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr);  // RT_GROUP_ICON
}

}  // namespace
