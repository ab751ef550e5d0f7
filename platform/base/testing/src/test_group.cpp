#include "tarnwick/base/test_group.h"

#include <fmt/format.h>

namespace tarnwick {

std::string test_group_fault(const char* group, TestNeed need, std::string_view suite, std::string_view name) {
  if (group == nullptr) return "";
  const std::string_view value(group);
  const std::size_t first = value.find(':');
  const std::size_t second = first == std::string_view::npos ? first : value.find(':', first + 1);
  if (second == std::string_view::npos) {
    return fmt::format("{} holds `{}`, not KIND:PROGRAM:FILE", TEST_GROUP_VARIABLE, value);
  }
  const std::string_view kind = value.substr(0, first);
  const std::string_view program = value.substr(first + 1, second - first - 1);
  const std::string_view file = value.substr(second + 1);
  const bool window = need == TestNeed::Window;
  if (kind == "window" || (kind == "group" && !window)) return "";
  const std::string filter = fmt::format("{}.*", suite);
  const std::string does = window ? "opens a window" : "starts the program";
  if (kind == "group") {
    return fmt::format(
        "{}.{} {}, but ctest runs it in a group of {} not labelled window: in {}, add \"{}\" to the filter of a "
        "GROUPS entry of {} labelled window that comes before its present one (a test takes the first group "
        "that names it), or add one such as \"{}|3|window\", then configure again",
        suite, name, does, program, file, filter, program, filter);
  }
  if (kind != "none") return fmt::format("{} holds an unknown kind of group, `{}`", TEST_GROUP_VARIABLE, kind);
  return fmt::format(
      "{}.{} {}, but ctest runs it in none of the GROUPS of {}, so it has no cores of its own{}: in {}, add "
      "\"{}\" to the filter of one of {}'s GROUPS{}, or add one such as \"{}|3|{}\", then configure again",
      suite, name, does, program, window ? " and no label window" : "", file, filter, program,
      window ? " labelled window" : "", filter, window ? "window" : "");
}

}  // namespace tarnwick
