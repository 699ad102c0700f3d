// Where a host bitmap came from: the file its last successful load read, kept by its copies, so
// that the host can say which file a registered icon is (tolum's class list).
#pragma once

#include <string>

class BaseBitmap;

namespace hostimpl {

// The path of the file the bitmap (or the bitmap it was copied from) was loaded from; "" for a
// bitmap made in memory or emptied since.
std::string BitmapSourceFile(const BaseBitmap& bmp);

}  // namespace hostimpl
