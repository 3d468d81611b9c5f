// Resource identifiers of the folder browser.
#pragma once

#define IDD_BROWSEFOLDER 4064
#define IDC_BROWSEFOLDER_TREE 4009
