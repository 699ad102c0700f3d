// Typed host values (`GeData`) and the custom data types they may carry.
//
// A value holds one of: nothing, an integer, a real, a vector, a matrix, a time, a string, a file
// name, a container, a link or a custom data value identified by its type id. Check boxes are
// integers (0/1); their description type is DTYPE_BOOL.
//
//   GeData d(Real(0.5));
//   d.GetLong();   // 0: a real read as an integer truncates toward zero
//   GeData list(CUSTOMDATATYPE_INEXCLUDE_LIST, DEFAULTVALUE);  // a fresh, empty list
#pragma once

#include <memory>
#include <variant>

#include "host/base_time.h"
#include "host/string_types.h"
#include "host/types.h"
#include "host/vector_math.h"

class AliasTrans;
class BaseContainer;
class BaseDocument;
class BaseLink;
class BaseList2D;
class HyperFile;

// Value type codes.
enum : LONG {
  DA_NIL = 0,
  DA_LONG = 15,
  DA_REAL = 19,
  DA_TIME = 22,
  DA_VECTOR = 23,
  DA_MATRIX = 25,
  DA_STRING = 130,
  DA_FILENAME = 131,
  DA_ALIASLINK = 133,
  DA_CONTAINER = 134,
};

// Description type of a check box; its values are stored as integers.
constexpr LONG DTYPE_BOOL = 400006001;

// Base of every custom data value (in/exclude lists, curves, gradients ...). Values are owned by
// the `GeData` that holds them and copied through `Clone`.
class CustomDataType {
 public:
  virtual ~CustomDataType() = default;
  // The registered type id of this value.
  virtual LONG GetCustomType() const = 0;
  // A new copy (plain `new`); nullptr when it cannot be made.
  virtual CustomDataType* Clone() const = 0;
  // TRUE when `other` (of the same type) holds the same value.
  virtual Bool IsEqual(const CustomDataType& other) const = 0;
  // Stream hooks; a type that cannot be stored answers FALSE.
  virtual Bool Write(HyperFile* hf) const { return FALSE; }
  virtual Bool Read(HyperFile* hf, LONG level) { return FALSE; }
  // Types that hold links retarget them to the copies a clone made.
  virtual void TranslateLinks(AliasTrans* trans) {}
};

struct DefaultValueType {};
inline constexpr DefaultValueType DEFAULTVALUE{};

class GeData {
 public:
  GeData();
  GeData(LONG v);
  GeData(Bool v);
  GeData(Real v);
  GeData(const Vector& v);
  GeData(const Matrix& v);
  GeData(const BaseTime& v);
  GeData(const String& v);
  GeData(const char* v);
  GeData(const Filename& v);
  GeData(const BaseContainer& v);
  GeData(const BaseLink& v);
  // A link to `node` (an empty link for nullptr).
  GeData(BaseList2D* node);
  // A copy of `data`, stored under `type`.
  GeData(LONG type, const CustomDataType& data);
  // The registered default of a custom type; nothing when the type is unknown.
  GeData(LONG type, DefaultValueType);

  GeData(const GeData& o);
  GeData(GeData&& o) noexcept;
  GeData& operator=(const GeData& o);
  GeData& operator=(GeData&& o) noexcept;
  ~GeData();

  // DA_* code, or the custom type id.
  LONG GetType() const;
  void Free();

  // Numbers convert: an integer reads as a real, a real as an integer truncated toward zero
  // (clamped to the integer range, NaN gives 0). Other kinds read as zero/empty.
  LONG GetLong() const;
  Real GetReal() const;
  Bool GetBool() const { return GetLong() != 0 || GetReal() != 0.0; }
  Vector GetVector() const;
  Matrix GetMatrix() const;
  BaseTime GetTime() const;
  // A file name also reads as its text, and a text as a file name.
  String GetString() const;
  Filename GetFilename() const;
  // The stored container, or nullptr.
  BaseContainer* GetContainer();
  const BaseContainer* GetContainer() const;
  // The stored link, or nullptr.
  BaseLink* GetBaseLink() const;
  // The link's node, resolved as `BaseLink::GetLink` does.
  BaseList2D* GetLink(const BaseDocument* doc, LONG instanceof = 0) const;
  // The stored custom value when it is of `type`, else nullptr.
  CustomDataType* GetCustomDataType(LONG type) const;

  void SetLong(LONG v);
  void SetReal(Real v);
  void SetVector(const Vector& v);
  void SetMatrix(const Matrix& v);
  void SetTime(const BaseTime& v);
  void SetString(const String& v);
  void SetFilename(const Filename& v);
  void SetContainer(const BaseContainer& v);
  void SetBaseLink(const BaseLink& v);
  void SetCustomDataType(LONG type, const CustomDataType& data);

  // Same kind and value; custom values compare through `IsEqual`.
  friend bool operator==(const GeData& a, const GeData& b);
  friend bool operator!=(const GeData& a, const GeData& b) { return !(a == b); }

 private:
  struct Custom {
    LONG type = 0;
    std::unique_ptr<CustomDataType> data;
  };
  using Storage = std::variant<std::monostate, LONG, Real, Vector, Matrix, BaseTime, String, Filename,
                               std::unique_ptr<BaseContainer>, std::unique_ptr<BaseLink>, Custom>;
  // Every member that may destroy a value is defined out of line, where the held classes are
  // complete.
  Storage v_;
};

namespace hostimpl {

// Makes a default value of a custom type (plain `new`); nullptr on failure.
using CustomDataAlloc = CustomDataType* (*)();

// Registers a custom data type; FALSE when the id is taken or the allocator missing.
Bool RegisterCustomDataType(LONG type, CustomDataAlloc alloc);
// A fresh default value of a registered type, or nullptr.
std::unique_ptr<CustomDataType> AllocCustomData(LONG type);
Bool IsCustomDataTypeRegistered(LONG type);

}  // namespace hostimpl
