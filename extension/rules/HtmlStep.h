// The HTML step: a message's HTML (or, where the HTML is only held inside
// the RTF body, the RTF) is taken out of its visible body into the
// attachments "message.html" and "message.rtf", the formatted body is
// rebuilt from the plain text, and a found script is announced at the
// start of the plain body. Also the check of attachment names against
// the patterns of executable files.
#pragma once

#include <afxcoll.h>

#include "MapiPtr.h"

// The switches RemoveHTML, RemoveHTMLPicture, RemoveHTMLScrip, RemoveHTMLJunk.
struct CHtmlStepSettings {
    bool removeHtml = false;
    bool removePicture = false;
    bool removeScript = false;
    bool removeJunk = false;
};

// Acts only while removeHtml is on: on junk with removeJunk on always, else
// when the HTML holds a picture ("*<img*?*>*") and removePicture is on, or a
// script ("<script", case-sensitive) and removeScript is on. Saves the
// message when it acted. MAPI failures leave as CMAPIException.
void MoveHtmlToAttachment(IMessagePtr& message, bool junk, const CHtmlStepSettings& settings);

// 1 when an attachment's name looks like a program, or the non-zero result
// of the ZIP check when a ".zip" attachment holds one; else 0. Hits add
// their lines to log.
int CheckVirusAttachments(IMessagePtr& message, CStringArray& log);
