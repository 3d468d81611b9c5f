// A store with an inbox (MapiTest) and helpers that make messages with
// senders, recipients, texts and attachments.
#pragma once

#include <string>
#include <vector>

#include "MapiFixture.h"
#include "winlayer/testing.h"

struct TestMail {
    std::string subject = "subject";
    std::string senderName;
    std::string senderAddress;
    std::string body;
    std::string html;
    std::vector<std::pair<std::string, std::string>> recipients;  // name, address
    std::vector<std::pair<std::string, std::string>> attachments;  // long name, data
    std::string shortName;  // of one more attachment without a long name
};

class RulesTest : public MapiTest {
public:
    void SetUp() override {
        MapiTest::SetUp();
        root = store._getIPMRoot();
        dir = winlayer::test::MakeTempDir("rules");
    }
    void TearDown() override {
        root = IMAPIFolderPtr();
        MapiTest::TearDown();
    }

    IMessagePtr Make(const TestMail& mail, IMAPIFolderPtr folder = IMAPIFolderPtr()) {
        IMAPIFolderPtr& where = folder ? folder : inbox;
        IMessagePtr m(where.CreateMessage(nullptr, 0));
        m.SetStringProp(PR_SUBJECT, mail.subject.c_str());
        if (!mail.senderName.empty()) m.SetStringProp(PR_SENDER_NAME, mail.senderName.c_str());
        if (!mail.senderAddress.empty())
            m.SetStringProp(PR_SENDER_EMAIL_ADDRESS, mail.senderAddress.c_str());
        if (!mail.body.empty()) m.SetBodyText(mail.body.c_str());
        if (!mail.html.empty()) m.SetStringProp(PR_BODY_HTML, mail.html.c_str());
        for (const auto& [name, address] : mail.recipients)
            EXPECT_EQ(S_OK, m.AddRecipient(session->Get(), name.c_str(), address.c_str(), "SMTP", false, MAPI_TO));
        for (const auto& [name, data] : mail.attachments)
            EXPECT_EQ(S_OK, m.AddAttachment(data.data(), static_cast<ULONG>(data.size()), name.c_str()));
        if (!mail.shortName.empty()) {
            IAttach* a = nullptr;
            EXPECT_EQ(S_OK, m->CreateAttach(nullptr, 0, &count, &a));
            IAttachPtr attach(a);
            attach.SetStringProp(PR_ATTACH_FILENAME, mail.shortName.c_str());
            attach.SetLongProp(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
            attach.SaveChanges(KEEP_OPEN_READWRITE);
        }
        m.SaveChanges(KEEP_OPEN_READWRITE);
        return m;
    }

    // Messages of a folder: their subjects.
    std::vector<std::string> Subjects(IMAPIFolderPtr& folder) {
        std::vector<std::string> out;
        IMAPITablePtr table(folder._rawContentsTable());
        CRowSet rows(QueryAllRows(table.Get(), 1, PR_SUBJECT));
        for (ULONG i = 0; i < rows.Count(); i++) out.push_back(rows.GetProp(i, 0).GetString());
        return out;
    }

    IMAPIFolderPtr Folder(const char* name) { return IMAPIFolderPtr(root.CreateFolder(FOLDER_GENERIC, name, "", OPEN_IF_EXISTS)); }

    std::string Write(const std::string& name, const std::string& text) {
        std::string path = dir + "/" + name;
        winlayer::test::WriteAll(path, text);
        return path;
    }

    IMAPIFolderPtr root;
    std::string dir;
    ULONG count = 0;
};
