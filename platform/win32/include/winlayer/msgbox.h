// Test seam of MessageBoxA: what was shown, and how it is answered.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "../wintypes.h"

namespace winlayer {

struct MessageBoxRecord {
    HWND owner;
    DWORD threadId;
    std::string text;
    std::string caption;
    UINT type;
    int answer;
};

// The buttons of a box type, in their order (IDOK, IDCANCEL, ...).
std::vector<int> MessageBoxButtons(UINT type);
// The button a box of this type answers when nobody presses one.
int MessageBoxDefaultButton(UINT type);

// Answers for the next boxes, taken first in first out; a box without a
// scripted answer goes to the handler, or takes its default button.
void ScriptMessageBoxAnswers(std::vector<int> answers);
// Every box shown since the last clear, in order.
std::vector<MessageBoxRecord> MessageBoxes();
void ClearMessageBoxes();

// The window system installs a handler that runs the box as a modal window.
using MessageBoxHandler = std::function<int(HWND, const std::string&, const std::string&, UINT)>;
void SetMessageBoxHandler(MessageBoxHandler handler);

// The answer of a box that changes nothing: Cancel where the box has it,
// else No, else Abort, else OK.
int MessageBoxStopAnswer(UINT type);
// A program that stops ends its boxes: from BeginEndingMessageBoxes until
// as many EndEndingMessageBoxes, every box shown on any thread answers at
// once, and every box open ends, with its stop answer.
void BeginEndingMessageBoxes();
void EndEndingMessageBoxes();
bool MessageBoxesEnding();
// The window system installs what ends the boxes it has open.
void SetMessageBoxEnder(std::function<void()> ender);

}  // namespace winlayer
