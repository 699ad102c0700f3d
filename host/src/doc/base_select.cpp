/*
 * Keeps a set of non-negative indices twice: sorted without duplicates for lookup, and as ranges
 * of consecutive indices for GetRange. Changes work on indices_ and then call SyncRanges, which
 * rebuilds the ranges from scratch. FromString parses text such as "3-5,4 9" and replaces the
 * selection on success.
 */
#include "host/base_select.h"

#include <algorithm>
#include <iterator>
#include <string>

void BaseSelect::SyncRanges() {
  ranges_.clear();
  for (LONG i : indices_) {
    // Relies on sorted indices: 1, 2, 3, 7 gives (1, 3) and (7, 7). The wider type keeps + 1 from
    // overflowing.
    if (!ranges_.empty() && static_cast<long long>(ranges_.back().second) + 1 == i) ranges_.back().second = i;
    else ranges_.emplace_back(i, i);
  }
}

Bool BaseSelect::GetRange(LONG seg, LONG* a, LONG* b) const {
  if (seg < 0 || seg >= LONG(ranges_.size()) || !a || !b) return FALSE;
  *a = ranges_[size_t(seg)].first;
  *b = ranges_[size_t(seg)].second;
  return TRUE;
}

Bool BaseSelect::Select(LONG index) {
  if (index < 0) return FALSE;
  auto it = std::lower_bound(indices_.begin(), indices_.end(), index);
  // Insertion at the lower bound keeps the order; an index already present changes nothing and
  // still returns TRUE.
  if (it == indices_.end() || *it != index) {
    indices_.insert(it, index);
    SyncRanges();
  }
  return TRUE;
}

Bool BaseSelect::Deselect(LONG index) {
  auto it = std::lower_bound(indices_.begin(), indices_.end(), index);
  if (it != indices_.end() && *it == index) {
    indices_.erase(it);
    SyncRanges();
  }
  return TRUE;
}

Bool BaseSelect::SelectAll(LONG min, LONG max) {
  // The span is limited before anything is built, in a wider type since max - min can overflow
  // LONG.
  if (max < min || static_cast<long long>(max) - static_cast<long long>(min) >= BASESELECT_MAX_INDEX) return FALSE;
  std::vector<LONG> run;  // negative indices are never selected
  // A call with -5 and 2 selects 0, 1 and 2. The wide counter lets the loop end even when max is
  // the largest LONG.
  for (long long i = std::max<LONG>(min, 0); i <= max; ++i) run.push_back(LONG(i));
  std::vector<LONG> merged;
  merged.reserve(indices_.size() + run.size());
  std::set_union(indices_.begin(), indices_.end(), run.begin(), run.end(), std::back_inserter(merged));
  indices_ = std::move(merged);
  SyncRanges();
  return TRUE;
}

Bool BaseSelect::IsSelected(LONG index) const { return std::binary_search(indices_.begin(), indices_.end(), index); }

Bool BaseSelect::Merge(const BaseSelect* other) {
  if (!other) return FALSE;
  std::vector<LONG> merged;
  merged.reserve(indices_.size() + other->indices_.size());
  std::set_union(indices_.begin(), indices_.end(), other->indices_.begin(), other->indices_.end(),
                 std::back_inserter(merged));
  indices_ = std::move(merged);
  SyncRanges();
  return TRUE;
}

// Picks collect in a local list, so text that fails leaves the selection as it was; blank text
// succeeds and clears it.
Bool BaseSelect::FromString(const String& text, String* why) {
  const std::string& s = text.Std();
  std::vector<LONG> picked;
  // The message in pieces: GCC 12 at -O3 warns of bounds on "text" + std::string chains that never
  // overrun (its bug 105651).
  auto fail = [&](const auto&... pieces) {
    std::string what;
    (what.append(pieces), ...);
    if (why) *why = String(what.c_str());
    return FALSE;
  };
  auto number = [&](std::size_t& i, LONG& out) {
    std::size_t start = i;
    long long v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checked after each digit, so a long run of digits cannot overflow v.
      if (v > BASESELECT_MAX_INDEX) return false;
      ++i;
    }
    out = LONG(v);
    return i > start;
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == ',') {
      ++i;
      continue;
    }
    LONG lo = 0, hi = 0;
    const std::size_t at = i;
    if (!number(i, lo)) return fail("selection: no index from 0 to ", std::to_string(BASESELECT_MAX_INDEX),
                                    " at character ", std::to_string(at + 1));
    hi = lo;
    if (i < s.size() && s[i] == '-') {
      ++i;
      if (!number(i, hi) || hi < lo)
        return fail("selection: bad range end at character ", std::to_string(i + 1));
    }
    if (i < s.size() && s[i] != ' ' && s[i] != ',')
      return fail("selection: unexpected character at ", std::to_string(i + 1));
    // Counted before the range is expanded and duplicates are dropped, which bounds the memory a
    // short text can claim.
    if (picked.size() + std::size_t(hi - lo) + 1 > std::size_t(BASESELECT_MAX_INDEX))
      return fail("selection: more than ", std::to_string(BASESELECT_MAX_INDEX), " indices");
    for (LONG k = lo; k <= hi; ++k) picked.push_back(k);
  }
  // The text "3-5,4 9" arrives as 3, 4, 5, 4, 9 and becomes 3, 4, 5, 9, as the binary searches
  // need.
  std::sort(picked.begin(), picked.end());
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  indices_ = std::move(picked);
  SyncRanges();
  return TRUE;
}
