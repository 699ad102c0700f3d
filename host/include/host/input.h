// The input state: which keys and mouse buttons are held. Nothing is interactive here: the state
// is set through hostimpl (tests, the command-line host) and read from any thread.
#pragma once

#include <vector>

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
constexpr LONG INPUT_MOUSE_MIDDLE = 0xF002;

// Entries of an input message and of an input state container.
enum : LONG {
  BFM_INPUT = 0x696E7074,          // 'inpt': the id of an input message
  BFM_INPUT_DEVICE = 1768187254,   // 'idev': INPUT_DEVICE_MOUSE or INPUT_DEVICE_KEYBOARD
  BFM_INPUT_CHANNEL = 1768973153,  // the button: INPUT_MOUSE_LEFT or INPUT_MOUSE_RIGHT
  BFM_INPUT_X = 1768978017,
  BFM_INPUT_Y = 1768978018,
  // In a drag's channel container: the pen pressure, 1.0 for a mouse; in a user area's input
  // state: 1 while the button or key is held, else 0.
  BFM_INPUT_VALUE = 1,
};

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

// The mouse as user areas poll it: each poll takes the next scripted step (screen coordinates, and
// whether the button is held); with none left the pointer stays where the last step left it and
// the button reads as the held channels say.
struct PointerStep {
  LONG x = 0, y = 0;
  Bool held = TRUE;
};
// Replaces the steps not yet taken.
void ScriptPointer(std::vector<PointerStep> steps);
// Takes the next step; false, with `step` the pointer's place and held FALSE, when none is left.
Bool NextPointerStep(PointerStep& step);

}  // namespace hostimpl
