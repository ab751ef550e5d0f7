/*
 * Writes values as compact JSON text and joins finished texts into arrays and objects. A float
 * goes through shortest_digits, which splits it into sign, digits and power of ten, then through
 * lay_out, which picks positional or exponent form; the two number overloads differ in precision
 * and in the limits they pass. Object keys and plain strings are quoted by string. The elements
 * given to array and the member values of an Object are appended as they come, so they must
 * already be valid JSON.
 */
#include "page_json.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "tarnwick/text/json.h"

namespace tarnwick::viewer::menus::page_json {

namespace {

// The shortest round-trip digits of a finite value and the power of ten of
// the first digit, from the scientific form that to_chars gives.
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

template <class F>
Digits shortest_digits(F value) {
  char buffer[64];
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view sci(buffer, static_cast<std::size_t>(written.ptr - buffer));
  Digits out;
  std::size_t i = 0;
  if (sci[0] == '-') {
    out.negative = true;
    i = 1;
  }
  for (; i < sci.size() && sci[i] != 'e'; ++i) {
    if (sci[i] != '.') out.digits.push_back(sci[i]);
  }
  // After 'e' comes a sign and at least two digits.
  const char* from = sci.data() + i + 1;
  // from_chars takes a minus sign but no plus, so the plus of `e+03` is stepped over; left in
  // place, the parse would fail and the exponent would stay 0.
  if (*from == '+') ++from;
  std::from_chars(from, sci.data() + sci.size(), out.exponent);
  return out;
}

// Lays the digits out positionally while the decimal point falls within
// (lowest, highest] places of the digits' start, else with an exponent.
std::string lay_out(const Digits& d, int lowest, int highest) {
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  const int point = d.exponent + 1;  // 10^(point-1) <= |value| < 10^point
  // All digits stand before the point, so zeros fill the gap: 2400 has digits 24 and point 4,
  // giving 24, 00 and .0. Zero has the digit 0 and point 1, giving 0.0.
  if (length <= point && point <= highest) {
    out += d.digits;
    out.append(static_cast<std::size_t>(point - length), '0');
    out += ".0";
  } else if (0 < point && point <= highest) {
    out.append(d.digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(point));
  } else if (lowest < point && point <= 0) {
    // 0.0012 has digits 12 and point -2, so two zeros go between the decimal point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += d.digits;
  } else {
    out.push_back(d.digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(d.digits, 1);
    }
    out.push_back('e');
    out += std::to_string(point - 1);
  }
  return out;
}

}  // namespace

std::string number(float value) {
  if (!std::isfinite(value)) return "null";
  return lay_out(shortest_digits(value), -6, 13);
}

std::string number(double value) {
  if (!std::isfinite(value)) return "null";
  return lay_out(shortest_digits(value), -5, 16);
}

std::string whole(std::uint64_t value) { return std::to_string(value); }

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string string(std::string_view text) { return text::json_string(text); }

std::string array(std::span<const std::string> values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += values[i];
  }
  out.push_back(']');
  return out;
}

std::string string_array(std::span<const std::string_view> texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += string(texts[i]);
  }
  out.push_back(']');
  return out;
}

Object& Object::set(std::string_view key, std::string value) {
  members_.insert_or_assign(std::string(key), std::move(value));
  return *this;
}

std::string Object::text() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members_) {
    if (!first) out.push_back(',');
    first = false;
    out += string(key);
    out.push_back(':');
    out += value;
  }
  out.push_back('}');
  return out;
}

}  // namespace tarnwick::viewer::menus::page_json
