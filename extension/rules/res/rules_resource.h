// Resource identifiers of the rules editor.
#pragma once

#define IDD_RULES 4036
#define IDC_RULES_TEXT 4057
