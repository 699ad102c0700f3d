// What went wrong outside a scene's own frame and must still fail it: work broken off by a refused
// allocation (a std::bad_alloc caught where a worker or a pass would otherwise end the process), and
// work of the pass that runs before the scenes' frames (graphs of the expression pass) that the
// memory budget cut short. The scene's frame says both after it ran, as memory failures, so that a
// run does not end as if all went well. Safe from any thread.
//
//   catch (const std::bad_alloc&) { NoteBrokenOffWork(); }
//   NoteWorkCutBeforeFrame(root, "Voxel Iterator \"it\": the block ... is cut to ...");
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class BaseObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {

void NoteBrokenOffWork() noexcept;
// The same where the system's refusal is answered with `false` or null rather than thrown, naming
// what did not fit ("a neighbour tree", its bytes, negative when unknown): the frame's line names
// the first. Allocates nothing.
void NoteMemoryRanOut(const char* what, std::int64_t bytes) noexcept;
// Work broken off since the last call (0 when none); counting starts again. `what`, when given,
// takes the first thing named since then ("" when none was).
std::size_t TakeBrokenOffWork(std::string* what = nullptr) noexcept;
// The same without taking: whether work was broken off since the last take.
bool WorkBrokenOff() noexcept;

// Grid cells the run's memory account refused (the grid allocation notes each): how many blocks
// since the last take, and the first of them with what the account held then. An owner that checks
// its grid says what it was refused; one that does not still leaves the refusal here, and the frame
// ends on it rather than going on as if the cells were there.
struct GridBudgetRefusals {
  std::size_t count = 0;
  std::int64_t cells = 0;
  std::int64_t bytes = 0;
  std::int64_t held = 0;
};
void NoteGridBudgetRefusal(std::int64_t cells, std::int64_t bytes, std::int64_t held) noexcept;
// The refusals since the last take; counting starts again.
GridBudgetRefusals TakeGridBudgetRefusals() noexcept;

// While a scene's frame runs (Watch(true) after it took the earlier refusals): whether anything of
// it was refused memory, grid cells, particle blocks or work broken off. The work after that is
// not kept, and would go on with a grid or block that is not there. False outside a frame.
void WatchFrameMemory(bool on) noexcept;
bool FrameMemoryRefused() noexcept;
// Whether the memory account refused grid cells or particle blocks since their last take.
bool BudgetRefused() noexcept;

// A line for the scene of `root`, failing its next frame (a scene the pass's first frame is yet to
// make included).
void NoteWorkCutBeforeFrame(const BaseObject* root, const std::string& line);
// The lines noted for the root, taken (a scene that goes takes its own).
std::vector<std::string> TakeWorkCutBeforeFrame(const BaseObject* root);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
