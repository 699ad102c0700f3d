/*
 * Keeps particles in memory, one table per object, and offers them through an installed library
 * record of function pointers. The fake's constructor fills and installs that record, and its
 * destructor withdraws it. The library entries and the fake's own methods work on the same
 * process-wide state, so a caller can set up a table from one side and read it from the other.
 * Because fakes share that state, their lifetimes must not overlap. Table and LoadTable turn one
 * object's table into bytes and back.
 */
#include "hostkit/outside_particles.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "host/node_data.h"

struct OutsideParticle {
  hostkit::OutsideParticleValues values;
  LONG index = 0;
  LONG next = -1;
  bool ended = false;
  Real endTime = 0.0;
  std::vector<std::tuple<LONG, std::string, LONG>> data;
};

namespace hostkit {

namespace {

// A particle's slot in `parts` equals its `index`, and ended particles keep their slot, so indices
// do not shift. The walking order is separate: it starts at `first` and follows each particle's
// `next`.
struct ObjectTable {
  std::deque<OutsideParticle> parts;  // references stay valid as particles are added
  LONG first = -1;
  // -1 makes Count work out the live particles; another value, 0 included, is reported as it
  // stands.
  LONG reportedCount = -1;
};

struct FakeState {
  OutsideParticleFake* owner = nullptr;
  std::map<ULLONG, ObjectTable> tables;  // by object
  OutsideParticleLibrary record{};
};

FakeState& State() {
  static FakeState s;
  return s;
}

ObjectTable* TableOf(BaseObject* op) {
  if (!op || op->GetType() != Ooutsideparticles || !State().owner) return nullptr;
  // operator[] creates an empty table the first time an object is asked about, so a null result
  // means a wrong object or no live fake, not an object without particles.
  return &State().tables[op->GetUniqueId()];
}

OutsideParticle* At(ObjectTable& t, LONG i) { return i >= 0 && i < LONG(t.parts.size()) ? &t.parts[size_t(i)] : nullptr; }

// The first live particle from `i` on along the chain; a looping chain of ended ones ends the walk.
OutsideParticle* LiveFrom(ObjectTable& t, LONG i) {
  // With 3 particles the walk visits at most 4 slots: by the fourth it has either left the table
  // or come back to an ended particle it already passed.
  for (std::size_t steps = 0; steps <= t.parts.size(); ++steps) {
    OutsideParticle* p = At(t, i);
    if (!p || !p->ended) return p;
    i = p->next;
  }
  return nullptr;
}

LONG LiveCount(const ObjectTable& t) {
  LONG n = 0;
  for (const OutsideParticle& p : t.parts) n += p.ended ? 0 : 1;
  return n;
}

// ---- the entries ----

OutsideParticle* First(BaseObject* op) {
  ObjectTable* t = TableOf(op);
  return t ? LiveFrom(*t, t->first) : nullptr;
}

OutsideParticle* Next(BaseObject* op, OutsideParticle* p);

LONG Count(BaseObject* op) {
  ObjectTable* t = TableOf(op);
  if (!t) return 0;
  return t->reportedCount != -1 ? t->reportedCount : LiveCount(*t);
}

OutsideParticle* Add(BaseObject* op) {
  ObjectTable* t = TableOf(op);
  if (!t) return nullptr;
  OutsideParticle& p = t->parts.emplace_back();
  p.index = LONG(t->parts.size()) - 1;
  // A new particle is linked behind the last slot: the third one sets parts[1].next to 2. This
  // overwrites a `next` that SetNext gave that slot.
  if (t->parts.size() == 1) t->first = 0;
  else t->parts[t->parts.size() - 2].next = p.index;
  return &p;
}

void End(OutsideParticle* p, Real time) {
  if (!p) return;
  // The particle stays in its slot with its `next` intact, so a walk standing on it can still go
  // on.
  p->ended = true;
  p->endTime = time;
}

template <class T, T OutsideParticleValues::*field>
T Get(OutsideParticle* p) {
  return p ? p->values.*field : T();
}

template <class T, T OutsideParticleValues::*field>
void SetRef(OutsideParticle* p, const T& v) {
  if (p) p->values.*field = v;
}

template <class T, T OutsideParticleValues::*field>
void SetVal(OutsideParticle* p, T v) {
  if (p) p->values.*field = v;
}

void SetAge(OutsideParticle* p, Real seconds) {
  // The age is kept as a time: with startTime 2.0, an age of 0.5 stores time 2.5. A later change
  // of startTime does not move it.
  if (p) p->values.time = p->values.startTime + seconds;
}

void SetData(OutsideParticle* p, LONG id, const char* text, LONG value) {
  if (p) p->data.emplace_back(id, text ? text : "", value);
}

Bool GetData(OutsideParticle* p, LONG id, LONG* value) {
  if (!p) return FALSE;
  // SetData appends and does not replace, so searching from the back finds the latest entry: after
  // values 1 and 2 under one id, this gives 2. A null `value` just asks whether the id is present.
  for (auto it = p->data.rbegin(); it != p->data.rend(); ++it)
    if (std::get<0>(*it) == id) {
      if (value) *value = std::get<2>(*it);
      return TRUE;
    }
  return FALSE;
}

void ClearData(OutsideParticle* p, LONG id) {
  if (!p) return;
  std::erase_if(p->data, [id](const auto& entry) { return std::get<0>(entry) == id; });
}

using V = OutsideParticleValues;

void FillRecord(OutsideParticleLibrary& r) {
  r.First = First;
  r.Next = Next;
  r.Count = Count;
  r.GetVelocity = Get<Vector, &V::velocity>;
  r.GetPosition = Get<Vector, &V::position>;
  r.GetTime = Get<Real, &V::time>;
  r.GetStartTime = Get<Real, &V::startTime>;
  r.GetColor = Get<Vector, &V::color>;
  r.GetMass = Get<Real, &V::mass>;
  r.GetRadius = Get<Real, &V::radius>;
  r.GetBirth = Get<Real, &V::birth>;
  r.GetDensity = Get<Real, &V::density>;
  r.Add = Add;
  r.End = End;
  r.SetPosition = SetRef<Vector, &V::position>;
  r.SetVelocity = SetRef<Vector, &V::velocity>;
  r.SetAge = SetAge;
  r.SetColor = SetRef<Vector, &V::color>;
  r.SetRadius = SetVal<Real, &V::radius>;
  r.SetMass = SetVal<Real, &V::mass>;
  r.SetSpeed = SetVal<Real, &V::speed>;
  r.SetData = SetData;
  r.GetData = GetData;
  r.ClearData = ClearData;
  r.GetLife = Get<Real, &V::life>;
  r.SetLife = SetVal<Real, &V::life>;
}

// Byte form of a table: little-endian, fixed widths.
void PutLong(std::string& s, LONG v) {
  // Shifting an unsigned copy makes the bytes independent of the machine's order: 258 becomes 02
  // 01 00 00, and -1 becomes four ff bytes.
  for (int b = 0; b < 4; ++b) s.push_back(char((std::uint32_t(v) >> (8 * b)) & 0xff));
}
void PutReal(std::string& s, Real v) {
  std::uint64_t u;
  std::memcpy(&u, &v, 8);
  for (int b = 0; b < 8; ++b) s.push_back(char((u >> (8 * b)) & 0xff));
}

struct Reader {
  const std::string& s;
  std::size_t at = 0;
  bool Long(LONG& v) {
    if (s.size() - at < 4) return false;
    std::uint32_t u = 0;
    for (int b = 0; b < 4; ++b) u |= std::uint32_t(std::uint8_t(s[at + size_t(b)])) << (8 * b);
    at += 4;
    v = LONG(u);
    return true;
  }
  bool RealValue(Real& v) {
    if (s.size() - at < 8) return false;
    std::uint64_t u = 0;
    for (int b = 0; b < 8; ++b) u |= std::uint64_t(std::uint8_t(s[at + size_t(b)])) << (8 * b);
    at += 8;
    std::memcpy(&v, &u, 8);
    return true;
  }
  bool Vec(Vector& v) { return RealValue(v.x) && RealValue(v.y) && RealValue(v.z); }
};

}  // namespace

struct OutsideParticleFakeAccess {
  static void Stepped(BaseObject* op) {
    if (State().owner && State().owner->onNext_) State().owner->onNext_(op);
  }
};

namespace {

OutsideParticle* Next(BaseObject* op, OutsideParticle* p) {
  // The hook runs before the lookup, so a change it makes to the chain already counts for this
  // step.
  OutsideParticleFakeAccess::Stepped(op);
  ObjectTable* t = TableOf(op);
  if (!t || !p) return nullptr;
  // Only a particle of this table leads on.
  OutsideParticle* own = At(*t, p->index);
  // The index alone is not enough: another object's particle 2 would match slot 2 here, but its
  // address differs.
  if (own != p) return nullptr;
  return LiveFrom(*t, p->next);
}

}  // namespace

OutsideParticleFake::OutsideParticleFake() {
  static std::once_flag type;
  std::call_once(type, [] {
    hostimpl::NodeType t;
    t.id = Ooutsideparticles;
    t.kind = hostimpl::NodeKind::Object;
    t.name = "Outside Particles";
    hostimpl::RegisterNodeType(t);
  });
  FakeState& s = State();
  s.owner = this;
  s.tables.clear();
  s.record = OutsideParticleLibrary{};
  FillRecord(s.record);
  InstallLibrary(LIBRARY_OUTSIDE_PARTICLES, &s.record, OUTSIDE_PARTICLES_VERSION, LONG(sizeof(OutsideParticleLibrary)));
}

OutsideParticleFake::~OutsideParticleFake() {
  hostimpl::UninstallLibrary(LIBRARY_OUTSIDE_PARTICLES);
  State().owner = nullptr;
  State().tables.clear();
}

BaseObject* OutsideParticleFake::AllocObject() { return BaseObject::Alloc(Ooutsideparticles); }

LONG OutsideParticleFake::Add(BaseObject* op, const OutsideParticleValues& values) {
  OutsideParticle* p = hostkit::Add(op);
  if (!p) return -1;
  p->values = values;
  return p->index;
}

LONG OutsideParticleFake::Size(BaseObject* op) const {
  ObjectTable* t = TableOf(op);
  return t ? LONG(t->parts.size()) : 0;
}

OutsideParticleValues& OutsideParticleFake::Values(BaseObject* op, LONG index) {
  // Needs an object that has a table. An index outside it makes at() throw, -1 too, as it turns
  // into a huge size_t.
  return TableOf(op)->parts.at(size_t(index)).values;
}

bool OutsideParticleFake::Ended(BaseObject* op, LONG index) const { return TableOf(op)->parts.at(size_t(index)).ended; }

Real OutsideParticleFake::EndTime(BaseObject* op, LONG index) const {
  return TableOf(op)->parts.at(size_t(index)).endTime;
}

const std::vector<std::tuple<LONG, std::string, LONG>>& OutsideParticleFake::Data(BaseObject* op, LONG index) const {
  return TableOf(op)->parts.at(size_t(index)).data;
}

void OutsideParticleFake::Republish(LONG version, LONG size) {
  hostimpl::UninstallLibrary(LIBRARY_OUTSIDE_PARTICLES);
  InstallLibrary(LIBRARY_OUTSIDE_PARTICLES, &State().record, version, size);
}

void OutsideParticleFake::SetNext(BaseObject* op, LONG index, LONG next) {
  // `next` is stored unchecked: a number outside the table, such as -1, ends the chain, and a loop
  // is allowed.
  if (ObjectTable* t = TableOf(op))
    if (OutsideParticle* p = At(*t, index)) p->next = next;
}

void OutsideParticleFake::SetReportedCount(BaseObject* op, LONG count) {
  if (ObjectTable* t = TableOf(op)) t->reportedCount = count;
}

OutsideParticleLibrary& OutsideParticleFake::Record() { return State().record; }

std::string OutsideParticleFake::Table(BaseObject* op) const {
  std::string s;
  const C4DLibrary& header = State().record;
  PutLong(s, header.version);
  PutLong(s, header.size);
  ObjectTable* t = TableOf(op);
  PutLong(s, t ? t->reportedCount : -1);
  PutLong(s, t ? t->first : -1);
  PutLong(s, t ? LONG(t->parts.size()) : 0);
  if (!t) return s;
  for (const OutsideParticle& p : t->parts) {
    const OutsideParticleValues& v = p.values;
    // Field order and widths must match LoadTable. A particle takes 72 bytes of vectors, 48 of
    // reals, 4 for `next` and 1 for the flag, 125 in all; with the 20-byte header, two particles
    // make 270. The values speed and life, the end time and the attached data are not part of this
    // form.
    for (const Vector& x : {v.position, v.velocity, v.color}) {
      PutReal(s, x.x);
      PutReal(s, x.y);
      PutReal(s, x.z);
    }
    for (Real x : {v.time, v.startTime, v.mass, v.radius, v.birth, v.density}) PutReal(s, x);
    PutLong(s, p.next);
    s.push_back(p.ended ? 1 : 0);
  }
  return s;
}

void OutsideParticleFake::LoadTable(BaseObject* op, const std::string& bytes) {
  ObjectTable* t = TableOf(op);
  if (!t) return;
  *t = ObjectTable{};
  Reader r{bytes};
  // Header values that short input does not reach keep these defaults, and Republish then uses
  // them.
  LONG version = OUTSIDE_PARTICLES_VERSION, size = LONG(sizeof(OutsideParticleLibrary)), count = 0;
  if (r.Long(version) && r.Long(size) && r.Long(t->reportedCount) && r.Long(t->first) && r.Long(count)) {
    for (LONG i = 0; i < count; ++i) {
      OutsideParticle p;
      OutsideParticleValues& v = p.values;
      LONG next = -1;
      // The last test makes sure the flag byte is there. Particles read whole before the bytes ran
      // out are kept, and a partial one is dropped.
      if (!(r.Vec(v.position) && r.Vec(v.velocity) && r.Vec(v.color) && r.RealValue(v.time) &&
            r.RealValue(v.startTime) && r.RealValue(v.mass) && r.RealValue(v.radius) && r.RealValue(v.birth) &&
            r.RealValue(v.density) && r.Long(next) && r.at < bytes.size()))
        break;
      p.next = next;
      p.ended = bytes[r.at++] != 0;
      p.index = LONG(t->parts.size());
      t->parts.push_back(std::move(p));
    }
  }
  Republish(version, size);
}

}  // namespace hostkit
