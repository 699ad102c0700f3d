// Gadgets a dialog's owner sets and the user presses, user areas drawn into the recorded canvas,
// timers on the GUI clock, the HTML viewer, restart requests and core events posted off the main
// thread.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "host/ge_dialog.h"
#include "host/ge_user_area.h"
#include "host/input.h"
#include "host/messages.h"
#include "host/threads.h"
#include "hostkit/gui_kit.h"

namespace {

// Records its calls into a log shared with the test.
class Area : public GeUserArea {
 public:
  // Keeps a reference to the log, which must therefore outlive the area. In Window the log is
  // declared ahead of both areas for that reason.
  Area(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  Bool Init() override {
    log_.push_back(name_ + " init");
    return TRUE;
  }
  // Writes both sizes but returns FALSE while minw is 0, which leaves the size of the area's place
  // in force.
  Bool GetMinSize(LONG& w, LONG& h) override {
    w = minw, h = minh;
    return minw > 0;
  }
  void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer&) override {
    OffScreenOn(x1, y1, x2, y2);
    DrawSetPen(COLOR_BG);
    DrawRectangle(x1, y1, x2, y2);
    DrawSetPen(Vector(0.8, 0.8, 0.8));
    // Fills the left half. For an area 250 wide, x2 becomes 0 + 250 / 2 = 125.
    DrawRectangle(x1, y1, x1 + (x2 - x1) / 2, y2);
    DrawSetTextCol(Vector(0.2, 0.2, 0.2), COLOR_BGEDIT);
    DrawText("half", x1 + 10, y1, 0);
  }
  void Timer(const BaseContainer&) override {
    // Logs the time since start, so the text does not depend on how far earlier tests moved the
    // shared GUI clock.
    log_.push_back(name_ + " tick " + std::to_string(hostimpl::GuiClock() - start));
    // Draws once per tick, which lets the timer test count ticks through DrawCount.
    Redraw();
  }
  LONG minw = 0, minh = 0;
  LLONG start = 0;

 private:
  std::vector<std::string>& log_;
  std::string name_;
};

// A dialog with most gadget kinds, two user areas and an HTML viewer. CreateLayout makes the
// places before attaching areas to them, and InitValues then fills the gadgets and starts the
// timers. The areas and the dialog write to one log, so a test can check the order of calls across
// all three.
class Window : public GeDialog {
 public:
  Window() : left(log, "left"), right(log, "right") {}
  Bool CreateLayout() override {
    SetTitle("Window");
    MenuFlushAll();
    MenuSubBegin("Help");
    MenuAddSeparator();
    MenuAddString(21, "Notes");
    MenuSubEnd();
    MenuFinished();
    GroupBegin(0, BFH_SCALEFIT, 2, 0, "", 0);
    AddButton(2, 0, 200, 0, "Check");
    AddCheckbox(5, 15, 0, 0, "First");
    AddStaticText(10, BFH_LEFT, 0, 0, "none", 0);
    AddSeparatorH(0, BFH_FIT);
    AddUserArea(15, BFH_SCALEFIT, 250, 10);
    AddUserArea(16, BFH_SCALEFIT, 40, 10);
    GroupEnd();
    viewer = static_cast<HtmlViewerCustomGui*>(AddCustomGui(20, CUSTOMGUI_HTMLVIEWER, "", 63, 0, 0, BaseContainer()));
    // The attach order matters: it sets the order of the init entries and of ticks due at the same
    // time. The viewer is tested first because InitValues uses it without a check.
    return viewer && AttachUserArea(left, 15, 4) && AttachUserArea(right, 16);
  }
  Bool InitValues() override {
    Enable(2, FALSE);
    SetBool(5, TRUE);
    SetString(10, "1.00.02 (300)");
    viewer->SetUrl("http://example.invalid/start");
    // Taken before the timers are set, so ticks fall on exact multiples of their intervals from
    // this point.
    start = hostimpl::GuiClock();
    left.start = right.start = start;
    left.SetTimer(100);
    right.SetTimer(50);
    SetTimer(50);
    return TRUE;
  }
  Bool Command(LONG id, const BaseContainer&) override {
    log.push_back("command " + std::to_string(id));
    return TRUE;
  }
  void Timer(const BaseContainer&) override {
    log.push_back("dialog tick " + std::to_string(hostimpl::GuiClock() - start));
  }
  std::vector<std::string> log;
  Area left, right;
  HtmlViewerCustomGui* viewer = nullptr;
  LLONG start = 0;
};

TEST(UserArea, DrawsIntoTheCanvasAtItsPlacesSizeWhileTheDialogIsOpen) {
  Window w;
  // With no dialog behind it, Redraw must not draw or count anything.
  w.left.Redraw();
  EXPECT_EQ(w.left.DrawCount(), 0) << "not attached";
  ASSERT_TRUE(w.Open(DLG_TYPE_ASYNC, 1300200));
  EXPECT_EQ(w.log, (std::vector<std::string>{"left init", "right init"}));
  EXPECT_EQ(w.left.GetDialog(), &w);
  EXPECT_EQ(w.left.GetWidth(), 250);
  EXPECT_EQ(w.left.GetHeight(), 10);
  // The 4 passed to AttachUserArea is kept on the gadget.
  EXPECT_EQ(hostkit::FindGadget(w, 15)->attachflags, 4);

  w.left.Redraw();
  // A reference to the area's own canvas, which the next Redraw starts afresh, so these checks
  // come before it.
  const auto& ops = w.left.Drawn().ops;
  // DrawMsg makes seven canvas calls: one for the off-screen area, two pens, two rectangles, a
  // text colour and a text.
  ASSERT_EQ(ops.size(), 7u);
  EXPECT_EQ(ops[0].kind, CanvasOp::OffScreen);
  // The far corner is the full width and height, 250 and 10, not one less.
  EXPECT_EQ((std::vector<LONG>{ops[0].x1, ops[0].y1, ops[0].x2, ops[0].y2}), (std::vector<LONG>{0, 0, 250, 10}));
  EXPECT_EQ(ops[1].kind, CanvasOp::PenId);
  EXPECT_EQ(ops[1].id, COLOR_BG);
  EXPECT_EQ(ops[3].kind, CanvasOp::Pen);
  EXPECT_EQ(ops[3].colour, Vector(0.8, 0.8, 0.8));
  EXPECT_EQ(ops[4].x2, 125);
  EXPECT_EQ(ops[5].kind, CanvasOp::TextCol);
  EXPECT_EQ(ops[5].colour, Vector(0.2, 0.2, 0.2));
  // The text colour came as a vector, so there is no colour id and -1 stands in its place. The
  // background id is kept in mode.
  EXPECT_EQ(ops[5].id, -1);
  EXPECT_EQ(ops[5].mode, COLOR_BGEDIT);
  EXPECT_EQ(ops[6].text, "half");
  EXPECT_EQ(ops[6].x1, 10);

  // A redraw starts a fresh canvas.
  w.left.Redraw();
  EXPECT_EQ(w.left.Drawn().ops.size(), 7u);
  EXPECT_EQ(w.left.DrawCount(), 2);

  ASSERT_TRUE(w.Close());
  EXPECT_EQ(w.left.GetDialog(), nullptr);
  // The count stays at 2, since closing the dialog detached the area.
  w.left.Redraw();
  EXPECT_EQ(w.left.DrawCount(), 2);
}

TEST(UserArea, AttachingNeedsAUserAreaPlaceAndTakesTheLargerSize) {
  std::vector<std::string> log;
  Area big(log, "big"), other(log, "other");
  // Wider but lower than the 250 by 10 place. Each dimension takes the larger value on its own,
  // giving 300 by 10.
  big.minw = 300, big.minh = 4;
  struct Places : GeDialog {
    Bool CreateLayout() override {
      AddStaticText(1, 0, 0, 0, "text", 0);
      return AddUserArea(2, 0, 250, 10);
    }
  } d;
  ASSERT_TRUE(d.Open(DLG_TYPE_ASYNC, 1300201));
  EXPECT_FALSE(d.AttachUserArea(big, 1)) << "a static text is no place for an area";
  // The layout has no gadget with id 9.
  EXPECT_FALSE(d.AttachUserArea(big, 9));
  EXPECT_EQ(big.GetDialog(), nullptr);
  ASSERT_TRUE(d.AttachUserArea(big, 2));
  EXPECT_EQ(big.GetWidth(), 300);
  EXPECT_EQ(big.GetHeight(), 10);
  // One area per place: the next one takes it over.
  ASSERT_TRUE(d.AttachUserArea(other, 2));
  // The displaced area is detached too, so it does not go on pointing at a dialog that no longer
  // lists it.
  EXPECT_EQ(big.GetDialog(), nullptr);
  EXPECT_EQ(d.state().areas, (std::vector<GeUserArea*>{&other}));
}

// Covers both orders of destruction. Area and dialog refer to each other, so whichever goes first
// has to clear the other's reference.
TEST(UserArea, AnAreaOrADialogMayGoFirst) {
  std::vector<std::string> log;
  struct Place : GeDialog {
    Bool CreateLayout() override { return AddUserArea(2, 0, 10, 10); }
  };
  {
    Area outlives(log, "a");
    {
      Place d;
      ASSERT_TRUE(d.Open(DLG_TYPE_ASYNC, 1300202));
      ASSERT_TRUE(d.AttachUserArea(outlives, 2));
    }
    EXPECT_EQ(outlives.GetDialog(), nullptr);
    // The dialog is already destroyed here, so a leftover pointer would be followed into dead
    // memory.
    outlives.Redraw();
  }
  Place d;
  ASSERT_TRUE(d.Open(DLG_TYPE_ASYNC, 1300203));
  {
    Area gone(log, "b");
    ASSERT_TRUE(d.AttachUserArea(gone, 2));
  }
  EXPECT_TRUE(d.state().areas.empty());
  // Advancing the clock goes over open dialogs and their areas, so an entry left for the destroyed
  // area would be touched here.
  EXPECT_EQ(hostimpl::AdvanceGuiClock(10), 0);
}

// Logs every input event and then polls the left button until it is let go, in area coordinates.
class Pad : public GeUserArea {
 public:
  Bool InputEvent(const BaseContainer& msg) override {
    // The message carries screen coordinates. They are logged as they came, before Global2Local
    // rewrites x and y in place.
    LONG x = msg.GetLong(BFM_INPUT_X), y = msg.GetLong(BFM_INPUT_Y);
    events.push_back({msg.GetId(), msg.GetLong(BFM_INPUT_DEVICE), msg.GetLong(BFM_INPUT_CHANNEL), x, y});
    Global2Local(&x, &y);
    local.push_back({x, y});
    BaseContainer state;
    // Ten polls at most, so a button that is never let go cannot hang the test.
    for (int i = 0; i < 10 && GetInputState(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, state); ++i) {
      // The poll that reports the release is not recorded, so held lists only points where the
      // button was down.
      if (state.GetLong(BFM_INPUT_VALUE) == 0) break;
      x = state.GetLong(BFM_INPUT_X), y = state.GetLong(BFM_INPUT_Y);
      Global2Local(&x, &y);
      held.push_back({x, y});
    }
    return TRUE;
  }
  std::vector<std::vector<LONG>> events, local, held;
};

TEST(UserAreaInput, ScreenPointsTheAreaTurnsIntoItsOwnAndPollsWhileHeld) {
  Pad pad;
  struct Host : GeDialog {
    Pad* pad = nullptr;
    Bool CreateLayout() override { return AddUserArea(3, 0, 40, 20) && AttachUserArea(*pad, 3); }
  } d;
  // Must be set before Open, because CreateLayout dereferences it.
  d.pad = &pad;
  EXPECT_FALSE(hostkit::ClickArea(pad, 1, 1)) << "not in an open dialog";
  ASSERT_TRUE(d.Open(DLG_TYPE_ASYNC, 1300208, 200, 100));
  using V = std::vector<std::vector<LONG>>;
  // The dialog opens at (200, 100) and the click is at (20, 12) in the area, so the event reports
  // (220, 112) and Global2Local gives (20, 12) back. A pressed click yields one held poll before
  // the release. With pressed false the first poll already reads 0 and held stays empty.
  struct Case {
    const char* what;
    LONG channel;
    bool pressed;
    V events, local, held;
  } cases[] = {
      {"left", INPUT_MOUSE_LEFT, true, {{BFM_INPUT, INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, 220, 112}}, {{20, 12}}, {{20, 12}}},
      {"right", INPUT_MOUSE_RIGHT, true, {{BFM_INPUT, INPUT_DEVICE_MOUSE, INPUT_MOUSE_RIGHT, 220, 112}}, {{20, 12}},
       {{20, 12}}},
      {"let go already", INPUT_MOUSE_LEFT, false, {{BFM_INPUT, INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, 220, 112}},
       {{20, 12}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pad keeps appending, so each case starts from empty lists.
    pad.events.clear(), pad.local.clear(), pad.held.clear();
    EXPECT_TRUE(hostkit::ClickArea(pad, 20, 12, c.channel, c.pressed));
    EXPECT_EQ(pad.events, c.events);
    EXPECT_EQ(pad.local, c.local);
    EXPECT_EQ(pad.held, c.held);
  }

  pad.held.clear();
  // Each poll takes the next point of the script, and the button reads as released once the points
  // run out.
  EXPECT_TRUE(hostkit::DragArea(pad, {{5, 5}, {-3, 30}, {50, 7}}));
  EXPECT_EQ(pad.held, (V{{5, 5}, {-3, 30}, {50, 7}})) << "points beyond the area come as they are";

  // Without a script the pointer stays and the button reads as held input says.
  BaseContainer state;
  ASSERT_TRUE(pad.GetInputState(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, state));
  EXPECT_EQ(state.GetLong(BFM_INPUT_VALUE), 0);
  // The pointer rests where the drag ended: x 50 in the area plus the dialog's 200.
  EXPECT_EQ(state.GetLong(BFM_INPUT_X), 250);
  ASSERT_TRUE(hostimpl::SetInputHeld(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, TRUE));
  ASSERT_TRUE(pad.GetInputState(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, state));
  EXPECT_EQ(state.GetLong(BFM_INPUT_VALUE), 1);
  hostimpl::ReleaseAllInput();
  hostimpl::SetInputAvailable(FALSE);
  EXPECT_FALSE(pad.GetInputState(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, state));
  hostimpl::SetInputAvailable(TRUE);
  // Input is available again, so this refusal is due to the unknown device 7 alone.
  EXPECT_FALSE(pad.GetInputState(7, INPUT_MOUSE_LEFT, state));
  // A drag without points is refused.
  EXPECT_FALSE(hostkit::DragArea(pad, {}));

  ASSERT_TRUE(d.Close());
  LONG x = 5, y = 6;
  // With no dialog there is no offset to add, so the point comes back unchanged.
  pad.Local2Global(&x, &y);
  EXPECT_EQ((std::vector<LONG>{x, y}), (std::vector<LONG>{5, 6})) << "a detached area stands at the origin";
}

TEST(UserAreaInput, AnActionSentToTheDialogReachesItsCommand) {
  std::vector<std::string> log;
  Area area(log, "a");
  struct Host : GeDialog {
    Area* area = nullptr;
    std::vector<LONG> commands;
    Bool CreateLayout() override { return AddUserArea(4, 0, 10, 10) && AttachUserArea(*area, 4); }
    Bool Command(LONG id, const BaseContainer& msg) override {
      commands.push_back(id);
      commands.push_back(msg.GetLong(BFM_ACTION_VALUE));
      return TRUE;
    }
  } d;
  d.area = &area;
  BaseContainer action(BFM_ACTION);
  // The id in the message, here the area's own gadget id, becomes the id Command receives. The
  // value travels along in the container.
  action.SetLong(BFM_ACTION_ID, 4);
  action.SetLong(BFM_ACTION_VALUE, 3);
  EXPECT_FALSE(area.SendParentMessage(action)) << "detached";
  ASSERT_TRUE(d.Open(DLG_TYPE_ASYNC, 1300209));
  EXPECT_TRUE(area.SendParentMessage(action));
  EXPECT_TRUE(area.SendParentMessage(BaseContainer(BFM_INTERACTSTART))) << "other messages reach no command";
  // Just one pair, so neither the detached attempt nor the BFM_INTERACTSTART message reached
  // Command.
  EXPECT_EQ(d.commands, (std::vector<LONG>{4, 3}));
}

TEST(UserAreaCanvas, BordersAlphaBitmapsAndInterfaceColours) {
  TreeViewCanvas c;
  c.DrawBorder(BORDER_THIN_IN, 0, 0, 39, 16);
  // The canvas only records the call, so a null bitmap will do.
  c.DrawBitmap(nullptr, 0, 0, 25, 17, 0, 0, 25, 17, BMP_ALPHA);
  ASSERT_EQ(c.ops.size(), 2u);
  EXPECT_EQ(c.ops[0].kind, CanvasOp::Border);
  EXPECT_EQ((std::vector<LONG>{c.ops[0].id, c.ops[0].x1, c.ops[0].y1, c.ops[0].x2, c.ops[0].y2}),
            (std::vector<LONG>{1, 0, 0, 39, 16}));
  // The drawing mode is stored as its number, which is 256 for BMP_ALPHA.
  EXPECT_EQ(c.ops[1].mode, 256);
  EXPECT_EQ((std::vector<LONG>{c.ops[1].x2, c.ops[1].y2}), (std::vector<LONG>{25, 17}));

  LONG r = -1, g = -1, b = -1;
  EXPECT_TRUE(GetInterfaceColor(COLOR_CELL_OFF, r, g, b));
  EXPECT_EQ((std::vector<LONG>{r, g, b}), (std::vector<LONG>{72, 72, 80}));
  EXPECT_FALSE(GetInterfaceColor(COLOR_TRANS, r, g, b)) << "transparent has no colour";
  // The call before left 72, 72 and 80 here, so the zeros show that a failed lookup overwrites its
  // results.
  EXPECT_EQ((std::vector<LONG>{r, g, b}), (std::vector<LONG>{0, 0, 0}));
  EXPECT_FALSE(GetInterfaceColor(5, r, g, b));
}

TEST(GuiTimers, FireOnTheClockInDueOrderOnlyWhileTheDialogIsOpen) {
  Window w;
  ASSERT_TRUE(w.Open(DLG_TYPE_ASYNC, 1300204));
  // Drops the init entries logged during Open.
  w.log.clear();
  // One short of the smallest interval, so nothing is due yet.
  EXPECT_EQ(hostkit::AdvanceTimers(49), 0);
  EXPECT_TRUE(w.log.empty());
  // The clock now stands at 49 + 51 = 100. The dialog and the right area fire at 50 and 100 and
  // the left area at 100, five ticks in all.
  EXPECT_EQ(hostkit::AdvanceTimers(51), 5);
  // At one time the dialog goes first, then its areas in attach order.
  EXPECT_EQ(w.log, (std::vector<std::string>{"dialog tick 50", "right tick 50", "dialog tick 100", "left tick 100",
                                             "right tick 100"}));
  EXPECT_EQ(w.left.DrawCount(), 1);
  EXPECT_EQ(w.right.DrawCount(), 2);

  w.log.clear();
  // An interval of 0 stops a timer.
  w.SetTimer(0);
  w.right.SetTimer(0);
  // Goes from 100 to 400 in one step. Each due tick still fires on its own and sees its own time,
  // not the end of the step.
  EXPECT_EQ(hostkit::AdvanceTimers(300), 3);
  EXPECT_EQ(w.log, (std::vector<std::string>{"left tick 200", "left tick 300", "left tick 400"}));

  ASSERT_TRUE(w.Close());
  w.log.clear();
  EXPECT_EQ(hostkit::AdvanceTimers(1000), 0);
  EXPECT_TRUE(w.log.empty());
}

TEST(DialogGadgets, OwnerSetsThemAndTheUserPressesOnlyEnabledOnes) {
  Window w;
  EXPECT_FALSE(hostkit::Click(w, 5)) << "closed";
  ASSERT_TRUE(w.Open(DLG_TYPE_ASYNC, 1300205));
  // Drops the init entries, so the log holds only what the presses cause.
  w.log.clear();
  EXPECT_EQ(hostkit::GadgetText(w, 10), "1.00.02 (300)");
  EXPECT_EQ(hostkit::GadgetText(w, 2), "Check");
  EXPECT_EQ(hostkit::FindGadget(w, 2)->width, 200);
  EXPECT_TRUE(hostkit::IsChecked(w, 5));
  EXPECT_FALSE(hostkit::IsEnabled(w, 2));

  EXPECT_FALSE(hostkit::Click(w, 2)) << "disabled";
  EXPECT_FALSE(hostkit::Click(w, 10)) << "a static text is not pressed";
  EXPECT_FALSE(hostkit::Click(w, 99));
  EXPECT_TRUE(w.log.empty());
  ASSERT_TRUE(w.Enable(2, TRUE));
  EXPECT_TRUE(hostkit::Click(w, 2));
  // A menu entry goes through the same Command as a button, under its own id.
  EXPECT_TRUE(hostkit::Click(w, 21)) << "menu entry";
  // Changes the box and also sends its command, as a press by the user would.
  EXPECT_TRUE(hostkit::SetCheck(w, 5, false));
  // The refused presses above left no entry.
  EXPECT_EQ(w.log, (std::vector<std::string>{"command 2", "command 21", "command 5"}));
  // Starts as the opposite of the expected value, so the check shows that GetBool really wrote it.
  Bool value = TRUE;
  ASSERT_TRUE(w.GetBool(5, value));
  EXPECT_FALSE(value);
  EXPECT_FALSE(w.GetBool(99, value));
  EXPECT_FALSE(w.Enable(99, TRUE));
  EXPECT_FALSE(w.SetString(99, "x"));
  EXPECT_TRUE(w.Activate(2));
  EXPECT_EQ(w.state().active, 2);

  // Once disabled, the box refuses the user's change and stays unchecked, as the SetCheck above
  // left it.
  w.Enable(5, FALSE);
  EXPECT_FALSE(hostkit::SetCheck(w, 5, true));
  EXPECT_FALSE(hostkit::IsChecked(w, 5)) << "a disabled box keeps its value";
}

TEST(HtmlViewer, RecordsWhatItIsAskedToShow) {
  Window w;
  ASSERT_TRUE(w.Open(DLG_TYPE_ASYNC, 1300206));
  HtmlViewerCustomGui* v = hostkit::FindHtmlViewer(w);
  ASSERT_EQ(v, w.viewer);
  EXPECT_EQ(v, w.FindCustomGui(20, CUSTOMGUI_HTMLVIEWER));
  v->SetUrl("http://example.invalid/log");
  v->Refresh();
  // The first address comes from InitValues. Refresh adds to its own counter and does not repeat
  // an entry in this list.
  EXPECT_EQ(v->loaded, (std::vector<std::string>{"http://example.invalid/start", "http://example.invalid/log"}));
  EXPECT_EQ(v->Url(), "http://example.invalid/log");
  EXPECT_EQ(v->refreshes, 1);
  EXPECT_EQ(w.AddCustomGui(30, 123, "", 0, 0, 0, BaseContainer()), nullptr) << "an unknown GUI";
}

TEST(Application, RestartIsOnlyRecorded) {
  // The requests are kept for the whole process, so they are cleared before and after the test.
  hostimpl::ClearRestartRequests();
  EXPECT_TRUE(RestartApplication());
  EXPECT_TRUE(RestartApplication("-nogui", 3));
  const auto r = hostimpl::RestartRequests();
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].param, "-nogui");
  EXPECT_EQ(r[1].exitcode, 3);
  hostimpl::ClearRestartRequests();
}

// Events posted from another thread are logged at once but queued for delivery, and only a pump on
// the main thread hands them to open dialogs. Each entry in seen records the thread it arrived on,
// which proves where delivery happened.
TEST(CoreEvents, PostedOffTheMainThreadWaitForThePump) {
  struct Listener : GeDialog {
    Bool CoreMessage(LONG id, const BaseContainer& msg) override {
      // The event's first parameter arrives in the container under key 1.
      seen.push_back({id, msg.GetLong(1), GeIsMainThread()});
      return TRUE;
    }
    struct Seen {
      LONG id, p1;
      bool main;
      // Lets whole vectors of entries be compared with ==.
      bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
  } l;
  ASSERT_TRUE(l.Open(DLG_TYPE_ASYNC, 1300207));
  hostimpl::ClearCoreEvents();
  std::thread t([] {
    SpecialEventAdd(1026809, 0, 0);
    SpecialEventAdd(1026810, 7, 0);
    // Returns 0 although two events are waiting, and leaves both in the queue.
    EXPECT_EQ(hostimpl::PumpCoreEvents(), 0u) << "only the main thread pumps";
  });
  t.join();
  EXPECT_TRUE(l.seen.empty());
  // The log and the queue are separate, and at this point both hold the two events.
  EXPECT_EQ(hostimpl::CoreEvents().size(), 2u) << "logged when posted";
  EXPECT_EQ(hostimpl::PendingCoreEvents(), 2u);
  EXPECT_EQ(hostkit::PumpEvents(), 2u);
  using S = Listener::Seen;
  EXPECT_EQ(l.seen, (std::vector<S>{{1026809, 0, true}, {1026810, 7, true}}));
  EXPECT_EQ(hostkit::PumpEvents(), 0u);
  // On the main thread an event is delivered at once.
  SpecialEventAdd(1026811);
  EXPECT_EQ(l.seen.size(), 3u);
  // Clearing drops what waits.
  std::thread([] { SpecialEventAdd(1026812); }).join();
  hostimpl::ClearCoreEvents();
  EXPECT_EQ(hostkit::PumpEvents(), 0u);
  EXPECT_EQ(l.seen.size(), 3u);
}

// A count of -1 leaves that side unpadded and unfixed. The count before the point is a minimum
// that leaves out the sign: -2.5 with 3 and 2 gives "-002.50", while 12345 with 2 keeps its five
// digits. Rounding -0.001 to two places drops the minus sign. The not-a-number and infinite values
// ignore the counts and the fill. A null text marks results checked by size or built in the loop.
TEST(RealToString, DigitCountsFillAndExponent) {
  const Real nan = std::numeric_limits<Real>::quiet_NaN(), inf = std::numeric_limits<Real>::infinity();
  struct Case {
    Real v;
    LONG before, after;
    Bool exponent;
    CHAR fill;
    const char* text;
  } cases[] = {
      {50.0, -1, -1, FALSE, '0', "50"},
      {33.333334326744, -1, -1, FALSE, '0', "33.333334"},
      {0.125, -1, -1, FALSE, '0', "0.125"},
      {2.5, 3, -1, FALSE, '0', "002.5"},
      {-2.5, 3, 2, FALSE, '0', "-002.50"},
      {7.0, 3, 0, FALSE, '_', "__7"},
      {12345.0, 2, 0, FALSE, '0', "12345"},
      {1.005, -1, 1, FALSE, '0', "1.0"},
      {-0.001, -1, 2, FALSE, '0', "0.00"},
      {1234.5, -1, 2, TRUE, '0', "1.23e+03"},
      {1234.5, -1, -1, TRUE, '0', "1.2345e+03"},
      {1e300, -1, 0, FALSE, '0', nullptr},  // 301 digits, none cut
      {1.0, 1000, 1000, FALSE, '0', nullptr},  // counts are bounded
      {nan, 3, 2, FALSE, '0', "nan"},
      {inf, -1, -1, FALSE, '0', "inf"},
      {-inf, 5, 1, TRUE, '0', "-inf"},
  };
  for (const Case& c : cases) {
    const std::string got = RealToString(c.v, c.before, c.after, c.exponent, c.fill).Std();
    SCOPED_TRACE(got);
    if (c.text) {
      EXPECT_EQ(got, c.text);
    } else if (c.before > 64) {
      // The requested 1000 digits are cut to 64 before the point, 63 zeros and the 1, and to 20
      // after it.
      EXPECT_EQ(got, std::string(63, '0') + "1." + std::string(20, '0'));
    } else {
      // 1e300 has 301 digits before the point, so the limit of 64 applies to padding and not to
      // the number's own digits.
      EXPECT_EQ(got.size(), 301u);
    }
  }
}

}  // namespace
