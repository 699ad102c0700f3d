/*
 * Builds a damaged copy of one corpus entry that depends on nothing but the corpus, the seed and
 * the index. Mutant seeds a local Rng, picks an entry and passes the copy with that same Rng
 * through Edit, which draws a position, a length and an edit kind. Since each result follows from
 * the sequence of draws, adding, dropping or reordering a draw, table entry or case changes which
 * mutant an index names.
 */
#include "hostkit/mutation.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

namespace hostkit {

namespace {

// splitmix64: the same numbers with every standard library, unlike the <random> distributions.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  // 0 .. n-1; 0 for n == 0.
  std::size_t Below(std::size_t n) { return n ? std::size_t(Next() % n) : 0; }

 private:
  std::uint64_t state_;
};

// 0xc3 and 0xed are UTF-8 lead bytes, so one written before plain ASCII leaves a broken sequence.
const char kBytes[] = {'\0', '\xff', '\x7f', '\x80', '"', '\\', '{', '}', '[', ']', ',', ':', '-', '9', 'e', '.', '\xc3', '\xed'};
const char* const kNumbers[] = {"1e400", "-1e309", "1e300", "-1e300", "99999999999999999999", "-9223372036854775808",
                                "2147483647", "-2147483648", "4294967296", "0", "-0", "1e-400", "NaN"};

void WriteLimit(std::string& s, std::size_t at, Rng& rng) {
  // The 32-bit minimum is sign-extended to 0xffffffff80000000, so at width 8 it differs from the
  // 0x80000000 entry.
  static const std::uint64_t kLimits[] = {0,
                                          1,
                                          std::uint64_t(-1),
                                          std::uint64_t(std::numeric_limits<std::int64_t>::min()),
                                          std::uint64_t(std::numeric_limits<std::int64_t>::max()),
                                          std::uint64_t(std::numeric_limits<std::int32_t>::min()),
                                          std::uint64_t(std::numeric_limits<std::int32_t>::max()),
                                          0x80000000ull,
                                          0x7ff0000000000000ull,  // infinity as a double
                                          0x7ff8000000000000ull,  // NaN
                                          0x7fefffffffffffffull};  // the largest double
  const std::uint64_t v = kLimits[rng.Below(std::size(kLimits))];
  static const std::size_t kWidths[] = {1, 4, 8};
  const std::size_t width = kWidths[rng.Below(3)];
  // Low byte first on every machine, cut off at the end of the string: 2147483647 at width 4
  // writes ff ff ff 7f.
  for (std::size_t b = 0; b < width && at + b < s.size(); ++b) s[at + b] = char((v >> (8 * b)) & 0xff);
}

void Edit(std::string& s, const std::vector<std::string>& corpus, Rng& rng) {
  // May equal s.size(), which insert and resize accept; cases that touch an existing byte check
  // for it.
  const std::size_t at = rng.Below(s.size() + 1);
  // Can pass the end by one (size 10, at 8: 1 to 3); erase and substr clamp it.
  const std::size_t len = 1 + rng.Below(std::min<std::size_t>(s.size() - std::min(at, s.size()), 32) + 1);
  switch (rng.Below(9)) {
    case 0:
      if (at < s.size()) s[at] = char(s[at] ^ (1 << rng.Below(8)));
      break;
    case 1:
      if (at < s.size()) s[at] = kBytes[rng.Below(std::size(kBytes))];
      break;
    case 2:
      if (at < s.size()) WriteLimit(s, at, rng);
      break;
    case 3: s.insert(at, kNumbers[rng.Below(std::size(kNumbers))]); break;
    case 4:
      if (at < s.size()) s.erase(at, len);
      break;
    case 5: {  // a range repeated: deep nesting or long lists
      if (at >= s.size()) break;
      const std::string piece = s.substr(at, std::min<std::size_t>(len, 8));
      // An even draw between 1 to 4 copies and 1 to 2000, so one edit adds at most 16000 bytes.
      const std::size_t times = 1 + rng.Below(rng.Below(2) ? 4 : 2000);
      std::string repeated;
      repeated.reserve(piece.size() * times);
      for (std::size_t i = 0; i < times; ++i) repeated += piece;
      s.insert(at, repeated);
      break;
    }
    case 6: {  // a range of another entry
      const std::string& other = corpus[rng.Below(corpus.size())];
      // An empty entry gives 0, where substr is still valid.
      const std::size_t from = rng.Below(other.size());
      s.insert(at, other.substr(from, 1 + rng.Below(64)));
      break;
    }
    case 7:
      if (at < s.size()) s.insert(at, 1, kBytes[rng.Below(std::size(kBytes))]);
      break;
    default:
      s.resize(at);
      break;
  }
}

}  // namespace

std::string Mutant(const std::vector<std::string>& corpus, std::uint64_t seed, int index) {
  if (corpus.empty()) return std::string();
  // The odd multiplier keeps different indices on different states for one seed.
  Rng rng(seed ^ (std::uint64_t(index) * 0xd1b54a32d192ed03ull));
  std::string s = corpus[rng.Below(corpus.size())];
  const std::size_t edits = 1 + rng.Below(4);
  for (std::size_t e = 0; e < edits; ++e) Edit(s, corpus, rng);
  return s;
}

int MutantToReproduce() {
  const char* v = std::getenv("HOSTKIT_MUTANT");
  // A variable set to nothing counts as unset.
  return v && *v ? std::atoi(v) : -1;
}

}  // namespace hostkit
