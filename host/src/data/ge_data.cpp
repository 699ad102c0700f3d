#include "host/ge_data.h"

#include <cmath>
#include <map>
#include <mutex>

#include "host/base_container.h"
#include "host/base_link.h"
#include "host/in_exclude_data.h"
#include "host/spline_data.h"
#include "host/gradient.h"

namespace {

// Truncation toward zero that never overflows: out-of-range values clamp, NaN gives 0.
LONG TruncateToLong(Real v) {
  if (std::isnan(v)) return 0;
  if (v >= Real(MAXLONGl)) return MAXLONGl;
  if (v <= Real(MINLONGl)) return MINLONGl;
  return LONG(v);
}

}  // namespace

GeData::GeData() = default;
GeData::GeData(LONG v) : v_(v) {}
GeData::GeData(Bool v) : v_(LONG(v ? 1 : 0)) {}
GeData::GeData(Real v) : v_(v) {}
GeData::GeData(const Vector& v) : v_(v) {}
GeData::GeData(const Matrix& v) : v_(v) {}
GeData::GeData(const BaseTime& v) : v_(v) {}
GeData::GeData(const String& v) : v_(v) {}
GeData::GeData(const char* v) : v_(String(v)) {}
GeData::GeData(const Filename& v) : v_(v) {}
GeData::GeData(GeData&& o) noexcept = default;
GeData& GeData::operator=(GeData&& o) noexcept = default;
GeData::GeData(const BaseContainer& v) : v_(std::make_unique<BaseContainer>(v)) {}
GeData::GeData(const BaseLink& v) : v_(std::make_unique<BaseLink>(v)) {}

GeData::GeData(BaseList2D* node) {
  auto link = std::make_unique<BaseLink>();
  link->SetLink(node);
  v_ = std::move(link);
}

GeData::GeData(LONG type, const CustomDataType& data) { SetCustomDataType(type, data); }

GeData::GeData(LONG type, DefaultValueType) {
  auto data = hostimpl::AllocCustomData(type);
  if (data) v_ = Custom{type, std::move(data)};
}

GeData::GeData(const GeData& o) { *this = o; }

GeData& GeData::operator=(const GeData& o) {
  if (this == &o) return *this;
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::unique_ptr<BaseContainer>>) {
          v_ = std::make_unique<BaseContainer>(*x);
        } else if constexpr (std::is_same_v<T, std::unique_ptr<BaseLink>>) {
          v_ = std::make_unique<BaseLink>(*x);
        } else if constexpr (std::is_same_v<T, Custom>) {
          std::unique_ptr<CustomDataType> copy(x.data ? x.data->Clone() : nullptr);
          if (copy) v_ = Custom{x.type, std::move(copy)};
          else v_ = std::monostate();
        } else {
          v_ = x;
        }
      },
      o.v_);
  return *this;
}

GeData::~GeData() = default;

LONG GeData::GetType() const {
  switch (v_.index()) {
    case 0: return DA_NIL;
    case 1: return DA_LONG;
    case 2: return DA_REAL;
    case 3: return DA_VECTOR;
    case 4: return DA_MATRIX;
    case 5: return DA_TIME;
    case 6: return DA_STRING;
    case 7: return DA_FILENAME;
    case 8: return DA_CONTAINER;
    case 9: return DA_ALIASLINK;
    default: return std::get<Custom>(v_).type;
  }
}

LONG GeData::GetLong() const {
  if (auto* l = std::get_if<LONG>(&v_)) return *l;
  if (auto* r = std::get_if<Real>(&v_)) return TruncateToLong(*r);
  return 0;
}

Real GeData::GetReal() const {
  if (auto* r = std::get_if<Real>(&v_)) return *r;
  if (auto* l = std::get_if<LONG>(&v_)) return Real(*l);
  return 0.0;
}

Vector GeData::GetVector() const {
  auto* v = std::get_if<Vector>(&v_);
  return v ? *v : Vector();
}

Matrix GeData::GetMatrix() const {
  auto* v = std::get_if<Matrix>(&v_);
  return v ? *v : Matrix();
}

BaseTime GeData::GetTime() const {
  auto* v = std::get_if<BaseTime>(&v_);
  return v ? *v : BaseTime();
}

String GeData::GetString() const {
  if (auto* s = std::get_if<String>(&v_)) return *s;
  if (auto* f = std::get_if<Filename>(&v_)) return f->GetString();
  return String();
}

Filename GeData::GetFilename() const {
  if (auto* f = std::get_if<Filename>(&v_)) return *f;
  if (auto* s = std::get_if<String>(&v_)) return Filename(*s);
  return Filename();
}

BaseContainer* GeData::GetContainer() {
  auto* c = std::get_if<std::unique_ptr<BaseContainer>>(&v_);
  return c ? c->get() : nullptr;
}

const BaseContainer* GeData::GetContainer() const {
  auto* c = std::get_if<std::unique_ptr<BaseContainer>>(&v_);
  return c ? c->get() : nullptr;
}

BaseLink* GeData::GetBaseLink() const {
  auto* l = std::get_if<std::unique_ptr<BaseLink>>(&v_);
  return l ? l->get() : nullptr;
}

BaseList2D* GeData::GetLink(const BaseDocument* doc, LONG instanceof) const {
  BaseLink* l = GetBaseLink();
  return l ? l->GetLink(doc, instanceof) : nullptr;
}

CustomDataType* GeData::GetCustomDataType(LONG type) const {
  auto* c = std::get_if<Custom>(&v_);
  return c && c->type == type ? c->data.get() : nullptr;
}

void GeData::Free() { v_ = std::monostate(); }
void GeData::SetLong(LONG v) { v_ = v; }
void GeData::SetReal(Real v) { v_ = v; }
void GeData::SetVector(const Vector& v) { v_ = v; }
void GeData::SetMatrix(const Matrix& v) { v_ = v; }
void GeData::SetTime(const BaseTime& v) { v_ = v; }
void GeData::SetString(const String& v) { v_ = v; }
void GeData::SetFilename(const Filename& v) { v_ = v; }
void GeData::SetContainer(const BaseContainer& v) { v_ = std::make_unique<BaseContainer>(v); }
void GeData::SetBaseLink(const BaseLink& v) { v_ = std::make_unique<BaseLink>(v); }

void GeData::SetCustomDataType(LONG type, const CustomDataType& data) {
  std::unique_ptr<CustomDataType> copy(data.Clone());
  if (copy) v_ = Custom{type, std::move(copy)};
  else v_ = std::monostate();
}

bool operator==(const GeData& a, const GeData& b) {
  if (a.v_.index() != b.v_.index()) return false;
  return std::visit(
      [&b](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.v_);
        if constexpr (std::is_same_v<T, std::unique_ptr<BaseContainer>> ||
                      std::is_same_v<T, std::unique_ptr<BaseLink>>) {
          return *x == *y;
        } else if constexpr (std::is_same_v<T, GeData::Custom>) {
          return x.type == y.type && x.data->IsEqual(*y.data);
        } else {
          return x == y;
        }
      },
      a.v_);
}

namespace hostimpl {

namespace {
std::mutex& RegistryMutex() {
  static std::mutex m;
  return m;
}
std::map<LONG, CustomDataAlloc>& Registry() {
  static std::map<LONG, CustomDataAlloc> r = {
      {CUSTOMDATATYPE_INEXCLUDE_LIST, [] { return static_cast<CustomDataType*>(new InExcludeData()); }},
      {CUSTOMDATATYPE_SPLINE, [] { return static_cast<CustomDataType*>(new SplineData()); }},
      {CUSTOMDATATYPE_GRADIENT, [] { return static_cast<CustomDataType*>(new Gradient()); }},
  };
  return r;
}
}  // namespace

Bool RegisterCustomDataType(LONG type, CustomDataAlloc alloc) {
  if (!alloc || type <= DA_CONTAINER) return FALSE;
  std::lock_guard lock(RegistryMutex());
  return Registry().emplace(type, alloc).second;
}

std::unique_ptr<CustomDataType> AllocCustomData(LONG type) {
  CustomDataAlloc alloc = nullptr;
  {
    std::lock_guard lock(RegistryMutex());
    auto it = Registry().find(type);
    if (it != Registry().end()) alloc = it->second;
  }
  return std::unique_ptr<CustomDataType>(alloc ? alloc() : nullptr);
}

Bool IsCustomDataTypeRegistered(LONG type) {
  std::lock_guard lock(RegistryMutex());
  return Registry().count(type) != 0;
}

}  // namespace hostimpl
