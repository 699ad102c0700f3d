// A picking buffer of a view: per pixel, what of the given objects the view shows there.
//
//   ViewportPicking* pick = ViewportPicking::Alloc();
//   LONG l, t, r, b;
//   bd->GetFrame(&l, &t, &r, &b);
//   if (pick && pick->Init(r - l + 1, b - t + 1, bd, op, VIEWPORT_PICK_POINTS, TRUE, 0)) {
//     for (const ViewportPickEntry& e : pick->GetPixelInfo(x, y)) ... e.op, e.index
//   }
//   ViewportPicking::Free(pick);
//
// Only points are picked (mode VIEWPORT_PICK_POINTS). A point takes the pixel its projection falls
// in (coordinates truncated); a pixel keeps, per object, the point nearest to the camera. With
// `onlyVisible` a point hidden by a polygon of its own object (one that does not use the point)
// is left out; other objects hide nothing. Points behind the camera or outside the frame are never
// picked.
#pragma once

#include <vector>

#include "host/types.h"

class AtomArray;
class BaseDraw;
class BaseObject;

constexpr LONG VIEWPORT_PICK_POINTS = 5;

struct ViewportPickEntry {
  BaseObject* op = nullptr;
  LONG index = 0;  // the point's index in its object
};

class ViewportPicking {
 public:
  static ViewportPicking* Alloc() { return new ViewportPicking(); }
  static void Free(ViewportPicking*& p) {
    delete p;
    p = nullptr;
  }

  // FALSE (and an empty buffer) for a missing view or object, a size below 1 or a mode other than
  // points. Objects without points are taken and pick nothing.
  Bool Init(LONG width, LONG height, BaseDraw* bd, BaseObject* op, LONG mode, Bool onlyVisible, LONG flags);
  Bool Init(LONG width, LONG height, BaseDraw* bd, AtomArray* objects, LONG mode, Bool onlyVisible, LONG flags);

  // The entries of pixel (x, y), in the order the objects were given; empty outside the buffer.
  const std::vector<ViewportPickEntry>& GetPixelInfo(LONG x, LONG y) const;

 private:
  ViewportPicking() = default;
  Bool Build(LONG width, LONG height, BaseDraw* bd, const std::vector<BaseObject*>& objects, LONG mode,
             Bool onlyVisible);

  LONG width_ = 0, height_ = 0;
  std::vector<std::vector<ViewportPickEntry>> pixels_;
};
