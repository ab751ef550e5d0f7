#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers.h"
#include "tarnwick/world/world.h"

namespace tarnwick::world {
namespace {

using testing::STEP;

struct Ping {
  int id;
};
struct Other {
  std::string text;
};

struct Read {
  std::uint64_t step;
  std::uint8_t stage;  // 0 for the per-frame reader
  int id;
  friend bool operator==(const Read&, const Read&) = default;
};

// A reader of Ping in each stage, and one in the per-frame group 3.
void add_readers(World& world, std::vector<Read>& log) {
  for (std::uint8_t group = 0; group < 3; ++group)
    world.schedule().add_system(group, "reader", [&log](World& w) {
      for (const Ping& p : w.read<Ping>()) log.push_back({w.step(), w.stage(), p.id});
    });
  world.schedule().add_system(3, "frame reader", [&log](World& w) {
    for (const Ping& p : w.read<Ping>()) log.push_back({w.step(), 0, p.id});
  });
}

std::vector<Read> step_reads(const std::vector<Read>& log) {
  std::vector<Read> out;
  for (const Read& r : log)
    if (r.stage != 0) out.push_back(r);
  return out;
}

TEST(Events, EachStageReadsAnEventOnceInTheRightStep) {
  // An event sent in stage t of step 5 reaches the later stages in step 5
  // and the stages up to t (the sender's own included) in step 6.
  for (std::uint8_t sender_group = 0; sender_group < 3; ++sender_group) {
    SCOPED_TRACE(int(sender_group));
    World world;
    std::vector<Read> log;
    world.schedule().add_system(sender_group, "sender", [](World& w) {
      if (w.step() == 5) w.send(Ping{42});
    });
    add_readers(world, log);
    for (int frame = 0; frame < 10; ++frame) world.advance(STEP, Actions{});

    const std::uint8_t sent_stage = sender_group + 1;
    std::vector<Read> expected;
    for (std::uint8_t stage = 1; stage <= 3; ++stage)
      if (stage > sent_stage) expected.push_back({5, stage, 42});
    for (std::uint8_t stage = 1; stage <= 3; ++stage)
      if (stage <= sent_stage) expected.push_back({6, stage, 42});
    EXPECT_EQ(step_reads(log), expected);
  }
}

TEST(Events, SentBetweenFramesIsReadByEveryStageOfTheNextStep) {
  World world;
  std::vector<Read> log;
  add_readers(world, log);
  for (int frame = 0; frame < 3; ++frame) world.advance(3 * STEP, Actions{});
  ASSERT_EQ(world.step(), 9u);
  world.send(Ping{7});
  log.clear();
  // Frames without steps: the step readers wait; the per-frame reader sees
  // what was sent since the last advance.
  world.advance(0.0, Actions{});
  world.advance(0.25 * STEP, Actions{});
  EXPECT_EQ(log, (std::vector<Read>{{9, 0, 7}, {9, 0, 7}}));
  log.clear();
  world.advance(3 * STEP, Actions{});
  EXPECT_EQ(step_reads(log), (std::vector<Read>{{10, 1, 7}, {10, 2, 7}, {10, 3, 7}}));
}

TEST(Events, PerFrameReadersSeeEverythingSentSinceTheLastAdvance) {
  World world;
  std::vector<int> frame_reads;
  int next = 0;
  for (std::uint8_t group = 0; group < 3; ++group)
    world.schedule().add_system(group, "sender", [&next](World& w) { w.send(Ping{next++}); });
  world.schedule().add_system(4, "frame reader", [&frame_reads](World& w) {
    for (const Ping& p : w.read<Ping>()) frame_reads.push_back(p.id);
  });

  world.advance(2 * STEP, Actions{});
  EXPECT_EQ(frame_reads, (std::vector<int>{0, 1, 2, 3, 4, 5}));
  frame_reads.clear();
  world.send(Ping{100});  // between frames
  world.advance(STEP, Actions{});
  EXPECT_EQ(frame_reads, (std::vector<int>{100, 6, 7, 8}));  // in send order
}

TEST(Events, UpkeepKeepsAnEventUntilEveryReaderHadItsChance) {
  struct Case {
    const char* name;
    std::uint64_t stamp;
    std::uint8_t stage;
    std::uint64_t step;
    std::uint64_t frame_end_step;
    std::uint8_t frame_end_mark;
    bool kept;
  };
  const Case cases[] = {
      {"the step after: always kept", 5, 1, 6, 6, 255, true},
      {"two steps on, an advance has ended since", 5, 1, 7, 5, 255, false},
      {"two steps on, within the same advance", 5, 1, 7, 4, 255, true},
      {"four steps on, no advance ended since", 5, 1, 9, 4, 255, true},
      {"five steps on: gone in any case", 5, 1, 10, 4, 255, false},
      {"sent between frames, its own step", 10, 0, 10, 9, 255, true},
      {"sent between frames, waiting", 10, 0, 8, 7, 255, true},
      {"a new world's first steps", 1, 2, 3, 0, 0, true},
      {"stage after the frame-end mark's step", 5, 3, 7, 5, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(events::kept(c.stamp, c.stage, c.step, c.frame_end_step, c.frame_end_mark), c.kept);
  }
}

TEST(Events, TheWorldsUpkeepForgetsReadEvents) {
  World world;
  world.schedule().add_system(0, "sender", [](World& w) {
    if (w.step() == 5) w.send(Ping{5});
  });
  auto entries = [&] { return world.queue<Ping>() ? world.queue<Ping>()->entries().size() : 0u; };
  // One step a frame: gone at the start of step 7.
  for (int i = 0; i < 6; ++i) world.advance(STEP, Actions{});
  EXPECT_EQ(entries(), 1u);
  world.advance(STEP, Actions{});
  EXPECT_EQ(entries(), 0u);

  // Steps 5, 6 and 7 in one advance: no advance ended since step 5, so the
  // per-frame readers still have it to come; the next step drops it.
  World batched;
  batched.schedule().add_system(0, "sender", [](World& w) {
    if (w.step() == 5) w.send(Ping{5});
  });
  batched.advance(4 * STEP - 0.5 * STEP, Actions{});  // 3 steps
  batched.advance(STEP, Actions{});                   // step 4
  ASSERT_EQ(batched.step(), 4u);
  batched.advance(3 * STEP, Actions{});  // 5, 6, 7
  ASSERT_NE(batched.queue<Ping>(), nullptr);
  EXPECT_EQ(batched.queue<Ping>()->entries().size(), 1u);
  batched.advance(STEP, Actions{});
  EXPECT_EQ(batched.queue<Ping>()->entries().size(), 0u);
}

TEST(Events, AnUnsentTypeReadsEmptyAndMakesNoQueue) {
  World world;
  world.send(Ping{1});
  EXPECT_TRUE(world.read<Other>().empty());
  EXPECT_EQ(world.queue<Other>(), nullptr);
  EXPECT_NE(world.queue<Ping>(), nullptr);
}

TEST(Events, ReadersGetCopies) {
  World world;
  std::vector<std::string> seen;
  world.schedule().add_system(0, "echo", [&seen](World& w) {
    for (Other o : w.read<Other>()) {
      seen.push_back(o.text);
      if (o.text.size() < 3) w.send(Other{o.text + "!"});  // into the queue being read
    }
  });
  world.send(Other{"a"});
  for (int i = 0; i < 4; ++i) world.advance(STEP, Actions{});
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "a!", "a!!"}));
}

// ---- Timers -----------------------------------------------------------------

TEST(Timers, ATimerFiresAtTheStartOfItsStepForEveryStage) {
  World world;
  std::vector<Read> log;
  add_readers(world, log);
  auto id = world.set_timer(12, false, 0, Ping{12});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, 0u);
  for (int frame = 0; frame < 14; ++frame) world.advance(STEP, Actions{});
  EXPECT_EQ(log, (std::vector<Read>{{12, 1, 12}, {12, 2, 12}, {12, 3, 12}, {12, 0, 12}}));
  EXPECT_FALSE(world.cancel_timer(*id));  // a one-shot timer is gone once fired
}

TEST(Timers, RepeatingTimersComeBackUntilCancelled) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> cancel_after_step;
    std::vector<std::uint64_t> fired;
  };
  const std::vector<Case> cases = {
      {"never cancelled", std::nullopt, {12, 42, 72}},
      {"cancelled before its second firing", 41, {12}},
      {"cancelled after its second firing", 42, {12, 42}},
      {"cancelled before it ever fired", 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World world;
    std::vector<std::uint64_t> fired;
    world.schedule().add_system(0, "reader", [&fired](World& w) {
      for (const Ping& p : w.read<Ping>()) {
        EXPECT_EQ(p.id, 30);
        fired.push_back(w.step());
      }
    });
    const TimerId id = world.set_timer(12, true, 30, Ping{30}).value();
    while (world.step() < 75) {
      world.advance(STEP, Actions{});
      if (c.cancel_after_step && world.step() == *c.cancel_after_step) {
        EXPECT_TRUE(world.cancel_timer(id));
      }
    }
    EXPECT_EQ(fired, c.fired);
  }
}

TEST(Timers, TimersDueTogetherFireInDueThenIdOrder) {
  World world;
  std::vector<int> order;
  std::vector<std::uint64_t> steps;
  world.schedule().add_system(0, "reader", [&](World& w) {
    for (const Ping& p : w.read<Ping>()) {
      order.push_back(p.id);
      steps.push_back(w.step());
    }
  });
  // Ids 0 to 3 in the order set.
  EXPECT_EQ(world.set_timer(21, false, 0, Ping{0}).value(), 0u);
  EXPECT_EQ(world.set_timer(20, false, 0, Ping{1}).value(), 1u);
  EXPECT_EQ(world.set_timer(21, false, 0, Ping{2}).value(), 2u);
  EXPECT_EQ(world.set_timer(20, false, 0, Ping{3}).value(), 3u);
  for (int i = 0; i < 10; ++i) world.advance(3 * STEP, Actions{});
  ASSERT_EQ(world.step(), 30u);
  // Overdue timers fire at the next step, earlier due step first.
  EXPECT_EQ(world.set_timer(25, false, 0, Ping{4}).value(), 4u);
  EXPECT_EQ(world.set_timer(10, false, 0, Ping{5}).value(), 5u);
  world.advance(STEP, Actions{});
  EXPECT_EQ(order, (std::vector<int>{1, 3, 0, 2, 5, 4}));
  EXPECT_EQ(steps, (std::vector<std::uint64_t>{20, 20, 21, 21, 31, 31}));
}

TEST(Timers, ARepeatingTimerWithoutAPeriodIsRefused) {
  World world;
  auto refused = world.set_timer(3, true, 0, Ping{1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), TimerError::ZeroPeriod);
  EXPECT_EQ(events::message(refused.error()), "a repeating timer needs a period of at least one step");
  // Nothing was stored and no id was used.
  EXPECT_EQ(world.set_timer(3, true, 1, Ping{2}).value(), 0u);
  std::vector<int> seen;
  world.schedule().add_system(0, "reader", [&seen](World& w) {
    for (const Ping& p : w.read<Ping>()) seen.push_back(p.id);
  });
  world.advance(3 * STEP, Actions{});
  world.advance(2 * STEP, Actions{});
  EXPECT_EQ(seen, (std::vector<int>{2, 2, 2}));  // steps 3, 4 and 5
}

TEST(Timers, CancellingUnknownOrCancelledTimersChangesNothing) {
  World world;
  const TimerId a = world.set_timer(2, false, 0, Ping{1}).value();
  const TimerId b = world.set_timer(2, false, 0, Ping{2}).value();
  EXPECT_FALSE(world.cancel_timer(99));
  EXPECT_TRUE(world.cancel_timer(a));
  EXPECT_FALSE(world.cancel_timer(a));
  std::vector<int> seen;
  world.schedule().add_system(2, "reader", [&seen](World& w) {
    for (const Ping& p : w.read<Ping>()) seen.push_back(p.id);
  });
  world.advance(3 * STEP, Actions{});
  EXPECT_EQ(seen, (std::vector<int>{2}));
  EXPECT_FALSE(world.cancel_timer(b));
}

}  // namespace
}  // namespace tarnwick::world
