// Protection at rest on Windows: DPAPI in current-user scope. The store file tests run over it as well
// (store_test_support.h).
#include <gtest/gtest.h>

#include <string>

#include "store_test_support.h"
#include "velmora/store/protection.h"

namespace velmora::store {
namespace {

using testing::read_file;

class DpapiProtectionTest : public ::testing::Test, protected testing::StoreFixture {};

TEST_F(DpapiProtectionTest, SealedValuesOpenOnlyWhole) {
    const auto protector = make_platform_protector(data_dir());
    const Json value = {{"token", "tok-dpapi-1"}, {"user", {{"display_name", "Ana"}}}};
    const auto sealed = protect_value(*protector, value);
    ASSERT_TRUE(sealed.has_value()) << sealed.error();
    const auto& text = sealed.value().get_ref<const std::string&>();
    ASSERT_TRUE(text.starts_with(kProtectedPrefix));
    EXPECT_EQ(text.find("tok-dpapi-1"), std::string::npos);

    // Another protector of the same user (the next launcher start) opens it.
    EXPECT_EQ(unprotect_value(*make_platform_protector(data_dir()), sealed.value()), value);

    std::string altered = text;
    altered[altered.size() / 2] = altered[altered.size() / 2] == 'A' ? 'B' : 'A';
    for (const std::string& stored : {altered, std::string(kProtectedPrefix) + "c2hvcnQ="}) {
        SCOPED_TRACE(stored);
        EXPECT_FALSE(unprotect_value(*protector, stored).has_value());
    }
}

}  // namespace
}  // namespace velmora::store
