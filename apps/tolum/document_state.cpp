#include "document_state.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <unordered_map>

#include "host/base_container.h"
#include "host/base_link.h"
#include "host/cache_files.h"
#include "host/hyperfile.h"
#include "host/in_exclude_data.h"
#include "host/modeling.h"
#include "host/render.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tolum {

namespace {

// FNV-1a over the values fed, each with its kind, so that no two sequences of values meet.
class Digest {
 public:
  void Bytes(const void* data, std::size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < n; ++i) h_ = (h_ ^ p[i]) * 0x100000001b3ULL;
  }
  void Long(std::int64_t v) { Bytes(&v, sizeof v); }
  void Real(double v) { Long(std::bit_cast<std::int64_t>(v)); }
  void Vec(const Vector& v) {
    Real(v.x);
    Real(v.y);
    Real(v.z);
  }
  void Text(const std::string& s) {
    Long(std::int64_t(s.size()));
    Bytes(s.data(), s.size());
  }
  std::uint64_t Value() const { return h_; }

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;
};

class DocumentWalk {
 public:
  explicit DocumentWalk(const BaseDocument* doc) : doc_(doc) {}

  std::string Run() {
    // Places first, so that a link to a later node counts as that node's place too.
    const auto place = [this](const BaseList2D* n, std::int64_t) { places_.emplace(n, std::int64_t(places_.size()) + 1); };
    const auto digest = [this](const BaseList2D* n, std::int64_t depth) {
      d_.Long(depth);
      Node(n);
    };
    for (const Visit& visit : std::initializer_list<Visit>{place, digest}) {
      Objects(doc_->GetFirstObject(), visit);
      for (const BaseMaterial* m = doc_->GetFirstMaterial(); m; m = m->GetNext()) {
        visit(m, -1);
        Shaders(m->GetFirstShader(), visit);
      }
    }
    return DigestHex(d_.Value());
  }

 private:
  using Visit = std::function<void(const BaseList2D*, std::int64_t)>;
  // Objects depth first, each with its depth (a moved object digests apart), then its tags and its
  // own shaders (depth -1).
  void Objects(const BaseObject* op, const Visit& visit, std::int64_t depth = 0) {
    for (; op; op = op->GetNext()) {
      visit(op, depth);
      for (const BaseTag* tag = op->GetFirstTag(); tag; tag = tag->GetNext()) visit(tag, -1);
      Shaders(op->GetFirstShader(), visit);
      Objects(op->GetDown(), visit, depth + 1);
    }
  }
  void Shaders(const BaseShader* sh, const Visit& visit) {
    for (; sh; sh = sh->GetNext()) {
      visit(sh, -1);
      Shaders(sh->GetFirstShader(), visit);
    }
  }

  void Node(const BaseList2D* node) {
    d_.Long(node->GetType());
    d_.Text(node->GetName().Std());
    if (const auto* op = dynamic_cast<const BaseObject*>(node)) {
      d_.Long(op->GetDeformMode() ? 1 : 0);
      const Matrix m = op->GetMl();
      d_.Vec(m.off);
      d_.Vec(m.v1);
      d_.Vec(m.v2);
      d_.Vec(m.v3);
    }
    // What a node writes from the files it finds differs as a folder holds more of the run.
    std::vector<LONG> fromFiles;
    const_cast<BaseList2D*>(node)->Message(MSG_FILESTATISTICS, &fromFiles);
    Container(*node->GetDataInstance(), fromFiles);
  }

  // `fromFiles` count as the empty text a node starts with.
  void Container(const BaseContainer& bc, const std::vector<LONG>& fromFiles = {}) {
    d_.Long(bc.GetId());
    d_.Long(bc.GetCount());
    for (LONG i = 0; i < bc.GetCount(); ++i) {
      const LONG id = bc.GetIndexId(i);
      d_.Long(id);
      if (std::find(fromFiles.begin(), fromFiles.end(), id) != fromFiles.end()) Value(GeData(String()));
      else if (const GeData* v = bc.GetIndexData(i)) Value(*v);
    }
  }

  // A link's target by its place; 0 for none, -1 for a node outside the objects and materials.
  std::int64_t Place(const BaseList2D* node) const {
    if (!node) return 0;
    const auto it = places_.find(node);
    return it == places_.end() ? -1 : it->second;
  }

  void Value(const GeData& v) {
    const LONG type = v.GetType();
    d_.Long(type);
    switch (type) {
      case DA_NIL: break;
      case DA_LONG: d_.Long(v.GetLong()); break;
      case DA_REAL: d_.Real(v.GetReal()); break;
      case DA_VECTOR: d_.Vec(v.GetVector()); break;
      case DA_MATRIX: {
        const Matrix m = v.GetMatrix();
        d_.Vec(m.off);
        d_.Vec(m.v1);
        d_.Vec(m.v2);
        d_.Vec(m.v3);
        break;
      }
      case DA_TIME:
        d_.Long(v.GetTime().GetNumerator());
        d_.Long(v.GetTime().GetDenominator());
        break;
      case DA_STRING: d_.Text(v.GetString().Std()); break;
      case DA_FILENAME: d_.Text(v.GetFilename().GetString().Std()); break;
      case DA_CONTAINER:
        if (const BaseContainer* c = v.GetContainer()) Container(*c);
        break;
      case DA_ALIASLINK: d_.Long(Place(v.GetLink(doc_))); break;
      default: Custom(v, type); break;
    }
  }

  // An in/exclude list by its entries' places and flags; any other custom value by what its type
  // writes (a value its type cannot write counts by its type alone).
  void Custom(const GeData& v, LONG type) {
    if (type == CUSTOMDATATYPE_INEXCLUDE_LIST) {
      if (const auto* list = static_cast<const InExcludeData*>(v.GetCustomDataType(type))) {
        d_.Long(list->GetObjectCount());
        for (LONG i = 0; i < list->GetObjectCount(); ++i) {
          d_.Long(Place(list->ObjectFromIndex(doc_, i)));
          d_.Long(list->GetFlags(i));
        }
      }
      return;
    }
    const CustomDataType* data = v.GetCustomDataType(type);
    if (!data) return;
    HyperFile hf;
    if (!hf.OpenMemoryWrite(0) || !data->Write(&hf)) return;
    const std::vector<UCHAR>& bytes = hf.GetMemory();
    d_.Long(std::int64_t(bytes.size()));
    d_.Bytes(bytes.data(), bytes.size());
  }

  const BaseDocument* doc_;
  std::unordered_map<const BaseList2D*, std::int64_t> places_;
  Digest d_;
};

// XXH3 over the values fed, each with its kind, for shapes of millions of points: arrays go in
// whole, by their bytes.
class Stream {
 public:
  Stream() { XXH3_64bits_reset(&state_); }
  void Bytes(const void* data, std::size_t n) { XXH3_64bits_update(&state_, data, n); }
  void Long(std::int64_t v) { Bytes(&v, sizeof v); }
  void Text(const std::string& s) {
    Long(std::int64_t(s.size()));
    Bytes(s.data(), s.size());
  }
  std::uint64_t Value() const { return XXH3_64bits_digest(&state_); }

 private:
  XXH3_state_t state_;
};

// "Scene/Mesher": the generator by its parents' names and its own, each with its length.
void Path(Stream& d, const BaseObject* op) {
  std::vector<const BaseObject*> chain;
  for (; op; op = op->GetUp()) chain.push_back(op);
  d.Long(std::int64_t(chain.size()));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) d.Text((*it)->GetName().Std());
}

void Generators(BaseObject* op, std::vector<BaseObject*>& out) {
  for (; op; op = op->GetNext()) {
    if (op->GetInfo() & OBJECT_GENERATOR) out.push_back(op);
    Generators(op->GetDown(), out);
  }
}

void Free(BaseObject* op) {
  if (op) BaseObject::Free(op);
}

// 0 for no point, 1 polygons, 2 polylines; then the matrix, points and what joins them.
void Shape(Stream& d, const PointObject* shape) {
  static_assert(sizeof(Vector) == 3 * sizeof(Real) && sizeof(Matrix) == 4 * sizeof(Vector));
  static_assert(sizeof(CPolygon) == 4 * sizeof(LONG));
  const auto* poly = dynamic_cast<const PolygonObject*>(shape);
  const auto* line = dynamic_cast<const LineObject*>(shape);
  d.Long(!shape ? 0 : poly ? 1 : 2);
  if (!shape) return;
  const Matrix m = shape->GetMl();
  d.Bytes(&m, sizeof m);
  d.Long(shape->GetPointCount());
  d.Bytes(shape->GetPointR(), sizeof(Vector) * std::size_t(shape->GetPointCount()));
  if (poly) {
    d.Long(poly->GetPolygonCount());
    d.Bytes(poly->GetPolygonR(), sizeof(CPolygon) * std::size_t(poly->GetPolygonCount()));
  } else if (line) {
    // By field: an entry's padding holds whatever the allocation left.
    const SegmentEntry* segments = line->GetSegmentR();
    d.Long(line->GetSegmentCount());
    for (LONG i = 0; i < line->GetSegmentCount(); ++i) {
      d.Long(segments[i].cnt);
      d.Long(segments[i].closed ? 1 : 0);
    }
  }
}

}  // namespace

DrawnGeometry::DrawnGeometry(BaseDocument* doc, bool keep) {
  std::vector<BaseObject*> generators;
  if (doc) Generators(doc->GetFirstObject(), generators);
  Stream d;
  d.Long(std::int64_t(generators.size()));
  for (BaseObject* op : generators) {
    ModelingCommandData mcd;
    mcd.doc = doc;
    mcd.op = op;
    BaseObject* state = nullptr;
    if (SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd))
      state = static_cast<BaseObject*>(mcd.result->GetIndex(0));
    AtomArray::Free(mcd.result);
    // A spline draws as the polyline it shows as.
    PointObject* shape = dynamic_cast<PolygonObject*>(state);
    LineObject* made = nullptr;
    if (auto* spline = dynamic_cast<SplineObject*>(state)) shape = made = spline->GetLineObject(doc, 1.0, nullptr);
    else if (!shape) shape = dynamic_cast<LineObject*>(state);
    if (shape && shape->GetPointCount() == 0) shape = nullptr;
    Path(d, op);
    Shape(d, shape);
    if (keep) {
      shapes_.push_back({op, shape});
      owned_.push_back(state);
      owned_.push_back(made);
    } else {
      Free(made);
      Free(state);
    }
  }
  digest_ = DigestHex(d.Value());
}

DrawnGeometry::~DrawnGeometry() {
  for (BaseObject* op : owned_) Free(op);
}

std::string DocumentDigest(const BaseDocument* doc) {
  if (!doc) return std::string(16, '0');
  return DocumentWalk(doc).Run();
}

std::vector<LONG> ActionFramesBetween(const hostscene::Scene& scene, LLONG after, LLONG frame) {
  std::vector<LONG> frames;
  for (const hostscene::SceneAction& a : scene.GetActions())
    if (a.frame > after && a.frame < frame) frames.push_back(a.frame);
  std::sort(frames.begin(), frames.end());
  frames.erase(std::unique(frames.begin(), frames.end()), frames.end());
  return frames;
}

std::set<LLONG> SimulationActionFrames(const hostscene::Scene& scene, LLONG start) {
  std::set<LLONG> frames;
  for (const hostscene::SceneAction& a : scene.GetActions())
    if (a.kind != hostscene::SceneAction::Kind::Set && a.frame > start) frames.insert(a.frame);
  return frames;
}

std::string DigestHex(std::uint64_t digest) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return hex;
}

}  // namespace tolum
