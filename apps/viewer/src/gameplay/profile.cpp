#include "profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <charconv>
#include <cstring>
#include <cstdio>
#include <system_error>
#include <tuple>
#include <utility>

#include "files.h"
#include "program.h"
#include "tarnwick/base/read_file.h"
#include "tarnwick/base/replace_file.h"
#include "tarnwick/text/lines.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/log.h"
#include "tarnwick/text/utf8.h"

namespace tarnwick::viewer::gameplay::profile {

namespace fs = std::filesystem;

namespace {

// A number word read at 64-bit precision: the same words as every other
// number of the game's texts.
std::optional<double> read_f64(std::string_view word) {
  if (!text::read_f32(word)) return std::nullopt;
  if (word.starts_with('+')) word.remove_prefix(1);
  double value = 0.0;
  const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
  if (result.ec == std::errc::result_out_of_range) return 0.0;  // below the smallest double
  if (result.ec != std::errc() || result.ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

std::string os_error(int code) { return std::error_code(code, std::generic_category()).message(); }

// Reads one of the shell's lines into `lines`; whether it was read as it
// stands (a number that does not read falls back, a line that does not fit
// is skipped).
bool read_shell_line(const std::vector<std::string_view>& words, ProfileLines& lines) {
  if (words.size() == 2) {
    if (words[0] == "money") {
      const auto money = text::read_unsigned(words[1]);
      lines.money = money.value_or(0);
      return money.has_value();
    }
    if (words[0] == "day") {
      const auto day = text::read_unsigned(words[1], UINT32_MAX);
      lines.day = day && *day >= 2 ? static_cast<std::uint32_t>(*day) : 1;
      return day.has_value();
    }
    if (words[0] == "map") {
      lines.map = std::string(words[1]);
      return true;
    }
  } else if (words.size() == 6 && words[0] == "at") {
    std::array<float, 4> values{};
    for (std::size_t i = 0; i < 4; ++i) {
      const auto n = text::read_f32(words[2 + i]);
      if (!n) return false;
      values[i] = *n;
    }
    lines.truck_left.insert_or_assign(std::string(words[1]), values);
    return true;
  } else if (words.size() == 3 && words[0] == "best") {
    const auto seconds = read_f64(words[2]);
    if (seconds) lines.best_laps.insert_or_assign(std::string(words[1]), *seconds);
    return seconds.has_value();
  }
  return false;
}

}  // namespace

ProfileLines read_profile_lines(std::string_view profile) {
  ProfileLines lines;
  for (const std::string_view line : text::split_lines(profile)) read_shell_line(text::split_words(line), lines);
  return lines;
}

std::optional<text::FileError> unread_profile_line(std::string_view profile) {
  const std::vector<std::string_view> lines = text::split_lines(profile);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto words = text::split_words(lines[i]);
    if (words.empty() || words[0].starts_with('#')) continue;
    ProfileLines scratch;
    const bool read = gold::Gold::is_profile_line(words[0]) ? gold::Gold::reads_profile_line(words)
                                                            : read_shell_line(words, scratch);
    if (!read) {
      return text::FileError{i + 1, fmt::format("`{}` is no line the game can read", excerpt(text::trim(lines[i])))};
    }
  }
  return std::nullopt;
}

std::string profile_text(const ProfileLines& lines, const gold::Gold& gold) {
  std::string out;
  auto to = std::back_inserter(out);
  // A number that would not read back is left out: its line would make the
  // next start keep the whole profile aside.
  for (const auto& [name, seconds] : lines.best_laps) {
    if (std::abs(seconds) <= std::numeric_limits<float>::max()) fmt::format_to(to, "best {} {:.3f}\n", name, seconds);
  }
  fmt::format_to(to, "day {}\nmoney {}\n", lines.day, lines.money);
  gold.profile_lines(out);
  fmt::format_to(std::back_inserter(out), "map {}\n", lines.map.value_or(""));
  for (const auto& [name, at] : lines.truck_left) {
    if (!std::all_of(at.begin(), at.end(), [](float v) { return std::isfinite(v); })) continue;
    fmt::format_to(std::back_inserter(out), "at {} {:.2f} {:.2f} {:.2f} {:.1f}\n", name, at[0], at[1], at[2], at[3]);
  }
  return out;
}

fs::path profile_path(const std::optional<fs::path>& trial_folder) {
  if (trial_folder) return *trial_folder / "profile.txt";
  return fs::path("save") / "profile.txt";
}

fs::path profile_lock_path(const fs::path& profile) {
  return (profile.parent_path().empty() ? fs::path(".") : profile.parent_path()) / PROFILE_LOCK;
}

namespace {

// The device and inode of the folder at `folder`; none when there is no
// folder there.
std::optional<std::pair<dev_t, ino_t>> folder_identity(const fs::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return std::pair(st.st_dev, st.st_ino);
}

}  // namespace

Expected<SaveFolder, LockFailure> lock_profile_folder(const fs::path& profile, const TakeLock& take) {
  const fs::path folder = profile_lock_path(profile).parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return unexpected(LockFailure{lock_refusal(ec.value()), ec.message(), ec.value(), folder});
  auto locked = lock_folder(folder, PROFILE_LOCK, take);
  if (!locked) return unexpected(std::move(locked.error()));
  SaveFolder held;
  held.profile_ = profile;
  held.take_ = take;
  held.lock_ = std::move(*locked);
  // The folder locked itself, where its lock is held; else the one at its
  // name just after its lock file was locked.
  struct stat st {};
  if (held.lock_.folder && ::fstat(held.lock_.folder.get(), &st) == 0) {
    held.device_ = st.st_dev;
    held.inode_ = st.st_ino;
  } else if (const auto identity = folder_identity(folder)) {
    std::tie(held.device_, held.inode_) = *identity;
  }
  return held;
}

std::string unguarded_saves(const fs::path& profile, const LockFailure& failure) {
  const fs::path lock = profile_lock_path(profile);
  return fmt::format("{} can't be locked ({}), so another copy of the game started from {} would not be stopped",
                     path_excerpt(lock), failure.text, path_excerpt(lock.parent_path()));
}

Expected<void, std::string> SaveFolder::ready_to_save() {
  if (lost_) return unexpected(*lost_);
  if (!held()) return {};
  const fs::path folder = profile_lock_path(profile_).parent_path();
  if (folder_identity(folder) == std::pair(device_, inode_)) return {};
  // Moved away or removed: the folder at its place is this copy's only once
  // it holds its lock, and one that another copy holds is never written in.
  auto taken = lock_profile_folder(profile_, take_);
  if (!taken) {
    const LockFailure& failure = taken.error();
    if (failure.refusal == LockRefusal::Busy) {
      lost_ = fmt::format("{} was moved or removed while the game ran, and another copy of the game plays from the "
                          "one there now",
                          path_excerpt(folder));
      return unexpected(*lost_);
    }
    if (failure.refusal == LockRefusal::Unlockable) {
      // As a start there: the saves go on, and nothing more is watched,
      // so this is said once. The folder moved is let go.
      log::warn(common::NATIVE_TARGET,
                "{} was moved or removed while the game ran: the game saves in the one there now, but {}",
                path_excerpt(folder), unguarded_saves(profile_, failure));
      *this = SaveFolder();
      return {};
    }
    return unexpected(fmt::format("{} can't be locked ({})", path_excerpt(failure.path), failure.text));
  }
  log::info(common::NATIVE_TARGET,
            "{} was moved or removed while the game ran: the game holds the one there now and saves in it",
            path_excerpt(folder));
  *this = std::move(*taken);
  return {};
}

bool readable_profile(std::string_view profile) {
  for (const std::string_view line : text::split_lines(profile)) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first != std::string_view::npos && line[first] == '#') continue;
    if (!text::valid_utf8(line)) return false;
  }
  return true;
}

ProfileFile read_profile_file(const fs::path& path) {
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
  auto bytes = read_file_string(path, common::files::LIST_LIMIT);
  if (!bytes) return ProfileFile{{}, std::move(bytes.error())};
  if (!readable_profile(*bytes)) return ProfileFile{{}, std::string(common::files::NOT_UTF8)};
  // A line read as nothing, or as a default, would be gone from the next
  // profile written: the file is kept whole instead.
  if (const auto unread = unread_profile_line(*bytes)) return ProfileFile{{}, unread->to_string()};
  return ProfileFile{std::move(*bytes), std::nullopt};
}

Expected<fs::path, std::string> keep_unreadable_profile(const fs::path& path) {
  for (std::uint32_t n = 1;; ++n) {
    fs::path kept = path;
    kept += n == 1 ? std::string(".unreadable") : fmt::format(".unreadable.{}", n);
    // Never over an older kept file, even one made between two tries.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, kept.c_str(), RENAME_NOREPLACE) == 0) return kept;
    if (errno != EEXIST || n == UINT32_MAX) return unexpected(os_error(errno));
  }
}

Expected<void, std::string> write_profile_file(const fs::path& path, std::string_view text) {
  const fs::path folder = path.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return unexpected(fmt::format("{}: {}", path_excerpt(folder), ec.message()));
  }
  // What a run that ended mid-write left: only this file's own temporaries.
  (void)remove_leftovers(folder.empty() ? fs::path(".") : folder, path.filename().native());
  // Synced: a crash never leaves an empty profile in place of the old one.
  auto written = replace_file(path, text, Durability::Synced);
  if (!written) return unexpected(std::move(written.error()));
  return {};
}

}  // namespace tarnwick::viewer::gameplay::profile
