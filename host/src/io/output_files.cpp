#include "host/output_files.h"

namespace hostimpl {

FileActivity TakeFileActivity() { return {}; }

void RemoveFilesInProgress() noexcept {}

}  // namespace hostimpl
