// What went wrong outside a scene's own frame and must still fail it: work broken off by a refused
// allocation (a std::bad_alloc caught where a worker or a pass would otherwise end the process), and
// work of the pass that runs before the scenes' frames (graphs of the expression pass) that the
// memory budget cut short. The scene's frame says both after it ran, so that a run does not end as
// if all went well. Safe from any thread.
//
//   catch (const std::bad_alloc&) { NoteBrokenOffWork(); }
//   NoteWorkCutBeforeFrame(root, "Voxel Iterator \"it\": the block ... is cut to ...");
#pragma once

#include <cstddef>
#include <string>
#include <vector>

class BaseObject;

namespace QUARN_GLOBAL::QUARN_TOLUM {

void NoteBrokenOffWork() noexcept;
// Work broken off since the last call (0 when none); counting starts again.
std::size_t TakeBrokenOffWork() noexcept;
// The same without taking: whether work was broken off since the last take.
bool WorkBrokenOff() noexcept;

// A line for the scene of `root`, failing its next frame (a scene the pass's first frame is yet to
// make included).
void NoteWorkCutBeforeFrame(const BaseObject* root, const std::string& line);
// The lines noted for the root, taken (a scene that goes takes its own).
std::vector<std::string> TakeWorkCutBeforeFrame(const BaseObject* root);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
