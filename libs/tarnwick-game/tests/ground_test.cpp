#include "tarnwick/game/ground.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tarnwick::game;
using namespace tarnwick::game::ground;

namespace {

TEST(SurfacesGrid, ReadsRowsAndLooksUpCells) {
  auto grid = parse_surfaces_grid("# ground\r\n  surfaces 0 0 2 3 2  \r\n  3a  # the first row\na2c\n");
  ASSERT_TRUE(grid) << grid.error();
  EXPECT_EQ(grid->columns, 3u);
  EXPECT_EQ(grid->rows, 2u);
  EXPECT_EQ(grid->spacing, 2.0f);
  EXPECT_EQ(grid->cells, (std::vector<std::uint8_t>{0, 0, 0, 0, 2, 2}));
  EXPECT_EQ(grid->surface_at({1, 0, 1}), ASPHALT);
  EXPECT_EQ(grid->surface_at({5, 100, 3}), GRASS);
  // Outside the grid: the nearest edge cell.
  EXPECT_EQ(grid->surface_at({-1e9f, 0, -1e9f}), grid->cells[0]);
  EXPECT_EQ(grid->surface_at({1e30f, 0, 1e30f}), GRASS);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(grid->surface_at({nan, 0, nan}), ASPHALT);
  EXPECT_EQ(grid->surface_at({std::numeric_limits<float>::infinity(), 0, 3}), GRASS);
}

TEST(SurfacesGrid, RunsAndLetters) {
  auto grid = parse_surfaces_grid("surfaces -10 5.5 1 12 2\nabcdefghijkl\n0a3b000c9l\n");
  ASSERT_TRUE(grid) << grid.error();
  for (std::uint8_t i = 0; i < 12; ++i) EXPECT_EQ(grid->cells[i], i);
  EXPECT_EQ(std::vector<std::uint8_t>(grid->cells.begin() + 12, grid->cells.end()),
            (std::vector<std::uint8_t>{1, 1, 1, 11, 11, 11, 11, 11, 11, 11, 11, 11}));
  EXPECT_EQ(grid->x0, -10.0f);
  EXPECT_EQ(grid->z0, 5.5f);
  EXPECT_EQ(grid->surface_at({-9.5f, 0, 6.0f}), 0);
  // x -8.5 is column 1, z 6.6 is row 1: the second run's kerb.
  EXPECT_EQ(grid->surface_at({-8.5f, 0, 6.6f}), 1);
  EXPECT_TRUE(parse_surfaces_grid("surfaces 0 0 1 8192 1\n8192a"));

  SurfaceGrid empty;
  EXPECT_EQ(empty.surface_at({0, 0, 0}), ASPHALT);
  SurfaceGrid odd;
  odd.columns = odd.rows = 1;
  odd.cells = {200};
  EXPECT_EQ(odd.surface_at({0, 0, 0}), ASPHALT);
}

TEST(SurfacesGrid, BadFilesReportTheirLine) {
  struct Case {
    const char* text;
    FileError error;
  };
  const Case cases[] = {
      {"surfaces 0 0 1 3 1\nab c", {2, "` ` is no surface"}},
      {"surfaces 0 0 1 3 1\naXb", {2, "`X` is no surface"}},
      {"surfaces 0 0 1 3 1\na\u00E9b", {2, "`\u00E9` is no surface"}},
      {"surfaces 0 0 1 3 1\n4a", {2, "more than 3 squares"}},
      {"surfaces 0 0 1 3 1\n2a", {2, "2 squares, where a row has 3"}},
      {"surfaces 0 0 1 3 1\n3a1", {2, "3 squares, where a row has 3"}},
      {"surfaces 0 0 1 3 1\n99999999999a", {2, "a run is too long"}},
      {"surfaces 0 0 1 3 1\n4294967295a", {2, "more than 3 squares"}},
      {"surfaces 0 0 1 3 1\n3a\nsurfaces 0 0 1 3 1", {3, "`s` is no surface"}},
      {"surfaces 0 0 0 3 2", {1, "the spacing must be above 0"}},
      {"surfaces 0 0 -1 3 2", {1, "the spacing must be above 0"}},
      {"surfaces 0 0 x 3 2", {1, "`x` is not a number"}},
      {"surfaces 0 0 1 0 2", {1, "`0` should be from 1 to 8192"}},
      {"surfaces 0 0 1 8193 2", {1, "`8193` should be from 1 to 8192"}},
      {"surfaces 0 0 1 3 -2", {1, "`-2` should be from 1 to 8192"}},
      {"surfaces a 0 1 3 2", {1, "`a` is not a number"}},
      {"surfaces 0 nan 1 3 2", {1, "`nan` is not a number"}},
      {"# only\n\n# comments\n", {1, "no `surfaces` line"}},
      {"", {1, "no `surfaces` line"}},
      {"\ngrid 0 0 1 1 1", {2, "expected `surfaces X0 Z0 SPACING COLUMNS ROWS` first"}},
      {"surfaces 0 0 1 1", {1, "expected `surfaces X0 Z0 SPACING COLUMNS ROWS` first"}},
      {"surfaces 0 0 1 3 2\n3a\n3a\n3a", {4, "3 rows, where the map has 2"}},
      {"surfaces 0 0 1 3 2\n3a\n\n# end\n", {4, "1 rows, where the map has 2"}},
  };
  for (const auto& c : cases) {
    auto grid = parse_surfaces_grid(c.text);
    ASSERT_FALSE(grid) << c.text;
    EXPECT_EQ(grid.error(), c.error) << c.text;
  }
}

TEST(SurfacesGrid, HugeRunsAndExtraRowsCostNoMemory) {
  // The count is refused before anything is appended for it.
  auto huge = parse_surfaces_grid("surfaces 0 0 1 8192 8192\n4294967295a");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error(), (FileError{2, "more than 8192 squares"}));
  // Many more rows than the header's: refused after the last line, with the
  // cells stored only for the header's rows.
  std::string text = "surfaces 0 0 1 4 1\n";
  for (int i = 0; i < 5000; ++i) text += "4c\n";
  auto extra = parse_surfaces_grid(text);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), (FileError{5001, "5000 rows, where the map has 1"}));
}

}  // namespace
