// MessageBoxA: recorded, answered by script, handler or default button.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "windows.h"
#include "winlayer/msgbox.h"

namespace {
struct BoxState {
    std::mutex m;
    std::deque<int> script;
    std::vector<winlayer::MessageBoxRecord> shown;
    winlayer::MessageBoxHandler handler;
    std::function<void()> ender;
    int ending = 0;
};
BoxState& S() {
    static BoxState* s = new BoxState;
    return *s;
}
}  // namespace

namespace winlayer {

std::vector<int> MessageBoxButtons(UINT type) {
    switch (type & MB_TYPEMASK) {
        case MB_OKCANCEL: return {IDOK, IDCANCEL};
        case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
        case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
        case MB_YESNO: return {IDYES, IDNO};
        case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
        case MB_CANCELTRYCONTINUE: return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
        default: return {IDOK};
    }
}

int MessageBoxDefaultButton(UINT type) {
    std::vector<int> buttons = MessageBoxButtons(type);
    size_t index = (type & MB_DEFMASK) >> 8;
    return index < buttons.size() ? buttons[index] : buttons[0];
}

void ScriptMessageBoxAnswers(std::vector<int> answers) {
    BoxState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.script.assign(answers.begin(), answers.end());
}

std::vector<MessageBoxRecord> MessageBoxes() {
    BoxState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    return s.shown;
}

void ClearMessageBoxes() {
    BoxState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.shown.clear();
}

void SetMessageBoxHandler(MessageBoxHandler handler) {
    BoxState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.handler = std::move(handler);
}

int MessageBoxStopAnswer(UINT type) {
    std::vector<int> buttons = MessageBoxButtons(type);
    for (int id : {IDCANCEL, IDNO, IDABORT})
        if (std::find(buttons.begin(), buttons.end(), id) != buttons.end()) return id;
    return IDOK;
}

void BeginEndingMessageBoxes() {
    BoxState& s = S();
    std::function<void()> ender;
    {
        std::lock_guard<std::mutex> lock(s.m);
        ++s.ending;
        ender = s.ender;
    }
    if (ender) ender();
}

void EndEndingMessageBoxes() {
    BoxState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    if (s.ending > 0) --s.ending;
}

bool MessageBoxesEnding() {
    BoxState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    return s.ending > 0;
}

void SetMessageBoxEnder(std::function<void()> ender) {
    BoxState& s = S();
    std::lock_guard<std::mutex> lock(s.m);
    s.ender = std::move(ender);
}

}  // namespace winlayer

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    BoxState& s = S();
    std::string t = text ? text : "";
    std::string c = caption ? caption : "Error";
    int answer = 0;
    size_t index;
    winlayer::MessageBoxHandler handler;
    {
        // Recorded before it is answered, so a box that is open can be seen.
        std::lock_guard<std::mutex> lock(s.m);
        if (s.ending > 0) {
            answer = winlayer::MessageBoxStopAnswer(type);
        } else if (!s.script.empty()) {
            answer = s.script.front();
            s.script.pop_front();
        } else {
            handler = s.handler;
        }
        index = s.shown.size();
        s.shown.push_back({owner, GetCurrentThreadId(), t, c, type, answer});
    }
    if (getenv("WINLAYER_MSGBOX_ECHO")) fprintf(stderr, "[%s] %s\n", c.c_str(), t.c_str());
    if (!answer) answer = handler ? handler(owner, t, c, type) : winlayer::MessageBoxDefaultButton(type);
    std::lock_guard<std::mutex> lock(s.m);
    if (index < s.shown.size()) s.shown[index].answer = answer;
    return answer;
}

int MessageBeep(UINT) { return TRUE; }
