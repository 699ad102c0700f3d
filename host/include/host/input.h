// The input state: which keys and mouse buttons are held. Nothing is interactive here: the state
// is set through hostimpl (tests, the command-line host) and read from any thread.
#pragma once

#include "host/types.h"

// Devices the state can be asked about.
constexpr LONG INPUT_DEVICE_KEYBOARD = 1;
constexpr LONG INPUT_DEVICE_MOUSE = 2;

// Keyboard channels.
constexpr LONG INPUT_KEY_SHIFT = 0xF010;    // 61456
constexpr LONG INPUT_KEY_CONTROL = 0xF011;  // 61457
constexpr LONG INPUT_KEY_ALT = 0xF012;      // 61458
constexpr LONG INPUT_KEY_ESCAPE = 0xF11B;   // 61723: held, it breaks every worker and control thread
// Mouse channels.
constexpr LONG INPUT_MOUSE_LEFT = 0xF000;
constexpr LONG INPUT_MOUSE_RIGHT = 0xF001;

struct InputState {
  LONG device = 0;
  LONG channel = 0;
  LONG value = 0;  // non-zero while the key or button is held
};

// Fills res for one channel of a device. False, with res untouched, when the device is unknown or
// the state cannot be asked for.
Bool GetInputState(LONG device, LONG channel, InputState& res);

namespace hostimpl {

// Holds or releases one channel of a device. False when the device is unknown or 32 channels are
// already held.
Bool SetInputHeld(LONG device, LONG channel, Bool held);
void ReleaseAllInput();
// With false, every GetInputState fails (a host without an input device).
void SetInputAvailable(Bool available);

}  // namespace hostimpl
