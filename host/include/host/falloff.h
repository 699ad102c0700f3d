// The falloff library (1019541): a weight in [0, 1] at a world position, shaped around an object.
// An object keeps one service; its parameters live in the object's container.
//
//   Bool Init(GeListNode* node) {                 // ObjectData of a host object
//     falloff_ = FalloffService::Alloc();
//     auto* op = static_cast<BaseObject*>(node);
//     return falloff_ && falloff_->InitFalloff(op->GetDataInstance(), op->GetDocument(), op);
//   }
//   Real w = falloff_->Sample(op, particlePosition);   // any thread
//
// Shapes: infinite (1 everywhere) and spherical (1 at the object's origin, falling linearly to 0
// at FALLOFF_RADIUS in the object's frame, so the object's scale scales the sphere). A shape that
// names a registered falloff plug-in samples through that plug-in's `FalloffData`, between
// PrepareSampling and FreeSampling:
//
//   falloff_->PrepareSampling(op);                   // once per evaluation
//   Real w = falloff_->Sample(op, clonePosition);    // any thread
//   falloff_->FreeSampling();
#pragma once

#include "host/base_object.h"

class BaseDraw;
class BaseDrawHelp;
class Description;

constexpr LONG LIBRARY_FALLOFF = 1019541;

enum : LONG {
  FALLOFF_SHAPE = 5120,   // integer: FALLOFF_SHAPE_*; infinite by default
  FALLOFF_RADIUS = 5124,  // real: the sphere's radius, 100
  FALLOFF_SHAPE_INFINITE = 0,
  FALLOFF_SHAPE_SPHERE = 1,
  FALLOFF_GROUP = 5100,  // the description group of the falloff's parameters
};

// The record a falloff plug-in samples in: its matrix and inverse, the divisor of positions and the
// translation subtracted after the matrix.
struct FalloffDataData {
  Matrix mat;
  Matrix imat;
  Real scale = 1.0;
  Vector offset;
};

// Host parameters of every falloff that a plug-in may hide.
enum : LONG {
  FALLOFF_FUNCTION = 5103,
  FALLOFF_SIZE = 5125,
  FALLOFF_SCALE = 5126,
};

// The base of falloff plug-ins; the host calls these between its own falloff operations. Every
// operation has the host's default.
class FalloffData {
 public:
  virtual ~FalloffData() = default;
  // Defaults into the falloff's container; FALSE without one.
  virtual Bool Init(BaseContainer* bc) { return bc != nullptr; }
  // Before sampling; may set the record's matrices.
  virtual Bool InitFalloff(BaseContainer* bc, FalloffDataData& data) { return TRUE; }
  // The weight at `p` into `result`; a falloff that has none leaves it as the host preset it.
  virtual void Sample(const Vector& p, const FalloffDataData& data, Real* result) {}
  virtual void FreeFalloff(FalloffDataData& data) {}
  // Whether a description entry is shown.
  virtual Bool GetDVisible(LONG id) { return TRUE; }
};

class FalloffService {
 public:
  static FalloffService* Alloc();
  static void Free(FalloffService*& f);

  // Writes the parameters the container lacks, a plug-in shape's defaults among them (an object's
  // stored values stay). FALSE without a container.
  Bool InitFalloff(BaseContainer* bc, BaseDocument* doc, BaseObject* op);
  // The falloff reacts to no message; TRUE.
  Bool Message(LONG id, BaseContainer* bc, void* data) { return TRUE; }
  // Adds the falloff's group and parameters to the object's description.
  Bool AddFalloffToDescription(Description* description, BaseContainer* bc);
  // Spherical: three circles of the radius at the object's matrix; infinite: nothing. Only in the
  // object pass; DRAWRESULT_OK, else DRAWRESULT_SKIP.
  LONG Draw(BaseDraw* bd, BaseDrawHelp* bh, LONG drawpass, BaseObject* op);
  // The weight at a world position, from the object's container and global matrix; 0 for a
  // position that is not finite, a radius that is not above 0, or no object. A plug-in shape
  // answers 0 unless prepared and bound, else the plug-in's result (preset 0) clamped to [0, 1],
  // 0 when not finite; the plug-in gets the position in the record's frame (`imat` * p).
  Real Sample(const BaseObject* op, const Vector& p) const;

  // For a plug-in shape: makes the plug-in's data when the shape changed (its defaults join the
  // entries the container lacks), presets the record to the object's global matrix and its
  // inverse, scale 1 and no offset, and lets the plug-in bind what it samples. TRUE when it bound
  // something; TRUE for the built-in shapes, which need no preparation.
  Bool PrepareSampling(BaseObject* op);
  // The plug-in lets go of what it bound; samples answer 0 until prepared again.
  void FreeSampling();

 private:
  FalloffService() = default;
  ~FalloffService();
  // The plug-in data for `shape`, made afresh when the shape changed; nullptr for a shape no
  // falloff plug-in registered.
  FalloffData* PluginFor(LONG shape, BaseContainer* bc);

  LONG pluginShape_ = 0;
  FalloffData* plugin_ = nullptr;  // owned
  FalloffDataData record_;
  Bool bound_ = FALSE;
};
