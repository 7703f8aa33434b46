/*
 * Tests the control channel between the host and a domain's child: a server from serveChildControl
 * over a state directory answers a ChildControlClient opened on the same directory by calling a
 * ChildControlHandler. ScriptedChild is that handler, so each test fills its list or refusals
 * before serving, then checks what the client got back and what the handler was asked. Request and
 * list parsing is also driven directly, to show that bad input becomes a host error code.
 */
#include "FileProviderHost/ChildControl.hpp"

#include <gtest/gtest.h>

#include "HostTestSupport.hpp"
#include "support/TempDir.hpp"

namespace corvane::testing {
namespace {

using host::ChildControlClient;
using host::MaterialisedItem;
using nlohmann::json;
namespace HostErrorCode = host::HostErrorCode;
namespace code = fp::FileProviderErrorCode;

// A child that holds a fixed list and refuses to evict what the test names.
class ScriptedChild : public host::ChildControlHandler {
  public:
    json materialisedItems() override { return host::materialisedItemsToJson(items); }
    // The identifier is recorded before any refusal is thrown, so refused evictions are counted in
    // evicted as well.
    void evict(const std::string& identifier) override {
        std::lock_guard lock(mutex);
        evicted.push_back(identifier);
        if (const auto found = refusals.find(identifier); found != refusals.end()) {
            throw fp::FileProviderError(found->second);
        }
    }

    std::vector<MaterialisedItem> items;
    std::map<std::string, fp::FileProviderErrorCode::Code> refusals;
    std::mutex mutex;
    std::vector<std::string> evicted;  // guarded by mutex
};

class ChildControlTest : public ::testing::Test {
  protected:
    TempDir state_;
    ScriptedChild child_;
};

TEST_F(ChildControlTest, MaterialisedItemsCarryTheirLastUseDates) {
    // The entries cover one with every field, one with no date and one with a negative date; the
    // comparison below shows each comes back unchanged after the trip through JSON.
    child_.items = {{"docs/a.txt", platform::Date(1'700'000'000'123'456), "/m/docs/a.txt", 12},
                    {"docs/", std::nullopt},
                    {"b \xC3\xA9.bin", platform::Date(-5)}};
    // Held in a local so that it lives through the client's call.
    const auto server = host::serveChildControl(state_.path(), child_);
    EXPECT_EQ(ChildControlClient(state_.path()).materialisedItems(), child_.items);
}

TEST_F(ChildControlTest, EvictionRefusalsComeBackWithTheirCodes) {
    child_.refusals = {{"dirty", code::unsyncedEdits},
                       {"open", code::nonEvictable},
                       {"unknown", code::noSuchItem}};
    const auto server = host::serveChildControl(state_.path(), child_);
    ChildControlClient client(state_.path());
    client.evict("clean");
    for (const auto& [identifier, expected] : child_.refusals) {
        SCOPED_TRACE(identifier);
        // The init-capture gives the structured binding a new name, because before C++20 a lambda
        // cannot capture a structured binding directly.
        EXPECT_EQ(fileProviderCodeOf([&, &id = identifier] { client.evict(id); }), expected);
    }
    // Four calls reached the child: the accepted one and the three refused.
    EXPECT_EQ(child_.evicted.size(), 4u);
}

TEST_F(ChildControlTest, RequestsWithoutTheirArgumentsAreRefused) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"no item", json::object()},
        {"item not text", {{"item", 5}}},
        {"empty item", {{"item", ""}}},
    };
    for (const auto& [name, request] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(hostCodeOf([&, &r = request] { host::answerChildRequest(child_, "evict", r); }),
                  HostErrorCode::malformedRequest);
    }
    EXPECT_EQ(hostCodeOf([&] { host::answerChildRequest(child_, "unmountAll", json::object()); }),
              HostErrorCode::unknownRequest);
    // None of the refused requests got as far as the handler.
    EXPECT_TRUE(child_.evicted.empty());
}

TEST_F(ChildControlTest, AnUnreadableListIsAnErrorNotAPartialList) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"not an array", json::object()},
        {"entry not an object", json::array({1})},
        {"identifier missing", json::array({{{"lastUsedDate", nullptr}}})},
        {"date missing", json::array({{{"identifier", "a"}}})},
        {"date as text", json::array({{{"identifier", "a"}, {"lastUsedDate", "yesterday"}}})},
        {"date as a fraction", json::array({{{"identifier", "a"}, {"lastUsedDate", 2.5}}})},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        // Any bad entry makes the whole conversion throw rather than return the entries read
        // before it.
        EXPECT_EQ(hostCodeOf([&v = value] { host::materialisedItemsFromJson(v); }),
                  HostErrorCode::malformedRequest);
    }
}

TEST_F(ChildControlTest, NoChildMeansNotAnswering) {
    // No server was started on this state directory, so the request finds no one to answer it.
    EXPECT_EQ(hostCodeOf([&] { ChildControlClient(state_.path()).materialisedItems(); }),
              HostErrorCode::notAnswering);
}

}  // namespace
}  // namespace corvane::testing
