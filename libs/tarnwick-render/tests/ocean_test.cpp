/*
 * Pins down the text form of ocean presets: how settings are parsed and clamped, the exact message
 * for each refused text, the values of the built-ins, and the fatal error for a built-in that does
 * not parse. Accepted texts go through a helper that reports a refusal as a test failure, while
 * refused ones call the parser directly to compare its message. Expected presets begin as the
 * default one with a few fields changed, so the default values underlie most comparisons here.
 */
#include "tarnwick/render/ocean/mod.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarnwick/base/fatal.h"

using tarnwick::render::ocean::OCEAN_NAMES;
using tarnwick::render::ocean::OceanPreset;

namespace {

// A refused text records a failure with its message but does not stop the test. The default preset
// returned then lets the remaining cases of a table run.
OceanPreset parsed_ocean(const std::string& text) {
  auto preset = OceanPreset::parse(text);
  if (!preset) ADD_FAILURE() << text << ": " << preset.error();
  return preset ? *preset : OceanPreset{};
}

// Fields the change leaves alone keep their default values, so a case names only what its text
// should alter.
OceanPreset with(const std::function<void(OceanPreset&)>& change) {
  OceanPreset p;
  change(p);
  return p;
}

}  // namespace

TEST(OceanPreset, EmptyAndCommentTextsGiveCoastalValues) {
  const OceanPreset coastal;
  // Literal numbers anchor the defaults; the comparisons below set one default preset against
  // another and would not notice both changing.
  EXPECT_EQ(coastal.absorption, glm::vec3(0.40f, 0.09f, 0.07f));
  EXPECT_EQ(coastal.fetch, 30.0f);
  for (const char* text : {"", "\n\n", "# only a comment\r\n   # another\n", "  \t  "}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsed_ocean(text), coastal);
  }
  EXPECT_EQ(OceanPreset::default_preset(), coastal);
}

TEST(OceanPreset, SettingsAreReadAndBroughtIntoRange) {
  struct Case {
    const char* text;
    OceanPreset want;
  };
  // Turbidity is held to 0..1, so 1.5 becomes 1, while foam has a floor of 0 but keeps 2.5.
  // Colours are clamped per channel: -1 0.1 0.2 becomes 0 0.1 0.2. A number too small for a float,
  // 1e-50, is still accepted and rises to the fetch minimum of 0.1.
  const Case cases[] = {
      {"turbidity 1.5", with([](OceanPreset& p) { p.turbidity = 1; })},
      {"turbidity 0.7", with([](OceanPreset& p) { p.turbidity = 0.7f; })},
      {"choppiness -1", with([](OceanPreset& p) { p.choppiness = 0; })},
      {"fetch 0", with([](OceanPreset& p) { p.fetch = 0.1f; })},
      {"fetch 1200", with([](OceanPreset& p) { p.fetch = 1200; })},
      {"swell period=0.2", with([](OceanPreset& p) { p.swell_period = 1; })},
      {"foam -3", with([](OceanPreset& p) { p.foam = 0; })},
      {"foam 2.5", with([](OceanPreset& p) { p.foam = 2.5f; })},
      {"absorption -1 0.1 0.2", with([](OceanPreset& p) { p.absorption = {0, 0.1f, 0.2f}; })},
      {"scattering 0.5 -2 3", with([](OceanPreset& p) { p.scattering = {0.5f, 0, 3}; })},
      {"swell height=2", with([](OceanPreset& p) { p.swell_height = 2; })},
      {"swell height=-2 from=-45", with([](OceanPreset& p) {
         p.swell_height = 0;
         // Directions are kept as written, neither clamped nor wrapped: -45 stays -45, and 400
         // below stays 400.
         p.swell_from = -45;
       })},
      {"swell", OceanPreset{}},
      {"swell height=1 height=3", with([](OceanPreset& p) { p.swell_height = 3; })},
      {"swell period=7\nswell from=400", with([](OceanPreset& p) {
         // A second swell line changes only the keys it names, so the period from the first line
         // survives.
         p.swell_period = 7;
         p.swell_from = 400;
       })},
      {"foam 2\r\nfoam 3  # the later line wins\r\n", with([](OceanPreset& p) { p.foam = 3; })},
      {"turbidity 0.5#no space before the comment", with([](OceanPreset& p) { p.turbidity = 0.5f; })},
      {"fetch 1e-50", with([](OceanPreset& p) { p.fetch = 0.1f; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed_ocean(c.text), c.want);
  }
}

TEST(OceanPreset, EveryMessageOnItsLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"swell height 2", "line 1: expected key=value, found height"},
      {"foam 1\nswell depth=2", "line 2: unknown swell setting depth"},
      // The value is read before the key is matched.
      {"swell depth=x", "line 1: x is not a number"},
      {"swell height=", "line 1:  is not a number"},
      {"\n# comment\n\nfetch", "line 4: fetch takes one number"},
      {"fetch 30 40", "line 1: fetch takes one number"},
      {"turbidity", "line 1: turbidity takes one number"},
      {"choppiness 1 1", "line 1: choppiness takes one number"},
      {"foam", "line 1: foam takes one number"},
      {"absorption 0.4 0.1", "line 1: absorption takes three numbers: red, green and blue"},
      {"scattering 1 2 3 4", "line 1: scattering takes three numbers: red, green and blue"},
      {"absorption 0.4 x 0.1", "line 1: x is not a number"},
      {"foam lots", "line 1: lots is not a number"},
      {"foam inf", "line 1: inf is not a number"},
      {"foam nan", "line 1: nan is not a number"},
      {"foam 1e39", "line 1: 1e39 is not a number"},
      {"foam 0x10", "line 1: 0x10 is not a number"},
      {"Foam 1", "line 1: unknown setting Foam"},
      {"depth 3\nfoam x", "line 1: unknown setting depth"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto preset = OceanPreset::parse(c.text);
    // Stops here on an accepted text, because the next line reads an error that only a refused one
    // has.
    ASSERT_FALSE(preset.has_value());
    EXPECT_EQ(preset.error(), c.error);
  }
}

TEST(OceanPreset, BuiltInsHoldTheirValues) {
  struct Case {
    const char* name;
    glm::vec3 absorption, scattering;
    float turbidity, foam, choppiness, height, period, from, fetch;
  };
  const Case cases[] = {
      {"coastal", {0.40f, 0.09f, 0.07f}, {0.010f, 0.018f, 0.016f}, 0.2f, 1, 0.85f, 0.6f, 10, 100, 30},
      {"clear", {0.35f, 0.06f, 0.015f}, {0.002f, 0.004f, 0.007f}, 0, 1, 0.8f, 0.4f, 9, 120, 50},
      {"ocean", {0.38f, 0.07f, 0.03f}, {0.003f, 0.006f, 0.008f}, 0, 1, 0.9f, 1.5f, 13, 250, 500},
      {"murky", {0.60f, 0.30f, 0.40f}, {0.060f, 0.080f, 0.050f}, 0.8f, 0.8f, 0.8f, 0, 8, 0, 5},
  };
  // The loop indexes both lists with one counter, so their lengths must agree first. Their order
  // must match too.
  ASSERT_EQ(std::size(cases), OCEAN_NAMES.size());
  for (std::size_t i = 0; i < OCEAN_NAMES.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OCEAN_NAMES[i], c.name);
    const auto preset = OceanPreset::built_in(c.name);
    ASSERT_TRUE(preset.has_value());
    // Values are passed by position, and swapping two of the floats would still compile, so this
    // order has to follow the preset's own.
    const OceanPreset want{c.absorption, c.scattering, c.turbidity, c.foam, c.choppiness,
                           c.height,     c.period,     c.from,      c.fetch};
    EXPECT_EQ(*preset, want);
    // The text starts with what it describes.
    EXPECT_EQ(OceanPreset::built_in_text(c.name)->substr(0, 2), "# ");
  }
  EXPECT_EQ(*OceanPreset::built_in("coastal"), OceanPreset{});
  // Names must match exactly: a capital letter, a trailing space or an empty name finds nothing.
  for (const char* name : {"Coastal", "sea", "", "coastal "}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(OceanPreset::built_in(name).has_value());
    EXPECT_FALSE(OceanPreset::built_in_text(name).has_value());
  }
}

TEST(OceanPreset, WrittenOutOceanEqualsTheBuiltIn) {
  // Settings come in a shuffled order with swell split over two lines, showing that neither
  // affects the result.
  const auto written = parsed_ocean(
      "scattering 0.003 0.006 0.008\nabsorption 0.38 0.07 0.03\nfetch 500\nturbidity 0\n"
      "swell from=250\nswell height=1.5 period=13\nchoppiness 0.9\nfoam 1\n");
  EXPECT_EQ(written, *OceanPreset::built_in("ocean"));
}

TEST(OceanPreset, AFailingBuiltInEndsTheRun) {
  // The silent hook covers only this expected failure; the value returned here is set again at the
  // end.
  const auto hook = tarnwick::set_panic_hook([](const tarnwick::PanicInfo&) {});
  try {
    OceanPreset::fail_built_in("coastal", "line 3: foam takes one number");
    // Reached only if the call returns instead of throwing.
    ADD_FAILURE() << "returned";
  } catch (const tarnwick::FatalError& error) {
    EXPECT_STREQ(error.what(), "built-in ocean coastal: line 3: foam takes one number");
  }
  tarnwick::set_panic_hook(hook);
}
