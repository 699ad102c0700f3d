// Custom GUIs: gadgets a plug-in registers to show one parameter of a description its own way.
//
//   class MyGuiDlg : public iCustomGui {
//     MyGuiDlg(const BaseContainer& settings, BasePlugin* plugin) : iCustomGui(settings, plugin) {}
//     Bool CreateLayout() override { return AddEditNumberArrows(1000, 0, 80, 0); }
//     Bool SetData(const TriState<GeData>& t) override { value = t.GetValue().GetReal(); return TRUE; }
//     TriState<GeData> GetData() override { return TriState<GeData>(GeData(value)); }
//   };
//   class MyGui : public CustomGuiData {
//     LONG GetId() override { return 1300999; }
//     CDialog* Alloc(const BaseContainer& s) override { auto* d = new MyGuiDlg(s, nullptr); return d->Get(); }
//     void Free(CDialog* dlg, void* userdata) override { delete static_cast<MyGuiDlg*>(userdata); }
//     const CHAR* GetResourceSym() override { return "MYGUI"; }
//     CustomProperty* GetProperties() override { return props; }   // ended by a CUSTOMTYPE_END entry
//     LONG GetResourceDataType(LONG*& table) override { table = types; return 1; }
//   };
//   static CustomGuiLib lib;
//   lib = CustomGuiLib{}; FillBaseCustomGui(lib);
//   InstallLibrary(1300999, &lib, 1000, sizeof lib) && RegisterCustomGuiPlugin("My GUI", 0, new MyGui);
//
// A description selects the GUI by its resource symbol and sets its properties after it:
//   REAL ID_LENGTH { CUSTOMGUI MYGUI; MYUNIT METER; MYDIGITS 2; }
// String properties take a name or a quoted text, long properties an integer, flags nothing (TRUE)
// or an integer. The values land in the element's container under the properties' ids, and that
// container is what Alloc gets.
//
// The host shows a parameter through its GUI (hostkit::ParameterView does what the attribute
// manager does): Alloc, CreateLayout, SetData with the parameter's value, InitValues; what the GUI
// hands up with SendParentMessage (an action 'bACT' whose BFM_ACTION_VALUE is the new value) the
// host sets on the node, then hands the stored value back through SetData and InitValues;
// Free(handle, gui) with the dialog as userdata.
// A GUI put on a data type it does not accept is not made: the host shows its default field and
// prints one console line naming the parameter.
#pragma once

#include <functional>

#include "host/base_container.h"
#include "host/ge_data.h"
#include "host/ge_dialog.h"
#include "host/plugin_registration.h"
#include "host/resources.h"
#include "host/types.h"

// Kinds of custom-GUI properties.
enum : LONG {
  CUSTOMTYPE_END = 0,
  CUSTOMTYPE_FLAG = 1,
  CUSTOMTYPE_LONG = 2,
  CUSTOMTYPE_STRING = 4,
};

// One entry of a GUI's property table (the table ends with a CUSTOMTYPE_END entry).
struct CustomProperty {
  LONG type;
  LONG id;
  const CHAR* ident;  // the name a description resource uses
};

// A value shown for one or more nodes: tri when the nodes hold different values.
template <class T>
class TriState {
 public:
  TriState() = default;
  explicit TriState(const T& v) : value_(v), empty_(false) {}
  // Adds one node's value.
  void Add(const T& v) {
    if (empty_) {
      value_ = v;
      empty_ = false;
    } else if (!(v == value_)) {
      tri_ = true;
    }
  }
  const T& GetValue() const { return value_; }
  Bool GetTri() const { return tri_; }
  Bool IsEmpty() const { return empty_; }

 private:
  T value_{};
  bool empty_ = true, tri_ = false;
};

// The dialog a custom GUI shows for one parameter.
class iCustomGui : public GeDialog {
 public:
  iCustomGui(const BaseContainer& settings, BasePlugin* plugin);
  ~iCustomGui() override;

  virtual Bool SetData(const TriState<GeData>& tristate) { return FALSE; }
  virtual TriState<GeData> GetData() { return TriState<GeData>(); }
  virtual Bool SupportLayoutSwitch() { return FALSE; }

  // Hands `msg` to the host part showing the GUI; FALSE when nothing shows it.
  Bool SendParentMessage(const BaseContainer& msg);
  // The gadget id the host shows the GUI under (the parameter's id in a parameter view).
  LONG GetGuiId() const { return guiId_; }
  BasePlugin* GetPlugin() const { return plugin_; }

 private:
  friend struct CustomGuiAccess;
  BasePlugin* plugin_ = nullptr;
  LONG guiId_ = 0;
  std::function<Bool(const BaseContainer&)> parent_;
};

// The library record a custom GUI installs under its id: the host's default entries.
struct CustomGuiLib : C4DLibrary {
  Bool (*SetData)(iCustomGui* gui, const TriState<GeData>& tristate);
  TriState<GeData> (*GetData)(iCustomGui* gui);
  Bool (*SupportLayoutSwitch)(iCustomGui* gui);
  void* reserved[29];
};
static_assert(sizeof(CustomGuiLib) == 264);

// Fills `lib` with the host's default entries (the header stays for InstallLibrary).
void FillBaseCustomGui(CustomGuiLib& lib);

namespace hostimpl {

// The registered custom GUI a description selects by `symbol`, or nullptr.
CustomGuiData* FindCustomGuiBySymbol(const std::string& symbol);
// The registered custom GUI of that id, or nullptr.
CustomGuiData* FindCustomGuiById(LONG id);
// TRUE when the GUI lists `dtype` among its accepted data types.
Bool CustomGuiAccepts(CustomGuiData* gui, LONG dtype);
// The custom GUI dialog behind a handle Alloc answered, or nullptr.
iCustomGui* CustomGuiOf(CDialog* handle);
// Gives the GUI its gadget id and where SendParentMessage goes (an empty function: nowhere).
void SetCustomGuiParent(iCustomGui& gui, LONG guiId, std::function<Bool(const BaseContainer&)> parent);

}  // namespace hostimpl
