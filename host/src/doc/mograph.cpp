/*
 * Builds clone arrays from a generator's parameters, lets effectors change them and turns the
 * result into objects. The generator's `Init` makes an ID_MOTAGDATA tag. At build time the
 * generator sends that tag MSG_GET_MODATA, the tag rebuilds its `MoData` where needed, and the
 * generator places one child copy per visible clone. The answer belongs to the tag unless
 * `user_owned` is set, in which case the asker frees it. `CheckMoGraphParameters` rejects values
 * that the build itself would clamp or drop.
 */
#include "host/mograph.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "host/base_document.h"
#include "host/in_exclude_data.h"
#include "host/modeling.h"
#include "host/node_data.h"

// ---- MoData

void MoData::SetCount(LONG count) {
  // A negative count becomes 0. Only channels that are on get resized, so each of them holds
  // exactly `count_` entries; old entries keep their values. Resizing may move the storage, so
  // array pointers fetched earlier must be fetched again.
  count_ = std::max(LONG(0), count);
  const auto n = std::size_t(count_);
  if (hasMatrix_) matrix_.resize(n);
  if (hasScale_) scale_.resize(n, Vector(1.0));
  if (hasFlags_) flags_.resize(n, 0);
  if (hasClone_) clone_.resize(n, 0.0);
}

Bool MoData::AddChannel(LONG id) {
  switch (id) {
    case MODATA_MATRIX: hasMatrix_ = true; break;
    case MODATA_SCALE: hasScale_ = true; break;
    case MODATA_FLAGS: hasFlags_ = true; break;
    case MODATA_CLONE: hasClone_ = true; break;
    default: return FALSE;
  }
  // Setting the same count again sizes the new channel to match the others. Adding a channel that
  // is already on keeps its values.
  SetCount(count_);
  return TRUE;
}

// The values are cleared as well, so a channel added again later starts from its defaults. The
// count stays, and with it the size of the other channels.
void MoData::RemoveChannel(LONG id) {
  switch (id) {
    case MODATA_MATRIX: hasMatrix_ = false; matrix_.clear(); break;
    case MODATA_SCALE: hasScale_ = false; scale_.clear(); break;
    case MODATA_FLAGS: hasFlags_ = false; flags_.clear(); break;
    case MODATA_CLONE: hasClone_ = false; clone_.clear(); break;
    default: break;
  }
}

// The four getters answer nullptr for a foreign id or a channel that is off. With a count of 0 the
// pointer may be null as well, so null alone does not prove that the channel is missing.
Matrix* MoData::GetMatrixArray(LONG id) { return id == MODATA_MATRIX && hasMatrix_ ? matrix_.data() : nullptr; }
Vector* MoData::GetVectorArray(LONG id) { return id == MODATA_SCALE && hasScale_ ? scale_.data() : nullptr; }
LONG* MoData::GetLongArray(LONG id) { return id == MODATA_FLAGS && hasFlags_ ? flags_.data() : nullptr; }
Real* MoData::GetRealArray(LONG id) { return id == MODATA_CLONE && hasClone_ ? clone_.data() : nullptr; }

LONG EffectorLinkNode(BaseObject* effector, BaseList2D* node) { return effector && node ? 1 : 0; }

// ---- EffectorData

EffectorData::~EffectorData() { FalloffService::Free(falloff_); }

Bool EffectorData::Init(GeListNode* node) {
  // A repeated `Init` keeps the falloff it has and only initialises it again. This comes before
  // `InitEffector`, so a derived effector already finds its falloff there.
  if (!falloff_) falloff_ = FalloffService::Alloc();
  if (auto* op = dynamic_cast<BaseObject*>(node)) falloff_->InitFalloff(op->GetDataInstance(), op->GetDocument(), op);
  return InitEffector(node);
}

namespace hostimpl {

namespace {

bool IsGenerator(const BaseList2D* op) { return op && (op->GetType() == Omgcloner || op->GetType() == Omgmatrix); }

LONG ChildCount(const BaseObject* op) {
  LONG n = 0;
  for (BaseObject* c = op->GetDown(); c; c = c->GetNext()) ++n;
  return n;
}

LONG Truncated(Real v) {
  // The negated test also sends NaN to 0. The upper bound is applied before the conversion,
  // because converting a Real that LONG cannot hold is undefined. So 2.9 gives 2 and -1.0 gives 0.
  if (!(v > 0.0)) return 0;
  return v >= Real(MGCLONER_MAX_CLONES) ? LONG(MGCLONER_MAX_CLONES) : LONG(v);
}

// The clones of a generator's parameters, in its own frame.
void BuildCloneData(const BaseObject* op, MoData& md) {
  const BaseContainer* bc = op->GetDataInstance();
  std::vector<Vector> at;
  if (bc->GetLong(MGCLONER_MODE, MGCLONER_MODE_LINEAR) == MGCLONER_MODE_GRID) {
    const Vector n = bc->GetVector(MGCLONER_GRID_COUNT, Vector(3, 1, 3));
    const Vector size = bc->GetVector(MGCLONER_GRID_SIZE, Vector(200.0));
    const LONG nx = Truncated(n.x), ny = Truncated(n.y), nz = Truncated(n.z);
    // The product is widened before the first multiplication, since three capped counts together
    // can exceed LONG. A grid over the limit yields no clones at all rather than a cut-off grid.
    if (static_cast<long long>(nx) * ny * nz <= MGCLONER_MAX_CLONES) {
      // Spreads the clones evenly and centred on the origin: three over an extent of 200 land at
      // -100, 0 and 100. A single clone sits at 0, which also avoids dividing by zero.
      auto coord = [](LONG i, LONG count, Real extent) {
        return count > 1 ? -0.5 * extent + extent * Real(i) / Real(count - 1) : 0.0;
      };
      // x runs fastest, then y, then z, which fixes the clone index as x + nx * (y + ny * z). In a
      // 3 x 1 x 3 grid, index 5 is x = 2, y = 0, z = 1.
      for (LONG z = 0; z < nz; ++z)
        for (LONG y = 0; y < ny; ++y)
          for (LONG x = 0; x < nx; ++x)
            at.push_back(Vector(coord(x, nx, size.x), coord(y, ny, size.y), coord(z, nz, size.z)));
    }
  } else {
    // Every mode other than grid ends up here. The first clone stays at the origin, so three
    // clones with a step of 50 in y stand at 0, 50 and 100.
    const LONG count = std::clamp(bc->GetLong(MGCLONER_COUNT, 3), LONG(0), LONG(MGCLONER_MAX_CLONES));
    const Vector step = bc->GetVector(MGCLONER_OFFSET, Vector(0, 50, 0));
    for (LONG i = 0; i < count; ++i) at.push_back(step * Real(i));
  }
  // All four channels must be on and sized before the arrays are fetched, as the loop below writes
  // through the pointers unchecked.
  for (LONG id : {MODATA_MATRIX, MODATA_SCALE, MODATA_FLAGS, MODATA_CLONE}) md.AddChannel(id);
  md.SetCount(LONG(at.size()));
  // Clones take the children in turn. With three children, clone 4 gets (1 + 0.5) / 3 = 0.5, and
  // `GetVirtualObjects` turns that back into floor(0.5 * 3) = 1, the second child.
  const LONG kids = ChildCount(op);
  Matrix* m = md.GetMatrixArray(MODATA_MATRIX);
  Real* clone = md.GetRealArray(MODATA_CLONE);
  for (LONG i = 0; i < md.GetCount(); ++i) {
    m[i] = Matrix();
    m[i].off = at[std::size_t(i)];
    // The middle of the child's share, so that offset / (1 / kids) floors to the child.
    clone[i] = kids > 0 ? (Real(i % kids) + 0.5) / Real(kids) : 0.0;
    md.GetVectorArray(MODATA_SCALE)[i] = Vector(1.0);
    md.GetLongArray(MODATA_FLAGS)[i] = 0;
  }
}

// Folds two dirty values into one number that `MoTagData` compares with the one of its last build.
// The factor keeps a single step of the children's value apart from a single step of the data's.
ULONG BuildStamp(const BaseObject* op) { return op->GetDirty(DIRTYFLAGS_DATA) + 7u * op->GetDirty(DIRTYFLAGS_CHILDREN); }

// Effectors run in list order on the same `md`, so each one starts from what the previous ones
// left. Entries that resolve to no object, or to one without `EffectorData`, are skipped.
void ApplyEffectors(BaseObject* gen, const InExcludeData& list, MoData& md) {
  BaseDocument* doc = gen->GetDocument();
  for (LONG i = 0; i < list.GetObjectCount(); ++i) {
    auto* effector = dynamic_cast<BaseObject*>(list.ObjectFromIndex(doc, i));
    auto* data = effector ? dynamic_cast<EffectorData*>(effector->GetNodeData()) : nullptr;
    if (!data) continue;
    EffectorDataStruct record;
    // The strength is stored in thousandths: 500 becomes 0.5, and a missing value counts as 1.0.
    record.values[13] = effector->GetDataInstance()->GetReal(EFFECTOR_STRENGTH, 1000.0) / 1000.0;
    FalloffService* falloff = data->GetFalloff();
    // Sampling is prepared before the effector's two calls and released after them, once for each
    // effector.
    if (falloff) falloff->PrepareSampling(effector);
    data->InitPoints(effector, gen, doc, &record, &md, nullptr);
    data->ModifyPoints(effector, gen, doc, &record, &md, nullptr);
    if (falloff) falloff->FreeSampling();
  }
}

class MoTagData final : public TagData {
 public:
  ~MoTagData() override { MoData::Free(data_); }
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetBool(MGTAG_USER_OWNED, FALSE);
    return TRUE;
  }
  Bool CopyTo(NodeData* dest, GeListNode*, GeListNode*, LONG, AliasTrans*) override {
    auto* d = static_cast<MoTagData*>(dest);
    MoData::Free(d->data_);
    // A deep copy, since each tag frees its own data on destruction. The stamp goes along because
    // `Message` judges the data by it.
    if (data_) d->data_ = new MoData(*data_);
    d->stamp_ = stamp_;
    return TRUE;
  }
  Bool Message(GeListNode* node, LONG type, void* data) override {
    if (type != MSG_GET_MODATA || !data) return TRUE;
    auto* msg = static_cast<GetMoDataMessage*>(data);
    auto* tag = static_cast<BaseTag*>(node);
    BaseObject* op = tag->GetObject();
    if (!IsGenerator(op) || msg->index < 0) return FALSE;
    // The index counts nesting levels. Each level passes the request to the first child that is a
    // generator, with the index lowered by one, so index 2 is answered two generators further
    // down. Ownership of the answer is handed up unchanged.
    if (msg->index > 0) {
      BaseObject* nested = op->GetDown();
      while (nested && !IsGenerator(nested)) nested = nested->GetNext();
      BaseTag* inner = nested ? nested->GetTag(ID_MOTAGDATA) : nullptr;
      if (!inner) return FALSE;
      GetMoDataMessage down;
      down.index = msg->index - 1;
      const Bool ok = inner->Message(MSG_GET_MODATA, &down);
      msg->modata = down.modata;
      msg->user_owned = down.user_owned;
      return ok;
    }
    const ULONG stamp = BuildStamp(op);
    const auto* effectors = static_cast<const InExcludeData*>(
        op->GetDataInstance()->GetCustomDataType(MGCLONER_EFFECTORLIST, CUSTOMDATATYPE_INEXCLUDE_LIST));
    // The stamp covers only the generator's own data and children, not the effectors, so a
    // generator with effectors is rebuilt on each request.
    const bool affected = effectors && effectors->GetObjectCount() > 0;
    if (!data_ || stamp != stamp_ || affected) {
      // The rebuild starts from fresh data, otherwise effectors would add their changes to their
      // own earlier results.
      MoData::Free(data_);
      data_ = MoData::Alloc();
      BuildCloneData(op, *data_);
      stamp_ = stamp;
      if (affected) ApplyEffectors(op, *effectors, *data_);
    }
    // A user-owned answer is a separate copy that the asker must free. Otherwise the pointer stays
    // the tag's and ends with the next rebuild.
    if (tag->GetDataInstance()->GetBool(MGTAG_USER_OWNED)) {
      msg->modata = new MoData(*data_);
      msg->user_owned = TRUE;
    } else {
      msg->modata = data_;
      msg->user_owned = FALSE;
    }
    return TRUE;
  }

 private:
  MoData* data_ = nullptr;
  ULONG stamp_ = 0;
};

class SelectionTagData final : public TagData {
 public:
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetString(MGSELECTIONTAG_INDICES, String());
    return TRUE;
  }
  Bool Message(GeListNode* node, LONG type, void* data) override {
    if (type != MSG_GET_MODATASELECTION || !data) return TRUE;
    auto* msg = static_cast<GetMoDataSelectionMessage*>(data);
    // Cleared first, so a string that does not parse leaves no old selection in the answer. On
    // success the pointer refers to the tag's own member, which the next request overwrites.
    msg->sel = nullptr;
    if (!sel_.FromString(static_cast<BaseList2D*>(node)->GetDataInstance()->GetString(MGSELECTIONTAG_INDICES)))
      return FALSE;
    msg->sel = &sel_;
    return TRUE;
  }

 private:
  BaseSelect sel_;
};

// The clones as copies of their children's current state, under one null.
class ClonerData final : public ObjectData {
 public:
  Bool Init(GeListNode* node) override {
    auto* op = static_cast<BaseObject*>(node);
    BaseContainer* bc = op->GetDataInstance();
    // These defaults repeat the fallbacks in `BuildCloneData` and `CheckMoGraphParameters`; change
    // them together.
    bc->SetLong(MGCLONER_MODE, MGCLONER_MODE_LINEAR);
    bc->SetLong(MGCLONER_COUNT, 3);
    bc->SetVector(MGCLONER_OFFSET, Vector(0, 50, 0));
    bc->SetVector(MGCLONER_GRID_COUNT, Vector(3, 1, 3));
    bc->SetVector(MGCLONER_GRID_SIZE, Vector(200.0));
    return op->MakeTag(ID_MOTAGDATA) != nullptr;
  }
  // The copy arrives with the source's tags besides the one its own `Init` made.
  Bool CopyTo(NodeData*, GeListNode*, GeListNode* dnode, LONG, AliasTrans*) override {
    DropSpareTags(static_cast<BaseObject*>(dnode));
    return TRUE;
  }
  BaseObject* GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) override {
    DropSpareTags(op);
    BaseObject* root = BaseObject::Alloc(Onull);
    BaseTag* tag = op->GetTag(ID_MOTAGDATA);
    GetMoDataMessage msg;
    // Whatever is missing, the answer is the empty null, or nullptr if even that could not be
    // allocated. Omgmatrix shares this class but always stops here, so it never yields copies.
    if (!root || op->GetType() != Omgcloner || !tag || !tag->Message(MSG_GET_MODATA, &msg) || !msg.modata)
      return root;
    std::vector<BaseObject*> kids;
    for (BaseObject* c = op->GetDown(); c; c = c->GetNext()) kids.push_back(c);
    MoData* md = msg.modata;
    const Matrix* m = md->GetMatrixArray(MODATA_MATRIX);
    const Real* clone = md->GetRealArray(MODATA_CLONE);
    const LONG* flags = md->GetLongArray(MODATA_FLAGS);
    BaseDocument* doc = op->GetDocument();
    for (LONG i = 0; i < md->GetCount() && !kids.empty() && m && clone; ++i) {
      // Only both low bits together hide a clone: flags of 3 skip it, 1 or 2 alone do not.
      if (flags && (flags[i] & 3) == 3) continue;
      // The clamp matters because effectors may change the offset. With three children an offset
      // of 1.0 gives 3, which becomes 2, the last child.
      const LONG c = std::clamp(LONG(std::floor(clone[i] * Real(kids.size()))), LONG(0), LONG(kids.size()) - 1);
      ModelingCommandData mcd;
      mcd.doc = doc;
      mcd.op = kids[std::size_t(c)];
      // A child that gives no result costs only this clone; the loop goes on with the rest.
      if (!SendModelingCommand(MCOMMAND_CURRENTSTATETOOBJECT, mcd)) continue;
      // The object is taken out before the array is freed. Only the first result is used.
      auto* state = static_cast<BaseObject*>(mcd.result->GetIndex(0));
      AtomArray::Free(mcd.result);
      if (!state) continue;
      // The clone's matrix replaces the local matrix of the copy, so the child's own placement
      // does not add to it.
      state->SetMl(m[i]);
      state->InsertUnderLast(root);
    }
    // Freed only after the loop, as `m`, `clone` and `flags` point into this data.
    if (msg.user_owned) MoData::Free(msg.modata);
    return root;
  }

 private:
  static void DropSpareTags(BaseObject* op) {
    // Keeps the first tag, the one `GetTag(ID_MOTAGDATA)` hands out, and frees the second until
    // there is none. The loop ends because a freed tag leaves the object.
    BaseTag* first = op ? op->GetTag(ID_MOTAGDATA) : nullptr;
    while (BaseTag* spare = first ? op->GetTag(ID_MOTAGDATA, 1) : nullptr) BaseTag::Free(spare);
  }
};

}  // namespace

NodeData* AllocClonerData() { return new ClonerData(); }
NodeData* AllocMoTagData() { return new MoTagData(); }
NodeData* AllocSelectionTagData() { return new SelectionTagData(); }

Bool CheckMoGraphParameters(const BaseList2D* node, String& why) {
  // A missing node and types without clone parameters pass. `why` is written only along with a
  // failure.
  if (!node) return TRUE;
  const BaseContainer* bc = node->GetDataInstance();
  if (node->GetType() == Tmgselection) {
    BaseSelect sel;
    return sel.FromString(bc->GetString(MGSELECTIONTAG_INDICES), &why);
  }
  if (!IsGenerator(node)) return TRUE;
  const LONG mode = bc->GetLong(MGCLONER_MODE, MGCLONER_MODE_LINEAR);
  if (mode != MGCLONER_MODE_LINEAR && mode != MGCLONER_MODE_GRID) {
    why = String("cloner mode must be 0 (linear) or 1 (grid)");
    return FALSE;
  }
  const LONG count = bc->GetLong(MGCLONER_COUNT, 3);
  if (count < 0 || count > MGCLONER_MAX_CLONES) {
    why = String(("cloner count must lie in 0 .. " + std::to_string(MGCLONER_MAX_CLONES)).c_str());
    return FALSE;
  }
  const Vector n = bc->GetVector(MGCLONER_GRID_COUNT, Vector(3, 1, 3));
  for (Real v : {n.x, n.y, n.z}) {
    // Written as a negated comparison so that NaN fails too.
    if (!(v >= 0.0) || v > Real(MGCLONER_MAX_CLONES)) {
      why = String("cloner grid counts must be numbers from 0 on");
      return FALSE;
    }
  }
  // Multiplied as Real, which cannot overflow here, and truncated as in the build, so 2.9 counts
  // as 2.
  if (Real(Truncated(n.x)) * Real(Truncated(n.y)) * Real(Truncated(n.z)) > Real(MGCLONER_MAX_CLONES)) {
    // Appended, not "text" + std::string + "text": GCC 12 at -O3 warns of bounds there that are never
    // overrun (its bug 105651).
    std::string text = "cloner grid makes more than ";
    text.append(std::to_string(MGCLONER_MAX_CLONES)).append(" clones");
    why = String(text.c_str());
    return FALSE;
  }
  for (LONG id : {MGCLONER_OFFSET, MGCLONER_GRID_SIZE}) {
    const Vector v = bc->GetVector(id);
    if (!std::isfinite(v.x) || !std::isfinite(v.y) || !std::isfinite(v.z)) {
      why = String("cloner offsets and sizes must be finite");
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace hostimpl
