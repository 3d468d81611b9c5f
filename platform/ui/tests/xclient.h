// A plain X client of the test's own, for what the display's programs do
// to the clipboard that xclip cannot: an owner that never answers, a
// requestor that vanishes in the middle, MULTIPLE and TIMESTAMP.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

struct _XDisplay;

namespace winlayer::test {

class XClient {
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;
    bool Connected() const { return dpy_ != nullptr; }

    struct Answer {
        bool came = false;     // a SelectionNotify arrived within the bound
        bool refused = false;  // its property was None
        std::string type;      // of the property
        int format = 0;
        std::string bytes;          // format 8
        std::vector<long> items;    // format 32
    };
    // Asks the clipboard's owner for target and reads the answer's property.
    Answer Ask(const std::string& target, int timeoutMs = 5000);
    // MULTIPLE: one answer per target, in order.
    std::vector<Answer> AskMultiple(const std::vector<std::string>& targets, int timeoutMs = 5000);
    // Takes the clipboard and never answers a request for it.
    void OwnClipboardSilently();
    // Ends the connection at once, whatever is in progress.
    void Vanish();
    std::string AtomName(long atom);

    // Windows of a class (either name of WM_CLASS), anywhere below the root.
    struct Found {
        unsigned long id = 0, parent = 0;
        bool viewable = false;
        int depth = 0;
        std::string name;  // UTF-8
    };
    std::vector<Found> Find(const std::string& resourceName);
    unsigned long Root();
    // The pixels of a window (what it shows, alpha included for 32 bits), row by row; empty when it has none.
    std::vector<unsigned long> Pixels(unsigned long window, int* width, int* height);
    // The changes of another client's window's properties from now on (the
    // server has the selection when Watch returns); Changes waits up to
    // timeoutMs for at least want changes of the property and says how many came.
    void Watch(unsigned long window);
    int Changes(unsigned long window, const std::string& property, int want, int timeoutMs);

private:
    Answer Read(unsigned long property);
    ::_XDisplay* dpy_ = nullptr;
    unsigned long win_ = 0;
    std::vector<std::pair<unsigned long, unsigned long>> changed_;  // window, property
};

// A minimal system tray of the test's own: it owns the tray selection,
// announces itself, docks the icons that ask it (keeping them in its save
// set, so they outlive it) and, when asked to, names a 32-bit visual for them.
class MiniTray {
public:
    MiniTray(const std::string& display, unsigned long background, bool argbVisual);
    ~MiniTray();  // the tray ends, as a tray program that quits
    MiniTray(const MiniTray&) = delete;
    MiniTray& operator=(const MiniTray&) = delete;
    unsigned long Window() const { return win_; }

private:
    void Serve();
    ::_XDisplay* dpy_ = nullptr;
    unsigned long win_ = 0;
    int docked_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace winlayer::test
