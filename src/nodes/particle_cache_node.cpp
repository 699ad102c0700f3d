/*
 * Supplies the particle-specific half of a cache node: default settings, the parameter ids the
 * base class asks for, the link menus and the text describing a cached frame. The state it adds is
 * `entryFlags`, which `Message` brings in step with the group list before the base class sees the
 * message. Stream and copy functions carry the same vector, so a loaded or cloned node starts from
 * the flags last seen.
 */
#include "nodes/particle_cache_node.h"

#include "caches/particle_cacher.h"
#include "core/scene.h"
#include "core/scene_queries.h"
#include "description/tl_cache_particle.h"
#include "nodebase/library_client.h"

using namespace QUARN_GLOBAL;
using namespace QUARN_GLOBAL::QUARN_TOLUM;

namespace {

// Node kinds the particle cache's menus create.
enum : LONG {
  ID_DURATION = 1028240,
  ID_PARTICLE_GROUP = 1300036,
};

String Line(const String& text) { return text + String("\n"); }

}  // namespace

// The settings are written only when the node is a `BaseList2D`; the result comes from the base
// `Init` either way.
Bool C4D_Operator_ParticleCache_Object::Init(GeListNode* node) {
  if (auto* op = dynamic_cast<BaseList2D*>(node)) {
    BaseContainer* bc = op->GetDataInstance();
    // Storing an empty list here lets `Message` fetch the custom data from a new node before
    // anything has been linked.
    bc->SetData(TLCACHEPARTICLE_GROUPS, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, InExcludeData()));
    bc->SetBool(TLCACHEPARTICLE_RENDERONLY, FALSE);
    bc->SetLong(TLCACHEPARTICLE_MODE, kCacheModePlayBack);
    bc->SetString(TLCACHEPARTICLE_FOLDER, String());
    bc->SetString(TLCACHEPARTICLE_NAME, String());
    bc->SetLong(TLCACHEPARTICLE_FOLDERCHOICE, 0);
    bc->SetLong(TLCACHEPARTICLE_DIGITS, 5);
    bc->SetReal(TLCACHEPARTICLE_TIMESCALE, 1.0);
    bc->SetLong(TLCACHEPARTICLE_FIXEDFRAME, -1);
    bc->SetLong(TLCACHEPARTICLE_FRAMEOFFSET, 0);
    bc->SetBool(TLCACHEPARTICLE_REVERSE, FALSE);
    bc->SetLong(TLCACHEPARTICLE_COMPRESSION, 0);
    bc->SetLong(TLCACHEPARTICLE_FORMAT, kParticleCacheFormatVersioned);
    bc->SetLong(TLCACHEPARTICLE_NUMBERING, 0);
  }
  return C4D_TolumNode::Init(node);
}

LONG C4D_Operator_ParticleCache_Object::DeleteButton() const { return TLCACHEPARTICLE_DELETE; }

LONG C4D_Operator_ParticleCache_Object::FrameInfoParameter() const { return TLCACHEPARTICLE_FRAMEINFO; }
LONG C4D_Operator_ParticleCache_Object::ContentInfoParameter() const { return TLCACHEPARTICLE_CONTENTINFO; }

// Entries collect in a local vector and replace `entryFlags` only after the last one was read, so
// a failed read keeps the old flags. With a count of 3 and two stored values, the third `ReadLong`
// fails and nothing changes.
Bool C4D_Operator_ParticleCache_Object::ReadKindData(HyperFile* hf) {
  LONG count = 0;
  if (!hf->ReadLong(&count) || count < 0) return FALSE;
  // Grown as entries arrive: a count the stream cannot back fails at its end, never sizes anything.
  std::vector<LONG> flags;
  for (LONG i = 0; i < count; ++i) {
    LONG v = 0;
    if (!hf->ReadLong(&v)) return FALSE;
    flags.push_back(v);
  }
  entryFlags = std::move(flags);
  return TRUE;
}

// The count must come first, because `ReadKindData` uses it to know how many values follow.
Bool C4D_Operator_ParticleCache_Object::WriteKindData(HyperFile* hf) const {
  if (!hf->WriteLong(LONG(entryFlags.size()))) return FALSE;
  for (LONG v : entryFlags)
    if (!hf->WriteLong(v)) return FALSE;
  return TRUE;
}

void C4D_Operator_ParticleCache_Object::CopyKindData(C4D_CacheNode& dest) const {
  if (auto* d = dynamic_cast<C4D_Operator_ParticleCache_Object*>(&dest)) d->entryFlags = entryFlags;
}

Bool C4D_Operator_ParticleCache_Object::Message(GeListNode* node, LONG type, void* data) {
  auto* op = dynamic_cast<BaseObject*>(node);
  if (op && type == MSG_DESCRIPTION_VALIDATE) {
    auto* list = static_cast<InExcludeData*>(
        op->GetDataInstance()->GetCustomDataType(TLCACHEPARTICLE_GROUPS, CUSTOMDATATYPE_INEXCLUDE_LIST));
    SyncInExcludeFlags(list, entryFlags);
  }
  return C4D_CacheNode::Message(node, type, data);
}

// Returns true once a button's menu was opened and false for an id that belongs to neither button.
bool C4D_Operator_ParticleCache_Object::LinkButton(BaseObject* op, TolumScene* scene, LONG button,
                                                   Bool fromNodeGroup) {
  std::vector<iBase*> candidates;
  if (button == TLCACHEPARTICLE_TIMEWINDOW_LINK) {
    CollectDurations(scene, nullptr, candidates);
    tolumlib::OpenLinkMenu(fromNodeGroup, candidates, {{ID_DURATION, String("Duration")}}, op,
                           TLCACHEPARTICLE_TIMEWINDOW, FALSE, TRUE);
    return true;
  }
  if (button == TLCACHEPARTICLE_GROUPS_LINK) {
    CollectParticleGroups(scene, nullptr, candidates);
    tolumlib::OpenLinkMenu(fromNodeGroup, candidates, {{ID_PARTICLE_GROUP, String("Particle Group")}}, op,
                           TLCACHEPARTICLE_GROUPS, TRUE, TRUE);
    return true;
  }
  return false;
}

// Leaves the text as it is when the cache is not a `ParticleCacher`. Groups are numbered from 1:
// blocks of 5 and 3 in one group and 4 in the next give 12 particles, then "(1): 8" and "(2): 4".
void C4D_Operator_ParticleCache_Object::WriteContentStatistics(BaseObject* op, Cache_OperatorBase* cache) {
  auto* particles = dynamic_cast<ParticleCacher*>(cache);
  if (!particles) return;
  const ParticleCacheScanResult scan = ScanParticleCacheFolder(*particles);
  String text = Line(String("Particles: ") + LongToString(LLONG(scan.total))) +
                Line(String("Particle Groups: ") + LongToString(LLONG(scan.groupCount)));
  for (std::size_t i = 0; i < scan.perGroup.size(); ++i)
    text += Line(String("Particle Group (") + LongToString(LLONG(i + 1)) + String("): ") +
                 LongToString(LLONG(scan.perGroup[i])));
  op->GetDataInstance()->SetString(TLCACHEPARTICLE_CONTENTINFO, text);
}
