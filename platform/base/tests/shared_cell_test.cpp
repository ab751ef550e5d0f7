#include "tarnwick/base/shared_cell.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick {
namespace {

// Keeps the panic reports of the expected fatal errors off standard error.
class QuietPanics {
 public:
  QuietPanics() : old_(set_panic_hook([](const PanicInfo&) {})) {}
  ~QuietPanics() { set_panic_hook(std::move(old_)); }

 private:
  PanicHook old_;
};

TEST(SharedCell, HandlesShareOneValueAndOneBorrowerAtATime) {
  auto game_side = SharedCell<std::vector<int>>::make(std::vector<int>{1, 2});
  const SharedCell<std::vector<int>> system_side = game_side;
  EXPECT_EQ(game_side.use_count(), 2);
  {
    auto b = system_side.borrow();
    b->push_back(3);
    EXPECT_TRUE(game_side.borrowed());
    QuietPanics quiet;
    try {
      (void)game_side.borrow();
      ADD_FAILURE() << "a second borrow was allowed";
    } catch (const FatalError& e) {
      EXPECT_STREQ(e.what(), "a shared cell has one borrower at a time");
    }
    EXPECT_TRUE(game_side.borrowed()) << "the refused borrow leaves the first in place";
  }
  EXPECT_FALSE(game_side.borrowed());
  EXPECT_EQ(*game_side.borrow(), (std::vector<int>{1, 2, 3}));
}

TEST(SharedCell, AMovedGuardReleasesOnceAndTheValueOutlivesTheFirstHandle) {
  auto cell = SharedCell<std::string>::make("kept");
  auto other = cell;
  {
    auto first = cell.borrow();
    auto moved = std::move(first);
    EXPECT_EQ(*moved, "kept");
    EXPECT_TRUE(cell.borrowed());
  }
  EXPECT_FALSE(cell.borrowed());
  cell = SharedCell<std::string>();
  EXPECT_FALSE(cell);
  EXPECT_EQ(other.use_count(), 1);
  EXPECT_EQ(*other.borrow(), "kept");
  QuietPanics quiet;
  EXPECT_THROW((void)cell.borrow(), FatalError);
}

}  // namespace
}  // namespace tarnwick
