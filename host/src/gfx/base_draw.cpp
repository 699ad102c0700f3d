/*
 * Records what plug-ins draw into a view and can turn the records into a bitmap. Each drawing call
 * on BaseDraw appends a DrawRecord with a snapshot of the current pen, matrix, space and
 * parameters; no pixel is touched at that point. DrawEditorView collects the records of the object
 * pass and then of the highlight pass, and they pile up until ClearDrawRecords. RasterizeDrawing
 * later walks them in order, projects their points through the camera and blends them into a
 * Canvas. The free functions reach the state inside BaseDraw through DrawAccess.
 */
#include "host/base_draw.h"

#include "host/base_document.h"
#include "host/node_data.h"
#include "host/plugin_registration.h"
#include "host/render.h"

#include <algorithm>
#include <cmath>

namespace {
// Depths closer to the camera plane than this are taken at this distance, so that projecting a point
// on the camera plane stays finite.
constexpr Real kMinDepth = 1e-9;
}  // namespace

namespace hostimpl {

struct DrawAccess {
  static void SetHelp(BaseDrawHelp& bh, const Matrix& mg) { bh.mg_ = mg; }

  static void SetCamera(BaseDraw& bd, const ViewCamera& cam) {
    bd.camera_ = cam.mg;
    // Kept next to the camera matrix so that WS need not invert it per point; the two must change
    // together.
    bd.cameraInv_ = Invert(cam.mg);
    // Sizes of at least 1 and a positive focal length and aperture keep FocalPixels above zero,
    // which SW and PW_S divide by. A NaN fails the comparison and also takes 36.
    bd.width_ = std::max<LONG>(cam.width, 1);
    bd.height_ = std::max<LONG>(cam.height, 1);
    bd.focal_ = cam.focal > 0.0 ? cam.focal : 36.0;
    bd.aperture_ = cam.aperture > 0.0 ? cam.aperture : 36.0;
    bd.projection_ = cam.projection;
  }
  static ViewCamera Camera(const BaseDraw& bd) {
    return ViewCamera{bd.camera_, bd.width_, bd.height_, bd.focal_, bd.aperture_, bd.projection_};
  }
  static void SetEditorCamera(BaseDraw& bd, BaseObject* op) { bd.editorCamera_ = op; }
  static void SetPass(BaseDraw& bd, LONG pass) { bd.pass_ = pass; }
  static LONG Pass(const BaseDraw& bd) { return bd.pass_; }
  // Restores the drawing state only: the records, the pass and the camera stay, so it can run
  // between plug-ins without losing what was drawn.
  static void Reset(BaseDraw& bd) {
    bd.space_ = DrawSpace::Object;
    bd.matrix_ = Matrix();
    bd.object_ = nullptr;
    bd.pen_ = Vector(1.0, 1.0, 1.0);
    bd.transparency_ = 0;
    bd.lightList_ = 0;
    bd.parameters_.clear();
  }
  static const std::vector<DrawRecord>& Records(const BaseDraw& bd) { return bd.records_; }
  static void Clear(BaseDraw& bd) { bd.records_.clear(); }
};

void SetViewCamera(BaseDraw& bd, const ViewCamera& cam) { DrawAccess::SetCamera(bd, cam); }
ViewCamera GetViewCamera(const BaseDraw& bd) { return DrawAccess::Camera(bd); }
void SetEditorCamera(BaseDraw& bd, BaseObject* op) { DrawAccess::SetEditorCamera(bd, op); }
void SetDrawPass(BaseDraw& bd, LONG pass) { DrawAccess::SetPass(bd, pass); }
LONG GetDrawPass(const BaseDraw& bd) { return DrawAccess::Pass(bd); }
void ResetDrawState(BaseDraw& bd) { DrawAccess::Reset(bd); }
void SetDrawHelpMatrix(BaseDrawHelp& bh, const Matrix& mg) { DrawAccess::SetHelp(bh, mg); }

// Refers to the live list, so further drawing or clearing can invalidate references to its
// elements.
const std::vector<DrawRecord>& DrawRecords(const BaseDraw& bd) { return DrawAccess::Records(bd); }

// Returns copies in drawing order, which stay valid after ClearDrawRecords.
std::vector<DrawRecord> DrawRecordsOfKind(const BaseDraw& bd, DrawKind kind) {
  std::vector<DrawRecord> out;
  for (const auto& r : DrawAccess::Records(bd))
    if (r.kind == kind) out.push_back(r);
  return out;
}

void ClearDrawRecords(BaseDraw& bd) { DrawAccess::Clear(bd); }

}  // namespace hostimpl

using hostimpl::DrawKind;
using hostimpl::DrawRecord;
using hostimpl::DrawSpace;

BaseObject* BaseDraw::GetSceneCamera(const BaseDocument* doc) const {
  // A camera set explicitly wins; otherwise the first Ocamera found depth first is used, and
  // without one the result is null.
  if (sceneCamera_ || !doc) return sceneCamera_;
  for (BaseObject* op = doc->GetFirstObject(); op;) {
    if (op->GetType() == Ocamera) return op;
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    // When no ancestor has a next sibling, op is null here and the search ends.
    if (op) op = op->GetNext();
  }
  return nullptr;
}

BaseDraw::BaseDraw() = default;
BaseDraw::~BaseDraw() = default;

// The returned reference holds only until the next Add, which may move the vector, so callers fill
// in their record at once.
DrawRecord& BaseDraw::Add(DrawKind kind, DrawSpace space) {
  DrawRecord& r = records_.emplace_back();
  r.kind = kind;
  r.space = space;
  r.matrix = matrix_;
  r.object = object_;
  r.pen = pen_;
  r.transparency = transparency_;
  r.pass = pass_;
  // Copied into the record, so a later SetDrawParam affects only what is drawn after it.
  r.parameters = parameters_;
  return r;
}

void BaseDraw::SetDrawParam(LONG id, const GeData& data) {
  // Overwrites an existing entry, so each id occurs once at most and GetDrawParam can stop at its
  // first match.
  for (auto& [key, value] : parameters_)
    if (key == id) {
      value = data;
      return;
    }
  parameters_.emplace_back(id, data);
}

GeData BaseDraw::GetDrawParam(LONG id) const {
  for (const auto& [key, value] : parameters_)
    if (key == id) return value;
  // An id that was not set gives a default GeData, not an error.
  return GeData();
}

void BaseDraw::SetMatrix_Matrix(BaseObject* op, const Matrix& mg) {
  space_ = DrawSpace::Object;
  matrix_ = mg;
  object_ = op;
}

// Changes only the space: the matrix and object set earlier remain and still go into new records,
// though rasterising uses the matrix for object space alone.
void BaseDraw::SetMatrix_Screen() { space_ = DrawSpace::Screen; }

void BaseDraw::SetMatrix_Camera() { space_ = DrawSpace::Camera; }

void BaseDraw::SetPen(const Vector& col) { pen_ = col; }

void BaseDraw::SetTransparency(LONG trans) { transparency_ = trans; }

void BaseDraw::DrawLine(const Vector& p1, const Vector& p2, LONG flags) {
  DrawRecord& r = Add(DrawKind::Line, space_);
  r.points = {p1, p2};
  r.flags = flags;
}

void BaseDraw::DrawLine2D(const Vector& p1, const Vector& p2) {
  // The 2D calls record screen space whatever SetMatrix_ call came last.
  Add(DrawKind::Line2D, DrawSpace::Screen).points = {p1, p2};
}

void BaseDraw::DrawPoint2D(const Vector& p) { Add(DrawKind::Point2D, DrawSpace::Screen).points = {p}; }

void BaseDraw::DrawPoint(const Vector& p) { Add(DrawKind::Point, space_).points = {p}; }

void BaseDraw::DrawHandle(const Vector& p, LONG type, LONG flags) {
  DrawRecord& r = Add(DrawKind::Handle, space_);
  r.points = {p};
  r.type = type;
  r.flags = flags;
}

void BaseDraw::DrawCircle(const Matrix& m) {
  DrawRecord& r = Add(DrawKind::Circle, space_);
  // The whole matrix is kept because its v1 and v2 axes span the circle; their lengths are its
  // radii.
  r.frame = m;
  r.points = {m.off};
}

void BaseDraw::DrawCircle2D(LONG mx, LONG my, Real rad) {
  DrawRecord& r = Add(DrawKind::Circle2D, DrawSpace::Screen);
  r.points = {Vector(mx, my, 0.0)};
  r.radius = rad;
}

void BaseDraw::DrawSphere(const Vector& off, const Vector& size, const Vector& col, LONG flags) {
  DrawRecord& r = Add(DrawKind::Sphere, space_);
  r.points = {off, size};
  r.colors = {col};
  r.flags = flags;
}

void BaseDraw::DrawTexture(const BaseBitmap* bmp, const Vector* padr, const Vector* cadr, const Vector* vnadr,
                           const Vector* uvadr, LONG pntcnt, LONG alphamode, LONG flags) {
  // Nothing is recorded without points. Each optional array, when given, must hold pntcnt entries
  // like padr.
  if (!padr || pntcnt <= 0) return;
  DrawRecord& r = Add(DrawKind::Texture, space_);
  r.points.assign(padr, padr + pntcnt);
  if (cadr) r.colors.assign(cadr, cadr + pntcnt);
  if (vnadr) r.normals.assign(vnadr, vnadr + pntcnt);
  if (uvadr) r.uvs.assign(uvadr, uvadr + pntcnt);
  r.alphaMode = alphamode;
  r.flags = flags;
  r.bitmap = bmp;
  if (bmp) {
    // The record owns a copy of the picture, so the plug-in may change or free its bitmap
    // afterwards. The plain pointer beside it is not owned, and RasterizeDrawing reads only the
    // copy.
    auto copy = std::make_shared<BaseBitmap>();
    bmp->CopyTo(copy.get());
    r.texture = std::move(copy);
  }
}

void BaseDraw::GetFrame(LONG* cl, LONG* ct, LONG* cr, LONG* cb) const {
  if (cl) *cl = 0;
  if (ct) *ct = 0;
  // The frame is inclusive: a view 640 pixels wide ends at 639.
  if (cr) *cr = width_ - 1;
  if (cb) *cb = height_ - 1;
}

// The focal length in pixels: a width of 640 with focal length and aperture both 36 gives 640.
// Height plays no part, so pixels are square.
Real BaseDraw::FocalPixels() const { return Real(width_) * focal_ / aperture_; }

// The optical axis passes through the middle of the frame.
Vector BaseDraw::WS(const Vector& p) const {
  const Vector c = cameraInv_ * p;
  Real z = c.z;
  if (std::abs(z) < kMinDepth) z = kMinDepth;
  const Real f = FocalPixels();
  const Real cx = (width_ - 1) * 0.5, cy = (height_ - 1) * 0.5;
  // Depth is returned unchanged, not the adjusted z, so callers can tell from z <= 0 that a point
  // is not in front of the camera.
  return Vector(cx + c.x * f / z, cy - c.y * f / z, c.z);
}

// The reverse of WS, with p.z as the depth: x = 383.5 at depth 10 gives back 64 * 10 / 640 = 1 in
// camera space.
Vector BaseDraw::SW(const Vector& p) const {
  const Real f = FocalPixels();
  const Real cx = (width_ - 1) * 0.5, cy = (height_ - 1) * 0.5;
  return camera_ * Vector((p.x - cx) * p.z / f, -(p.y - cy) * p.z / f, p.z);
}

// Pixels per world unit at depth z: 640 / 10 = 64. At or behind the camera plane there is no
// scale, and the result is 0.
Real BaseDraw::WP_S(Real z, Bool horizontal) const { return z > 0.0 ? FocalPixels() / z : 0.0; }

// World units per pixel, the reciprocal of WP_S, with the same 0 for depths that are not positive.
Real BaseDraw::PW_S(Real z, Bool horizontal) const { return z > 0.0 ? z / FocalPixels() : 0.0; }

namespace hostimpl {

namespace {

// A picture of linear colours blended in drawing order.
struct Canvas {
  LONG w = 0, h = 0;
  // Holds w * h colours row by row; Blend checks x and y against w and h only, so the three have
  // to match.
  std::vector<Vector> px;
  void Blend(LONG x, LONG y, const Vector& c, Real a) {
    // Written as a negated comparison so that a NaN opacity is dropped too.
    if (x < 0 || y < 0 || x >= w || y >= h || !(a > 0.0)) return;
    if (a > 1.0) a = 1.0;
    Vector& d = px[size_t(y) * size_t(w) + size_t(x)];
    d = c * a + d * (1.0 - a);
  }
};

// The pixel whose centre lies nearest; halves go up.
LONG Pixel(Real v) { return LONG(std::floor(v + 0.5)); }

Real Opacity(LONG transparency) {
  // Transparency runs from 0, opaque, down to -255, invisible; -51 gives 1 - 0.2 = 0.8. Positive
  // values are held at 1.
  const Real a = 1.0 + Real(transparency) / 255.0;
  return a < 0.0 ? 0.0 : (a > 1.0 ? 1.0 : a);
}

void RasterLine(Canvas& cv, const Vector& a, const Vector& b, const Vector& c, Real alpha) {
  // A line with one end at or behind the camera plane is left out whole, not shortened.
  if (!(a.z > 0.0) || !(b.z > 0.0)) return;
  const Real dx = b.x - a.x, dy = b.y - a.y;
  // One step per pixel along the longer axis leaves no holes: from (0, 0) to (4, 2) there are 4
  // steps, with y at 0, 1, 1, 2, 2.
  const Real n = std::ceil(std::max(std::abs(dx), std::abs(dy)));
  // Points near the camera plane project extremely far away; this bounds the loop and keeps n
  // within a LONG.
  if (!std::isfinite(n) || n > 1e5) return;
  // Starts one pixel off the first point, so that the comparison below cannot skip it.
  LONG lastX = Pixel(a.x) - 1, lastY = Pixel(a.y) - 1;
  for (LONG i = 0; i <= LONG(n); ++i) {
    const Real t = n > 0.0 ? Real(i) / n : 0.0;
    const LONG x = Pixel(a.x + dx * t), y = Pixel(a.y + dy * t);
    // Blending the same pixel twice would make a half-transparent line denser there.
    if (x == lastX && y == lastY) continue;
    cv.Blend(x, y, c, alpha);
    lastX = x;
    lastY = y;
  }
}

void RasterTriangle(Canvas& cv, const Vector* s, const Vector* uv, const BaseBitmap* tex, Real alpha) {
  const Real minX = std::floor(std::min({s[0].x, s[1].x, s[2].x})), maxX = std::ceil(std::max({s[0].x, s[1].x, s[2].x}));
  const Real minY = std::floor(std::min({s[0].y, s[1].y, s[2].y})), maxY = std::ceil(std::max({s[0].y, s[1].y, s[2].y}));
  const Real area = (s[1].x - s[0].x) * (s[2].y - s[0].y) - (s[2].x - s[0].x) * (s[1].y - s[0].y);
  // Rejects triangles that collapse to a line or point, as the weights below divide by area.
  if (!(std::abs(area) > 1e-12)) return;
  const LONG x0 = std::max<LONG>(0, LONG(minX)), x1 = std::min<LONG>(cv.w - 1, LONG(maxX));
  const LONG y0 = std::max<LONG>(0, LONG(minY)), y1 = std::min<LONG>(cv.h - 1, LONG(maxY));
  BaseBitmap* alphaMap = tex ? tex->GetInternalChannel() : nullptr;
  const LONG tw = tex ? tex->GetBw() : 0, th = tex ? tex->GetBh() : 0;
  for (LONG y = y0; y <= y1; ++y)
    for (LONG x = x0; x <= x1; ++x) {
      const Real px = Real(x), py = Real(y);
      // The weights say how near the pixel is to each corner: at s[0], w0 is 1 and the others are
      // 0. Dividing by the signed area makes them positive inside for either winding, so back
      // faces are drawn as well.
      const Real w0 = ((s[1].x - px) * (s[2].y - py) - (s[2].x - px) * (s[1].y - py)) / area;
      const Real w1 = ((s[2].x - px) * (s[0].y - py) - (s[0].x - px) * (s[2].y - py)) / area;
      const Real w2 = 1.0 - w0 - w1;
      if (w0 < 0.0 || w1 < 0.0 || w2 < 0.0) continue;
      // Without a texture the triangle is white; the pen colour is not consulted.
      Vector c(1.0);
      Real a = alpha;
      if (tex && tw > 0 && th > 0) {
        const Vector t = uv[0] * w0 + uv[1] * w1 + uv[2] * w2;
        // The clamp matters at the far edge: for a width of 4, a coordinate of 0.5 picks column 2,
        // and 1.0 would give 4 but is held at 3.
        const LONG tx = std::clamp<LONG>(LONG(t.x * tw), 0, tw - 1), ty = std::clamp<LONG>(LONG(t.y * th), 0, th - 1);
        UWORD r = 0, g = 0, b = 0;
        tex->GetPixel(tx, ty, &r, &g, &b);
        c = Vector(r, g, b) * (1.0 / 255.0);
        if (alphaMap) {
          UWORD v = 0;
          tex->GetAlphaPixel(alphaMap, tx, ty, &v);
          a *= Real(v) / 255.0;
        }
      }
      cv.Blend(x, y, c, a);
    }
}

}  // namespace

// Calls the objects first and the scene hooks after them, so hooks blend over objects. The state
// is reset before each plug-in so that one's pen or space does not carry over to the next. Records
// from earlier passes are kept.
void DrawObjectPass(BaseDocument* doc, BaseDraw& bd) {
  BaseDrawHelp bh(&bd, doc);
  SetDrawPass(bd, DRAWPASS_OBJECT);
  for (BaseObject* op : ObjectsDepthFirst(doc)) {
    auto* data = dynamic_cast<ObjectData*>(op->GetNodeData());
    if (!data) continue;
    ResetDrawState(bd);
    const Matrix mg = op->GetMg();
    SetDrawHelpMatrix(bh, mg);
    // Objects start out in their own coordinates, while the scene hooks below get an identity
    // matrix and so draw in world coordinates.
    bd.SetMatrix_Matrix(op, mg);
    data->Draw(op, DRAWPASS_OBJECT, &bd, &bh);
  }
  if (!doc) return;
  for (BaseSceneHook* hook = doc->GetFirstSceneHook(); hook; hook = hook->GetNext()) {
    auto* data = dynamic_cast<SceneHookData*>(hook->GetNodeData());
    if (!data) continue;
    ResetDrawState(bd);
    SetDrawHelpMatrix(bh, Matrix());
    data->Draw(hook, doc, &bd, &bh, nullptr, 0);
  }
}

void DrawHighlightPass(BaseDocument* doc, BaseDraw& bd) {
  // Each step of this chain may yield null or 0: no document, no active tool, no tool of that id
  // or no settings all end in the early return, before the pass or state is touched.
  const LONG id = doc ? doc->GetAction() : 0;
  BasePlugin* plugin = id ? FindPlugin(id, PLUGINTYPE_TOOL) : nullptr;
  auto* tool = plugin ? dynamic_cast<ToolData*>(plugin->GetData()) : nullptr;
  BaseContainer* settings = tool ? GetToolData(doc, id) : nullptr;
  if (!settings) return;
  BaseDrawHelp bh(&bd, doc);
  SetDrawPass(bd, DRAWPASS_HIGHLIGHTS);
  ResetDrawState(bd);
  SetDrawHelpMatrix(bh, Matrix());
  tool->Draw(doc, *settings, &bd, &bh, nullptr, TOOLDRAWFLAGS_HIGHLIGHT);
}

void DrawEditorView(BaseDocument* doc, BaseDraw& bd) {
  DrawObjectPass(doc, bd);
  DrawHighlightPass(doc, bd);
}

// Takes the picture size from the camera and paints on black. FALSE means bmp is null or its Init
// refused the size.
Bool RasterizeDrawing(const BaseDraw& bd, BaseBitmap* bmp) {
  const ViewCamera cam = GetViewCamera(bd);
  if (!bmp || bmp->Init(cam.width, cam.height, 24) != IMAGERESULT_OK) return FALSE;
  Canvas cv;
  cv.w = cam.width;
  cv.h = cam.height;
  cv.px.assign(size_t(cv.w) * size_t(cv.h), Vector(0.0));
  const auto toScreen = [&](const DrawRecord& r, const Vector& p) {
    switch (r.space) {
      case DrawSpace::Screen: return p;
      // Camera-space points go out to world space first, because WS expects world coordinates and
      // applies the inverse itself.
      case DrawSpace::Camera: return bd.WS(cam.mg * p);
      case DrawSpace::Object: break;
    }
    return bd.WS(r.matrix * p);
  };
  for (const DrawRecord& r : DrawRecords(bd)) {
    const Real alpha = Opacity(r.transparency);
    switch (r.kind) {
      case DrawKind::Line:
      case DrawKind::Line2D:
        if (r.points.size() == 2) {
          const DrawSpace space = r.kind == DrawKind::Line2D ? DrawSpace::Screen : r.space;
          DrawRecord view = r;
          view.space = space;
          Vector a = toScreen(view, r.points[0]), b = toScreen(view, r.points[1]);
          // Screen points have no meaningful depth, and RasterLine would drop them at z = 0.
          if (space == DrawSpace::Screen) a.z = b.z = 1.0;
          RasterLine(cv, a, b, r.pen, alpha);
        }
        break;
      case DrawKind::Point:
      case DrawKind::Point2D:
      case DrawKind::Handle:
        if (!r.points.empty()) {
          Vector s = r.kind == DrawKind::Point2D ? r.points[0] : toScreen(r, r.points[0]);
          if (r.kind == DrawKind::Point2D) s.z = 1.0;
          // Leaves the switch, so a point that is not in front of the camera draws nothing.
          if (!(s.z > 0.0)) break;
          const LONG x = Pixel(s.x), y = Pixel(s.y);
          // A handle covers 3 x 3 pixels around its point, while points cover one.
          const LONG half = r.kind == DrawKind::Handle ? 1 : 0;
          for (LONG dy = -half; dy <= half; ++dy)
            for (LONG dx = -half; dx <= half; ++dx) cv.Blend(x + dx, y + dy, r.pen, alpha);
        }
        break;
      case DrawKind::Circle: {
        constexpr int kSegments = 32;
        Vector previous;
        // Runs one past the last segment so that the end meets the start: 33 points for 32 chords.
        // A chord with an end behind the camera is dropped by RasterLine, the rest still appear.
        for (int i = 0; i <= kSegments; ++i) {
          const Real t = 2.0 * 3.14159265358979323846 * Real(i) / kSegments;
          const Vector s = toScreen(r, r.frame.off + r.frame.v1 * std::cos(t) + r.frame.v2 * std::sin(t));
          if (i > 0) RasterLine(cv, previous, s, r.pen, alpha);
          previous = s;
        }
        break;
      }
      case DrawKind::Circle2D:
        if (!r.points.empty()) {
          constexpr int kSegments = 32;
          Vector previous;
          for (int i = 0; i <= kSegments; ++i) {
            const Real t = 2.0 * 3.14159265358979323846 * Real(i) / kSegments;
            const Vector s(r.points[0].x + r.radius * std::cos(t), r.points[0].y + r.radius * std::sin(t), 1.0);
            if (i > 0) RasterLine(cv, previous, s, r.pen, alpha);
            previous = s;
          }
        }
        break;
      case DrawKind::Texture:
        if (r.points.size() >= 3) {
          std::vector<Vector> s;
          for (const Vector& p : r.points) {
            s.push_back(toScreen(r, p));
            if (r.space == DrawSpace::Screen) s.back().z = 1.0;
          }
          bool visible = true;
          for (const Vector& p : s) visible = visible && p.z > 0.0;
          // One corner at or behind the camera plane discards the whole polygon, since its
          // projection would be turned inside out.
          if (!visible) break;
          std::vector<Vector> uv = r.uvs;
          // With missing or uneven coordinates the picture is spread over the polygon by its
          // corners: a quad gets all four, a triangle the first three, and points beyond the
          // fourth a default Vector.
          if (uv.size() != s.size()) {
            const Vector corners[4] = {Vector(0, 0, 0), Vector(0, 1, 0), Vector(1, 1, 0), Vector(1, 0, 0)};
            uv.assign(corners, corners + std::min<size_t>(4, s.size()));
            uv.resize(s.size());
          }
          const BaseBitmap* tex = r.texture.get();
          // Splits the polygon into a fan around point 0: a quad becomes 0, 1, 2 and 0, 2, 3. That
          // fits convex outlines with the points in order.
          for (size_t k = 1; k + 1 < s.size(); ++k) {
            const Vector ts[3] = {s[0], s[k], s[k + 1]};
            const Vector tuv[3] = {uv[0], uv[k], uv[k + 1]};
            RasterTriangle(cv, ts, tuv, tex, alpha);
          }
        }
        break;
      case DrawKind::Sphere:
        break;
    }
  }
  for (LONG y = 0; y < cv.h; ++y)
    for (LONG x = 0; x < cv.w; ++x) {
      const Vector& c = cv.px[size_t(y) * size_t(cv.w) + size_t(x)];
      // Bytes are made only after all blending, so rounding does not add up over overlapping
      // records.
      bmp->SetPixel(x, y, ToByte(c.x), ToByte(c.y), ToByte(c.z));
    }
  return TRUE;
}

}  // namespace hostimpl
