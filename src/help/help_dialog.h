// @brief The help window: the page tree of the help index on the left, the page in an HTML viewer on
// the right, and a field in the menu line onto which a parameter is dropped to show its page. The
// "Quarn Help" command owns it.
//
//   QuarnHelp command;            // registered as command 1024897
//   command.Execute(doc);         // opens the window, or says "Documentation not found."
#pragma once

#include <memory>

#include "help/help_navigation.h"
#include "help/help_system.h"
#include "host/ge_dialog.h"
#include "host/plugin_registration.h"

namespace QUARN_GLOBAL {

constexpr LONG ID_QUARN_HELP = 1024897;

class QuarnHelpDialog : public GeDialog {
 public:
  enum : LONG {
    ID_COLUMNS = 1999,
    ID_TREE = 2000,
    ID_DROP_LABEL = 2001,
    ID_DROP_FIELD = 2002,
    ID_VIEWER = 2003,
  };

  QuarnHelpDialog();
  Bool CreateLayout() override;
  Bool InitValues() override;
  Bool CoreMessage(LONG id, const BaseContainer& msg) override { return TRUE; }
  LONG Message(const BaseContainer& msg, BaseContainer& result) override;

  // Reads the index into a help system of its own (pages of an earlier layout are dropped) and
  // connects tree and viewer.
  void LoadIndex();
  // A link followed inside the viewer: a link to another help page selects that page's row.
  static void OnViewerLink(HelpLinkRecord* link, const String& address);
  static Bool PageHasAnchor(const HelpPage* page, const String& name);

  HelpSystem& Help() { return *help_; }
  const HelpLinkRecord& Link() const { return link_; }

 private:
  // The first page in list order with that anchor, scrolled to it.
  void ShowAnchor(const String& identifier);

  HelpNavigation navigation_;
  std::unique_ptr<HelpSystem> help_;
  HelpLinkRecord link_;
};

class QuarnHelp : public CommandData {
 public:
  Bool Execute(BaseDocument* doc) override;
  Bool RestoreLayout(void* secret) override;
  QuarnHelpDialog& Dialog() { return dialog_; }

 private:
  QuarnHelpDialog dialog_;
};

constexpr const char* kDocumentationNotFound = "Documentation not found.";
constexpr const char* kDropFieldPrompt = "Drag and Drop an element from the AM in here..";

}  // namespace QUARN_GLOBAL
