#include "tarnwick/render/ocean/pond.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tarnwick::render::ocean::pond::parse_pond;
using tarnwick::render::ocean::pond::parse_ponds;
using tarnwick::render::ocean::pond::Pond;

TEST(Ponds, ListsAreReadInOrderWithCornersSorted) {
  struct Case {
    const char* text;
    std::vector<Pond> ponds;
  };
  const Case cases[] = {
      {"0,0,10,10,1.5", {{0, 0, 10, 10, 1.5f}}},
      {"10,10,0,0,1.5", {{0, 0, 10, 10, 1.5f}}},
      {"10,-2,-4,7,0", {{-4, -2, 10, 7, 0}}},
      {" 1 , 2 ,3,4 , -0.5 ", {{1, 2, 3, 4, -0.5f}}},
      {"0,0,10,10,1;;5,5,6,6,2; ", {{0, 0, 10, 10, 1}, {5, 5, 6, 6, 2}}},
      {"", {}},
      {" ; \t;\n", {}},
      {"+1,.5,2.,1e1,-3e-1", {{1, 0.5f, 2, 10, -0.3f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ponds = parse_ponds(c.text);
    ASSERT_TRUE(ponds.has_value()) << ponds.error();
    EXPECT_EQ(*ponds, c.ponds);
  }
}

TEST(Ponds, BadPiecesGiveTheirMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"0,0,10,10", "a pond is x0,z0,x1,z1,level; found 4 numbers"},
      {"0,0,10,10,1,2", "a pond is x0,z0,x1,z1,level; found 6 numbers"},
      {"5", "a pond is x0,z0,x1,z1,level; found 1 numbers"},
      {"0,0,ten,10,1", "ten is not a number"},
      {"0,0,inf,10,1", "inf is not a number"},
      {"0,0,NaN,10,1", "NaN is not a number"},
      {"0,0,1e39,10,1", "1e39 is not a number"},
      {"0,,10,10,1", " is not a number"},
      {"0,0,10,10,1,", " is not a number"},
      // The first bad piece ends the list.
      {"0,0,1,1,1; 1,2,3; x,0,0,0,0", "a pond is x0,z0,x1,z1,level; found 3 numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto ponds = parse_ponds(c.text);
    ASSERT_FALSE(ponds.has_value());
    EXPECT_EQ(ponds.error(), c.message);
  }
}

TEST(Ponds, OnePieceAlone) {
  const auto pond = parse_pond("4,3,2,1,0.25");
  ASSERT_TRUE(pond.has_value()) << pond.error();
  EXPECT_EQ(*pond, (Pond{2, 1, 4, 3, 0.25f}));
  const auto bad = parse_pond("1,2;3,4,5");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "2;3 is not a number");
}
