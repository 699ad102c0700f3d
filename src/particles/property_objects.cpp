/*
 * Turns the parameters of a property node into an id and a typed value. Each typed ReadParameters
 * runs the iProperty reading first, because the numeric ones then test the id just read to decide
 * whether the value counts voxels. If that first step fails, the typed reading stops before it
 * writes a value.
 */
#include "particles/property_objects.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "particles/particle_group.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

namespace {

constexpr std::int32_t kRadius = 0;

// The domain's voxel size; 1 (the unit grid of a scene-less object) while there is none.
double VoxelSize(const iBase& object) {
  GridSpace domain;
  return GetSceneDomain(object, domain) ? double(domain.cellSize) : 1.0;
}

// Converting an out-of-range double to int is undefined, so the limits are tested first: 3e9 gives
// INT32_MAX, NaN gives 0 and -0.9 gives 0.
int TruncateToInt(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int(v);
}

}  // namespace

bool iProperty::ReadParameters(int flags) {
  if (!iBase::ReadParameters(flags)) return false;
  propertyId = handle_.GetLong(kParamPropertyId, 75);
  return true;
}

template <>
void Property<double>::GetDataFlags(ULONG& mask) const {
  // The bits are OR-ed in, so a caller wanting this class's flags alone must start from 0.
  mask |= 0x402;
}
template <>
void Property<int>::GetDataFlags(ULONG& mask) const {
  mask |= 0x402;
}
template <>
void Property<Vec3D<double>>::GetDataFlags(ULONG& mask) const {
  mask |= 0x404;
}
template <>
void Property<bool>::GetDataFlags(ULONG& mask) const {
  mask |= 0x408;
}

template <>
bool Property<double>::ReadParameters(int flags) {
  if (!iProperty::ReadParameters(flags)) return false;
  value = handle_.GetDouble(kParamValue, 1.0);
  // Radii are given in voxels.
  if (propertyId == kRadius) value *= VoxelSize(*this);
  return true;
}

// Relies on propertyId being read already. With 4.9 and a voxel of 0.5, a radius becomes 4, then
// 4.5 x 0.5 = 2.25, then 2.
void ReadIntegerPropertyValue(Property<int>& property, int& value) {
  value = TruncateToInt(property.GetHandle().GetDouble(iProperty::kParamValue, 1.0));
  if (property.propertyId != kRadius) return;
  GridSpace domain;
  const double voxel = GetSceneDomain(property, domain) ? domain.cellSizeAxis.x : 1.0;
  value = TruncateToInt(std::floor((double(value) + 0.5) * voxel));
}

template <>
bool Property<int>::ReadParameters(int flags) {
  if (!iProperty::ReadParameters(flags)) return false;
  ReadIntegerPropertyValue(*this, value);
  return true;
}

template <>
bool Property<Vec3D<double>>::ReadParameters(int flags) {
  if (!iProperty::ReadParameters(flags)) return false;
  value = handle_.GetVector(kParamValue, Vec3D<double>());
  return true;
}

template <>
bool Property<bool>::ReadParameters(int flags) {
  if (!iProperty::ReadParameters(flags)) return false;
  value = handle_.GetBool(kParamValue, false);
  return true;
}

namespace {

// The null test must come before GetType.
bool TypeIn(const BaseList2D* op, std::initializer_list<LONG> types) {
  return op && std::find(types.begin(), types.end(), op->GetType()) != types.end();
}

}  // namespace

Bool IsScalarPropertyObject(const BaseList2D* op) {
  return TypeIn(op, {1300037, 1300043, 1300044, 1300045, 1300046, 1300047, 1300048, 1300049, 1300050, 1300117,
                     1300118, 1300130});
}

Bool IsVectorPropertyObject(const BaseList2D* op) {
  return TypeIn(op, {1300038, 1300051, 1300094, 1300095, 1300096, 1300097, 1300119, 1300120, 1300132});
}

// These match the extern templates in the header; another value type needs its own GetDataFlags
// and ReadParameters.
template class Property<double>;
template class Property<int>;
template class Property<Vec3D<double>>;
template class Property<bool>;

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
