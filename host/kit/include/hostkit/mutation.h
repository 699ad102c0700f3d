// Mutants of a small corpus for the readers' fuzz tests, made the same on every machine:
//
//   const std::vector<std::string> corpus = {R"({"objects": []})", ...};
//   for (int i = 0; i < 3000; ++i) {
//     const std::string bytes = hostkit::Mutant(corpus, kSeed, i);   // reproducible from (seed, i)
//     ... read `bytes`: a result or one clear error ...
//   }
//
// Each mutant applies one to four edits to one corpus entry: flipped bits, bytes set to values that
// often matter (0, 0xff, quotes, brackets, digits), integers at their limits written over 1, 4 or 8
// bytes, numbers beyond a double's range, ranges deleted, repeated (deep nesting, long lists) or
// spliced from another entry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace hostkit {

std::string Mutant(const std::vector<std::string>& corpus, std::uint64_t seed, int index);

// The index to run alone, from the environment variable HOSTKIT_MUTANT; -1 when unset.
int MutantToReproduce();

}  // namespace hostkit
