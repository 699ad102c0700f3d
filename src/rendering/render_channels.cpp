#include "rendering/render_channels.h"

#include <limits>
#include <new>
#include <utility>

namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING {

namespace {

Vec3D<double> SizeOf(const VecInt3D& res, float cellSize) {
  const double h = cellSize;
  return Vec3D<double>{res.x * h, res.y * h, res.z * h};
}

// Render channels are built by classes of their own that reach the protected grids; copies are
// plain channels of the base class.
template <class Base>
class ScalarMaker : public Base {
 public:
  ScalarMaker(const VecInt3D& res, const Vec3D<double>& origin, float cellSize, std::int32_t kind, double minimum,
              double maximum, double initial)
      : Base(nullptr, nullptr) {
    this->SetValueRange(minimum, maximum);
    this->SetInitialValue(initial);
    this->kind_ = kind;
    this->grid_ = RenderGrid::Create(res, SizeOf(res, cellSize), cellSize, kind, origin);
    if (!this->grid_) return;
    this->grid_->minValue = minimum;
    this->grid_->maxValue = maximum;
  }
  bool Ok() const { return this->grid_ != nullptr; }
};

class VectorMaker : public RenderVectorChannel {
 public:
  VectorMaker(const VecInt3D& res, const Vec3D<double>& origin, float cellSize, std::int32_t kind)
      : RenderVectorChannel(nullptr, nullptr) {
    SetValueRange(Vec3D<double>{}, Vec3D<double>{});
    kind_ = kind;
    for (auto*& g : grids_) g = RenderGrid::Create(res, SizeOf(res, cellSize), cellSize, kind, origin);
  }
  bool Ok() const { return grids_[0] && grids_[1] && grids_[2]; }
};

template <class T>
T* Checked(T* c) {
  if (c && c->Ok()) return c;
  delete c;
  return nullptr;
}

template <class T>
T* CloneOf(const T* c) {
  return c ? dynamic_cast<T*>(c->Clone()) : nullptr;
}

}  // namespace

RenderScalarChannel* CreateRenderScalarChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize,
                                               std::int32_t kind) {
  return Checked(new (std::nothrow) ScalarMaker<RenderScalarChannel>(res, origin, cellSize, kind, 0.0, 1.0, 0.0));
}

RenderVectorChannel* CreateRenderVectorChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize,
                                               std::int32_t kind) {
  return Checked(new (std::nothrow) VectorMaker(res, origin, cellSize, kind));
}

RenderLevelsetChannel* CreateRenderLevelsetChannel(const VecInt3D& res, const Vec3D<double>& origin, float cellSize) {
  constexpr double big = std::numeric_limits<double>::max();
  return Checked(new (std::nothrow) ScalarMaker<RenderLevelsetChannel>(res, origin, cellSize, 13, -big, big, big));
}

double GridMean(const RenderGrid& grid) {
  if (!grid.cells || grid.count <= 0) return 0.0;
  double sum = 0.0;
  for (std::int64_t i = 0; i < grid.count; ++i) sum += grid.cells[i];
  return sum / static_cast<double>(grid.count);
}

ScatteringMapSet::ScatteringMapSet(const ScatteringMapSet& other)
    : map(CloneOf(other.map)),
      firstCopy(CloneOf(other.firstCopy)),
      secondCopy(CloneOf(other.secondCopy)),
      vectorGrid(other.vectorGrid ? VectorCellGrid::Clone(*other.vectorGrid) : nullptr) {}

ScatteringMapSet& ScatteringMapSet::operator=(const ScatteringMapSet& other) {
  if (this == &other) return *this;
  ScatteringMapSet copy(other);
  Release();
  std::swap(map, copy.map);
  std::swap(firstCopy, copy.firstCopy);
  std::swap(secondCopy, copy.secondCopy);
  std::swap(vectorGrid, copy.vectorGrid);
  return *this;
}

void ScatteringMapSet::Release() {
  // Channels are engine objects (their own allocator); the grid is a plain host block.
  for (RenderScalarChannel** c : {&map, &firstCopy, &secondCopy}) {
    delete *c;
    *c = nullptr;
  }
  gDelete(vectorGrid);
}

}  // namespace QUARN_GLOBAL::QUARN_TOLUM::KELM_RENDERING
