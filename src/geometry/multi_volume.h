// @brief One volume made of many meshes (`MultiVolume`, type 76): the engine side of the
// "MultiVolume" host object. Every "Mesh" node of its object list 1100, and every clone of every
// listed "MultiMesh" node, becomes a member `VolumeMesh` with a distance grid of its own; the
// multi-volume has no grid, its bounds are the union of its members' and it answers the point
// queries by asking its members in turn (the union of the solids).
//
//   auto* mv = static_cast<MultiVolume*>(scene->FindObject(host, kCategoryGeometry, kDataBitVolume,
//                                                          kDataBitAny, kTypeMultiVolume));
//   double d = mv->SampleDistance(p);          // the smallest member distance
//   LONG which = -1;
//   if (mv->IsInsideIndexed(p, which, 0.0f)) ...   // `which` counts members in map order
//
// Members share the multi-volume's host object, so they read its parameters (margin, shell,
// invert, threads); the multi-volume writes the member's source into that object's link 1003
// just before the member resolves its links. A member without a distance grid is skipped by every
// query. Copies own clones of the members.
#pragma once

#include <functional>
#include <map>
#include <vector>

#include "core/scene_queries.h"
#include "geometry/volume_mesh.h"

// Parameters of the "MultiVolume" host object besides the "Volume" object's.
#include "description/tl_volume_multi.h"

namespace QUARN_GLOBAL::QUARN_TOLUM {

class MultiVolume : public iVolume, public iMemberGroup {
 public:
  static constexpr LONG kParamObjects = TLVOLUMEMULTI_OBJECTS;  // in/exclude list
  static constexpr LONG kHostMesh = 1300143;
  static constexpr LONG kHostMultiMesh = 1300144;
  // Marks a member seen in the current link resolution.
  static constexpr ULONG kStateMemberSeen = kStateClassFlag;

  // Keys in the order of the host objects' unique ids, as the multi-mesh orders its members: an
  // order by address would follow the heap, and with it which member answers first and the ids
  // of what the members emit. Equal ids (never two live nodes) fall back to the address.
  struct KeyOrder {
    using is_transparent = void;
    bool operator()(const BaseList2D* a, const BaseList2D* b) const {
      const ULLONG ua = a ? a->GetUniqueId() : 0, ub = b ? b->GetUniqueId() : 0;
      return ua != ub ? ua < ub : std::less<const BaseList2D*>()(a, b);
    }
  };
  // Keyed by the listed host object; the members of one key in insertion order, told apart by
  // their clone index (the `iBase` tag).
  using MemberMap = std::multimap<BaseList2D*, VolumeMesh*, KeyOrder>;

  MultiVolume();
  MultiVolume(BaseObject* host, TolumScene* scene);
  // Clones of the source's members.
  MultiVolume(const MultiVolume& other);
  MultiVolume& operator=(const MultiVolume& other);
  ~MultiVolume() override;

  void Reset() override;
  int GetTypeId() const override { return kTypeMultiVolume; }
  void GetDataFlags(ULONG& mask) const override;
  bool IsSerial() const override { return true; }
  bool RunsOnCachedFrame() const override { return true; }
  bool ReadParameters(int flags) override;
  bool UpdateDerived(int flags) override;
  // Members for the listed meshes and clones; false for an empty list or when a listed
  // multi-mesh has no engine object yet.
  bool ResolveLinks(int flags) override;
  void ReleaseLinks() override;
  void SyncDirtyState() override;
  // Its own dirty bit, or any member's.
  bool IsDirty() const override;
  iBase* Clone() const override { return CloneAs(*this); }
  // The members' Prepare, then the placement of the union of their bounds.
  void Prepare(int flags) override;
  void PrepareExecute(int flags) override;
  void Execute(EvaluationThreadData& data) override;
  void Finish() override;
  // Each member places its own grid.
  void UpdateBounds() override {}
  void AllocateGrid() override {}

  // ---- iMemberGroup
  void AppendMembers(std::vector<iBase*>& out) const override;

  // ---- members
  // Among the members under `key`, the first whose clone index is `cloneIndex`.
  VolumeMesh* FindMember(const BaseList2D* key, LONG cloneIndex) const;
  // The member for (key, clone index), made when missing, bound to `key` and marked seen; null
  // when it cannot be made.
  VolumeMesh* GetOrCreateMember(BaseList2D* key, LONG cloneIndex, LONG cloneNumber, BaseObject* generator);
  void ClearMembers();
  const MemberMap& GetMembers() const { return members_; }
  std::size_t GetMemberCount() const { return members_.size(); }
  bool HasObstacleTag() const { return obstacle_; }

  // ---- point queries (world positions), members asked in map order
  // The smallest member distance; the largest double when no member has a grid.
  double SampleDistance(const Vec3D<double>& p) const;
  bool IsInside(const Vec3D<double>& p, float iso) const;
  // `index` receives the number of members asked before the one that holds p.
  bool IsInsideIndexed(const Vec3D<double>& p, LONG& index, float iso) const;
  // Of the first member under `key` (when given and present), else of the first member that
  // holds p; 1.0 when there is none.
  double GetNormalisedDistance(const Vec3D<double>& p, const BaseList2D* key) const;
  // Of the first member under `key`, else of the first member; (0, 1, 0) without a member.
  void GetNormal(Vec3D<double>& normal, const Vec3D<double>& p, const BaseList2D* key) const;
  bool PushOutside(Vec3D<double>& p, double offset) const;
  bool ResolveCollision(Vec3D<double>& p, Vec3D<double>& cell, Vec3D<double>& normal, double offset) const;
  // After a false answer the record holds the last member's outside answer.
  bool QueryCollision(const Vec3D<double>& p, VolumeCollision& record, double iso) const;

 private:
  // Members follow the multi-volume's host object and scene (a copy is bound to its new scene
  // only after it was made).
  void BindMembers();
  void CloneMembersOf(const MultiVolume& other);

  bool obstacle_ = false;
  MemberMap members_;
};

}  // namespace QUARN_GLOBAL::QUARN_TOLUM
