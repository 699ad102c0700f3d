/*
 * Turns a position into a gradient parameter t and multiplies the colour found there into the
 * chain's value. ReadParameters and ResolveLinks bring host settings into simulation units,
 * Prepare readies the gradient for sampling, and Finish releases it. Evaluate works from the
 * cached inverse matrix, the length in use and the optional direction source, so these have to be
 * current before points are evaluated.
 */
#include "constraints/constraint_gradient.h"

#include <cmath>

#include "core/direction_source.h"
#include "core/grid_space.h"
#include "core/scene.h"
#include "host/gradient.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

// The gradient stored in the host object's parameter, or none.
const Gradient* ReadGradient(const C4D_InterfaceHandler& handle) {
  return dynamic_cast<const Gradient*>(handle.GetGradient(GradientConstraint::kParamGradient));
}

// Host units to simulation units per axis; unscaled before the scene has a domain.
Vec3D<double> HostToSimulation(const GridSpace* domain) {
  return domain ? domain->extentOverSize : Vec3D<double>(1.0, 1.0, 1.0);
}

}  // namespace

GradientConstraint::GradientConstraint(const GradientConstraint& other) : Constraint(other) { CopyFields(other); }

GradientConstraint& GradientConstraint::operator=(const GradientConstraint& other) {
  if (this != &other) {
    Constraint::operator=(other);
    CopyFields(other);
  }
  return *this;
}

GradientConstraint::~GradientConstraint() {
  gradient_ = nullptr;
  source_ = nullptr;
}

void GradientConstraint::CopyFields(const GradientConstraint& other) {
  gradient_ = other.gradient_;
  length_ = other.length_;
  reference_ = other.reference_;
  inverse_ = other.inverse_;
  mode_ = other.mode_;
  positiveOnly_ = other.positiveOnly_;
  squared_ = other.squared_;
  lengthUsed_ = other.lengthUsed_;
  ports_ = iPortData();
  source_ = nullptr;
}

bool GradientConstraint::ReadParameters(int flags) {
  if (!Constraint::ReadParameters(flags)) return false;
  gradient_ = ReadGradient(handle_);
  // The length is one number and takes the domain's x scale: 100 host units at a scale of 2 become
  // 200.
  SetSettings(handle_.GetLong(kParamMode, 0), handle_.GetDouble(kParamLength, 0.0) * HostToSimulation(GetSceneSettings()).x,
              handle_.GetBool(kParamPositiveOnly, false), handle_.GetBool(kParamSquared, true));
  return true;
}

void GradientConstraint::SetSettings(std::int32_t mode, double length, bool positiveOnly, bool squared) {
  mode_ = mode;
  length_ = length;
  positiveOnly_ = positiveOnly;
  squared_ = squared;
  // Squaring the length along with the distance saves the root in Parameter. The result is the
  // square of the linear ratio: 50 over 100 gives 2500 / 10000 = 0.25.
  lengthUsed_ = squared ? length * length : length;
}

void GradientConstraint::SetReference(const Matrix& reference) {
  reference_ = reference;
  // Kept in step with reference_ here, so that Parameter need not invert the matrix for each
  // point.
  inverse_ = Invert(reference);
}

void GradientConstraint::SetAlignmentSource(iBase* source) {
  // The old source goes first, so a null argument leaves none. An object that is no direction
  // source still fills the port, but source_ stays null and the mode decides the distance.
  ports_.RemovePort(0);
  source_ = nullptr;
  if (!source) return;
  ports_.SetPort(0, source);
  source_ = dynamic_cast<iDirectionSource*>(source);
}

bool GradientConstraint::ResolveLinks(int flags) {
  if (!iBase::ResolveLinks(flags)) return false;
  BaseDocument* doc = scene_ ? scene_->GetDocument() : nullptr;
  BaseObject* reference = handle_.GetObjectLink(kParamReference, doc);
  if (!reference) reference = GetHostObject();
  Matrix m = reference ? reference->GetMg() : Matrix();
  const Vec3D<double> scale = HostToSimulation(GetSceneSettings());
  // Only the offset is scaled; the axes keep the host's orientation and length.
  m.off = Vector(m.off.x * scale.x, m.off.y * scale.y, m.off.z * scale.z);
  SetReference(m);
  BaseObject* alignment = handle_.GetObjectLink(kParamAlignment, doc);
  SetAlignmentSource(alignment && scene_
                         ? scene_->FindObject(alignment, kCategorySettings, kDataBitAny, kDataBitAny, kTypeAny)
                         : nullptr);
  return true;
}

void GradientConstraint::Prepare(void*) {
  // A Finish of an earlier owner in this stage dropped the gradient; this owner is gated too.
  if (!gradient_) gradient_ = ReadGradient(handle_);
  if (!gradient_) {
    SetState(kStateDataReady, false);
    return;
  }
  auto* g = const_cast<Gradient*>(gradient_);
  // Freeing before the new InitRender lets Prepare run twice without a Finish in between.
  g->FreeRender();
  g->InitRender(nullptr);
  SetState(kStateDataReady, true);
}

void GradientConstraint::Finish() {
  if (gradient_) const_cast<Gradient*>(gradient_)->FreeRender();
  // A gradient given through SetGradient is dropped too; the next Prepare looks only in the host
  // parameter.
  gradient_ = nullptr;
  SetState(kStateDataReady, false);
}

double GradientConstraint::Parameter(const Vec3D<double>& p) const {
  const Vector q = inverse_ * Vector(p.x, p.y, p.z);
  double d = 0.0;
  // A direction source takes precedence over the mode, and the positive-side setting then has no
  // effect; that setting matters only for the axis modes.
  if (source_) {
    const Vec3D<double> v = source_->GetDirectionAt(p, 0);
    const double squared = v.x * v.x + v.y * v.y + v.z * v.z;
    d = squared_ ? squared : std::sqrt(squared);
  } else if (mode_ >= kGradientAxisX && mode_ <= kGradientAxisZ) {
    const double c = mode_ == kGradientAxisX ? q.x : mode_ == kGradientAxisY ? q.y : q.z;
    if (positiveOnly_ && c < 0.0) return 0.0;
    d = squared_ ? c * c : std::abs(c);
  } else if (mode_ == kGradientRadial) {
    // The product of a vector with itself is its dot product, the squared distance from the
    // reference's origin.
    const double squared = q * q;
    d = squared_ ? squared : std::sqrt(squared);
  } else {
    return 0.0;
  }
  // Tested before the division, because 0 / 0 would be NaN and end up at 1 instead of 0.
  if (d == 0.0) return 0.0;
  const double t = d / lengthUsed_;
  // A length of 0 puts every point with a distance at the end; so does a position that is no number.
  return t < 1.0 ? t : 1.0;
}

bool GradientConstraint::Evaluate(const Vec3D<double>& position, double& value, void*, LONG) {
  // The pointer is tested, not the ready state, so a gradient from SetGradient can be evaluated
  // without Prepare.
  if (!gradient_) return true;
  const double t = Parameter(position);
  return MultiplyInto(gradient_->CalcGradientPixel(t).x, value);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
