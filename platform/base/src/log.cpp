#include "tarnwick/base/log.h"

#include <cstdio>
#include <mutex>

namespace tarnwick::log {
namespace {
std::mutex g_write_mutex;

const char* level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}
}  // namespace

bool enabled(Level level, std::string_view) { return level <= Level::Info; }

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level, target)) return;
  std::string line = fmt::format("{:5} {}: {}\n", level_name(level), target, message);
  std::lock_guard lock(g_write_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tarnwick::log
