// A plug-in library for tolum's tests: it reports every call of its entry on the console and
// registers an object, a tag, a scene hook, a command and a message plug-in, in that order (ids not
// ascending).
#include <cstdint>
#include <thread>
#include <vector>

#include "host/frame_report.h"
#include "host/host.h"
#include "host/plugin_registration.h"

namespace {

// The list test expects these ids in the order PluginStart registers them, so a listing sorted by
// id would fail it.
constexpr LONG kNodeId = 1990013;
constexpr LONG kTagId = 1990011;
constexpr LONG kHookId = 1990012;
constexpr LONG kCommandId = 1990010;
// Used twice: as the id of the message plug-in and as the id of the event TestNode posts, which
// TestMessages::CoreMessage filters on.
constexpr LONG kMessagesId = 1990014;

// Goes up at action 1 and down at action 3; the resource is released when it reaches 0.
int g_count = 0;
GeResource* g_res = nullptr;

// The tests compare whole lines that begin with this prefix, so a changed wording here breaks
// their expected logs.
void Say(const std::string& s) { GePrint(String("test plug-in: " + s)); }

struct TestNode : ObjectData {
  Bool Init(GeListNode* node) override {
    BaseContainer* bc = static_cast<BaseList2D*>(node)->GetDataInstance();
    bc->SetReal(1000, 1.5);
    bc->SetLong(1001, 3);
    bc->SetBool(1002, TRUE);
    bc->SetLink(1003, nullptr);
    bc->SetData(1004, GeData(CUSTOMDATATYPE_INEXCLUDE_LIST, DEFAULTVALUE));
    // With no symbol in tl_tp_node.h, it shows in the describe test as "1090", "-", "LONG", "7".
    bc->SetLong(1090, 7);  // kept out of the description
    return TRUE;
  }
  Bool Message(GeListNode* node, LONG type, void* data) override {
    // Only these four types are printed; the run test looks for 17, 20 and 18 between the frame
    // lines.
    if (type == 17 || type == 18 || type == 20 || type == 22)
      GePrint(
          String("Test Node " + static_cast<BaseList2D*>(node)->GetName().Std() + ": message " + std::to_string(type)));
    return TRUE;
  }
  Bool AddToExecution(BaseObject* op, PriorityList* list) override {
    list->Add(op, EXECUTIONPRIORITY_EXPRESSION, 0);
    return TRUE;
  }
  LONG Execute(BaseObject* op, BaseDocument* doc, BaseThread* bt, LONG priority, LONG flags) override {
    const BaseContainer* bc = op->GetDataInstance();
    // The link is looked up in the document being executed; an empty one gives null, printed as
    // "none" below.
    BaseList2D* target = bc->GetLink(1003, doc);
    GePrint(String("Test Node " + op->GetName().Std() + ": frame " +
                   std::to_string(doc->GetTime().GetFrame(doc->GetFps())) + " flags " + std::to_string(flags) +
                   " size " + RealToString(bc->GetReal(1000)).Std() + " target " +
                   (target ? target->GetName().Std() : std::string("none"))));
    // A node named "poster" announces its frame from a thread of its own, as the updater does.
    if (op->GetName().Std() == "poster") {
      const LONG frame = doc->GetTime().GetFrame(doc->GetFps());
      // The join makes sure the event is posted before the next line says so. Delivery comes
      // later: the test expects the core event after this frame's lines and before those of the
      // next.
      std::thread([frame] { SpecialEventAdd(kMessagesId, ULLONG(frame), 0); }).join();
      GePrint(String("Test Node poster: posted " + std::to_string(frame)));
    }
    return EXECUTIONRESULT_OK;
  }
};

struct TestTag : TagData {
  Bool Init(GeListNode* node) override {
    static_cast<BaseList2D*>(node)->GetDataInstance()->SetReal(2000, 0.25);
    return TRUE;
  }
};

// Draws the number of top-level objects as the statistics text; reports one particle per
// top-level object (id: its index, at its position, velocity (0, frame, 0)).
struct TestHook : SceneHookData {
  Bool Message(GeListNode* node, LONG type, void* data) override {
    auto* report = static_cast<FrameReport*>(data);
    BaseDocument* doc = node ? node->GetDocument() : nullptr;
    // The type is compared before the report is used, so the data pointer of another message is
    // cast above but not followed.
    if (type != MSG_FRAMEREPORT || !report || !doc || !report->WantsParticles()) return TRUE;
    std::vector<std::int32_t> ids;
    std::vector<double> positions, velocities;
    const double frame = double(doc->GetTime().GetFrame(doc->GetFps()));
    for (BaseObject* op = doc->GetFirstObject(); op; op = op->GetNext()) {
      const Vector p = op->GetMg().off;
      // The size is read before the push, so ids run 0, 1, 2 in the order of the top-level
      // objects.
      ids.push_back(std::int32_t(ids.size()));
      // Three doubles per object, in step with the ids: n ids go with 3n positions and 3n
      // velocities.
      positions.insert(positions.end(), {p.x, p.y, p.z});
      velocities.insert(velocities.end(), {0.0, frame, 0.0});
    }
    report->AddParticles("objects", 1, LLONG(ids.size()), ids.data(), positions.data(), velocities.data());
    return TRUE;
  }
  Bool Draw(BaseSceneHook* node, BaseDocument* doc, BaseDraw* bd, BaseDrawHelp* bh, BaseThread* bt,
            LONG flags) override {
    LONG n = 0;
    for (BaseObject* op = doc->GetFirstObject(); op; op = op->GetNext()) ++n;
    GeClipMap map;
    map.Init(64, 16);
    map.TextAt(0, 0, String("Objects: " + std::to_string(n)));
    // The corners match the 64 by 16 map in pixels, which is why the screen matrix is set before
    // the texture is drawn.
    const Vector corners[4] = {Vector(0, 0, 0), Vector(64, 0, 0), Vector(64, 16, 0), Vector(0, 16, 0)};
    bd->SetMatrix_Screen();
    bd->DrawTexture(map.GetBitmap(), corners, nullptr, nullptr, nullptr, 4, 0, 0);
    return TRUE;
  }
};

struct TestCommand : CommandData {};

struct TestMessages : MessageData {
  Bool CoreMessage(LONG id, const BaseContainer& bc) override {
    // Value 1 of the container is the first number given to SpecialEventAdd, here the frame.
    if (id == kMessagesId)
      Say("core event " + std::to_string(bc.GetLong(1)) + (GeIsMainThread() ? " on the main thread" : " elsewhere"));
    return TRUE;
  }
};

template <class T>
NodeData* Make() {
  // Each registration that takes Make gets a plain function that creates a new T on every call.
  return new T();
}

Bool PluginStart() {
  // The node's description comes from this library's resource, loaded at system start.
  RegisterObjectPlugin(kNodeId, "Test Node", 0, Make<TestNode>, "tl_tp_node", nullptr, 0);
  RegisterTagPlugin(kTagId, "Test Tag", TAG_VISIBLE, Make<TestTag>, "", nullptr, 0);
  RegisterSceneHookPlugin(kHookId, "Test Hook", 0, Make<TestHook>, 8184, 0);
  RegisterCommandPlugin(kCommandId, "Test Command", 0, nullptr, "", new TestCommand);
  RegisterMessagePlugin(kMessagesId, "Test Messages", 0, new TestMessages);
  return TRUE;
}

}  // namespace

// What p1 holds depends on the action: a pointer to the version for action 1, the message number
// itself for action 6.
extern "C" __attribute__((visibility("default"))) LONG c4d_main(LONG action, void* p1, void* p2, void* p3) {
  switch (action) {
    case 1: {
      const LONG version = p1 ? *static_cast<const LONG*>(p1) : 0;
      const auto* file = static_cast<const Filename*>(p3);
      Say("action 1 version " + std::to_string(version) + " file " +
          (file ? file->GetFile().GetString().Std() : std::string("none")));
      ++g_count;
      // Both conditions are needed for a 1: version 12999, or a null p3, answers -3.
      return version < 13000 || !file ? -3 : 1;
    }
    case 2: Say("action 2"); return PluginStart() ? 1 : 0;
    case 3:
      Say("action 3");
      if (--g_count == 0) {
        delete g_res;
        g_res = nullptr;
      }
      return 1;
    case 4: return 5;
    case 6: {
      const LONG id = LONG(reinterpret_cast<std::intptr_t>(p1));
      std::string extra;
      // Of the messages, only 1001188 has its p2 reported, and just whether it is null.
      if (id == 1001188) extra = p2 ? " with the menu" : " without a menu";
      Say("message " + std::to_string(id) + extra);
      if (id == 1) {
        g_res = new GeResource();
        if (!g_res->Init(GeGetPluginPath())) {
          // A resource that fails to load is dropped and the pointer cleared, so the delete in
          // action 3 then meets null.
          delete g_res;
          g_res = nullptr;
          return -1;
        }
      }
      return 1;
    }
    default: return -1;
  }
}
