#include "tarnwick/asset/paged.h"

#include <algorithm>
#include <iterator>
#include <map>

#include "tarnwick/base/fatal.h"

namespace tarnwick::asset::paged {

std::span<const std::uint8_t> page_bytes(const SceneIndex& index, std::uint32_t n) {
  if (n >= index.inline_page_count || n >= index.pages.size())
    fatal("inline page {} asked for, but the scene has {} inline pages", n, index.inline_page_count);
  std::uint64_t start = 0;
  for (std::uint32_t p = 0; p < n; ++p) start += index.pages[p].decoded_size();
  const std::uint64_t size = index.pages[n].decoded_size();
  if (start + size > index.inline_page_data.size()) fatal("inline page {} lies outside the inline page data", n);
  return std::span<const std::uint8_t>(index.inline_page_data)
      .subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(size));
}

std::span<const std::uint8_t> page_bytes(const SceneFile& scene, std::uint32_t n) {
  const std::uint32_t inline_count = scene.index.inline_page_count;
  if (n < inline_count) return page_bytes(scene.index, n);
  const std::size_t k = n - inline_count;
  if (k >= scene.pages.size()) fatal("page {} is beyond the scene's {} stored pages", n, scene.pages.size());
  return scene.pages[k];
}

std::uint32_t max_page_clusters(const SceneIndex& index) {
  std::uint64_t best = 0;
  for (const PageEntry& e : index.pages) {
    if (std::uint64_t{e.first_part} + e.part_count > index.parts.size())
      fatal("a page's parts lie outside the part table");
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < e.part_count; ++i) sum += index.parts[e.first_part + i].cluster_count;
    best = std::max(best, sum);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(best, UINT32_MAX));
}

namespace {

// Cluster number to page, painted part by part (a later part wins), page 0
// where no part paints. Kept as runs, since a split file's cluster count
// is only a number from the file.
class ClusterPages {
 public:
  ClusterPages() { runs_[0] = 0; }
  void paint(std::uint64_t first, std::uint64_t end, std::uint32_t page) {
    if (first >= end) return;
    const std::uint32_t after = at(end);
    runs_.erase(runs_.lower_bound(first), runs_.upper_bound(end));
    runs_[first] = page;
    runs_[end] = after;
  }
  std::uint32_t at(std::uint64_t cluster) const { return std::prev(runs_.upper_bound(cluster))->second; }

 private:
  std::map<std::uint64_t, std::uint32_t> runs_;
};

}  // namespace

std::vector<std::vector<std::uint32_t>> page_dependencies(const SceneIndex& index) {
  const std::uint64_t c = index.cluster_count();
  ClusterPages page_of;
  for (const PagePart& p : index.parts) {
    if (std::uint64_t{p.first_cluster} + p.cluster_count > c) fatal("a part's clusters lie outside the cluster table");
    page_of.paint(p.first_cluster, std::uint64_t{p.first_cluster} + p.cluster_count, p.page);
  }
  std::vector<std::vector<std::uint32_t>> deps(index.pages.size());
  for (const PagePart& p : index.parts) {
    if (p.page >= deps.size()) fatal("a part names page {} of {}", p.page, deps.size());
    if (std::uint64_t{p.first_dependency} + p.dependency_count > index.dependencies.size())
      fatal("a part's dependencies lie outside the dependency list");
    for (std::uint32_t i = 0; i < p.dependency_count; ++i) {
      const std::uint32_t d = index.dependencies[p.first_dependency + i];
      if (d >= c) fatal("a dependency names cluster {} of {}", d, c);
      deps[p.page].push_back(page_of.at(d));
    }
  }
  for (std::size_t page = 0; page < deps.size(); ++page) {
    auto& list = deps[page];
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    list.erase(std::remove(list.begin(), list.end(), static_cast<std::uint32_t>(page)), list.end());
  }
  return deps;
}

}  // namespace tarnwick::asset::paged
