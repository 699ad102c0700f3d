// Modal prompts without a screen: each request is logged and answered from a scripted queue.
// With nothing queued a prompt takes the safe way out: a question answers no, a chooser or a rename
// is cancelled.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/string_types.h"
#include "host/types.h"
#include "host/vector_math.h"

// Kinds and modes of Filename::FileSelect.
constexpr LONG FILESELECTTYPE_ANYTHING = 0;
constexpr LONG FILESELECTTYPE_IMAGES = 1;
constexpr LONG FILESELECT_LOAD = 0;
constexpr LONG FILESELECT_SAVE = 1;
constexpr LONG FILESELECT_DIRECTORY = 2;

// Yes / no question; true for yes.
Bool QuestionDialog(const String& text);
// Message box with an OK button.
void MessageDialog(const String& text);
// Offers *name for editing; true with *name replaced when confirmed, false (unchanged) when cancelled.
Bool RenameDialog(String* name);
// Colour chooser over col (components 0..1); true with col replaced when confirmed.
Bool ColorDialog(LONG flags, Vector& col);
// Filename::FileSelect (declared with Filename): the name is the start path; true with the chosen
// path when confirmed, false and unchanged when cancelled.

namespace hostimpl {

enum class DialogKind { Question, Message, Rename, FileSelect, Color };

struct DialogRequest {
  DialogKind kind = DialogKind::Message;
  std::string text;   // question or message text, rename preset, chooser title
  std::string start;  // chooser: the path it starts at
  LONG type = 0, flags = 0;
  std::string suffix;  // chooser: the forced suffix
  bool queued = false;  // false: nothing was queued and the default answer was taken
  bool confirmed = false;  // yes / confirmed
  std::string answer;  // rename text, chosen path, or the colour as "r g b"
};

// Answers, consumed in order per kind. An empty optional cancels.
void PushQuestionAnswer(bool yes);
void PushRenameAnswer(std::optional<std::string> name);
void PushFileAnswer(std::optional<Filename> path);
void PushColorAnswer(std::optional<Vector> col);
std::size_t PendingAnswers(DialogKind kind);

std::vector<DialogRequest> DialogLog();
// Empties the log and every queue.
void ClearDialogs();
// Every request is also handed to the sink (the command-line host echoes it); the sink must not
// call back into the dialogs.
void SetDialogSink(std::function<void(const DialogRequest&)> sink);

}  // namespace hostimpl
