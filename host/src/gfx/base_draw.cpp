#include "host/base_draw.h"

#include "host/base_document.h"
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
    bd.cameraInv_ = Invert(cam.mg);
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
  static void Reset(BaseDraw& bd) {
    bd.space_ = DrawSpace::Object;
    bd.matrix_ = Matrix();
    bd.object_ = nullptr;
    bd.pen_ = Vector(1.0, 1.0, 1.0);
    bd.transparency_ = 0;
    bd.lightList_ = 0;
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

const std::vector<DrawRecord>& DrawRecords(const BaseDraw& bd) { return DrawAccess::Records(bd); }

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
  if (sceneCamera_ || !doc) return sceneCamera_;
  for (BaseObject* op = doc->GetFirstObject(); op;) {
    if (op->GetType() == Ocamera) return op;
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
  return nullptr;
}

BaseDraw::BaseDraw() = default;
BaseDraw::~BaseDraw() = default;

DrawRecord& BaseDraw::Add(DrawKind kind, DrawSpace space) {
  DrawRecord& r = records_.emplace_back();
  r.kind = kind;
  r.space = space;
  r.matrix = matrix_;
  r.object = object_;
  r.pen = pen_;
  r.transparency = transparency_;
  r.pass = pass_;
  return r;
}

void BaseDraw::SetMatrix_Matrix(BaseObject* op, const Matrix& mg) {
  space_ = DrawSpace::Object;
  matrix_ = mg;
  object_ = op;
}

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
    auto copy = std::make_shared<BaseBitmap>();
    bmp->CopyTo(copy.get());
    r.texture = std::move(copy);
  }
}

void BaseDraw::GetFrame(LONG* cl, LONG* ct, LONG* cr, LONG* cb) const {
  if (cl) *cl = 0;
  if (ct) *ct = 0;
  if (cr) *cr = width_ - 1;
  if (cb) *cb = height_ - 1;
}

Real BaseDraw::FocalPixels() const { return Real(width_) * focal_ / aperture_; }

// The optical axis passes through the middle of the frame.
Vector BaseDraw::WS(const Vector& p) const {
  const Vector c = cameraInv_ * p;
  Real z = c.z;
  if (std::abs(z) < kMinDepth) z = kMinDepth;
  const Real f = FocalPixels();
  const Real cx = (width_ - 1) * 0.5, cy = (height_ - 1) * 0.5;
  return Vector(cx + c.x * f / z, cy - c.y * f / z, c.z);
}

Vector BaseDraw::SW(const Vector& p) const {
  const Real f = FocalPixels();
  const Real cx = (width_ - 1) * 0.5, cy = (height_ - 1) * 0.5;
  return camera_ * Vector((p.x - cx) * p.z / f, -(p.y - cy) * p.z / f, p.z);
}

Real BaseDraw::WP_S(Real z, Bool horizontal) const { return z > 0.0 ? FocalPixels() / z : 0.0; }

Real BaseDraw::PW_S(Real z, Bool horizontal) const { return z > 0.0 ? z / FocalPixels() : 0.0; }
