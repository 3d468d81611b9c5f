// mailclient: the stand-in mail client.
//   mailclient run                      run until the main window closes
//   mailclient deliver [--wait] [--folder FOLDER] FILE...
//                                       deliver messages, mbox files, Maildir folders
//   mailclient list [FOLDER]            folders with counts, or a folder's messages
//   mailclient show ENTRYID             one message
//   mailclient move ENTRYID... FOLDER   move messages into a folder
#include <malloc.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Drop.h"
#include "MailClient.h"
#include "Move.h"
#include "Store.h"
#include "winlayer/mapi.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void OnSignal(int) {
    g_stop = 1;
}

int Usage() {
    fprintf(stderr,
            "usage: mailclient run\n"
            "       mailclient deliver [--wait] [--folder FOLDER] FILE...\n"
            "                                   (messages, mbox files, Maildir folders)\n"
            "       mailclient list [FOLDER]\n"
            "       mailclient show ENTRYID\n"
            "       mailclient move ENTRYID... FOLDER\n");
    return 2;
}

int Run() {
    auto lock = mailclient::LockClient();
    if (!lock) {
        fprintf(stderr, "mailclient: a client is already running on this machine directory\n");
        return 1;
    }
    mailclient::ClientOptions options;
    options.watchDropFolder = true;
    mailclient::CMailClient client(options);
    // From the start on, a signal closes the client in order.
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);
    if (FAILED(client.Start([] { return g_stop != 0; }))) return 1;
    printf("mailclient: running; deliver with \"mailclient deliver FILE...\"\n");
    fflush(stdout);
    while (!client.WaitUntilClosed(100)) {
        if (g_stop) client.Stop();
    }
    client.Stop();
    return 0;
}

int Deliver(int argc, char** argv) {
    bool wait = false;
    std::string folder;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        if (strcmp(argv[i], "--wait") == 0)
            wait = true;
        else if (strcmp(argv[i], "--folder") == 0 && i + 1 < argc)
            folder = argv[++i];
        else
            files.push_back(argv[i]);
    }
    if (files.empty()) return Usage();
    return mailclient::DeliverCommand(files, folder, wait);
}

// Logs on without extensions, for reading the store (and with write, for
// changing it).
struct Reader {
    IMAPISession* session = nullptr;
    IMsgStore* store = nullptr;
    HRESULT Open(bool write = false) {
        HRESULT hr = MAPIInitialize(nullptr);
        std::string profile = mailclient::ConfiguredProfile();
        if (SUCCEEDED(hr)) hr = mailclient::EnsureProfile(profile);
        if (SUCCEEDED(hr))
            hr = MAPILogonEx(0, const_cast<char*>(profile.c_str()), nullptr,
                             MAPI_EXTENDED | MAPI_EXPLICIT_PROFILE, &session);
        if (SUCCEEDED(hr))
            hr = mailclient::OpenDefaultStore(session, &store, nullptr,
                                              write ? MAPI_BEST_ACCESS : 0);
        std::string why = FAILED(hr) ? mailclient::StoreFailure(hr, profile) : "";
        if (!why.empty())
            fprintf(stderr, "mailclient: %s\n", why.c_str());
        else if (FAILED(hr))
            fprintf(stderr, "mailclient: cannot open the store (%08X)\n",
                    static_cast<unsigned>(hr));
        return hr;
    }
    ~Reader() {
        if (store) store->Release();
        if (session) session->Logoff(0, 0, 0), session->Release();
        MAPIUninitialize();
    }
};

int List(int argc, char** argv) {
    if (argc > 1) return Usage();
    Reader r;
    if (FAILED(r.Open())) return 1;
    if (argc == 0) {
        std::vector<mailclient::FolderListing> folders;
        if (FAILED(mailclient::ListFolders(r.store, &folders))) return 1;
        // Padded by characters (each byte of the store's code page is one),
        // not by the bytes of their UTF-8 form.
        for (const auto& f : folders)
            printf("%s%*s %6ld\n", mailclient::FromStoreText(f.path).c_str(),
                   static_cast<int>(f.path.size() < 40 ? 40 - f.path.size() : 0), "",
                   static_cast<long>(f.count));
        return 0;
    }
    mailclient::Bytes folder;
    if (FAILED(mailclient::FindFolder(r.store, mailclient::ToStoreText(argv[0]), &folder))) {
        fprintf(stderr, "mailclient: no folder \"%s\"\n", argv[0]);
        return 1;
    }
    std::vector<mailclient::MessageListing> messages;
    if (FAILED(mailclient::ListMessages(r.store, folder, &messages))) return 1;
    for (const auto& m : messages) {
        std::string spam;
        if (m.hasSpam) {
            char buf[32];
            snprintf(buf, sizeof buf, "\tSpam=%.4f", m.spam);
            spam = buf;
        }
        printf("%s\t%s\t%s\t%s%s\n", mailclient::HexText(m.entryId).c_str(),
               mailclient::TimeText(m.delivered).c_str(),
               mailclient::FromStoreText(m.sender.empty() ? m.senderAddress : m.sender).c_str(),
               mailclient::FromStoreText(m.subject).c_str(), spam.c_str());
    }
    return 0;
}

int Show(int argc, char** argv) {
    mailclient::Bytes id;
    if (argc != 1 || !mailclient::ParseHex(argv[0], &id) || id.empty()) return Usage();
    Reader r;
    if (FAILED(r.Open())) return 1;
    std::string text;
    if (FAILED(mailclient::ShowMessage(r.store, id, &text))) {
        fprintf(stderr, "mailclient: no message %s\n", argv[0]);
        return 1;
    }
    fputs(text.c_str(), stdout);
    return 0;
}

// Moves messages; a running client does it itself, so that its window and
// extensions hear of it.
int Move(int argc, char** argv) {
    if (argc < 2) return Usage();
    mailclient::MoveRequest request;
    request.folder = argv[argc - 1];
    request.ids.assign(argv, argv + argc - 1);
    // Checked here, whichever client carries the move out.
    for (const auto& text : request.ids) {
        mailclient::Bytes id;
        if (!mailclient::ParseHex(text, &id) || id.empty()) {
            fprintf(stderr, "mailclient: no message %s\n", text.empty() ? "\"\"" : text.c_str());
            return 1;
        }
    }
    std::string result;
    for (bool answered = false; !answered;) {
        if (auto lock = mailclient::LockClient()) {
            Reader r;
            if (FAILED(r.Open(true))) return 1;
            result = mailclient::CarryOutMove(r.store, request);
            break;
        }
        if (std::string owner = mailclient::OtherAccountsClient(); !owner.empty()) {
            fprintf(stderr,
                    "mailclient: the running client belongs to %s; move as that user; nothing "
                    "was moved\n",
                    owner.c_str());
            return 1;
        }
        std::string name, error;
        if (!mailclient::DropMoveRequest(request, &name, &error)) {
            fprintf(stderr, "mailclient: %s\n", error.c_str());
            return 1;
        }
        // A client that ends before it answers leaves the move to this
        // program (a message moved twice is moved once).
        auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(mailclient::kMoveRequestWaitMs);
        for (;;) {
            if (mailclient::WaitForBatch(name, 100, &result)) {
                answered = true;
                break;
            }
            if (!mailclient::ClientRunning()) {
                mailclient::WithdrawMoveRequest(name);
                answered = mailclient::WaitForBatch(name, 0, &result);
                break;
            }
            if (std::chrono::steady_clock::now() > end) {
                mailclient::WithdrawMoveRequest(name);
                fprintf(stderr,
                        "mailclient: the running client did not take the request in time\n");
                return 1;
            }
        }
    }
    if (result.compare(0, 3, "OK ") != 0) {
        fprintf(stderr, "mailclient: %s\n",
                result.compare(0, 4, "ERR ") == 0 ? result.c_str() + 4 : result.c_str());
        return 1;
    }
    printf("%s moved\n", result.c_str() + 3);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Large message buffers go back to the system when they are freed, so
    // that a delivery's peak memory follows its message, not the heap's past.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // What the client and its extensions write (the store, settings, an
    // extension's log and word files) is the user's mail: nobody else's.
    umask(umask(077) | 077);
    if (argc < 2) return Usage();
    std::string command = argv[1];
    if (std::string why = mailclient::ClientDirProblem(); !why.empty()) {
        fprintf(stderr, "mailclient: %s\n", why.c_str());
        return 1;
    }
    if (command == "run" && argc == 2) return Run();
    if (command == "deliver") return Deliver(argc - 2, argv + 2);
    if (command == "list") return List(argc - 2, argv + 2);
    if (command == "show") return Show(argc - 2, argv + 2);
    if (command == "move") return Move(argc - 2, argv + 2);
    return Usage();
}
