// Wrappers of MAPI objects. A wrapper owns exactly one reference of its
// interface; copies AddRef it, destruction releases it. Operations on an
// empty wrapper raise CMAPIException (MAPI_E_INVALID_OBJECT).
//
// Deferred writes: while `deferredWrites` is set, SetOneProp only queues
// a deep copy of the value in the pending block (at most 49 values; the
// fiftieth write sends them first) and GetOneProp looks there first.
// SaveProps, SaveChanges or the fiftieth write send them; destruction
// frees them unwritten. A copy of a wrapper starts with nothing pending.
#pragma once

#include <mapiutil.h>
#include <mapix.h>

#include <functional>
#include <string>
#include <vector>

#include "MAPIException.h"
#include "MapiValues.h"

constexpr ULONG kPendingSlots = 50;
constexpr ULONG kMaxPending = 49;

class IMAPIPropPtr;
class IMAPIContainerPtr;
class IMAPIFolderPtr;
class IMsgStorePtr;
class CRecipientArray;

class CGenMapiPropPtr {
public:
    CGenMapiPropPtr() = default;
    CGenMapiPropPtr(const CGenMapiPropPtr& other);
    CGenMapiPropPtr& operator=(const CGenMapiPropPtr& other);
    virtual ~CGenMapiPropPtr();

    virtual IMAPIProp* GetMapiProp() const = 0;
    virtual HRESULT SetOneProp(const SPropValue* value);
    // The value is MAPI memory the caller frees, also when it comes from
    // the pending writes (a copy).
    virtual HRESULT GetOneProp(ULONG tag, SPropValue** value);
    virtual void SaveChanges(ULONG flags);

    bool IsEmpty() const { return GetMapiProp() == nullptr; }
    void SaveProps();
    void FreePending();
    void AllocPending();
    // Sends the pending values to the object and frees them, whatever the
    // outcome; the result of the write.
    HRESULT WritePending();

    CBinary GetBinaryProp(ULONG tag);
    void GetBinaryProp(ULONG tag, CBinary& out);
    HRESULT SetBinaryProp(ULONG tag, const SBinary* value);
    CPropValue GetProp(ULONG tag);
    // count, then that many tags. The holder does not own the array.
    CPropValue GetProps(ULONG* outCount, ULONG count, ...);
    HRESULT GetPropsHr(ULONG flags, ULONG* outCount, SPropValue** values, ULONG count, ...);

    // The full tag (ID | type) of a named property; raises
    // CMAPIException(MAPI_E_NOT_FOUND, "CGenMapiPropPtr::GetIDFromName")
    // when the name cannot be mapped.
    ULONG GetIDFromName(const GUID* set, const WCHAR* name, ULONG type, ULONG flags);
    ULONG GetIDFromName(const GUID* set, LONG id, ULONG type, ULONG flags);
    static ULONG GetIDFromName(IMAPIProp* prop, const GUID* set, const WCHAR* name, ULONG type,
                               ULONG flags);
    static ULONG GetIDFromName(IMAPIProp* prop, const GUID* set, LONG id, ULONG type, ULONG flags);
    // Name builders: count of the values that follow (two per name: the
    // property set GUID*, then the wide name or the LONG identifier).
    HRESULT GetIDsFromStringNames(ULONG flags, LPSPropTagArray* tags, int count, ...);
    HRESULT GetIDsFromNumericNames(ULONG flags, LPSPropTagArray* tags, int count, ...);
    static HRESULT GetIDsFromNames(IMAPIProp* prop, ULONG flags, LPSPropTagArray* tags,
                                   const std::vector<MAPINAMEID>& names);

    // Typed access.
    std::string GetStringProp(ULONG tag);
    // A text property read through a stream (values too big for GetProps).
    std::string GetStreamText(ULONG tag);
    std::string GetStringPropOrEmpty(ULONG tag);
    // The road GetStringPropOrEmpty takes, without reading a large value:
    // text := the value when GetProps gives it; for a value too big for
    // GetProps, a read-only stream on it instead (the caller releases it).
    // Null and "" when the value is missing or cannot be read; never raises.
    IStream* GetStringPropOrStream(ULONG tag, std::string& text);
    void SetStringProp(ULONG tag, const char* text);
    void SetWideStringProp(ULONG tag, const WCHAR* text);
    LONG GetLongProp(ULONG tag);
    LONG GetLongPropOrZero(ULONG tag);
    HRESULT SetLongProp(ULONG tag, LONG value);
    HRESULT SetProp(ULONG tag, LONG value);
    HRESULT SetProp(ULONG tag, ULONG value);
    // field points at a value of the tag's type, as it stands in the
    // value field of an SPropValue (a double, an SBinary, a text pointer...).
    HRESULT SetProp(ULONG tag, const void* field);
    HRESULT SetProp(ULONG tag, CPropValue value);
    std::string GetSubject();

    // Named properties (PS_PUBLIC_STRINGS unless a set is given).
    std::string GetPublicPropText(const WCHAR* name, ULONG type);
    std::string GetPublicStringProp(const WCHAR* name);
    std::string GetNamedStringPropOrEmpty(const WCHAR* name, const GUID* set = nullptr);
    std::string GetNamedStringPropOrEmpty(LONG id, const GUID* set = nullptr);
    SPropValue* GetPublicProp(const WCHAR* name, ULONG type);
    LONG GetPublicLongProp(const WCHAR* name);
    LONG GetPublicLongPropOr(const WCHAR* name, ULONG type, LONG fallback);
    void SetPublicProp(const WCHAR* name, ULONG type, LONG value);
    void SetPublicProp(const WCHAR* name, ULONG type, ULONG value);
    void SetPublicProp(const WCHAR* name, ULONG type, const void* field);

    // Bodies. GetBodyText never raises; the writers raise CMAPIException
    // when the body cannot be written (nothing half-written is committed).
    std::string GetBodyText();
    // The text GetBodyText gives, handed to take in pieces (joined, they are
    // that text) rather than gathered; nothing more once a read fails.
    void ReadBodyText(const std::function<void(const char*, size_t)>& take);
    void SetBodyText(const char* text);
    void SetBodyTextW(const WCHAR* text);
    void SetRTFText(const char* rtf, bool sync);
    void SetHTMLAsRTF(const char* html);

    // Property streams.
    IStream* OpenStreamProp(ULONG tag);
    // C run-time buffer (free) of the bytes and a zero byte.
    char* ReadStreamProp(ULONG tag, ULONG* count, ULONG step);
    void WriteStreamProp(ULONG tag, const char* text);

    SPropValue* pending = nullptr;
    ULONG pendingCount = 0;
    std::string bodyText;
    int deferredWrites = 0;

protected:
    // The interface, or CMAPIException(MAPI_E_INVALID_OBJECT) when empty.
    IMAPIProp* Prop() const;
    HRESULT WriteOne(ULONG tag, const _PV& value);
};

class CGenMapiContPtr {
public:
    virtual ~CGenMapiContPtr() = default;
    virtual IMAPIContainer* GetMapiContainer() const = 0;

    IMAPITable* _rawContentsTable();
    IMAPITable* _rawAssociatedTable();
    IMAPITable* _rawHierrarchyTable();

    IMAPIPropPtr OpenEntry(const SPropValue& id, LPCIID iid, ULONG flags, ULONG* type);
    IMAPIPropPtr OpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type);
    IMAPIPropPtr OpenEntryv(const SBinary& id);
    IMAPIPropPtr OpenEntryv(const SBinary& id, ULONG flags);
    IMAPIPropPtr OpenEntryv(const SBinary& id, ULONG flags, ULONG* type);
    IMAPIPropPtr OpenEntryv(const SPropValue& id);
    IMAPIPropPtr OpenEntryv(const SPropValue& id, ULONG flags);
    IMAPIPropPtr OpenEntryv(const SPropValue& id, ULONG flags, ULONG* type);

    HRESULT _rawOpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, ULONG flags, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, ULONG flags, ULONG* type, IUnknown** out);
    HRESULT _rawOpenEntry(const SPropValue& id, LPCIID iid, ULONG flags, ULONG* type,
                          IUnknown** out);
    HRESULT _rawOpenEntry(const SPropValue& id, IUnknown** out);
    HRESULT _rawOpenEntry(const SPropValue& id, ULONG flags, IUnknown** out);
    HRESULT _rawOpenEntry(const SPropValue& id, ULONG flags, ULONG* type, IUnknown** out);

    // The subfolder with exactly that display name, or an empty wrapper.
    IMAPIPropPtr FindSubfolder(const char* name);
    IMAPIContainerPtr Parent(IMAPISession* session);
    IMAPIContainerPtr Parent(IMsgStore* store);
    IMsgStorePtr MsgStore(IMAPISession* session);

protected:
    IMAPIContainer* Container() const;
};

// The interface-holding part shared by the concrete wrappers.
template <class I>
class CMapiObjectPtr : public CGenMapiPropPtr {
public:
    CMapiObjectPtr() = default;
    // Takes over the reference of p.
    explicit CMapiObjectPtr(I* p) : ptr(p) {}
    CMapiObjectPtr(const CMapiObjectPtr& other) : CGenMapiPropPtr(other), ptr(other.ptr) {
        if (ptr) ptr->AddRef();
    }
    // Shares the object of another wrapper (one more reference).
    template <class J>
    explicit CMapiObjectPtr(const CMapiObjectPtr<J>& other)
        : CGenMapiPropPtr(other), ptr(reinterpret_cast<I*>(other.Get())) {
        if (ptr) ptr->AddRef();
    }
    CMapiObjectPtr& operator=(const CMapiObjectPtr& other) {
        if (this != &other) {
            if (other.ptr) other.ptr->AddRef();
            Release();
            ptr = other.ptr;
            CGenMapiPropPtr::operator=(other);
        }
        return *this;
    }
    ~CMapiObjectPtr() override { Release(); }

    IMAPIProp* GetMapiProp() const override { return ptr; }
    I* Get() const { return ptr; }
    I* operator->() const {
        if (!ptr) throw CMAPIException(MAPI_E_INVALID_OBJECT, nullptr);
        return ptr;
    }
    explicit operator bool() const { return ptr != nullptr; }
    // Replaces the object; takes over the reference of p.
    void Attach(I* p) {
        Release();
        ptr = p;
    }
    I* Detach() {
        I* p = ptr;
        ptr = nullptr;
        return p;
    }
    void Release() {
        if (ptr) ptr->Release();
        ptr = nullptr;
    }

protected:
    I* Checked() const { return operator->(); }
    I* ptr = nullptr;
};

class IMAPIPropPtr : public CMapiObjectPtr<IMAPIProp> {
public:
    using CMapiObjectPtr::CMapiObjectPtr;
};

class IAttachPtr : public CMapiObjectPtr<IAttach> {
public:
    using CMapiObjectPtr::CMapiObjectPtr;
    void SaveChanges(ULONG flags) override;
};

struct CRecipient {
    std::string displayName;
    std::string emailAddress;
    std::string addressType;
    LONG recipientType = 0;
    CBinary entryId;
};

class CRecipientArray : public std::vector<CRecipient*> {
public:
    CRecipientArray() = default;
    CRecipientArray(const CRecipientArray&) = delete;
    CRecipientArray& operator=(const CRecipientArray&) = delete;
    ~CRecipientArray();
};

class IMessagePtr : public CMapiObjectPtr<IMessage> {
public:
    using CMapiObjectPtr::CMapiObjectPtr;

    // Decompressed RTF; raises when the message has no RTF body.
    std::string GetRTFText();
    // PR_BODY_HTML, else the HTML inside the RTF's \fromhtml1 wrapper.
    std::string GetHTMLText();

    CRecipientArray* rawGetRecipients();
    HRESULT AddRecipient(IMAPISession* session, const char* name, const char* address,
                         const char* addressType, bool richText, LONG recipientType);
    IMessage* SendCopyTo(IMAPISession* session, const char* name, const char* address,
                         const char* addressType, bool richText, bool submit);

    HRESULT CreateAttachment(const char* fileName, LONG method, IAttach** out);
    // HRESULT of the first failing step; a failed data write leaves the
    // attachment unsaved and not handed out.
    HRESULT AddAttachment(const void* data, ULONG size, const char* fileName,
                          IAttach** out = nullptr);
    HRESULT AddFileAttachment(FILE* file, const char* fileName, IAttach** out = nullptr);
    void DeleteAttachmentsByName(const char* fileName);
};

class IMAPIContainerPtr : public CMapiObjectPtr<IMAPIContainer>, public CGenMapiContPtr {
public:
    using CMapiObjectPtr::CMapiObjectPtr;
    IMAPIContainer* GetMapiContainer() const override { return ptr; }
};

class IMAPIFolderPtr : public CMapiObjectPtr<IMAPIFolder>, public CGenMapiContPtr {
public:
    using CMapiObjectPtr::CMapiObjectPtr;
    IMAPIContainer* GetMapiContainer() const override { return ptr; }

    // One reference, owned by the caller.
    IMessage* CreateMessage(LPCIID iid, ULONG flags);
    IMAPIFolder* CreateFolder(ULONG type, const char* name, const char* comment, ULONG flags);
    void DeleteMessage(const SBinary& entryId);
};

class IMsgStorePtr : public CMapiObjectPtr<IMsgStore> {
public:
    using CMapiObjectPtr::CMapiObjectPtr;
    ~IMsgStorePtr() override { Release(); }

    IMAPIPropPtr OpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type = nullptr);
    IMAPIPropPtr OpenEntry(const SBinary& id);
    IMAPIPropPtr OpenEntry(ULONG cb, const BYTE* id);
    IMAPIPropPtr OpenEntry(const SBinary& id, ULONG flags);
    IMAPIPropPtr OpenEntry(const SBinary& id, ULONG flags, ULONG* type);
    HRESULT _rawOpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, IUnknown** out);
    HRESULT _rawOpenEntry(ULONG cb, const BYTE* id, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, ULONG flags, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, ULONG flags, ULONG* type, IUnknown** out);
    bool CompareEntryIDs(const SBinary& a, const SBinary& b);

    IMAPIFolderPtr _getIPMRoot();
    IMAPIFolderPtr OpenDeletedItems();
    IMAPIFolderPtr GetReceiveFolder(const char* messageClass);
    IMAPITable* GetReceiveFolderTable();
    // Display names from the store down to the folder; "error" marks a
    // failure while climbing.
    std::string GetFolderPath(const SBinary& folderId, char separator);
};

class IMAPISessionPtr {
public:
    IMAPISessionPtr() = default;
    // Takes over the reference of session.
    explicit IMAPISessionPtr(IMAPISession* s) : session(s) {}
    IMAPISessionPtr(const IMAPISessionPtr&) = delete;
    IMAPISessionPtr& operator=(const IMAPISessionPtr&) = delete;
    ~IMAPISessionPtr();
    IMAPISession* Get() const { return session; }

    IUnknown* OpenEntry(const SBinary& id);
    IUnknown* OpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type);
    IUnknown* OpenEntry(const SBinary& id, ULONG flags);
    IUnknown* OpenEntry(const SBinary& id, ULONG flags, ULONG* type);
    HRESULT _rawOpenEntry(const SBinary& id, LPCIID iid, ULONG flags, ULONG* type, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, ULONG flags, IUnknown** out);
    HRESULT _rawOpenEntry(const SBinary& id, ULONG flags, ULONG* type, IUnknown** out);

    // Kept by the wrapper; not to be released by the caller.
    IMAPITable* GetMsgStoresTable();
    // One reference owned by the caller, or null.
    IMsgStore* OpenDefaultStore();
    IMAPIFolder* OpenInbox();
    // wantedType (MAPI_FOLDER, MAPI_MESSAGE...), when not 0, is the only kind
    // of object accepted; another raises MAPI_E_INVALID_TYPE.
    IMAPIPropPtr OpenStoreEntry(const SBinary* storeId, const SBinary& id, ULONG flags,
                                ULONG wantedType = 0);
    // The store of a store entry identifier (one reference, the caller's);
    // an identifier of another kind of object raises MAPI_E_INVALID_TYPE.
    IMsgStore* OpenStore(const SBinary& storeId);
    CBinary GetStoreEntryID(const SBinary& id);
    HRESULT OpenStoreByName(const char* name, IUnknown** out);
    IMAPIFolder* _rawOpenOutbox();
    IMAPIFolder* _rawOpenSentItems();
    IMAPIFolderPtr OpenFolder(const SBinary& storeId, const SBinary& folderId);
    IMAPIContainerPtr OpenOutbox();
    IMAPIContainerPtr OpenSentItems();
    static int GetSpecialFolderKind(IMAPISession* session, IMAPIProp* folder);
    HRESULT ShowMessageForm(IMessage* message);

    IMAPISession* session = nullptr;
    IMAPITable* storesTable = nullptr;

private:
    IMAPISession* Checked() const;
    // The store whose record key matches the entry ID's provider UID.
    IMsgStore* FindStoreOf(const SBinary& id);
};

// Holder of a table for SeekRow.
class IMAPITablePtr {
public:
    IMAPITablePtr() = default;
    explicit IMAPITablePtr(IMAPITable* t) : table(t) {}
    IMAPITablePtr(const IMAPITablePtr&) = delete;
    IMAPITablePtr& operator=(const IMAPITablePtr&) = delete;
    ~IMAPITablePtr() {
        if (table) table->Release();
    }
    IMAPITable* Get() const { return table; }
    // Rows sought; raises CMAPIException(code, "IMAPITable.SeekRow").
    LONG SeekRow(LONG rowCount, BOOKMARK origin);
    IMAPITable* table = nullptr;
};

// ---- table operations (count, then that many tags) ----
SRowSet* QueryAllRows(IMAPITable* table, ULONG count, ...);
HRESULT QueryAllRowsFiltered(IMAPITable* table, SRestriction* restriction, SSortOrderSet* sort,
                             SRowSet** rows, ULONG count, ...);
HRESULT QueryRowsWithColumns(IMAPITable* table, SRowSet** rows, LONG rowCount, ULONG flags,
                             ULONG count, ...);
HRESULT SetTableColumns(IMAPITable* table, ULONG count, ...);

// Moves a message into the target folder (Deleted Items when none is given
// or it cannot be opened); the source is deleted only after the copy was
// made and saved. Never raises.
void MoveMessageToFolder(IMsgStorePtr store, IMAPIFolderPtr source, CBinary entryId,
                         CBinary targetId = CBinary());

// The hidden message of the folder's associated contents with that subject
// and class; created (not saved) when missing and create is set.
IMAPIPropPtr OpenAssociatedMessage(IMAPIFolderPtr folder, const char* subject,
                                   const char* messageClass, bool create);

IMAPIPropPtr CreateFolderPath(IMAPIFolderPtr parent, const char* path, char separator);
IMAPIPropPtr OpenFolderPath(IMAPIContainerPtr start, const char* path, char separator);

// Attachment data, or null; size is the number of bytes read. Attachments
// above kMaxAttachmentRead bytes are refused.
constexpr ULONG kMaxAttachmentRead = 64u * 1024u * 1024u;
BYTE* ReadAttachmentByNumber(IMessage* message, ULONG number, ULONG* size);
