/*
 * Drives stores through run_store_operation, which takes an operation name with JSON arguments and
 * gives back a JSON reply or an error text. A load replies with a resource id, and most other
 * operations pass that id back as rid to name the store. The first test runs a fixed sequence on
 * one store, where each reply depends on the steps before it. The second makes calls that must
 * fail and compares the exact texts.
 */
#include "velmora/store/store_operations.h"

#include <gtest/gtest.h>

#include "store_test_support.h"

namespace velmora::store {
namespace {

class StoreOperationsTest : public ::testing::Test, protected testing::StoreFixture {};

TEST_F(StoreOperationsTest, PageOperationsAndTheirReplies) {
    auto registry = make_registry(data_dir());
    // Automatic saving is off, so the file holds only what the save step writes and the later
    // reload has a known result.
    const auto loaded = run_store_operation(
        *registry, "load", {{"path", "secure_session.json"}, {"options", {{"autoSave", false}}}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    const Json& rid = loaded.value();
    ASSERT_TRUE(rid.is_number_unsigned());

    // One call with its expected reply; operations that return nothing reply with null.
    struct Step {
        const char* operation;
        Json args;
        Json reply;
    };
    const Json session = {{"token", "t"}};
    // A missing key and a stored null both give the value null, and only exists tells them apart.
    // Members come back sorted by key: empty is listed first although it was set second. The save
    // leaves one member in the file, so after clear the reload brings the length back to 1, and
    // reset without defaults takes it to 0. The entries reply needs Json::array, because a plain
    // list of string-led pairs would become a JSON object.
    const std::vector<Step> steps = {
        {"get_store", {{"path", "secure_session.json"}}, rid},
        {"get_store", {{"path", "other.json"}}, nullptr},
        {"get", {{"rid", rid}, {"key", "velmora_session"}}, {{"value", nullptr}, {"exists", false}}},
        {"set", {{"rid", rid}, {"key", "velmora_session"}, {"value", session}}, nullptr},
        {"set", {{"rid", rid}, {"key", "empty"}, {"value", nullptr}}, nullptr},
        {"get", {{"rid", rid}, {"key", "velmora_session"}}, {{"value", session}, {"exists", true}}},
        {"get", {{"rid", rid}, {"key", "empty"}}, {{"value", nullptr}, {"exists", true}}},
        {"has", {{"rid", rid}, {"key", "empty"}}, true},
        {"keys", {{"rid", rid}}, {"empty", "velmora_session"}},
        {"values", {{"rid", rid}}, Json::array({nullptr, session})},
        {"entries", {{"rid", rid}}, Json::array({{"empty", nullptr}, {"velmora_session", session}})},
        {"length", {{"rid", rid}}, 2},
        {"delete", {{"rid", rid}, {"key", "empty"}}, true},
        {"delete", {{"rid", rid}, {"key", "empty"}}, false},
        {"save", {{"rid", rid}}, nullptr},
        {"clear", {{"rid", rid}}, nullptr},
        {"reload", {{"rid", rid}}, nullptr},
        {"length", {{"rid", rid}}, 1},
        {"reset", {{"rid", rid}}, nullptr},
        {"length", {{"rid", rid}}, 0},
        {"close", {{"rid", rid}}, nullptr},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.operation) + " " + step.args.dump());
        const auto reply = run_store_operation(*registry, step.operation, step.args);
        // Stops at the first failed step, since the steps after it rely on its effect.
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply.value(), step.reply);
    }
}

TEST_F(StoreOperationsTest, BadCallsAreRejectedWithAText) {
    auto registry = make_registry(data_dir());
    // A store that is really open, so cases that use this id fail because of their other arguments
    // or the operation name.
    const Json rid = run_store_operation(*registry, "load", {{"path", "s.json"}}).value();
    // An id must be an unsigned number that fits in 32 bits: 4294967296 is 2^32, one past the
    // largest, and must not wrap round to 0. A well-formed id that is not open, such as 999, gets
    // a different text. Leaving out the value of a set is an error, although an explicit null is
    // accepted. Null arguments count as having no members, so get complains about rid first.
    const std::vector<std::tuple<const char*, Json, std::string>> cases = {
        {"load", Json::object(), "Missing or invalid store argument path"},
        {"load", {{"path", 7}}, "Missing or invalid store argument path"},
        {"load",
         {{"path", "s.json"}, {"options", {{"deserializeFnName", "yaml"}}}},
         "Store option deserializeFnName is not supported: store files are always JSON"},
        {"get", {{"key", "k"}}, "Missing or invalid store argument rid"},
        {"get", {{"rid", -1}, {"key", "k"}}, "Missing or invalid store argument rid"},
        {"get", {{"rid", 4294967296ULL}, {"key", "k"}}, "Missing or invalid store argument rid"},
        {"get", {{"rid", rid}}, "Missing or invalid store argument key"},
        {"set", {{"rid", rid}, {"key", "k"}}, "Missing or invalid store argument value"},
        {"get", {{"rid", 999}, {"key", "k"}}, "Store with resource id 999 not found"},
        {"save", {{"rid", 999}}, "Store with resource id 999 not found"},
        {"drop", {{"rid", rid}}, "Unknown store operation drop"},
        {"get", nullptr, "Missing or invalid store argument rid"},
    };
    for (const auto& [operation, args, error] : cases) {
        SCOPED_TRACE(std::string(operation) + " " + args.dump());
        const auto reply = run_store_operation(*registry, operation, args);
        // The error may only be read when there is one, so a call that succeeds has to end the
        // test here.
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), error);
    }
}

}  // namespace
}  // namespace velmora::store
