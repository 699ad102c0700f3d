// Link ids local to one stream: while a document is written or read through a HyperFile, links
// are stored as the target's number in that document instead of its unique id, so a file does not
// depend on the ids of the process that wrote it.
#pragma once

#include "host/types.h"

class HyperFile;

namespace hostimpl {

class LinkIds {
 public:
  // The stored id of a node (0 for a node outside the document).
  virtual LLONG ToStored(ULLONG uid) const = 0;
  // The unique id of the node a stored id names (0 when it names none).
  virtual ULLONG FromStored(LLONG id) const = 0;

 protected:
  ~LinkIds() = default;
};

// Binds `ids` to `hf` on the calling thread until the scope ends (scopes nest); links written or
// read through other streams keep unique ids.
class LinkIdScope {
 public:
  LinkIdScope(const HyperFile* hf, const LinkIds* ids);
  ~LinkIdScope();
  LinkIdScope(const LinkIdScope&) = delete;
  LinkIdScope& operator=(const LinkIdScope&) = delete;

  // The ids the innermost scope of the calling thread binds to `hf`; null when none does.
  static const LinkIds* Bound(const HyperFile* hf);

 private:
  const HyperFile* hf_;
  const LinkIds* ids_;
  const LinkIdScope* outer_;  // the scope this one nests in, on this thread
};

}  // namespace hostimpl
