/*
 * Classifies code points and maps their case, with a fast path for the commonest ones. props
 * answers from a 256-entry table below U+0100 and by binary search of kRanges above it, so the
 * ranges must stay sorted and must not overlap. The case functions handle ASCII by arithmetic and
 * pass the rest to the C library. The table and the locale are each built once, on first use. If
 * the locale can't be opened, non-ASCII code points map to themselves.
 */
#include "unicode.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <iterator>

namespace tarnwick::starlark::unicode {

namespace {

struct Range {
  uint32_t first, last;
  uint8_t props;
};

const Range kRanges[] = {
#include "unicode_props.inc"
};

const std::array<uint8_t, 256>& latin1() {
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (const Range& r : kRanges) {
      for (uint32_t c = r.first; c <= r.last && c < 256; ++c) t[c] = r.props;
    }
    return t;
  }();
  return table;
}

// The C library's case tables (its Unicode data, in a locale of its own so
// that the process's locale does not matter).
struct CaseTables {
  locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(nullptr));
  wctrans_t title = loc ? wctrans_l("totitle", loc) : wctrans_t(nullptr);
};

const CaseTables& tables() {
  static const CaseTables t;
  return t;
}

}  // namespace

uint8_t props(uint32_t cp) {
  if (cp < 256) return latin1()[cp];
  auto it = std::upper_bound(std::begin(kRanges), std::end(kRanges), cp,
                             [](uint32_t c, const Range& r) { return c < r.first; });
  // The search finds the first range that starts past cp, so only the range before it can hold cp.
  if (it == std::begin(kRanges)) return 0;
  --it;
  return cp <= it->last ? it->props : 0;
}

uint32_t to_upper(uint32_t cp) {
  if (cp < 128) return cp >= 'a' && cp <= 'z' ? cp - 32 : cp;
  const CaseTables& t = tables();
  return t.loc ? uint32_t(towupper_l(wint_t(cp), t.loc)) : cp;
}

uint32_t to_lower(uint32_t cp) {
  if (cp < 128) return cp >= 'A' && cp <= 'Z' ? cp + 32 : cp;
  const CaseTables& t = tables();
  return t.loc ? uint32_t(towlower_l(wint_t(cp), t.loc)) : cp;
}

uint32_t to_title(uint32_t cp) {
  if (cp < 128) return to_upper(cp);
  const CaseTables& t = tables();
  return t.loc && t.title ? uint32_t(towctrans_l(wint_t(cp), t.title, t.loc)) : to_upper(cp);
}

}  // namespace tarnwick::starlark::unicode
