/*
 * Reads and writes the parameters of one host object through its data container, converting
 * between engine types and host types. Each typed accessor first asks Data() for the container;
 * without an object, getters return the preset or an empty result and setters do nothing. The raw
 * pointer serves all data access, while the link is consulted only by IsLinkedTo. Accessors
 * therefore don't notice a deleted object, so a caller holding a handle across document changes
 * has to call IsLinkedTo first.
 */
#include "core/interface_handler.h"

#include <cmath>
#include <cstring>

namespace QUARN_GLOBAL {

namespace {

constexpr LONG kGradientType = 1000481;

// Truncation toward zero without overflow: out-of-range values clamp, NaN gives 0.
std::int32_t TruncateToInt(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it.
  if (std::isnan(v)) return 0;
  if (v >= double(INT32_MAX)) return INT32_MAX;
  if (v <= double(INT32_MIN)) return INT32_MIN;
  return std::int32_t(v);
}

// A zero-terminated copy on the host allocator (length + 2 bytes); nullptr when out of memory.
char* CopyText(const char* text, std::size_t length) {
  // Only length bytes are written, so the terminator relies on GeAlloc returning cleared memory. A
  // four-byte text gets a six-byte block.
  auto* out = static_cast<char*>(GeAlloc(length + 2));
  if (out && length) std::memcpy(out, text, length);
  return out;
}

}  // namespace

// A non-null object_ comes with an allocated link_, while an empty handle allocates nothing.
C4D_InterfaceHandler::C4D_InterfaceHandler(BaseObject* op) : object_(op) {
  if (op) {
    link_ = BaseLink::Alloc();
    link_->SetLink(op);
  }
}

// Delegating gives the copy a link of its own, so each destructor frees a different one.
C4D_InterfaceHandler::C4D_InterfaceHandler(const C4D_InterfaceHandler& other) : C4D_InterfaceHandler(other.object_) {}

C4D_InterfaceHandler& C4D_InterfaceHandler::operator=(const C4D_InterfaceHandler& other) {
  if (this == &other) return *this;
  if (!link_) link_ = BaseLink::Alloc();
  // An empty source may leave the old target in link_. That is harmless because object_ becomes
  // null and IsLinkedTo tests it first.
  if (other.link_) other.link_->CopyTo(link_);
  object_ = other.object_;
  return *this;
}

void C4D_InterfaceHandler::SetObject(BaseObject* op) {
  object_ = op;
  if (!op) return;
  if (!link_) link_ = BaseLink::Alloc();
  link_->SetLink(op);
}

// The handle owns the link but not the host object, which outlives it.
C4D_InterfaceHandler::~C4D_InterfaceHandler() {
  BaseLink::Free(link_);
  object_ = nullptr;
}

Vec3D<double> C4D_InterfaceHandler::GetVector(LONG id, const Vec3D<double>& preset) {
  BaseContainer* bc = Data();
  if (!bc) return preset;
  Vector v = bc->GetVector(id, Vector(preset.x, preset.y, preset.z));
  return Vec3D<double>(v.x, v.y, v.z);
}

// The preset passes through doubles and back unchanged, since a double holds any 32-bit integer
// exactly.
VecInt3D C4D_InterfaceHandler::GetVectorInt(LONG id, const VecInt3D& preset) {
  BaseContainer* bc = Data();
  if (!bc) return preset;
  Vector v = bc->GetVector(id, Vector(preset.x, preset.y, preset.z));
  return VecInt3D(TruncateToInt(v.x), TruncateToInt(v.y), TruncateToInt(v.z));
}

float C4D_InterfaceHandler::GetFloat(LONG id, float preset) {
  BaseContainer* bc = Data();
  return bc ? float(bc->GetReal(id, double(preset))) : preset;
}

double C4D_InterfaceHandler::GetDouble(LONG id, double preset) {
  BaseContainer* bc = Data();
  return bc ? bc->GetReal(id, preset) : preset;
}

LONG C4D_InterfaceHandler::GetLong(LONG id, LONG preset) {
  BaseContainer* bc = Data();
  return bc ? bc->GetLong(id, preset) : preset;
}

int C4D_InterfaceHandler::GetInt(LONG id, int preset) { return GetLong(id, preset); }

bool C4D_InterfaceHandler::GetBool(LONG id, bool preset) {
  BaseContainer* bc = Data();
  return bc ? bc->GetBool(id, preset) == 1 : preset;
}

char* C4D_InterfaceHandler::GetString(LONG id, const char* preset) {
  BaseContainer* bc = Data();
  const GeData* stored = bc ? bc->GetDataPointer(id) : nullptr;
  // A stored empty text still counts as present and yields an empty copy, whereas a number under
  // the id falls back to the preset.
  if (!stored || (stored->GetType() != DA_STRING && stored->GetType() != DA_FILENAME))
    return preset ? CopyText(preset, std::strlen(preset)) : nullptr;
  const String text = stored->GetString();
  return CopyText(text.Std().data(), text.Std().size());
}

BaseObject* C4D_InterfaceHandler::GetObjectLink(LONG id, BaseDocument* doc) {
  BaseContainer* bc = Data();
  if (!bc) return nullptr;
  // A container implies a non-null object_, so asking it for its document is valid here. The Obase
  // filter is what makes the downcast correct: a linked tag gives nullptr.
  return static_cast<BaseObject*>(bc->GetLink(id, doc ? doc : object_->GetDocument(), Obase));
}

BaseList2D* C4D_InterfaceHandler::GetLink(LONG id, BaseDocument* doc) {
  BaseContainer* bc = Data();
  if (!bc) return nullptr;
  return bc->GetLink(id, doc ? doc : object_->GetDocument());
}

void C4D_InterfaceHandler::SetVector(LONG id, const Vec3D<double>& v) {
  if (BaseContainer* bc = Data()) bc->SetVector(id, Vector(v.x, v.y, v.z));
}

void C4D_InterfaceHandler::SetVectorInt(LONG id, const VecInt3D& v) {
  // Stored as a real vector, so GetVector can read the same id.
  if (BaseContainer* bc = Data()) bc->SetVector(id, Vector(v.x, v.y, v.z));
}

void C4D_InterfaceHandler::SetFloat(LONG id, float v) {
  if (BaseContainer* bc = Data()) bc->SetReal(id, double(v));
}

void C4D_InterfaceHandler::SetDouble(LONG id, double v) {
  if (BaseContainer* bc = Data()) bc->SetReal(id, v);
}

void C4D_InterfaceHandler::SetLong(LONG id, LONG v) {
  if (BaseContainer* bc = Data()) bc->SetLong(id, v);
}

void C4D_InterfaceHandler::SetInt(LONG id, int v) { SetLong(id, v); }

void C4D_InterfaceHandler::SetBool(LONG id, bool v) {
  if (BaseContainer* bc = Data()) bc->SetBool(id, v);
}

void C4D_InterfaceHandler::SetString(LONG id, const char* text) {
  if (BaseContainer* bc = Data()) bc->SetString(id, String(text));
}

void C4D_InterfaceHandler::SetObjectLink(LONG id, BaseList2D* node) { SetLink(id, node); }

void C4D_InterfaceHandler::SetLink(LONG id, BaseList2D* node) {
  if (BaseContainer* bc = Data()) bc->SetLink(id, node);
}

bool C4D_InterfaceHandler::IsEnabled() { return object_ && object_->GetDeformMode(); }

bool C4D_InterfaceHandler::HasObject() { return object_ != nullptr; }

// The link detects deletion. object_ is only compared by address, never read through, so the call
// works after the object has been freed. The type filters as well: a null object passes for Obase
// and Onull but not for Opolygon.
bool C4D_InterfaceHandler::IsLinkedTo(LONG type, BaseDocument* doc) {
  if (!link_ || !object_) return false;
  BaseList2D* node = link_->GetLink(doc, type);
  return node != nullptr && node == object_;
}

bool C4D_InterfaceHandler::GetDirtyCount(std::uint32_t& out) {
  if (!object_ || !object_->GetDeformMode()) return false;
  out = object_->GetDirty(DIRTYFLAGS_DATA);
  return true;
}

void C4D_InterfaceHandler::SetDirty() {
  if (!object_) return;
  // The counter moves before the message goes out, so a receiver comparing counters already sees
  // the change.
  object_->SetDirty(DIRTYFLAGS_DATA);
  object_->Message(MSG_UPDATE);
}

String C4D_InterfaceHandler::GetHostString(String& out, LONG id) {
  BaseContainer* bc = Data();
  out = bc ? bc->GetString(id) : String();
  return out;
}

void C4D_InterfaceHandler::SetHostString(LONG id, String* text) {
  if (BaseContainer* bc = Data(); bc && text) bc->SetString(id, *text);
  // Freed after the container has taken the text, and also when there is no object, so the caller
  // must not use the pointer afterwards.
  gDelete(text);
}

String C4D_InterfaceHandler::GetName(String& out) const {
  out = object_ ? object_->GetName() : String();
  return out;
}

InExcludeData* C4D_InterfaceHandler::GetInExclude(LONG id) const {
  BaseContainer* bc = Data();
  // The requested type guards the cast: a curve stored under the id gives nullptr instead of a
  // wrongly typed pointer.
  return bc ? static_cast<InExcludeData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST)) : nullptr;
}

SplineData* C4D_InterfaceHandler::GetSpline(LONG id) const {
  BaseContainer* bc = Data();
  return bc ? static_cast<SplineData*>(bc->GetCustomDataType(id, CUSTOMDATATYPE_SPLINE)) : nullptr;
}

CustomDataType* C4D_InterfaceHandler::GetGradient(LONG id) const {
  BaseContainer* bc = Data();
  return bc ? bc->GetCustomDataType(id, kGradientType) : nullptr;
}

// A missing object or curve arrives as nullptr, which SampleSplineData turns into 0.0.
double C4D_InterfaceHandler::SampleSpline(LONG id, float x) const { return SampleSplineData(GetSpline(id), x); }

double C4D_InterfaceHandler::SampleSplineData(const SplineData* spline, float x) {
  return spline ? spline->GetPoint(double(x)).y : 0.0;
}

}  // namespace QUARN_GLOBAL
