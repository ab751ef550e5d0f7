#include "tarnwick/ecs/store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tarnwick/base/fatal.h"
#include "tarnwick/ecs/commands.h"

namespace tarnwick::ecs {
namespace {

struct Pos {
  float x = 0, y = 0;
};
struct Vel {
  float dx = 0, dy = 0;
};
struct Tag {};
struct Label {
  std::string text;
};
struct Held {
  std::shared_ptr<int> p;
};
struct alignas(64) Wide {
  float v[4] = {};
};

TEST(Entity, BitsPutTheGenerationHighAndTheIndexLow) {
  struct Case {
    std::uint32_t index, generation;
    std::uint64_t bits;
  };
  const Case cases[] = {
      {0, 0, 0},
      {7, 0, 7},
      {0, 1, 0x1'0000'0000ull},
      {0xDEADBEEF, 0x12345678, 0x12345678'DEADBEEFull},
      {UINT32_MAX, UINT32_MAX, UINT64_MAX},
  };
  for (const Case& c : cases) {
    Entity e{c.index, c.generation};
    EXPECT_EQ(e.to_bits(), c.bits);
    EXPECT_EQ(Entity::from_bits(c.bits), e);
  }
}

TEST(Store, SpawnedComponentsReadBack) {
  Store store;
  Entity a = store.spawn(Pos{1, 2}, Vel{3, 4});
  Entity b = store.spawn(Vel{5, 6}, Pos{7, 8});  // same set in another order
  Entity c = store.spawn(Label{"c"});
  ASSERT_TRUE(store.alive(a));
  EXPECT_EQ(store.size(), 3u);
  EXPECT_EQ(store.get<Pos>(a)->y, 2);
  EXPECT_EQ(store.get<Vel>(a)->dx, 3);
  EXPECT_EQ(store.get<Pos>(b)->x, 7);
  EXPECT_EQ(store.get<Vel>(b)->dy, 6);
  EXPECT_EQ(store.get<Label>(c)->text, "c");
  EXPECT_EQ(store.get<Pos>(c), nullptr);
  EXPECT_FALSE(store.has<Vel>(c));
  // {} , {Pos, Vel}, {Label}: one archetype per distinct set.
  EXPECT_EQ(store.archetype_count(), 3u);
}

TEST(Store, AStaleHandleNeverReachesTheSlotsNextEntity) {
  Store store;
  Entity old = store.spawn(Pos{1, 1});
  ASSERT_TRUE(store.despawn(old));
  Entity fresh = store.spawn(Pos{2, 2});
  ASSERT_EQ(fresh.index, old.index);            // the slot is reused...
  ASSERT_NE(fresh.generation, old.generation);  // ...under a new generation

  EXPECT_FALSE(store.alive(old));
  EXPECT_EQ(store.get<Pos>(old), nullptr);
  EXPECT_FALSE(store.has<Pos>(old));
  EXPECT_FALSE(store.insert(old, Vel{9, 9}));
  EXPECT_FALSE(store.insert(old, Pos{9, 9}));
  EXPECT_FALSE(store.remove<Pos>(old));
  EXPECT_FALSE(store.despawn(old));

  ASSERT_TRUE(store.alive(fresh));
  EXPECT_EQ(store.get<Pos>(fresh)->x, 2);
  EXPECT_FALSE(store.has<Vel>(fresh));
  EXPECT_EQ(store.size(), 1u);
}

TEST(Store, DefaultAndForeignHandlesAreNeverAlive) {
  Store store;
  store.spawn(Pos{});
  for (Entity e : {Entity{}, Entity{0, 5}, Entity{40, 0}}) {
    EXPECT_FALSE(store.alive(e));
    EXPECT_EQ(store.get<Pos>(e), nullptr);
    EXPECT_FALSE(store.insert(e, Tag{}));
  }
}

TEST(Store, InsertReplacesOrAddsAndRemoveTakesAway) {
  Store store;
  Entity e = store.spawn(Pos{1, 2}, Label{"keep"});
  EXPECT_TRUE(store.insert(e, Pos{3, 4}));  // replaces
  EXPECT_EQ(store.get<Pos>(e)->x, 3);
  EXPECT_TRUE(store.insert(e, Vel{5, 6}));  // adds: the entity changes archetype
  EXPECT_EQ(store.get<Pos>(e)->y, 4);
  EXPECT_EQ(store.get<Vel>(e)->dy, 6);
  EXPECT_EQ(store.get<Label>(e)->text, "keep");

  EXPECT_TRUE(store.remove<Pos>(e));
  EXPECT_FALSE(store.remove<Pos>(e));  // already gone: nothing changes
  EXPECT_FALSE(store.has<Pos>(e));
  EXPECT_EQ(store.get<Vel>(e)->dx, 5);
  EXPECT_EQ(store.get<Label>(e)->text, "keep");
  EXPECT_TRUE(store.alive(e));
}

TEST(Store, MovingRowsKeepsTheOtherEntitiesIntact) {
  // Entities leaving the middle of an archetype move its last row into the
  // gap; every other entity must still find its own values.
  Store store;
  std::vector<Entity> es;
  for (int i = 0; i < 100; ++i) es.push_back(store.spawn(Pos{float(i), 0}, Label{std::to_string(i)}));
  for (int i = 0; i < 100; i += 3) store.insert(es[i], Vel{float(i), 0});
  for (int i = 1; i < 100; i += 3) store.despawn(es[i]);
  for (int i = 0; i < 100; ++i) {
    if (i % 3 == 1) {
      EXPECT_FALSE(store.alive(es[i]));
      continue;
    }
    ASSERT_TRUE(store.alive(es[i])) << i;
    EXPECT_EQ(store.get<Pos>(es[i])->x, float(i));
    EXPECT_EQ(store.get<Label>(es[i])->text, std::to_string(i));
    EXPECT_EQ(store.has<Vel>(es[i]), i % 3 == 0);
  }
}

TEST(Store, ComponentsAreDestroyedExactlyOnce) {
  auto token = std::make_shared<int>(7);
  {
    Store store;
    std::vector<Entity> es;
    for (int i = 0; i < 200; ++i) es.push_back(store.spawn(Held{token}, Pos{}));  // grows the columns
    EXPECT_EQ(token.use_count(), 201);
    for (int i = 0; i < 200; i += 2) store.insert(es[i], Vel{});  // moves rows
    for (int i = 0; i < 200; i += 4) store.remove<Pos>(es[i]);    // moves again
    for (int i = 1; i < 200; i += 4) store.despawn(es[i]);        // destroys
    store.insert(es[3], Held{token});                             // replaces
    EXPECT_EQ(token.use_count(), 1 + 150);
    EXPECT_EQ(*store.get<Held>(es[0])->p, 7);
  }
  EXPECT_EQ(token.use_count(), 1);  // the store's end destroyed the rest
}

TEST(Store, OverAlignedComponentsAreAligned) {
  Store store;
  std::vector<Entity> es;
  for (int i = 0; i < 40; ++i) es.push_back(store.spawn(Wide{{float(i), 0, 0, 0}}, Tag{}));
  for (int i = 0; i < 40; ++i) {
    const Wide* w = store.get<Wide>(es[i]);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(w) % 64, 0u);
    EXPECT_EQ(w->v[0], float(i));
  }
}

TEST(Query, RequiredOptionalAndExcludedTerms) {
  Store store;
  Entity pv = store.spawn(Pos{1, 0}, Vel{10, 0});
  Entity p = store.spawn(Pos{2, 0});
  Entity pt = store.spawn(Pos{3, 0}, Tag{});
  Entity pvt = store.spawn(Pos{4, 0}, Vel{40, 0}, Tag{});
  store.spawn(Vel{50, 0});

  struct Seen {
    Entity e;
    float x;
    bool has_vel;
  };
  std::vector<Seen> seen;
  store.each<const Pos, Optional<Vel>, Without<Tag>>([&](Entity e, const Pos& pos, Vel* vel) {
    seen.push_back({e, pos.x, vel != nullptr});
    if (vel) {
      EXPECT_EQ(vel->dx, pos.x * 10);
    }
  });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].e, pv);
  EXPECT_TRUE(seen[0].has_vel);
  EXPECT_EQ(seen[1].e, p);
  EXPECT_FALSE(seen[1].has_vel);

  // Callbacks may leave out the entity; writes go to the store.
  store.each<Pos, const Tag>([](Pos& pos, const Tag&) { pos.y = 1; });
  EXPECT_EQ(store.get<Pos>(pt)->y, 1);
  EXPECT_EQ(store.get<Pos>(pvt)->y, 1);
  EXPECT_EQ(store.get<Pos>(p)->y, 0);

  EXPECT_EQ(store.entities<Pos>(), (std::vector<Entity>{pv, p, pt, pvt}));
  EXPECT_EQ(store.entities<Vel>().size(), 3u);
}

TEST(Query, OrderIsArchetypeCreationThenRows) {
  Store store;
  Entity a1 = store.spawn(Pos{}, Vel{});  // archetype {Pos, Vel} made first
  Entity b1 = store.spawn(Pos{});         // then {Pos}
  Entity a2 = store.spawn(Pos{}, Vel{});
  Entity b2 = store.spawn(Pos{});
  Entity a3 = store.spawn(Pos{}, Vel{});
  EXPECT_EQ(store.entities<Pos>(), (std::vector<Entity>{a1, a2, a3, b1, b2}));
  // Despawning moves the archetype's last row into the gap.
  store.despawn(a1);
  EXPECT_EQ(store.entities<Pos>(), (std::vector<Entity>{a3, a2, b1, b2}));
  // An entity that gains a component joins the end of its new archetype.
  store.insert(b1, Vel{});
  EXPECT_EQ(store.entities<Pos>(), (std::vector<Entity>{a3, a2, b1, b2}));
  store.insert(b2, Vel{});
  store.remove<Vel>(a3);
  EXPECT_EQ(store.entities<Pos>(), (std::vector<Entity>{b2, a2, b1, a3}));
}

TEST(Query, StructuralChangesWhileQueryingAreRefusedButReplacingIsNot) {
  Store store;
  Entity e = store.spawn(Pos{}, Vel{});
  Entity other = store.spawn(Label{"x"});
  auto message = [](auto&& change) -> std::string {
    try {
      change();
    } catch (const FatalError& err) {
      return err.what();
    }
    return "";
  };
  const std::string expected_start = "the entity store can't ";
  EXPECT_EQ(message([&] { store.each<Pos>([&](Pos&) { store.spawn(Tag{}); }); }).rfind(expected_start, 0), 0u);
  EXPECT_EQ(message([&] { store.each<Pos>([&](Pos&) { store.insert(other, Tag{}); }); }).rfind(expected_start, 0), 0u);
  EXPECT_EQ(message([&] { store.each<Pos>([&](Pos&) { store.remove<Vel>(e); }); }).rfind(expected_start, 0), 0u);
  EXPECT_EQ(message([&] { store.each<Pos>([&](Pos&) { store.despawn(other); }); }).rfind(expected_start, 0), 0u);
  EXPECT_FALSE(store.querying());  // the guard ended with the unwinding

  store.each<Pos>([&](Entity self, Pos&) {
    EXPECT_TRUE(store.insert(self, Vel{7, 7}));  // replacement: allowed
    EXPECT_TRUE(store.insert(other, Label{"y"}));
  });
  EXPECT_EQ(store.get<Vel>(e)->dx, 7);
  EXPECT_EQ(store.get<Label>(other)->text, "y");
  EXPECT_TRUE(store.alive(e));
}

TEST(CommandBuffer, ChangesWaitForApplyAndRunInOrder) {
  Store store;
  CommandBuffer commands;
  Entity a = store.spawn(Pos{1, 1});
  Entity b = store.spawn(Pos{2, 2});

  Entity c = Entity{};
  store.each<Pos>([&](Entity e, Pos& p) {
    if (e == a) {
      c = commands.spawn(store, Label{"new"});
      commands.insert(c, Pos{9, 9});
      commands.insert(a, Vel{1, 0});
      commands.remove<Pos>(a);
    }
    if (p.x == 2) commands.despawn(e);
  });
  // Nothing has happened yet; the reserved handle is not alive.
  EXPECT_FALSE(store.alive(c));
  EXPECT_TRUE(store.has<Pos>(a));
  EXPECT_TRUE(store.alive(b));
  EXPECT_EQ(commands.size(), 5u);

  commands.apply(store);
  EXPECT_TRUE(commands.empty());
  ASSERT_TRUE(store.alive(c));
  EXPECT_EQ(store.get<Label>(c)->text, "new");
  EXPECT_EQ(store.get<Pos>(c)->x, 9);
  EXPECT_TRUE(store.has<Vel>(a));
  EXPECT_FALSE(store.has<Pos>(a));
  EXPECT_FALSE(store.alive(b));
}

TEST(CommandBuffer, RecordsForDeadEntitiesDoNothing) {
  Store store;
  CommandBuffer commands;
  Entity gone = store.spawn(Pos{});
  Entity kept = store.spawn(Pos{});
  commands.insert(gone, Vel{});
  commands.despawn(gone);
  commands.insert(gone, Tag{});  // after its despawn: nothing
  commands.despawn(gone);
  Entity born = commands.spawn(store, Pos{});
  commands.despawn(born);  // spawned and despawned in the same apply
  commands.apply(store);
  EXPECT_FALSE(store.alive(gone));
  EXPECT_FALSE(store.alive(born));
  EXPECT_TRUE(store.alive(kept));
  EXPECT_EQ(store.size(), 1u);
  // A slot freed by a despawn serves the next spawn under a new generation.
  Entity next = store.spawn(Tag{});
  EXPECT_TRUE(next.index == gone.index || next.index == born.index);
  EXPECT_FALSE(store.alive(gone));
  EXPECT_FALSE(store.alive(born));
}

}  // namespace
}  // namespace tarnwick::ecs
