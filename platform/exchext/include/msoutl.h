// The mail client's automation object model, as far as a program reaches
// it: the Application object (ProgID "Outlook.Application"), its MAPI
// NameSpace and the MailItem. The interfaces are dual; their members are
// reached through IDispatch::Invoke with the dispatch identifiers below.
#pragma once

#include <oleauto.h>

DEFINE_GUID(CLSID_OutlookApplication, 0x0006F03A, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00,
            0x00, 0x00, 0x46);
DEFINE_OLEGUID(IID__Application, 0x00063001, 0, 0);
DEFINE_OLEGUID(IID__NameSpace, 0x00063002, 0, 0);
DEFINE_OLEGUID(IID__MailItem, 0x00063034, 0, 0);

// _Application
#define DISPID_APPLICATION_GETNAMESPACE 0x0110  // GetNamespace(BSTR type) -> NameSpace
#define DISPID_APPLICATION_QUIT 0x0113
#define DISPID_APPLICATION_NAME 0x3001  // property get, BSTR
// _NameSpace
#define DISPID_NAMESPACE_GETFOLDERFROMID 0x2108
#define DISPID_NAMESPACE_GETITEMFROMID 0x2109  // GetItemFromID(BSTR item, [VARIANT store]) -> item
// _MailItem
#define DISPID_MAILITEM_DISPLAY 0xF0A6  // Display([VARIANT modal])
#define DISPID_MAILITEM_ENTRYID 0xF01E  // property get, BSTR
#define DISPID_MAILITEM_SUBJECT 0x0037  // property get, BSTR

interface _Application : public IDispatch {};
interface _NameSpace : public IDispatch {};
interface _MailItem : public IDispatch {};
