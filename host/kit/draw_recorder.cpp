/*
 * Draws a document's objects into a recording view and helps tests read the records. DrawDocument
 * runs the objects' Draw methods, which leave records in the BaseDraw; the query functions filter
 * those by kind, convert their points between object, camera, world and screen space, or print
 * them. LookAtCamera supplies the camera such a view needs.
 */
#include "hostkit/draw_recorder.h"

#include <sstream>

#include "host/base_document.h"
#include "host/base_object.h"
#include "host/node_data.h"

namespace hostkit {

hostimpl::ViewCamera LookAtCamera(const Vector& eye, const Vector& target, LONG width, LONG height, Real focal) {
  Vector d = (target - eye).GetNormalized();
  // When eye and target coincide there is no direction, so the camera looks along +z.
  if (d == Vector()) d = Vector(0, 0, 1);
  Vector up(0, 1, 0);
  // Looking straight up or down makes the cross product vanish, so z serves as the up vector
  // instead. In the usual case, d = (0, 0, 1) gives right = (1, 0, 0) and, from d % right, up =
  // (0, 1, 0).
  if ((up % d).GetLength() < 1e-9) up = Vector(0, 0, 1);
  const Vector right = (up % d).GetNormalized();
  hostimpl::ViewCamera cam;
  cam.mg = Matrix(eye, right, d % right, d);
  cam.width = width;
  cam.height = height;
  cam.focal = focal;
  return cam;
}

std::vector<DrawRecord> Drawn(const BaseDraw& bd, DrawKind kind) { return hostimpl::DrawRecordsOfKind(bd, kind); }

std::size_t CountDrawn(const BaseDraw& bd, DrawKind kind) {
  std::size_t n = 0;
  for (const auto& r : hostimpl::DrawRecords(bd)) n += r.kind == kind;
  return n;
}

std::vector<DrawRecord> TexturedQuads(const BaseDraw& bd) {
  std::vector<DrawRecord> out;
  for (const auto& r : hostimpl::DrawRecords(bd))
    if (r.kind == DrawKind::Texture && r.points.size() == 4) out.push_back(r);
  return out;
}

// Points that are not positions (a sphere's size) are passed through as they are.
static std::size_t PositionCount(const DrawRecord& r) { return r.kind == DrawKind::Sphere ? 1 : r.points.size(); }

// The result keeps the record's point order and count. Object points go through the record's own
// matrix, camera points through the view's matrix, and screen points are projected back with SW.
std::vector<Vector> WorldPoints(const BaseDraw& bd, const DrawRecord& r) {
  std::vector<Vector> out;
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    const Vector& p = r.points[i];
    if (i >= PositionCount(r))
      out.push_back(p);
    else if (r.space == DrawSpace::Object)
      out.push_back(r.matrix * p);
    else if (r.space == DrawSpace::Camera)
      out.push_back(bd.GetMg() * p);
    else
      out.push_back(bd.SW(p));
  }
  return out;
}

std::vector<Vector> ScreenPoints(const BaseDraw& bd, const DrawRecord& r) {
  // Screen records need no conversion; going through world space and back could only add rounding.
  if (r.space == DrawSpace::Screen) return r.points;
  std::vector<Vector> out = WorldPoints(bd, r);
  // Projects positions only: for a sphere that is point 0, and its size stays as recorded.
  for (std::size_t i = 0; i < PositionCount(r) && i < out.size(); ++i) out[i] = bd.WS(out[i]);
  return out;
}

std::vector<std::string> TextureTexts(const DrawRecord& r) {
  std::vector<std::string> out;
  if (r.texture)
    for (const auto& t : hostimpl::BitmapTexts(*r.texture)) out.push_back(t.text);
  return out;
}

namespace {

// The pass, draw state and matrices are set afresh for each call, so settings made by the previous
// object's Draw do not carry over. Objects whose node data is not an ObjectData count as skipped.
LONG DrawObject(BaseObject* op, LONG pass, BaseDraw& bd, BaseDrawHelp& bh) {
  auto* data = dynamic_cast<ObjectData*>(op->GetNodeData());
  if (!data) return DRAWRESULT_SKIP;
  hostimpl::SetDrawPass(bd, pass);
  hostimpl::ResetDrawState(bd);
  const Matrix mg = op->GetMg();
  hostimpl::SetDrawHelpMatrix(bh, mg);
  bd.SetMatrix_Matrix(op, mg);
  return data->Draw(op, pass, &bd, &bh);
}

}  // namespace

// Runs the object pass for the whole document before any handles, so handle records follow all
// object records. An object that answers DRAWRESULT_SKIP in the first pass gets no handle pass.
void DrawDocument(BaseDocument* doc, BaseDraw& bd) {
  BaseDrawHelp bh(&bd, doc);
  std::vector<BaseObject*> shown;
  for (BaseObject* op : hostimpl::ObjectsDepthFirst(doc))
    if (DrawObject(op, DRAWPASS_OBJECT, bd, bh) != DRAWRESULT_SKIP) shown.push_back(op);
  for (BaseObject* op : shown) DrawObject(op, DRAWPASS_HANDLES, bd, bh);
}

const char* KindName(DrawKind kind) {
  switch (kind) {
    case DrawKind::Line: return "Line";
    case DrawKind::Line2D: return "Line2D";
    case DrawKind::Point2D: return "Point2D";
    case DrawKind::Handle: return "Handle";
    case DrawKind::Circle: return "Circle";
    case DrawKind::Circle2D: return "Circle2D";
    case DrawKind::Sphere: return "Sphere";
    case DrawKind::Texture: return "Texture";
    case DrawKind::Point: return "Point";
  }
  // Reached for a value that matches none of the cases.
  return "?";
}

std::string Describe(const DrawRecord& r) {
  std::ostringstream s;
  auto vec = [&](const Vector& v) { s << "(" << v.x << ", " << v.y << ", " << v.z << ")"; };
  s << KindName(r.kind) << " [";
  for (std::size_t i = 0; i < r.points.size(); ++i) {
    if (i) s << " ";
    vec(r.points[i]);
  }
  s << "] pen ";
  vec(r.pen);
  // Only the flags are hexadecimal; without the switch back to std::dec, a pass of 16 would print
  // as 10.
  s << " transparency " << r.transparency << " type " << r.type << " flags 0x" << std::hex << r.flags << std::dec
    << " pass " << r.pass << " space "
    << (r.space == DrawSpace::Object ? "object" : r.space == DrawSpace::Camera ? "camera" : "screen");
  return s.str();
}

}  // namespace hostkit
