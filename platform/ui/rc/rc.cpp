// winlayer-rc: compiles resource scripts into a C++ source that registers
// the resources with the window system for the module that links it.
//
//   winlayer-rc -o out.cpp [--depfile out.d] [-I dir]... [-D NAME[=value]]... file.rc...
//
// The subset: the preprocessor's #include, #define, #undef, #if/#ifdef/
// #ifndef/#elif/#else/#endif and #pragma code_page; LANGUAGE; STRINGTABLE;
// DIALOG and DIALOGEX with their controls; MENU and MENUEX; ICON, BITMAP,
// CURSOR and custom types from files or inline data; RCDATA. VERSIONINFO,
// ACCELERATORS, TEXTINCLUDE, DESIGNINFO and the like are skipped. Texts are
// stored in Windows-1252: a script that is valid UTF-8 with non-ASCII
// characters (or says #pragma code_page(65001)) is converted. Resources of
// the custom type "TEXT" are text as well: converted the same way, and with
// their line ends made CR LF.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../src/resformat.h"

namespace fs = std::filesystem;
using winlayer::res::Ref;
using winlayer::res::Writer;

namespace {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

std::vector<std::string> g_includeDirs;
std::set<std::string> g_deps;
std::map<std::string, std::string> g_defines;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error("cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    g_deps.insert(fs::absolute(path).lexically_normal().string());
    return s.str();
}

std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- text encodings ----

bool ValidUtf8WithMultibyte(const std::string& s) {
    bool multi = false;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (!n || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        multi |= n > 1;
        i += n;
    }
    return multi;
}

// Windows-1252 bytes 0x80-0x9F as Unicode code points.
const uint16_t k1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                                0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                                0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string Utf8To1252(const std::string& s, const std::string& where) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t n;
        if (c < 0x80) { cp = c; n = 1; }
        else if ((c >> 5) == 6) { cp = c & 0x1F; n = 2; }
        else if ((c >> 4) == 14) { cp = c & 0x0F; n = 3; }
        else { cp = c & 0x07; n = 4; }
        for (size_t k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += n;
        if (cp == 0xFEFF) continue;  // byte order mark
        if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
            out += static_cast<char>(cp);
            continue;
        }
        int found = -1;
        for (int k = 0; k < 32; ++k)
            if (k1252High[k] == cp) found = k;
        if (found < 0) throw Error(where + ": character U+" + std::to_string(cp) + " has no Windows-1252 form");
        out += static_cast<char>(0x80 + found);
    }
    return out;
}

// ---- preprocessor ----

struct Line {
    std::string text;
    std::string file;
    int number;
};

bool IsIdentStart(char c) { return isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsIdent(char c) { return isalnum(static_cast<unsigned char>(c)) || c == '_'; }

long long EvalNumber(const std::string& text, int depth = 0);

// A small expression evaluator for #if and for numbers in statements.
struct ExprParser {
    const std::string& s;
    size_t p = 0;
    int depth;
    bool preprocessor;
    explicit ExprParser(const std::string& text, int d, bool pp) : s(text), depth(d), preprocessor(pp) {}
    void Skip() {
        while (p < s.size() && isspace(static_cast<unsigned char>(s[p]))) ++p;
    }
    bool Eat(const char* op) {
        Skip();
        size_t n = strlen(op);
        if (s.compare(p, n, op) == 0) {
            p += n;
            return true;
        }
        return false;
    }
    long long Primary() {
        Skip();
        if (Eat("(")) {
            long long v = Or();
            Eat(")");
            return v;
        }
        if (Eat("!")) return !Primary();
        if (Eat("~")) return ~Primary();
        if (Eat("-")) return -Primary();
        if (Eat("+")) return Primary();
        if (p < s.size() && isdigit(static_cast<unsigned char>(s[p]))) {
            size_t e = p;
            while (e < s.size() && isalnum(static_cast<unsigned char>(s[e]))) ++e;
            std::string num = s.substr(p, e - p);
            p = e;
            while (!num.empty() && (toupper(num.back()) == 'L' || toupper(num.back()) == 'U')) num.pop_back();
            return static_cast<long long>(strtoull(num.c_str(), nullptr, 0));
        }
        if (p < s.size() && IsIdentStart(s[p])) {
            size_t e = p;
            while (e < s.size() && IsIdent(s[e])) ++e;
            std::string id = s.substr(p, e - p);
            p = e;
            if (id == "defined") {
                bool paren = Eat("(");
                Skip();
                size_t b = p;
                while (p < s.size() && IsIdent(s[p])) ++p;
                std::string name = s.substr(b, p - b);
                if (paren) Eat(")");
                return g_defines.count(name) ? 1 : 0;
            }
            if (id == "NOT") return ~Primary();
            auto it = g_defines.find(id);
            if (it == g_defines.end()) {
                if (preprocessor) return 0;
                throw Error("undefined symbol " + id);
            }
            return EvalNumber(it->second, depth + 1);
        }
        throw Error("bad expression: " + s);
    }
    long long Mul() {
        long long v = Primary();
        for (;;) {
            if (Eat("*")) v *= Primary();
            else if (Eat("/")) { long long d = Primary(); v = d ? v / d : 0; }
            else return v;
        }
    }
    long long Add() {
        long long v = Mul();
        for (;;) {
            if (Eat("+")) v += Mul();
            else if (Eat("-")) v -= Mul();
            else return v;
        }
    }
    long long Shift() {
        long long v = Add();
        for (;;) {
            if (Eat("<<")) v <<= Add();
            else if (Eat(">>")) v >>= Add();
            else return v;
        }
    }
    long long Cmp() {
        long long v = Shift();
        for (;;) {
            if (Eat("==")) v = v == Shift();
            else if (Eat("!=")) v = v != Shift();
            else if (Eat("<=")) v = v <= Shift();
            else if (Eat(">=")) v = v >= Shift();
            else if (Eat("<")) v = v < Shift();
            else if (Eat(">")) v = v > Shift();
            else return v;
        }
    }
    long long BitAnd() {
        long long v = Cmp();
        while (true) {
            Skip();
            if (s.compare(p, 2, "&&") != 0 && Eat("&")) v &= Cmp();
            else return v;
        }
    }
    long long BitOr() {
        long long v = BitAnd();
        while (true) {
            Skip();
            if (s.compare(p, 2, "||") != 0 && Eat("|")) v |= BitAnd();
            else return v;
        }
    }
    long long And() {
        long long v = BitOr();
        while (Eat("&&")) v = BitOr() && v;
        return v;
    }
    long long Or() {
        long long v = And();
        while (Eat("||")) v = And() || v;
        return v;
    }
};

long long EvalNumber(const std::string& text, int depth) {
    if (depth > 32) throw Error("macro recursion");
    ExprParser e(text, depth, false);
    long long v = e.Or();
    return v;
}

bool KnownSystemHeader(const std::string& name) {
    static const std::set<std::string> sys = {"windows.h", "winres.h", "afxres.h", "winresrc.h", "commctrl.h",
                                              "richedit.h", "dde.h", "winver.h", "afxres.rc", "verrsrc.h"};
    std::string base = fs::path(name).filename().string();
    for (char& c : base) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return sys.count(base) > 0;
}

void Preprocess(const std::string& path, std::vector<Line>* out, bool* utf8, int depth) {
    if (depth > 16) throw Error("includes nested too deeply at " + path);
    std::string data = ReadFile(path);
    bool fileUtf8 = ValidUtf8WithMultibyte(data);
    std::istringstream in(data);
    std::string raw;
    int number = 0;
    std::vector<std::pair<bool, bool>> conds;  // (active, taken)
    auto active = [&] { return std::all_of(conds.begin(), conds.end(), [](auto& c) { return c.first; }); };
    std::string pending;
    while (std::getline(in, raw)) {
        ++number;
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        if (!raw.empty() && raw.back() == '\\') {
            pending += raw.substr(0, raw.size() - 1);
            continue;
        }
        std::string line = pending + raw;
        pending.clear();
        size_t f = line.find_first_not_of(" \t");
        if (f != std::string::npos && line[f] == '#') {
            std::string d = line.substr(f + 1);
            size_t ds = d.find_first_not_of(" \t");
            d = ds == std::string::npos ? "" : d.substr(ds);
            size_t we = 0;
            while (we < d.size() && IsIdent(d[we])) ++we;
            std::string word = d.substr(0, we);
            std::string rest = d.substr(we);
            // Comments end the directive.
            if (size_t c = rest.find("//"); c != std::string::npos) rest = rest.substr(0, c);
            auto trim = [](std::string s) {
                size_t a = s.find_first_not_of(" \t");
                if (a == std::string::npos) return std::string();
                size_t b = s.find_last_not_of(" \t");
                return s.substr(a, b - a + 1);
            };
            rest = trim(rest);
            if (word == "if" || word == "ifdef" || word == "ifndef") {
                bool v = false;
                if (active()) {
                    if (word == "ifdef") v = g_defines.count(rest) > 0;
                    else if (word == "ifndef") v = g_defines.count(rest) == 0;
                    else v = ExprParser(rest, 0, true).Or() != 0;
                }
                conds.push_back({v, v});
            } else if (word == "elif") {
                if (conds.empty()) throw Error(path + ":" + std::to_string(number) + ": #elif without #if");
                auto& c = conds.back();
                conds.pop_back();
                bool v = !c.second && active() && ExprParser(rest, 0, true).Or() != 0;
                conds.push_back({v, c.second || v});
            } else if (word == "else") {
                if (conds.empty()) throw Error(path + ":" + std::to_string(number) + ": #else without #if");
                auto& c = conds.back();
                c.first = !c.second;
                c.second = true;
            } else if (word == "endif") {
                if (conds.empty()) throw Error(path + ":" + std::to_string(number) + ": #endif without #if");
                conds.pop_back();
            } else if (!active()) {
            } else if (word == "define") {
                size_t ne = 0;
                while (ne < rest.size() && IsIdent(rest[ne])) ++ne;
                std::string name = rest.substr(0, ne);
                if (ne < rest.size() && rest[ne] == '(') continue;  // function-like macros are not used
                g_defines[name] = trim(rest.substr(ne));
            } else if (word == "undef") {
                g_defines.erase(rest);
            } else if (word == "include") {
                if (rest.empty()) continue;
                bool angled = rest[0] == '<';
                std::string name = rest.substr(1, rest.find(angled ? '>' : '"', 1) - 1);
                if (KnownSystemHeader(name)) continue;
                std::vector<std::string> dirs{fs::path(path).parent_path().string()};
                dirs.insert(dirs.end(), g_includeDirs.begin(), g_includeDirs.end());
                std::string found;
                for (auto& dir : dirs) {
                    fs::path p = fs::path(dir) / name;
                    if (fs::exists(p)) {
                        found = p.string();
                        break;
                    }
                }
                if (found.empty()) {
                    if (angled) continue;
                    throw Error(path + ":" + std::to_string(number) + ": cannot find " + name);
                }
                std::string ext = fs::path(found).extension().string();
                for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
                if (ext == ".h" || ext == ".hpp") {
                    // Headers contribute their definitions only.
                    std::vector<Line> ignored;
                    bool u = false;
                    Preprocess(found, &ignored, &u, depth + 1);
                } else {
                    Preprocess(found, out, utf8, depth + 1);
                }
            } else if (word == "pragma") {
                if (rest.rfind("code_page", 0) == 0) {
                    long cp = strtol(rest.c_str() + rest.find('(') + 1, nullptr, 10);
                    fileUtf8 = cp == 65001;
                }
            }
            continue;
        }
        if (!active()) continue;
        out->push_back({line, path, number});
    }
    *utf8 = *utf8 || fileUtf8;
    if (!conds.empty()) throw Error(path + ": #if without #endif");
}

// ---- tokens ----

struct Token {
    enum Kind { Ident, Number, String, Punct, End } kind = End;
    std::string text;
    long long value = 0;
    std::string where;
};

std::vector<Token> Tokenize(const std::vector<Line>& lines, bool utf8) {
    std::vector<Token> toks;
    bool inComment = false;
    for (const Line& l : lines) {
        const std::string& s = l.text;
        std::string where = l.file + ":" + std::to_string(l.number);
        for (size_t i = 0; i < s.size();) {
            if (inComment) {
                size_t e = s.find("*/", i);
                if (e == std::string::npos) break;
                inComment = false;
                i = e + 2;
                continue;
            }
            char c = s[i];
            if (isspace(static_cast<unsigned char>(c))) { ++i; continue; }
            if (s.compare(i, 2, "//") == 0) break;
            if (s.compare(i, 2, "/*") == 0) { inComment = true; i += 2; continue; }
            Token t;
            t.where = where;
            if (c == '"' || (c == 'L' && i + 1 < s.size() && s[i + 1] == '"')) {
                if (c == 'L') ++i;
                ++i;
                std::string v;
                for (;;) {
                    if (i >= s.size()) throw Error(where + ": unterminated string");
                    char d = s[i++];
                    if (d == '"') {
                        if (i < s.size() && s[i] == '"') { v += '"'; ++i; continue; }
                        break;
                    }
                    if (d == '\\' && i < s.size()) {
                        char e = s[i++];
                        switch (e) {
                            case 'n': v += '\n'; break;
                            case 'r': v += '\r'; break;
                            case 't': v += '\t'; break;
                            case 'a': v += '\b'; break;
                            case '\\': v += '\\'; break;
                            case '"': v += '"'; break;
                            case '0': v += '\0'; break;
                            case 'x': {
                                int n = 0, k = 0;
                                while (k < 2 && i < s.size() && isxdigit(static_cast<unsigned char>(s[i]))) {
                                    n = n * 16 + (isdigit(static_cast<unsigned char>(s[i])) ? s[i] - '0' : (tolower(s[i]) - 'a' + 10));
                                    ++i;
                                    ++k;
                                }
                                v += static_cast<char>(n);
                                break;
                            }
                            default: v += '\\'; v += e;
                        }
                        continue;
                    }
                    v += d;
                }
                t.kind = Token::String;
                t.text = utf8 ? Utf8To1252(v, where) : v;
            } else if (isdigit(static_cast<unsigned char>(c))) {
                size_t e = i;
                while (e < s.size() && isalnum(static_cast<unsigned char>(s[e]))) ++e;
                t.kind = Token::Number;
                t.text = s.substr(i, e - i);
                std::string num = t.text;
                while (!num.empty() && (toupper(num.back()) == 'L' || toupper(num.back()) == 'U')) num.pop_back();
                t.value = static_cast<long long>(strtoull(num.c_str(), nullptr, 0));
                i = e;
            } else if (IsIdentStart(c)) {
                size_t e = i;
                while (e < s.size() && (IsIdent(s[e]) || s[e] == '.')) ++e;
                t.kind = Token::Ident;
                t.text = s.substr(i, e - i);
                i = e;
            } else {
                t.kind = Token::Punct;
                t.text = std::string(1, c);
                ++i;
            }
            toks.push_back(t);
        }
    }
    Token end;
    end.where = "end of input";
    toks.push_back(end);
    return toks;
}

// ---- the script ----

struct Resource {
    Ref type, name;
    uint16_t lang;
    std::string data;
};

const std::map<std::string, long long>& Builtins() {
    static const std::map<std::string, long long> b = {
        {"WS_OVERLAPPED", 0}, {"WS_POPUP", 0x80000000LL}, {"WS_CHILD", 0x40000000}, {"WS_MINIMIZE", 0x20000000},
        {"WS_VISIBLE", 0x10000000}, {"WS_DISABLED", 0x08000000}, {"WS_CLIPSIBLINGS", 0x04000000},
        {"WS_CLIPCHILDREN", 0x02000000}, {"WS_MAXIMIZE", 0x01000000}, {"WS_CAPTION", 0x00C00000},
        {"WS_BORDER", 0x00800000}, {"WS_DLGFRAME", 0x00400000}, {"WS_VSCROLL", 0x00200000},
        {"WS_HSCROLL", 0x00100000}, {"WS_SYSMENU", 0x00080000}, {"WS_THICKFRAME", 0x00040000},
        {"WS_GROUP", 0x00020000}, {"WS_TABSTOP", 0x00010000}, {"WS_MINIMIZEBOX", 0x00020000},
        {"WS_MAXIMIZEBOX", 0x00010000}, {"WS_OVERLAPPEDWINDOW", 0x00CF0000}, {"WS_POPUPWINDOW", 0x80880000LL},
        {"WS_EX_DLGMODALFRAME", 1}, {"WS_EX_NOPARENTNOTIFY", 4}, {"WS_EX_TOPMOST", 8}, {"WS_EX_ACCEPTFILES", 0x10},
        {"WS_EX_TRANSPARENT", 0x20}, {"WS_EX_TOOLWINDOW", 0x80}, {"WS_EX_WINDOWEDGE", 0x100},
        {"WS_EX_CLIENTEDGE", 0x200}, {"WS_EX_CONTEXTHELP", 0x400}, {"WS_EX_RIGHT", 0x1000},
        {"WS_EX_STATICEDGE", 0x20000}, {"WS_EX_APPWINDOW", 0x40000}, {"WS_EX_CONTROLPARENT", 0x10000},
        {"DS_ABSALIGN", 1}, {"DS_SYSMODAL", 2}, {"DS_LOCALEDIT", 0x20}, {"DS_SETFONT", 0x40},
        {"DS_MODALFRAME", 0x80}, {"DS_NOIDLEMSG", 0x100}, {"DS_SETFOREGROUND", 0x200}, {"DS_3DLOOK", 4},
        {"DS_FIXEDSYS", 8}, {"DS_NOFAILCREATE", 0x10}, {"DS_CONTROL", 0x400}, {"DS_CENTER", 0x800},
        {"DS_CENTERMOUSE", 0x1000}, {"DS_CONTEXTHELP", 0x2000}, {"DS_SHELLFONT", 0x48},
        {"BS_PUSHBUTTON", 0}, {"BS_DEFPUSHBUTTON", 1}, {"BS_CHECKBOX", 2}, {"BS_AUTOCHECKBOX", 3},
        {"BS_RADIOBUTTON", 4}, {"BS_3STATE", 5}, {"BS_AUTO3STATE", 6}, {"BS_GROUPBOX", 7}, {"BS_USERBUTTON", 8},
        {"BS_AUTORADIOBUTTON", 9}, {"BS_PUSHBOX", 10}, {"BS_OWNERDRAW", 11}, {"BS_LEFTTEXT", 0x20},
        {"BS_TEXT", 0}, {"BS_ICON", 0x40}, {"BS_BITMAP", 0x80}, {"BS_LEFT", 0x100}, {"BS_RIGHT", 0x200},
        {"BS_CENTER", 0x300}, {"BS_TOP", 0x400}, {"BS_BOTTOM", 0x800}, {"BS_VCENTER", 0xC00},
        {"BS_PUSHLIKE", 0x1000}, {"BS_MULTILINE", 0x2000}, {"BS_NOTIFY", 0x4000}, {"BS_FLAT", 0x8000},
        {"SS_LEFT", 0}, {"SS_CENTER", 1}, {"SS_RIGHT", 2}, {"SS_ICON", 3}, {"SS_BLACKRECT", 4}, {"SS_GRAYRECT", 5},
        {"SS_WHITERECT", 6}, {"SS_BLACKFRAME", 7}, {"SS_GRAYFRAME", 8}, {"SS_WHITEFRAME", 9}, {"SS_SIMPLE", 11},
        {"SS_LEFTNOWORDWRAP", 12}, {"SS_OWNERDRAW", 13}, {"SS_BITMAP", 14}, {"SS_ETCHEDHORZ", 0x10},
        {"SS_ETCHEDVERT", 0x11}, {"SS_ETCHEDFRAME", 0x12}, {"SS_NOPREFIX", 0x80}, {"SS_NOTIFY", 0x100},
        {"SS_CENTERIMAGE", 0x200}, {"SS_REALSIZEIMAGE", 0x800}, {"SS_SUNKEN", 0x1000},
        {"ES_LEFT", 0}, {"ES_CENTER", 1}, {"ES_RIGHT", 2}, {"ES_MULTILINE", 4}, {"ES_UPPERCASE", 8},
        {"ES_LOWERCASE", 0x10}, {"ES_PASSWORD", 0x20}, {"ES_AUTOVSCROLL", 0x40}, {"ES_AUTOHSCROLL", 0x80},
        {"ES_NOHIDESEL", 0x100}, {"ES_OEMCONVERT", 0x400}, {"ES_READONLY", 0x800}, {"ES_WANTRETURN", 0x1000},
        {"ES_NUMBER", 0x2000},
        {"LBS_NOTIFY", 1}, {"LBS_SORT", 2}, {"LBS_NOREDRAW", 4}, {"LBS_MULTIPLESEL", 8},
        {"LBS_OWNERDRAWFIXED", 0x10}, {"LBS_OWNERDRAWVARIABLE", 0x20}, {"LBS_HASSTRINGS", 0x40},
        {"LBS_USETABSTOPS", 0x80}, {"LBS_NOINTEGRALHEIGHT", 0x100}, {"LBS_MULTICOLUMN", 0x200},
        {"LBS_WANTKEYBOARDINPUT", 0x400}, {"LBS_EXTENDEDSEL", 0x800}, {"LBS_DISABLENOSCROLL", 0x1000},
        {"LBS_NOSEL", 0x4000}, {"LBS_STANDARD", 0x00A00003},
        {"CBS_SIMPLE", 1}, {"CBS_DROPDOWN", 2}, {"CBS_DROPDOWNLIST", 3}, {"CBS_OWNERDRAWFIXED", 0x10},
        {"CBS_OWNERDRAWVARIABLE", 0x20}, {"CBS_AUTOHSCROLL", 0x40}, {"CBS_OEMCONVERT", 0x80}, {"CBS_SORT", 0x100},
        {"CBS_HASSTRINGS", 0x200}, {"CBS_NOINTEGRALHEIGHT", 0x400}, {"CBS_DISABLENOSCROLL", 0x800},
        {"SBS_HORZ", 0}, {"SBS_VERT", 1},
        {"TVS_HASBUTTONS", 1}, {"TVS_HASLINES", 2}, {"TVS_LINESATROOT", 4}, {"TVS_EDITLABELS", 8},
        {"TVS_DISABLEDRAGDROP", 0x10}, {"TVS_SHOWSELALWAYS", 0x20}, {"TVS_NOTOOLTIPS", 0x80},
        {"TVS_CHECKBOXES", 0x100}, {"TVS_TRACKSELECT", 0x200}, {"TVS_SINGLEEXPAND", 0x400},
        {"TVS_FULLROWSELECT", 0x1000}, {"PBS_SMOOTH", 1}, {"PBS_VERTICAL", 4},
        {"LVS_ICON", 0}, {"LVS_REPORT", 1}, {"LVS_SMALLICON", 2}, {"LVS_LIST", 3}, {"LVS_SINGLESEL", 4},
        {"LVS_SHOWSELALWAYS", 8}, {"LVS_SORTASCENDING", 0x10}, {"LVS_NOCOLUMNHEADER", 0x4000},
        {"IDOK", 1}, {"IDCANCEL", 2}, {"IDABORT", 3}, {"IDRETRY", 4}, {"IDIGNORE", 5}, {"IDYES", 6}, {"IDNO", 7},
        {"IDCLOSE", 8}, {"IDHELP", 9}, {"IDC_STATIC", -1},
        {"LANG_NEUTRAL", 0}, {"LANG_GERMAN", 7}, {"LANG_ENGLISH", 9}, {"SUBLANG_NEUTRAL", 0},
        {"SUBLANG_DEFAULT", 1}, {"SUBLANG_SYS_DEFAULT", 2}, {"SUBLANG_GERMAN", 1}, {"SUBLANG_ENGLISH_US", 1},
        {"SUBLANG_ENGLISH_UK", 2}, {"SUBLANG_GERMAN_SWISS", 2}, {"SUBLANG_GERMAN_AUSTRIAN", 3},
        {"VS_VERSION_INFO", 1},
    };
    return b;
}

const std::map<std::string, std::string>& ClassNames() {
    static const std::map<std::string, std::string> c = {
        {"WC_TREEVIEW", "SysTreeView32"}, {"WC_TREEVIEWA", "SysTreeView32"}, {"PROGRESS_CLASS", "msctls_progress32"},
        {"PROGRESS_CLASSA", "msctls_progress32"}, {"WC_LISTVIEW", "SysListView32"}, {"WC_LISTVIEWA", "SysListView32"}};
    return c;
}

class Compiler {
public:
    Compiler(std::vector<Token> toks, std::string dir) : t_(std::move(toks)), dir_(std::move(dir)) {}
    std::vector<Resource> resources;

    void Run() {
        while (Peek().kind != Token::End) Statement();
    }

private:
    std::vector<Token> t_;
    size_t p_ = 0;
    std::string dir_;
    uint16_t lang_ = 0;

    const Token& Peek(size_t k = 0) const { return t_[std::min(p_ + k, t_.size() - 1)]; }
    Token Next() {
        Token t = Peek();
        if (p_ < t_.size() - 1) ++p_;
        return t;
    }
    [[noreturn]] void Fail(const std::string& what) { throw Error(Peek().where + ": " + what); }
    bool IsWord(const char* w, size_t k = 0) const {
        return Peek(k).kind == Token::Ident && Upper(Peek(k).text) == w;
    }
    bool IsPunct(const char* c) const { return Peek().kind == Token::Punct && Peek().text == c; }
    void Comma() {
        if (IsPunct(",")) Next();
    }
    bool AtBegin() const { return IsWord("BEGIN") || IsPunct("{"); }
    bool AtEnd() const { return IsWord("END") || IsPunct("}"); }
    void Begin() {
        if (!AtBegin()) Fail("BEGIN expected");
        Next();
    }
    void SkipBlock() {
        // Skips to the BEGIN of the statement, then its whole block.
        while (!AtBegin()) {
            if (Peek().kind == Token::End) Fail("BEGIN expected");
            Next();
        }
        int depth = 0;
        do {
            if (AtBegin()) ++depth;
            else if (AtEnd()) --depth;
            else if (Peek().kind == Token::End) Fail("END expected");
            Next();
        } while (depth > 0);
    }

    long long Symbol(const std::string& id) {
        auto it = g_defines.find(id);
        if (it != g_defines.end()) return EvalNumber(it->second);
        auto b = Builtins().find(id);
        if (b != Builtins().end()) return b->second;
        Fail("undefined symbol " + id);
    }

    // An expression of numbers, symbols, | + - ( ) and NOT. NOT x clears x.
    struct Bits {
        long long on = 0, off = 0;
    };
    Bits Expr() {
        Bits b;
        bool first = true;
        for (;;) {
            bool neg = false, minus = false;
            if (!first) {
                if (IsPunct("|") || IsPunct("+")) Next();
                else if (IsPunct("-")) { Next(); minus = true; }
                else return b;
            }
            first = false;
            if (IsWord("NOT")) {
                Next();
                neg = true;
            }
            long long v = Term();
            if (neg) {
                b.on &= ~v;
                b.off |= v;
            } else if (minus) {
                b.on -= v;
            } else {
                b.on |= v;
                b.off &= ~v;
            }
        }
    }
    long long Term() {
        if (IsPunct("(")) {
            Next();
            Bits b = Expr();
            if (!IsPunct(")")) Fail(") expected");
            Next();
            return b.on;
        }
        if (IsPunct("-")) {
            Next();
            return -Term();
        }
        if (IsPunct("~")) {
            Next();
            return ~Term();
        }
        Token t = Next();
        if (t.kind == Token::Number) return t.value;
        if (t.kind == Token::Ident) return Symbol(t.text);
        throw Error(t.where + ": number expected");
    }
    long long Number() { return Expr().on; }

    Ref NameRef(const Token& t) {
        if (t.kind == Token::Number) return Ref::Num(static_cast<uint16_t>(t.value));
        if (t.kind == Token::String) return Ref::Str(Upper(t.text));
        if (t.kind == Token::Ident) {
            if (g_defines.count(t.text)) return Ref::Num(static_cast<uint16_t>(EvalNumber(g_defines[t.text])));
            if (Builtins().count(t.text)) return Ref::Num(static_cast<uint16_t>(Builtins().at(t.text)));
            return Ref::Str(Upper(t.text));
        }
        throw Error(t.where + ": name expected");
    }

    void Add(Ref type, Ref name, uint16_t lang, std::string data) {
        for (auto& r : resources)
            if (r.lang == lang && r.type.kind == type.kind && r.type.number == type.number && r.type.name == type.name &&
                r.name.kind == name.kind && r.name.number == name.number && r.name.name == name.name)
                Fail("duplicate resource");
        resources.push_back({type, name, lang, std::move(data)});
    }

    std::string FileData(std::string name) {
        std::replace(name.begin(), name.end(), '\\', '/');
        fs::path p = fs::path(name);
        if (p.is_relative()) {
            fs::path cand = fs::path(dir_) / p;
            if (!fs::exists(cand))
                for (auto& d : g_includeDirs)
                    if (fs::exists(fs::path(d) / p)) cand = fs::path(d) / p;
            p = cand;
        }
        return ReadFile(p.string());
    }

    void Statement() {
        if (IsWord("LANGUAGE")) {
            Next();
            long long a = Number();
            Comma();
            long long b = Number();
            lang_ = static_cast<uint16_t>((b << 10) | a);
            return;
        }
        if (IsWord("STRINGTABLE")) {
            Next();
            uint16_t lang = Options();
            Begin();
            while (!AtEnd()) {
                long long id = Number();
                Comma();
                Token s = Next();
                if (s.kind != Token::String) throw Error(s.where + ": string expected");
                Add(Ref::Num(6), Ref::Num(static_cast<uint16_t>(id)), lang, s.text);
            }
            Next();
            return;
        }
        if (IsWord("GUIDELINES") || IsWord("TEXTINCLUDE") || IsWord("DESIGNINFO")) {
            SkipBlock();
            return;
        }
        Token name = Next();
        if (name.kind == Token::End) return;
        if (Peek().kind != Token::Ident && Peek().kind != Token::Number && Peek().kind != Token::String)
            throw Error(name.where + ": resource type expected after " + name.text);
        Token type = Next();
        std::string T = type.kind == Token::Ident ? Upper(type.text) : "";
        Ref n = NameRef(name);
        if (T == "DIALOG" || T == "DIALOGEX") Dialog(n, T == "DIALOGEX");
        else if (T == "MENU" || T == "MENUEX") Menu(n, T == "MENUEX");
        else if (T == "ICON") FileResource(Ref::Num(14), n, false);
        else if (T == "CURSOR") FileResource(Ref::Num(12), n, false);
        else if (T == "BITMAP") FileResource(Ref::Num(2), n, false, true);
        else if (T == "RCDATA") FileResource(Ref::Num(10), n, false);
        else if (T == "VERSIONINFO" || T == "ACCELERATORS" || T == "DLGINIT" || T == "TOOLBAR" || T == "AFX_DIALOG_LAYOUT")
            SkipBlock();
        else if (type.kind == Token::Number) FileResource(Ref::Num(static_cast<uint16_t>(type.value)), n, false);
        else if (type.kind == Token::Ident || type.kind == Token::String) {
            Ref tr = NameRef(type);
            FileResource(tr, n, tr.kind == Ref::Name && tr.name == "TEXT");
        }
    }

    // Common options (LANGUAGE, CHARACTERISTICS, VERSION, memory flags).
    uint16_t Options() {
        uint16_t lang = lang_;
        for (;;) {
            if (IsWord("LANGUAGE")) {
                Next();
                long long a = Number();
                Comma();
                long long b = Number();
                lang = static_cast<uint16_t>((b << 10) | a);
            } else if (IsWord("CHARACTERISTICS") || IsWord("VERSION")) {
                Next();
                Number();
            } else if (IsWord("DISCARDABLE") || IsWord("MOVEABLE") || IsWord("PURE") || IsWord("PRELOAD") ||
                       IsWord("LOADONCALL") || IsWord("FIXED") || IsWord("IMPURE") || IsWord("SHARED") ||
                       IsWord("NONSHARED")) {
                Next();
            } else {
                return lang;
            }
        }
    }

    void FileResource(Ref type, Ref name, bool text, bool bitmap = false) {
        uint16_t lang = Options();
        std::string data;
        if (Peek().kind == Token::String) {
            std::string file = Next().text;
            data = FileData(file);
            if (bitmap && data.size() >= 14 && data[0] == 'B' && data[1] == 'M') data.erase(0, 14);
        } else if (AtBegin()) {
            Next();
            while (!AtEnd()) {
                Token t = Peek();
                if (t.kind == Token::String) {
                    data += Next().text;
                } else if (t.kind == Token::Number || t.kind == Token::Ident || IsPunct("(") || IsPunct("-")) {
                    bool isLong = t.kind == Token::Number && (toupper(t.text.back()) == 'L');
                    long long v = Number();
                    data += static_cast<char>(v & 0xff);
                    data += static_cast<char>((v >> 8) & 0xff);
                    if (isLong) {
                        data += static_cast<char>((v >> 16) & 0xff);
                        data += static_cast<char>((v >> 24) & 0xff);
                    }
                } else if (IsPunct(",")) {
                    Next();
                } else {
                    Fail("data expected");
                }
            }
            Next();
        } else {
            Fail("file name or BEGIN expected");
        }
        if (text) data = TextResource(data);
        Add(type, name, lang, data);
    }

    // Text resources: Windows-1252 with CR LF line ends.
    std::string TextResource(const std::string& in) {
        std::string s = ValidUtf8WithMultibyte(in) ? Utf8To1252(in, "text resource") : in;
        std::string out;
        for (size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
            out += s[i];
        }
        return out;
    }

    Ref TextRef() {
        Token t = Next();
        if (t.kind == Token::String) return Ref::Str(t.text);
        if (t.kind == Token::Number) return Ref::Num(static_cast<uint16_t>(t.value));
        if (t.kind == Token::Ident) {
            if (g_defines.count(t.text)) return Ref::Num(static_cast<uint16_t>(EvalNumber(g_defines[t.text])));
            return Ref::Str(t.text);
        }
        throw Error(t.where + ": text expected");
    }

    void Dialog(Ref name, bool ex) {
        uint16_t lang = lang_;
        while (IsWord("DISCARDABLE") || IsWord("MOVEABLE") || IsWord("PURE") || IsWord("PRELOAD") || IsWord("LOADONCALL"))
            Next();
        long long x = Number();
        Comma();
        long long y = Number();
        Comma();
        long long cx = Number();
        Comma();
        long long cy = Number();
        if (IsPunct(",")) {
            Next();
            Number();  // help id
        }
        long long style = 0x80880000LL;  // WS_POPUP | WS_BORDER | WS_SYSMENU
        bool styleGiven = false;
        long long exStyle = 0;
        std::string caption;
        bool hasCaption = false, hasFont = false;
        std::string font;
        long long point = 0;
        Ref menu, cls;
        for (;;) {
            if (IsWord("STYLE")) {
                Next();
                Bits b = Expr();
                style = b.on;
                styleGiven = true;
            } else if (IsWord("EXSTYLE")) {
                Next();
                exStyle = Number();
            } else if (IsWord("CAPTION")) {
                Next();
                caption = Next().text;
                hasCaption = true;
            } else if (IsWord("FONT")) {
                Next();
                point = Number();
                Comma();
                font = Next().text;
                while (IsPunct(",")) {
                    Next();
                    Number();
                }
                hasFont = true;
            } else if (IsWord("MENU")) {
                Next();
                menu = NameRef(Next());
            } else if (IsWord("CLASS")) {
                Next();
                Token c = Next();
                cls = c.kind == Token::String ? Ref::Str(c.text) : NameRef(c);
            } else if (IsWord("LANGUAGE")) {
                Next();
                long long a = Number();
                Comma();
                long long b = Number();
                lang = static_cast<uint16_t>((b << 10) | a);
            } else if (IsWord("CHARACTERISTICS") || IsWord("VERSION")) {
                Next();
                Number();
            } else {
                break;
            }
        }
        (void)styleGiven;
        if (hasCaption) style |= 0x00C00000;
        if (hasFont) style |= 0x40;
        Writer w;
        std::vector<std::string> controls;
        Begin();
        while (!AtEnd()) controls.push_back(Control(ex));
        Next();
        w.U32(static_cast<uint32_t>(style));
        w.U32(static_cast<uint32_t>(exStyle));
        for (long long v : {x, y, cx, cy}) w.U16(static_cast<uint16_t>(v));
        w.WriteRef(menu);
        w.WriteRef(cls);
        w.Str(caption);
        w.U16(static_cast<uint16_t>(point));
        w.Str(font);
        w.U16(static_cast<uint16_t>(controls.size()));
        for (auto& c : controls) w.out += c;
        Add(Ref::Num(5), name, lang, w.out);
    }

    std::string Control(bool ex) {
        Token kw = Next();
        if (kw.kind != Token::Ident) throw Error(kw.where + ": control expected");
        std::string K = Upper(kw.text);
        const long long kChildVisible = 0x50000000;  // WS_CHILD | WS_VISIBLE
        const long long kTab = 0x00010000, kGroup = 0x00020000, kBorder = 0x00800000;
        Ref text, cls;
        long long id = 0, x = 0, y = 0, cx = 0, cy = 0, style = 0, exStyle = 0;
        long long base = kChildVisible;
        auto tail = [&](bool sizeOptional) {
            x = Number(); Comma();
            y = Number();
            if (sizeOptional && !IsPunct(",")) return;
            Comma();
            cx = Number(); Comma();
            cy = Number();
            if (IsPunct(",")) {
                Next();
                Bits b = Expr();
                // A combo box's own type replaces the default CBS_SIMPLE.
                if (K == "COMBOBOX" && (b.on & 3)) base &= ~3LL;
                base = (base | b.on) & ~b.off;
                if (IsPunct(",")) {
                    Next();
                    exStyle = Number();
                }
            }
            if (ex && IsPunct(",")) {
                Next();
                Number();  // help id
            }
        };
        struct Kind {
            const char* name;
            uint16_t cls;
            long long style;
            bool hasText;
        };
        static const Kind kinds[] = {
            {"LTEXT", 0x82, 0 | kGroup, true},          {"RTEXT", 0x82, 2 | kGroup, true},
            {"CTEXT", 0x82, 1 | kGroup, true},          {"PUSHBUTTON", 0x80, 0 | kTab, true},
            {"DEFPUSHBUTTON", 0x80, 1 | kTab, true},    {"CHECKBOX", 0x80, 2 | kTab, true},
            {"AUTOCHECKBOX", 0x80, 3 | kTab, true},     {"RADIOBUTTON", 0x80, 4, true},
            {"STATE3", 0x80, 5 | kTab, true},           {"AUTO3STATE", 0x80, 6 | kTab, true},
            {"GROUPBOX", 0x80, 7, true},                {"AUTORADIOBUTTON", 0x80, 9, true},
            {"PUSHBOX", 0x80, 10 | kTab, true},         {"EDITTEXT", 0x81, kBorder | kTab, false},
            {"LISTBOX", 0x83, 1 | kBorder, false},      {"COMBOBOX", 0x85, 1 | kTab, false},
            {"SCROLLBAR", 0x84, 0, false},              {"ICON", 0x82, 3, true},
        };
        if (K == "CONTROL") {
            text = TextRef();
            Comma();
            id = Number();
            Comma();
            Token c = Next();
            if (c.kind == Token::String) {
                std::string u = Upper(c.text);
                static const std::map<std::string, uint16_t> ord = {{"BUTTON", 0x80}, {"EDIT", 0x81}, {"STATIC", 0x82},
                                                                    {"LISTBOX", 0x83}, {"SCROLLBAR", 0x84}, {"COMBOBOX", 0x85}};
                cls = ord.count(u) ? Ref::Num(ord.at(u)) : Ref::Str(c.text);
            } else if (c.kind == Token::Ident && ClassNames().count(c.text)) {
                cls = Ref::Str(ClassNames().at(c.text));
            } else if (c.kind == Token::Ident && g_defines.count(c.text)) {
                std::string v = g_defines[c.text];
                if (v.size() >= 2 && v.front() == '"') cls = Ref::Str(v.substr(1, v.size() - 2));
                else cls = Ref::Num(static_cast<uint16_t>(EvalNumber(v)));
            } else {
                throw Error(c.where + ": control class expected");
            }
            Comma();
            Bits b = Expr();
            style = (kChildVisible | b.on) & ~b.off;
            Comma();
            x = Number(); Comma();
            y = Number(); Comma();
            cx = Number(); Comma();
            cy = Number();
            if (IsPunct(",")) {
                Next();
                exStyle = Number();
            }
            if (ex && IsPunct(",")) {
                Next();
                Number();
            }
        } else {
            const Kind* k = nullptr;
            for (const Kind& c : kinds)
                if (K == c.name) k = &c;
            if (!k) throw Error(kw.where + ": unknown control " + kw.text);
            cls = Ref::Num(k->cls);
            base = kChildVisible | k->style;
            if (k->hasText) {
                text = TextRef();
                Comma();
            }
            id = Number();
            Comma();
            tail(K == "ICON");
            style = base;
        }
        Writer w;
        w.U32(static_cast<uint32_t>(style));
        w.U32(static_cast<uint32_t>(exStyle));
        for (long long v : {x, y, cx, cy}) w.U16(static_cast<uint16_t>(v));
        w.U32(static_cast<uint32_t>(id));
        w.WriteRef(cls);
        w.WriteRef(text);
        return w.out;
    }

    void Menu(Ref name, bool ex) {
        uint16_t lang = Options();
        Writer w;
        MenuBody(w, ex, 0);
        Add(Ref::Num(4), name, lang, w.out);
    }

    void MenuBody(Writer& w, bool ex, int depth) {
        if (depth > 16) Fail("menus nested too deeply");
        Begin();
        std::vector<std::string> items;
        while (!AtEnd()) {
            Token kw = Next();
            std::string K = Upper(kw.text);
            Writer item;
            if (K == "MENUITEM") {
                if (IsWord("SEPARATOR")) {
                    Next();
                    item.U32(0x800);
                    item.U32(0);
                    item.Str("");
                } else {
                    std::string text = Next().text;
                    long long id = 0, flags = 0;
                    if (IsPunct(",")) {
                        Next();
                        id = Number();
                    }
                    while (IsPunct(",") || Peek().kind == Token::Ident) {
                        if (IsPunct(",")) { Next(); continue; }
                        std::string o = Upper(Next().text);
                        if (o == "GRAYED") flags |= 1;
                        else if (o == "INACTIVE") flags |= 2;
                        else if (o == "CHECKED") flags |= 8;
                        else if (o == "MENUBARBREAK") flags |= 0x20;
                        else if (o == "MENUBREAK") flags |= 0x40;
                        else if (o == "HELP") flags |= 0x4000;
                        else { --p_; break; }
                    }
                    if (ex && text.empty() && id == 0) flags |= 0x800;
                    item.U32(static_cast<uint32_t>(flags));
                    item.U32(static_cast<uint32_t>(id));
                    item.Str(text);
                }
            } else if (K == "POPUP") {
                std::string text = Next().text;
                long long flags = 0x10;
                while (!AtBegin()) {
                    if (IsPunct(",")) { Next(); continue; }
                    Token o = Next();
                    std::string u = Upper(o.text);
                    if (u == "GRAYED") flags |= 1;
                    else if (u == "INACTIVE") flags |= 2;
                    else if (u == "CHECKED") flags |= 8;
                    else if (o.kind == Token::End) Fail("BEGIN expected");
                }
                item.U32(static_cast<uint32_t>(flags));
                item.U32(0);
                item.Str(text);
                MenuBody(item, ex, depth + 1);
            } else {
                throw Error(kw.where + ": MENUITEM or POPUP expected");
            }
            items.push_back(item.out);
        }
        Next();
        w.U16(static_cast<uint16_t>(items.size()));
        for (auto& i : items) w.out += i;
    }
};

void Usage() {
    fprintf(stderr, "usage: winlayer-rc -o out.cpp [--depfile out.d] [-I dir]... [-D name[=value]]... file.rc...\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::string out, depfile;
    std::vector<std::string> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (a.size() > 2 && a[0] == '-' && a[1] != '-') return a.substr(2);
            if (i + 1 >= argc) {
                Usage();
                exit(2);
            }
            return argv[++i];
        };
        if (a == "-o" ) out = value();
        else if (a == "--depfile") depfile = value();
        else if (a.rfind("-I", 0) == 0) g_includeDirs.push_back(value());
        else if (a.rfind("-D", 0) == 0) {
            std::string d = value();
            size_t eq = d.find('=');
            g_defines[d.substr(0, eq)] = eq == std::string::npos ? "1" : d.substr(eq + 1);
        } else if (a[0] == '-') {
            Usage();
            return 2;
        } else {
            inputs.push_back(a);
        }
    }
    if (out.empty() || inputs.empty()) {
        Usage();
        return 2;
    }
    std::vector<Resource> all;
    try {
        for (auto& in : inputs) {
            std::vector<Line> lines;
            bool utf8 = false;
            auto saved = g_defines;
            Preprocess(in, &lines, &utf8, 0);
            Compiler c(Tokenize(lines, utf8), fs::path(in).parent_path().string());
            c.Run();
            all.insert(all.end(), c.resources.begin(), c.resources.end());
            g_defines = saved;
        }
    } catch (const std::exception& e) {
        fprintf(stderr, "winlayer-rc: %s\n", e.what());
        return 1;
    }
    Writer blob;
    for (char c : std::string("WLRS")) blob.U8(static_cast<uint8_t>(c));
    blob.U32(1);
    blob.U32(static_cast<uint32_t>(all.size()));
    for (auto& r : all) {
        blob.WriteRef(r.type);
        blob.WriteRef(r.name);
        blob.U16(r.lang);
        blob.Str(r.data);
    }
    std::ostringstream src;
    src << "// Generated by winlayer-rc from";
    for (auto& in : inputs) src << " " << fs::path(in).filename().string();
    src << "; do not edit.\n#include <windows.h>\n#include <winlayer/resources.h>\n\nnamespace {\n"
        << "alignas(8) const unsigned char kResources[] = {";
    for (size_t i = 0; i < blob.out.size(); ++i) {
        if (i % 20 == 0) src << "\n   ";
        src << " " << static_cast<unsigned>(static_cast<unsigned char>(blob.out[i])) << ",";
    }
    src << "\n};\nconst winlayer::ResourceRegistration kRegistration(WinlayerThisModule(), kResources, sizeof kResources);\n"
        << "}  // namespace\n";
    std::string tmp = out + ".tmp";
    {
        std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
        o << src.str();
        if (!o) {
            fprintf(stderr, "winlayer-rc: cannot write %s\n", out.c_str());
            return 1;
        }
    }
    fs::rename(tmp, out);
    if (!depfile.empty()) {
        std::ofstream d(depfile, std::ios::trunc);
        auto esc = [](const std::string& s) {
            std::string o;
            for (char c : s) {
                if (c == ' ') o += '\\';
                o += c;
            }
            return o;
        };
        d << esc(out) << ":";
        for (auto& dep : g_deps) d << " " << esc(dep);
        d << "\n";
    }
    return 0;
}
