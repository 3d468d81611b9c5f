// Identifiers of Vantrel's own resources in Vantrel.rc. The dialogs of the
// extension keep theirs in the header beside their own script.
#pragma once

#define IDS_MENU_ITEM 1
// The application title (message boxes without a caption of their own).
#ifndef AFX_IDS_APP_TITLE
#define AFX_IDS_APP_TITLE 0xE000
#endif
