// @brief Adds parameters, groups and separators to a live description and, once files are open,
// writes the same elements as description resource text (.res layout, .h symbols, .str names).
#pragma once

#include <string>
#include <vector>

#include "host/base_container.h"
#include "host/base_file.h"
#include "host/description.h"
#include "host/string_types.h"
#include "host/types.h"
#include "host/vector_math.h"

// The words of the resource language the writer puts together, and the symbol prefixes
// (replaced by DescriptionResourceWriter::Open).
struct DescriptionKeywords {
  std::string groupPrefix = "ID_GROUP_";
  std::string subGroupPrefix = "ID_SUBGROUP_";
  std::string elementPrefix = "ID_";
};

class DescriptionResourceWriter {
 public:
  // Ids count on from the given first ids; groups, subgroups and inner groups have counters of
  // their own, elements take the id each call names.
  DescriptionResourceWriter(Description* description, LONG firstElementId, LONG firstSubGroupId,
                            LONG firstInnerGroupId, LONG firstGroupId);
  ~DescriptionResourceWriter();  // closes the files that are open
  DescriptionResourceWriter(const DescriptionResourceWriter&) = delete;
  DescriptionResourceWriter& operator=(const DescriptionResourceWriter&) = delete;

  // Opens folder/name.str, .h and .res for writing and switches writing on for later calls.
  // Open results are not checked: a file that did not open stays empty.
  void Open(const Filename& folder, const String& name, const String& groupPrefix,
            const String& subGroupPrefix, const String& elementPrefix);
  Bool IsWriting() const { return writing_; }

  void WriteHeader(const String& name);
  void WriteFooter();

  // Each answers FALSE, writing nothing, when the description refuses the element. A parent of
  // -1 is the group opened last at the current level. For the real and vector ranges, a slider
  // bound of -1e308 stands for the minimum, 1e308 for the maximum.
  Bool AddRealSlider(LONG id, const String& name, const String& title, Real min, Real max, Real step,
                     LONG unit, Bool slider, Real sliderMin, Real sliderMax, Bool hide, LONG parent);
  Bool AddReal(LONG id, const String& name, const String& title, Real min, Real max, Real step, LONG unit,
               Bool slider, Real sliderMin, Real sliderMax, Bool hide, LONG parent);
  Bool AddVisibilitySwitch(LONG id, const String& name, const String& title, LONG min, LONG max, LONG step,
                           LONG unit, Bool hide, LONG parent);
  Bool AddCycle(LONG id, const String& name, const String& title, const std::vector<String>& entries,
                Bool hide, LONG parent);
  Bool AddBool(LONG id, const String& name, const String& title, Bool hide, LONG parent);
  Bool AddButton(LONG id, const String& name, const String& title, Bool hide, LONG parent);
  Bool AddObjectLink(LONG id, const String& name, const String& title, Bool hide, LONG parent);
  Bool AddLink(LONG id, const String& name, const String& title, Bool flag, Bool hide, LONG parent);
  Bool AddVector(LONG id, const String& name, const String& title, const Vector& min, const Vector& max,
                 const Vector& step, LONG unit, Bool hide, LONG parent);
  Bool AddStaticText(LONG id, const String& name, const String& title, Bool hide, LONG parent);
  Bool AddSpline(LONG id, const String& name, const String& title, Bool hide, LONG parent);
  Bool AddGradient(LONG id, const String& name, const String& title, Bool hide, LONG parent);
  Bool AddInExclude(LONG id, const String& name, const String& title, const String& typeName, Bool hide,
                    LONG parent);
  Bool AddSeparator(Bool line, Bool hide, LONG parent);

  Bool AddGroup(const String& name, const String& title, Bool open, LONG columns, Bool hide, LONG parent);
  Bool AddSubGroup(const String& name, const String& title, Bool open, LONG columns, Bool hide, LONG parent);
  Bool AddInnerGroup(const String& title, Bool open, LONG columns, Bool hide, LONG parent);
  // Writes the group's closing brace when asked and writing; the level drops in any case.
  void CloseGroup(Bool write);

  // 'fdgr' DEGREE, 'fmet' METER, 'fpct' PERCENT, anything else REAL.
  static const char* UnitKeyword(LONG unit);

  LONG Level() const { return level_; }
  LONG LastElementId() const { return lastElementId_; }

 private:
  enum class FileKind { Str, H, Res };
  LONG ParentFor(LONG parent) const;
  // Steps 2 and 3 of every element: add it under its parent. FALSE when refused.
  Bool Describe(LONG id, LONG dtype, const BaseContainer& bc, LONG parent);
  void Names(BaseContainer& bc, const String& title, Bool hide, LONG gui);
  std::string Symbol(const std::string& prefix, const String& name) const;
  // The .str and .h lines of one symbol.
  void WriteSymbol(const std::string& symbol, const String& title, LONG id);
  // Adds the element to the live description (`ok`) and, with the files open, its symbol and string
  // lines; answers the symbol, empty when nothing more is to be written.
  std::string Element(LONG id, LONG dtype, const BaseContainer& bc, LONG parent, const String& name,
                      const String& title, Bool& ok);
  // Element, then its one-line resource entry: keyword, symbol, body.
  Bool Plain(LONG id, LONG dtype, const BaseContainer& bc, LONG parent, const String& name, const String& title,
             const char* keyword, const char* body);
  // The real elements' range, unit and slider bounds in their settings.
  void RealRange(Real min, Real max, Real step, LONG unit, Bool slider, Real sliderMin, Real sliderMax);
  void Write(FileKind f, const std::string& text);
  void Line(FileKind f, const std::string& text);
  std::string Tabs(LONG n) const { return std::string(size_t(n < 0 ? 0 : n), '\t'); }
  void WriteRange(const char* keyword, const std::string& symbol, const std::string& min, const std::string& max,
                  const std::string& step, const char* unit);
  void WriteCurve(const char* keyword, const std::string& symbol);

  DescriptionKeywords keywords_;
  Filename files_[3];
  BaseFile* file_[3] = {nullptr, nullptr, nullptr};
  Bool writing_ = FALSE;
  LONG lastElementId_ = 0;
  LONG level_ = 0;
  LONG nextGroupId_ = 0;
  LONG nextSubGroupId_ = 0;
  LONG nextInnerGroupId_ = 0;
  Description* description_ = nullptr;  // not owned

  // One per element kind, reused: each call overwrites the keys it sets.
  BaseContainer cycle_, group_, innerGroup_, real_, switch_, bool_, gradient_, button_, spline_, objectLink_,
      vector_, separator_, staticText_, link_, inExclude_;
};
