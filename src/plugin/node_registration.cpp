/*
 * Fills a zeroed record on the stack with a node's allocator, icon and hook flags and hands it to
 * the host, once the description, if there is one, has been accepted.
 */
#include "plugin/node_registration.h"

#include <new>

#include "host/description.h"

// The placement new below needs the host's record to fit in the buffer.
static_assert(sizeof(ObjectPluginRecord) <= std::size_t(TOLUM_NODE_RECORD_SIZE));

Bool RegisterTolumNodePlugin(LONG id, const String& name, LONG info, hostimpl::DataAllocator allocator,
                             const String& description, BaseBitmap* icon, LONG disklevel) {
  if (description.Content() && !RegisterDescription(id, description)) return FALSE;
  // Zeroed to the end, because the whole buffer is passed on, not just the record's part.
  alignas(ObjectPluginRecord) unsigned char record[TOLUM_NODE_RECORD_SIZE] = {};
  auto* rec = ::new (record) ObjectPluginRecord{};
  rec->info = info;
  rec->diskLevel = disklevel;
  rec->alloc = allocator;
  rec->icon = icon;
  rec->objectIcon = icon;
  rec->hookGetDimension = TRUE;
  rec->hookDraw = TRUE;
  rec->hookDetectHandle = TRUE;
  rec->hookMoveHandle = TRUE;
  rec->hookExecute = TRUE;
  rec->hookAddToExecution = TRUE;
  rec->hookGetModelingAxis = TRUE;
  rec->hookCheckDirty = TRUE;
  // Every node is a generator; the other object kinds' hooks stay empty.
  rec->hookGetVirtualObjects = TRUE;
  return GeRegisterPlugin(PLUGINTYPE_OBJECT, id, name, record, TOLUM_NODE_RECORD_SIZE);
}
