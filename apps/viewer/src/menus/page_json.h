#pragma once
// The JSON text of the documents sent to the menu page: compact, the keys of
// every object in ascending byte order, whole numbers in decimal, floats in
// their shortest round-trip text with a decimal point (an exponent only for
// very large and very small values), and null for floats that are not
// finite. Values are written to text as they are made; an object keeps its
// members' texts until it is written, so the order of adding does not count.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace tarnwick::viewer::menus::page_json {

// An f32 as the shortest text that reads back as the same f32: "0.12",
// "1.0", "2400.0", "1e-7", "3.4e38", "-0.0"; "null" when not finite.
// Positional from 1e-6 up to below 1e13.
std::string number(float value);
// An f64 the same way at 64-bit precision; positional from 1e-5 up to below
// 1e16.
std::string number(double value);
// "null" for none.
template <class T>
std::string number_or_null(const T* value) {
  return value ? number(*value) : std::string("null");
}

std::string whole(std::uint64_t value);
std::string boolean(bool value);
inline std::string null() { return "null"; }
// A string literal: quotes, backslashes and control characters escaped;
// bytes that are not UTF-8 become U+FFFD, so the text is always valid JSON.
std::string string(std::string_view text);
// An array of already written values.
std::string array(std::span<const std::string> values);
// An array of strings.
std::string string_array(std::span<const std::string_view> texts);

// An object under construction. Setting a key again replaces its value.
class Object {
 public:
  Object& set(std::string_view key, std::string value);
  bool empty() const { return members_.empty(); }
  // The object's text, its keys in ascending byte order.
  std::string text() const;

 private:
  // std::string orders by unsigned bytes, which is the order the page reads.
  std::map<std::string, std::string, std::less<>> members_;
};

}  // namespace tarnwick::viewer::menus::page_json
