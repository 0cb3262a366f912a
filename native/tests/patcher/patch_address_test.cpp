#include "velmora/patcher/patch_address.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::patcher {
namespace {

TEST(PatchAddress, InsertsGameIdAndPathAsText) {
    const std::string root = patch_root("http://10.0.0.5:8080", "lineage2_h5");
    EXPECT_EQ(root, "http://10.0.0.5:8080/patches/lineage2_h5");
    EXPECT_EQ(manifest_address(root), "http://10.0.0.5:8080/patches/lineage2_h5/manifest.json");
    EXPECT_EQ(file_address(root, "system\\L2.exe"),
              "http://10.0.0.5:8080/patches/lineage2_h5/files/system\\L2.exe");
}

}  // namespace
}  // namespace velmora::patcher
