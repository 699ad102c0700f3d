// The "One-Way Fluid Coupling" tag as the plug-in registers it: with its description from the
// plug-in folder, so that scene files and the parameter editor reach it, each parameter of the
// tag present with its kind and holding its value after Init.
#include <gtest/gtest.h>

#include <map>

#include "description/tl_c4d_couple.h"
#include "fluids/couple_tag.h"
#include "host/description.h"
#include "plugin/plugin_rows_fixture.h"
#include "ptl_paths.h"

namespace {

using namespace ptl;
using QUARN_GLOBAL::QUARN_TOLUM::C4D_Couple_Tag;

constexpr LONG kCouple = 1300087;

static_assert(LONG(COUPLE_STORE_MATRIX) == LONG(C4D_Couple_Tag::kButtonStore) && LONG(COUPLE_CONTAINER) == LONG(C4D_Couple_Tag::kParamContainer) &&
              LONG(COUPLE_ROTATION) == LONG(C4D_Couple_Tag::kParamRotation) && LONG(COUPLE_PARAM_2003) == LONG(C4D_Couple_Tag::kParamUnused) &&
              LONG(COUPLE_DRAG) == LONG(C4D_Couple_Tag::kParamDrag) && LONG(COUPLE_BUOYANCY) == LONG(C4D_Couple_Tag::kParamBuoyancy) &&
              LONG(COUPLE_INERTIA) == LONG(C4D_Couple_Tag::kParamInertia));

// The kind of each parameter the description holds, by id.
void Kinds(const Description& d, DescEntry* e, std::map<LONG, LONG>& out) {
  for (; e; e = d.GetNext(e)) {
    DescID id;
    d.GetDescEntry(e, nullptr, &id);
    out[id[0].id] = id[0].dtype;
    Kinds(d, d.GetDown(e), out);
  }
}

class CoupleTagRow : public plugin_rows::RowsTest {
 protected:
  static void SetUpTestSuite() { rows.Register(Filename(PTL_FOLDER), {kCouple}); }
};

TEST_F(CoupleTagRow, RegistersWithADescriptionOfEveryParameter) {
  ASSERT_NE(FindPlugin(kCouple, PLUGINTYPE_TAG), nullptr);
  BaseObject* op = f.Add(Onull, "carried");
  BaseTag* tag = op->MakeTag(kCouple);
  ASSERT_NE(tag, nullptr);
  Description d;
  ASSERT_TRUE(d.LoadDescription(kCouple));
  std::map<LONG, LONG> kinds;
  Kinds(d, d.GetFirst(), kinds);
  struct Row {
    LONG id, dtype;
    double value;  // after Init; links and buttons hold none
  };
  for (const Row& r : {Row{COUPLE_CONTAINER, DA_ALIASLINK, 0}, Row{COUPLE_STORE_MATRIX, DTYPE_BUTTON, 0},
                       Row{COUPLE_ROTATION, DA_REAL, 1.0}, Row{COUPLE_PARAM_2003, DA_LONG, 1},
                       Row{COUPLE_DRAG, DA_REAL, 0.3}, Row{COUPLE_BUOYANCY, DA_REAL, 1.02},
                       Row{COUPLE_INERTIA, DA_REAL, 0.25}}) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(kinds[r.id], r.dtype);
    if (r.dtype == DTYPE_BUTTON) continue;
    GeData v;
    ASSERT_TRUE(tag->GetParameter(DescID(r.id), v));
    if (r.dtype == DA_REAL) {
      EXPECT_DOUBLE_EQ(v.GetReal(), r.value);
    }
    if (r.dtype == DA_LONG) {
      EXPECT_EQ(v.GetLong(), LONG(r.value));
    }
    if (r.dtype == DA_ALIASLINK) {
      EXPECT_EQ(v.GetLink(f.doc()), nullptr);
    }
  }
}

}  // namespace
