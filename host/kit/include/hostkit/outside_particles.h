// A fake of the outside particle library (1029633) for tests: installed while an instance lives
// (one at a time), it serves the particles a test gives to objects of type 1027133.
//
//   hostkit::OutsideParticleFake fake;
//   BaseObject* op = hostkit::OutsideParticleFake::AllocObject();
//   doc->InsertObject(op, nullptr, nullptr);
//   fake.Add(op, {.position = Vector(1, 2, 3)});
//
// Each object's particles form a chain (by default in the order added); ended particles stay in
// the table but leave the walk. The knobs make it hostile: another version or record size, a
// chain that loops or runs past the table, a count that lies or changes during a walk, missing
// entries, or a whole table given as bytes (`Table`, `LoadTable`) for mutation tests.
#pragma once

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "host/outside_particles.h"

namespace hostkit {

struct OutsideParticleValues {
  Vector position{}, velocity{}, color{};
  Real time = 0.0, startTime = 0.0, mass = 1.0, radius = 1.0, birth = 0.0, density = 0.0;
  Real speed = 0.0;  // written by the library's SetSpeed only
  Real life = 0.0;   // its whole life, seconds
};

class OutsideParticleFake {
 public:
  OutsideParticleFake();
  ~OutsideParticleFake();
  OutsideParticleFake(const OutsideParticleFake&) = delete;
  OutsideParticleFake& operator=(const OutsideParticleFake&) = delete;

  // A new object of the library's type; the caller inserts or frees it.
  static BaseObject* AllocObject();

  // Appends a live particle to the object's chain; its index in the object's table.
  LONG Add(BaseObject* op, const OutsideParticleValues& values);
  // Particles in the object's table, ended ones included.
  LONG Size(BaseObject* op) const;
  OutsideParticleValues& Values(BaseObject* op, LONG index);
  bool Ended(BaseObject* op, LONG index) const;
  // The time the particle was ended with (0 when it was not).
  Real EndTime(BaseObject* op, LONG index) const;
  // What SetData wrote on the particle, in order: (id, text, value).
  const std::vector<std::tuple<LONG, std::string, LONG>>& Data(BaseObject* op, LONG index) const;

  // Hostile knobs.
  // Publishes the record again with this version and size (bytes of the record).
  void Republish(LONG version, LONG size);
  // The particle after `index` in the walk: another index, or -1 to end there.
  void SetNext(BaseObject* op, LONG index, LONG next);
  // Count answers `count` for the object, negative ones too (-1: the true live count again).
  void SetReportedCount(BaseObject* op, LONG count);
  // Called on every step of a walk (Next), before it answers.
  void OnNext(std::function<void(BaseObject*)> f) { onNext_ = std::move(f); }
  // The record, to take entries out (set them to nullptr).
  OutsideParticleLibrary& Record();

  // The object's table and the record's version and size as bytes, and back: a table that ends
  // early keeps what was whole; any bytes give some table.
  std::string Table(BaseObject* op) const;
  void LoadTable(BaseObject* op, const std::string& bytes);

 private:
  std::function<void(BaseObject*)> onNext_;
  friend struct OutsideParticleFakeAccess;
};

}  // namespace hostkit
