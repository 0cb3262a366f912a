#include "velmora/shell/event_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora::shell::EventBatch;

// Several threads send thousands of events at once while the UI side takes batches: every event arrives once,
// each thread's events in the order sent, and the shell is woken once per batch, never while a batch waits.
TEST(EventBatch, DeliversEveryEventOfABurstInOrderAndWakesOncePerBatch) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 5000;
    std::atomic<int> wakes{0};
    EventBatch batch([&] { wakes.fetch_add(1); });

    std::vector<nlohmann::json> delivered;
    int batches = 0;
    const auto take_one = [&] {
        const std::string text = batch.take();
        if (text.empty()) {
            return;
        }
        ++batches;
        const nlohmann::json events = nlohmann::json::parse(text);
        ASSERT_TRUE(events.is_array());
        ASSERT_FALSE(events.empty());
        for (const auto& event : events) {
            delivered.push_back(event);
        }
    };

    std::vector<std::thread> senders;
    senders.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&batch, t] {
            for (int i = 0; i < kPerThread; ++i) {
                batch.push("patcher-progress", nlohmann::json{{"thread", t}, {"seq", i}}.dump());
            }
        });
    }
    for (int round = 0; round < 50; ++round) {
        take_one();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& sender : senders) {
        sender.join();
    }
    while (batch.waiting() > 0) {
        take_one();
    }

    ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& event : delivered) {
        ASSERT_EQ(event.at(0), "patcher-progress");
        const int thread = event.at(1).at("thread").get<int>();
        EXPECT_EQ(event.at(1).at("seq").get<int>(), next[thread]);
        next[thread] = event.at(1).at("seq").get<int>() + 1;
    }
    // Woken only when an event found nothing waiting; a take that leaves events behind is followed by
    // another.
    EXPECT_GE(wakes.load(), 1);
    EXPECT_LE(wakes.load(), batches);
    EXPECT_EQ(batch.waiting(), 0U);
    EXPECT_EQ(batch.take(), "");
}

// One delivery holds at most its share; the rest stays, in order, and a push meanwhile does not wake the
// shell again.
TEST(EventBatch, SpreadsALargeBurstOverSeveralDeliveries) {
    int wakes = 0;
    EventBatch batch([&] { ++wakes; });
    for (int i = 0; i < 5; ++i) {
        batch.push("e", std::to_string(i));
    }
    EXPECT_EQ(nlohmann::json::parse(batch.take(2)), nlohmann::json::parse(R"([["e",0],["e",1]])"));
    batch.push("e", "5");
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(batch.waiting(), 4U);
    EXPECT_EQ(nlohmann::json::parse(batch.take()),
              nlohmann::json::parse(R"([["e",2],["e",3],["e",4],["e",5]])"));
    batch.push("e", "6");
    EXPECT_EQ(wakes, 2);
}

// Names are quoted for the script they end up in; a payload that is not JSON cannot break it and arrives as
// null.
TEST(EventBatch, QuotesNamesAndReplacesPayloadsThatAreNotJson) {
    EventBatch batch([] {});
    batch.push("a\"b</script>", R"({"x":1})");
    batch.push("bad", "{\"x\":");
    batch.push("code", "1);alert(2");
    const nlohmann::json events = nlohmann::json::parse(batch.take());
    EXPECT_EQ(events, nlohmann::json::parse(R"([["a\"b</script>",{"x":1}],["bad",null],["code",null]])"));
}

// Characters beyond ASCII travel as escapes, of one, two and four bytes in UTF-8 alike, and read back as
// sent.
TEST(EventBatch, WritesCharactersBeyondAsciiAsEscapes) {
    EventBatch batch([] {});
    const nlohmann::json payload = {{"status_text", "Baixando atualizações (1 de 2)..."},
                                    {"file_text", "Ω€😀/tab\t\"x\"é"},
                                    {"args", {"ç", 3}}};
    batch.push("patcher-progress", payload.dump());
    const std::string text = batch.take();
    EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        << text;
    EXPECT_NE(text.find(R"(\ud83d\ude00)"), std::string::npos) << text;
    EXPECT_EQ(nlohmann::json::parse(text),
              nlohmann::json::array({nlohmann::json::array({"patcher-progress", payload})}));
}

// Deliveries stay kFrame apart, and a single frame while a delivery leaves events behind; a take that
// found nothing (every reply makes one) is no delivery and holds back no event after it.
TEST(EventBatch, KeepsDeliveriesTheirIntervalApart) {
    using std::chrono::milliseconds;
    EventBatch batch([] {});
    EXPECT_EQ(batch.delivery_delay(std::chrono::steady_clock::now()), milliseconds(0));

    batch.push("e", "1");
    (void)batch.take();
    auto now = std::chrono::steady_clock::now();
    EXPECT_GT(batch.delivery_delay(now), EventBatch::kBehindFrame);
    EXPECT_LE(batch.delivery_delay(now), EventBatch::kFrame);
    EXPECT_EQ(batch.delivery_delay(now + EventBatch::kFrame), milliseconds(0));

    for (int i = 0; i < 3; ++i) {
        batch.push("e", std::to_string(i));
    }
    (void)batch.take(2);
    now = std::chrono::steady_clock::now();
    EXPECT_GT(batch.delivery_delay(now), milliseconds(0));
    EXPECT_LE(batch.delivery_delay(now), EventBatch::kBehindFrame);
    EXPECT_EQ(batch.delivery_delay(now + EventBatch::kBehindFrame), milliseconds(0));
    (void)batch.take();
    EXPECT_GT(batch.delivery_delay(std::chrono::steady_clock::now()), EventBatch::kBehindFrame);

    EventBatch idle([] {});
    EXPECT_EQ(idle.take(std::numeric_limits<std::size_t>::max()), "");
    idle.push("e", "1");
    EXPECT_EQ(idle.delivery_delay(std::chrono::steady_clock::now()), milliseconds(0));
}

// A payload the JSON library made from a value goes out as it is, beside payloads given as text, in the order
// sent, also when a delivery cuts between them.
TEST(EventBatch, DeliversPayloadsMadeFromValuesBesideTexts) {
    EventBatch batch([] {});
    const nlohmann::ordered_json progress = {{"percentage", 15}, {"file_text", "Analisando: ação/😀.dat"}};
    batch.push("patcher-progress", velmora::commands::EventPayload(progress));
    batch.push("text", R"({"x":"é"})");
    batch.push("patcher-progress", velmora::commands::EventPayload(nlohmann::json{{"n", 2}}));
    const std::string first = batch.take(2);
    const std::string rest = batch.take();
    for (const std::string& text : {first, rest}) {
        EXPECT_TRUE(std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            << text;
    }
    EXPECT_EQ(nlohmann::ordered_json::parse(first),
              nlohmann::ordered_json::array({{"patcher-progress", progress}, {"text", {{"x", "é"}}}}));
    EXPECT_EQ(nlohmann::json::parse(rest), nlohmann::json::parse(R"([["patcher-progress",{"n":2}]])"));
    // A text that is not UTF-8 (a file name from a foreign system) cannot make the payload invalid.
    EXPECT_EQ(velmora::commands::EventPayload(nlohmann::json("a\xff.dat")).text(), R"("a\ufffd.dat")");
}

}  // namespace
