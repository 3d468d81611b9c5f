// Wrappers: references, deferred writes, named properties, typed access,
// empty wrappers.
#include <comdef.h>

#include "MapiFixture.h"

namespace {

using winlayer::mapi::InjectFailure;

TEST_F(MapiTest, CreatedMessageReleasedWithItsWrapperLeavesNoReference) {
    IMessage* raw = inbox.CreateMessage(nullptr, 0);
    raw->AddRef();
    {
        IMessagePtr m(raw);
        IMessagePtr copy(m);
    }
    EXPECT_EQ(0u, raw->Release());
}

TEST_F(MapiTest, DeferredWritesQueueUpToFortyNineValues) {
    IMessagePtr m = NewMessage();
    m.deferredWrites = 1;
    winlayer::mapi::StartRecording();
    for (int i = 0; i < 49; ++i) m.SetLongProp(PROP_TAG(PT_LONG, 0x6700 + i), i);
    EXPECT_EQ(49u, m.pendingCount);
    EXPECT_TRUE(winlayer::mapi::RecordedCalls().empty());
    m.SetLongProp(PROP_TAG(PT_LONG, 0x6740), 49);
    auto calls = winlayer::mapi::StopRecording();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ("IMessage::SetProps", calls[0].method);
    EXPECT_EQ(1u, m.pendingCount);
    m.deferredWrites = 0;
    EXPECT_EQ(48, m.GetLongProp(PROP_TAG(PT_LONG, 0x6730)));
}

TEST_F(MapiTest, DeferredReadReturnsACopyOfTheLatestPendingValue) {
    IMessagePtr m = NewMessage("stored");
    m.deferredWrites = 1;
    m.SetStringProp(PR_SUBJECT, "first");
    m.SetStringProp(PR_SUBJECT, "queued");
    winlayer::mapi::StartRecording();
    SPropValue* v = nullptr;
    ASSERT_EQ(S_OK, m.GetOneProp(PR_SUBJECT, &v));
    EXPECT_TRUE(winlayer::mapi::RecordedCalls().empty());
    EXPECT_STREQ("queued", v->Value.lpszA);
    EXPECT_NE(m.pending, v);
    size_t bad = winlayer::mapi::BadFreeCount();
    MAPIFreeBuffer(v);  // the caller frees it like any other value
    EXPECT_EQ(bad, winlayer::mapi::BadFreeCount());
    EXPECT_EQ("queued", m.GetStringProp(PR_SUBJECT));
    EXPECT_EQ("", m.GetStringPropOrEmpty(PR_BODY));
    EXPECT_FALSE(Calls().empty());  // another tag goes to MAPI
    winlayer::mapi::StopRecording();
    m.SaveChanges(KEEP_OPEN_READWRITE);
    m.deferredWrites = 0;
    EXPECT_EQ("queued", m.GetStringProp(PR_SUBJECT));
}

TEST_F(MapiTest, SavePropsFailureShowsOneBoxAndDropsThePending) {
    IMessagePtr m = NewMessage("kept");
    m.deferredWrites = 1;
    winlayer::mapi::StartRecording();
    m.SaveProps();
    EXPECT_TRUE(winlayer::mapi::StopRecording().empty());
    m.SetStringProp(PR_SUBJECT, "lost");
    InjectFailure("IMessage::SetProps", MAPI_E_NOT_ENOUGH_DISK);
    m.SaveProps();
    auto boxes = winlayer::MessageBoxes();
    ASSERT_EQ(1u, boxes.size());
    EXPECT_EQ("SaveProps", boxes[0].caption);
    EXPECT_EQ(0u, m.pendingCount);
    EXPECT_EQ(nullptr, m.pending);
    winlayer::mapi::ClearFailures();
    m.deferredWrites = 0;
    EXPECT_EQ("kept", m.GetStringProp(PR_SUBJECT));
}

TEST_F(MapiTest, DestroyingAWrapperFreesPendingValuesUnwritten) {
    CBinary id = SavedMessage("saved");
    size_t live = winlayer::mapi::LiveBuffers();
    {
        IMessagePtr m = Reopen(id);
        m.deferredWrites = 1;
        m.SetStringProp(PR_SUBJECT, "never");
    }
    EXPECT_EQ(live, winlayer::mapi::LiveBuffers());
    EXPECT_EQ("saved", Reopen(id).GetStringProp(PR_SUBJECT));
}

TEST_F(MapiTest, GetIDFromNameGivesTheRequestedTypeOrRaises) {
    IMessagePtr m = NewMessage();
    ULONG tag = m.GetIDFromName(&PS_PUBLIC_STRINGS, u"Spam", PT_DOUBLE, MAPI_CREATE);
    EXPECT_EQ(static_cast<ULONG>(PT_DOUBLE), PROP_TYPE(tag));
    EXPECT_GE(PROP_ID(tag), 0x8000u);
    EXPECT_EQ(tag, CGenMapiPropPtr::GetIDFromName(m.Get(), &PS_PUBLIC_STRINGS, u"Spam", PT_DOUBLE,
                                                  MAPI_CREATE));
    ULONG numeric = m.GetIDFromName(&PSETID_Common, 0x853A, PT_MV_STRING8, MAPI_CREATE);
    EXPECT_EQ(static_cast<ULONG>(PT_MV_STRING8), PROP_TYPE(numeric));
    // A name that is not registered and may not be created cannot be mapped.
    EXPECT_MAPI_THROW(m.GetIDFromName(&PS_PUBLIC_STRINGS, u"Unknown", PT_LONG, 0), MAPI_E_NOT_FOUND,
                      "CGenMapiPropPtr::GetIDFromName");
    InjectFailure("IMessage::GetIDsFromNames", MAPI_E_NO_ACCESS);
    EXPECT_MAPI_THROW(m.GetIDFromName(&PS_PUBLIC_STRINGS, u"Spam", PT_DOUBLE, MAPI_CREATE),
                      MAPI_E_NO_ACCESS, "");
}

TEST_F(MapiTest, EmptyWrappersRaiseInvalidObject) {
    IMessagePtr empty;
    EXPECT_MAPI_THROW(empty.GetLongProp(PR_IMPORTANCE), MAPI_E_INVALID_OBJECT, "");
    EXPECT_MAPI_THROW(empty.SaveChanges(0), MAPI_E_INVALID_OBJECT, "");
    EXPECT_MAPI_THROW(empty.GetRTFText(), MAPI_E_INVALID_OBJECT, "");
    EXPECT_MAPI_THROW(IMAPIFolderPtr().CreateMessage(nullptr, 0), MAPI_E_INVALID_OBJECT, "");
    EXPECT_MAPI_THROW(IMAPIFolderPtr()._rawHierrarchyTable(), MAPI_E_INVALID_OBJECT, "");
    EXPECT_EQ(nullptr, IMAPIFolderPtr()._rawContentsTable());
    EXPECT_EQ("", empty.GetStringPropOrEmpty(PR_SUBJECT));
    EXPECT_EQ(0, empty.GetLongPropOrZero(PR_IMPORTANCE));
    EXPECT_EQ("", empty.GetBodyText());
    EXPECT_EQ("", empty.GetSubject());
    EXPECT_MAPI_THROW(IMAPISessionPtr().OpenDefaultStore(), MAPI_E_INVALID_OBJECT, "");
}

TEST_F(MapiTest, TypedReadersRaiseOrForgive) {
    IMessagePtr m = NewMessage("");
    m.SetLongProp(PR_IMPORTANCE, 2);
    EXPECT_EQ("", m.GetStringProp(PR_IMPORTANCE));  // exists, but a long
    EXPECT_MAPI_THROW(m.GetStringProp(PR_BODY), MAPI_E_NOT_FOUND, "");
    for (ULONG tag : {static_cast<ULONG>(PR_BODY), static_cast<ULONG>(PR_IMPORTANCE),
                      static_cast<ULONG>(PR_SUBJECT_W)})
        EXPECT_EQ("", m.GetStringPropOrEmpty(tag)) << std::hex << tag;
    EXPECT_EQ(2, m.GetLongProp(PR_IMPORTANCE));
    EXPECT_MAPI_THROW(m.GetLongProp(PR_PRIORITY), MAPI_E_NOT_FOUND, "CGenMapiPropPtr::GetLongProp");
    EXPECT_EQ(0, m.GetLongPropOrZero(PR_PRIORITY));
    EXPECT_EQ(0, inbox.GetLongPropOrZero(PROP_TAG(PT_LONG, 0x6001)));
    m.SetStringProp(PR_SUBJECT, nullptr);  // touches nothing
    EXPECT_EQ("", m.GetSubject());         // an empty subject was read
    IMessagePtr noSubject(inbox.CreateMessage(nullptr, 0));
    noSubject.SetStringProp(PR_DISPLAY_NAME, "shown");
    EXPECT_EQ("shown", noSubject.GetSubject());
    EXPECT_EQ("Inbox", inbox.GetSubject());

    InjectFailure("IMessage::SetProps", MAPI_E_NO_ACCESS);
    EXPECT_MAPI_THROW(m.SetLongProp(PR_IMPORTANCE, 1), MAPI_E_NO_ACCESS,
                      "CGenMapiPropPtr::SetLongProp");
    EXPECT_MAPI_THROW(m.SetProp(PR_IMPORTANCE, LONG(1)), MAPI_E_NO_ACCESS,
                      "CGenMapiPropPtr::SetProp");
    EXPECT_MAPI_THROW(m.SetStringProp(PR_SUBJECT, "x"), MAPI_E_NO_ACCESS, "");
}

TEST_F(MapiTest, PublicStringProperties) {
    IMessagePtr m = NewMessage();
    EXPECT_EQ(7, m.GetPublicLongPropOr(u"Trained", PT_LONG, 7));
    // The read registered the name.
    EXPECT_NO_THROW(m.GetIDFromName(&PS_PUBLIC_STRINGS, u"Trained", PT_LONG, 0));
    m.SetPublicProp(u"Trained", PT_LONG, LONG(3));
    EXPECT_EQ(3, m.GetPublicLongProp(u"Trained"));
    EXPECT_EQ("3", m.GetPublicPropText(u"Trained", PT_LONG));
    double score = 0.25;
    m.SetPublicProp(u"Spam", PT_DOUBLE, &score);
    EXPECT_EQ("0.25", m.GetPublicPropText(u"Spam", PT_DOUBLE));
    EXPECT_EQ("", m.GetNamedStringPropOrEmpty(u"Missing"));
    EXPECT_MAPI_THROW(m.GetPublicStringProp(u"Missing"), MAPI_E_NOT_FOUND, "");
}

}  // namespace

namespace {

TEST_F(MapiTest, SaveChangesRaisesWhenThePendingValuesWereNotWritten) {
    CBinary id = SavedMessage("kept");
    IMessagePtr m = Reopen(id);
    m.deferredWrites = 1;
    m.SetStringProp(PR_SUBJECT, "lost");
    InjectFailure("IMessage::SetProps", MAPI_E_NOT_ENOUGH_DISK);
    EXPECT_MAPI_THROW(m.SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NOT_ENOUGH_DISK, "SaveProps");
    winlayer::mapi::ClearFailures();
    EXPECT_EQ(0u, m.pendingCount);
    // A value the object refuses (a problem entry) fails the save as well.
    m.SetStringProp(PR_SUBJECT, "refused");
    InjectFailure("IMessage::SetProps", MAPI_E_NO_ACCESS, PR_SUBJECT);
    EXPECT_MAPI_THROW(m.SaveChanges(KEEP_OPEN_READWRITE), MAPI_E_NO_ACCESS, "SaveProps");
    winlayer::mapi::ClearFailures();
    EXPECT_EQ("kept", Reopen(id).GetStringProp(PR_SUBJECT));
}

// Values given by address are taken whole, whatever their size.
TEST_F(MapiTest, SetPropTakesTheWholeValueOfItsType) {
    IMessagePtr m = NewMessage();
    BYTE bytes[] = {1, 2, 3, 0, 5};
    SBinary bin{sizeof bytes, bytes};
    m.SetProp(PROP_TAG(PT_BINARY, 0x6701), &bin);
    CBinary back = m.GetBinaryProp(PROP_TAG(PT_BINARY, 0x6701));
    ASSERT_EQ(sizeof bytes, back.cb);
    EXPECT_EQ(0, std::memcmp(bytes, back.lpb, sizeof bytes));
    const char* text = "pointed to";
    m.SetProp(PROP_TAG(PT_STRING8, 0x6702), &text);
    EXPECT_EQ("pointed to", m.GetStringProp(PROP_TAG(PT_STRING8, 0x6702)));
    double d = 2.5;
    m.SetProp(PROP_TAG(PT_DOUBLE, 0x6703), &d);
    m.SetPublicProp(u"Blob", PT_BINARY, &bin);
    ULONG tag = m.GetIDFromName(&PS_PUBLIC_STRINGS, u"Blob", PT_BINARY, MAPI_CREATE);
    EXPECT_EQ(sizeof bytes, m.GetBinaryProp(tag).cb);
}

// Pending values belong to the object they were written for.
TEST_F(MapiTest, AssignmentDropsTheTargetsPendingValues) {
    CBinary first = SavedMessage("first"), second = SavedMessage("second");
    IMessagePtr a = Reopen(first);
    a.deferredWrites = 1;
    a.SetStringProp(PR_SUBJECT, "meant for first");
    size_t live = winlayer::mapi::LiveBuffers();
    a = Reopen(second);
    EXPECT_EQ(0u, a.pendingCount);
    EXPECT_LT(winlayer::mapi::LiveBuffers(), live);
    a.SaveChanges(KEEP_OPEN_READWRITE);
    EXPECT_EQ("second", Reopen(second).GetStringProp(PR_SUBJECT));
    EXPECT_EQ("first", Reopen(first).GetStringProp(PR_SUBJECT));
}

}  // namespace
