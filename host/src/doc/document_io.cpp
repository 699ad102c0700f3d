// The host's scene format; the layout is described in host/document_io.h.
#include "host/document_io.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <unordered_map>
#include <vector>

#include "../io/link_ids.h"
#include "../io/read_stop.h"
#include "host/console.h"
#include "host/description.h"
#include "host/memory.h"
#include "host/modeling.h"
#include "host/node_data.h"
#include "host/render.h"
#include "host/value_check.h"
#include "host/variable_tags.h"
#include "node_access.h"

using hostimpl::NodeAccess;
using hostimpl::NodeKind;

namespace {

// ReadAll refuses a stream whose first number differs from this one, so raising it makes every
// existing scene unreadable unless the reader is taught to accept the old number too.
constexpr LONG kFormatVersion = 1;
// Written with each section but not looked at on loading, because OpenSection passes no place for
// the level.
constexpr LONG kSectionLevel = 1;

// Stored as chunk ids, in the order the reader expects them. The node table must come first,
// because the links in the two later sections are record numbers that mean nothing until the table
// is read.
enum : LONG { kSectionNodes = 1, kSectionSettings = 2, kSectionContent = 3 };
// Stored twice per node: in the node table, and as the id of its content chunk, where ReadContent
// compares the two. Renumbering breaks existing scenes.
enum : LONG {
  kKindObject = 1,
  kKindTag = 2,
  kKindSceneHook = 3,
  kKindRenderData = 4,
  kKindVideoPost = 5,
  kKindMaterial = 6,
  kKindShader = 7,
};
// Host data of the node's class, before the plug-in's block (whose id is the type, never 0).
constexpr LONG kHostDataChunk = 0;

String Quoted(const String& s) { return "\"" + s + "\""; }

// How messages name the stream.
String SourceName(const HyperFile* hf) {
  Filename f = hf->GetFilename();
  return f.Content() ? Quoted(f.GetString()) : String("(memory)");
}

// Bit i of the result is node bit i, so a node with bits 0 and 3 set gives 9.
ULLONG NodeBits(const GeListNode* n) {
  ULLONG bits = 0;
  for (LONG i = 0; i < 64; ++i)
    if (n->GetNBit(i)) bits |= ULLONG(1) << i;
  return bits;
}

// Writes all 64 bits, the cleared ones too, so nothing a node had set on creation survives unless
// the mask has it.
void SetNodeBits(GeListNode* n, ULLONG bits) {
  for (LONG i = 0; i < 64; ++i) n->SetNBit(i, (bits >> i) & 1u);
}

// A type that is not registered gets level 0.
LONG DiskLevel(LONG type) {
  const hostimpl::NodeType* t = hostimpl::FindNodeType(type);
  return t ? t->diskLevel : 0;
}

// ---- writing

struct Record {
  LONG kind;
  // Borrowed from the document, which must outlive the records.
  BaseList2D* node;
  LLONG parent;  // number of the parent record, 0 for none
};

// Turns a node's unique id into its record number while writing. A node that CollectNodes did not
// visit gives 0, the number no record has.
class SaveIds final : public hostimpl::LinkIds {
 public:
  std::unordered_map<ULLONG, LLONG> ids;
  LLONG ToStored(ULLONG uid) const override {
    auto it = ids.find(uid);
    return it == ids.end() ? 0 : it->second;
  }
  ULLONG FromStored(LLONG) const override { return 0; }
};

// Every node of the document in file order; objects depth first without recursion, so a deep
// hierarchy cannot exhaust the stack.
std::vector<Record> CollectNodes(BaseDocument* doc, SaveIds* ids) {
  std::vector<Record> out;
  // A record's number is its position plus one: the first record is 1, which leaves 0 free for "no
  // parent". Numbers are handed out at once, so a child added later can already look up its
  // parent.
  auto add = [&](LONG kind, BaseList2D* node, LLONG parent) {
    out.push_back({kind, node, parent});
    LLONG number = LLONG(out.size());
    ids->ids[node->GetUniqueId()] = number;
    return number;
  };
  // An owner's shaders after it, depth first; a shader's parent is its owner.
  auto AddShaders = [&](BaseShader* first, LLONG owner) {
    // An explicit stack of shaders with their parent's number. For an owner with shaders A and B,
    // where A holds C, it starts as B, A; A is taken and C pushed, so the file order is A, C, B.
    std::vector<std::pair<BaseShader*, LLONG>> pending;
    for (BaseShader* sh = first; sh; sh = sh->GetNext()) pending.emplace_back(sh, owner);
    // The stack is popped from the back, so the siblings go in reversed to come out in list order.
    std::reverse(pending.begin(), pending.end());
    while (!pending.empty()) {
      auto [sh, parent] = pending.back();
      pending.pop_back();
      const LLONG number = add(kKindShader, sh, parent);
      std::vector<BaseShader*> below;
      for (BaseShader* c = sh->GetFirstShader(); c; c = c->GetNext()) below.push_back(c);
      for (auto it = below.rbegin(); it != below.rend(); ++it) pending.emplace_back(*it, number);
    }
  };
  // A parent must always be recorded before its children, as the reader rejects a parent number it
  // has not met yet. So the render data precedes its video posts, and below, an object precedes
  // its tags, shaders and children.
  if (RenderData* rd = doc->GetActiveRenderData()) {
    LLONG rdNumber = add(kKindRenderData, rd, 0);
    for (BaseVideoPost* vp = rd->GetFirstVideoPost(); vp; vp = vp->GetNext()) add(kKindVideoPost, vp, rdNumber);
  }
  for (BaseSceneHook* h = doc->GetFirstSceneHook(); h; h = h->GetNext()) add(kKindSceneHook, h, 0);
  for (BaseObject* op = doc->GetFirstObject(); op;) {
    // The walk visits a parent before its children, so its number is already in the map.
    LLONG parent = op->GetUp() ? ids->ToStored(op->GetUp()->GetUniqueId()) : 0;
    LLONG number = add(kKindObject, op, parent);
    for (BaseTag* t = op->GetFirstTag(); t; t = t->GetNext()) add(kKindTag, t, number);
    AddShaders(op->GetFirstShader(), number);
    // Children come before siblings. At a leaf the loop below climbs until some ancestor has a
    // next sibling; when there is none, op becomes null and the walk ends.
    if (op->GetDown()) {
      op = op->GetDown();
      continue;
    }
    while (op && !op->GetNext()) op = op->GetUp();
    if (op) op = op->GetNext();
  }
  // The material is added while the arguments are evaluated, so its record stands before those of
  // its shaders.
  for (BaseMaterial* m = doc->GetFirstMaterial(); m; m = m->GetNext()) AddShaders(m->GetFirstShader(), add(kKindMaterial, m, 0));
  return out;
}

// Writes the point count and the points, then for a polygon object the polygons with four corners
// each, or for a spline its interpolation, closed flag and segments. ReadPointData picks its
// branch by the same class tests, so both must change together.
Bool WritePointData(HyperFile* hf, PointObject* po) {
  if (!hf->WriteChunkStart(kHostDataChunk, 0) || !hf->WriteLong(po->GetPointCount())) return FALSE;
  const Vector* points = po->GetPointR();
  for (LONG i = 0; i < po->GetPointCount(); ++i)
    if (!hf->WriteVector(points[i])) return FALSE;
  if (auto* poly = dynamic_cast<PolygonObject*>(po)) {
    if (!hf->WriteLong(poly->GetPolygonCount())) return FALSE;
    const CPolygon* p = poly->GetPolygonR();
    for (LONG i = 0; i < poly->GetPolygonCount(); ++i)
      if (!hf->WriteLong(p[i].a) || !hf->WriteLong(p[i].b) || !hf->WriteLong(p[i].c) || !hf->WriteLong(p[i].d))
        return FALSE;
  } else if (auto* spline = dynamic_cast<SplineObject*>(po)) {
    if (!hf->WriteLong(spline->GetInterpolationType()) || !hf->WriteBool(spline->IsClosed()) ||
        !hf->WriteLong(LONG(spline->GetSegments().size())))
      return FALSE;
    for (LONG c : spline->GetSegments())
      if (!hf->WriteLong(c)) return FALSE;
  }
  return hf->WriteChunkEnd();
}

// The records of a UVW or normal tag as one block.
Bool WriteTagData(HyperFile* hf, const VariableTag* tag) {
  // The count is stored beside the raw bytes so that ReadTagData can compare them. The product is
  // taken in LLONG, since count times record size may not fit a LONG.
  return hf->WriteChunkStart(kHostDataChunk, 0) && hf->WriteLong(tag->GetDataCount()) &&
         hf->WriteMemory(tag->GetDataAddressR(), LLONG(tag->GetDataCount()) * tag->GetDataSize()) &&
         hf->WriteChunkEnd();
}

// The order is node bits, matrix and deform mode for objects, container, an optional host data
// chunk, then the plug-in's chunk. ReadNodeContent reads in exactly this order.
Bool WriteNodeContent(HyperFile* hf, const Record& r) {
  BaseList2D* node = r.node;
  if (!hf->WriteChunkStart(r.kind, 0) || !hf->WriteLLong(LLONG(NodeBits(node)))) return FALSE;
  // Null for anything but an object. The cast to PointObject below then gives null as well, so no
  // point data is written for other kinds.
  auto* op = r.kind == kKindObject ? static_cast<BaseObject*>(node) : nullptr;
  if (op && (!hf->WriteMatrix(op->GetMl()) || !hf->WriteBool(op->GetDeformMode()))) return FALSE;
  if (!hf->WriteContainer(*node->GetDataInstance())) return FALSE;
  if (auto* po = dynamic_cast<PointObject*>(op); po && !WritePointData(hf, po)) return FALSE;
  if (auto* vt = dynamic_cast<VariableTag*>(node); vt && !WriteTagData(hf, vt)) return FALSE;
  // Written even when the node has no NodeData, because the reader demands a chunk with the node's
  // type as id. The level stored here is the one handed to the plug-in's Read later.
  if (!hf->WriteChunkStart(node->GetType(), DiskLevel(node->GetType()))) return FALSE;
  // A plug-in that cannot write its data fails the whole save, with a line naming the node.
  if (NodeData* data = node->GetNodeData(); data && !data->Write(node, hf)) {
    GePrint("Could not write " + Quoted(node->GetName()) + " to " + SourceName(hf));
    return FALSE;
  }
  return hf->WriteChunkEnd() && hf->WriteChunkEnd();
}

// ---- reading

struct Entry {
  LONG kind;
  // Must match the id of the plug-in's chunk in the node's content.
  LONG type;
  BaseList2D* node;  // nullptr: left out, and so is everything under it
  LONG depth = 0;    // objects: levels of parents above
  // The last child object and tag inserted so far, so that each insertion is constant time.
  BaseObject* lastChild = nullptr;
  BaseTag* lastTag = nullptr;
  BaseShader* lastShader = nullptr;
  // Shaders below this entry belong to an object (and load with the objects).
  bool shaderOfObject = false;
};

// Levels of children a document may hold, as a scene file; the tree is walked recursively.
constexpr LONG kMaxObjectDepth = 1000;

// The counterpart of SaveIds for loading: number 3 gives uids[2]. Numbers outside the table, and
// nodes that were left out, give 0.
class LoadIds final : public hostimpl::LinkIds {
 public:
  std::vector<ULLONG> uids;  // by number - 1
  LLONG ToStored(ULLONG) const override { return 0; }
  ULLONG FromStored(LLONG id) const override {
    return id >= 1 && id <= LLONG(uids.size()) ? uids[size_t(id - 1)] : 0;
  }
};

// Loads in two passes: ReadNodes creates and links up the whole tree, then ReadContent fills each
// node, so a link may point to a node stored later in the file. entries_ and ids_.uids grow by one
// for each record, even a skipped one, so record n is at index n - 1 in both. The state is never
// reset, so a reader serves one Run.
class DocumentReader {
 public:
  // `checked`: stored parameter values pass the check of every value from outside (a file's).
  // `stop`: its break ends the read, with no line (the caller asked for it).
  DocumentReader(HyperFile* hf, LONG flags, bool checked = false, BaseThread* stop = nullptr)
      : hf_(hf), flags_(flags), checked_(checked), stop_(stop), source_(SourceName(hf)) {}

  // The caller owns the returned document. On any failure the half-built one is freed and the
  // result is nullptr.
  BaseDocument* Run() {
    hostimpl::ReadStopScope stopScope(hf_, stop_);
    doc_ = BaseDocument::Alloc();
    if (doc_ && ReadAll()) return doc_;
    // Tested before the error text is made up, since a requested stop also arrives here as a
    // failed read but must not print a line.
    if (stopScope.Stopped()) {
      BaseDocument::Free(doc_);
      return nullptr;
    }
    // A message set by the step that failed is more exact than the stream's error code, so the
    // code is used only when there is none.
    if (!problem_.Content()) problem_ = ErrorText(hf_->GetError());
    GePrint("Could not load document " + source_ + ": " + problem_);
    BaseDocument::Free(doc_);
    return nullptr;
  }

  // Static and public because LoadDocument and LoadDocumentFromMemory need it when the stream does
  // not even open. Codes without a text of their own count as damage.
  static String ErrorText(LONG error) {
    switch (error) {
      case FILEERROR_OPEN: return "cannot open the file";
      case FILEERROR_READ: return "read error";
      case FILEERROR_OUTOFMEMORY: return "out of memory";
      case FILEERROR_WRONG_VALUE:
      case FILEERROR_FILE_END:
      case FILEERROR_CORRUPT:
      default: return "the file is damaged";
    }
  }

 private:
  // Returns false so that a check can record the error and leave in one statement.
  bool Corrupt() {
    hf_->SetError(FILEERROR_CORRUPT);
    return false;
  }

  bool OpenSection(LONG expected) {
    LONG id = 0;
    // When the read itself fails, the stream's own error is kept; only a chunk with the wrong id
    // is marked corrupt.
    if (!hf_->ReadChunkStart(&id, nullptr)) return false;
    return id == expected || Corrupt();
  }

  bool ReadAll() {
    LONG version = 0;
    if (!hf_->ReadLong(&version)) return false;
    if (version != kFormatVersion) {
      problem_ = "unknown format version " + LongToString(version);
      return false;
    }
    if (!OpenSection(kSectionNodes) || !ReadNodes() || !hf_->ReadChunkEnd()) return false;
    // Opened only after ReadNodes, which fills the ids, and before the first container is read, as
    // containers may hold links.
    hostimpl::LinkIdScope scope(hf_, &ids_);
    if (!OpenSection(kSectionSettings) || !ReadSettings() || !hf_->ReadChunkEnd()) return false;
    if (!OpenSection(kSectionContent) || !ReadContent() || !hf_->ReadChunkEnd()) return false;
    // Has to wait until all content is read, as the labels of one node's choices may depend on
    // other nodes.
    CheckChoices();
    // Sections of later versions.
    for (;;) {
      // Only whole chunks may follow the known sections, and they are skipped unread. A plain
      // value at this level means damage, and no further value ends the loop.
      HYPERFILEVALUE kind = HYPERFILEVALUE_NONE;
      if (!hf_->ReadValueHeader(&kind)) return false;
      if (kind == HYPERFILEVALUE_NONE) break;
      if (kind != HYPERFILEVALUE_START) return Corrupt();
      if (!hf_->SkipValue()) return false;
    }
    // The loop may also have ended with an error recorded on the stream, which must still fail the
    // load.
    return hf_->GetError() == FILEERROR_NONE;
  }

  // A node of a registered type, or nullptr with a console line.
  BaseList2D* Make(LONG type, NodeKind kind, const char* what, const String& name) {
    // The registered kind must match the record's kind: a type registered as a tag but stored as
    // an object counts as unknown. A null result is not an error; the load goes on without the
    // node and what lies under it.
    const hostimpl::NodeType* t = hostimpl::FindNodeType(type);
    BaseList2D* node = t && t->kind == kind ? NodeAccess::Alloc(type, kind) : nullptr;
    if (!node)
      GePrint("Document " + source_ + ": skipped " + what + " " + Quoted(name) +
              (t && t->kind == kind ? " of type " + LongToString(type) + ": it could not be created"
                                    : " of unknown type " + LongToString(type)));
    return node;
  }

  bool ReadNodes() {
    LONG count = 0;
    if (!hf_->ReadLong(&count)) return false;
    if (count < 0) return Corrupt();
    RenderData* rd = doc_->GetActiveRenderData();
    bool rdTaken = false;
    BaseObject* lastTop = nullptr;
    BaseVideoPost* lastVideoPost = nullptr;
    std::vector<BaseSceneHook*> hooksTaken;
    const bool objects = (flags_ & SCENEFILTER_OBJECTS) != 0;
    for (LONG i = 0; i < count; ++i) {
      LONG kind = 0, type = 0;
      LLONG parent = 0;
      String name;
      if (hostimpl::ReadStep(hf_)) return false;
      if (!hf_->ReadLong(&kind) || !hf_->ReadLong(&type) || !hf_->ReadLLong(&parent) || !hf_->ReadString(&name))
        return false;
      // A parent must be an earlier record. The third record may name 0, 1 or 2, so a stream
      // cannot describe a cycle or a node under itself.
      if (parent < 0 || parent > LLONG(entries_.size())) return Corrupt();
      // Points into entries_, so it holds only until the push_back at the end of this round.
      Entry* up = parent ? &entries_[size_t(parent - 1)] : nullptr;
      LONG depth = 0;
      // Children of a left-out node are left out too, but they still get an entry to keep the
      // numbering.
      const bool upGone = up && !up->node;
      BaseList2D* node = nullptr;
      bool shaderOfObject = kind == kKindObject;
      switch (kind) {
        case kKindRenderData:
          if (up) return Corrupt();
          // Nothing is created here: the first record takes over the new document's own render
          // data. A further record gets no node, and its video posts are dropped with it.
          if (!rdTaken) node = rd;
          rdTaken = true;
          break;
        case kKindVideoPost:
          if (!up || up->kind != kKindRenderData) return Corrupt();
          if (upGone) break;
          if ((node = Make(type, NodeKind::VideoPost, "video post", name))) {
            auto* vp = static_cast<BaseVideoPost*>(node);
            // One lastVideoPost for the whole read is enough, because at most one render data
            // record has a node.
            static_cast<RenderData*>(up->node)->InsertVideoPost(vp, lastVideoPost);
            lastVideoPost = vp;
          }
          break;
        case kKindSceneHook: {
          if (up) return Corrupt();
          // Hooks are not created from the stream either. The record is matched by type to a hook
          // the new document already has.
          BaseSceneHook* hook = doc_->FindSceneHook(type);
          if (!hook) {
            GePrint("Document " + source_ + ": skipped scene hook " + Quoted(name) + " of unknown type " +
                    LongToString(type));
            break;
          }
          // A second record of the same hook gets no node, so it cannot overwrite the content of
          // the first.
          bool taken = false;
          for (BaseSceneHook* h : hooksTaken) taken = taken || h == hook;
          if (taken) break;
          hooksTaken.push_back(hook);
          node = hook;
          break;
        }
        case kKindObject:
          if (up && up->kind != kKindObject) return Corrupt();
          depth = up ? up->depth + 1 : 0;
          // Top objects have depth 0, so depth 1000 still loads and 1001 fails. The test comes
          // before the filter, so it holds even when objects are not wanted.
          if (depth > kMaxObjectDepth) {
            problem_ = "objects nest deeper than " + LongToString(kMaxObjectDepth) + " levels";
            return false;
          }
          if (!objects || upGone) break;
          if ((node = Make(type, NodeKind::Object, "object", name))) {
            auto* op = static_cast<BaseObject*>(node);
            if (up) {
              // The first child goes directly under the parent and each later one after its
              // predecessor, which keeps the file's order.
              if (up->lastChild)
                op->InsertAfter(up->lastChild);
              else
                op->InsertUnder(up->node);
              up->lastChild = op;
            } else {
              doc_->InsertObject(op, nullptr, lastTop);
              lastTop = op;
            }
          }
          break;
        case kKindTag:
          if (!up || up->kind != kKindObject) return Corrupt();
          if (!objects || upGone) break;
          if ((node = Make(type, NodeKind::Tag, "tag", name))) {
            auto* tag = static_cast<BaseTag*>(node);
            static_cast<BaseObject*>(up->node)->InsertTag(tag, up->lastTag);
            up->lastTag = tag;
          }
          break;
        case kKindMaterial:
          if (up) return Corrupt();
          if (!(flags_ & SCENEFILTER_MATERIALS)) break;
          if ((node = Make(type, NodeKind::Material, "material", name)))
            doc_->InsertMaterial(static_cast<BaseMaterial*>(node));
          break;
        case kKindShader: {
          if (!up || (up->kind != kKindMaterial && up->kind != kKindShader && up->kind != kKindObject))
            return Corrupt();
          // Counted on from the owner: a shader on an object at depth 10 has depth 11, one on a
          // material has depth 1.
          depth = up->depth + 1;
          if (depth > kMaxObjectDepth) {
            problem_ = "shaders nest deeper than " + LongToString(kMaxObjectDepth) + " levels";
            return false;
          }
          // Shaders load with their owner: materials' with the materials, objects' with the objects.
          const bool ownerLoads = up->shaderOfObject ? objects : (flags_ & SCENEFILTER_MATERIALS) != 0;
          if (!ownerLoads || upGone) break;
          if ((node = Make(type, NodeKind::Shader, "shader", name))) {
            auto* sh = static_cast<BaseShader*>(node);
            if (up->kind == kKindMaterial)
              static_cast<BaseMaterial*>(up->node)->InsertShader(sh, up->lastShader);
            else if (up->kind == kKindObject)
              static_cast<BaseObject*>(up->node)->InsertShader(sh, up->lastShader);
            else
              static_cast<BaseShader*>(up->node)->InsertShader(sh, up->lastShader);
            up->lastShader = sh;
          }
          // Passed down from the owner, so a shader nested in other shaders still knows which load
          // flag governs it.
          shaderOfObject = up->shaderOfObject;
          break;
        }
        default:
          return Corrupt();
      }
      if (node) node->SetName(name);
      // Done for skipped nodes as well. Leaving one out would shift every later number, and with
      // it all parents and links.
      entries_.push_back({kind, type, node, depth});
      entries_.back().shaderOfObject = shaderOfObject;
      // The 0 of a node left out makes links to it resolve to nothing instead of to a wrong node.
      ids_.uids.push_back(node ? node->GetUniqueId() : 0);
    }
    return true;
  }

  // Reads and checks all values before the document is touched. Bad times or a bad frame rate set
  // a message of their own instead of a stream error.
  bool ReadSettings() {
    LONG fps = 0;
    BaseTime time, minTime, maxTime;
    LLONG active = 0;
    BaseContainer bc;
    if (!hf_->ReadLong(&fps) || !hf_->ReadTime(&time) || !hf_->ReadTime(&minTime) || !hf_->ReadTime(&maxTime) ||
        !hf_->ReadLLong(&active) || !hf_->ReadContainer(&bc, TRUE))
      return false;
    // The rules of scene files.
    if (fps <= 0) {
      problem_ = "the frame rate must be above 0, not " + LongToString(fps);
      return false;
    }
    // Equal times pass, so a range of a single moment is allowed.
    if (maxTime < minTime) {
      problem_ = "the maximum time lies before the minimum";
      return false;
    }
    doc_->SetFps(fps);
    doc_->SetTime(time);
    doc_->SetMinTime(minTime);
    doc_->SetMaxTime(maxTime);
    doc_->SetData(std::move(bc));
    // An active number that is out of range, names something other than an object, or names an
    // object left out by the filter is ignored; the document then keeps no active object from the
    // stream.
    if (active >= 1 && active <= LLONG(entries_.size())) {
      const Entry& e = entries_[size_t(active - 1)];
      if (e.kind == kKindObject && e.node) doc_->SetActiveObject(static_cast<BaseObject*>(e.node));
    }
    return true;
  }

  // Points first and checked whole, so nothing is sized from a count the stream does not hold and
  // no polygon names a point that is not there.
  bool ReadPointData(PointObject* po) {
    // The points are held aside until the object has been resized, so a damaged stream fails
    // before the object changes.
    LONG pointCount = 0;
    if (!hf_->ReadLong(&pointCount)) return false;
    if (pointCount < 0) return Corrupt();
    std::vector<Vector> points;
    for (LONG i = 0; i < pointCount; ++i) {
      Vector v;
      if (hostimpl::ReadStep(hf_) || !hf_->ReadVector(&v)) return false;
      points.push_back(v);
    }
    if (auto* poly = dynamic_cast<PolygonObject*>(po)) {
      LONG polyCount = 0;
      if (!hf_->ReadLong(&polyCount)) return false;
      if (polyCount < 0) return Corrupt();
      std::vector<CPolygon> polys;
      for (LONG i = 0; i < polyCount; ++i) {
        CPolygon p;
        if (hostimpl::ReadStep(hf_)) return false;
        if (!hf_->ReadLong(&p.a) || !hf_->ReadLong(&p.b) || !hf_->ReadLong(&p.c) || !hf_->ReadLong(&p.d)) return false;
        // With 8 points the corners may be 0 to 7; with no points any polygon is corrupt.
        for (LONG corner : {p.a, p.b, p.c, p.d})
          if (corner < 0 || corner >= pointCount) return Corrupt();
        polys.push_back(p);
      }
      // The object must have its new size before the write pointers are fetched, here for the
      // polygons and at the end for the points.
      if (!poly->ResizeObject(pointCount, polyCount)) {
        hf_->SetError(FILEERROR_OUTOFMEMORY);
        return false;
      }
      std::copy(polys.begin(), polys.end(), poly->GetPolygonW());
    } else if (auto* spline = dynamic_cast<SplineObject*>(po)) {
      LONG interpolation = 0, segmentCount = 0;
      Bool closed = FALSE;
      if (!hf_->ReadLong(&interpolation) || !hf_->ReadBool(&closed) || !hf_->ReadLong(&segmentCount)) return false;
      // The vector below is sized straight from this count, so it is bounded by the number of
      // points already read.
      if (segmentCount < 0 || segmentCount > pointCount) return Corrupt();
      std::vector<LONG> segments(static_cast<size_t>(segmentCount));
      for (LONG& c : segments)
        if (!hf_->ReadLong(&c)) return false;
      if (!spline->ResizeObject(pointCount)) {
        hf_->SetError(FILEERROR_OUTOFMEMORY);
        return false;
      }
      // Comes after the resize, and segments the spline does not accept count as damage.
      if (!spline->SetSegments(segments)) return Corrupt();
      NodeAccess::SetSplineType(spline, interpolation);
      spline->SetClosed(closed);
    } else {
      return hf_->ReadChunkEnd();  // no class of this kind keeps points
    }
    // Shared by polygon objects and splines; both branches have resized the object to pointCount
    // by now.
    std::copy(points.begin(), points.end(), po->GetPointW());
    return hf_->ReadChunkEnd();
  }

  // The block must hold exactly the count's records.
  bool ReadTagData(VariableTag* tag) {
    // Reads the count, then the raw block, and resizes the tag before copying into it.
    LONG count = 0;
    void* data = nullptr;
    LLONG size = 0;
    if (!hf_->ReadLong(&count) || !hf_->ReadMemory(&data, &size)) return false;
    // With records of 48 bytes, a count of 4 needs exactly 192 bytes. The product is taken in
    // LLONG so that a huge count cannot wrap around to a matching size.
    const bool fits = count >= 0 && size == LLONG(count) * tag->GetDataSize();
    if (fits && !tag->Resize(count))
      hf_->SetError(FILEERROR_OUTOFMEMORY);
    else if (fits && size > 0)
      std::copy_n(static_cast<const UCHAR*>(data), size, static_cast<UCHAR*>(tag->GetDataAddressW()));
    // The buffer belongs to this method once ReadMemory succeeds. That is why the failures above
    // are only recorded and the returns come after this line.
    GeFree(data);
    if (!fits) return Corrupt();
    return hf_->GetError() == FILEERROR_NONE && hf_->ReadChunkEnd();
  }

  // Mirrors WriteNodeContent step by step. The entry must have a node; ReadContent sees to that.
  bool ReadNodeContent(const Entry& e) {
    LLONG bits = 0;
    Matrix ml;
    Bool enabled = TRUE;
    BaseContainer bc;
    if (!hf_->ReadLLong(&bits)) return false;
    if (e.kind == kKindObject && (!hf_->ReadMatrix(&ml) || !hf_->ReadBool(&enabled))) return false;
    if (!hf_->ReadContainer(&bc, TRUE)) return false;
    BaseList2D* node = e.node;
    SetNodeBits(node, ULLONG(bits));
    // Must run before SetData: it compares the stored values with those the node got on creation,
    // which SetData replaces.
    if (checked_) CheckStored(e, bc);
    node->SetData(std::move(bc));
    if (e.kind == kKindObject) {
      auto* op = static_cast<BaseObject*>(node);
      op->SetMl(ml);
      op->SetDeformMode(enabled);
    }
    LONG id = 0, level = 0;
    if (!hf_->ReadChunkStart(&id, &level)) return false;
    // The host data chunk is optional. When it is there, the plug-in's chunk is the next one, so
    // id and level are read again.
    if (id == kHostDataChunk) {
      auto* po = dynamic_cast<PointObject*>(node);
      auto* vt = dynamic_cast<VariableTag*>(node);
      // Host data on a node that holds neither points nor tag records is passed over, not treated
      // as an error.
      if (!(po ? ReadPointData(po) : vt ? ReadTagData(vt) : hf_->SkipToEndChunk())) return false;
      if (!hf_->ReadChunkStart(&id, &level)) return false;
    }
    if (id != e.type) return Corrupt();
    // The plug-in gets the level its data was written with, not the one registered now, so its
    // Read can tell older layouts apart.
    if (NodeData* data = node->GetNodeData(); data && !data->Read(node, hf_, level)) {
      // Set only when the stream itself is fine; otherwise Run reports the stream's error.
      if (hf_->GetError() == FILEERROR_NONE) problem_ = Quoted(node->GetName()) + " could not read its data";
      return false;
    }
    return hf_->ReadChunkEnd();
  }

  static const char* KindWord(LONG kind) {
    switch (kind) {
      case kKindTag: return "tag";
      case kKindMaterial: return "material";
      case kKindShader: return "shader";
      case kKindVideoPost: return "video post";
      case kKindSceneHook: return "scene hook";
      case kKindRenderData: return "render settings";
      default: return "object";
    }
  }

  // A line about a node's stored value.
  void Say(const Entry& e, const std::string& words) {
    GePrint("Document " + source_ + ": " + KindWord(e.kind) + " " + Quoted(e.node->GetName()) + ": " + String(words));
  }

  // Each stored value of a described parameter that is not the class's own (what `Init` wrote,
  // still in the node) passes the check of every outside value: one set into its range, or left
  // out for the parameter to keep its default, gets a line. Choices wait for the whole document.
  void CheckStored(const Entry& e, BaseContainer& bc) {
    // Refers to the node's live container, so it and the pointers taken from it are good only
    // until SetData.
    const BaseContainer& initial = *e.node->GetDataInstance();
    for (const hostimpl::DescriptionParameter& p : check_.Desc(e.node)) {
      if (hostimpl::IsLayoutElement(p.dtype)) continue;
      const GeData* stored = bc.GetDataPointer(p.id);
      if (!stored) continue;
      const GeData* own = initial.GetDataPointer(p.id);
      // A value equal to the class's own skips the check, so a default outside its described range
      // prints no line.
      if (own && *own == *stored) continue;
      // The check may change this copy, while the message still shows the value as stored.
      GeData value = *stored;
      std::string words;
      const auto shown = [stored] { return hostimpl::ShownValue(*stored); };
      switch (check_.CheckValue(e.node, p.id, value, check_.NameOf(e.node, p.id), shown, words)) {
        case hostimpl::ValueCheck::Verdict::Refused:
          Say(e, words + "; the value is left out");
          // A class without a value of its own gets the parameter removed.
          if (own)
            bc.SetData(p.id, *own);
          else
            bc.RemoveData(p.id);
          continue;
        case hostimpl::ValueCheck::Verdict::Clamped:
          Say(e, words);
          bc.SetData(p.id, value);
          break;
        case hostimpl::ValueCheck::Verdict::Kept: break;
      }
      // Kept and clamped integers are both queued. The own value is copied because the node's
      // container is about to be replaced, while the entry's address stays good because entries_
      // no longer grows.
      if (value.GetType() == DA_LONG) choices_.push_back({&e, p.id, own ? *own : GeData()});
    }
  }

  // The labels of the integers `CheckStored` kept, now that every node can show its description.
  void CheckChoices() {
    for (const StoredInteger& c : choices_) {
      BaseList2D* node = c.entry->node;
      // Looked up afresh from the node, as the plug-in's Read has run since and the value may be
      // gone.
      const GeData* stored = node->GetDataInstance()->GetDataPointer(c.id);
      std::string why;
      if (!stored || check_.CheckLabels(node, c.id, *stored, check_.NameOf(node, c.id),
                                        [stored] { return hostimpl::ShownValue(*stored); }, why))
        continue;
      Say(*c.entry, why + "; the value is left out");
      // The empty value stands for a class that had none, so the parameter is removed instead of
      // set.
      if (c.own.GetType() == DA_NIL)
        node->GetDataInstance()->RemoveData(c.id);
      else
        node->GetDataInstance()->SetData(c.id, c.own);
    }
    choices_.clear();
  }

  // One chunk per record, in the order of the node table and without a count of its own; a
  // differing kind means the two no longer line up.
  bool ReadContent() {
    for (const Entry& e : entries_) {
      LONG id = 0;
      if (hostimpl::ReadStep(hf_) || !hf_->ReadChunkStart(&id, nullptr)) return false;
      if (id != e.kind) return Corrupt();
      // A node left out has its content unread, and only the chunk is closed.
      if (e.node && !ReadNodeContent(e)) return false;
      if (!hf_->ReadChunkEnd()) return false;
    }
    return true;
  }

  // An integer kept by `CheckStored`, with the class's own value (empty when it has none).
  struct StoredInteger {
    const Entry* entry;
    LONG id;
    GeData own;
  };

  HyperFile* hf_;
  LONG flags_;
  bool checked_;
  BaseThread* stop_;
  String source_;
  String problem_;
  BaseDocument* doc_ = nullptr;
  std::vector<Entry> entries_;
  LoadIds ids_;
  hostimpl::ValueCheck check_;
  std::vector<StoredInteger> choices_;
};

}  // namespace

namespace hostimpl {

// Writes the version, then a table of all nodes, the document's settings and each node's content.
// The table and the content run over the same records in the same order, so the document must not
// change in between. The caller opens and closes the stream.
Bool WriteDocument(HyperFile* hf, BaseDocument* doc) {
  if (!hf || !doc) return FALSE;
  SaveIds ids;
  const std::vector<Record> records = CollectNodes(doc, &ids);

  if (!hf->WriteLong(kFormatVersion) || !hf->WriteChunkStart(kSectionNodes, kSectionLevel) ||
      !hf->WriteLong(LONG(records.size())))
    return FALSE;
  for (const Record& r : records)
    if (!hf->WriteLong(r.kind) || !hf->WriteLong(r.node->GetType()) || !hf->WriteLLong(r.parent) ||
        !hf->WriteString(r.node->GetName()))
      return FALSE;
  if (!hf->WriteChunkEnd()) return FALSE;

  // The containers and plug-in data written from here on may hold links, which are stored as
  // record numbers. ids is declared before the scope and so outlives it.
  LinkIdScope scope(hf, &ids);
  BaseObject* active = doc->GetActiveObject();
  if (!hf->WriteChunkStart(kSectionSettings, kSectionLevel) || !hf->WriteLong(doc->GetFps()) ||
      !hf->WriteTime(doc->GetTime()) || !hf->WriteTime(doc->GetMinTime()) || !hf->WriteTime(doc->GetMaxTime()) ||
      !hf->WriteLLong(active ? ids.ToStored(active->GetUniqueId()) : 0) ||
      !hf->WriteContainer(*doc->GetDataInstance()) || !hf->WriteChunkEnd())
    return FALSE;

  if (!hf->WriteChunkStart(kSectionContent, kSectionLevel)) return FALSE;
  for (const Record& r : records)
    if (!WriteNodeContent(hf, r)) return FALSE;
  return hf->WriteChunkEnd() && hf->GetError() == FILEERROR_NONE;
}

// Takes stored values as they are, without the check against descriptions, and cannot be stopped
// by a thread.
BaseDocument* ReadDocument(HyperFile* hf, LONG loadflags) {
  if (!hf) return nullptr;
  return DocumentReader(hf, loadflags).Run();
}

// The caller's bytes are replaced only when both writing and closing succeed.
Bool SaveDocumentToMemory(BaseDocument* doc, std::vector<UCHAR>* bytes) {
  HyperFile hf;
  if (!bytes || !hf.OpenMemoryWrite(DOCUMENT_IDENT)) return FALSE;
  Bool ok = WriteDocument(&hf, doc);
  // Close stands first so that it runs even after a failed write.
  ok = hf.Close() && ok;
  if (ok) *bytes = hf.TakeMemory();
  return ok;
}

// Opening fails separately from reading, so data that is not a scene gets its own message.
BaseDocument* LoadDocumentFromMemory(const void* data, LLONG size, LONG loadflags) {
  HyperFile hf;
  if (!hf.OpenMemoryRead(DOCUMENT_IDENT, data, size)) {
    GePrint("Could not load document (memory): " +
            (hf.GetError() == FILEERROR_WRONG_VALUE ? String("not a document") : DocumentReader::ErrorText(hf.GetError())));
    return nullptr;
  }
  return ReadDocument(&hf, loadflags);
}

}  // namespace hostimpl

namespace {
// The document's folder as an absolute path, so a relative file name still gives one.
Filename FolderOf(const Filename& file) {
  // The error_code overload does not throw. If no absolute path can be formed, the folder is taken
  // from the name as given. With the working folder /work, scenes/a gives /work/scenes.
  std::error_code ec;
  const std::filesystem::path full = std::filesystem::absolute(file.Path(), ec);
  return Filename(ec ? file.Path().parent_path() : full.parent_path());
}
}  // namespace

Bool SaveDocument(BaseDocument* doc, const Filename& name, LONG saveflags, LONG format) {
  const String target = Quoted(name.GetString());
  if (!doc) return FALSE;
  if (format != FORMAT_SCENE) {
    GePrint("Could not save document " + target + ": unknown format " + LongToString(format));
    return FALSE;
  }
  HyperFile hf;
  Bool ok = hf.Open(hostimpl::DOCUMENT_IDENT, name, FILEOPEN_WRITE, FILEDIALOG_NONE) && hostimpl::WriteDocument(&hf, doc);
  // A document written only in part never replaces the file.
  if (!ok && hf.IsOpen()) hf.SetError(FILEERROR_WRITE);
  // Close runs in either case, and its result counts, since a save can still fail at this point.
  ok = hf.Close() && ok;
  if (!ok) GePrint("Could not save document " + target + ": " + String(hostimpl::SystemReason()));
  else doc->SetDocumentPath(FolderOf(name));
  return ok;
}

// The caller owns the result. The document path is set only on success, and a null result has been
// reported on the console unless the thread asked for the stop.
BaseDocument* LoadDocument(const Filename& name, LONG loadflags, BaseThread* thread) {
  HyperFile hf;
  if (!hf.Open(hostimpl::DOCUMENT_IDENT, name, FILEOPEN_READ, FILEDIALOG_NONE)) {
    LONG e = hf.GetError();
    GePrint("Could not load document " + Quoted(name.GetString()) + ": " +
            (e == FILEERROR_WRONG_VALUE ? String("not a document") : DocumentReader::ErrorText(e)));
    return nullptr;
  }
  // A file comes from outside: its values are held to the descriptions.
  BaseDocument* doc = DocumentReader(&hf, loadflags, true, thread).Run();
  if (doc) doc->SetDocumentPath(FolderOf(name));
  return doc;
}

// Loads the file as a document of its own and moves its top objects over, children included. doc
// stays untouched when loading fails.
Bool MergeDocument(BaseDocument* doc, const Filename& name, LONG loadflags, BaseThread* thread) {
  if (!doc) return FALSE;
  BaseDocument* loaded = LoadDocument(name, loadflags, thread);
  if (!loaded) return FALSE;
  // Gathered first, because Remove takes an object out of its list and GetNext would no longer
  // lead to the next one.
  std::vector<BaseObject*> tops;
  for (BaseObject* op = loaded->GetFirstObject(); op; op = op->GetNext()) tops.push_back(op);
  BaseObject* pred = nullptr;
  for (BaseObject* op : tops) {
    // An object has to leave the loaded document before it enters the other, and before the loaded
    // one is freed.
    op->Remove();
    doc->InsertObject(op, nullptr, pred);
    // Each object follows the one before it, which keeps their order.
    pred = op;
  }
  BaseDocument::Free(loaded);
  return TRUE;
}

namespace {

// The materials the texture tags of `op` and everything below it use, each once.
void CollectTextureMaterials(BaseObject* op, const BaseDocument* doc, std::vector<BaseMaterial*>& out) {
  // Goes through the siblings in a loop and recurses only downwards, so the stack grows with the
  // depth of the tree, not its width. As it visits the siblings of op too, callers pass a first
  // child.
  for (; op; op = op->GetNext()) {
    for (BaseTag* tag = op->GetFirstTag(); tag; tag = tag->GetNext()) {
      if (tag->GetType() != Ttexture) continue;
      auto* mat = static_cast<BaseMaterial*>(tag->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, doc));
      if (mat && std::find(out.begin(), out.end(), mat) == out.end()) out.push_back(mat);
    }
    CollectTextureMaterials(op->GetDown(), doc, out);
  }
}

}  // namespace

// Builds a new document, owned by the caller, from copies of the given objects and the materials
// their texture tags use; the originals stay as they are. Without a single object in the array the
// result is nullptr.
BaseDocument* IsolateObjects(BaseDocument* doc, const AtomArray& objects) {
  std::vector<BaseObject*> originals;
  for (LONG i = 0; i < objects.GetCount(); ++i)
    if (auto* op = dynamic_cast<BaseObject*>(objects.GetIndex(i))) originals.push_back(op);
  if (originals.empty()) return nullptr;
  BaseDocument* isolated = BaseDocument::Alloc();
  AliasTrans* trans = AliasTrans::Alloc();
  // One translation table serves all clones, so that links among the copied objects and materials
  // can be redirected together at the end.
  if (!isolated || !trans || !trans->Init(doc)) {
    BaseDocument::Free(isolated);
    AliasTrans::Free(trans);
    return nullptr;
  }
  if (doc) {
    isolated->SetFps(doc->GetFps());
    isolated->SetTime(doc->GetTime());
    isolated->SetMinTime(doc->GetMinTime());
    isolated->SetMaxTime(doc->GetMaxTime());
  }
  BaseObject* pred = nullptr;
  std::vector<BaseMaterial*> materials;
  for (BaseObject* op : originals) {
    auto* copy = static_cast<BaseObject*>(op->GetClone(COPYFLAGS_NONE, trans));
    // An object that cannot be cloned is passed over, and its materials are not gathered either.
    if (!copy) continue;
    isolated->InsertObject(copy, nullptr, pred);
    pred = copy;
    // The object's own tags are handled here because CollectTextureMaterials would also walk its
    // siblings, which may not be among the chosen objects.
    for (BaseTag* tag = op->GetFirstTag(); tag; tag = tag->GetNext()) {
      if (tag->GetType() != Ttexture) continue;
      auto* mat = static_cast<BaseMaterial*>(tag->GetDataInstance()->GetLink(TEXTURETAG_MATERIAL, doc));
      if (mat && std::find(materials.begin(), materials.end(), mat) == materials.end()) materials.push_back(mat);
    }
    CollectTextureMaterials(op->GetDown(), doc, materials);
  }
  BaseMaterial* matPred = nullptr;
  // Each material is in the list once, so objects sharing one also share its copy.
  for (BaseMaterial* mat : materials) {
    auto* copy = static_cast<BaseMaterial*>(mat->GetClone(COPYFLAGS_NONE, trans));
    if (!copy) continue;
    isolated->InsertMaterial(copy, matPred);
    matPred = copy;
  }
  // Must come after the last clone: only then does the table know the copied materials that the
  // copied texture tags are to point to.
  trans->Translate(TRUE);
  AliasTrans::Free(trans);
  return isolated;
}
