// Scene files: documents written as JSON, for the command-line host and for tests.
//
//   std::string error;
//   std::unique_ptr<hostscene::Scene> scene = hostscene::LoadScene("examples/empty.json", &error);
//   if (!scene) return fail(error);   // one line naming the file and the object
//   SetActiveDocument(scene->GetDocument());
//   for (LONG f = scene->GetMinFrame(); f <= scene->GetMaxFrame(); ++f) {
//     scene->SetFrame(f);              // time, animated values, the frame's actions
//     scene->GetDocument()->ExecutePasses(nullptr, TRUE, TRUE, TRUE, 0);
//   }
//
// The file:
//
//   { "document": { "fps": 30, "minFrame": 0, "maxFrame": 60 },
//     "objects": [
//       { "id": "sim", "type": "Null", "name": "Sim", "pos": [0, 1, 0], "rot": [90, 0, 0],
//         "scale": [1, 1, 1], "params": { "1002": 0.1 },
//         "tags": [ { "id": "t", "type": 1990002, "params": { "2000": 0.5 } } ],
//         "children": [ { "id": "ball", "type": "Sphere", "params": { "1003": { "link": "sim" } } } ] } ],
//     "materials": [ { "id": "m", "type": "Material", "params": { "2002": { "link": "s" } },
//                      "shaders": [ { "id": "s", "type": 1990003, "shaders": [] } ] } ],
//     "animation": { "ball": { "pos": [[0, [0, 10, 0]], [60, [0, 40, 0]]], "1002": [[0, 1], [10, 2]] } },
//     "actions": [ { "frame": 0, "object": "sim", "press": 1516 },
//                  { "frame": 5, "object": "sim", "set": { "1002": 0.2 } },
//                  { "frame": 0, "object": "sim", "menu": true } ],
//     "render": { "width": 320, "height": 240,
//                 "videoPosts": [ { "type": "Motion Blur", "params": { ... } } ] } }
//
// - `type`: the registered display name, the plug-in id (number or digits), or a built-in ("Null").
// - `params` keys: a parameter id, a symbol of the class's description, or "@Display Name".
//   Values: numbers, true/false, strings, [x, y, z], {"link": "id"} (null: an empty link),
//   {"list": [["id", flags], ...]}, {"spline": [[x, y], ...], "interpolation": "linear"|"smooth"},
//   {"gradient": [[position, [r, g, b], brightness, bias], ...], "mode": 0|1, "interpolation": n}.
//   Each value must suit the parameter's type. A number or vector outside the range its description
//   gives (MIN, MAX) is set into it, as the parameter editor does, with one console line naming
//   the object, the parameter and both values; so are `set` values and animation keys.
// - Video posts join the render settings in file order, after those a new document has.
// - Materials come in document order; each holds its shaders, and a shader its own ("shaders").
// - `rot` is heading, pitch, bank in degrees; the local matrix is move(pos) * rot * scale(scale).
// - Objects without a name take their id, else their type's name.
// - Loading allocates each node (`Init`), writes the values, inserts it and resolves the links;
//   once the document is whole, every value of "params" is made again, in file order, as the user's
//   edit of the node as `Init` left it (`EditParameter`: the value, then 19, 17 and 20), so a
//   description's check sets what a mode or preset implies and, where the file gives both, its
//   later value stands. A choice (a parameter whose description lists labels) takes only a listed
//   value; any other is refused with the parameter and its labels. Every value that reaches a
//   parameter, in "params", a `set`, an animation key or a document's stored value, track or
//   action, passes that one check (host/value_check.h) (a number that is not finite, or of another type than the parameter's,
//   is refused too). Edits at later frames go into
//   `actions`: `set` is the same edit, `press` sends `DescriptionCommand` (18) with the button's id,
//   `menu` sends 22 with the document. Animation keys are linear; integers round to the nearest value;
//   a choice's keys hold until the next.
// - The document keeps the animation and the actions in its container (under 'scna'), so a saved
//   document plays them as the file does.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/dialog_script.h"
#include "host/host.h"

namespace hostscene {

struct SceneKey {
  LONG frame = 0;
  GeData value;
};

// Keys of one animated value of one node.
struct SceneTrack {
  enum class Channel { Position, Rotation, Scale, Parameter };
  std::string object;  // the node's scene id
  BaseLink node;
  Channel channel = Channel::Parameter;
  LONG param = 0;              // Parameter only
  std::vector<SceneKey> keys;  // ascending frames
  bool steps = false;          // a choice: each key holds until the next, having no in-between
};

// An edit made at the start of a frame, before its evaluation.
struct SceneAction {
  enum class Kind { Set, Press, Menu };
  LONG frame = 0;
  Kind kind = Kind::Set;
  std::string object;
  BaseLink node;
  std::vector<std::pair<LONG, GeData>> values;  // Set: parameter ids and values
  LONG command = 0;                             // Press: the button's id
};

// A loaded scene: the document and what the file asks to happen while frames play.
class Scene {
 public:
  Scene() = default;
  ~Scene();
  Scene(const Scene&) = delete;
  Scene& operator=(const Scene&) = delete;

  // The scene's document; nullptr after `TakeDocument`.
  BaseDocument* GetDocument() const { return doc_; }
  // Hands the document over to the caller.
  BaseDocument* TakeDocument();

  LONG GetFps() const;
  LONG GetMinFrame() const { return minFrame_; }
  LONG GetMaxFrame() const { return maxFrame_; }

  // The object or tag with that scene id, while it lives in the document; else nullptr.
  BaseList2D* Find(const std::string& id) const;
  // The scene id of a node of the document; "" for one the file gave none.
  std::string IdOf(const BaseList2D* node) const;

  // Sets the document's time to the frame, writes the animated values and runs the frame's
  // actions in file order.
  void SetFrame(LONG frame);

  const std::vector<SceneTrack>& GetTracks() const { return tracks_; }
  const std::vector<SceneAction>& GetActions() const { return actions_; }

 private:
  friend class SceneBuilder;
  BaseDocument* doc_ = nullptr;
  LONG minFrame_ = 0;
  LONG maxFrame_ = 0;
  std::vector<std::pair<std::string, BaseLink>> ids_;
  std::vector<SceneTrack> tracks_;
  std::vector<SceneAction> actions_;
  // An object with keyed position, rotation or scale: its values as last set and the matrix they
  // made, so that an unkeyed value is never read back through the matrix's rounding.
  struct Placement {
    BaseLink node;
    Vector pos, rot, scale;
    Matrix made;
  };
  std::vector<Placement> placements_;
  Placement& PlacementOf(BaseObject* op);
};

// nullptr and `*error` ("<file>: object "<id>": <what>") when the file cannot be read or holds
// anything the loader cannot place; then nothing of the scene remains. Loading looks at `stop`'s
// break test between its steps (every few thousand values): once it breaks, loading ends with the
// error "<file>: loading stopped: a stop was asked for".
std::unique_ptr<Scene> LoadScene(const Filename& file, std::string* error, BaseThread* stop = nullptr);
// A scene file or a document (by its content, not its name): a document's scene has its frame
// range and the tracks and actions the document carries, each value checked as a scene file's:
// one set into its range or left out gets a console line. The error names the file: "does not
// exist", "is a folder" ...; `stop` ends a document's load as it ends a scene file's.
std::unique_ptr<Scene> LoadSceneOrDocument(const Filename& file, std::string* error, BaseThread* stop = nullptr);
// The same for a text; `file` names it in errors.
std::unique_ptr<Scene> ParseScene(std::string_view text, const std::string& file, std::string* error,
                                  BaseThread* stop = nullptr);

// A dialog script file: what the user does in the host's windows (host/dialog_script.h), and the
// answers to questions in the order they are asked.
//
//   { "answers": [true],
//     "steps": [ { "dialog": "Quarn Installer", "check": 1000, "value": false },
//                { "dialog": "Quarn Installer", "press": 1002 },
//                { "dialog": "Online Services", "tick": 100, "untilEnabled": 2003, "waitMs": 20000 },
//                { "dialog": "Quarn Installer", "close": true },
//                { "dialog": "Quarn Help", "select": 2000, "row": "Gas Container" },
//                { "dialog": "Quarn Help", "drop": 2002, "node": "Gas Container", "parameter": "GAS_DENSITY" },
//                { "dialog": "Quarn Help", "link": "help/EN/gas.html#top" } ] }
struct DialogScript {
  std::vector<bool> answers;
  std::vector<hostimpl::DialogStep> steps;
};
// FALSE and one error line ("<file>: step N: what") for anything else; `script` is then unchanged.
bool ParseDialogScript(std::string_view text, const std::string& file, DialogScript& script, std::string* error);
bool LoadDialogScript(const Filename& file, DialogScript& script, std::string* error);

// A scene file of the document: objects and tags with type, name, matrix and the values of their
// containers that the file can hold, materials, video posts, and the animation and actions the
// document carries; every object and tag gets an id (its name when unique) so that links can name
// it. Rotations and scales are written as the values that give back the same matrix, bit for bit.
// `leftOut` gets one line for each kind of thing the file cannot hold ("the shaders of objects:
// "a", "b""); empty when it holds all of the document it knows.
std::string WriteScene(const BaseDocument* doc, std::vector<std::string>* leftOut = nullptr);

}  // namespace hostscene
