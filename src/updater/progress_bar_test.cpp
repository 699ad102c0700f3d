/*
 * Checks what a progress bar paints by opening a small window and reading back the drawing
 * operations the host kit recorded. Read checks the fixed operations and reduces the rest to the
 * bar's right edge and the caption. One test feeds a table of values through SetValues and Redraw;
 * the other lets simulated timers do the drawing and then reopens the window.
 */
#include "updater/progress_bar.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "host/ge_dialog.h"
#include "hostkit/gui_kit.h"

namespace {

// A window with one 250 x 10 place, as a package row of the updater window has.
class Row : public GeDialog {
 public:
  Bool CreateLayout() override {
    AddUserArea(2015, BFH_SCALEFIT, 250, 10);
    return AttachUserArea(bar, 2015, 4);
  }
  ProgressBar bar;
};

// The defaults stand for what was not drawn, so a case without a bar expects -1 and not 0.
struct Drawn {
  LONG barRight = -1;  // -1: no bar
  std::string caption;  // empty: none
  LONG captionX = 0;
};

// What the bar drew after the common start: off-screen, background, then the bar and caption.
Drawn Read(const ProgressBar& bar) {
  const auto& ops = bar.Drawn().ops;
  Drawn d;
  EXPECT_GE(ops.size(), 4u);
  // EXPECT_GE records a failure but goes on, so this return keeps the indexing below within the
  // list.
  if (ops.size() < 4) return d;
  EXPECT_EQ(ops[0].kind, CanvasOp::OffScreen);
  EXPECT_EQ((std::vector<LONG>{ops[0].x1, ops[0].y1, ops[0].x2, ops[0].y2}), (std::vector<LONG>{0, 0, 250, 10}));
  EXPECT_EQ(ops[1].kind, CanvasOp::PenId);
  EXPECT_EQ(ops[1].id, COLOR_BG);
  EXPECT_EQ(ops[2].kind, CanvasOp::Rect);
  EXPECT_EQ((std::vector<LONG>{ops[2].x1, ops[2].y1, ops[2].x2, ops[2].y2}), (std::vector<LONG>{0, 0, 250, 10}));
  std::size_t i = 3;
  // The light grey pen appears only when the bar is at least one pixel wide; it and its rectangle
  // are then skipped together to reach the text colour.
  if (ops[i].kind == CanvasOp::Pen) {
    EXPECT_EQ(ops[i].colour, Vector(0.8, 0.8, 0.8));
    EXPECT_EQ(ops[i + 1].kind, CanvasOp::Rect);
    EXPECT_EQ((std::vector<LONG>{ops[i + 1].x1, ops[i + 1].y1, ops[i + 1].y2}), (std::vector<LONG>{0, 0, 10}));
    d.barRight = ops[i + 1].x2;
    i += 2;
  }
  EXPECT_EQ(ops[i].kind, CanvasOp::TextCol);
  EXPECT_EQ(ops[i].colour, Vector(0.2, 0.2, 0.2));
  EXPECT_EQ(ops[i].mode, COLOR_BGEDIT);
  if (++i < ops.size()) {
    EXPECT_EQ(ops[i].kind, CanvasOp::Text);
    EXPECT_EQ(ops[i].y1, 0);
    EXPECT_EQ(ops[i].mode, 0);
    d.caption = ops[i].text;
    d.captionX = ops[i].x1;
    // The caption must be the last operation.
    EXPECT_EQ(++i, ops.size());
  }
  return d;
}

TEST(ProgressBar, DrawsTheFractionAndCaption) {
  const SReal nan = std::numeric_limits<SReal>::quiet_NaN(), inf = std::numeric_limits<SReal>::infinity();
  const std::string half = RealToString(50.0, -1, -1, FALSE, '0').Std() + " % | Downloaded: 1024";
  // Pins the host's number format first, so a change there shows up here and not as a puzzling
  // caption mismatch in the table.
  ASSERT_EQ(half, "50 % | Downloaded: 1024");
  // Widths are cut, not rounded: 250 * 0.999 = 249.75 gives 249. The huge case overflows a float
  // when multiplied by 250 and ends at the cap of 1000000000.
  struct Case {
    const char* what;
    SReal fraction;
    const char* amount;
    LONG barRight;
    std::string caption;
  } cases[] = {
      {"half", 0.5f, "1024", 125, half},
      {"half, no amount yet", 0.5f, "", 125, ""},
      {"nothing yet", 0.0f, "0", -1, "0 % | Downloaded: 0"},
      {"truncated", 0.999f, "", 249, ""},
      {"done", 1.0f, "2048", 250, "100 % | Downloaded: 2048"},
      {"beyond the area", 1.5f, "", 375, ""},
      {"a failed download", 0.0f, "failed", -1, "0 % | Downloaded: failed"},
      {"below zero", -0.5f, "", -1, ""},
      {"huge", 3.0e38f, "", 1000000000, ""},
      // A download of unknown size divides by 0.
      {"no number", nan, "12", -1, ""},
      {"infinite", inf, "12", -1, ""},
      {"minus infinite", -inf, "12", -1, ""},
  };
  Row row;
  ASSERT_TRUE(row.Open(DLG_TYPE_ASYNC, 1026809));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces all three values, so the cases can share one window without affecting each other.
    row.bar.SetValues(c.fraction, "tolum.zip", c.amount);
    row.bar.Redraw();
    const Drawn d = Read(row.bar);
    EXPECT_EQ(d.barRight, c.barRight);
    EXPECT_EQ(d.caption, c.caption);
    if (!c.caption.empty()) {
      EXPECT_EQ(d.captionX, 10);
    }
  }
}

TEST(ProgressBar, ANewBarShowsOnlyTheBackgroundAndItsTimerDrawsNewValues) {
  Row row;
  ASSERT_TRUE(row.Open(DLG_TYPE_ASYNC, 1026809));
  row.bar.SetTimer(100);
  ASSERT_EQ(hostkit::AdvanceTimers(100), 1);
  // Off-screen, background pen, background rectangle and text colour: the four operations drawn
  // even without a bar or caption.
  EXPECT_EQ(row.bar.Drawn().ops.size(), 4u);
  EXPECT_EQ(Read(row.bar).barRight, -1);

  // Stored, not drawn, until the timer comes.
  row.bar.SetValues(0.5f, "tolum_help.zip", "300");
  EXPECT_EQ(row.bar.GetName(), String("tolum_help.zip"));
  // Still the one drawing from the first tick.
  EXPECT_EQ(row.bar.DrawCount(), 1);
  ASSERT_EQ(hostkit::AdvanceTimers(100), 1);
  EXPECT_EQ(row.bar.DrawCount(), 2);
  EXPECT_EQ(Read(row.bar).caption, "50 % | Downloaded: 300");

  row.bar.SetFraction(0.25f);
  EXPECT_EQ(row.bar.GetAmount(), String("300"));
  hostkit::AdvanceTimers(100);
  // 250 * 0.25 = 62.5, cut to 62.
  EXPECT_EQ(Read(row.bar).barRight, 62);

  // Attached again (the window reopened), the bar starts from 0; the amount stays.
  ASSERT_TRUE(row.Close());
  // Opening attaches the bar anew, which runs its Init.
  ASSERT_TRUE(row.Open(DLG_TYPE_ASYNC, 1026809));
  EXPECT_EQ(row.bar.GetFraction(), 0.0f);
  row.bar.Redraw();
  EXPECT_EQ(Read(row.bar).caption, "0 % | Downloaded: 300");
}

}  // namespace
