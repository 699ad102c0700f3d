/*
 * Sizes grids in checked 64-bit arithmetic, decides whether they fit and words the line that says
 * so when they do not. A GridRequest, made from a resolution or from bounds, is judged by
 * JudgeGrid; AdmitGrid does this with the host's budget and passes a refusal to ReportGridRefused.
 * Overflow travels as -1 from Cells to Bytes and ends as a refusal. The reports hand their line to
 * Say, which prints it and files it with the owner's scene, as a memory failure or an ordinary
 * one. ScratchHold reserves temporary bytes in the account that ReportAllocationFailure probes.
 */
#include "core/grid_budget.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/engine_base.h"
#include "core/frame_failures.h"
#include "core/scene.h"
#include "host/console.h"
#include "host/description.h"
#include "host/memory.h"

namespace QUARN_GLOBAL {

bool CheckedAdd(std::int32_t a, std::int32_t b, std::int32_t& out) {
  std::int32_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return false;
  out = sum;
  return true;
}

bool CheckedAdd(const VecInt3D& a, const VecInt3D& b, VecInt3D& out) {
  VecInt3D sum;
  for (int i = 0; i < 3; ++i)
    if (!CheckedAdd(a[i], b[i], sum[i])) return false;
  // Written only after all three axes passed, so an overflow in z cannot leave x and y changed.
  out = sum;
  return true;
}

// The 1e-6 makes up for cell sizes that are not exact: 1.6 over 0.1f is about 15.9999998, which
// plain truncation would turn into 15 cells; shifted it gives 16.
std::int64_t AxisCells(double extent, double cellSize) {
  const double v = cellSize != 0.0 ? extent / cellSize : 0.0;
  if (!(v > -1e-6)) return 0;  // negative or NaN
  const double shifted = v + 1e-6;
  // The cap has to come before the cast, since converting a double beyond the 64-bit range is
  // undefined.
  if (shifted >= double(kMaxAxisRequest)) return kMaxAxisRequest;
  return std::int64_t(shifted);
}

// An axis of 0 passes: such a request has 0 cells and 0 bytes and is not an oversized one.
bool GridRequest::FitsAxes() const {
  for (std::int64_t n : axis)
    if (n < 0 || n > kMaxGridAxis) return false;
  return true;
}

// Plain narrowing, so FitsAxes must hold first: an axis capped at 2^62 would be cut to its low 32
// bits, which are 0, and look like an empty grid.
VecInt3D GridRequest::Resolution() const {
  return VecInt3D{std::int32_t(axis[0]), std::int32_t(axis[1]), std::int32_t(axis[2])};
}

std::int64_t GridRequest::Cells() const {
  // Tested before multiplying, so an empty axis gives 0 even where the other two would overflow,
  // and two negative axes cannot make a positive count.
  if (axis[0] <= 0 || axis[1] <= 0 || axis[2] <= 0) return 0;
  std::int64_t n;
  if (__builtin_mul_overflow(axis[0], axis[1], &n) || __builtin_mul_overflow(n, axis[2], &n)) return -1;
  return n;
}

std::int64_t GridRequest::Bytes() const {
  const std::int64_t cells = Cells();
  if (cells < 0 || cellBytes < 0 || grids < 0) return -1;
  std::int64_t n;
  if (__builtin_mul_overflow(cells, cellBytes, &n) || __builtin_mul_overflow(n, grids, &n)) return -1;
  return n;
}

std::string GridRequest::Describe() const {
  // Floating point instead of Bytes, so that a request whose byte count overflows still gets a
  // readable size.
  long double bytes = (long double)cellBytes * (long double)grids;
  for (std::int64_t n : axis) bytes *= (long double)(n > 0 ? n : 0);
  std::string out = std::to_string(axis[0]) + " x " + std::to_string(axis[1]) + " x " + std::to_string(axis[2]) +
                    " cells";
  if (grids > 1) out += ", " + std::to_string(grids) + " grids";
  return cellBytes > 0 ? out + " (" + FormatBytes(bytes) + ")" : out;
}

GridRequest GridRequestOf(const VecInt3D& resolution, std::int32_t extra, std::int64_t cellBytes, std::int64_t grids) {
  GridRequest r;
  // Widened before adding: 2147483647 plus 1 becomes 2147483648, which FitsAxes refuses, instead
  // of wrapping to a negative axis.
  for (int a = 0; a < 3; ++a) r.axis[a] = std::int64_t(resolution[a]) + extra;
  r.cellBytes = cellBytes;
  r.grids = grids;
  return r;
}

GridRequest GridRequestFromBounds(const Vec3D<double>& minimum, const Vec3D<double>& maximum, float cellSize,
                                  std::int32_t extra, std::int64_t cellBytes, std::int64_t grids) {
  GridRequest r;
  for (int a = 0; a < 3; ++a) {
    const std::int64_t n = AxisCells(maximum[a] - minimum[a], double(cellSize));
    // An axis at the cap stays there, already far beyond what FitsAxes accepts.
    r.axis[a] = n >= kMaxAxisRequest ? n : n + extra;
  }
  r.cellBytes = cellBytes;
  r.grids = grids;
  return r;
}

// The tests run from axes to cells to bytes, and the first that fails names the reason. INT64_MAX
// for mostCells means no cell limit, so an overflowing cell count then falls through to Bytes,
// which answers -1, and is OverBudget. A byte count equal to the budget fits.
GridVerdict JudgeGrid(const GridRequest& request, std::int64_t budget, std::int64_t mostCells) {
  if (!request.FitsAxes()) return GridVerdict::TooManyCells;
  const std::int64_t cells = request.Cells();
  if (mostCells < INT64_MAX && (cells < 0 || cells > mostCells)) return GridVerdict::TooManyCells;
  const std::int64_t bytes = request.Bytes();
  if (bytes < 0 || bytes > budget) return GridVerdict::OverBudget;
  return GridVerdict::Fits;
}

std::string FormatBytes(long double bytes) {
  // Written negated so that NaN is caught here too and shown as 0 bytes.
  if (!(bytes >= 1024.0L)) return std::to_string(std::int64_t(bytes > 0.0L ? bytes : 0.0L)) + " bytes";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB"};
  int u = -1;
  // At least one pass runs, so u is a valid index afterwards. 1572864 becomes 1536 (KB), then 1.5
  // (MB); the bound on u stops at YB however large the value is.
  while (bytes >= 1024.0L && u < 7) {
    bytes /= 1024.0L;
    ++u;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1Lf %s", bytes, kUnits[u]);
  return text;
}

namespace QUARN_TOLUM {

namespace {

// `memory`: memory refused it (the budget or the system), not the scene.
void Say(const iBase& owner, const std::string& line, bool memory) {
  GePrint(String(line.c_str()));
  TolumScene* scene = owner.GetScene();
  if (scene && memory) scene->NoteMemoryFailure(line);
  else if (scene) scene->NoteFailure(line);
}

// The host object's name: some objects name themselves after the stage they run.
std::string OwnerName(const iBase& owner) {
  const BaseObject* host = owner.GetHostObject();
  const std::string name = host ? host->GetName().Std() : owner.GetName().Std();
  return name.empty() ? std::string("an object") : name;
}

}  // namespace

bool AdmitGrid(const iBase& owner, const char* what, const GridRequest& request, std::int64_t mostCells) {
  // Read once, so the verdict and the reported line use the same budget.
  const std::int64_t budget = GeGetMemoryBudget();
  if (JudgeGrid(request, budget, mostCells) == GridVerdict::Fits) return true;
  ReportGridRefused(owner, what, request, budget, mostCells);
  return false;
}

void ReportGridRefused(const iBase& owner, const char* what, const GridRequest& request, std::int64_t budget,
                       std::int64_t mostCells) {
  // The frame ends on it: no object after this one fits or runs for it.
  NoteGridBudgetRefusal(request.Cells(), request.Bytes(), GeMemoryBudgetInUse());
  const std::string asked = OwnerName(owner) + ": the " + what + " of " + request.Describe();
  const std::int64_t cells = request.Cells();
  // Same order of tests as JudgeGrid, so the line gives the reason of the verdict. The last branch
  // tests nothing: call this only for a refused request.
  if (!request.FitsAxes())
    Say(owner, asked + " is beyond the largest grid (" + std::to_string(kMaxGridAxis) +
                   " cells a side); not ready this frame",
        false);
  else if (mostCells < INT64_MAX && (cells < 0 || cells > mostCells))
    Say(owner, asked + " is beyond the " + std::to_string(mostCells) + " cells it can number; not ready this frame",
        false);
  else
    Say(owner, asked + " is over the memory budget of " + FormatBytes((long double)budget) + "; not ready this frame",
        true);
}

void ReportAllocationFailure(const iBase& owner, const char* what, const GridRequest& request) {
  NoteGridBudgetRefusal(request.Cells(), request.Bytes(), GeMemoryBudgetInUse());
  const std::string asked = OwnerName(owner) + ": the " + what + " of " + request.Describe();
  // The held amount is read before the trial reservation below, which would otherwise count in it.
  const std::int64_t bytes = request.Bytes(), held = GeMemoryBudgetInUse();
  // The account answers whether it was the reason: it refuses only under a budget the host set.
  const bool fits = bytes >= 0 && GeReserveMemoryBudget(bytes);
  // The reservation was only a question; kept, it would charge the account for a grid that does
  // not exist.
  if (fits) GeReleaseMemoryBudget(bytes);
  const std::int64_t budget = GeGetMemoryBudget();
  if (!fits)
    Say(owner, asked + " does not fit in the memory budget of " + FormatBytes((long double)budget) + " beside the " +
                   FormatBytes((long double)held) + " the run's grids and particles hold; not ready this frame",
        true);
  else
    Say(owner, asked + " could not be allocated: memory ran out; not ready this frame", true);
}

ScratchHold& ScratchHold::operator=(ScratchHold&& other) noexcept {
  if (this != &other) {
    // Gives back this object's own bytes before taking over the other's. The other is then zeroed,
    // so its destructor does not release the same bytes again.
    Set(0);
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

// Only the difference reaches the account: holding 100, Set(160) reserves 60 and a following
// Set(40) releases 120. Negative sizes count as 0, so held_ never goes below 0 and Set(0) cannot
// fail, which the destructor and the move rely on.
bool ScratchHold::Set(std::int64_t bytes) noexcept {
  bytes = std::max<std::int64_t>(bytes, 0);
  if (bytes > held_ && !GeReserveMemoryBudget(LLONG(bytes - held_))) return false;
  if (bytes < held_) GeReleaseMemoryBudget(LLONG(held_ - bytes));
  held_ = bytes;
  return true;
}

void ReportScratchRefused(const iBase& owner, const char* what, std::int64_t bytes) {
  const std::int64_t held = GeMemoryBudgetInUse();
  // Scratch has no cell count, hence the 0.
  NoteGridBudgetRefusal(0, bytes, held);
  Say(owner, OwnerName(owner) + ": its " + what + " (" + FormatBytes((long double)bytes) +
                 ") would pass the memory budget of " + FormatBytes((long double)GeGetMemoryBudget()) + " beside the " +
                 FormatBytes((long double)held) + " the run's grids and particles hold; not ready this frame",
      true);
}

std::string ValueTooLargeLine(const BaseList2D* holder, LONG parameter, double value, const std::string& what) {
  std::string object = holder ? holder->GetName().Std() : std::string();
  if (object.empty()) object = "an object";
  std::string name;
  Description description;
  // Without a holder, a description or an entry for the parameter the name stays empty, and the
  // line shows the number alone.
  if (holder && description.LoadDescription(holder->GetType()))
    if (const BaseContainer* bc = description.GetParameterI(DescID(parameter))) name = bc->GetString(DESC_NAME).Std();
  char shown[32];
  // Gives the shortest text that reads back as the same double, without a terminating zero, so the
  // string is built from the two pointers.
  const auto [end, ec] = std::to_chars(shown, shown + sizeof shown, value);
  return object + ": parameter " + (name.empty() ? std::string() : "\"" + name + "\" ") + "(" +
         std::to_string(parameter) + "): " + std::string(shown, ec == std::errc() ? end : shown) + " makes " + what +
         " too large; not ready this frame";
}

void ReportValueTooLarge(const iBase& owner, LONG parameter, double value, const std::string& what) {
  const BaseObject* host = owner.GetHostObject();
  std::string line = ValueTooLargeLine(host, parameter, value, what);
  // Objects without a host object of their own still name themselves.
  if (!host) line = OwnerName(owner) + line.substr(line.find(':'));
  Say(owner, line, false);
}

}  // namespace QUARN_TOLUM

}  // namespace QUARN_GLOBAL
