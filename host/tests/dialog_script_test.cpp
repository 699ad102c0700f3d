/*
 * Drives dialogs from queued steps instead of a user, and reads such steps from JSON text. Steps
 * wait in one queue shared by the whole process, each naming its window by title; a modal Open
 * works through them itself, while open asynchronous windows need a call to
 * RunDialogStepsOnOpenWindows. The Panel records what reaches it, so a test can compare the
 * commands with the step log. The parser tests expect either a complete script or a single error
 * line, with the caller's script left alone on failure.
 */
#include "host/dialog_script.h"

#include <gtest/gtest.h>

#include "host/dialogs.h"
#include "host/ge_dialog.h"
#include "hostkit/mutation.h"
#include "hostscene/scene_loader.h"

namespace {

using Kind = hostimpl::DialogStep::Kind;

// A window with a button, a check box and a greyed button; its timer enables the greyed one on the
// third tick. Every Command is written down.
class Panel : public GeDialog {
 public:
  explicit Panel(std::string title) : title_(std::move(title)) {}
  Bool CreateLayout() override {
    SetTitle(String(title_));
    AddButton(1, 0, 0, 0, "Go");
    AddCheckbox(2, 0, 0, 0, "Keep");
    AddButton(3, 0, 0, 0, "Later");
    return TRUE;
  }
  // Runs on gadgets that CreateLayout has made, since button 3 must exist before it can be greyed.
  Bool InitValues() override {
    Enable(3, FALSE);
    SetTimer(100);
    return TRUE;
  }
  Bool Command(LONG id, const BaseContainer&) override {
    commands.push_back(id);
    // Closing from inside Command is how the modal test ends: its last press for this window lands
    // here.
    if (id == 3) Close();
    return TRUE;
  }
  void Timer(const BaseContainer&) override {
    // Testing for equality enables the button once, on the third tick, and later ticks change
    // nothing.
    if (++ticks == 3) Enable(3, TRUE);
  }
  std::vector<LONG> commands;
  int ticks = 0;

 private:
  std::string title_;
};

// The queue and the log are global. Clearing them on entry and exit keeps leftover steps from
// reaching the next test, even when an assertion returns early.
struct ScriptScope {
  ScriptScope() { hostimpl::ClearDialogSteps(); }
  ~ScriptScope() { hostimpl::ClearDialogSteps(); }
};

TEST(DialogScript, AModalWindowRunsItsStepsThenCloses) {
  ScriptScope scope;
  // Button 3 is pressed twice on purpose: the first press is refused because it is greyed, and the
  // Tick step in between runs the timer every 100 ms until gadget 3 is enabled, which takes three
  // ticks.
  hostimpl::QueueDialogSteps({{Kind::Press, "Panel", 3},
                              {Kind::Check, "Panel", 2, true},
                              {Kind::Press, "Panel", 1},
                              {Kind::Press, "Panel", 9},
                              {Kind::Tick, "Panel", 0, false, 100, 3, 5000},
                              {Kind::Press, "Panel", 3},
                              {Kind::Press, "Other", 1}});
  Panel panel("Panel");
  EXPECT_TRUE(panel.Open(DLG_TYPE_MODAL, 0));
  EXPECT_FALSE(panel.IsOpen());
  // A check step raises Command just as a press does, so 2 comes first. The refused presses of 3
  // and 9 appear in the log but never reach the window.
  EXPECT_EQ(panel.commands, (std::vector<LONG>{2, 1, 3}));
  EXPECT_EQ(panel.ticks, 3) << "ticked until the greyed button came on";
  EXPECT_EQ(hostimpl::PendingDialogSteps(), 1u) << "the other window's step waits";
  const std::vector<std::string> log = {"Panel: press 3 refused: no such gadget or disabled",
                                        "Panel: check 2 on",
                                        "Panel: press 1",
                                        "Panel: press 9 refused: no such gadget or disabled",
                                        "Panel: tick 100 x 3",
                                        "Panel: press 3"};
  EXPECT_EQ(hostimpl::DialogStepLog(), log);
  // The value can still be read after the window has closed, and shows that the step set the box
  // as well as raising the command.
  Bool kept = FALSE;
  panel.GetBool(2, kept);
  EXPECT_TRUE(kept);
}

// The queue is strictly first in, first out across windows. A step for a closed window blocks
// everything behind it, even steps for windows that are open.
TEST(DialogScript, OpenWindowsRunTheirStepsInQueueOrder) {
  ScriptScope scope;
  Panel a("A"), b("B");
  a.Open(DLG_TYPE_ASYNC, 0);
  hostimpl::QueueDialogSteps({{Kind::Press, "A", 1}, {Kind::Press, "B", 1}, {Kind::Press, "A", 1}});
  EXPECT_EQ(hostimpl::RunDialogStepsOnOpenWindows(), 1) << "B is not open: its step and those behind it wait";
  b.Open(DLG_TYPE_ASYNC, 0);
  // With B open, the two waiting steps run, which brings A to two presses and B to one.
  EXPECT_EQ(hostimpl::RunDialogStepsOnOpenWindows(), 2);
  EXPECT_EQ(a.commands, (std::vector<LONG>{1, 1}));
  EXPECT_EQ(b.commands, (std::vector<LONG>{1}));
  hostimpl::QueueDialogSteps({{Kind::Close, "A"}});
  hostimpl::RunDialogStepsOnOpenWindows();
  EXPECT_FALSE(a.IsOpen());
  b.Close();
}

TEST(DialogScript, ScriptFilesGiveStepsOrOneErrorLine) {
  hostscene::DialogScript script;
  std::string error;
  ASSERT_TRUE(hostscene::ParseDialogScript(
      R"({"answers": [true, false], "steps": [{"dialog": "Quarn Installer", "check": 1000, "value": false},
          {"dialog": "Quarn Installer", "press": 1002},
          {"dialog": "Online Services", "tick": 100, "untilEnabled": 2003, "waitMs": 2000},
          {"dialog": "Quarn Installer", "close": true}]})",
      "s.json", script, &error))
      << error;
  EXPECT_EQ(script.answers, (std::vector<bool>{true, false}));
  ASSERT_EQ(script.steps.size(), 4u);
  EXPECT_EQ(script.steps[0].kind, Kind::Check);
  EXPECT_FALSE(script.steps[0].value);
  EXPECT_EQ(script.steps[2].untilEnabled, 2003);
  EXPECT_EQ(script.steps[3].kind, Kind::Close);

  // Parsing into the script that still holds four steps shows that a successful parse replaces its
  // contents: three steps remain, not seven.
  ASSERT_TRUE(hostscene::ParseDialogScript(
      R"({"steps": [{"row": "Gas Container", "dialog": "Quarn Help", "select": 2000},
          {"dialog": "Quarn Help", "drop": 2002, "node": "Gas Container", "parameter": "GAS_DENSITY"},
          {"dialog": "Quarn Help", "link": "help/EN/gas.html#top"}]})",
      "s.json", script, &error))
      << error;
  ASSERT_EQ(script.steps.size(), 3u);
  EXPECT_EQ(script.steps[0].kind, Kind::Select);
  EXPECT_EQ(script.steps[0].id, 2000);
  EXPECT_EQ(script.steps[0].text, "Gas Container") << "the row may come before its step";
  EXPECT_EQ(script.steps[1].kind, Kind::Drop);
  EXPECT_EQ(script.steps[1].node + " " + script.steps[1].parameter, "Gas Container GAS_DENSITY");
  EXPECT_EQ(script.steps[2].kind, Kind::Link);
  // A link address is kept in the same text field that holds the row of a select step, so the
  // field must be read according to the kind.
  EXPECT_EQ(script.steps[2].text, "help/EN/gas.html#top");

  // Messages start with the file name, and steps are counted from 1. Numeric limits are probed at
  // the edge where possible: 0 for a gadget id or a tick, and 600001 for a wait of at most 600000.
  const struct {
    const char* text;
    const char* error;
  } bad[] = {
      {"[]", "s.json: a dialog script is an object with \"answers\" and \"steps\""},
      {R"({"steps": [{"press": 1}]})", "s.json: step 1: no \"dialog\""},
      {R"({"steps": [{"dialog": "A", "press": 1, "close": true}]})",
       "s.json: step 1: one of \"press\", \"check\", \"tick\", \"close\", \"select\", \"drop\" or \"link\""},
      {R"({"steps": [{"dialog": "A"}]})", "s.json: step 1: one of \"press\", \"check\", \"tick\", \"close\", \"select\", \"drop\" or \"link\""},
      {R"({"steps": [{"dialog": "A", "press": 0}]})", "s.json: step 1: \"press\" takes a gadget id above 0"},
      {R"({"steps": [{"dialog": "A", "tick": 0}]})", "s.json: step 1: \"tick\" takes 1 to 60000 milliseconds"},
      {R"({"steps": [{"dialog": "A", "tick": 5, "waitMs": 600001}]})",
       "s.json: step 1: \"waitMs\" takes 0 to 600000 milliseconds"},
      {R"({"steps": [{"dialog": "A", "click": 1}]})", "s.json: step 1: unknown field \"click\""},
      {R"({"answers": [1]})", "s.json: \"answers\" is a list of true and false, not the number 1"},
      {R"({"answer": []})", "s.json: unknown key \"answer\""},
      {R"({"steps": [{"dialog": "A", "select": 2000}]})", "s.json: step 1: \"select\" needs the \"row\""},
      {R"({"steps": [{"dialog": "A", "select": -1, "row": "x"}]})", "s.json: step 1: \"select\" takes a gadget id above 0"},
      {R"({"steps": [{"dialog": "A", "select": 1, "row": ""}]})", "s.json: step 1: \"row\" is a name"},
      {R"({"steps": [{"dialog": "A", "press": 1, "row": "x"}]})", "s.json: step 1: \"row\" belongs to \"select\""},
      {R"({"steps": [{"dialog": "A", "drop": 2002, "node": "Gas"}]})",
       "s.json: step 1: \"drop\" needs the \"node\" and the \"parameter\""},
      {R"({"steps": [{"dialog": "A", "drop": 2002, "parameter": 5}]})", "s.json: step 1: \"parameter\" is a name"},
      {R"({"steps": [{"dialog": "A", "link": "x", "node": "Gas"}]})",
       "s.json: step 1: \"node\" and \"parameter\" belong to \"drop\""},
      {R"({"steps": [{"dialog": "A", "link": ""}]})", "s.json: step 1: \"link\" is an address"},
      {R"({"steps": [{"dialog": "A", "link": "x", "select": 3, "row": "r"}]})",
       "s.json: step 1: one of \"press\", \"check\", \"tick\", \"close\", \"select\", \"drop\" or \"link\""},
  };
  for (const auto& c : bad) {
    // Filled with one answer beforehand, so that a parser writing to its output before it has
    // checked the whole text would be caught.
    hostscene::DialogScript untouched;
    untouched.answers = {true};
    EXPECT_FALSE(hostscene::ParseDialogScript(c.text, "s.json", untouched, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(untouched.answers.size(), 1u);
  }
  // Kept out of the table because this text is assembled at run time, while the rows hold plain
  // literals.
  EXPECT_FALSE(hostscene::ParseDialogScript(
      R"({"steps": [{"dialog": "A", "link": ")" + std::string(4097, 'x') + R"("}]})", "s.json", script, &error));
  EXPECT_EQ(error, "s.json: step 1: \"link\" is an address") << "a bounded length";
  EXPECT_FALSE(hostscene::ParseDialogScript("{", "s.json", script, &error));
  // Only the start is compared, since the rest of the message describes the JSON error itself.
  EXPECT_EQ(error.rfind("s.json: malformed JSON", 0), 0u) << error;
}

// Feeds altered copies of three valid scripts to the parser. A mutant may still be valid, so
// success is accepted; a refusal must give one line that starts with the file name.
TEST(DialogScript, AnyBytesGiveAScriptOrOneErrorLine) {
  const std::vector<std::string> corpus = {
      R"({"answers": [true], "steps": [{"dialog": "A", "press": 1002}, {"dialog": "A", "tick": 100, "untilEnabled": 3, "waitMs": 10}]})",
      R"({"steps": [{"dialog": "B", "check": 1000, "value": false}, {"dialog": "B", "close": true}]})",
      R"({"steps": [{"dialog": "C", "select": 2000, "row": "r"}, {"dialog": "C", "drop": 2, "node": "n", "parameter": "P"},
          {"dialog": "C", "link": "a.html#b"}]})"};
  // A negative value runs all 1500 mutants. Otherwise only the mutant with that number runs, and
  // it is the number a failure prints.
  const int only = hostkit::MutantToReproduce();
  for (int i = 0; i < 1500; ++i) {
    if (only >= 0 && i != only) continue;
    hostscene::DialogScript script;
    std::string error;
    if (!hostscene::ParseDialogScript(hostkit::Mutant(corpus, 63, i), "m.json", script, &error)) {
      EXPECT_EQ(error.find('\n'), std::string::npos) << i;
      EXPECT_EQ(error.rfind("m.json: ", 0), 0u) << i;
    }
  }
}

}  // namespace
