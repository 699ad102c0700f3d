// The engine's only path to host data: one host object and a link to it, with typed getters that
// fall back to the caller's default whenever the object or the parameter is missing.
//
//   C4D_InterfaceHandler h(op);
//   double size = h.GetDouble(1000, 100.0);
//   if (!h.IsLinkedTo(1300000, doc)) { /* the object was deleted or replaced */ }
#pragma once

#include <cstdint>

#include "core/vec3d.h"
#include "host/host.h"

namespace QUARN_GLOBAL {

class C4D_InterfaceHandler {
 public:
  // An empty handle for nullptr; otherwise a link to `op` is kept beside the pointer.
  explicit C4D_InterfaceHandler(BaseObject* op = nullptr);
  C4D_InterfaceHandler(const C4D_InterfaceHandler& other);
  C4D_InterfaceHandler& operator=(const C4D_InterfaceHandler& other);
  // Takes `op` and points the link at it.
  void SetObject(BaseObject* op);

  // Slots 0-27, in this order.
  virtual ~C4D_InterfaceHandler();
  virtual Vec3D<double> GetVector(LONG id, const Vec3D<double>& preset);
  // Each component truncated toward zero.
  virtual VecInt3D GetVectorInt(LONG id, const VecInt3D& preset);
  virtual float GetFloat(LONG id, float preset);
  virtual double GetDouble(LONG id, double preset);
  virtual LONG GetLong(LONG id, LONG preset);
  virtual int GetInt(LONG id, int preset);
  virtual bool GetBool(LONG id, bool preset);
  // A copy the caller owns (host allocator: free it with GeFree), also of the default when the
  // value comes from it; nullptr for a null default.
  virtual char* GetString(LONG id, const char* preset);
  // Resolved in `doc`, the host object's own document when nullptr; host objects only.
  virtual BaseObject* GetObjectLink(LONG id, BaseDocument* doc);
  // The same for any node.
  virtual BaseList2D* GetLink(LONG id, BaseDocument* doc);
  virtual void SetVector(LONG id, const Vec3D<double>& v);
  virtual void SetVectorInt(LONG id, const VecInt3D& v);
  virtual void SetFloat(LONG id, float v);
  virtual void SetDouble(LONG id, double v);
  virtual void SetLong(LONG id, LONG v);
  virtual void SetInt(LONG id, int v);
  virtual void SetBool(LONG id, bool v);
  virtual void SetString(LONG id, const char* text);
  virtual void SetObjectLink(LONG id, BaseList2D* node);
  virtual void SetLink(LONG id, BaseList2D* node);
  // The host object's enabled check box.
  virtual bool IsEnabled();
  virtual bool HasObject();
  // TRUE when the link, resolved in `doc` for `type`, still gives exactly the handled object.
  virtual bool IsLinkedTo(LONG type, BaseDocument* doc);
  // The data dirty counter; FALSE with `out` untouched while the enabled box is off.
  virtual bool GetDirtyCount(std::uint32_t& out);
  // Marks the data changed and sends message 5.
  virtual void SetDirty();
  virtual String GetHostString(String& out, LONG id);
  // Takes ownership of `text` (made with gNew) and frees it in every case.
  virtual void SetHostString(LONG id, String* text);

  String GetName(String& out) const;
  InExcludeData* GetInExclude(LONG id) const;
  SplineData* GetSpline(LONG id) const;
  // The gradient value (custom data 1000481) stored under `id`, or nullptr.
  CustomDataType* GetGradient(LONG id) const;
  // The y of the curve's point at x; 0.0 without object or curve.
  double SampleSpline(LONG id, float x) const;
  static double SampleSplineData(const SplineData* spline, float x);

  BaseObject* GetObject() const { return object_; }

 private:
  BaseContainer* Data() const { return object_ ? object_->GetDataInstance() : nullptr; }

  BaseObject* object_ = nullptr;
  BaseLink* link_ = nullptr;
};

}  // namespace QUARN_GLOBAL
