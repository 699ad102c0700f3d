/*
 * Scripts the user's side of dialogs for code that runs without a screen. Answers are pushed
 * before the code under test asks; afterwards the log shows what was asked, and the counters show
 * whether the script matched. The queues and the log belong to hostimpl and are shared by the
 * functions here, so nothing is kept in this layer.
 */
#include "hostkit/dialog_queue.h"

namespace hostkit {

void AnswerQuestions(std::initializer_list<bool> yes) {
  for (bool y : yes) hostimpl::PushQuestionAnswer(y);
}
void AnswerYes() { hostimpl::PushQuestionAnswer(true); }
void AnswerNo() { hostimpl::PushQuestionAnswer(false); }
void ChooseFile(const Filename& path) { hostimpl::PushFileAnswer(path); }
// Cancelling is an answer too: it is queued as nullopt, so it takes a place in the queue like a
// chosen file.
void CancelFileSelect() { hostimpl::PushFileAnswer(std::nullopt); }
void AnswerRename(const String& name) { hostimpl::PushRenameAnswer(name.Std()); }
void CancelRename() { hostimpl::PushRenameAnswer(std::nullopt); }
void ChooseColor(const Vector& col) { hostimpl::PushColorAnswer(col); }
void CancelColor() { hostimpl::PushColorAnswer(std::nullopt); }
void ChoosePopupId(LONG id) { hostimpl::PushPopupId(id); }
void ChoosePopupEntry(LONG position) { hostimpl::PushPopupEntry(position); }
// A cancelled pop-up is queued as the id 0.
void CancelPopup() { hostimpl::PushPopupId(0); }

std::vector<hostimpl::PopupRequest> PopupRequests() { return hostimpl::PopupLog(); }

std::vector<DialogRequest> Requests(DialogKind kind) {
  std::vector<DialogRequest> out;
  for (auto& r : hostimpl::DialogLog())
    if (r.kind == kind) out.push_back(std::move(r));
  return out;
}

static std::vector<std::string> Texts(DialogKind kind) {
  std::vector<std::string> out;
  for (auto& r : Requests(kind)) out.push_back(std::move(r.text));
  return out;
}

std::vector<std::string> QuestionsAsked() { return Texts(DialogKind::Question); }
std::vector<std::string> MessagesShown() { return Texts(DialogKind::Message); }

// Counts the requests that were not served from a queued answer.
std::size_t DefaultedRequests() {
  std::size_t n = 0;
  for (const auto& r : hostimpl::DialogLog()) n += !r.queued;
  return n;
}

// Pop-up answers have their own counter, so both checks must find nothing left.
bool AllAnswersUsed() {
  for (DialogKind k : {DialogKind::Question, DialogKind::Rename, DialogKind::FileSelect, DialogKind::Color})
    if (hostimpl::PendingAnswers(k) != 0) return false;
  return hostimpl::PendingPopupAnswers() == 0;
}

}  // namespace hostkit
