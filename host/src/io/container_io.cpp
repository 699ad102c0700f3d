// Containers, typed values and the built-in custom data types on HyperFile.
#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/base_container.h"
#include "host/document_io.h"
#include "host/hyperfile.h"
#include "host/in_exclude_data.h"
#include "host/spline_data.h"
#include "link_ids.h"
#include "read_stop.h"

namespace hostimpl {

namespace {

// The innermost scope: a plain pointer, so that no thread registers a destructor for it (which
// could be refused and abort the process).
thread_local const LinkIdScope* t_innermostBinding = nullptr;

const LinkIds* BoundIds(const HyperFile* hf) { return LinkIdScope::Bound(hf); }

}  // namespace

LinkIdScope::LinkIdScope(const HyperFile* hf, const LinkIds* ids) : hf_(hf), ids_(ids), outer_(t_innermostBinding) {
  t_innermostBinding = this;
}
LinkIdScope::~LinkIdScope() { t_innermostBinding = outer_; }

const LinkIds* LinkIdScope::Bound(const HyperFile* hf) {
  for (const LinkIdScope* s = t_innermostBinding; s; s = s->outer_)
    if (s->hf_ == hf) return s->ids_;
  return nullptr;
}

Bool WriteLinkId(HyperFile* hf, const BaseLink& link) {
  if (!hf) return FALSE;
  ULLONG uid = link.GetTargetId();
  const LinkIds* ids = BoundIds(hf);
  return hf->WriteLLong(ids ? (uid ? ids->ToStored(uid) : 0) : LLONG(uid));
}

Bool ReadLinkId(HyperFile* hf, BaseLink* link) {
  LLONG stored = 0;
  if (!hf || !hf->ReadLLong(&stored)) return FALSE;
  const LinkIds* ids = BoundIds(hf);
  ULLONG uid = ids ? (stored ? ids->FromStored(stored) : 0) : ULLONG(stored);
  if (link) link->SetTargetId(uid);
  return TRUE;
}

}  // namespace hostimpl

namespace {

// Nested containers in a damaged file must not exhaust the stack.
constexpr int kMaxReadDepth = 100;
thread_local int t_readDepth = 0;

struct DepthGuard {
  bool ok;
  DepthGuard() : ok(++t_readDepth <= kMaxReadDepth) {}
  ~DepthGuard() { --t_readDepth; }
};

Bool Corrupt(HyperFile* hf) {
  hf->SetError(FILEERROR_CORRUPT);
  return FALSE;
}

bool IsCustomType(LONG type) { return type > DA_CONTAINER; }

// One value; `present` is false for custom data of a type not registered here, which is passed over.
Bool ReadValue(HyperFile* hf, GeData* out, bool* present) {
  *present = true;
  LONG type = 0;
  if (!hf->ReadLong(&type)) return FALSE;
  switch (type) {
    case DA_NIL: *out = GeData(); return TRUE;
    case DA_LONG: {
      LONG v;
      if (!hf->ReadLong(&v)) return FALSE;
      *out = GeData(v);
      return TRUE;
    }
    case DA_REAL: {
      Real v;
      if (!hf->ReadReal(&v)) return FALSE;
      *out = GeData(v);
      return TRUE;
    }
    case DA_VECTOR: {
      Vector v;
      if (!hf->ReadVector(&v)) return FALSE;
      *out = GeData(v);
      return TRUE;
    }
    case DA_MATRIX: {
      Matrix v;
      if (!hf->ReadMatrix(&v)) return FALSE;
      *out = GeData(v);
      return TRUE;
    }
    case DA_TIME: {
      BaseTime v;
      if (!hf->ReadTime(&v)) return FALSE;
      *out = GeData(v);
      return TRUE;
    }
    case DA_STRING: {
      String v;
      if (!hf->ReadString(&v)) return FALSE;
      *out = GeData(v);
      return TRUE;
    }
    case DA_FILENAME: {
      Filename v;
      if (!hf->ReadFilename(&v)) return FALSE;
      *out = GeData(v);
      return TRUE;
    }
    case DA_CONTAINER: {
      // Read in place: a copy at every level of nesting would make deep containers slow to read.
      GeData v{BaseContainer()};
      if (!hf->ReadContainer(v.GetContainer(), TRUE)) return FALSE;
      *out = std::move(v);
      return TRUE;
    }
    case DA_ALIASLINK: {
      BaseLink v;
      if (!hostimpl::ReadLinkId(hf, &v)) return FALSE;
      *out = GeData(v);
      return TRUE;
    }
    default: break;
  }
  if (!IsCustomType(type)) return Corrupt(hf);
  LONG id = 0, level = 0;
  if (!hf->ReadChunkStart(&id, &level)) return FALSE;
  if (id != type) return Corrupt(hf);
  std::unique_ptr<CustomDataType> data = hostimpl::AllocCustomData(type);
  if (!data) {
    *present = false;
    return hf->SkipToEndChunk();
  }
  if (!data->Read(hf, level)) return hf->GetError() == FILEERROR_NONE ? Corrupt(hf) : FALSE;
  if (!hf->ReadChunkEnd()) return FALSE;
  out->SetCustomDataType(type, *data);
  return TRUE;
}

}  // namespace

Bool HyperFile::WriteGeData(const GeData& v) {
  const LONG type = v.GetType();
  if (!WriteLong(type)) return FALSE;
  switch (type) {
    case DA_NIL: return TRUE;
    case DA_LONG: return WriteLong(v.GetLong());
    case DA_REAL: return WriteReal(v.GetReal());
    case DA_VECTOR: return WriteVector(v.GetVector());
    case DA_MATRIX: return WriteMatrix(v.GetMatrix());
    case DA_TIME: return WriteTime(v.GetTime());
    case DA_STRING: return WriteString(v.GetString());
    case DA_FILENAME: return WriteFilename(v.GetFilename());
    case DA_CONTAINER: return WriteContainer(*v.GetContainer());
    case DA_ALIASLINK: return hostimpl::WriteLinkId(this, *v.GetBaseLink());
    default: break;
  }
  const CustomDataType* data = v.GetCustomDataType(type);
  if (!data || !WriteChunkStart(type, 0)) return FALSE;
  if (!data->Write(this)) {
    SetError(FILEERROR_INVALID);  // a value of a type that cannot be stored
    return FALSE;
  }
  return WriteChunkEnd();
}

Bool HyperFile::ReadGeData(GeData* v) {
  DepthGuard guard;
  if (!guard.ok) return Corrupt(this);
  GeData value;
  bool present = true;
  if (!ReadValue(this, &value, &present)) return FALSE;
  if (v) *v = std::move(value);
  return TRUE;
}

Bool HyperFile::WriteContainer(const BaseContainer& bc) {
  if (!WriteMarker(HYPERFILEVALUE_CONTAINER) || !WriteLong(bc.GetId()) || !WriteLong(bc.GetCount())) return FALSE;
  for (LONG i = 0; i < bc.GetCount(); ++i)
    if (!WriteLong(bc.GetIndexId(i)) || !WriteGeData(*bc.GetIndexData(i))) return FALSE;
  return TRUE;
}

Bool HyperFile::ReadContainer(BaseContainer* bc, Bool flush) {
  DepthGuard guard;
  if (!guard.ok) return Corrupt(this);
  LONG id = 0, count = 0;
  if (!ReadMarker(HYPERFILEVALUE_CONTAINER) || !ReadLong(&id) || !ReadLong(&count)) return FALSE;
  if (count < 0) return Corrupt(this);
  // Values are taken one by one as they arrive: a damaged count ends at the end of the stream.
  // A repeated id replaces the first value under it, as SetData does, found by its place rather
  // than by a search; each value moves into its place (a sub-container whole, not copied), so a
  // long or deep container reads in linear time.
  BaseContainer read(id);
  std::unordered_map<LONG, LONG> places;
  for (LONG i = 0; i < count; ++i) {
    LONG key = 0;
    GeData value;
    bool present = true;
    if (hostimpl::ReadStep(this)) return FALSE;
    if (!ReadLong(&key) || !ReadValue(this, &value, &present)) return FALSE;
    if (!present) continue;
    auto [at, fresh] = places.try_emplace(key, read.GetCount());
    if (fresh) read.InsertData(key, GeData());
    // The container is this reader's own until it is handed over.
    *const_cast<GeData*>(read.GetIndexData(at->second)) = std::move(value);
  }
  if (!bc) return TRUE;
  if (flush) {
    *bc = std::move(read);
    return TRUE;
  }
  bc->SetId(id);
  for (LONG i = 0; i < read.GetCount(); ++i) bc->SetData(read.GetIndexId(i), *read.GetIndexData(i));
  return TRUE;
}

// ---- built-in custom data

Bool InExcludeData::Write(HyperFile* hf) const {
  if (!hf || !hf->WriteLong(GetObjectCount())) return FALSE;
  for (const Entry& e : entries_)
    if (!hostimpl::WriteLinkId(hf, e.link) || !hf->WriteLong(e.flags)) return FALSE;
  return TRUE;
}

Bool InExcludeData::Read(HyperFile* hf, LONG level) {
  LONG count = 0;
  if (!hf || !hf->ReadLong(&count)) return FALSE;
  if (count < 0) return Corrupt(hf);
  std::vector<Entry> read;
  for (LONG i = 0; i < count; ++i) {
    Entry e;
    if (!hostimpl::ReadLinkId(hf, &e.link) || !hf->ReadLong(&e.flags)) return FALSE;
    read.push_back(e);
  }
  entries_ = std::move(read);
  return TRUE;
}

Bool SplineData::Write(HyperFile* hf) const {
  if (!hf || !hf->WriteLong(interpolation_) || !hf->WriteLong(GetKnotCount())) return FALSE;
  for (const CustomSplineKnot& k : knots_)
    if (!hf->WriteVector(k.vPos) || !hf->WriteLong(k.lFlagsSettings)) return FALSE;
  return TRUE;
}

Bool SplineData::Read(HyperFile* hf, LONG level) {
  LONG interpolation = 0, count = 0;
  if (!hf || !hf->ReadLong(&interpolation) || !hf->ReadLong(&count)) return FALSE;
  if (count < 0) return Corrupt(hf);
  std::vector<CustomSplineKnot> read;
  for (LONG i = 0; i < count; ++i) {
    CustomSplineKnot k;
    if (!hf->ReadVector(&k.vPos) || !hf->ReadLong(&k.lFlagsSettings)) return FALSE;
    if (std::isnan(k.vPos.x)) return Corrupt(hf);  // the curve is kept in x order
    read.push_back(k);
  }
  std::stable_sort(read.begin(), read.end(),
                   [](const CustomSplineKnot& a, const CustomSplineKnot& b) { return a.vPos.x < b.vPos.x; });
  knots_ = std::move(read);
  SetInterpolation(interpolation);
  return TRUE;
}
