// @brief Many meshes under one node (`MultiMesh`, type 96, category 2): the engine side of the
// "MultiMesh" host node. Every plain object of its object list 1050 becomes one member `Mesh`, and
// every clone generator in it (cloner 1018544, matrix object 1018545) one member per visible,
// selected clone, built from the clone's source child and placed by the clone's matrix. The
// multi-mesh forwards the pipeline to its members, so volumes, emitters and bodies see each clone
// as an ordinary mesh:
//
//   auto* mm = static_cast<MultiMesh*>(FindMeshOrMultiMesh(scene, node, false));
//   for (LONG i = 0; i < mm->CountMembers(); ++i) {
//     const Mesh* clone = mm->GetMeshMember(i);   // in key order, then creation order
//     ...
//   }
//   mm->SyncClonesToRigidBodies(cloner, nullptr);  // simulated bodies back into the clones
//
// Members are keyed by their source object and told apart by their occurrence among that source's
// clones (the `iBase` tag: -1 for a plain member, 0, 1 ... for clones), so a member keeps its
// identity and its rigid body while the same (source, occurrence) comes back. Keys are ordered by
// the host object's unique id, which makes the member order the same in every run. Copies own
// clones of the members, never the source's. What the members keep into the next frame (their
// motion, their bodies) the multi-mesh answers for: no cache holds it.
#pragma once

#include <map>
#include <vector>

#include "core/carried_state.h"
#include "core/scene_queries.h"
#include "geometry/mesh_node.h"

class BaseSelect;
class MoData;
struct GetMoDataMessage;

namespace QUARN_GLOBAL::QUARN_TOLUM {

class MultiMesh : public iObject, public iMemberGroup, public iCarriedState {
 public:
  static constexpr LONG kParamObjects = 1050;  // in/exclude list, per-entry flags pick selections
  static constexpr LONG kHostCloner = 1018544;
  static constexpr LONG kHostMatrix = 1018545;
  // Marks a member used in the current link resolution.
  static constexpr ULONG kStateTouched = kStateClassFlag;
  // The selection mask nested generators are gathered with.
  static constexpr LONG kNestedMask = 0x400;

  struct MemberKey {
    ULLONG uid = 0;
    BaseList2D* object = nullptr;
  };
  struct KeyOrder {
    bool operator()(const MemberKey& a, const MemberKey& b) const { return a.uid < b.uid; }
  };
  using MemberMap = std::multimap<MemberKey, Mesh*, KeyOrder>;

  MultiMesh();
  MultiMesh(BaseObject* host, TolumScene* scene);
  MultiMesh(const MultiMesh& other);
  MultiMesh& operator=(const MultiMesh& other);
  ~MultiMesh() override;

  void Reset() override;
  int GetTypeId() const override { return kTypeMultiMesh; }
  int GetCategory() const override { return kCategoryGeometry; }
  void GetDataFlags(ULONG& mask) const override;
  bool IsSerial() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  bool ReadParameters(int flags) override;
  bool UpdateDerived(int flags) override;
  // Rebuilds the member set from the list; false for a missing or empty list.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  bool IsDirty() const override;
  iBase* Clone() const override { return CloneAs(*this); }
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;
  virtual void UpdateBounds();

  // ---- iCarriedState: a member that carries makes the multi-mesh carry.
  bool CarriesState() const override;
  // Each member's clone index and digest, in member order.
  void DigestKept(StateDigest& digest) const override;

  // ---- iMemberGroup
  void AppendMembers(std::vector<iBase*>& out) const override;
  LONG CountMembers() const override { return LONG(order_.size()); }
  iBase* GetMember(LONG index) const override { return GetMeshMember(index); }
  Mesh* GetMeshMember(LONG index) const {
    return index >= 0 && std::size_t(index) < order_.size() ? order_[std::size_t(index)] : nullptr;
  }

  // ---- members
  // The member of `key` with `tag` (for tag < 0 the key's first member), made when missing, then
  // bound to `key`, resolved and marked touched; null when it cannot be made.
  Mesh* GetOrCreateMember(BaseList2D* key, LONG tag, LONG cloneId, BaseObject* generator);
  void ClearMembers();
  // Members for the clones of generator `g`, asking `source` for the clone data at `level`;
  // `mask` bit k picks g's k-th selection tag. False when there is no clone data.
  bool GatherClones(BaseObject* g, BaseObject* source, LONG mask, LONG level);
  // Writes the simulated transform of every dynamic clone member's body into its clone matrix,
  // for the members of `g` only when given; with `data` given only that clone data is written
  // (members of other generators are left alone). True.
  bool SyncClonesToRigidBodies(BaseObject* g, MoData* data);
  const MemberMap& GetMembers() const { return members_; }
  bool HasObstacleTag() const { return obstacle_; }

  // One member operation applied to every member, in member order (Mesh's rigid-body and cache
  // operations; dynamic bodies only where the member's own operation says so).
  void ApplyRigidForceToMembers(const Vec3D<double>& v, bool impulse);
  void ApplyRigidTorqueToMembers(const Vec3D<double>& v, bool impulse);
  void ApplyRigidForceAtPointToMembers(const Vec3D<double>& force, const Vec3D<double>& point);
  void ApplyRigidImpulseAtOffsetToMembers(const Vec3D<double>& impulse, const Vec3D<double>& offset);
  void AddRigidContactRecordToMembers(const RigidBodyContact& record);
  void AddRigidImpulseRecordToMembers(const RigidBodyImpulse& record);
  void ClearMembersRigidPendingRecords();
  void ClearMembersMatrixCaches();
  void SeedMembersThreadRandomGenerators(std::int32_t count, std::int32_t fallback);

 private:
  // Members follow the multi-mesh's host object and scene (a copy is bound to its scene later).
  void BindMembers();
  void CloneMembersOf(const MultiMesh& other);
  void RebuildOrder();

  bool obstacle_ = false;
  MemberMap members_;
  std::vector<Mesh*> order_;  // the members in map order
};

// The clone data of a generator from its clone-data tag (message 1019522 with `record`); false
// without tag, on a false answer, or without data (then with one console line).
bool GetCloneData(BaseObject* op, GetMoDataMessage& record);

// Where generator `g` puts its clone `cloneId` at `time`, as the multi-mesh places it: the clone's
// matrix with its offset through the generator's global matrix, which the matrix keys of the
// generator and of the objects above it give at that time. False when `g` has no such clone.
bool CloneMatrixAtTime(BaseObject* g, LONG cloneId, const BaseTime& time, Matrix& out);

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
