// The window's naming of keys and buttons, its settings from the options,
// and the surface format it is configured with.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <SDL_mouse.h>
#include <SDL_scancode.h>

#include <set>
#include <string>

#include "window.h"

namespace tarnwick::viewer::devices {
namespace {

// A KeyCode is an index into key_table, so each row is looked up by scancode and by name and must
// lead back to its own index. That can hold only while no two rows share a scancode or a name,
// which the two sets check separately to give a clearer failure.
TEST(KeyTable, EveryKeyReadsBackBothWays) {
  const auto table = key_table();
  ASSERT_FALSE(table.empty());
  std::set<int> scancodes;
  std::set<std::string_view> names;
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].name);
    const KeyCode key = static_cast<KeyCode>(i);
    EXPECT_EQ(key_of_scancode(table[i].scancode), key);
    EXPECT_EQ(key_of_name(table[i].name), key);
    EXPECT_EQ(table_name(key), table[i].name);
    EXPECT_TRUE(scancodes.insert(table[i].scancode).second) << "a scancode named twice";
    EXPECT_TRUE(names.insert(table[i].name).second) << "a name given twice";
  }
}

// key_name gives the name that bindings use, table_name the row's own. They differ for the
// browser's back key: it is bound as Escape but keeps a row called BrowserBack, so names in the
// table stay unique.
TEST(KeyTable, NamesTheKeysAsTheBindingsDo) {
  const std::vector<std::pair<int, std::string_view>> cases = {
      {SDL_SCANCODE_W, "KeyW"},         {SDL_SCANCODE_LSHIFT, "ShiftLeft"}, {SDL_SCANCODE_SPACE, "Space"},
      {SDL_SCANCODE_UP, "ArrowUp"},     {SDL_SCANCODE_RETURN, "Enter"},     {SDL_SCANCODE_7, "Digit7"},
      {SDL_SCANCODE_KP_7, "Numpad7"},   {SDL_SCANCODE_GRAVE, "Backquote"},  {SDL_SCANCODE_ESCAPE, "Escape"},
      // The back key of a browser keyboard acts as Escape.
      {SDL_SCANCODE_AC_BACK, "Escape"},
  };
  for (const auto& [scancode, name] : cases) {
    const auto key = key_of_scancode(scancode);
    ASSERT_TRUE(key.has_value()) << name;
    EXPECT_EQ(key_name(*key), name);
  }
  EXPECT_EQ(table_name(*key_of_scancode(SDL_SCANCODE_AC_BACK)), "BrowserBack");
  EXPECT_EQ(key_of_scancode(SDL_SCANCODE_UNKNOWN), std::nullopt);
  EXPECT_EQ(key_of_scancode(-1), std::nullopt);
  // SDL_NUM_SCANCODES is one past the last valid scancode, so this and -1 test both ends of the
  // range.
  EXPECT_EQ(key_of_scancode(SDL_NUM_SCANCODES), std::nullopt);
  // Names follow the key's place, as in "KeyW"; the bare letter isn't accepted.
  EXPECT_EQ(key_of_name("W"), std::nullopt);
}

TEST(MouseButtons, OnlyLeftRightAndMiddleHaveNames) {
  EXPECT_EQ(button_name(button_of_sdl(SDL_BUTTON_LEFT)), "left");
  EXPECT_EQ(button_name(button_of_sdl(SDL_BUTTON_RIGHT)), "right");
  EXPECT_EQ(button_name(button_of_sdl(SDL_BUTTON_MIDDLE)), "middle");
  // An extra button still converts from SDL's number, but it has no name to bind.
  EXPECT_EQ(button_name(button_of_sdl(SDL_BUTTON_X1)), std::nullopt);
}

TEST(WindowSettings, FollowTheSizeAndTheTrial) {
  options::ViewerOptions options;
  options.width = 800;
  options.height = 600;
  WindowSettings settings = window_settings(options);
  EXPECT_EQ(settings.title, "Tarnwick");
  EXPECT_EQ(settings.width, 800u);
  EXPECT_EQ(settings.height, 600u);
  EXPECT_FALSE(settings.trial);
  options.trial = "trials/one";
  // A trial path in the options becomes a plain flag in the settings.
  EXPECT_TRUE(window_settings(options).trial);
}

// The first five rows change only in losing sRGB: channel order and block compression stay as they
// were. The last three have no sRGB to lose and must come back unchanged, so the function can be
// given any of these formats without a check beforehand.
TEST(SurfaceFormat, SrgbFormatsLoseTheirSrgb) {
  const std::vector<std::pair<WGPUTextureFormat, WGPUTextureFormat>> cases = {
      {WGPUTextureFormat_BGRA8UnormSrgb, WGPUTextureFormat_BGRA8Unorm},
      {WGPUTextureFormat_RGBA8UnormSrgb, WGPUTextureFormat_RGBA8Unorm},
      {WGPUTextureFormat_BC7RGBAUnormSrgb, WGPUTextureFormat_BC7RGBAUnorm},
      {WGPUTextureFormat_ETC2RGBA8UnormSrgb, WGPUTextureFormat_ETC2RGBA8Unorm},
      {WGPUTextureFormat_ASTC12x12UnormSrgb, WGPUTextureFormat_ASTC12x12Unorm},
      {WGPUTextureFormat_BGRA8Unorm, WGPUTextureFormat_BGRA8Unorm},
      {WGPUTextureFormat_RGB10A2Unorm, WGPUTextureFormat_RGB10A2Unorm},
      {WGPUTextureFormat_RGBA16Float, WGPUTextureFormat_RGBA16Float},
  };
  for (const auto& [given, expected] : cases) EXPECT_EQ(non_srgb_twin(given), expected) << given;
}

}  // namespace
}  // namespace tarnwick::viewer::devices
