// The mail client's extension interfaces: an extension library exports an
// entry point that returns an IExchExt; the client installs it in each
// context its registration marks and hands it an IExchExtCallback through
// which it reaches the client's window, menus and MAPI session.
#pragma once

#include <windows.h>
#include <commctrl.h>
#include <mapix.h>

// ---- interface identifiers ----
DEFINE_OLEGUID(IID_IExchExtCallback, 0x00020D10, 0, 0);
DEFINE_OLEGUID(IID_IExchExt, 0x00020D11, 0, 0);
DEFINE_OLEGUID(IID_IExchExtCommands, 0x00020D12, 0, 0);
DEFINE_OLEGUID(IID_IExchExtUserEvents, 0x00020D13, 0, 0);
DEFINE_OLEGUID(IID_IExchExtSessionEvents, 0x00020D14, 0, 0);
DEFINE_OLEGUID(IID_IExchExtMessageEvents, 0x00020D15, 0, 0);
DEFINE_OLEGUID(IID_IExchExtAttachedFileEvents, 0x00020D16, 0, 0);
DEFINE_OLEGUID(IID_IExchExtPropertySheets, 0x00020D17, 0, 0);
DEFINE_OLEGUID(IID_IExchExtAdvancedCriteria, 0x00020D18, 0, 0);
DEFINE_OLEGUID(IID_IExchExtModeless, 0x00020D19, 0, 0);
DEFINE_OLEGUID(IID_IExchExtModelessCallback, 0x00020D1A, 0, 0);

// ---- contexts (the registration's context map lists them from 1) ----
#define EECONTEXT_SESSION 0x00000001
#define EECONTEXT_VIEWER 0x00000002
#define EECONTEXT_REMOTEVIEWER 0x00000003
#define EECONTEXT_SEARCHVIEWER 0x00000004
#define EECONTEXT_ADDRBOOK 0x00000005
#define EECONTEXT_SENDNOTEMESSAGE 0x00000006
#define EECONTEXT_READNOTEMESSAGE 0x00000007
#define EECONTEXT_SENDPOSTMESSAGE 0x00000008
#define EECONTEXT_READPOSTMESSAGE 0x00000009
#define EECONTEXT_READREPORTMESSAGE 0x0000000A
#define EECONTEXT_SENDRESENDMESSAGE 0x0000000B
#define EECONTEXT_PROPERTYSHEETS 0x0000000C
#define EECONTEXT_ADVANCEDCRITERIA 0x0000000D
#define EECONTEXT_TASK 0x0000000E

// ---- IExchExtCallback::GetVersion ----
#define EECBGV_GETBUILDVERSION 0x00000001
#define EECBGV_GETACTUALVERSION 0x00000002
#define EECBGV_GETVIRTUALVERSION 0x00000004
#define EECBGV_BUILDVERSION_MAJOR 0x000D0000
#define EECBGV_BUILDVERSION_MAJOR_MASK 0xFFFF0000
#define EECBGV_BUILDVERSION_MINOR_MASK 0x0000FFFF

// ---- flags ----
#define EE_MODAL 0x00000001         // Install: the context is modal
#define EXCHEXT_UNICODE 0x80000000  // text buffers are wide
#define EECQHT_STATUS 0x00000001    // QueryHelpText: status-bar text
#define EECQHT_TOOLTIP 0x00000002   // QueryHelpText: tooltip text
#define EETBID_STANDARD 0x00000001  // the standard toolbar

// One toolbar the client offers to InstallCommands.
typedef struct _TBENTRY {
    HWND hwnd;
    ULONG tbid;
    ULONG ulFlags;
    UINT itbbBase;
} TBENTRY, *LPTBENTRY;

// Form interfaces named by the callback; this client offers none of them.
interface IPersistMessage;
interface IMAPIMessageSite;
interface IMAPIViewContext;
interface IMAPIViewAdviseSink;
typedef IPersistMessage* LPPERSISTMESSAGE;
typedef IMAPIMessageSite* LPMAPIMESSAGESITE;
typedef IMAPIViewContext* LPMAPIVIEWCONTEXT;
typedef IMAPIViewAdviseSink* LPMAPIVIEWADVISESINK;

interface IExchExtCallback : public IUnknown {
    STDMETHOD(GetVersion)(ULONG* lpulVersion, ULONG ulFlags) PURE;
    STDMETHOD(GetWindow)(HWND* lphwnd) PURE;
    STDMETHOD(GetMenu)(HMENU* lphmenu) PURE;
    STDMETHOD(GetToolbar)(ULONG tbid, HWND* lphwndTb) PURE;
    STDMETHOD(GetSession)(LPMAPISESSION* lppses, LPADRBOOK* lppab) PURE;
    STDMETHOD(GetObject)(LPMDB* lppmdb, LPMAPIPROP* lppmp) PURE;
    STDMETHOD(GetSelectionCount)(ULONG* lpceid) PURE;
    STDMETHOD(GetSelectionItem)
    (ULONG ieid, ULONG* lpcbEid, LPENTRYID* lppeid, ULONG* lpulType, LPTSTR lpszMsgClass,
     ULONG cbMsgClass, ULONG* lpulMsgFlags, ULONG ulFlags) PURE;
    STDMETHOD(GetMenuPos)
    (ULONG cmdid, HMENU* lphmenu, ULONG* lpmposMin, ULONG* lpmposMax, ULONG ulFlags) PURE;
    STDMETHOD(GetSharedExtsDir)(LPTSTR lpszDir, ULONG cchDir, ULONG ulFlags) PURE;
    STDMETHOD(GetRecipients)(LPADRLIST* lppal) PURE;
    STDMETHOD(SetRecipients)(LPADRLIST lpal) PURE;
    STDMETHOD(GetNewMessageSite)
    (ULONG fComposeInFolder, LPMAPIFOLDER pfldFocus, LPPERSISTMESSAGE ppermsg, LPMESSAGE* ppmsg,
     LPMAPIMESSAGESITE* ppmms, LPMAPIVIEWCONTEXT* ppmvc, ULONG ulFlags) PURE;
    STDMETHOD(RegisterModeless)(LPMAPIVIEWADVISESINK pmvns, HWND hwnd) PURE;
    STDMETHOD(ChooseFolder)(LPMAPIFOLDER* ppfld) PURE;
};
typedef IExchExtCallback* LPEXCHEXTCALLBACK;

interface IExchExt : public IUnknown {
    STDMETHOD(Install)(LPEXCHEXTCALLBACK lpeecb, ULONG mecontext, ULONG ulFlags) PURE;
};
typedef IExchExt* LPEXCHEXT;

interface IExchExtCommands : public IUnknown {
    STDMETHOD(InstallCommands)
    (LPEXCHEXTCALLBACK lpeecb, HWND hwnd, HMENU hmenu, UINT* lpcmdidBase, LPTBENTRY lptbeArray,
     UINT ctbe, ULONG ulFlags) PURE;
    STDMETHOD_(VOID, InitMenu)(LPEXCHEXTCALLBACK lpeecb) PURE;
    STDMETHOD(DoCommand)(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) PURE;
    STDMETHOD(Help)(LPEXCHEXTCALLBACK lpeecb, UINT cmdid) PURE;
    STDMETHOD(QueryHelpText)(UINT cmdid, ULONG ulFlags, LPTSTR lpsz, UINT cch) PURE;
    STDMETHOD(QueryButtonInfo)
    (ULONG tbid, UINT itbb, LPTBBUTTON ptbb, LPTSTR lpsz, UINT cch, ULONG ulFlags) PURE;
    STDMETHOD(ResetToolbar)(ULONG tbid, ULONG ulFlags) PURE;
};
typedef IExchExtCommands* LPEXCHEXTCOMMANDS;

interface IExchExtSessionEvents : public IUnknown {
    STDMETHOD(OnDelivery)(LPEXCHEXTCALLBACK lpeecb) PURE;
};
typedef IExchExtSessionEvents* LPEXCHEXTSESSIONEVENTS;

// The entry point an extension library exports (ordinal 1 by convention).
typedef LPEXCHEXT(CALLBACK* LPFNEXCHEXTENTRY)();
