/*
 * Lets the user pick a place by dragging a marker over a world map. A drag in the area moves the
 * marker and sends an action to the dialog, which puts the marker's position into it as a vector
 * and passes it on to its own parent. Data from the host goes the other way, through stored
 * degrees to a marker pixel. Drawing, labels and GetData all read the marker, so values have pixel
 * resolution.
 */
#include "utilities/world_map_gui.h"

#include <algorithm>
#include <cmath>

#include <new>

#include "host/file_system.h"
#include "host/input.h"
#include "host/messages.h"
#include "host/world_prefs.h"

namespace {

constexpr Real kPi = 3.14159265358979323846;
constexpr LONG kMapFont = 2;
constexpr LONG kArea = 1000;
constexpr LONG kAreaLayout = 8;  // the host's top alignment
constexpr LONG kMapBorder = 9;

// The sign moves into the letter, and zero takes the positive one.
String DegreeText(Real v, const char* positive, const char* negative) {
  String text(v >= 0.0 ? positive : negative);
  text += RealToString(std::fabs(v), -1, -1, FALSE, '0');
  text += String("\xB0");
  return text;
}

}  // namespace

WorldMapImage::WorldMapImage(const Filename& file) {
  LoadBitmap(file);
  // At 300 by 150 this gives 161 and 150 - 117 = 33, the same pixel as LonToX(14) and LatToY(51).
  markerX = std::trunc(width * 0.5388888888888889);
  markerY = std::trunc(height - std::trunc(height * 0.7833333333333333));
}

Bool WorldMapImage::LoadBitmap(const Filename& file) {
  Release();
  bitmap = BaseBitmap::Alloc();
  if (!bitmap) return FALSE;
  bitmap->Init(file);
  return TRUE;
}

void WorldMapImage::Release() { BaseBitmap::Free(bitmap); }

LONG WorldMapImage::LonToX(Real lon) const { return LONG((lon + 180.0) * (1.0 / 360.0) * width); }

LONG WorldMapImage::LatToY(Real lat) const {
  return LONG(height - std::trunc((lat + 90.0) * (1.0 / 180.0) * height));
}

// Answers for the pixel's left edge, so a trip through pixels can lose almost 1.2 degrees at width
// 300: 14 becomes pixel 161 and returns as 13.2.
Real WorldMapImage::XToLon(LONG x) const { return Real(x) / width * 360.0 - 180.0; }

Real WorldMapImage::YToLat(LONG y) const { return (1.0 - Real(SReal(y)) / height) * 180.0 - 90.0; }

Vector WorldMapImage::MarkerValue() const {
  const Real lat = YToLat(LONG(markerY));
  const Real lon = XToLon(LONG(markerX));
  return Vector((lon + 180.0) * kPi / 180.0, lat * kPi / 180.0, 0.0);
}

Bool WorldMapArea::GetMinSize(LONG& w, LONG& h) {
  w = 300;
  h = 150;
  return TRUE;
}

void WorldMapArea::DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer&) {
  OffScreenOn(x1, y1, x2 - x1, y2 - y1);
  image.width = 300.0;
  image.height = 150.0;
  if (!image.bitmap) return;
  // The source of 600 by 300 is drawn at half size, so local mouse positions are marker pixels
  // without scaling.
  DrawBitmap(image.bitmap, 0, 0, 300, 150, 0, 0, 600, 300, BMP_PLAIN);
  const Real x = image.markerX, y = image.markerY;
  DrawSetPen(Vector(1.0, 0.0, 0.0));
  DrawRectangle(LONG(x - 3.0), LONG(y - 3.0), LONG(x + 3.0), LONG(y + 3.0));
  const Real lat = image.YToLat(LONG(y));
  const Real lon = image.XToLon(LONG(x));
  DrawSetFont(kMapFont);
  DrawSetTextCol(Vector(0.0, 0.0, 0.0), COLOR_TRANS);
  DrawText(DegreeText(lon, "E ", "W "), 5, 120);
  DrawText(DegreeText(lat, "N ", "S "), 5, 135);
}

Bool WorldMapArea::InputEvent(const BaseContainer& msg) {
  if (msg.GetLong(BFM_INPUT_DEVICE) != INPUT_DEVICE_MOUSE || msg.GetLong(BFM_INPUT_CHANNEL) != INPUT_MOUSE_LEFT)
    return FALSE;
  BaseContainer now;
  // Polls until the button is released, so the whole drag runs inside this one event. A button
  // already up sends nothing.
  while (GetInputState(INPUT_DEVICE_MOUSE, INPUT_MOUSE_LEFT, now) && now.GetLong(BFM_INPUT_VALUE) != 0) {
    LONG x = now.GetLong(BFM_INPUT_X), y = now.GetLong(BFM_INPUT_Y);
    Global2Local(&x, &y);
    // The upper bound is the width itself, which keeps 180 degrees east reachable at x = 300.
    image.markerX = Real(std::clamp<LONG>(x, 0, LONG(image.width)));
    image.markerY = Real(std::clamp<LONG>(y, 0, LONG(image.height)));
    Redraw();
    BaseContainer action(BFM_ACTION);
    action.SetLong(BFM_ACTION_ID, GetId());
    action.SetLong(BFM_ACTION_INDRAG, 1);
    SendParentMessage(action);
  }
  return TRUE;
}

Real GetPreferenceFactor() {
  const BaseContainer* prefs = GetWorldContainerInstance();
  return prefs && prefs->GetBool(1005) ? 6.0 : 2.0;
}

WorldMapCGuiDlg::WorldMapCGuiDlg(const BaseContainer& settings, BasePlugin* plugin)
    : iCustomGui(settings, plugin),
      settings_(settings),
      area_(GeGetPluginPath() + Filename("res") + Filename("Scenes") + Filename("worldmap.jpg")) {}

Bool WorldMapCGuiDlg::CreateLayout() {
  GroupBegin(0, 0, 1, 0, String(), 0);
  GroupBorderNoTitle(kMapBorder);
  GroupSpace(0, 0);
  AddUserArea(kArea, kAreaLayout, 300, 150);
  GroupEnd();
  AttachUserArea(area_, kArea, 4);
  return TRUE;
}

Bool WorldMapCGuiDlg::InitValues() {
  // Drags do not write the stored degrees, so this returns the marker to the last value set.
  area_.image.markerX = Real(area_.image.LonToX(longitude_ - 180.0));
  area_.image.markerY = Real(area_.image.LatToY(latitude_));
  return TRUE;
}

Bool WorldMapCGuiDlg::Command(LONG id, const BaseContainer& msg) {
  if (id == kArea) {
    BaseContainer up(msg);
    // The parent gets this GUI's own id in place of the area's; the drag flag stays in the copy.
    up.SetLong(BFM_ACTION_ID, GetGuiId());
    up.RemoveData(BFM_ACTION_VALUE);
    up.SetVector(BFM_ACTION_VALUE, area_.image.MarkerValue());
    SendParentMessage(up);
  }
  return TRUE;
}

Bool WorldMapCGuiDlg::SetData(const TriState<GeData>& tristate) {
  const Vector v = tristate.GetValue().GetVector();
  // Longitude keeps its offset of 180: pi is stored as 180 and lands on x = 150.
  longitude_ = v.x * 180.0 / kPi;
  latitude_ = v.y * 180.0 / kPi;
  InitValues();
  area_.Redraw();
  EventAdd();
  return TRUE;
}

TriState<GeData> WorldMapCGuiDlg::GetData() { return TriState<GeData>(GeData(area_.image.MarkerValue())); }

CDialog* WorldMapCGui::Alloc(const BaseContainer& settings) {
  auto* dlg = new (std::nothrow) WorldMapCGuiDlg(settings, FindPlugin(ID_WORLDMAP_GUI, PLUGINTYPE_CUSTOMGUI));
  return dlg ? dlg->Get() : nullptr;
}

void WorldMapCGui::Free(CDialog* dlg, void* userdata) {
  // The dialog is deleted through userdata, which must therefore be the object Alloc created, not
  // the handle it returned.
  if (dlg && userdata) delete static_cast<WorldMapCGuiDlg*>(userdata);
}

LONG WorldMapCGui::GetResourceDataType(LONG*& table) {
  static LONG types[] = {DA_VECTOR};
  table = types;
  return 1;
}

Bool RegisterWorldMapGui() {
  // Static so that the address given to the host stays valid after the call.
  static CustomGuiLib lib;
  lib = CustomGuiLib{};
  FillBaseCustomGui(lib);
  if (!InstallLibrary(ID_WORLDMAP_GUI, &lib, 1000, sizeof lib)) return FALSE;
  return RegisterCustomGuiPlugin("WorldMap", 0, new WorldMapCGui);
}
