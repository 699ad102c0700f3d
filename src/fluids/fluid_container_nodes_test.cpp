// The gas container in a document with a scene root: defaults, stored data, the parameter check
// with presets, pivot and read-out, handles, the description, the menu's advection operator and
// the two node trees. The kinds the container creates are stand-ins here.
#include "fluids/fluid_container_nodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/engine_factory.h"
#include "core/scene.h"
#include "hostkit/hostkit.h"
#include "hostkit/mutation.h"
#include "nodebase/link_menu.h"
#include "nodebase/scene_hook.h"
#include "nodebase/server_object.h"
#include "nodebase/stand_in_nodes.h"
#include "particles/particle_group.h"
#include "particles/property_objects.h"
#include "ptl_paths.h"

namespace {

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;
using hostimpl::NodeKind;

// The kinds the container's trees, menus and buttons make.
enum : LONG {
  // The same number as ID_TLFLUID_ADVECTION in the header, so the node the container makes for
  // itself from the menu is registered here under the id the container asks for.
  kAdvection = 1300122,
  kVariableDensity = 1300125,
  kScalar = 1300027,
  kTemperature = 1300112,
  kEmitter = 1300006,
  kEmissionSettings = 1300026,
  kDuration = 1028240,
  kTurbulence = 1300017,
  kNoise = 1300020,
  kAlignment = 1300010,
  kParticleAdvection = 1300126,
  kGridForce = 1300015,
  kParticleForce = 1300055,
};
// The order is part of the contract: SetUpTestSuite registers entry i with maker i of its own
// array. A kind added here needs its maker at the same position there, or a node would be made
// with another kind's data.
constexpr LONG kStandIns[] = {kAdvection, kVariableDensity, kScalar,  kTemperature, kEmitter,
                              kEmissionSettings, kDuration, kTurbulence, kNoise, kAlignment,
                              kParticleAdvection, kGridForce, kParticleForce};

using stand_in::UpdatesOf;

// Engine forces of either kind, for the force menu.
template <bool grid>
class FakeForce : public iObject {
 public:
  // Passes host and scene straight to the engine base. Both instantiations differ only in the data
  // bit they report, which is the property the force menu test tells them apart by.
  FakeForce(BaseObject* host, TolumScene* scene) : iObject(host, scene) {}
  int GetCategory() const override { return kCategoryForce; }
  // Adds one bit and leaves those the caller already collected: the grid bit for FakeForce<true>,
  // the particle bit for FakeForce<false>.
  void GetDataFlags(ULONG& mask) const override { mask |= grid ? (1u << kDataBitGrid) : (1u << kDataBitParticles); }
  iBase* Clone() const override { return nullptr; }
};

// The temperature channel and the two forces get an engine object behind their host node, because
// tests look for them among the objects of the scene. The other kinds registered by this fixture
// are only checked as host nodes and have no row.
const EngineClassRow kRows[] = {
    {kTemperature, MakeEngineObject<TemperatureGridChannel<double, EGrid<double, double>>>},
    {kGridForce, MakeEngineObject<FakeForce<true>>},
    {kParticleForce, MakeEngineObject<FakeForce<false>>},
};

// Climbs three directories: a test data path /r/a/b/c gives /r. The path must not end in a slash,
// since the first parent_path would then only strip that slash and the result would be /r/a.
Filename RepoRoot() {
  return Filename(std::filesystem::path(PTL_TESTDATA_DIR).parent_path().parent_path().parent_path());
}

class GasContainer : public ::testing::Test {
 protected:
  // Registers the kinds once for the whole suite. The ASSERT lines leave only this function, so a
  // derived fixture that calls it carries on with its own registrations even after a failure here.
  static void SetUpTestSuite() {
    // Every kind registered below is also named to the scope that types holds, the three real
    // classes first and then the list of kStandIns. A new registration belongs in both places.
    std::vector<LONG> ids = {kSceneRootType, ID_TOLUM_SCENE_HOOK, ID_TLFLUID_GAS};
    ids.insert(ids.end(), std::begin(kStandIns), std::end(kStandIns));
    types = std::make_unique<hostkit::NodeTypeScope>(ids);
    ASSERT_TRUE(hostkit::RegisterTestType(kSceneRootType, NodeKind::Object, hostkit::AllocData<C4D_Server_Object>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TOLUM_SCENE_HOOK, NodeKind::SceneHook, hostkit::AllocData<TolumHook>));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLFLUID_GAS, NodeKind::Object, hostkit::AllocData<C4D_Fluid_Base_Object>,
                                          0, TRUE));
    // The id is a template argument and has to be known at compile time, so the makers are spelled
    // out and cannot be derived from kStandIns in the loop. There must be one for each entry,
    // because the loop runs to the size of kStandIns and not of this array.
    const hostimpl::DataAllocator makers[] = {
        stand_in::Make<kAdvection>, stand_in::Make<kVariableDensity>, stand_in::Make<kScalar>,   stand_in::Make<kTemperature>,
        stand_in::Make<kEmitter>,   stand_in::Make<kEmissionSettings>, stand_in::Make<kDuration>, stand_in::Make<kTurbulence>,
        stand_in::Make<kNoise>,     stand_in::Make<kAlignment>,       stand_in::Make<kParticleAdvection>,
        stand_in::Make<kGridForce>, stand_in::Make<kParticleForce>};
    for (std::size_t i = 0; i < std::size(kStandIns); ++i)
      ASSERT_TRUE(hostkit::RegisterTestType(kStandIns[i], NodeKind::Object, makers[i]));
  }
  // Both the scope and the set of list ids are shared by the whole process, so they are emptied
  // here and do not reach the suites that run later.
  static void TearDownTestSuite() {
    types.reset();
    stand_in::Lists().clear();
  }
  void SetUp() override {
    // The emitter's list of containers, as the real class has it.
    stand_in::Lists() = {1006};
    // Remembers the factory in place before this fixture installs its own. Derived fixtures
    // install theirs after this SetUp has returned, so previous_ still holds the outer one and a
    // single TearDown serves them all.
    previous_ = InstalledEngineFactory();
    InstallEngineFactory(&factory_);
    stand_in::Refused().clear();
    root = f.Add(kSceneRootType, "root");
    // These four root values are the base of the read-out test: domain size 100, scale 1, cells of
    // 0.1 and render cells of 0.2. Changing one changes the expected text there.
    hostkit::SetParam(root, kRootDomainSize, GeData(100.0));
    hostkit::SetParam(root, kRootScale, GeData(1.0));
    hostkit::SetParam(root, kRootCellSize, GeData(0.1));
    hostkit::SetParam(root, kRootRenderCellSize, GeData(0.2));
    gas = f.Add(ID_TLFLUID_GAS, "gas", root);
  }
  // Also runs after a test stopped at a failed ASSERT. Releasing the input here keeps a key from
  // staying held for the next test, where it would make a container skip its stored data.
  void TearDown() override {
    hostimpl::ReleaseAllInput();
    // Must come while factory_ is still alive: it is a member of the fixture, and the installed
    // pointer would otherwise outlast it.
    InstallEngineFactory(previous_);
    stand_in::Refused().clear();
  }

  // Without an argument this is the data of gas. The cast is unchecked, so the node must be a gas,
  // liquid or viscous container; C4D_Fluid_PBF_Object does not derive from the gas container and
  // must not be passed.
  C4D_Fluid_Base_Object* Data(BaseObject* op = nullptr) const {
    return static_cast<C4D_Fluid_Base_Object*>((op ? op : gas)->GetNodeData());
  }
  // Returns the live container of gas. Values written through it reach the node without any
  // message, which is why tests follow an edit with Check when they want presets, pivot or
  // read-out brought up to date.
  BaseContainer* Bc() const { return gas->GetDataInstance(); }
  // Sends the parameter check with a document attached, to the given node or else to gas, and
  // returns the node's answer. A check without data is a different case, tested on its own.
  Bool Check(BaseObject* op = nullptr) {
    DescriptionValidate check;
    check.doc = f.doc();
    return (op ? op : gas)->Message(MSG_DESCRIPTION_VALIDATE, &check);
  }
  // Presses a button of gas. LiquidContainer points gas at its liquid, so the same helper then
  // presses the liquid's buttons.
  Bool Press(LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    return gas->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }
  // The objects directly after the container, in order.
  std::vector<BaseObject*> After() const {
    std::vector<BaseObject*> out;
    // Walks forward only: siblings that stand before the container are not reported, and a node
    // inserted directly after it comes out at index 0.
    for (BaseObject* n = gas->GetNext(); n; n = n->GetNext()) out.push_back(n);
    return out;
  }
  static std::vector<BaseObject*> Children(BaseObject* op) {
    std::vector<BaseObject*> out;
    // A null parent gives an empty list. Lookups can therefore be chained through a node that may
    // not have been made, and the null check can wait until the end.
    for (BaseObject* n = op ? op->GetDown() : nullptr; n; n = n->GetNext()) out.push_back(n);
    return out;
  }
  // Looks at direct children only and returns the first of the kind, or null if there is none or
  // the parent itself is null.
  static BaseObject* ChildOfType(BaseObject* op, LONG type) {
    for (BaseObject* n : Children(op))
      if (n->GetType() == type) return n;
    return nullptr;
  }
  static InExcludeData* List(BaseObject* op, LONG id) {
    // Null when nothing of the list type is stored under the id. The pointer belongs to the node's
    // container, so it must not be freed or used after the node is gone.
    return static_cast<InExcludeData*>(op->GetDataInstance()->GetCustomDataType(id, CUSTOMDATATYPE_INEXCLUDE_LIST));
  }

  // One static shared with the derived fixtures: each suite fills it again through
  // GasContainer::SetUpTestSuite and empties it through the matching tear-down.
  static inline std::unique_ptr<hostkit::NodeTypeScope> types;
  EngineFactory factory_{kRows};
  const EngineFactory* previous_ = nullptr;
  hostkit::DocFixture f;
  BaseObject* root = nullptr;
  BaseObject* gas = nullptr;
};

// ---- defaults and stored data

TEST_F(GasContainer, NewContainerHasEveryDefault) {
  const BaseContainer* bc = Bc();
  const struct {
    LONG id;
    GeData value;
  } values[] = {
      {1001, GeData(1.23)},   {1002, GeData(LONG(1))}, {1003, GeData(LONG(2))},  {1004, GeData(1.0)},
      {1005, GeData(LONG(1))}, {1006, GeData(LONG(0))}, {1009, GeData(LONG(5))},  {1018, GeData(LONG(3))},
      {1019, GeData(0.0)},    {1020, GeData(LONG(1))}, {1021, GeData(LONG(200))}, {1022, GeData(0.5)},
      {1023, GeData(LONG(2))}, {1024, GeData(LONG(0))}, {1025, GeData(LONG(0))},  {1026, GeData(LONG(1027))},
      {1027, GeData(LONG(0))}, {1029, GeData(LONG(1))}, {1030, GeData(LONG(0))},  {1031, GeData(LONG(0))},
      {1032, GeData(LONG(1))}, {1035, GeData(1.0)},    {1036, GeData(LONG(1))},  {1039, GeData(0.5)},
      {1040, GeData(LONG(0))}, {1041, GeData(0.1)},    {1042, GeData(3.0)},      {1044, GeData(LONG(0))},
      {1045, GeData(0.25)},   {1046, GeData(0.97)},    {1047, GeData(LONG(0))},  {1301, GeData(LONG(100))},
      {1302, GeData(0.2)},    {1309, GeData(LONG(1))}, {8001, GeData(LONG(1))},
  };
  // The stored type picks the comparison. The fallback of -1 is none of the expected values, so an
  // entry that was never written fails even where the expected default is 0.
  for (const auto& v : values) {
    if (v.value.GetType() == DA_REAL)
      EXPECT_DOUBLE_EQ(bc->GetReal(v.id, -1.0), v.value.GetReal()) << v.id;
    else
      EXPECT_EQ(bc->GetLong(v.id, -1), v.value.GetLong()) << v.id;
  }
  EXPECT_EQ(bc->GetVector(1010), Vector(500, 500, 500));
  // The expected pivot is the zero vector, which a missing entry would also give by default. The
  // fallback (9, 9, 9) makes sure that a stored zero is what is seen.
  EXPECT_EQ(bc->GetVector(1028, Vector(9, 9, 9)), Vector(0, 0, 0));
  EXPECT_EQ(bc->GetVector(1043), Vector(1, 1, 0));
  for (LONG side = 1011; side <= 1016; ++side) EXPECT_EQ(bc->GetLong(side, -1), 1) << side;
  for (LONG list : {1008, 1017}) EXPECT_NE(List(gas, list), nullptr) << list;
  for (LONG link : {1000, 1300, 1307}) EXPECT_EQ(bc->GetLink(link, f.doc()), nullptr) << link;
  EXPECT_EQ(bc->GetLong(TLBASE_STAGE, -1), 0) << "the node base's values follow";
  EXPECT_EQ(Data()->lastViscosityPreset, 0);
  EXPECT_EQ(Data()->lastDensityPreset, 1027);

  // No geometry of its own.
  ASSERT_TRUE(f.Step());
  // The step before this builds the cache. The cast gives null both for no cache and for an object
  // of another kind, so the container has to deliver a real, empty polygon object.
  auto* poly = dynamic_cast<PolygonObject*>(gas->GetCache());
  ASSERT_NE(poly, nullptr);
  EXPECT_EQ(poly->GetPointCount(), 0);
}

// Calls Write on the node data directly, so the bytes hold what this class and its bases write and
// nothing of a document around them. The checks are EXPECTs because an ASSERT cannot be used in a
// function that returns a value.
std::vector<UCHAR> Written(C4D_Fluid_Base_Object* data, BaseObject* op) {
  HyperFile out;
  // The identifier has to be the one the readers pass to OpenMemoryRead.
  EXPECT_TRUE(out.OpenMemoryWrite('test'));
  EXPECT_TRUE(data->Write(op, &out));
  // The file is closed before its memory is taken, so the bytes are those of a finished file.
  out.Close();
  return out.GetMemory();
}

TEST_F(GasContainer, RememberedPresetsAreStoredCopiedAndSkippedWhileTheKeyIsHeld) {
  // 12 and 1036 differ from the 0 and 1027 of Init. Finding them in another container shows that
  // they came out of the bytes.
  Data()->lastViscosityPreset = 12;
  Data()->lastDensityPreset = 1036;
  const std::vector<UCHAR> bytes = Written(Data(), gas);

  BaseObject* other = f.Add(ID_TLFLUID_GAS, "other", root);
  HyperFile in;
  ASSERT_TRUE(in.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
  ASSERT_TRUE(Data(other)->Read(other, &in, 0));
  EXPECT_EQ(Data(other)->lastViscosityPreset, 12);
  EXPECT_EQ(Data(other)->lastDensityPreset, 1036);

  // Held while the document loads, the control key leaves the container's data unread.
  BaseObject* skipped = f.Add(ID_TLFLUID_GAS, "skipped", root);
  HyperFile again;
  ASSERT_TRUE(again.OpenMemoryRead('test', bytes.data(), LLONG(bytes.size())));
  ASSERT_TRUE(hostimpl::SetInputHeld(INPUT_DEVICE_KEYBOARD, INPUT_KEY_CONTROL, TRUE));
  EXPECT_TRUE(Data(skipped)->Read(skipped, &again, TOLUM_PARTICLE_DISKLEVEL));
  hostimpl::ReleaseAllInput();
  // The bytes hold 1036. Seeing 1027, the value of Init, proves that Read returned success without
  // taking anything from the file.
  EXPECT_EQ(Data(skipped)->lastDensityPreset, 1027);

  // The clone is not inserted into a document, so the test owns it and frees it below. Its presets
  // come over through CopyTo, since they are members of the node data and not entries of the
  // parameter container.
  BaseObject* copy = static_cast<BaseObject*>(gas->GetClone(COPYFLAGS_NONE, nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(Data(copy)->lastViscosityPreset, 12);
  EXPECT_EQ(Data(copy)->lastDensityPreset, 1036);
  BaseObject::Free(copy);
  EXPECT_FALSE(Data()->CopyTo(nullptr, gas, nullptr, 0, nullptr)) << "no destination";
}

TEST_F(GasContainer, DamagedStoredDataGivesAResultOrOneFailure) {
  Data()->lastViscosityPreset = 5;
  Data()->lastDensityPreset = 1030;
  Data()->particles.ResizeCells(1);
  const std::vector<UCHAR> good = Written(Data(), gas);
  // A string makes it easy to cut the data short with substr and to hand it to the mutator.
  const std::string whole(good.begin(), good.end());
  // Each call reads into a newly allocated container, so no result depends on an earlier, failed
  // read. The level decides how much is read: 0 for the plain cases, TOLUM_PARTICLE_DISKLEVEL to
  // bring in the particle block.
  auto read = [&](const std::string& bytes, LONG level) {
    BaseObject* op = BaseObject::Alloc(ID_TLFLUID_GAS);
    HyperFile in;
    Bool ok = in.OpenMemoryRead('test', reinterpret_cast<const UCHAR*>(bytes.data()), LLONG(bytes.size()));
    // If the file does not even open, Read is not called; ok stays FALSE and the presets are those
    // of Init, the same outcome a failed Read has to leave behind.
    if (ok) ok = Data(op)->Read(op, &in, level);
    // The presets are copied out before Free, because the node data goes away with the node.
    const LONG viscosity = Data(op)->lastViscosityPreset, density = Data(op)->lastDensityPreset;
    BaseObject::Free(op);
    return std::tuple{ok, viscosity, density};
  };
  const struct {
    const char* what;
    std::string bytes;
    Bool ok;
  } cases[] = {
      {"whole", whole, TRUE},
      {"empty", std::string(), FALSE},
      {"header only", whole.substr(0, 12), FALSE},
      {"one preset", whole.substr(0, whole.size() - 10), FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto [ok, viscosity, density] = read(c.bytes, 0);
    EXPECT_EQ(ok, c.ok);
    // A failed read keeps both presets as Init left them.
    EXPECT_EQ(viscosity, c.ok ? 5 : 0);
    EXPECT_EQ(density, c.ok ? 1030 : 1027);
  }
  // With the particle block too (a count, then particles): any bytes read or fail, never crash.
  constexpr std::uint64_t kSeed = 0x6a5c0de;
  const std::vector<std::string> corpus = {whole};
  // Negative means no single mutant was asked for and all 1500 run. With a number, say 37, the
  // loop starts at 37 and stops before 38, so one failing case can be repeated alone.
  const int only = hostkit::MutantToReproduce();
  for (int i = only < 0 ? 0 : only; i < (only < 0 ? 1500 : only + 1); ++i) {
    const auto [ok, viscosity, density] = read(hostkit::Mutant(corpus, kSeed, i), TOLUM_PARTICLE_DISKLEVEL);
    // A mutant that still reads may carry any preset numbers, so only failures are checked: they
    // must leave both values of Init, never one old and one new.
    if (!ok) {
      EXPECT_EQ(std::pair(viscosity, density), std::pair(LONG(0), LONG(1027))) << "mutant " << i;
    }
  }
}

// ---- the parameter check

TEST_F(GasContainer, PresetsWriteTheirValueOnceAndReturnToCustom) {
  BaseContainer* bc = Bc();
  const struct {
    const char* what;
    LONG preset, id;
    Real before, after;
    LONG custom, presetId;
  } cases[] = {
      {"density 1028", 1028, TLFLUID_DENSITY, 1.23, 998.21, 1027, TLFLUID_DENSITY_PRESET},
      {"density 1049", 1049, TLFLUID_DENSITY, 1.23, 1352.0, 1027, TLFLUID_DENSITY_PRESET},
      {"density 1035 has no material", 1035, TLFLUID_DENSITY, 1.23, 1.23, 1027, TLFLUID_DENSITY_PRESET},
      {"density 1050 is outside", 1050, TLFLUID_DENSITY, 1.23, 1.23, 1027, TLFLUID_DENSITY_PRESET},
      {"viscosity 5", 5, TLFLUID_VISCOSITY, 0.0, 0.16376, 0, TLFLUID_VISCOSITY_PRESET},
      {"viscosity 18", 18, TLFLUID_VISCOSITY, 0.0, 0.3021, 0, TLFLUID_VISCOSITY_PRESET},
      {"viscosity 8 has no material", 8, TLFLUID_VISCOSITY, 0.0, 0.0, 0, TLFLUID_VISCOSITY_PRESET},
      {"viscosity 23 is outside", 23, TLFLUID_VISCOSITY, 0.0, 0.0, 0, TLFLUID_VISCOSITY_PRESET},
  };
  // One choice is followed through three checks. For density 1028 the first turns 1.23 into 998.21
  // and keeps the choice on show, the second sets the choice back to 1027, and the third changes
  // nothing more. Presets without a material go through the same cycle while the value stays.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one container, so the value is put back first; otherwise 998.21 from one
    // case would be the starting density of the next.
    bc->SetReal(c.id, c.before);
    bc->SetLong(c.presetId, c.preset);
    ASSERT_TRUE(Check());
    EXPECT_DOUBLE_EQ(bc->GetReal(c.id), c.after);
    EXPECT_EQ(bc->GetLong(c.presetId), c.preset) << "shown until the next check";
    ASSERT_TRUE(Check());
    EXPECT_EQ(bc->GetLong(c.presetId), c.custom);
    EXPECT_DOUBLE_EQ(bc->GetReal(c.id), c.after) << "the value stays";
    ASSERT_TRUE(Check());
    EXPECT_EQ(bc->GetLong(c.presetId), c.custom);
  }
  // Only a check with data counts.
  bc->SetLong(TLFLUID_DENSITY_PRESET, 1036);
  EXPECT_TRUE(gas->Message(MSG_DESCRIPTION_VALIDATE, nullptr));
  // The 1.23 is left from the last density case, whose preset changes nothing; the viscosity cases
  // after it do not touch density. An empty check must not apply preset 1036 to it.
  EXPECT_DOUBLE_EQ(bc->GetReal(TLFLUID_DENSITY), 1.23);
}

TEST_F(GasContainer, PivotModesFixTheStoredPivotAndTheBox) {
  BaseContainer* bc = Bc();
  bc->SetVector(TLFLUID_SIZE, Vector(100, 200, 100));
  const struct {
    LONG mode;
    Vector pivot, corner;
  } cases[] = {
      {0, Vector(0, 0, 0), Vector(100, 200, 100)},
      {1, Vector(0.5, 0.5, 0.5), Vector(50, 100, 50)},
      {2, Vector(0.5, 0, 0.5), Vector(50, 200, 50)},
      {3, Vector(0.25, 0.5, 1), Vector(75, 100, 0)},  // custom: kept as set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    bc->SetLong(TLFLUID_PIVOT_MODE, c.mode);
    // The same uneven pivot is stored before every mode. Modes 0 to 2 have to overwrite it and
    // mode 3 has to keep it, so a check that does nothing fails in three of the four cases.
    bc->SetVector(TLFLUID_PIVOT, Vector(0.25, 0.5, 1));
    ASSERT_TRUE(Check());
    EXPECT_EQ(bc->GetVector(TLFLUID_PIVOT), c.pivot);
    // Handle 0 sits at size * (1 - pivot) on each axis. For the custom pivot (0.25, 0.5, 1) and
    // size (100, 200, 100) that is 75, 100 and 0: with a pivot of 1 the far side passes through
    // the position itself.
    EXPECT_EQ(C4D_Fluid_Base_Object::HandlePosition(*bc, 0), c.corner);
    // The box spans position - size * pivot to position + size * (1 - pivot).
    EXPECT_EQ(C4D_Fluid_Base_Object::HandleDirection(*bc), Vector(1, 1, 1) - c.pivot);
  }
  bc->SetLong(TLFLUID_PIVOT_MODE, 2);
  ASSERT_TRUE(Check());
  const Vector size = bc->GetVector(TLFLUID_SIZE), pivot = bc->GetVector(TLFLUID_PIVOT);
  // The near corner is -size * pivot: -100 * 0.5 = -50 in x and z and 0 in y. Together with the
  // far corner (50, 200, 50) this spans the full size of 100 by 200 by 100, standing on the
  // position.
  EXPECT_EQ(-Vector(size.x * pivot.x, size.y * pivot.y, size.z * pivot.z), Vector(-50, 0, -50));
  EXPECT_EQ(C4D_Fluid_Base_Object::HandlePosition(*bc, 0), Vector(50, 200, 50));
}

TEST_F(GasContainer, ReadOutCountsCellsUnderItsRoot) {
  BaseContainer* bc = Bc();
  ASSERT_TRUE(f.Step());
  ASSERT_NE(GetSceneOfNode(gas), nullptr);
  ASSERT_TRUE(Check());
  // 500 units over a domain size of 100 are 5 m; 5 / 0.1 gives 50 cells a side and 50 * 50 * 50 =
  // 125000, while 5 / 0.2 gives 25 and 15625. A cell of 0.1 is 0.1 * 100 = 10 in host units.
  EXPECT_EQ(bc->GetString(TLFLUID_INFO),
            String("Cells [Voxels]: 50 x 50 x 50 (125000)\n"
                   "Cells Rendering [Voxels]: 25 x 25 x 25 (15625)\n"
                   "Container Size: 5 m / 5 m / 5 m (simulation space units)\n"
                   "Cell Size: 10 m (C4D space units)"));

  // Totals beyond 32 bits.
  bc->SetVector(TLFLUID_SIZE, Vector(20000, 20000, 20000));
  // 20000 / 100 = 200 and 200 / 0.1 = 2000 cells a side. Their product is 8000000000, above the
  // 4294967295 an unsigned 32-bit total could hold.
  ASSERT_TRUE(Check());
  const std::string big = bc->GetString(TLFLUID_INFO).Std();
  EXPECT_EQ(big.substr(0, big.find('\n')), "Cells [Voxels]: 2000 x 2000 x 2000 (8000000000)");

  // A cell size that is not positive and finite keeps the text.
  bc->SetString(TLFLUID_INFO, String("kept"));
  // Not-a-number needs its own case, because every ordered comparison with it is false and a plain
  // test for zero or less would let it through.
  for (Real cell : {0.0, -0.1, std::numeric_limits<Real>::quiet_NaN(), std::numeric_limits<Real>::infinity()}) {
    hostkit::SetParam(root, kRootCellSize, GeData(cell));
    ASSERT_TRUE(Check());
    EXPECT_EQ(bc->GetString(TLFLUID_INFO), String("kept")) << cell;
  }
  // The valid cell size comes back first, so that the scale of 0 alone can be the reason the text
  // is kept.
  hostkit::SetParam(root, kRootCellSize, GeData(0.1));
  hostkit::SetParam(root, kRootScale, GeData(0.0));
  ASSERT_TRUE(Check());
  EXPECT_EQ(bc->GetString(TLFLUID_INFO), String("kept")) << "scale 0";

  // Outside a scene root there is no read-out.
  BaseObject* loose = f.Add(ID_TLFLUID_GAS, "loose");
  ASSERT_TRUE(Check(loose));
  EXPECT_EQ(loose->GetDataInstance()->GetString(TLFLUID_INFO), String());
}

// Needs no document or node, since the read-out is a free function of the sizes.
TEST(GasReadout, HugeAndOddSizesStayCounted) {
  const struct {
    Vector size;
    const char* line;
  } cases[] = {
      {Vector(1e20, 1e20, 5), "Cells [Voxels]: 2147483647 x 2147483647 x 10 (9223372036854775807)"},
      {Vector(1e20, -1e20, 5), "Cells [Voxels]: 2147483647 x -2147483647 x 10 (-9223372036854775808)"},
      {Vector(std::numeric_limits<Real>::quiet_NaN(), 1e300, 1), "Cells [Voxels]: 0 x 2147483647 x 2 (0)"},
  };
  for (const auto& c : cases) {
    String text;
    // With domain and scale 1 the count is size / 0.5, so 5 gives 10 and 1 gives 2. Counts are
    // held to 2147483647 either way, and not-a-number counts as 0. 2147483647 * 2147483647 * 10
    // exceeds 64 bits, so the total stops at the largest or, for a negative product, the smallest
    // 64-bit value.
    ASSERT_TRUE(FluidContainerReadout(c.size, 1, 1, 0.5, 1, text));
    EXPECT_EQ(text.Std().substr(0, text.Std().find('\n')), c.line);
  }
}

// ---- handles and drawing

TEST_F(GasContainer, HandlesResizeTheirAxes) {
  BaseContainer* bc = Bc();
  bc->SetVector(TLFLUID_SIZE, Vector(100, 200, 100));
  bc->SetLong(TLFLUID_PIVOT_MODE, 2);
  EXPECT_EQ(Data()->GetHandleCount(gas), 4);
  // With the corner at (50, 200, 50), each of handles 1 to 3 lies 25 units back from it along its
  // own axis and keeps the corner's other two coordinates.
  EXPECT_EQ(C4D_Fluid_Base_Object::HandlePosition(*bc, 1), Vector(25, 200, 50));
  EXPECT_EQ(C4D_Fluid_Base_Object::HandlePosition(*bc, 2), Vector(50, 175, 50));
  EXPECT_EQ(C4D_Fluid_Base_Object::HandlePosition(*bc, 3), Vector(50, 200, 25));
  const struct {
    const char* what;
    LONG handle;
    Vector to, size;
  } cases[] = {
      {"corner", 0, Vector(100, 100, 0), Vector(150, 100, 50)},
      {"y only", 2, Vector(0, 275, 0), Vector(100, 300, 100)},
      {"x only", 1, Vector(75, 0, 0), Vector(150, 200, 100)},
      {"past the minimum", 3, Vector(0, 0, -300), Vector(100, 200, 0.1)},
      {"corner past the minimum", 0, Vector(-80, -10, -51), Vector(0.1, 0.2, 0.1)},
      {"not a number", 1, Vector(std::numeric_limits<Real>::quiet_NaN(), 0, 0), Vector(0.1, 200, 100)},
  };
  // A side changes by as much as its handle moves, whatever the pivot. The corner goes from x 50
  // to 100, so 100 becomes 150. Handle 3 goes from z 25 to -300, which would give 100 - 325 =
  // -225, so the side keeps 0.001 of 100, that is 0.1. Not-a-number ends at the minimum too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Positions and minimum are both taken from the current size, so every case has to start from
    // the same one.
    bc->SetVector(TLFLUID_SIZE, Vector(100, 200, 100));
    C4D_Fluid_Base_Object::DragHandle(gas, c.handle, c.to);
    const Vector got = bc->GetVector(TLFLUID_SIZE);
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(got[a], c.size[a], 1e-9) << a;
  }
  // Off, the container has no handles and keeps its size.
  bc->SetBool(TLFLUID_DISPLAY, FALSE);
  EXPECT_EQ(Data()->GetHandleCount(gas), 0);
  bc->SetVector(TLFLUID_SIZE, Vector(100, 200, 100));
  C4D_Fluid_Base_Object::DragHandle(gas, 0, Vector(1, 1, 1));
  EXPECT_EQ(bc->GetVector(TLFLUID_SIZE), Vector(100, 200, 100));
}

TEST_F(GasContainer, HandlePassDrawsALineToTheFarCorner) {
  BaseContainer* bc = Bc();
  bc->SetVector(TLFLUID_SIZE, Vector(100, 200, 100));
  bc->SetLong(TLFLUID_PIVOT_MODE, 2);
  // The container is moved by 10 along x so that local and world coordinates differ: the line must
  // start at (10, 0, 0) and end at (10 + 50, 200, 50).
  gas->SetMg(MatrixMove(Vector(10, 0, 0)));
  BaseDraw bd;
  BaseDrawHelp bh(&bd, f.doc());
  Data()->Draw(gas, DRAWPASS_HANDLES, &bd, &bh);
  const auto records = hostimpl::DrawRecords(bd);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, hostimpl::DrawKind::Line);
  EXPECT_EQ(records[0].points[0], Vector(10, 0, 0));
  EXPECT_EQ(records[0].points[1], Vector(60, 200, 50));
  EXPECT_EQ(records[0].transparency, -127);
  EXPECT_EQ(records[0].pen, Vector(0, 0, 0));
  // The line was drawn with transparency -127. The view is expected back at 0, so that whatever is
  // drawn next does not inherit the setting.
  EXPECT_EQ(bd.GetTransparency(), 0);
  // No step has run in this test, and the object pass is expected to report that it drew nothing.
  EXPECT_EQ(Data()->Draw(gas, DRAWPASS_OBJECT, &bd, &bh), DRAWRESULT_SKIP);

  bc->SetBool(TLFLUID_DISPLAY, FALSE);
  // The line of the first pass is dropped before drawing again; only then does an empty record
  // list say something about the switched-off display.
  hostimpl::ClearDrawRecords(bd);
  EXPECT_EQ(Data()->Draw(gas, DRAWPASS_HANDLES, &bd, &bh), DRAWRESULT_SKIP);
  EXPECT_TRUE(hostimpl::DrawRecords(bd).empty());
}

// ---- description

TEST_F(GasContainer, DescriptionHidesTheBaseGroupsAndAFixedPivot) {
  GeResource res;
  ASSERT_TRUE(res.Init(RepoRoot()));
  ASSERT_TRUE(RegisterDescription(ID_TLFLUID_GAS, "tl_fluid", &res));
  // Each mode builds a new Description, so a hide flag set for one mode cannot carry over into the
  // next.
  for (LONG mode : {0, 1, 2, 3}) {
    Bc()->SetLong(TLFLUID_PIVOT_MODE, mode);
    Description d;
    ASSERT_TRUE(BuildNodeDescription(gas, &d));
    for (LONG group : {10000, 2000}) {
      const BaseContainer* el = d.GetParameterI(DescID(group));
      ASSERT_NE(el, nullptr) << group;
      EXPECT_TRUE(el->GetBool(DESC_HIDE)) << group;
    }
    EXPECT_EQ(d.GetParameterI(DescID(TLFLUID_PIVOT))->GetBool(DESC_HIDE), mode != 3) << mode;
    EXPECT_FALSE(d.GetParameterI(DescID(TLFLUID_SIZE))->GetBool(DESC_HIDE));
  }
  // With the recursion lock set the call has to return FALSE.
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  Description d;
  EXPECT_FALSE(Data()->GetDDescription(gas, &d, flags));
  hostimpl::ResetDescriptions();
  // The flags go in by reference and may have been changed, so they are cleared before the second
  // call. What makes that call fail is then the missing registration and not the lock.
  flags = 0;
  EXPECT_FALSE(Data()->GetDDescription(gas, &d, flags)) << "no description to load";
}

// ---- creation from the menu and the trees

TEST_F(GasContainer, MadeFromTheMenuItGetsOneAdvectionOperator) {
  EXPECT_TRUE(gas->Message(MSG_MENUPREPARE, f.doc()));
  const std::vector<BaseObject*> children = Children(gas);
  ASSERT_EQ(children.size(), 1u);
  BaseObject* advection = children[0];
  EXPECT_EQ(advection->GetType(), kAdvection);
  EXPECT_EQ(advection->GetName(), String());
  const BaseContainer* bc = advection->GetDataInstance();
  // The operator links back to the container that made it, so being its child is not the only
  // connection between the two.
  EXPECT_EQ(bc->GetLink(1005, f.doc()), gas);
  EXPECT_EQ(bc->GetLong(TLBASE_STAGE), 6);
  EXPECT_EQ(bc->GetLong(2001), 2001);
  EXPECT_EQ(UpdatesOf(advection), 1);
  // Making, linking and inserting the operator must form one undo step; after a single undo no
  // child may be left behind.
  ASSERT_TRUE(f.doc()->DoUndo());
  EXPECT_TRUE(Children(gas).empty()) << "one undo step";

  // When the operator cannot be allocated, the message still succeeds and the container simply
  // stays without a child.
  stand_in::Refused().insert(kAdvection);
  EXPECT_TRUE(gas->Message(MSG_MENUPREPARE, f.doc()));
  EXPECT_TRUE(Children(gas).empty());
  EXPECT_TRUE(gas->Message(MSG_MENUPREPARE, nullptr));
}

TEST_F(GasContainer, VorticityTreeMakesItsSevenNodes) {
  ASSERT_TRUE(Press(TLFLUID_VORTICITY_TREE));
  const std::vector<BaseObject*> after = After();
  ASSERT_EQ(after.size(), 1u) << "the emitter, directly after the container";
  BaseObject* emitter = after[0];
  ASSERT_EQ(emitter->GetType(), kEmitter);
  BaseObject* settings = ChildOfType(emitter, kEmissionSettings);
  BaseObject* noise = ChildOfType(emitter, kNoise);
  // The parent looked up above may be null here. Children accepts that and gives an empty list, so
  // all six lookups can run before the loop below asserts them.
  BaseObject* duration = ChildOfType(settings, kDuration);
  BaseObject* alignment = ChildOfType(settings, kAlignment);
  BaseObject* turbulence = ChildOfType(gas, kTurbulence);
  BaseObject* advection = ChildOfType(gas, kParticleAdvection);
  for (BaseObject* n : {settings, noise, duration, alignment, turbulence, advection}) ASSERT_NE(n, nullptr);
  // New nodes go in as first child, so the order under a parent runs from last made to first made:
  // the advection stands before the turbulence here, and the alignment before the duration under
  // the settings.
  EXPECT_EQ(Children(gas).front(), advection) << "made last, first child";
  EXPECT_EQ(Children(emitter).front(), noise);
  EXPECT_EQ(Children(settings).front(), alignment);

  const BaseDocument* doc = f.doc();
  const BaseContainer* e = emitter->GetDataInstance();
  EXPECT_EQ(emitter->GetName(), String("Voriticity Particles Emitter"));
  EXPECT_EQ(e->GetLink(1000, doc), nullptr) << "a gas container has no particle group";
  EXPECT_EQ(e->GetLink(1003, doc), settings);
  EXPECT_EQ(e->GetLong(1001), 1);
  EXPECT_EQ(List(emitter, 2502)->ObjectFromIndex(doc, 0), noise);
  EXPECT_EQ(List(emitter, 1006)->ObjectFromIndex(doc, 0), gas);
  // The tree also registers the turbulence in the container's own force list, with entry flags 0;
  // merely being a child is not what is tested here.
  EXPECT_EQ(List(gas, TLFLUID_FORCES)->ObjectFromIndex(doc, 0), turbulence);
  EXPECT_EQ(List(gas, TLFLUID_FORCES)->GetFlags(0), 0);
  EXPECT_EQ(noise->GetName(), String("Noise Variation"));
  EXPECT_DOUBLE_EQ(noise->GetDataInstance()->GetReal(1005), 5.0);
  EXPECT_DOUBLE_EQ(noise->GetDataInstance()->GetReal(1010), 0.3);
  EXPECT_DOUBLE_EQ(noise->GetDataInstance()->GetReal(1011), 0.9);
  EXPECT_EQ(duration->GetName(), String("Emission Duration"));
  EXPECT_EQ(settings->GetDataInstance()->GetLink(1002, doc), duration);
  EXPECT_DOUBLE_EQ(duration->GetDataInstance()->GetReal(1000), 2.0);
  EXPECT_EQ(alignment->GetName(), String("Initial Vorticity Direction"));
  EXPECT_EQ(settings->GetDataInstance()->GetLink(1005, doc), alignment);
  EXPECT_EQ(alignment->GetDataInstance()->GetLong(1000), 5);
  EXPECT_EQ(advection->GetName(), String("Vorticity Particles Advection"));
  for (const auto& [id, value] : {std::pair<LONG, LONG>{1009, 1}, {1013, 0}, {1010, 0}, {1007, 1}, {1014, 1},
                                  {1011, 2}, {1008, 1}})
    EXPECT_EQ(advection->GetDataInstance()->GetLong(id, -1), value) << id;
  EXPECT_EQ(turbulence->GetName(), String());
  for (BaseObject* n : {emitter, settings, noise, duration, alignment, turbulence, advection})
    EXPECT_EQ(n->GetDataInstance()->GetLong(2001), 2001);
  for (BaseObject* n : {emitter, settings, noise, duration, alignment, advection}) EXPECT_EQ(UpdatesOf(n), 1);
  // The turbulence is the exception: the other six nodes of the tree each receive one update
  // message, and this one receives none.
  EXPECT_EQ(UpdatesOf(turbulence), 0);

  // One undo has to take away both the emitter branch beside the container and the nodes below the
  // container.
  ASSERT_TRUE(f.doc()->DoUndo());
  EXPECT_TRUE(After().empty()) << "one undo group";
  EXPECT_EQ(ChildOfType(gas, kTurbulence), nullptr);
}

TEST_F(GasContainer, TreesSkipWhatCannotBeMade) {
  const struct {
    const char* what;
    LONG refused;
    std::vector<LONG> made;  // kinds anywhere in the document besides root and container
  } cases[] = {
      {"no emitter: nothing", kEmitter, {}},
      {"no settings", kEmissionSettings, {kEmitter, kNoise, kTurbulence, kParticleAdvection}},
      {"no noise", kNoise, {kEmitter, kEmissionSettings, kDuration, kAlignment, kTurbulence, kParticleAdvection}},
  };
  // What a missing node takes with it depends on its place. Without the settings, the duration and
  // alignment that belong below them are gone too; without the noise only the noise is missing;
  // without the emitter the button makes nothing at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Assigning replaces the whole set, so the kind refused in the previous case can be made
    // again.
    stand_in::Refused() = {c.refused};
    hostkit::DocFixture local;
    BaseObject* r = local.Add(kSceneRootType, "root");
    // Points gas at this case's container so that Press acts on it. The node belongs to local and
    // goes with it at the end of the round, so gas must be set again before any further use.
    gas = local.Add(ID_TLFLUID_GAS, "gas", r);
    ASSERT_TRUE(Press(TLFLUID_VORTICITY_TREE));
    std::vector<LONG> made;
    // Visits the whole document with a stack: each node pushes its next sibling and its first
    // child, and nulls are dropped when popped. Every node is reached once, at any depth.
    std::vector<BaseObject*> todo = {local.doc()->GetFirstObject()};
    while (!todo.empty()) {
      BaseObject* n = todo.back();
      todo.pop_back();
      if (!n) continue;
      if (n != r && n != gas) made.push_back(n->GetType());
      todo.push_back(n->GetNext());
      todo.push_back(n->GetDown());
    }
    std::vector<LONG> want = c.made;
    // The walk does not follow the order of the table, so both lists are sorted and compared as
    // collections in which repeats still count.
    std::sort(made.begin(), made.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(made, want);
    // Without a noise node the emitter's list must stay empty and not gain an entry that points
    // nowhere.
    if (BaseObject* emitter = gas->GetNext(); emitter && c.refused == kNoise) {
      EXPECT_EQ(List(emitter, 2502)->GetObjectCount(), 0);
    }
  }
}

TEST_F(GasContainer, VariableDensityTreeLinksItsChannelAndTheFirstTemperature) {
  // Two temperature channels stand under the root so that the choice matters: the tree has to link
  // the first and not just any it finds.
  BaseObject* temperature = f.Add(kTemperature, "heat", root);
  f.Add(kTemperature, "second heat", root);
  // The step comes before the button because the temperature is looked up through the scene and
  // not merely through the object tree.
  ASSERT_TRUE(f.Step());
  ASSERT_TRUE(Press(TLFLUID_VARIABLE_DENSITY_TREE));
  BaseObject* density = gas->GetNext();
  ASSERT_NE(density, nullptr);
  ASSERT_EQ(density->GetType(), kVariableDensity);
  BaseObject* channel = density->GetDown();
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->GetType(), kScalar);
  const BaseDocument* doc = f.doc();
  EXPECT_EQ(density->GetDataInstance()->GetLink(1002, doc), temperature);
  EXPECT_EQ(density->GetDataInstance()->GetLink(1000, doc), channel);
  // The same channel is linked twice, from the density node that writes it and from the container
  // that uses it.
  EXPECT_EQ(Bc()->GetLink(TLFLUID_DENSITY_CHANNEL, doc), channel);
  EXPECT_EQ(channel->GetName(), String("Variable Density Channel"));
  const BaseContainer* c = channel->GetDataInstance();
  EXPECT_DOUBLE_EQ(c->GetReal(1050, -1), 0.0);
  EXPECT_DOUBLE_EQ(c->GetReal(1051), 100.0);
  EXPECT_DOUBLE_EQ(c->GetReal(1052, -1), 0.0);
  EXPECT_EQ(c->GetLong(1001), 1);
  EXPECT_EQ(c->GetLong(1021, -1), 0);
  EXPECT_EQ(c->GetLong(1002, -1), 0);
  EXPECT_EQ(UpdatesOf(channel), 1);
  EXPECT_EQ(UpdatesOf(density), 1);

  // Without its channel the node still comes, unlinked.
  stand_in::Refused() = {kScalar};
  // Removes the first tree, channel included since it is a child, so that GetNext below can only
  // find the node of the second press.
  BaseObject::Free(density);
  // Cleared by hand, so that a null link after the second press means that press set none.
  Bc()->SetLink(TLFLUID_DENSITY_CHANNEL, nullptr);
  ASSERT_TRUE(Press(TLFLUID_VARIABLE_DENSITY_TREE));
  ASSERT_NE(gas->GetNext(), nullptr);
  EXPECT_EQ(gas->GetNext()->GetDown(), nullptr);
  EXPECT_EQ(Bc()->GetLink(TLFLUID_DENSITY_CHANNEL, doc), nullptr);
  EXPECT_EQ(UpdatesOf(gas->GetNext()), 1);
}

// ---- link menus

TEST_F(GasContainer, ForceMenuOffersTheScenesGridForces) {
  BaseObject* grid = f.Add(kGridForce, "grid force", root);
  f.Add(kParticleForce, "particle force", root);
  ASSERT_TRUE(f.Step());
  hostkit::DialogScope dialogs;
  // The popup is answered in advance: the first id stands for the first object the scene offers,
  // so the button returns as if the user had picked it.
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  ASSERT_TRUE(Press(TLFLUID_FORCES_LINK));
  const auto requests = hostkit::PopupRequests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<LONG> shown;
  for (const auto& e : hostimpl::PopupEntries(requests[0].menu)) shown.push_back(e.id);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), LINKMENU_FIRST_ID), 1);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), LINKMENU_FIRST_ID + 1), 0) << "one candidate";
  for (LONG kind : {1300015, 1300142, 1300161, 1300089, 1300115, 1300014, 13000141, 1300017, 1300016})
    EXPECT_EQ(std::count(shown.begin(), shown.end(), kind), 1) << kind;
  // The particle force was kept out of the menu by its data bits, so the one candidate, and
  // therefore the list entry, has to be the grid force.
  EXPECT_EQ(List(gas, TLFLUID_FORCES)->ObjectFromIndex(f.doc(), 0), grid);
}

TEST_F(GasContainer, ChannelButtonOutsideARootDoesNothing) {
  BaseObject* loose = f.Add(ID_TLFLUID_GAS, "loose");
  hostkit::DialogScope dialogs;
  DescriptionCommand cmd;
  cmd.id = DescID(TLFLUID_DENSITY_CHANNEL_LINK);
  EXPECT_TRUE(loose->Message(MSG_DESCRIPTION_COMMAND, &cmd));
  EXPECT_TRUE(hostkit::PopupRequests().empty());
  // The other menus still offer their kinds to create.
  cmd.id = DescID(TLFLUID_DURATION_LINK);
  EXPECT_TRUE(loose->Message(MSG_DESCRIPTION_COMMAND, &cmd));
  // The count covers both presses. The channel button opened nothing, so the single request
  // belongs to the second button, which can offer kinds to create even without a scene.
  EXPECT_EQ(hostkit::PopupRequests().size(), 1u);
}

// ---- the liquid and viscous containers

enum : LONG {
  kConverter = 1300040,
  kVolumeConstraint = 1300019,
  kGroup = 1300036,
  kPointDataToGrid = 1300008,
  kChannelValue = 1300013,
  kScalarProperty = 1300037,
};
// Paired by position with the makers in LiquidContainer::SetUpTestSuite, so the two have to be
// changed together.
constexpr LONG kLiquidStandIns[] = {kConverter, kVolumeConstraint, kGroup, kPointDataToGrid, kChannelValue,
                                    kScalarProperty};

// PbfContainer installs these rows too. Both fixtures depend on the group row, because their group
// menus can only offer groups the scene knows as engine objects.
const EngineClassRow kLiquidRows[] = {
    {kTemperature, MakeEngineObject<TemperatureGridChannel<double, EGrid<double, double>>>},
    {kGroup, MakeEngineObject<ParticleGroup>},
    {kScalarProperty, MakeEngineObject<Property<double>>},
};

// Liquid and viscous containers beside the gas container of the base fixture; `liquid` is one of
// the kind the test runs for.
class LiquidContainer : public GasContainer, public ::testing::WithParamInterface<LONG> {
 protected:
  // The test framework calls only the most derived version of this static function, so the gas
  // fixture's registrations have to be requested explicitly, and first.
  static void SetUpTestSuite() {
    GasContainer::SetUpTestSuite();
    std::vector<LONG> ids = {ID_TLFLUID_LIQUID, ID_TLFLUID_VISCOUS};
    ids.insert(ids.end(), std::begin(kLiquidStandIns), std::end(kLiquidStandIns));
    liquidTypes = std::make_unique<hostkit::NodeTypeScope>(ids);
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLFLUID_LIQUID, NodeKind::Object,
                                          hostkit::AllocData<C4D_Fluid_Liquid_Object>, 0, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLFLUID_VISCOUS, NodeKind::Object,
                                          hostkit::AllocData<C4D_Fluid_Viscous_Object>, 0, TRUE));
    const hostimpl::DataAllocator makers[] = {stand_in::Make<kConverter>,       stand_in::Make<kVolumeConstraint>,
                                              stand_in::Make<kGroup>,           stand_in::Make<kPointDataToGrid>,
                                              stand_in::Make<kChannelValue>,    stand_in::Make<kScalarProperty>};
    for (std::size_t i = 0; i < std::size(kLiquidStandIns); ++i)
      ASSERT_TRUE(hostkit::RegisterTestType(kLiquidStandIns[i], NodeKind::Object, makers[i]));
  }
  static void TearDownTestSuite() {
    // Undone in reverse: the scope made last goes first, then the one of the gas fixture.
    liquidTypes.reset();
    GasContainer::TearDownTestSuite();
  }
  void SetUp() override {
    GasContainer::SetUp();
    // Replaces the factory the gas fixture has just installed. previous_ is left alone, so the
    // inherited TearDown still restores the outer one.
    InstallEngineFactory(&liquidFactory_);
    // The emitter's containers, the transfer's value nodes and the constraint list of any node.
    stand_in::Lists() = {1006, 1002};
    liquid = f.Add(GetParam(), "liquid", root);
    // From here on the inherited helpers, such as Press, Check, After and Data, work on the
    // liquid.
    gas = liquid;
  }
  // For a node other than the one under test, such as a container outside the scene; Press goes to
  // gas only.
  Bool PressOn(BaseObject* op, LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    return op->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }

  static inline std::unique_ptr<hostkit::NodeTypeScope> liquidTypes;
  EngineFactory liquidFactory_{kLiquidRows};
  BaseObject* liquid = nullptr;
};

// Every TEST_P below runs once for each of the two ids. The viscous class adds nothing to the
// liquid one, so both have to give the same results.
INSTANTIATE_TEST_SUITE_P(Kinds, LiquidContainer, ::testing::Values(ID_TLFLUID_LIQUID, ID_TLFLUID_VISCOUS));

TEST_P(LiquidContainer, NewContainerShowsTheLiquidValues) {
  const BaseContainer* bc = Bc();
  const struct {
    LONG id;
    GeData value;
  } values[] = {
      {1001, GeData(1000.0)}, {1009, GeData(LONG(3))}, {1020, GeData(LONG(0))}, {1019, GeData(0.0)},
      {1204, GeData(0.96)},   {1209, GeData(LONG(0))}, {1210, GeData(LONG(0))}, {1211, GeData(1.4)},
      {1212, GeData(0.2)},    {1214, GeData(LONG(0))}, {1216, GeData(LONG(0))},
      // The gas container's values where the liquid has none of its own.
      {1018, GeData(LONG(3))}, {1021, GeData(LONG(200))}, {1022, GeData(0.5)}, {1309, GeData(LONG(1))},
  };
  for (const auto& v : values) {
    if (v.value.GetType() == DA_REAL)
      EXPECT_DOUBLE_EQ(bc->GetReal(v.id, -1.0), v.value.GetReal()) << v.id;
    else
      EXPECT_EQ(bc->GetLong(v.id, -1), v.value.GetLong()) << v.id;
  }
  ASSERT_NE(List(liquid, TLLIQUID_GROUPS), nullptr);
  EXPECT_EQ(List(liquid, TLLIQUID_GROUPS)->GetObjectCount(), 0);
  // The liquid's density of 1000 is a plain default: the remembered preset is still 1027, the
  // custom entry, as for gas.
  EXPECT_EQ(Data()->lastDensityPreset, 1027);
}

TEST_P(LiquidContainer, MadeFromTheMenuItGetsNoChild) {
  EXPECT_TRUE(liquid->Message(MSG_MENUPREPARE, f.doc()));
  EXPECT_TRUE(Children(liquid).empty());
}

TEST_P(LiquidContainer, DescriptionHidesTheSettingsNotInUse) {
  GeResource res;
  ASSERT_TRUE(res.Init(RepoRoot()));
  ASSERT_TRUE(RegisterDescription(ID_TLFLUID_GAS, "tl_fluid", &res));
  ASSERT_TRUE(RegisterDescription(ID_TLFLUID_LIQUID, "tl_liquid", &res));
  ASSERT_TRUE(RegisterDescription(ID_TLFLUID_VISCOUS, "tl_liquid_viscous", &res));
  const struct {
    LONG mode;
    Bool gather;
    LONG pivotMode;
  } cases[] = {{0, FALSE, 0}, {1, FALSE, 3}, {0, TRUE, 1}, {1, TRUE, 2}};
  // The cases cover each surface mode with the gather off and on, and between them use every pivot
  // mode once.
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " gather " << c.gather << " pivot " << c.pivotMode);
    Bc()->SetLong(TLLIQUID_LEVELSET_MODE, c.mode);
    Bc()->SetBool(TLLIQUID_GATHER, c.gather);
    Bc()->SetLong(TLFLUID_PIVOT_MODE, c.pivotMode);
    Description d;
    ASSERT_TRUE(BuildNodeDescription(liquid, &d));
    // A parameter missing from the description fails the first check and then counts as shown, so
    // the test goes on without following a null pointer.
    auto hidden = [&](LONG id) {
      const BaseContainer* el = d.GetParameterI(DescID(id));
      EXPECT_NE(el, nullptr) << id;
      return el && el->GetBool(DESC_HIDE);
    };
    // The two thresholds exclude each other: mode 1 shows the density threshold, mode 0 the count
    // threshold.
    EXPECT_EQ(hidden(TLLIQUID_DENSITY_THRESHOLD), c.mode != 1);
    EXPECT_EQ(hidden(TLLIQUID_COUNT_THRESHOLD), c.mode != 0);
    EXPECT_EQ(hidden(TLLIQUID_KERNEL_RADIUS), !c.gather);
    EXPECT_EQ(hidden(TLLIQUID_KERNEL), !c.gather);
    EXPECT_TRUE(hidden(TLFLUID_REMOVE_MEAN_DIVERGENCE));
    EXPECT_EQ(hidden(TLFLUID_PIVOT), c.pivotMode != 3);
    // Groups 10000 and 2000 are hidden on the gas container but have to stay visible here.
    for (LONG shown : {LONG(10000), LONG(2000), LONG(TLLIQUID_GROUPS), LONG(TLLIQUID_FLIP_RATIO), LONG(TLFLUID_SIZE)})
      EXPECT_FALSE(hidden(shown)) << shown;
  }
  LONG flags = DESCFLAGS_DESC_RECURSIONLOCK;
  Description d;
  EXPECT_FALSE(Data()->GetDDescription(liquid, &d, flags));
  hostimpl::ResetDescriptions();
  // The flags claim that the description is already loaded. The liquid loads its own regardless,
  // so the call has to fail once nothing is registered.
  flags = DESCFLAGS_DESC_LOADED;
  EXPECT_FALSE(Data()->GetDDescription(liquid, &d, flags)) << "loaded at every call";
}

TEST_P(LiquidContainer, VorticityTreeGetsAGroupAndKillsParticlesOutsideTheLiquid) {
  // Run without and with a group in the liquid's list: the first has to create a group, the second
  // has to use the one listed.
  for (const bool listed : {false, true}) {
    SCOPED_TRACE(listed);
    hostkit::DocFixture local;
    BaseObject* r = local.Add(kSceneRootType, "root");
    liquid = gas = local.Add(GetParam(), "liquid", r);
    BaseObject* group = nullptr;
    if (listed) {
      group = local.Add(kGroup, "water", r);
      hostkit::AddToList(liquid, TLLIQUID_GROUPS, group, 0);
    }
    ASSERT_TRUE(Press(TLFLUID_VORTICITY_TREE));
    std::vector<BaseObject*> after = After();
    if (!listed) {
      ASSERT_FALSE(after.empty());
      group = after.front();
      ASSERT_EQ(group->GetType(), kGroup) << "a new group, made last, directly after the container";
      // The nodes are inserted directly after the container, so the last one made comes first.
      // Taking the new group off the front puts converter and emitter at 0 and 1 in both rounds.
      after.erase(after.begin());
    }
    // The listed group stands under the root as well, after the new nodes, and makes the third
    // entry.
    ASSERT_EQ(after.size(), listed ? 3u : 2u);
    BaseObject* converter = after[0];
    BaseObject* emitter = after[1];
    ASSERT_EQ(converter->GetType(), kConverter);
    ASSERT_EQ(emitter->GetType(), kEmitter);
    const BaseDocument* doc = local.doc();
    EXPECT_EQ(emitter->GetDataInstance()->GetLink(1000, doc), group);
    EXPECT_EQ(ChildOfType(liquid, kParticleAdvection)->GetDataInstance()->GetLink(1000, doc), group);
    EXPECT_EQ(ChildOfType(liquid, kTurbulence)->GetDataInstance()->GetLink(1000, doc), group);
    EXPECT_EQ(converter->GetName(), String("Kill Particles (outside Liquid)"));
    const BaseContainer* c = converter->GetDataInstance();
    EXPECT_EQ(c->GetLink(1000, doc), group);
    EXPECT_EQ(c->GetLong(1001), 1);
    EXPECT_EQ(c->GetLong(1003), 100);
    BaseObject* outside = ChildOfType(converter, kVolumeConstraint);
    ASSERT_NE(outside, nullptr);
    EXPECT_EQ(outside->GetName(), String("Outside Liquid Constraint"));
    // The constraint has to be in the converter's list as well as below it, and its link names the
    // liquid whose outside it stands for.
    EXPECT_EQ(List(converter, TLBASE_CONSTRAINTS)->ObjectFromIndex(doc, 0), outside);
    EXPECT_EQ(outside->GetDataInstance()->GetLink(1000, doc), liquid);
    EXPECT_EQ(outside->GetDataInstance()->GetLong(1100), 1);
    EXPECT_DOUBLE_EQ(outside->GetDataInstance()->GetReal(1004), 2.0);
    EXPECT_EQ(UpdatesOf(outside), 1);
    EXPECT_EQ(UpdatesOf(converter), 1);
    ASSERT_TRUE(local.doc()->DoUndo());
    // The undo must remove what the button made and leave the group that was there before: one
    // sibling with a listed group, none without.
    EXPECT_EQ(After().size(), listed ? 1u : 0u) << "one undo group";
  }
}

TEST_P(LiquidContainer, DensityAndViscosityTreesWriteIntoANewChannel) {
  BaseObject* water = f.Add(kGroup, "water", root);
  // A property that neither button may pick. It is added before the other two and has id 6, so
  // simply taking the first property would fail; density is found by id 3 and viscosity by id 4.
  BaseObject* other = f.Add(kScalarProperty, "other", root);
  BaseObject* density = f.Add(kScalarProperty, "density", root);
  BaseObject* viscosity = f.Add(kScalarProperty, "viscosity", root);
  hostkit::SetParam(other, iProperty::kParamPropertyId, GeData(LONG(6)));
  hostkit::SetParam(density, iProperty::kParamPropertyId, GeData(LONG(3)));
  hostkit::SetParam(viscosity, iProperty::kParamPropertyId, GeData(LONG(4)));
  hostkit::AddToList(liquid, TLLIQUID_GROUPS, water, 0);
  ASSERT_TRUE(f.Step());
  const struct {
    LONG button;
    const char *transferName, *valueName, *channelName;
    Real value;
    BaseObject* property;
    LONG containerLink;
    Real minimum, maximum, initial;
  } cases[] = {
      {TLLIQUID_DENSITY_TREE, "Write density into scalar channel", "Target channel and density value",
       "Variable Density Channel", 1000.0, density, TLFLUID_DENSITY_CHANNEL, 1.0, 2000.0, 1.0},
      {TLLIQUID_VISCOSITY_TREE, "Write viscosity into scalar channel", "Target channel and viscosity value",
       "Variable Viscosity Channel", 0.2, viscosity, TLFLUID_VISCOSITY_CHANNEL, 0.0, 100000.0, 0.0},
  };
  const BaseDocument* doc = f.doc();
  // Both buttons are pressed in the same document. The second transfer goes in directly after the
  // liquid, ahead of the first, so GetNext finds the right one each time.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transferName);
    ASSERT_TRUE(Press(c.button));
    BaseObject* transfer = liquid->GetNext();
    ASSERT_NE(transfer, nullptr);
    ASSERT_EQ(transfer->GetType(), kPointDataToGrid);
    EXPECT_EQ(transfer->GetName(), String(c.transferName));
    const BaseContainer* t = transfer->GetDataInstance();
    EXPECT_EQ(t->GetLink(1000, doc), water);
    EXPECT_EQ(t->GetLong(1001), 2);
    EXPECT_DOUBLE_EQ(t->GetReal(1014), 0.7);
    EXPECT_EQ(t->GetLong(1007, -1), 0);
    BaseObject* value = ChildOfType(transfer, kChannelValue);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetName(), String(c.valueName));
    EXPECT_EQ(List(transfer, 1002)->ObjectFromIndex(doc, 0), value);
    EXPECT_DOUBLE_EQ(value->GetDataInstance()->GetReal(1001), c.value);
    EXPECT_EQ(value->GetDataInstance()->GetLink(1004, doc), c.property);
    // The tree is three levels deep: the transfer holds the value node, and the value node holds
    // the channel.
    BaseObject* channel = ChildOfType(value, kScalar);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->GetName(), String(c.channelName));
    EXPECT_EQ(Bc()->GetLink(c.containerLink, doc), channel);
    // The channel is linked from the container, which reads it, and from the value node, which
    // names it as the target; both must be the same object.
    EXPECT_EQ(value->GetDataInstance()->GetLink(1000, doc), channel);
    const BaseContainer* ch = channel->GetDataInstance();
    EXPECT_DOUBLE_EQ(ch->GetReal(1050, -1), c.minimum);
    EXPECT_DOUBLE_EQ(ch->GetReal(1051, -1), c.maximum);
    EXPECT_DOUBLE_EQ(ch->GetReal(1052, -1), c.initial);
    for (const auto& [id, v] : {std::pair<LONG, LONG>{1001, 1}, {1021, 1}, {1002, 0}})
      EXPECT_EQ(ch->GetLong(id, -1), v) << id;
    for (BaseObject* n : {transfer, value, channel}) EXPECT_EQ(UpdatesOf(n), 1);
  }
  // The gas container's tree of the same button is not built for a liquid.
  for (BaseObject* n = root->GetDown(); n; n = n->GetNext()) EXPECT_NE(n->GetType(), kVariableDensity);
}

TEST_P(LiquidContainer, GroupMenuOffersTheScenesGroups) {
  BaseObject* water = f.Add(kGroup, "water", root);
  ASSERT_TRUE(f.Step());
  hostkit::DialogScope dialogs;
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  ASSERT_TRUE(Press(TLLIQUID_GROUPS_LINK));
  const auto requests = hostkit::PopupRequests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<LONG> shown;
  for (const auto& e : hostimpl::PopupEntries(requests[0].menu)) shown.push_back(e.id);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), LINKMENU_FIRST_ID + 1), 0) << "one candidate";
  EXPECT_EQ(std::count(shown.begin(), shown.end(), kGroup), 1);
  EXPECT_EQ(List(liquid, TLLIQUID_GROUPS)->ObjectFromIndex(f.doc(), 0), water);

  // Outside a scene the liquid's own buttons do nothing.
  BaseObject* loose = f.Add(GetParam(), "loose");
  EXPECT_TRUE(PressOn(loose, TLLIQUID_GROUPS_LINK));
  EXPECT_TRUE(PressOn(loose, TLLIQUID_DENSITY_TREE));
  // Still the one request from the linked press above: outside a scene the group button opens no
  // menu.
  EXPECT_EQ(hostkit::PopupRequests().size(), 1u);
  EXPECT_EQ(loose->GetNext(), nullptr);
}

// ---- the PBF container

class PbfContainer : public GasContainer {
 protected:
  static void SetUpTestSuite() {
    GasContainer::SetUpTestSuite();
    // The braces need their type spelled out, because make_unique cannot deduce an initializer
    // list from them.
    pbfTypes = std::make_unique<hostkit::NodeTypeScope>(std::initializer_list<LONG>{ID_TLFLUID_PBF, kGroup});
    ASSERT_TRUE(hostkit::RegisterTestType(ID_TLFLUID_PBF, NodeKind::Object, hostkit::AllocData<C4D_Fluid_PBF_Object>,
                                          0, TRUE));
    ASSERT_TRUE(hostkit::RegisterTestType(kGroup, NodeKind::Object, stand_in::Make<kGroup>));
  }
  static void TearDownTestSuite() {
    pbfTypes.reset();
    GasContainer::TearDownTestSuite();
  }
  void SetUp() override {
    GasContainer::SetUp();
    // Installed after the gas fixture's SetUp and before pbf is added, so that the engine classes
    // for groups are in place for this test's nodes.
    InstallEngineFactory(&pbfFactory_);
    pbf = f.Add(ID_TLFLUID_PBF, "pbf", root);
  }
  // Needed because gas remains the gas container in this fixture; Press would send the button
  // there and not to pbf.
  Bool PressOn(BaseObject* op, LONG id) {
    DescriptionCommand cmd;
    cmd.id = DescID(id);
    return op->Message(MSG_DESCRIPTION_COMMAND, &cmd);
  }

  static inline std::unique_ptr<hostkit::NodeTypeScope> pbfTypes;
  EngineFactory pbfFactory_{kLiquidRows};
  BaseObject* pbf = nullptr;
};

// What a new container shows (the solver's fallbacks, for a container without them, differ).
TEST_F(PbfContainer, NewContainerShowsItsOwnValues) {
  const BaseContainer* bc = pbf->GetDataInstance();
  const struct {
    LONG id;
    GeData value;
  } values[] = {
      {1001, GeData(0.5)},     {1002, GeData(1000.0)},   {1003, GeData(0.00018)}, {1004, GeData(LONG(1))},
      {1005, GeData(0.1)},     {1006, GeData(0.05)},     {1007, GeData(LONG(3))}, {1008, GeData(0.1)},
      {1009, GeData(0.1)},     {1010, GeData(LONG(4))},  {1012, GeData(LONG(16))}, {1013, GeData(25.0)},
  };
  // As for the gas container, the fallback of -1 separates a missing entry from any expected
  // value.
  for (const auto& v : values) {
    if (v.value.GetType() == DA_REAL)
      EXPECT_DOUBLE_EQ(bc->GetReal(v.id, -1.0), v.value.GetReal()) << v.id;
    else
      EXPECT_EQ(bc->GetLong(v.id, -1), v.value.GetLong()) << v.id;
  }
  for (LONG list : {TLFLUIDPB_GROUPS, TLFLUIDPB_INSTANT_OPERATORS}) {
    ASSERT_NE(List(pbf, list), nullptr) << list;
    EXPECT_EQ(List(pbf, list)->GetObjectCount(), 0) << list;
  }
}

TEST_F(PbfContainer, DescriptionShowsEveryParameter) {
  GeResource res;
  ASSERT_TRUE(res.Init(RepoRoot()));
  ASSERT_TRUE(RegisterDescription(ID_TLFLUID_PBF, "tl_fluid_pb", &res));
  Description d;
  ASSERT_TRUE(BuildNodeDescription(pbf, &d));
  // Goes through the ids without a gap. Each must exist in the description and be visible, since
  // this container has no mode that hides settings.
  for (LONG id = 1000; id <= 1013; ++id) {
    const BaseContainer* el = d.GetParameterI(DescID(id));
    ASSERT_NE(el, nullptr) << id;
    EXPECT_FALSE(el->GetBool(DESC_HIDE)) << id;
  }
  EXPECT_NE(d.GetParameterI(DescID(TLFLUIDPB_GROUPS_LINK)), nullptr);
}

// A group linked through the button joins the list as liquid.
TEST_F(PbfContainer, GroupButtonLinksGroupsAsLiquid) {
  BaseObject* water = f.Add(kGroup, "water", root);
  ASSERT_TRUE(f.Step());
  hostkit::DialogScope dialogs;
  hostkit::ChoosePopupId(LINKMENU_FIRST_ID);
  ASSERT_TRUE(PressOn(pbf, TLFLUIDPB_GROUPS_LINK));
  const auto requests = hostkit::PopupRequests();
  ASSERT_EQ(requests.size(), 1u);
  std::vector<LONG> shown;
  for (const auto& e : hostimpl::PopupEntries(requests[0].menu)) shown.push_back(e.id);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), LINKMENU_FIRST_ID), 1);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), kGroup), 1) << "a new group offered";
  InExcludeData* list = List(pbf, TLFLUIDPB_GROUPS);
  // The count is asserted before the entry and its flags are read, so an empty list stops the test
  // here.
  ASSERT_EQ(list->GetObjectCount(), 1);
  EXPECT_EQ(list->ObjectFromIndex(f.doc(), 0), water);
  EXPECT_EQ(list->GetFlags(0), 2);

  // The gas container's buttons are not the PBF container's.
  PressOn(pbf, TLFLUID_DURATION_LINK);
  EXPECT_EQ(hostkit::PopupRequests().size(), 1u);
}

}  // namespace
