#include "fetch_whole.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "fetch_checks.h"
#include "fetch_curl_run.h"
#include "fetch_parts.h"
#include "fetch_reporters.h"
#include "fetch_stop.h"
#include "files.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/read_file.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

namespace {

// Where a part of this version carries on: after the bytes it holds, a
// whole file's and no larger than the file may be, while the site's file
// is the one its validator names.
std::optional<Resume> resume_of(const MapEntry& map, const MapFiles& files, std::uint64_t most) {
  struct stat st {};
  if (::lstat(files.part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size == 0 || size > most) return std::nullopt;
  auto validator = whole_part_validator(files.part_mark, map.version);
  if (!validator) return std::nullopt;
  return Resume{size, std::move(*validator)};
}

// The part, made when the answer's first byte comes, for the answer's
// bytes from where they begin: a whole file's answer empties it first, and
// only then marks it with its validator, so that no mark ever names bytes
// of another file.
Expected<FileDescriptor, std::string> part_for(const MapEntry& map, const MapFiles& files, const Answer& answer) {
  auto opened = open_part(files.part);
  if (!opened) return unexpected(opened.error());
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0) return unexpected(file_error(files.part, errno));
  if (static_cast<std::uint64_t>(st.st_size) < answer.from) {
    return unexpected(fmt::format("{}: shortened while the download ran", path_excerpt(files.part)));
  }
  if (::ftruncate(opened->fd.get(), static_cast<off_t>(answer.from)) != 0) {
    return unexpected(file_error(files.part, errno));
  }
  if (answer.from == 0) {
    if (auto written = write_whole_file(files.part_mark, whole_part_mark(map.version, answer.validator)); !written) {
      return unexpected(written.error());
    }
  }
  return std::move(opened->fd);
}

// Nothing of a file that is not the map is kept.
void drop_part(const MapFiles& files) {
  ::unlink(files.part.c_str());
  drop_part_mark(files);
}

// Why a map whose part the site would not carry on failed when its whole
// file was asked for then, and what of it is kept: the next start carries
// on a part that came from the site's answer.
std::string set_aside_failed(const MapEntry& map, const MapFiles& files, const std::string& refusal,
                             const std::string& failure, bool answered, std::uint64_t came, std::uint64_t most) {
  struct stat st {};
  const std::string kept =
      ::lstat(files.part.c_str(), &st) != 0 ? std::string("nothing of it is kept")
      : !answered ? fmt::format("{} is kept as it was", path_excerpt(files.part))
                  : fmt::format("{} now holds the first {} of the site's file{}", path_excerpt(files.part),
                                size_text(came), resume_of(map, files, most) ? ", which the next start carries on" : "");
  return fmt::format("{}, as the whole file was asked for when the site would not carry on the part downloaded "
                     "before ({}); {}",
                     failure, refusal, kept);
}

// Drops the part a download that failed left, when nothing lets the next
// start carry it on; gives whether it held bytes.
bool drop_unusable_part(const MapEntry& map, const MapFiles& files, std::uint64_t most) {
  struct stat st {};
  if (::lstat(files.part.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return false;
  if (resume_of(map, files, most)) return false;
  drop_part(files);
  return st.st_size > 0;
}

// What the next start does with the part a broken transfer left, when it
// carries it on.
std::optional<std::string> carried_on_next(const MapEntry& map, const MapFiles& files, std::uint64_t most) {
  const std::optional<Resume> next = resume_of(map, files, most);
  if (!next) return std::nullopt;
  return fmt::format("{} keeps the first {} of the file, and the next start carries it on", path_excerpt(files.part),
                     size_text(next->from));
}

// The part once the site's answer has all come into it.
struct CamePart {
  FileDescriptor part;
  struct stat st {};        // the part's, as it came
  bool carried_on = false;  // the answer carried an earlier part on
};

// Downloads the site's file into the part, carried on from `resume` when
// the site's answer proves it the same file; adds the bytes that came to
// `came_over`, whatever became of them, sets `answered` once an answer
// begins to come into the part, and `sent_more` when the site sent the
// whole of the very file the part was begun from.
Expected<CamePart, std::string> fetch_part(FetchTransport& transport, const MapEntry& map, const MapFiles& files,
                                           const std::optional<Resume>& resume, std::uint64_t most,
                                           MapProgress& progress, std::uint64_t& came_over, bool& answered,
                                           bool& sent_more) {
  CamePart came;  // no part until the answer's first byte
  std::uint64_t at = 0;
  const auto begin = [&](const Answer& answer) -> std::optional<std::string> {
    answered = true;
    // The same file from its start: the site ignored the range, not a new file.
    if (resume && answer.from == 0 && !answer.validator.empty() && answer.validator == resume->validator) {
      sent_more = true;
    }
    auto made = part_for(map, files, answer);
    if (!made) return made.error();
    came.part = std::move(*made);
    came.carried_on = answer.from > 0;
    at = answer.from;
    return std::nullopt;
  };
  const auto receive = [&](std::span<const std::uint8_t> bytes) -> Expected<Flow, std::string> {
    came_over += bytes.size();
    if (auto written = write_at(came.part.get(), files.part, bytes, at); !written) return unexpected(written.error());
    at += bytes.size();
    progress.follow(at);
    return Flow::More;
  };
  const auto downloaded = transport.download(files.remote, resume, most, begin, receive);
  // Where it stopped, whatever became of it.
  if (came.part) progress.end(at);
  if (!downloaded && downloaded.error() != too_large_answer(most)) return unexpected(downloaded.error());
  if (came.part && ::fstat(came.part.get(), &came.st) != 0) return unexpected(file_error(files.part, errno));
  if (!downloaded || static_cast<std::uint64_t>(came.st.st_size) > most) {
    if (came.part) drop_part(files);
    return unexpected(fmt::format("the site's file is larger than {} bytes, more than its listed size of {} MB allows",
                                  most, map.megabytes));
  }
  if (!came.part) return unexpected(std::string("the site's answer was no file"));
  if (auto ours = still_named(came.part.get(), files.part); !ours) return unexpected(ours.error());
  return came;
}

// The mark of a whole file that came and opened as a scene, put in place
// next: the file itself, by its number in the folder's file system, its
// size and its time, which moving it within the folder keeps, and the
// digest of its bytes as they were checked, which no change of them keeps
// (one with its time put back, or within a file system's second). A run
// that ends before the map is recorded leaves it, to know the file again
// at the part's name or the scene's. An older program's mark, without the
// digest, knows no file: that file comes afresh.
std::string checked_file(std::string_view version, const struct stat& st) {
  return part_mark(version, true) +
         fmt::format("checked {} {} {}.{:09}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}
std::string checked_mark(std::string_view version, const struct stat& st, const Digest& digest) {
  return fmt::format("{} {}\n", checked_file(version, st), hex_of(digest));
}

// Puts the checked whole file in place, or finds it there already, and
// records it as the map.
Expected<void, std::string> record_whole(const MapEntry& map, const MapFiles& files,
                                         std::optional<PieceIndex>& index, bool in_place) {
  // As finish_map, the map counts as not done from the first step to the
  // last; and a list of pieces never stands beside a file it does not
  // describe, nor is lost beside the version it does: it goes once the
  // version file has. The mark that knows the file again stays until the
  // map is recorded.
  if (auto removed = remove_version(files.version); !removed) return removed;
  std::error_code ec;
  fs::remove(files.local_list, ec);
  step_taken("old list removed");
  if (index) index->replace(files.scene, {});
  if (!in_place) {
    if (auto moved = move_in_place(files.part, files.scene); !moved) return unexpected(moved.error());
  }
  if (auto recorded = record_version(files.version, map.version); !recorded) return unexpected(recorded.error());
  drop_part_mark(files);
  return {};
}

}  // namespace

Expected<bool, std::string> finish_checked_whole(FetchReporter& reporter, const MapEntry& map,
                                                 const MapFiles& files, std::optional<PieceIndex>& index) {
  auto mark = common::files::read_text(files.part_mark, common::files::DESCRIPTION_LIMIT);
  if (!mark || !mark->starts_with(part_mark(map.version, true) + "checked ")) return false;
  // Where a run that ended while putting it in place left it: not yet
  // moved, or moved and not yet recorded.
  struct stat st {};
  const bool at_part = ::lstat(files.part.c_str(), &st) == 0;
  if (!at_part && (errno != ENOENT || ::lstat(files.scene.c_str(), &st) != 0)) return false;
  const fs::path& path = at_part ? files.part : files.scene;
  if (!S_ISREG(st.st_mode) || !mark->starts_with(checked_file(map.version, st) + " ")) return false;
  auto file = open_regular_file(path, Links::Refused);
  if (!file || ::fstat(file->fd(), &st) != 0) return false;
  // Its bytes are the very ones that passed the check: it need not be checked again.
  const std::optional<Digest> digest = sha256_of_file(file->fd());
  if (!digest || checked_mark(map.version, st, *digest) != *mark) return false;
  if (auto recorded = record_whole(map, files, index, !at_part); !recorded) return unexpected(recorded.error());
  reporter.say(fmt::format("  {}: already here, downloaded whole and checked by an earlier run", shown_title(map)));
  return true;
}

Expected<std::uint64_t, std::string> download_whole(FetchTransport& transport, FetchReporter& reporter,
                                                    const MapEntry& map, const MapFiles& files,
                                                    std::optional<PieceIndex>& index, MapNotes& notes) {
  const std::string title = shown_title(map);
  reporter.say(fmt::format("  {}: {} MB to download", title, map.megabytes));
  const std::uint64_t most = largest_listed_file(map.megabytes);
  // A part of another version, of another file, or one that came by
  // pieces would join two files into one: the download starts afresh.
  std::optional<Resume> resume = resume_of(map, files, most);
  // The listed size is the whole file's: what a part carried on holds is said beside it.
  if (resume) reporter.say(fmt::format("  {}: {} already here", title, size_text(resume->from)));
  // From what a part carried on holds already.
  MapProgress progress(reporter, title, std::uint64_t{map.megabytes} * 1'000'000u);
  progress.tell(resume ? resume->from : 0);
  std::uint64_t came_over = 0;  // what is downloaded is what came this run, not what an earlier one left
  std::optional<std::string> refusal;  // the site's word, when it would not carry the part on
  while (true) {
    const std::uint64_t came_before = came_over;
    bool answered = false;
    auto came = fetch_part(transport, map, files, resume, most, progress, came_over, answered, notes.sent_more);
    if (!came && resume && refused_range(came.error())) {
      // Refused for good, as a site does whose file became shorter than the
      // part: the part is set aside, left as it is until the whole file's
      // first byte empties it, and the whole file comes once more.
      refusal = std::move(came.error());
      resume.reset();
      continue;
    }
    // A part begun from an answer that named its file by nothing that
    // proves it the same later can never be carried on: it is not left.
    const bool dropped = !came && answered && drop_unusable_part(map, files, most);
    if (!came && refusal && !stop_asked()) {
      return unexpected(set_aside_failed(map, files, *refusal, naming_address(came.error(), files.remote), answered,
                                         came_over - came_before, most));
    }
    if (!came) {
      // A transfer that broke, once the answer came, for a passing reason or by a stop.
      if (answered || passing_failure(came.error()) || stop_asked()) {
        notes.next_start = carried_on_next(map, files, most);
      }
      if (dropped) {
        notes.not_kept = "nothing of it is kept, as the site gave no ETag or Last-Modified that would prove it the "
                         "same file at the next start";
      }
      return unexpected(naming_address(came.error(), files.remote));
    }
    // Not held beside the check: a later map by pieces reads it from the folder again.
    index.reset();
    // Taken before the check reads them: should they change meanwhile, the mark knows them no more.
    errno = 0;
    const std::optional<Digest> digest = sha256_of_file(came->part.get());
    if (!digest) {
      const int error = errno != 0 ? errno : EIO;
      drop_unusable_part(map, files, most);
      return unexpected(file_error(files.part, error));
    }
    if (auto scene = check_scene(came->part.get(), files.part); !scene) {
      // The site's answer as it stands: carrying it on later would only add to it.
      drop_part(files);
      // Carried on, what is wrong may be the part's own bytes: the whole file comes once more.
      if (came->carried_on) {
        resume.reset();
        continue;
      }
      return unexpected(scene.error());
    }
    // Known again, should the run end before the map is recorded; else
    // what nothing can carry on is not left.
    if (auto marked = write_whole_file(files.part_mark, checked_mark(map.version, came->st, *digest)); !marked) {
      drop_unusable_part(map, files, most);
      return unexpected(marked.error());
    }
    came->part.reset();
    if (auto recorded = record_whole(map, files, index, false); !recorded) return unexpected(recorded.error());
    return came_over;
  }
}

}  // namespace tarnwick::viewer::maps::fetch
