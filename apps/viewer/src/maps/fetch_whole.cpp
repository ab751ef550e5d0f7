#include "fetch_whole.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "fetch_checks.h"
#include "fetch_parts.h"
#include "fetch_reporters.h"

namespace tarnwick::viewer::maps::fetch {

namespace fs = std::filesystem;

Expected<std::uint64_t, std::string> download_whole(FetchTransport& transport, FetchReporter& reporter, const MapEntry& map,
                         const MapFiles& files, std::optional<PieceIndex>& index) {
  const std::string title = shown_title(map);
  reporter.say(fmt::format("  {}: {} MB to download", title, map.megabytes));
  reporter.progress(title, 0, std::uint64_t{map.megabytes} * 1'000'000u);
  auto opened = open_part(files.part);
  if (!opened) return unexpected(opened.error());
  FileDescriptor part = std::move(opened->fd);
  // A part of another version, or one that came by pieces, would join
  // two files into one: the download starts afresh.
  if (const std::string mark = part_mark(map.version, true); !opened->existed || !marked(files.part_mark, mark)) {
    if (::ftruncate(part.get(), 0) != 0) return unexpected(file_error(files.part, errno));
    if (auto written = write_whole_file(files.part_mark, mark); !written) return unexpected(written.error());
  }
  const std::uint64_t most = largest_listed_file(map.megabytes);
  const auto downloaded = transport.download(files.remote, files.part, part.get(), most);
  if (!downloaded && downloaded.error() != too_large_answer(most)) return unexpected(downloaded.error());
  struct stat st {};
  if (downloaded && ::fstat(part.get(), &st) != 0) return unexpected(file_error(files.part, errno));
  if (!downloaded || static_cast<std::uint64_t>(st.st_size) > most) {
    // Not the file the list describes: nothing of it is kept.
    ::unlink(files.part.c_str());
    drop_part_mark(files);
    return unexpected(fmt::format("the site's file is larger than {} bytes, more than its listed size of {} MB allows",
                                  most, map.megabytes));
  }
  if (auto ours = still_named(part.get(), files.part); !ours) return unexpected(ours.error());
  if (auto scene = check_scene(part.get(), files.part); !scene) {
    // The site's answer as it stands: carrying it on later would only add to it.
    ::unlink(files.part.c_str());
    drop_part_mark(files);
    return unexpected(scene.error());
  }
  part.reset();
  if (auto finished = finish_map(files.part, files.scene, files.version, map.version); !finished) {
    return unexpected(finished.error());
  }
  drop_part_mark(files);
  if (index) index->replace(files.scene, {});
  std::error_code ec;
  fs::remove(files.local_list, ec);
  const std::uintmax_t size = fs::file_size(files.scene, ec);
  return ec ? std::uint64_t{0} : static_cast<std::uint64_t>(size);
}

}  // namespace tarnwick::viewer::maps::fetch
