// The keyboard state of each thread: a key is down from the WM_KEYDOWN its
// thread took from its queue until the WM_KEYUP, as GetKeyState reports it.
#include <utility>

#include "display.h"
#include "menus.h"
#include "model.h"

namespace winlayer::ui {

namespace {
thread_local BYTE t_keys[256];
thread_local bool t_altAlone = false;  // Alt went down, no other key since
}

void NoteKeyMessage(const MSG& m) {
    BYTE& k = t_keys[m.wParam & 0xFF];
    switch (m.message) {
        case WM_KEYDOWN:
        case WM_SYSKEYDOWN:
            if (m.wParam == VK_MENU) {
                if (!(k & 0x80)) t_altAlone = true;
            } else {
                t_altAlone = false;
            }
            if (!(k & 0x80)) k ^= 0x01;  // the toggle flips on each press
            k |= 0x80;
            break;
        case WM_KEYUP:
        case WM_SYSKEYUP:
            // Alt let go as a plain key-up (its release went to another program): no tap of Alt.
            if (m.message == WM_KEYUP && m.wParam == VK_MENU) t_altAlone = false;
            k &= static_cast<BYTE>(~0x80);
            break;
    }
}

bool AltPressedAlone() { return std::exchange(t_altAlone, false); }
void ForgetAltPress() { t_altAlone = false; }

}  // namespace winlayer::ui

// Down by the thread's key messages or, on an X display, by the keyboard.
SHORT GetKeyState(int key) {
    BYTE k = winlayer::ui::t_keys[key & 0xFF];
    bool down = (k & 0x80) || winlayer::ui::display::KeyDown(key);
    return static_cast<SHORT>((down ? 0x8000 : 0) | (k & 0x01));
}

SHORT GetAsyncKeyState(int key) { return static_cast<SHORT>(GetKeyState(key) & 0x8000); }
