// Message-store throughput: N messages of a realistic size (transport
// headers, a 10 KB plain body, an HTML body) are created and saved, opened
// and read back, and the folder's contents table is walked, restricted and
// sorted. Prints operations per second. Runs in a temporary machine
// directory unless WINLAYER_ROOT is set.
//
//   bench_mapi [--messages N]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "mapiutil.h"
#include "winlayer/mapi.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

void Report(const char* what, size_t ops, double secs) {
    std::printf("%-34s %8zu ops %8.3f s %10.0f ops/s\n", what, ops, secs,
                secs > 0 ? ops / secs : 0.0);
}

std::string Headers(int i) {
    std::string h;
    for (int k = 0; k < 6; ++k)
        h += "Received: from relay" + std::to_string(k) + ".example.net (relay" +
             std::to_string(k) + ".example.net [192.0.2." + std::to_string(k + 1) +
             "])\r\n\tby mx.example.org with ESMTP id " + std::to_string(i * 7 + k) +
             "\r\n\tfor <user@example.org>; Tue, 15 Dec 2026 19:30:10 +0000\r\n";
    h += "From: Sender " + std::to_string(i) + " <sender" + std::to_string(i % 97) +
         "@example.com>\r\n";
    h += "To: user@example.org\r\nSubject: Message number " + std::to_string(i) + "\r\n";
    h += "Message-ID: <" + std::to_string(i) + "@example.com>\r\nMIME-Version: 1.0\r\n";
    h += "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n";
    return h;
}

std::string Body(int i) {
    std::string b;
    const char* words[] = {"lorem", "ipsum", "dolor",   "sit",    "amet",
                           "offer", "free",  "meeting", "report", "tomorrow"};
    unsigned seed = static_cast<unsigned>(i) * 2654435761u;
    while (b.size() < 10 * 1024) {
        seed = seed * 1103515245u + 12345u;
        b += words[(seed >> 16) % 10];
        b += (seed & 0x700) ? " " : ".\r\n";
    }
    return b;
}

HRESULT Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) {
        std::fprintf(stderr, "%s failed: 0x%08X\n", what, static_cast<unsigned>(hr));
        std::exit(1);
    }
    return hr;
}

}  // namespace

int main(int argc, char** argv) {
    size_t count = 10000;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--messages") == 0) count = std::strtoul(argv[i + 1], nullptr, 10);
    std::string tmp;
    if (!getenv("WINLAYER_ROOT")) {
        tmp = (std::filesystem::temp_directory_path() / "bench-mapi-XXXXXX").string();
        if (!mkdtemp(tmp.data())) return 2;
        setenv("WINLAYER_ROOT", tmp.c_str(), 1);
    }
    Check(MAPIInitialize(nullptr), "MAPIInitialize");
    winlayer::mapi::CreateProfile("Bench");
    Check(winlayer::mapi::AddStore("Bench", winlayer::mapi::StoreLayout(), true), "AddStore");
    LPMAPISESSION session = nullptr;
    Check(MAPILogonEx(0, nullptr, nullptr, MAPI_USE_DEFAULT, &session), "MAPILogonEx");
    LPMAPITABLE stores = nullptr;
    Check(session->GetMsgStoresTable(0, &stores), "GetMsgStoresTable");
    SizedSPropTagArray(1, eidCol) = {1, {PR_ENTRYID}};
    LPSRowSet rows = nullptr;
    Check(HrQueryAllRows(stores, reinterpret_cast<LPSPropTagArray>(&eidCol), nullptr, nullptr, 0,
                         &rows),
          "stores");
    LPMDB store = nullptr;
    Check(session->OpenMsgStore(0, rows->aRow[0].lpProps[0].Value.bin.cb,
                                reinterpret_cast<LPENTRYID>(rows->aRow[0].lpProps[0].Value.bin.lpb),
                                nullptr, MAPI_BEST_ACCESS, &store),
          "OpenMsgStore");
    FreeProws(rows);
    stores->Release();
    ULONG cb;
    LPENTRYID inboxId;
    Check(store->GetReceiveFolder(const_cast<char*>(""), 0, &cb, &inboxId, nullptr),
          "GetReceiveFolder");
    ULONG type;
    LPMAPIFOLDER inbox = nullptr;
    Check(store->OpenEntry(cb, inboxId, nullptr, MAPI_BEST_ACCESS, &type,
                           reinterpret_cast<LPUNKNOWN*>(&inbox)),
          "OpenEntry inbox");
    MAPIFreeBuffer(inboxId);

    // Create and save.
    std::vector<std::vector<BYTE>> ids;
    ids.reserve(count);
    auto start = Clock::now();
    for (size_t i = 0; i < count; ++i) {
        std::string headers = Headers(static_cast<int>(i)), body = Body(static_cast<int>(i));
        std::string html = "<html><body><p>" + body + "</p></body></html>";
        std::string subject = "Message number " + std::to_string(i);
        std::string sender = "sender" + std::to_string(i % 97) + "@example.com";
        LPMESSAGE m = nullptr;
        Check(inbox->CreateMessage(nullptr, 0, &m), "CreateMessage");
        SPropValue v[6] = {};
        v[0].ulPropTag = PR_TRANSPORT_MESSAGE_HEADERS;
        v[0].Value.lpszA = headers.data();
        v[1].ulPropTag = PR_BODY;
        v[1].Value.lpszA = body.data();
        v[2].ulPropTag = PR_BODY_HTML;
        v[2].Value.lpszA = html.data();
        v[3].ulPropTag = PR_SUBJECT;
        v[3].Value.lpszA = subject.data();
        v[4].ulPropTag = PR_SENDER_EMAIL_ADDRESS;
        v[4].Value.lpszA = sender.data();
        v[5].ulPropTag = PR_MESSAGE_CLASS;
        v[5].Value.lpszA = const_cast<char*>("IPM.Note");
        Check(m->SetProps(6, v, nullptr), "SetProps");
        Check(m->SaveChanges(KEEP_OPEN_READWRITE), "SaveChanges");
        LPSPropValue eid = nullptr;
        Check(HrGetOneProp(m, PR_ENTRYID, &eid), "PR_ENTRYID");
        ids.emplace_back(eid->Value.bin.lpb, eid->Value.bin.lpb + eid->Value.bin.cb);
        MAPIFreeBuffer(eid);
        m->Release();
    }
    Report("create + save message (~27 KB)", count, Seconds(start));

    // Open and read back.
    size_t bytes = 0;
    start = Clock::now();
    for (auto& id : ids) {
        LPMESSAGE m = nullptr;
        Check(
            inbox->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<LPENTRYID>(id.data()),
                             nullptr, MAPI_BEST_ACCESS, &type, reinterpret_cast<LPUNKNOWN*>(&m)),
            "OpenEntry");
        SizedSPropTagArray(4, tags) = {
            4, {PR_TRANSPORT_MESSAGE_HEADERS, PR_BODY_HTML, PR_SUBJECT, PR_SENDER_EMAIL_ADDRESS}};
        ULONG n;
        LPSPropValue vals = nullptr;
        Check(m->GetProps(reinterpret_cast<LPSPropTagArray>(&tags), 0, &n, &vals), "GetProps");
        for (ULONG k = 0; k < n; ++k) bytes += std::strlen(vals[k].Value.lpszA);
        MAPIFreeBuffer(vals);
        LPSTREAM s = nullptr;
        Check(m->OpenProperty(PR_BODY, &IID_IStream, STGM_READWRITE, MAPI_MODIFY,
                              reinterpret_cast<LPUNKNOWN*>(&s)),
              "OpenProperty");
        char buf[65536];
        ULONG got;
        while (SUCCEEDED(s->Read(buf, sizeof buf, &got)) && got) bytes += got;
        s->Release();
        m->Release();
    }
    double secs = Seconds(start);
    Report("open + read back message", ids.size(), secs);
    std::printf("%-34s %8.1f MB/s\n", "  read volume", secs > 0 ? bytes / secs / 1e6 : 0.0);

    // Walk the contents table.
    LPMAPITABLE table = nullptr;
    start = Clock::now();
    Check(inbox->GetContentsTable(0, &table), "GetContentsTable");
    SizedSPropTagArray(4, cols) = {
        4, {PR_ENTRYID, PR_SUBJECT, PR_SENDER_EMAIL_ADDRESS, PR_MESSAGE_DELIVERY_TIME}};
    Check(table->SetColumns(reinterpret_cast<LPSPropTagArray>(&cols), TBL_BATCH), "SetColumns");
    size_t walked = 0;
    for (;;) {
        LPSRowSet batch = nullptr;
        Check(table->QueryRows(100, 0, &batch), "QueryRows");
        ULONG n = batch->cRows;
        walked += n;
        FreeProws(batch);
        if (!n) break;
    }
    Report("contents table walk (rows)", walked, Seconds(start));

    SPropValue who{};
    who.ulPropTag = PR_SENDER_EMAIL_ADDRESS;
    who.Value.lpszA = const_cast<char*>("sender5@example.com");
    SRestriction r{};
    r.rt = RES_PROPERTY;
    r.res.resProperty = {RELOP_EQ, PR_SENDER_EMAIL_ADDRESS, &who};
    start = Clock::now();
    Check(table->Restrict(&r, 0), "Restrict");
    ULONG matched = 0;
    table->GetRowCount(0, &matched);
    Report("restrict over the folder (rows)", walked, Seconds(start));
    Check(table->Restrict(nullptr, 0), "Restrict none");
    SizedSSortOrderSet(1, order) = {1, 0, 0, {{PR_SUBJECT, TABLE_SORT_DESCEND}}};
    start = Clock::now();
    Check(table->SortTable(reinterpret_cast<LPSSortOrderSet>(&order), 0), "SortTable");
    Report("sort the folder by subject (rows)", walked, Seconds(start));
    table->Release();
    std::printf("restriction matched %u rows\n", static_cast<unsigned>(matched));

    inbox->Release();
    store->Release();
    session->Release();
    MAPIUninitialize();
    if (!tmp.empty()) std::filesystem::remove_all(tmp);
    return 0;
}
