// @brief The world-map location picker: a custom GUI for vector parameters holding a longitude and a
// latitude, shown as a red marker dragged over a world map picture.
#pragma once

#include "host/base_bitmap.h"
#include "host/base_container.h"
#include "host/custom_gui.h"
#include "host/ge_user_area.h"
#include "host/string_types.h"
#include "host/types.h"
#include "host/vector_math.h"

constexpr LONG ID_WORLDMAP_GUI = 1021682;

// The map picture and the marker, in pixels from the picture's top left at half size.
struct WorldMapImage {
  // Loads the picture and puts the marker at 14 degrees east, 51 north.
  explicit WorldMapImage(const Filename& file);
  ~WorldMapImage() { Release(); }
  WorldMapImage(const WorldMapImage&) = delete;
  WorldMapImage& operator=(const WorldMapImage&) = delete;

  // FALSE when no bitmap can be made; a picture that does not load leaves it empty.
  Bool LoadBitmap(const Filename& file);
  void Release();

  LONG LonToX(Real lon) const;
  LONG LatToY(Real lat) const;
  Real XToLon(LONG x) const;
  Real YToLat(LONG y) const;
  // (longitude + 180, latitude, 0) in radians, from the marker's whole pixel.
  Vector MarkerValue() const;

  Real markerX = 0.0, markerY = 0.0;
  Real width = 300.0, height = 150.0;
  BaseBitmap* bitmap = nullptr;
};

class WorldMapArea : public GeUserArea {
 public:
  explicit WorldMapArea(const Filename& file) : image(file) {}

  Bool Init() override { return TRUE; }
  Bool GetMinSize(LONG& w, LONG& h) override;
  void DrawMsg(LONG x1, LONG y1, LONG x2, LONG y2, const BaseContainer& msg) override;
  // Drags the marker while the left button is held, reporting each step to the dialog.
  Bool InputEvent(const BaseContainer& msg) override;

  WorldMapImage image;
};

class WorldMapCGuiDlg : public iCustomGui {
 public:
  WorldMapCGuiDlg(const BaseContainer& settings, BasePlugin* plugin);

  Bool CreateLayout() override;
  // Puts the marker at the stored location.
  Bool InitValues() override;
  // Reports the marker's location to the parameter.
  Bool Command(LONG id, const BaseContainer& msg) override;
  Bool SetData(const TriState<GeData>& tristate) override;
  TriState<GeData> GetData() override;

  WorldMapArea& Area() { return area_; }

 private:
  BaseContainer settings_;
  WorldMapArea area_;
  Real longitude_ = 194.0;  // degrees east plus 180
  Real latitude_ = 51.0;
};

class WorldMapCGui : public CustomGuiData {
 public:
  LONG GetId() override { return ID_WORLDMAP_GUI; }
  CDialog* Alloc(const BaseContainer& settings) override;
  void Free(CDialog* dlg, void* userdata) override;
  const CHAR* GetResourceSym() override { return "WORLDMAP"; }
  LONG GetResourceDataType(LONG*& table) override;
};

// Installs the GUI's library and registers it; FALSE (and nothing registered) when either fails.
// Nothing in the plug-in calls it.
Bool RegisterWorldMapGui();

// 6.0 when the host's world preference 1005 is set, else 2.0.
Real GetPreferenceFactor();
