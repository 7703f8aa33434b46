// Every error the store raises itself is a DatabaseError: callers that tell database failures from
// transport failures catch them with one handler and read one text form.
#include <gtest/gtest.h>

#include <functional>

#include "StoreTestSupport.hpp"

namespace corvane {
namespace {

class StoreErrorsTest : public testing::StoreTest {};

// Each case raises one store-made error kind. All must share code SQLITE_ERROR, carry no
// statement, and print as "SQLite error 1: " followed by their own text.
TEST_F(StoreErrorsTest, StoreRaisedErrorsAreDatabaseErrorsOfOneForm) {
    store().addPendingOp(PendingOp::make(PendingOp::OpType::upload, std::nullopt, std::nullopt, "k",
                                         std::nullopt, std::nullopt, clock_));
    // This raw edit stores a type the decoder rejects, so allPendingOps fails with a
    // DecodingError.
    raw().exec("UPDATE pendingOps SET type = 'rename'");
    struct Case {
        const char* name;
        std::function<void()> call;
        std::function<bool(const DatabaseError&)> isKind;
        std::string text;
    };
    // GHOST names no row, and on this fresh store the current anchor is 0, so anchor 5 counts as
    // expired.
    const Case cases[] = {
        {"undecodable row", [&] { store().allPendingOps(); },
         [](const DatabaseError& e) { return dynamic_cast<const DecodingError*>(&e) != nullptr; },
         "SQLite error 1: unknown pending operation type"},
        {"missing row", [&] { store().applyUpload("GHOST", "e", 1, std::nullopt); },
         [](const DatabaseError& e) {
             return dynamic_cast<const RecordNotFoundError*>(&e) != nullptr;
         },
         "SQLite error 1: no item GHOST"},
        {"expired anchor", [&] { store().changes(5, 10); },
         [](const DatabaseError& e) {
             return dynamic_cast<const ExpiredAnchorError*>(&e) != nullptr;
         },
         "SQLite error 1: the sync anchor 5 has expired (current anchor 0)"},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE names the case in any failure message from this iteration.
        SCOPED_TRACE(c.name);
        try {
            c.call();
            // This line is reached only if the call returned normally, which fails the case.
            ADD_FAILURE() << "no error";
        } catch (const DatabaseError& error) {
            EXPECT_TRUE(c.isKind(error));
            EXPECT_EQ(error.code(), SQLITE_ERROR);
            // Store-made errors carry no statement.
            EXPECT_FALSE(error.statement());
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
}

}  // namespace
}  // namespace corvane
