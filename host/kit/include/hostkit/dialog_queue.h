// Scripting the answers of questions, choosers and rename prompts, and reading what was asked.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "host/dialogs.h"
#include "host/popup_menu.h"

namespace hostkit {

using hostimpl::DialogKind;
using hostimpl::DialogRequest;

void AnswerQuestions(std::initializer_list<bool> yes);
void AnswerYes();
void AnswerNo();
void ChooseFile(const Filename& path);
void CancelFileSelect();
void AnswerRename(const String& name);
void CancelRename();
void ChooseColor(const Vector& col);
void CancelColor();
// Popup menus: the entry of this id, the n-th choosable entry as shown (from 0), or none.
void ChoosePopupId(LONG id);
void ChoosePopupEntry(LONG position);
void CancelPopup();

std::vector<DialogRequest> Requests(DialogKind kind);
std::vector<hostimpl::PopupRequest> PopupRequests();
// Texts of the questions asked and messages shown, in order.
std::vector<std::string> QuestionsAsked();
std::vector<std::string> MessagesShown();
// Requests that found nothing queued and took the default answer.
std::size_t DefaultedRequests();
// Whether every queued answer was used.
bool AllAnswersUsed();

// Starts and ends with empty queues and logs (popup menus too).
class DialogScope {
 public:
  DialogScope() {
    hostimpl::ClearDialogs();
    hostimpl::ClearPopups();
  }
  ~DialogScope() {
    hostimpl::ClearDialogs();
    hostimpl::ClearPopups();
  }
  DialogScope(const DialogScope&) = delete;
  DialogScope& operator=(const DialogScope&) = delete;
};

}  // namespace hostkit
