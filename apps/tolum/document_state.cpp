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
#include "host/hyperfile.h"
#include "host/in_exclude_data.h"
#include "host/render.h"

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
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(d_.Value()));
    return hex;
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
    Container(*node->GetDataInstance());
  }

  void Container(const BaseContainer& bc) {
    d_.Long(bc.GetId());
    d_.Long(bc.GetCount());
    for (LONG i = 0; i < bc.GetCount(); ++i) {
      d_.Long(bc.GetIndexId(i));
      if (const GeData* v = bc.GetIndexData(i)) Value(*v);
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

}  // namespace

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

}  // namespace tolum
