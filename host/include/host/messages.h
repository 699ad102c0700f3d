// Node messages with their data records, core events, and the running-state query.
//
//   // A button was pressed in a node's parameters:
//   DescriptionCommand cmd;
//   cmd.id = DescID(1517);
//   op->Message(MSG_DESCRIPTION_COMMAND, &cmd);
//
//   SpecialEventAdd(1300129, 1, 0);   // to every message plug-in's CoreMessage
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "host/base_container.h"
#include "host/desc_id.h"
#include "host/string_types.h"
#include "host/types.h"

class BaseBitmap;
class BaseDocument;
class BaseList2D;
class GeData;
class GeListNode;

enum : LONG {
  // A parameter was changed through the parameter editor; data: DescriptionPostSetValue.
  MSG_DESCRIPTION_POSTSETPARAMETER = 17,
  // A button was pressed; data: DescriptionCommand.
  MSG_DESCRIPTION_COMMAND = 18,
  // A parameter was just set through the parameter editor, before 17; data: DescriptionCheckUpdate.
  MSG_DESCRIPTION_CHECKUPDATE = 19,
  // A new object made from a menu is about to be used; data: the document (BaseDocument*).
  MSG_MENUPREPARE = 22,
  // The parameters are to be made consistent after an edit; data: DescriptionValidate.
  MSG_DESCRIPTION_VALIDATE = 20,
  // The user asked to edit the node itself (a double click on it in a manager); no data.
  MSG_EDIT = 21,
  // Something is dragged onto a parameter; data: DescriptionCheckDragAndDrop.
  MSG_DESCRIPTION_CHECKDRAGANDDROP = 26,
  // A render starts or ends; data: RenderNotificationData. Sent to every node of the rendered document.
  MSG_MULTI_RENDERNOTIFICATION = 1001071,
  // Document events; data: DocumentInfoData.
  MSG_DOCUMENTINFO = 1001078,
  // The host asks for the node's own icon; data: GetCustomIconData.
  MSG_GETCUSTOMICON = 1001090,
  // Another particle system asks an object for its external force entry; data:
  // ExternalForceRequest (null data is to be ignored).
  MSG_PARTICLE_EXTERNALFORCE = 1018952,
};

struct DescriptionPostSetValue {
  BaseDocument* doc = nullptr;
  const DescID* descid = nullptr;
};

struct DescriptionCommand {
  DescID id;
  // Extra information from the sender (its id 1300150 marks a press inside a node group's editor).
  BaseContainer msg;
};

// Layout fixed: the changed id comes first.
struct DescriptionCheckUpdate {
  const DescID* descid = nullptr;
  BaseDocument* doc = nullptr;
};
static_assert(offsetof(DescriptionCheckUpdate, descid) == 0);

struct DescriptionValidate {
  BaseDocument* doc = nullptr;
  const DescID* descid = nullptr;
};

struct DescriptionCheckDragAndDrop {
  DescID id;                      // the target parameter
  GeListNode* element = nullptr;  // what is dragged
  Bool result = FALSE;            // set by the node: TRUE accepts the drop
};

// Layout fixed: the document at byte 0, then three 32-bit flags at bytes 8, 12 and 16.
struct RenderNotificationData {
  BaseDocument* doc = nullptr;
  LONG start = 0;  // non-zero at the start of the render, zero at its end
  LONG animated = 0;
  LONG external = 0;  // a render into the picture viewer or a file, not the editor
};
static_assert(offsetof(RenderNotificationData, start) == 8);
static_assert(offsetof(RenderNotificationData, external) == 16);

// Icon flags: the icon is drawn with its alpha channel.
constexpr LONG ICONDATAFLAGS_APPLYALPHA = 1;

// Where an icon goes: the rectangle (x, y, w, h) of a bitmap the host owns.
struct IconData {
  BaseBitmap* bmp = nullptr;
  LONG x = 0, y = 0, w = 0, h = 0;
  LONG flags = 0;  // ICONDATAFLAGS_*
};

// A node that answers the icon request draws into `dat` and sets `filled`; a request left unfilled
// shows the class's registered icon.
struct GetCustomIconData {
  IconData* dat = nullptr;
  Bool filled = FALSE;
};

// Layout fixed: three pointers; the object asked sets the third to its record of callbacks. The
// sender names itself in the first; the second is the sender's.
struct ExternalForceRequest {
  void* sender = nullptr;
  void* reserved = nullptr;
  void* callbacks = nullptr;
};
static_assert(offsetof(ExternalForceRequest, callbacks) == 16 && sizeof(ExternalForceRequest) == 24);

// The first 32-bit value says which document event it is.
struct DocumentInfoData {
  LONG type = 0;
  BaseDocument* doc = nullptr;
};

// What the parameter editor does when the user sets a parameter of `node` in `doc`: sets it, then
// sends 19 (DescriptionCheckUpdate), 17 (DescriptionPostSetValue) and 20 (DescriptionValidate)
// with the id. Answers the set's result; the messages go out either way.
Bool EditParameter(BaseList2D* node, const DescID& id, const GeData& value, BaseDocument* doc);

// Posts a core event: every message plug-in's CoreMessage gets it with the container
// {1: p1, 2: p2}, in registration order, then every open async dialog. Posted on the main thread it
// is delivered at once; posted on any other thread it waits, in posting order, until the main
// thread pumps the events (hostimpl::PumpCoreEvents: the command-line host after every frame).
void SpecialEventAdd(LONG id, ULLONG p1 = 0, ULLONG p2 = 0);

// Asks the host to quit and start again. Nothing quits: the request is recorded
// (hostimpl::RestartRequests) and answered TRUE.
Bool RestartApplication(const String& param = String(), LONG exitcode = 0);

// Tells the host that a document changed (it redraws and refreshes its managers once the caller
// returns). Counted only: `hostimpl::DocumentChangeEvents`.
void EventAdd();

// Running states the host can be asked about.
enum : LONG {
  CHECKISRUNNING_ANIMATIONRUNNING = 0,  // animation playback
  CHECKISRUNNING_EXTERNALRENDERING = 1,  // a render into a picture (RenderDocument, external flag)
};
Bool CheckIsRunning(LONG type);

namespace hostimpl {

struct CoreEvent {
  LONG id = 0;
  ULLONG p1 = 0, p2 = 0;
};
// Core events posted so far, oldest first (off the main thread: when posted, not when delivered).
std::vector<CoreEvent> CoreEvents();
// Also drops events still waiting for delivery.
void ClearCoreEvents();
// On the main thread: delivers the events other threads posted, oldest first, also those posted
// while delivering; answers how many. Elsewhere it delivers nothing and answers 0.
std::size_t PumpCoreEvents();
// Events posted off the main thread and not yet delivered.
std::size_t PendingCoreEvents();

struct RestartRequest {
  std::string param;
  LONG exitcode = 0;
};
std::vector<RestartRequest> RestartRequests();
void ClearRestartRequests();

// How often EventAdd was called since the last clear.
LONG DocumentChangeEvents();
void ClearDocumentChangeEvents();

// Playback runs while the command-line host plays frames or a test says so.
void SetAnimationRunning(Bool running);
// An external render starts (TRUE) or ends (FALSE); renders may overlap, so starts are counted.
void SetExternalRenderRunning(Bool running);

}  // namespace hostimpl
