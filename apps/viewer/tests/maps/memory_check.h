#pragma once
// The map download's check over a site kept in memory: the fixture that
// runs it and reads what it asked.

#include "fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "fetch_checks.h"
#include "map_site.h"
#include "memory_site.h"
#include "tarnwick/base/excerpt.h"
#include "tarnwick/base/replace_file.h"
#include "maps.h"

namespace tarnwick::viewer::maps::fetch {

using namespace testing_support;

inline const std::string SITE = "https://maps.example";

class Check : public ::testing::Test {
 protected:
  bool run(const std::vector<std::string>& sites = {SITE}) {
    site.requests.clear();
    reporter.told.clear();
    return fetch_maps(site, sites, folder, reporter);
  }
  // The ranges asked of a map's file, as "A-B".
  std::vector<std::string> ranges(const std::string& name) const {
    std::vector<std::string> out;
    const std::string file = SITE + "/scenes/" + name + ".tarnwick ";
    for (const std::string& r : site.requests) {
      if (r.starts_with(file)) out.push_back(r.substr(file.size()));
    }
    return out;
  }
  TempDir dir;
  fs::path folder = dir / "deep" / "assets";
  MemorySite site;
  RecordingReporter reporter;
};

}  // namespace tarnwick::viewer::maps::fetch
