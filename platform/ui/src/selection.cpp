// The display's clipboard. Everything but Offer, ForeignOwner and Read runs
// on the display thread; those three meet it under the lock below.
#include "selection.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "winlayer/codepage.h"

namespace winlayer::ui::display::selection {

namespace {

using Clock = std::chrono::steady_clock;

// How long another program may keep a step of a transfer waiting, and how
// long a whole paste may take.
constexpr auto kStep = std::chrono::seconds(2);
constexpr auto kPaste = std::chrono::seconds(20);
// A pasted text larger than this is not taken.
constexpr size_t kMaxPaste = size_t(64) << 20;

// An answer in INCR steps to another program's paste.
struct Transfer {
    ::Window requestor = 0;
    Atom property = 0, type = 0;
    std::string data;
    size_t sent = 0;
    bool last = false;  // the closing empty step is written
    Clock::time_point deadline;
};

enum class Step { Idle, Targets, Convert, Incr };

struct Clip {
    Display* dpy = nullptr;
    void (*wake)() = nullptr;
    ::Window win = 0;
    Atom clipboard = 0, targets = 0, timestamp = 0, multiple = 0, incr = 0, atomPair = 0, utf8 = 0, text = 0,
         compound = 0, stampProp = 0;
    size_t chunk = 0;  // the largest property written in one request

    // Shared with the other threads.
    std::mutex m;
    std::condition_variable cv;
    bool offerPending = false;
    std::string offer;         // the text to take the clipboard with
    uint64_t offerAsked = 0, offerTaken = 0, offerServing = 0;
    uint64_t readAsked = 0, readDone = 0;
    bool readOk = false;
    std::string readText;

    // The owner's side.
    std::string offered;
    bool owner = false, awaitingStamp = false;
    Time ownTime = CurrentTime;
    Clock::time_point stampDeadline;
    std::vector<Transfer> transfers;

    // The paste in progress.
    Step step = Step::Idle;
    uint64_t serving = 0;
    Atom prop = 0, asked = 0;  // where the answer goes, and the target asked for
    std::vector<Atom> candidates;
    size_t next = 0;
    std::string got;
    Atom gotType = 0;
    Clock::time_point deadline, pasteDeadline;
};

Clip& C() {
    static auto* c = new Clip;
    return *c;
}

// A property whole (items of format 32 as longs, as Xlib gives them);
// false when the window has none of that name.
bool GetProperty(::Window w, Atom p, bool remove, Atom* type, int* format, std::string* bytes, size_t limit) {
    Clip& c = C();
    bytes->clear();
    *type = None;
    long offset = 0;
    for (;;) {
        Atom t = None;
        int f = 0;
        unsigned long n = 0, after = 0;
        unsigned char* d = nullptr;
        if (XGetWindowProperty(c.dpy, w, p, offset, 1 << 20, False, AnyPropertyType, &t, &f, &n, &after, &d) != Success)
            return false;
        if (t == None) {
            if (d) XFree(d);
            return false;
        }
        size_t unit = f == 32 ? sizeof(long) : f == 16 ? sizeof(short) : 1;
        if (d) bytes->append(reinterpret_cast<const char*>(d), n * unit);
        if (d) XFree(d);
        *type = t;
        *format = f;
        if (!after || bytes->size() > limit) break;
        offset += static_cast<long>(n * static_cast<unsigned long>(f) / 32);
    }
    if (remove) XDeleteProperty(c.dpy, w, p);
    return true;
}

std::string Latin1ToUtf8(std::string_view s) {
    std::string out;
    for (char ch : s) winlayer::AppendUtf8(out, static_cast<unsigned char>(ch));
    return out;
}

// Latin-1 bytes of the text; false when a character lies beyond it (each
// becomes '?').
bool Utf8ToLatin1(const std::string& s, std::string* out) {
    out->clear();
    bool all = true;
    for (size_t i = 0; i < s.size();) {
        char32_t u = winlayer::NextUtf8(s, i);
        all &= u < 0x100;
        *out += u < 0x100 ? static_cast<char>(u) : '?';
    }
    return all;
}

// Text of a reply of the given type as UTF-8; false for a type that is no text.
bool Decode(Atom type, const std::string& bytes, std::string* utf8) {
    Clip& c = C();
    if (type == c.utf8) {
        *utf8 = bytes;
        return true;
    }
    if (type == XA_STRING || type == c.text) {
        *utf8 = Latin1ToUtf8(bytes);
        return true;
    }
    if (type == c.compound) {
        XTextProperty tp{reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data())), type, 8, bytes.size()};
        char** list = nullptr;
        int count = 0;
        if (Xutf8TextPropertyToTextList(c.dpy, &tp, &list, &count) < 0 || !list) return false;
        utf8->clear();
        for (int i = 0; i < count; ++i) *utf8 += list[i];
        XFreeStringList(list);
        return true;
    }
    return false;
}

// ---- pasting another program's text ----

void FinishPaste(bool ok, std::string text = {}) {
    Clip& c = C();
    c.step = Step::Idle;
    c.got.clear();
    c.got.shrink_to_fit();
    XDeleteProperty(c.dpy, c.win, c.prop);
    std::lock_guard<std::mutex> g(c.m);
    c.readDone = c.serving;
    c.readOk = ok;
    c.readText = std::move(text);
    c.cv.notify_all();
}

void Ask(Atom target) {
    Clip& c = C();
    c.asked = target;
    c.deadline = Clock::now() + kStep;
    XDeleteProperty(c.dpy, c.win, c.prop);
    XConvertSelection(c.dpy, c.clipboard, target, c.prop, c.win, CurrentTime);
}

// Asks for the next kind of text the owner offers; none left: nothing to paste.
void AskNext() {
    Clip& c = C();
    if (c.next >= c.candidates.size()) return FinishPaste(false);
    c.step = Step::Convert;
    Ask(c.candidates[c.next++]);
}

void StartPaste(uint64_t asked) {
    Clip& c = C();
    c.serving = asked;
    ::Window owner = XGetSelectionOwner(c.dpy, c.clipboard);
    if (owner == None || owner == c.win) return FinishPaste(false);
    c.pasteDeadline = Clock::now() + kPaste;
    c.step = Step::Targets;
    Ask(c.targets);
}

void OnPasteAnswer(const XSelectionEvent& e) {
    Clip& c = C();
    if (c.step == Step::Idle || c.step == Step::Incr || e.target != c.asked) return;  // late: an abandoned ask's
    if (c.step == Step::Targets) {
        std::vector<Atom> offered;
        Atom type;
        int format;
        std::string bytes;
        if (e.property != None && GetProperty(c.win, c.prop, true, &type, &format, &bytes, kMaxPaste) && format == 32) {
            const long* l = reinterpret_cast<const long*>(bytes.data());
            for (size_t i = 0; i < bytes.size() / sizeof(long); ++i) offered.push_back(static_cast<Atom>(l[i]));
        }
        c.candidates.clear();
        c.next = 0;
        for (Atom a : {c.utf8, static_cast<Atom>(XA_STRING), c.compound, c.text})
            if (offered.empty() ? a == c.utf8 || a == XA_STRING
                                : std::find(offered.begin(), offered.end(), a) != offered.end())
                c.candidates.push_back(a);
        return AskNext();
    }
    // Convert: the text, or the start of its steps.
    Atom type;
    int format;
    std::string bytes;
    if (e.property == None || !GetProperty(c.win, c.prop, true, &type, &format, &bytes, kMaxPaste)) return AskNext();
    if (type == c.incr) {
        // Deleting the property (done) asks for the first step.
        c.step = Step::Incr;
        c.got.clear();
        c.gotType = None;
        c.deadline = Clock::now() + kStep;
        return;
    }
    std::string text;
    if (format != 8 || bytes.size() > kMaxPaste || !Decode(type, bytes, &text)) return AskNext();
    FinishPaste(true, std::move(text));
}

void OnPasteStep() {
    Clip& c = C();
    Atom type;
    int format;
    std::string bytes;
    if (!GetProperty(c.win, c.prop, true, &type, &format, &bytes, kMaxPaste)) return;
    c.deadline = Clock::now() + kStep;
    if (format != 8) return FinishPaste(false);
    if (!bytes.empty()) {
        c.gotType = type;
        c.got += bytes;
        if (c.got.size() > kMaxPaste) FinishPaste(false);
        return;
    }
    std::string text;
    if (!Decode(c.gotType, c.got, &text)) return FinishPaste(false);
    FinishPaste(true, std::move(text));
}

// ---- answering another program's paste ----

// The text as the target asks, with the type of the answer.
bool Encode(Atom target, Atom* type, std::string* bytes) {
    Clip& c = C();
    if (target == c.utf8) {
        *type = c.utf8;
        *bytes = c.offered;
        return true;
    }
    std::string latin1;
    bool fits = Utf8ToLatin1(c.offered, &latin1);
    if (target == XA_STRING || (target == c.text && fits)) {
        *type = XA_STRING;
        *bytes = std::move(latin1);
        return true;
    }
    if (target == c.compound || target == c.text) {
        // Compound text ends at a NUL.
        std::string s = c.offered.substr(0, c.offered.find('\0'));
        char* list[] = {s.data()};
        XTextProperty tp{};
        if (Xutf8TextListToTextProperty(c.dpy, list, 1, XCompoundTextStyle, &tp) < 0 || !tp.value) return false;
        *type = tp.encoding;
        bytes->assign(reinterpret_cast<const char*>(tp.value), tp.nitems);
        XFree(tp.value);
        return true;
    }
    return false;
}

void StopWatching(::Window requestor) {
    Clip& c = C();
    for (auto& t : c.transfers)
        if (t.requestor == requestor) return;
    XSelectInput(c.dpy, requestor, NoEventMask);
}

// Puts one target's answer on the requestor's property; false when refused.
bool Convert(::Window requestor, Atom target, Atom property) {
    Clip& c = C();
    if (target == c.targets) {
        Atom list[] = {c.targets, c.timestamp, c.multiple, c.utf8, XA_STRING, c.text, c.compound};
        XChangeProperty(c.dpy, requestor, property, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                        sizeof list / sizeof list[0]);
        return true;
    }
    if (target == c.timestamp) {
        long t = static_cast<long>(c.ownTime);
        XChangeProperty(c.dpy, requestor, property, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t), 1);
        return true;
    }
    Atom type;
    std::string bytes;
    if (!Encode(target, &type, &bytes)) return false;
    if (bytes.size() <= c.chunk) {
        XChangeProperty(c.dpy, requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        return true;
    }
    // Larger than a request: in steps, each when the requestor has taken the last.
    XSelectInput(c.dpy, requestor, PropertyChangeMask | StructureNotifyMask);
    long size = static_cast<long>(bytes.size());
    XChangeProperty(c.dpy, requestor, property, c.incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size), 1);
    Transfer t;
    t.requestor = requestor;
    t.property = property;
    t.type = type;
    t.data = std::move(bytes);
    t.deadline = Clock::now() + kStep;
    c.transfers.push_back(std::move(t));
    return true;
}

// MULTIPLE: the property holds (target, property) pairs; a refused one's
// property becomes None.
bool ConvertMultiple(::Window requestor, Atom property) {
    Clip& c = C();
    Atom type;
    int format;
    std::string bytes;
    if (!GetProperty(requestor, property, false, &type, &format, &bytes, 1 << 16) || format != 32) return false;
    std::vector<long> pairs(bytes.size() / sizeof(long));
    memcpy(pairs.data(), bytes.data(), pairs.size() * sizeof(long));
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        Atom target = static_cast<Atom>(pairs[i]), prop = static_cast<Atom>(pairs[i + 1]);
        if (target == c.multiple || prop == None || !Convert(requestor, target, prop)) pairs[i + 1] = None;
    }
    XChangeProperty(c.dpy, requestor, property, type, 32, PropModeReplace, reinterpret_cast<unsigned char*>(pairs.data()),
                    static_cast<int>(pairs.size()));
    return true;
}

void OnRequest(const XSelectionRequestEvent& r) {
    Clip& c = C();
    // A requestor of the old kind names no property: the target's name serves.
    Atom property = r.property != None ? r.property : r.target;
    bool ok = false;
    if (r.selection == c.clipboard && c.owner && (r.time == CurrentTime || c.ownTime == CurrentTime || r.time >= c.ownTime)) {
        if (r.target == c.multiple) ok = r.property != None && ConvertMultiple(r.requestor, r.property);
        else ok = Convert(r.requestor, r.target, property);
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = ok ? property : None;
    XSendEvent(c.dpy, r.requestor, False, NoEventMask, &reply);
    XFlush(c.dpy);
}

// The requestor took a step: the next one, or the closing empty one.
void OnStepTaken(Transfer& t) {
    Clip& c = C();
    if (t.last) {
        ::Window w = t.requestor;
        c.transfers.erase(c.transfers.begin() + (&t - c.transfers.data()));
        StopWatching(w);
        return;
    }
    size_t n = std::min(c.chunk, t.data.size() - t.sent);
    XChangeProperty(c.dpy, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(t.data.data() + t.sent), static_cast<int>(n));
    t.sent += n;
    t.last = n == 0;
    t.deadline = Clock::now() + kStep;
    XFlush(c.dpy);
}

// Takes the clipboard at the server time a property change of our own gives.
void TakeOwnership(Time when) {
    Clip& c = C();
    c.awaitingStamp = false;
    XSetSelectionOwner(c.dpy, c.clipboard, c.win, when);
    c.owner = XGetSelectionOwner(c.dpy, c.clipboard) == c.win;
    c.ownTime = when;
    std::lock_guard<std::mutex> g(c.m);
    c.offerTaken = c.offerServing;
    c.cv.notify_all();
}

}  // namespace

void Open(Display* dpy, void (*wake)()) {
    Clip& c = C();
    c.dpy = dpy;
    c.wake = wake;
    auto atom = [&](const char* name) { return XInternAtom(dpy, name, False); };
    c.clipboard = atom("CLIPBOARD");
    c.targets = atom("TARGETS");
    c.timestamp = atom("TIMESTAMP");
    c.multiple = atom("MULTIPLE");
    c.incr = atom("INCR");
    c.atomPair = atom("ATOM_PAIR");
    c.utf8 = atom("UTF8_STRING");
    c.text = atom("TEXT");
    c.compound = atom("COMPOUND_TEXT");
    c.prop = atom("WINLAYER_CLIPBOARD");
    c.stampProp = atom("WINLAYER_TIMESTAMP");
    // The largest request without the big-requests extension, less the request's own header.
    c.chunk = static_cast<size_t>(XMaxRequestSize(dpy)) * 4 - 64;
    c.win = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(dpy, c.win, PropertyChangeMask);
}

bool Event(const XEvent& e) {
    Clip& c = C();
    switch (e.type) {
        case SelectionRequest:
            if (e.xselectionrequest.owner != c.win) return false;
            OnRequest(e.xselectionrequest);
            return true;
        case SelectionClear:
            if (e.xselectionclear.window != c.win) return false;
            if (e.xselectionclear.selection == c.clipboard) c.owner = false;
            return true;
        case SelectionNotify:
            if (e.xselection.requestor != c.win) return false;
            if (e.xselection.selection == c.clipboard) OnPasteAnswer(e.xselection);
            return true;
        case PropertyNotify: {
            const XPropertyEvent& p = e.xproperty;
            if (p.window == c.win) {
                if (p.atom == c.stampProp && c.awaitingStamp) TakeOwnership(p.time);
                else if (p.atom == c.prop && p.state == PropertyNewValue && c.step == Step::Incr) OnPasteStep();
                return true;
            }
            for (auto& t : c.transfers)
                if (t.requestor == p.window && t.property == p.atom) {
                    if (p.state == PropertyDelete) OnStepTaken(t);
                    return true;
                }
            return false;
        }
        case DestroyNotify: {
            // A requestor that went away in the middle of a transfer.
            ::Window w = e.xdestroywindow.window;
            size_t before = c.transfers.size();
            c.transfers.erase(std::remove_if(c.transfers.begin(), c.transfers.end(),
                                             [&](const Transfer& t) { return t.requestor == w; }),
                              c.transfers.end());
            return before != c.transfers.size();
        }
    }
    return false;
}

void Turn() {
    Clip& c = C();
    auto now = Clock::now();
    uint64_t asked;
    bool offer;
    {
        std::lock_guard<std::mutex> g(c.m);
        asked = c.readAsked;
        offer = c.offerPending;
        if (offer) {
            c.offered = std::move(c.offer);
            c.offerPending = false;
            c.offerServing = c.offerAsked;
        }
    }
    if (offer) {
        // A zero-length append to a property of our own: its notification carries the server's time.
        long none = 0;
        XChangeProperty(c.dpy, c.win, c.stampProp, XA_INTEGER, 32, PropModeAppend, reinterpret_cast<unsigned char*>(&none), 0);
        c.awaitingStamp = true;
        c.stampDeadline = now + kStep;
    } else if (c.awaitingStamp && now > c.stampDeadline) {
        TakeOwnership(CurrentTime);
    }
    if (c.step != Step::Idle && (now > c.deadline || now > c.pasteDeadline)) FinishPaste(false);
    if (c.step == Step::Idle && asked > c.serving) StartPaste(asked);
    // Requestors that stopped taking their steps.
    for (size_t i = 0; i < c.transfers.size();) {
        if (now <= c.transfers[i].deadline) {
            ++i;
            continue;
        }
        ::Window w = c.transfers[i].requestor;
        c.transfers.erase(c.transfers.begin() + static_cast<long>(i));
        StopWatching(w);
    }
    XFlush(c.dpy);
}

void Lost() {
    Clip& c = C();
    std::lock_guard<std::mutex> g(c.m);
    c.offerTaken = c.offerAsked;
    c.readDone = c.readAsked;
    c.readOk = false;
    c.cv.notify_all();
}

void Offer(const std::string& utf8) {
    Clip& c = C();
    std::unique_lock<std::mutex> g(c.m);
    c.offer = utf8;
    c.offerPending = true;
    uint64_t want = ++c.offerAsked;
    c.wake();
    // As the call that set it returns, the display's clipboard holds the text.
    c.cv.wait_for(g, kStep + std::chrono::seconds(1), [&] { return c.offerTaken >= want; });
}

bool ForeignOwner() {
    Clip& c = C();
    // On the caller's thread: a server that went away must not end the
    // process with SIGPIPE; one raised here is taken before it is let through.
    sigset_t pipe, before;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &before);
    ::Window owner = XGetSelectionOwner(c.dpy, c.clipboard);
    timespec none{0, 0};
    while (sigtimedwait(&pipe, nullptr, &none) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return owner != None && owner != c.win;
}

bool Read(std::string* utf8) {
    Clip& c = C();
    std::unique_lock<std::mutex> g(c.m);
    uint64_t want = ++c.readAsked;
    c.wake();
    // The display thread ends every paste within kPaste; this bound is for a display thread that is gone.
    if (!c.cv.wait_for(g, kPaste + std::chrono::seconds(5), [&] { return c.readDone >= want; })) return false;
    // A paste that started after this ask answers it too.
    if (!c.readOk) return false;
    *utf8 = c.readText;
    return true;
}

}  // namespace winlayer::ui::display::selection
