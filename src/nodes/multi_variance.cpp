/*
 * Picks one child out of several by a selectable rule and outputs a copy of it. ChooseVariantIndex
 * turns the mode, an instance number, a position and the child list into an index;
 * GetVirtualObjects uses it for most modes but handles the random and fixed-child modes itself.
 * The instance number and value are members, not parameters, so Read, Write and CopyTo have to
 * carry them along. The description and enabling methods show only the settings that the current
 * mode reads.
 */
#include "nodes/multi_variance.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include "core/vector_utils.h"
#include "host/c4d_noise.h"
#include "host/hierarchy_clone.h"
#include "host/hyperfile.h"
#include "host/modeling.h"
#include "host/spline_data.h"
#include "nodes/operator_nodes.h"

namespace {

constexpr double kToUnit = 2.3283064365386963e-10;  // 2^-32

// The % operator keeps the sign of x, so negative remainders are shifted up: Wrap(-1, 5) gives 4.
// n must be above 0.
LONG Wrap(std::int64_t x, LONG n) {
  std::int64_t r = x % n;
  if (r < 0) r += n;
  return LONG(r);
}

// trunc(v), or -1 where that is no LONG (and for NaN).
LONG TruncOrOutside(double v) {
  const double t = std::trunc(v);
  // Written as a negated range test because NaN fails each comparison and so ends up here.
  // Converting a value outside the range would be undefined.
  if (!(t >= double(std::numeric_limits<LONG>::min()) && t <= double(std::numeric_limits<LONG>::max()))) return -1;
  return LONG(t);
}

}  // namespace

// Returns -1 without children or settings. Several modes can also yield an index outside 0..n-1,
// so the caller has to check it before use.
LONG ChooseVariantIndex(NodeData*, const BaseContainer* bc, const BaseObject* position, LONG i,
                        const AtomArray* children, std::mt19937& random) {
  const LONG n = children ? children->GetCount() : 0;
  if (n <= 0 || !bc) return -1;
  // Held in 64 bits so that offset + i * step cannot overflow.
  const std::int64_t offset = bc->GetLong(MULTIVARIANCE_OFFSET, 0);
  const std::int64_t step = bc->GetLong(MULTIVARIANCE_STEP, 3);
  const Vector p = position ? position->GetMg().off : Vector();
  switch (bc->GetLong(MULTIVARIANCE_MODE, 0)) {
    // The only mode that draws from random. The scaled draw stays below 1, so the result stays
    // below n: with n = 4, a draw of 2^31 gives 2.
    case 0: return TruncOrOutside(std::floor(double(n) * double(std::uint32_t(random())) * kToUnit));
    case 1: return Wrap(offset + i, n);
    case 2: {
      const double seed = double(bc->GetLong(MULTIVARIANCE_SEED, 2341));
      // The seed moves the sampled point equally along all three axes, so the choice depends on
      // the position and not on i.
      return TruncOrOutside(std::floor(double(n) * Noise(Vector(seed + p.x, seed + p.y, seed + p.z))));
    }
    // The parameter counts from 1 and is not limited to n: with 3 children, 9 gives 8.
    case 3: return TruncOrOutside(double(bc->GetLong(MULTIVARIANCE_CHILD, 1)) - 1.0);
    // With offset 1, i = 2, step 3 and 5 children this is 7, which wraps to 2.
    case 4: return Wrap(offset + std::int64_t(i) * step, n);
    case 5: {
      // Gives runs of equal indices: with step 3, i = 0, 1, 2 add 0 and 3, 4, 5 add 1. A step
      // below 1 counts as 1, which also avoids dividing by zero.
      const float quotient = float(i) / float(step > 0 ? step : 1);
      return Wrap(offset + std::int64_t(std::trunc(quotient)), n);
    }
    case 6: {
      const double lower = bc->GetReal(MULTIVARIANCE_LOWER, 0.0), upper = bc->GetReal(MULTIVARIANCE_UPPER, 1000.0);
      // Heights repeat with the range: for 0 to 1000, a height of 1250 gives 0.25. Equal bounds
      // give 0 instead of a division by zero, and heights below the lower bound give a negative t
      // for a positive range.
      double t = upper == lower ? 0.0 : std::fmod((p.y - lower) / (upper - lower), 1.0);
      if (const auto* curve = static_cast<const SplineData*>(bc->GetCustomDataType(MULTIVARIANCE_CURVE, CUSTOMDATATYPE_SPLINE)))
        t = curve->GetPoint(t).y;
      const LONG k = TruncOrOutside(double(n) * t);
      // A curve value of exactly 1 would point one past the end, so it takes the last child. Other
      // values outside the range are returned as they are.
      return k == n ? n - 1 : k;
    }
    default: return 0;
  }
}

Bool MultiVariance::Init(GeListNode* node) {
  if (BaseContainer* bc = NodeContainer(node)) {
    bc->SetLong(MULTIVARIANCE_MODE, MULTIVARIANCE_MODE_RANDOM);
    bc->SetLong(MULTIVARIANCE_SEED, 2341);
    bc->SetLong(MULTIVARIANCE_CHILD, 1);
    bc->SetLong(MULTIVARIANCE_STEP, 3);
    bc->SetLong(MULTIVARIANCE_OFFSET, 0);
    SplineData curve;
    curve.MakeLinearSplineLinear(2);
    bc->SetData(MULTIVARIANCE_CURVE, GeData(CUSTOMDATATYPE_SPLINE, curve));
    bc->SetReal(MULTIVARIANCE_LOWER, 0.0);
    bc->SetReal(MULTIVARIANCE_UPPER, 1000.0);
  }
  // Starting values for a node that stands alone.
  instanceNumber = 1;
  instanceValue = 1.0;
  return C4D_TolumNode::Init(node);
}

Bool MultiVariance::Read(GeListNode* node, HyperFile* hf, LONG level) {
  // The order must match Write: value, number, then the base data. The first failure ends the
  // chain and is returned.
  return hf->ReadReal(&instanceValue) && hf->ReadLong(&instanceNumber) && C4D_TolumNode::Read(node, hf, level);
}

Bool MultiVariance::Write(GeListNode* node, HyperFile* hf) {
  return hf->WriteReal(instanceValue) && hf->WriteLong(instanceNumber) && C4D_TolumNode::Write(node, hf);
}

Bool MultiVariance::CopyTo(NodeData* dest, GeListNode* snode, GeListNode* dnode, LONG flags, AliasTrans* trn) {
  auto* d = dynamic_cast<MultiVariance*>(dest);
  // A destination of another class is refused before anything is copied.
  if (!d) return FALSE;
  d->instanceNumber = instanceNumber;
  d->instanceValue = instanceValue;
  return C4D_TolumNode::CopyTo(dest, snode, dnode, flags, trn);
}

Bool MultiVariance::GetDDescription(GeListNode* node, Description* description, LONG& flags) {
  return DescribeWithRules(node, description, flags, [](Description* d, AtomArray* objects, const BaseContainer& bc) {
    HideDescriptionParameter(d, objects, MULTIVARIANCE_HEIGHT_GROUP,
                             bc.GetLong(MULTIVARIANCE_MODE) != MULTIVARIANCE_MODE_HEIGHT);
  });
}

Bool MultiVariance::GetDEnabling(GeListNode* node, const DescID& id, const GeData& t_data, LONG flags,
                                 const BaseContainer* itemdesc) {
  const BaseContainer* bc = NodeContainer(node);
  if (!bc) return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  const LONG mode = bc->GetLong(MULTIVARIANCE_MODE);
  switch (id[0].id) {
    // The cases follow what ChooseVariantIndex reads in each mode, so a new mode has to be added
    // in both. The height settings are hidden by GetDDescription instead.
    case MULTIVARIANCE_SEED: return mode == MULTIVARIANCE_MODE_RANDOM || mode == MULTIVARIANCE_MODE_NOISE;
    case MULTIVARIANCE_CHILD: return mode == MULTIVARIANCE_MODE_CHILD;
    case MULTIVARIANCE_STEP: return mode == MULTIVARIANCE_MODE_STEP || mode == MULTIVARIANCE_MODE_RUNS;
    case MULTIVARIANCE_OFFSET:
      return mode == MULTIVARIANCE_MODE_NUMBER || mode == MULTIVARIANCE_MODE_STEP || mode == MULTIVARIANCE_MODE_RUNS;
    default: return C4D_TolumNode::GetDEnabling(node, id, t_data, flags, itemdesc);
  }
}

BaseObject* MultiVariance::GetVirtualObjects(BaseObject* op, HierarchyHelp* hh) {
  if (!op || !op->GetDown()) return nullptr;
  Bool dirty = FALSE;
  BaseObject* clone = GetAndCheckHierarchyClone(hh, op, HIERARCHYCLONEFLAGS_ASIS, &dirty, nullptr, TRUE);
  // An unchanged hierarchy needs no new choice, so the result at hand is returned; only a dirty
  // one gives a fresh clone to work on.
  if (!clone || !dirty) return clone;
  const BaseContainer* bc = op->GetDataInstance();
  BaseObject* out = nullptr;
  const LONG mode = bc->GetLong(MULTIVARIANCE_MODE);
  // The range test relies on the mode values being consecutive, from random to height.
  if (mode < MULTIVARIANCE_MODE_RANDOM || mode > MULTIVARIANCE_MODE_HEIGHT) {
    // Unknown modes output nothing here, though the particle geometry node reads them as index 0.
  } else if (mode == MULTIVARIANCE_MODE_CHILD) {
    // Counts from 1 along the cloned children. A number below 1 or beyond the last child leaves
    // out null.
    const LONG wanted = bc->GetLong(MULTIVARIANCE_CHILD, 1);
    LONG number = 1;
    for (BaseObject* c = clone->GetDown(); c; c = c->GetNext(), ++number)
      if (number == wanted) {
        out = static_cast<BaseObject*>(c->GetClone(COPYFLAGS_NONE, nullptr));
        break;
      }
  } else {
    // children is a member that holds borrowed pointers into clone. It is flushed below, before
    // clone is freed, so none of them dangle and the next call starts empty.
    for (BaseObject* c = clone->GetDown(); c; c = c->GetNext()) children.Append(c);
    BaseDocument* doc = hh ? hh->GetDocument() : op->GetDocument();
    AliasTrans* trans = AliasTrans::Alloc();
    if (trans && trans->Init(doc)) {
      const LONG n = children.GetCount();
      LONG k = -1;
      if (mode == MULTIVARIANCE_MODE_RANDOM) {
        // Depends only on the seed and the instance number, so repeated builds pick the same
        // child. The unsigned arithmetic wraps on overflow; seed 2341 and instance 1 give 97 *
        // 2342 = 227174.
        const std::uint32_t x = 97u * (std::uint32_t(bc->GetLong(MULTIVARIANCE_SEED, 2341)) + std::uint32_t(instanceNumber));
        k = TruncOrOutside(std::floor(double(n) * QUARN_GLOBAL::IntegerNoise(x)));
      } else {
        // Needed only to fill the argument, as the random mode was handled above.
        std::mt19937 random(std::uint32_t(bc->GetLong(MULTIVARIANCE_SEED, 2341)));
        k = ChooseVariantIndex(this, bc, op, instanceNumber, &children, random);
      }
      // Turns away -1 as well as indices at or past the end, which leaves the output empty.
      if (k >= 0 && k < n) {
        auto* chosen = static_cast<BaseObject*>(children.GetIndex(k));
        out = static_cast<BaseObject*>(chosen->GetClone(COPYFLAGS_NONE, trans));
        // Redirects links inside the copy to the copied objects, which is possible only after the
        // clone has been made with trans.
        if (out) trans->Translate(TRUE);
      }
    }
    children.Flush();
    AliasTrans::Free(trans);
  }
  // out is a copy of its own, so it outlives the clone it was taken from.
  BaseObject::Free(clone);
  // A chosen child that is itself such a node receives this node's value, so the value travels
  // down through nested choices.
  if (out && out->GetType() == ID_MULTIVARIANCE)
    if (auto* nested = dynamic_cast<MultiVariance*>(out->GetNodeData())) nested->instanceValue = instanceValue;
  return out;
}
