/*
 * Answers prompts from queues filled in advance instead of showing a window. Each kind that needs
 * an answer has its own first-in, first-out queue, and an empty queue acts as a refusal: the
 * caller gets FALSE and its value stays untouched. Every prompt, answered or not, is appended to
 * one log and passed to an optional sink. One mutex covers queues, log and sink and is held while
 * the sink runs, so a sink must not call back into these functions.
 */
#include "host/dialogs.h"

#include <deque>
#include <mutex>

namespace {

using hostimpl::DialogKind;
using hostimpl::DialogRequest;

struct State {
  std::mutex mutex;
  std::deque<bool> questions;
  // In this and the next two queues a value confirms and nullopt cancels. Only the logged queued
  // flag tells a cancel from an empty queue.
  std::deque<std::optional<std::string>> renames;
  std::deque<std::optional<Filename>> files;
  std::deque<std::optional<Vector>> colors;
  std::vector<DialogRequest> log;
  std::function<void(const DialogRequest&)> sink;
};

State& St() {
  static State s;
  return s;
}

// Leaves out unchanged when the queue is empty, so the caller's initial value serves as the
// default answer.
template <class T>
bool Take(std::deque<T>& q, T& out) {
  if (q.empty()) return false;
  out = std::move(q.front());
  q.pop_front();
  return true;
}

// Called with the lock held.
void Log(State& s, DialogRequest req) {
  s.log.push_back(std::move(req));
  // The sink gets a reference into the log, which a later append or clear may invalidate, so it
  // must copy what it keeps.
  if (s.sink) s.sink(s.log.back());
}

}  // namespace

Bool QuestionDialog(const String& text) {
  State& s = St();
  std::lock_guard lock(s.mutex);
  DialogRequest req;
  req.kind = DialogKind::Question;
  req.text = text.Std();
  bool yes = false;
  req.queued = Take(s.questions, yes);
  req.confirmed = yes;
  req.answer = yes ? "yes" : "no";
  Log(s, std::move(req));
  return yes;
}

void MessageDialog(const String& text) {
  State& s = St();
  std::lock_guard lock(s.mutex);
  DialogRequest req;
  req.kind = DialogKind::Message;
  req.text = text.Std();
  req.queued = true;  // nothing to answer
  req.confirmed = true;
  Log(s, std::move(req));
}

Bool RenameDialog(String* name) {
  State& s = St();
  std::lock_guard lock(s.mutex);
  DialogRequest req;
  req.kind = DialogKind::Rename;
  req.text = name ? name->Std() : std::string();
  std::optional<std::string> answer;
  // The answer is consumed even when name is null, though the prompt then counts as cancelled.
  req.queued = Take(s.renames, answer);
  req.confirmed = answer.has_value() && name != nullptr;
  if (req.confirmed) {
    req.answer = *answer;
    *name = String(*answer);
  }
  // Saved first, because the request is moved into the log.
  const Bool ok = req.confirmed;
  Log(s, std::move(req));
  return ok;
}

Bool ColorDialog(LONG flags, Vector& col) {
  State& s = St();
  std::lock_guard lock(s.mutex);
  DialogRequest req;
  req.kind = DialogKind::Color;
  req.flags = flags;
  std::optional<Vector> answer;
  req.queued = Take(s.colors, answer);
  req.confirmed = answer.has_value();
  if (answer) {
    col = *answer;
    req.answer = RealToString(col.x).Std() + " " + RealToString(col.y).Std() + " " + RealToString(col.z).Std();
  }
  const Bool ok = req.confirmed;
  Log(s, std::move(req));
  return ok;
}

Bool Filename::FileSelect(LONG type, LONG flags, const String* title, const String& force_suffix) {
  State& s = St();
  std::lock_guard lock(s.mutex);
  DialogRequest req;
  req.kind = DialogKind::FileSelect;
  req.text = title ? title->Std() : std::string();
  // Read before the answer overwrites this object, so the log keeps both the starting path and the
  // chosen one.
  req.start = GetString().Std();
  req.type = type;
  req.flags = flags;
  req.suffix = force_suffix.Std();
  std::optional<Filename> answer;
  req.queued = Take(s.files, answer);
  req.confirmed = answer.has_value();
  if (answer) {
    *this = *answer;
    req.answer = GetString().Std();
  }
  const Bool ok = req.confirmed;
  Log(s, std::move(req));
  return ok;
}

namespace hostimpl {

void PushQuestionAnswer(bool yes) {
  std::lock_guard lock(St().mutex);
  St().questions.push_back(yes);
}

void PushRenameAnswer(std::optional<std::string> name) {
  std::lock_guard lock(St().mutex);
  St().renames.push_back(std::move(name));
}

void PushFileAnswer(std::optional<Filename> path) {
  std::lock_guard lock(St().mutex);
  St().files.push_back(std::move(path));
}

void PushColorAnswer(std::optional<Vector> col) {
  std::lock_guard lock(St().mutex);
  St().colors.push_back(col);
}

std::size_t PendingAnswers(DialogKind kind) {
  State& s = St();
  std::lock_guard lock(s.mutex);
  switch (kind) {
    case DialogKind::Question: return s.questions.size();
    case DialogKind::Rename: return s.renames.size();
    case DialogKind::FileSelect: return s.files.size();
    case DialogKind::Color: return s.colors.size();
    case DialogKind::Message: return 0;
  }
  return 0;
}

std::vector<DialogRequest> DialogLog() {
  std::lock_guard lock(St().mutex);
  return St().log;
}

// Drops pending answers and the log but leaves the sink installed.
void ClearDialogs() {
  State& s = St();
  std::lock_guard lock(s.mutex);
  s.questions.clear();
  s.renames.clear();
  s.files.clear();
  s.colors.clear();
  s.log.clear();
}

void SetDialogSink(std::function<void(const DialogRequest&)> sink) {
  std::lock_guard lock(St().mutex);
  St().sink = std::move(sink);
}

}  // namespace hostimpl
