// The whole implicit mesher (polygonize on the scene's workers, write the output object with its
// normal tag, weld with the host's optimise command, re-import) beside OpenVDB's
// `tools::volumeToMesh` (adaptivity 0, the same iso value) on two 256^3 fields of cell size 1: the
// distance field of a sphere of radius 100 and a smooth noise field held inside the box (both
// negative inside). Ours runs meshing frames of a document whose mesher links a volume holding
// the dense field (mode 0, the mesher's defaults: iso offset 0.3 cells, normals on); the peer
// meshes a FloatGrid holding the same values in a band of 3 cells around the surface (signed
// flood-filled; building it is not timed). One and eight threads (OpenVDB capped to the same
// count). After the timings: triangles (a quad counts two) and open edges of both results, and a
// digest of our welded object (points, polygons, normal tag) that must not change with the worker
// count or with any speed-up.
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <openvdb/openvdb.h>
#include <openvdb/tools/SignedFloodFill.h>
#include <openvdb/tools/VolumeToMesh.h>

#include "bench_support.h"
#include "surfacing_fields.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "core/volume_access.h"
#include "host/variable_tags.h"
#include "hostkit/hostkit.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "surfacing/implicit_mesher.h"
#include "surfacing/implicit_mesher_object.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using namespace surfacing_fields;

constexpr LONG kFieldNode = 1399601;
constexpr LONG kFieldParam = 9601;

// A volume that offers one of the fields (parameter 9601) as its distance grid.
class FieldVolume : public iObject, public iVolumeAccess {
 public:
  FieldVolume(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  FieldVolume(const FieldVolume&) = delete;
  int GetCategory() const override { return kCategoryGeometry; }
  int GetTypeId() const override { return kTypeVolumeBase; }
  void GetDataFlags(ULONG& mask) const override { mask |= 1u << kDataBitVolume; }
  bool IsSerial() const override { return true; }
  iBase* Clone() const override { return nullptr; }
  bool ReadParameters(int flags) override {
    if (!iObject::ReadParameters(flags)) return false;
    grid_ = GetField(handle_.GetLong(kFieldParam, 0)).grid.get();
    return true;
  }
  void ExtendBounds(Vec3D<double>& min, Vec3D<double>& max) override {
    min = Vec3D<double>();
    max = Vec3D<double>(kN, kN, kN);
  }
  const DGrid* GetDistanceGrid() const override { return grid_; }
  const Vec3D<double>& GetBoundsCenter() const override { return centre_; }
  const iPortData& GetPorts() const override { return ports_; }

 private:
  const DGrid* grid_ = nullptr;
  Vec3D<double> centre_{128, 128, 128};
  iPortData ports_;
};

const EngineClassRow kRows[] = {
    {kFieldNode, MakeEngineObject<FieldVolume>},
    {C4D_ImplicitMesher_Object::kTypeId, MakeEngineObject<ImplicitMesher>},
};

// A document whose mesher meshes one field; every Frame is one meshing pass.
struct MesherDocument {
  explicit MesherDocument(int field) {
    hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, hostimpl::NodeKind::SceneHook, hostkit::AllocData<TolumHook>);
    hostkit::RegisterTestType(kSceneRootType, hostimpl::NodeKind::Object, hostkit::AllocData<C4D_Server_Object>);
    if (!hostimpl::FindNodeType(kFieldNode)) {
      hostimpl::NodeType t;
      t.id = kFieldNode;
      t.name = "Field";
      t.bases = {kSceneRootType};
      hostimpl::RegisterNodeType(t);
    }
    hostkit::RegisterTestType(C4D_ImplicitMesher_Object::kTypeId, hostimpl::NodeKind::Object,
                              hostkit::AllocData<C4D_ImplicitMesher_Object>, OBJECT_GENERATOR, TRUE);
    previous = InstalledEngineFactory();
    InstallEngineFactory(&factory);
    doc.doc()->SetFps(30);
    root = doc.Add(kSceneRootType, "root");
    hostkit::SetParam(root, kRootDomainSize, GeData(1.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(1.0));
    hostkit::SetParam(root, kRootTimeScale, GeData(1.0));
    hostkit::SetParam(root, kRootThreadLimit, GeData(LONG(0)));
    hostkit::SetParam(root, kRootUseDocumentRange, GeData(FALSE));
    hostkit::SetParam(root, kRootStartFrame, GeData(LONG(0)));
    hostkit::SetParam(root, kRootEndFrame, GeData(LONG(1000000)));
    hostkit::SetParam(root, kRootTimeStepMode, GeData(LONG(1)));
    hostkit::SetParam(root, kRootSubsteps, GeData(LONG(0)));
    BaseObject* source = doc.Add(kFieldNode, "field", root);
    hostkit::SetParam(source, kFieldParam, GeData(LONG(field)));
    mesher = doc.Add(C4D_ImplicitMesher_Object::kTypeId, "mesher", root);
    hostkit::SetLinkParam(mesher, TLMESHER_SOURCE, source);
  }
  ~MesherDocument() { InstallEngineFactory(previous); }

  void Frame() {
    doc.doc()->SetTime(BaseTime(++frame, 30));
    doc.Step();
  }
  const PolygonObject* Output() {
    BaseSceneHook* hook = doc.doc()->FindSceneHook(ID_TOLUM_SCENE_HOOK);
    auto* data = hook ? dynamic_cast<TolumHook*>(hook->GetNodeData()) : nullptr;
    auto* m = data ? dynamic_cast<ImplicitMesher*>(scene_walk::FindMeshObject(data->GetScenes(), mesher)) : nullptr;
    return m ? dynamic_cast<const PolygonObject*>(m->GetOutputObjectRef()) : nullptr;
  }

  EngineFactory factory{kRows};
  const EngineFactory* previous = nullptr;
  hostkit::DocFixture doc;
  BaseObject* root = nullptr;
  BaseObject* mesher = nullptr;
  LONG frame = 0;
};

std::map<std::string, std::size_t> gTriangles, gOpen;
std::map<std::string, std::uint64_t> gDigest;

// FNV-1a over the bytes of the welded object's points, polygons and normal-tag records.
std::uint64_t Digest(const PolygonObject* out) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto add = [&h](const void* data, std::size_t bytes) {
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
  };
  if (!out) return 0;
  add(out->GetPointR(), sizeof(Vector) * std::size_t(out->GetPointCount()));
  add(out->GetPolygonR(), sizeof(CPolygon) * std::size_t(out->GetPolygonCount()));
  if (const auto* tag = static_cast<const NormalTag*>(out->GetTag(Tnormal)))
    add(tag->GetDataAddressR(), 12 * sizeof(SWORD) * std::size_t(tag->GetDataCount()));
  return h;
}

std::string CaseName(int field, int threads) { return (field ? "noise_" : "sphere_") + std::to_string(threads) + "T"; }

// Edges of a triangle list not matched by one edge in the opposite direction.
template <class Tris>
std::size_t OpenEdges(const Tris& tris) {
  std::unordered_map<std::uint64_t, int> directed;
  directed.reserve(tris.size() * 3);
  auto key = [](std::uint32_t a, std::uint32_t b) { return (std::uint64_t(a) << 32) | b; };
  for (const auto& t : tris)
    for (int e = 0; e < 3; ++e) ++directed[key(t[e], t[(e + 1) % 3])];
  std::size_t open = 0;
  for (const auto& [k, n] : directed) {
    const auto back = directed.find((k << 32) | (k >> 32));
    if (n != 1 || back == directed.end() || back->second != 1) ++open;
  }
  return open;
}

void BM_Mesher(benchmark::State& st, int field, int threads) {
  hostimpl::SetCPUCount(threads);
  MesherDocument d(field);
  GetField(field);
  // Timed frames follow one untimed frame that builds the scene: steady frames, as the peer's
  // output vectors are reused from run to run.
  d.Frame();
  for (auto _ : st) d.Frame();
  const PolygonObject* out = d.Output();
  std::vector<std::array<std::uint32_t, 3>> tris;
  for (LONG j = 0; out && j < out->GetPolygonCount(); ++j) {
    const CPolygon& c = out->GetPolygonR()[j];
    if (c.a != c.b && c.b != c.c && c.a != c.c) tris.push_back({std::uint32_t(c.a), std::uint32_t(c.b), std::uint32_t(c.c)});
  }
  st.counters["triangles"] = double(out ? out->GetPolygonCount() : 0);
  gTriangles["mesher/" + CaseName(field, threads)] = out ? std::size_t(out->GetPolygonCount()) : 0;
  gOpen["mesher/" + CaseName(field, threads)] = OpenEdges(tris);
  gDigest[CaseName(field, threads)] = Digest(out);
  hostimpl::SetCPUCount(0);
}

void BM_Vdb(benchmark::State& st, int field, int threads) {
  tbb::global_control cap(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
  const openvdb::FloatGrid& g = *GetField(field).band;
  std::vector<openvdb::Vec3s> points;
  std::vector<openvdb::Vec3I> tris;
  std::vector<openvdb::Vec4I> quads;
  for (auto _ : st) {
    points.clear(), tris.clear(), quads.clear();
    openvdb::tools::volumeToMesh(g, points, tris, quads, kIso, 0.0);
  }
  std::vector<std::array<std::uint32_t, 3>> all;
  for (const auto& t : tris) all.push_back({t[0], t[1], t[2]});
  for (const auto& q : quads) {
    all.push_back({q[0], q[1], q[2]});
    all.push_back({q[0], q[2], q[3]});
  }
  st.counters["triangles"] = double(all.size());
  gTriangles["vdb/" + CaseName(field, threads)] = all.size();
  gOpen["vdb/" + CaseName(field, threads)] = OpenEdges(all);
}

#define OURS(field, fname, threads) \
  BENCHMARK_CAPTURE(BM_Mesher, fname##_##threads##T, field, threads)->Unit(benchmark::kMillisecond)->UseRealTime()
#define PEER(field, fname, threads) \
  BENCHMARK_CAPTURE(BM_Vdb, fname##_##threads##T, field, threads)->Unit(benchmark::kMillisecond)->UseRealTime()

OURS(0, sphere, 1);
PEER(0, sphere, 1);
OURS(0, sphere, 8);
PEER(0, sphere, 8);
OURS(1, noise, 1);
PEER(1, noise, 1);
OURS(1, noise, 8);
PEER(1, noise, 8);

}  // namespace

int main(int argc, char** argv) {
  const auto medians = benchsupport::RunForMedians(argc, argv, 3);
  std::printf("\n%-12s %10s %10s %6s %19s %15s  %s\n", "case", "mesher ms", "vdb ms", "ratio", "triangles ours/vdb",
              "open ours/vdb", "welded digest");
  for (const char* name : {"sphere_1T", "sphere_8T", "noise_1T", "noise_8T"}) {
    const std::string ours = std::string("BM_Mesher/") + name, peer = std::string("BM_Vdb/") + name;
    if (!medians.count(ours) || !medians.count(peer)) continue;
    const double a = medians.at(ours) / 1e6, b = medians.at(peer) / 1e6;
    std::printf("%-12s %10.1f %10.1f %6.2f %9zu/%-9zu %7zu/%-7zu  %016llx\n", name, a, b, a / b,
                gTriangles[std::string("mesher/") + name], gTriangles[std::string("vdb/") + name],
                gOpen[std::string("mesher/") + name], gOpen[std::string("vdb/") + name],
                (unsigned long long)gDigest[name]);
  }
  if (medians.empty())
    for (const auto& [name, digest] : gDigest)
      std::printf("%-12s welded digest %016llx\n", name.c_str(), (unsigned long long)digest);
  return 0;
}
