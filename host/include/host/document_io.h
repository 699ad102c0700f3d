// Documents in the host's own scene format: save, load, merge, and the same in memory.
//
//   if (!SaveDocument(doc, Filename("scene.c4d"), 0, FORMAT_SCENE)) ...
//   BaseDocument* copy = LoadDocument(Filename("scene.c4d"), SCENEFILTER_OBJECTS | SCENEFILTER_MATERIALS);
//
// The format is a HyperFile stream with the identifier 'hdoc':
//   Long   format version 1
//   chunk (1, 1) nodes: Long count, then per node in document order
//            Long kind (1 object, 2 tag, 3 scene hook, 4 render settings, 5 video post, 6 material,
//            7 shader), Long type,
//            LLong parent (0 or the number of an earlier node: an object's parent object, a tag's
//            object, a video post's render settings, a shader's material or shader), String name
//          Nodes are numbered from 1 in this order: render settings, their video posts, scene hooks,
//          then objects depth first, each followed by its tags, then materials, each followed by
//          its shaders depth first. Links store these numbers.
//   chunk (2, 1) settings: Long fps, Time time, min time, max time, LLong active object number,
//            the document's container
//   chunk (3, 1) content: per node in the order above a chunk (kind, 0) holding
//            LLong node bits; objects: Matrix local matrix, Bool enabled box; the container;
//            point objects: a chunk (0, 0) with Long point count and the points, then polygons
//            (Long count; per polygon Long a, b, c, d) or the spline's Long interpolation;
//            the plug-in's block: a chunk (type, disk level of the type when written) holding what
//            its `Write` wrote; `Read` gets that level back and may read less.
//   Further chunks after these are passed over.
//
// Every node of a loaded document is allocated with `Init`, then gets its name, bits, matrix,
// container and `Read`; links are resolved before any container is read, so `Read` sees them too.
// A node of a type that is not registered is left out with its children and tags (one console
// line each); the rest loads. A damaged file loads nothing: the answer is nullptr and the console
// names the file.
#pragma once

#include <vector>

#include "host/base_document.h"
#include "host/hyperfile.h"

// What a load takes from the file. Without SCENEFILTER_OBJECTS only the settings, render settings
// and scene hooks are read; without SCENEFILTER_MATERIALS no materials and no shaders. SCENEFILTER_MERGESCENE marks
// a merge (it brings objects only).
enum : LONG {
  SCENEFILTER_OBJECTS = 1,
  SCENEFILTER_MATERIALS = 2,
  SCENEFILTER_MERGESCENE = 32,
};

// The only format `SaveDocument` writes.
constexpr LONG FORMAT_SCENE = 1001026;

// FALSE (and a console line naming the file) when the document could not be written completely;
// what was written stays. No save flags change anything.
Bool SaveDocument(BaseDocument* doc, const Filename& name, LONG saveflags, LONG format = FORMAT_SCENE);
// A new document, not inserted anywhere and not made active; nullptr on failure. Each stored value
// of a described parameter that differs from what the class's `Init` wrote passes the check of every
// value from outside (host/value_check.h): one outside its range is set into it, one of another
// type, outside a choice's labels or not finite is left out (the parameter keeps `Init`'s value),
// each with one console line (documents in memory are taken as they are). Once `thread`'s break
// test answers true the load ends within a few thousand values: nullptr, and no line.
BaseDocument* LoadDocument(const Filename& name, LONG loadflags, BaseThread* thread = nullptr);
// Loads the file and moves its objects to the top of `doc`, in file order; links among them stay.
Bool MergeDocument(BaseDocument* doc, const Filename& name, LONG loadflags, BaseThread* thread = nullptr);

class AtomArray;

// A new document (not active, not inserted anywhere) holding copies of the objects of `objects`,
// with their children and tags, at its top in the array's order, and copies of the materials
// their texture tags use; links among the copies point at the copies. The document's time
// settings are taken over. nullptr when the array holds no object.
BaseDocument* IsolateObjects(BaseDocument* doc, const AtomArray& objects);

namespace hostimpl {

constexpr LONG DOCUMENT_IDENT = 'hdoc';

// The document's body on an open stream (without the stream's header).
Bool WriteDocument(HyperFile* hf, BaseDocument* doc);
BaseDocument* ReadDocument(HyperFile* hf, LONG loadflags);

// The whole file's bytes in memory (undo snapshots, presets, clipboard copies).
Bool SaveDocumentToMemory(BaseDocument* doc, std::vector<UCHAR>* bytes);
BaseDocument* LoadDocumentFromMemory(const void* data, LLONG size, LONG loadflags);

// A link as stored by containers: custom data types that hold links write and read them with these.
Bool WriteLinkId(HyperFile* hf, const BaseLink& link);
Bool ReadLinkId(HyperFile* hf, BaseLink* link);

}  // namespace hostimpl
