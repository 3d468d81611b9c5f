// Common controls: the tree view with check boxes and lazy expansion, the
// progress bar with 16- and 32-bit ranges, and a plain list view.
#include <algorithm>
#include <cstring>

#include "model.h"

namespace winlayer::ui {

namespace {

DWORD StyleOf(HWND hwnd) { return static_cast<DWORD>(GetWindowLongA(hwnd, GWL_STYLE)); }

void Changed() {
    Guard g(Lock());
    M().changed.notify_all();
}

// ---- tree view ----

struct TreeNode {
    HTREEITEM handle = nullptr;
    TreeNode* parent = nullptr;
    std::vector<std::unique_ptr<TreeNode>> children;
    std::string text;
    int image = 0, selImage = 0;
    UINT state = 0;
    LPARAM param = 0;
    int cChildren = 0;
};

struct TreeData : ControlData {
    TreeNode root;
    std::map<HTREEITEM, TreeNode*> index;
    HTREEITEM caret = nullptr;
    HIMAGELIST images[3] = {};
};

TreeNode* Node(TreeData* d, HTREEITEM h) {
    if (h == TVI_ROOT || !h) return nullptr;
    auto it = d->index.find(h);
    return it == d->index.end() ? nullptr : it->second;
}

void FillItem(const TreeNode* n, TVITEMA* it) {
    if (it->mask & TVIF_TEXT && it->pszText && it->cchTextMax > 0) {
        size_t k = std::min<size_t>(n->text.size(), static_cast<size_t>(it->cchTextMax - 1));
        memcpy(it->pszText, n->text.data(), k);
        it->pszText[k] = 0;
    }
    if (it->mask & TVIF_IMAGE) it->iImage = n->image;
    if (it->mask & TVIF_SELECTEDIMAGE) it->iSelectedImage = n->selImage;
    if (it->mask & TVIF_PARAM) it->lParam = n->param;
    if (it->mask & TVIF_STATE) it->state = n->state & (it->stateMask ? it->stateMask : 0xFFFFFFFF);
    if (it->mask & TVIF_CHILDREN) it->cChildren = n->cChildren;
    it->hItem = n->handle;
}

void ApplyItem(TreeNode* n, const TVITEMA* it) {
    if (it->mask & TVIF_TEXT) n->text = (it->pszText && it->pszText != LPSTR_TEXTCALLBACKA) ? it->pszText : "";
    if (it->mask & TVIF_IMAGE) n->image = it->iImage;
    if (it->mask & TVIF_SELECTEDIMAGE) n->selImage = it->iSelectedImage;
    if (it->mask & TVIF_PARAM) n->param = it->lParam;
    if (it->mask & TVIF_STATE) n->state = (n->state & ~it->stateMask) | (it->state & it->stateMask);
    if (it->mask & TVIF_CHILDREN) n->cChildren = it->cChildren;
}

void FillNotifyItem(const TreeNode* n, TVITEMA* it) {
    it->mask = TVIF_HANDLE | TVIF_PARAM | TVIF_STATE | TVIF_TEXT | TVIF_CHILDREN;
    it->hItem = n->handle;
    it->state = n->state;
    it->lParam = n->param;
    it->cChildren = n->cChildren;
    it->pszText = const_cast<char*>(n->text.c_str());
}

void DeleteNode(HWND hwnd, TreeData* d, TreeNode* n) {
    for (auto& c : n->children) DeleteNode(hwnd, d, c.get());
    NMTREEVIEWA nm{};
    nm.hdr.code = TVN_DELETEITEMA;
    FillNotifyItem(n, &nm.itemOld);
    SendNotify(hwnd, &nm.hdr);
    if (d->caret == n->handle) d->caret = nullptr;
    d->index.erase(n->handle);
}

void VisibleRows(TreeNode* n, std::vector<TreeNode*>* rows) {
    for (auto& c : n->children) {
        rows->push_back(c.get());
        if (c->state & TVIS_EXPANDED) VisibleRows(c.get(), rows);
    }
}

bool Expand(HWND hwnd, TreeData* d, TreeNode* n, UINT action, bool byUser) {
    if (!n) return false;
    bool expanded = (n->state & TVIS_EXPANDED) != 0;
    UINT code = action & 3;
    if (code == TVE_TOGGLE) code = expanded ? TVE_COLLAPSE : TVE_EXPAND;
    if (code == TVE_EXPAND && expanded) return true;
    if (code == TVE_COLLAPSE && !expanded) return true;
    bool notify = byUser || !(n->state & TVIS_EXPANDEDONCE) || code == TVE_COLLAPSE;
    if (code == TVE_EXPAND && n->children.empty() && n->cChildren == 0 && !byUser) notify = false;
    if (notify) {
        NMTREEVIEWA nm{};
        nm.hdr.code = TVN_ITEMEXPANDINGA;
        nm.action = code;
        FillNotifyItem(n, &nm.itemNew);
        if (SendNotify(hwnd, &nm.hdr)) return false;  // vetoed
        if (!Node(d, nm.itemNew.hItem)) return false;
    }
    if (code == TVE_EXPAND) {
        if (n->children.empty() && n->cChildren == 0) return false;
        n->state |= TVIS_EXPANDED | TVIS_EXPANDEDONCE;
    } else {
        n->state &= ~TVIS_EXPANDED;
        if (action & TVE_COLLAPSERESET) {
            for (auto& c : n->children) DeleteNode(hwnd, d, c.get());
            n->children.clear();
            n->state &= ~TVIS_EXPANDEDONCE;
        }
    }
    if (notify) {
        NMTREEVIEWA nm{};
        nm.hdr.code = TVN_ITEMEXPANDEDA;
        nm.action = code;
        FillNotifyItem(n, &nm.itemNew);
        SendNotify(hwnd, &nm.hdr);
    }
    Changed();
    return true;
}

bool SelectNode(HWND hwnd, TreeData* d, TreeNode* n, UINT how) {
    HTREEITEM h = n ? n->handle : nullptr;
    if (d->caret == h) return true;
    NMTREEVIEWA nm{};
    nm.hdr.code = TVN_SELCHANGINGA;
    nm.action = how;
    if (TreeNode* o = Node(d, d->caret)) FillNotifyItem(o, &nm.itemOld);
    if (n) FillNotifyItem(n, &nm.itemNew);
    if (SendNotify(hwnd, &nm.hdr)) return false;
    if (TreeNode* o = Node(d, d->caret)) o->state &= ~TVIS_SELECTED;
    d->caret = h;
    if (n) n->state |= TVIS_SELECTED;
    nm.hdr.code = TVN_SELCHANGEDA;
    SendNotify(hwnd, &nm.hdr);
    Changed();
    return true;
}

void ToggleCheck(TreeNode* n) {
    UINT img = (n->state & TVIS_STATEIMAGEMASK) >> 12;
    if (img == 0) return;
    img = img == 1 ? 2 : 1;
    n->state = (n->state & ~TVIS_STATEIMAGEMASK) | INDEXTOSTATEIMAGEMASK(img);
    Changed();
}

LRESULT CALLBACK TreeProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        WindowPtr w = Find(hwnd);
        Guard g(Lock());
        w->data = std::make_unique<TreeData>();
        return 0;
    }
    TreeData* d = Data<TreeData>(hwnd);
    if (!d) return DefWindowProcA(hwnd, msg, wp, lp);
    switch (msg) {
        case TVM_INSERTITEMA: {
            auto* is = reinterpret_cast<TVINSERTSTRUCTA*>(lp);
            if (!is) return 0;
            TreeNode* parent = is->hParent == TVI_ROOT || !is->hParent ? &d->root : Node(d, is->hParent);
            if (!parent) return 0;
            auto n = std::make_unique<TreeNode>();
            n->parent = parent;
            {
                Guard g(Lock());
                n->handle = reinterpret_cast<HTREEITEM>(NewHandleValue());
            }
            // A tree with check boxes gives new items the unchecked box.
            if (StyleOf(hwnd) & TVS_CHECKBOXES) n->state = INDEXTOSTATEIMAGEMASK(1);
            ApplyItem(n.get(), &is->item);
            if ((StyleOf(hwnd) & TVS_CHECKBOXES) && !(n->state & TVIS_STATEIMAGEMASK))
                n->state |= INDEXTOSTATEIMAGEMASK(1);
            n->state &= ~(TVIS_EXPANDED | TVIS_EXPANDEDONCE | TVIS_SELECTED);
            auto& sib = parent->children;
            size_t at = sib.size();
            if (is->hInsertAfter == TVI_FIRST) {
                at = 0;
            } else if (is->hInsertAfter == TVI_SORT) {
                at = 0;
                while (at < sib.size() && strcasecmp(sib[at]->text.c_str(), n->text.c_str()) <= 0) ++at;
            } else if (is->hInsertAfter != TVI_LAST && is->hInsertAfter) {
                for (size_t i = 0; i < sib.size(); ++i)
                    if (sib[i]->handle == is->hInsertAfter) at = i + 1;
            }
            HTREEITEM h = n->handle;
            d->index[h] = n.get();
            sib.insert(sib.begin() + static_cast<long>(at), std::move(n));
            Changed();
            return reinterpret_cast<LRESULT>(h);
        }
        case TVM_DELETEITEM: {
            auto h = reinterpret_cast<HTREEITEM>(lp);
            if (h == TVI_ROOT || !h) {
                for (auto& c : d->root.children) DeleteNode(hwnd, d, c.get());
                d->root.children.clear();
                Changed();
                return TRUE;
            }
            TreeNode* n = Node(d, h);
            if (!n) return FALSE;
            DeleteNode(hwnd, d, n);
            auto& sib = n->parent->children;
            sib.erase(std::remove_if(sib.begin(), sib.end(), [&](auto& p) { return p.get() == n; }), sib.end());
            Changed();
            return TRUE;
        }
        case TVM_EXPAND: return Expand(hwnd, d, Node(d, reinterpret_cast<HTREEITEM>(lp)), static_cast<UINT>(wp), false);
        case TVM_GETCOUNT: return static_cast<LRESULT>(d->index.size());
        case TVM_GETNEXTITEM: {
            TreeNode* n = Node(d, reinterpret_cast<HTREEITEM>(lp));
            auto sibling = [&](int delta) -> LRESULT {
                if (!n) return 0;
                auto& s = n->parent->children;
                for (size_t i = 0; i < s.size(); ++i)
                    if (s[i].get() == n) {
                        long j = static_cast<long>(i) + delta;
                        return j >= 0 && j < static_cast<long>(s.size()) ? reinterpret_cast<LRESULT>(s[j]->handle) : 0;
                    }
                return 0;
            };
            switch (wp) {
                case TVGN_ROOT: return d->root.children.empty() ? 0 : reinterpret_cast<LRESULT>(d->root.children[0]->handle);
                case TVGN_NEXT: return sibling(1);
                case TVGN_PREVIOUS: return sibling(-1);
                case TVGN_PARENT: return n && n->parent != &d->root ? reinterpret_cast<LRESULT>(n->parent->handle) : 0;
                case TVGN_CHILD: {
                    TreeNode* p = n ? n : (reinterpret_cast<HTREEITEM>(lp) == TVI_ROOT || !lp ? &d->root : nullptr);
                    return p && !p->children.empty() ? reinterpret_cast<LRESULT>(p->children[0]->handle) : 0;
                }
                case TVGN_CARET: return reinterpret_cast<LRESULT>(d->caret);
                case TVGN_FIRSTVISIBLE: {
                    std::vector<TreeNode*> rows;
                    VisibleRows(&d->root, &rows);
                    return rows.empty() ? 0 : reinterpret_cast<LRESULT>(rows[0]->handle);
                }
                case TVGN_NEXTVISIBLE:
                case TVGN_PREVIOUSVISIBLE: {
                    std::vector<TreeNode*> rows;
                    VisibleRows(&d->root, &rows);
                    auto it = std::find(rows.begin(), rows.end(), n);
                    if (it == rows.end()) return 0;
                    if (wp == TVGN_NEXTVISIBLE) return it + 1 == rows.end() ? 0 : reinterpret_cast<LRESULT>((*(it + 1))->handle);
                    return it == rows.begin() ? 0 : reinterpret_cast<LRESULT>((*(it - 1))->handle);
                }
                case TVGN_DROPHILITE: return 0;
            }
            return 0;
        }
        case TVM_SELECTITEM:
            if (wp == TVGN_CARET) return SelectNode(hwnd, d, Node(d, reinterpret_cast<HTREEITEM>(lp)), TVC_UNKNOWN);
            return TRUE;
        case TVM_GETITEMA: {
            auto* it = reinterpret_cast<TVITEMA*>(lp);
            TreeNode* n = it ? Node(d, it->hItem) : nullptr;
            if (!n) return FALSE;
            FillItem(n, it);
            return TRUE;
        }
        case TVM_SETITEMA: {
            auto* it = reinterpret_cast<TVITEMA*>(lp);
            TreeNode* n = it ? Node(d, it->hItem) : nullptr;
            if (!n) return FALSE;
            ApplyItem(n, it);
            Changed();
            return TRUE;
        }
        case TVM_GETITEMSTATE: {
            TreeNode* n = Node(d, reinterpret_cast<HTREEITEM>(wp));
            return n ? static_cast<LRESULT>(n->state & static_cast<UINT>(lp)) : 0;
        }
        case TVM_SETIMAGELIST: {
            size_t k = std::min<size_t>(wp, 2);
            HIMAGELIST old = d->images[k];
            d->images[k] = reinterpret_cast<HIMAGELIST>(lp);
            return reinterpret_cast<LRESULT>(old);
        }
        case TVM_GETIMAGELIST: return reinterpret_cast<LRESULT>(d->images[std::min<size_t>(wp, 2)]);
        case TVM_GETITEMRECT:
        case TVM_HITTEST: {
            // Rows of 16 pixels; a level indents by 19; the state image and
            // the label follow the button.
            std::vector<TreeNode*> rows;
            VisibleRows(&d->root, &rows);
            auto depth = [&](TreeNode* n) {
                int k = 0;
                for (TreeNode* p = n->parent; p && p != &d->root; p = p->parent) ++k;
                return k;
            };
            if (msg == TVM_GETITEMRECT) {
                auto* r = reinterpret_cast<RECT*>(lp);
                TreeNode* n = r ? Node(d, *reinterpret_cast<HTREEITEM*>(lp)) : nullptr;
                auto it = std::find(rows.begin(), rows.end(), n);
                if (!n || it == rows.end()) return FALSE;
                int row = static_cast<int>(it - rows.begin());
                RECT c;
                GetClientRect(hwnd, &c);
                *r = {wp ? depth(n) * 19 + 38 : 0, row * 16, wp ? depth(n) * 19 + 38 + 8 * static_cast<int>(n->text.size()) : c.right, row * 16 + 16};
                return TRUE;
            }
            auto* ht = reinterpret_cast<TVHITTESTINFO*>(lp);
            if (!ht) return 0;
            ht->hItem = nullptr;
            ht->flags = TVHT_NOWHERE;
            int row = ht->pt.y / 16;
            if (ht->pt.y < 0 || row >= static_cast<int>(rows.size())) return 0;
            TreeNode* n = rows[row];
            int x = ht->pt.x - depth(n) * 19;
            ht->hItem = n->handle;
            ht->flags = x < 19 ? TVHT_ONITEMBUTTON : x < 38 ? TVHT_ONITEMSTATEICON : TVHT_ONITEMLABEL;
            return reinterpret_cast<LRESULT>(n->handle);
        }
        case TVM_ENSUREVISIBLE: {
            TreeNode* n = Node(d, reinterpret_cast<HTREEITEM>(lp));
            for (TreeNode* p = n ? n->parent : nullptr; p && p != &d->root; p = p->parent)
                if (!(p->state & TVIS_EXPANDED)) Expand(hwnd, d, p, TVE_EXPAND, false);
            return TRUE;
        }
        case TVM_SORTCHILDREN: {
            TreeNode* p = lp && reinterpret_cast<HTREEITEM>(lp) != TVI_ROOT ? Node(d, reinterpret_cast<HTREEITEM>(lp)) : &d->root;
            if (!p) return FALSE;
            std::stable_sort(p->children.begin(), p->children.end(),
                             [](auto& a, auto& b) { return strcasecmp(a->text.c_str(), b->text.c_str()) < 0; });
            return TRUE;
        }
        case TVM_GETVISIBLECOUNT: {
            RECT c;
            GetClientRect(hwnd, &c);
            return c.bottom / 16;
        }
        case WM_KEYDOWN: {
            if (wp == VK_SPACE && (StyleOf(hwnd) & TVS_CHECKBOXES)) {
                if (TreeNode* n = Node(d, d->caret)) ToggleCheck(n);
            }
            NMTVKEYDOWN kd{};
            kd.hdr.code = TVN_KEYDOWN;
            kd.wVKey = static_cast<WORD>(wp);
            SendNotify(hwnd, &kd.hdr);
            return 0;
        }
        case WM_GETDLGCODE: return DLGC_WANTARROWS | DLGC_WANTCHARS;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

// ---- progress bar ----

struct ProgressData : ControlData {
    int low = 0, high = 100, pos = 0, step = 10;
};

LRESULT CALLBACK ProgressProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        WindowPtr w = Find(hwnd);
        Guard g(Lock());
        w->data = std::make_unique<ProgressData>();
        return 0;
    }
    ProgressData* d = Data<ProgressData>(hwnd);
    if (!d) return DefWindowProcA(hwnd, msg, wp, lp);
    auto clamp = [&] {
        if (d->high < d->low) return;
        d->pos = std::clamp(d->pos, d->low, d->high);
    };
    LRESULT r = 0;
    switch (msg) {
        case PBM_SETRANGE:
            // 16-bit bounds: a maximum above 65535 wraps.
            r = MAKELRESULT(d->low, d->high);
            d->low = LOWORD(lp);
            d->high = HIWORD(lp);
            clamp();
            break;
        case PBM_SETRANGE32:
            r = MAKELRESULT(d->low, d->high);
            d->low = static_cast<int>(wp);
            d->high = static_cast<int>(lp);
            clamp();
            break;
        case PBM_GETRANGE:
            if (lp) {
                auto* pr = reinterpret_cast<PBRANGE*>(lp);
                pr->iLow = d->low;
                pr->iHigh = d->high;
            }
            return wp ? d->low : d->high;
        case PBM_SETPOS:
            r = d->pos;
            d->pos = static_cast<int>(wp);
            clamp();
            break;
        case PBM_DELTAPOS:
            r = d->pos;
            d->pos += static_cast<int>(wp);
            clamp();
            break;
        case PBM_SETSTEP:
            r = d->step;
            d->step = static_cast<int>(wp);
            return r;
        case PBM_STEPIT:
            r = d->pos;
            d->pos += d->step;
            // Past the maximum the bar starts over from the minimum.
            if (d->pos > d->high) d->pos = d->low + (d->pos - d->high);
            clamp();
            break;
        case PBM_GETPOS: return d->pos;
        case PBM_SETBARCOLOR:
        case PBM_SETBKCOLOR: return CLR_INVALID;
        default: return DefWindowProcA(hwnd, msg, wp, lp);
    }
    Changed();
    return r;
}

// ---- list view ----

struct LvItem {
    std::vector<std::string> texts;
    LPARAM param = 0;
    UINT state = 0;
};
struct ListViewData : ControlData {
    std::vector<LvItem> items;
    int columns = 0;
    DWORD exStyle = 0;
};

LRESULT CALLBACK ListViewProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_CREATE) {
        WindowPtr w = Find(hwnd);
        Guard g(Lock());
        w->data = std::make_unique<ListViewData>();
        return 0;
    }
    ListViewData* d = Data<ListViewData>(hwnd);
    if (!d) return DefWindowProcA(hwnd, msg, wp, lp);
    int n = static_cast<int>(d->items.size());
    auto* it = reinterpret_cast<LVITEMA*>(lp);
    switch (msg) {
        case LVM_GETITEMCOUNT: return n;
        case LVM_INSERTITEMA: {
            if (!it) return -1;
            int at = std::clamp(it->iItem, 0, n);
            LvItem li;
            li.texts.resize(1);
            if (it->mask & LVIF_TEXT && it->pszText) li.texts[0] = it->pszText;
            if (it->mask & LVIF_PARAM) li.param = it->lParam;
            if (it->mask & LVIF_STATE) li.state = it->state & it->stateMask;
            d->items.insert(d->items.begin() + at, li);
            Changed();
            return at;
        }
        case LVM_SETITEMA:
        case LVM_SETITEMTEXTA: {
            int i = msg == LVM_SETITEMA ? (it ? it->iItem : -1) : static_cast<int>(wp);
            if (!it || i < 0 || i >= n || it->iSubItem < 0) return FALSE;
            LvItem& li = d->items[i];
            if (msg == LVM_SETITEMTEXTA || (it->mask & LVIF_TEXT)) {
                if (li.texts.size() <= static_cast<size_t>(it->iSubItem)) li.texts.resize(it->iSubItem + 1);
                li.texts[it->iSubItem] = it->pszText ? it->pszText : "";
            }
            if (msg == LVM_SETITEMA && (it->mask & LVIF_PARAM)) li.param = it->lParam;
            if (msg == LVM_SETITEMA && (it->mask & LVIF_STATE)) li.state = (li.state & ~it->stateMask) | (it->state & it->stateMask);
            Changed();
            return TRUE;
        }
        case LVM_GETITEMA:
        case LVM_GETITEMTEXTA: {
            int i = msg == LVM_GETITEMA ? (it ? it->iItem : -1) : static_cast<int>(wp);
            if (!it || i < 0 || i >= n) return msg == LVM_GETITEMA ? FALSE : 0;
            LvItem& li = d->items[i];
            std::string t = static_cast<size_t>(it->iSubItem) < li.texts.size() ? li.texts[it->iSubItem] : "";
            if ((msg == LVM_GETITEMTEXTA || (it->mask & LVIF_TEXT)) && it->pszText && it->cchTextMax > 0) {
                size_t k = std::min<size_t>(t.size(), it->cchTextMax - 1);
                memcpy(it->pszText, t.data(), k);
                it->pszText[k] = 0;
            }
            if (msg == LVM_GETITEMA) {
                if (it->mask & LVIF_PARAM) it->lParam = li.param;
                if (it->mask & LVIF_STATE) it->state = li.state & it->stateMask;
                return TRUE;
            }
            return static_cast<LRESULT>(t.size());
        }
        case LVM_DELETEITEM:
            if (static_cast<int>(wp) < 0 || static_cast<int>(wp) >= n) return FALSE;
            d->items.erase(d->items.begin() + static_cast<long>(wp));
            Changed();
            return TRUE;
        case LVM_DELETEALLITEMS: d->items.clear(); Changed(); return TRUE;
        case LVM_INSERTCOLUMNA: return d->columns++;
        case LVM_DELETECOLUMN: if (d->columns > 0) --d->columns; return TRUE;
        case LVM_SETITEMSTATE: {
            if (!it) return FALSE;
            int i = static_cast<int>(wp);
            for (int k = 0; k < n; ++k)
                if (i == -1 || k == i) d->items[k].state = (d->items[k].state & ~it->stateMask) | (it->state & it->stateMask);
            Changed();
            return TRUE;
        }
        case LVM_GETITEMSTATE:
            return static_cast<int>(wp) >= 0 && static_cast<int>(wp) < n ? d->items[wp].state & static_cast<UINT>(lp) : 0;
        case LVM_GETNEXTITEM: {
            for (int k = static_cast<int>(wp) + 1; k < n; ++k) {
                UINT want = LOWORD(lp);
                if (want == LVNI_ALL || (d->items[k].state & want)) return k;
            }
            return -1;
        }
        case LVM_SETEXTENDEDLISTVIEWSTYLE: {
            DWORD old = d->exStyle;
            DWORD mask = wp ? static_cast<DWORD>(wp) : 0xFFFFFFFF;
            d->exStyle = (d->exStyle & ~mask) | (static_cast<DWORD>(lp) & mask);
            return old;
        }
        case LVM_GETEXTENDEDLISTVIEWSTYLE: return d->exStyle;
    }
    return DefWindowProcA(hwnd, msg, wp, lp);
}

}  // namespace

void RegisterCommonControlClasses() {
    auto reg = [](const char* name, WNDPROC proc) {
        WNDCLASSA wc{};
        wc.style = CS_GLOBALCLASS;
        wc.lpfnWndProc = proc;
        wc.lpszClassName = name;
        RegisterClassA(&wc);
    };
    reg(WC_TREEVIEWA, TreeProc);
    reg(PROGRESS_CLASSA, ProgressProc);
    reg(WC_LISTVIEWA, ListViewProc);
}

// ---- helpers the driver uses ----

bool TreeSnapshot(HWND hwnd, std::vector<std::tuple<HTREEITEM, HTREEITEM, int, std::string, UINT, LPARAM, int>>* out) {
    TreeData* d = Data<TreeData>(hwnd);
    if (!d) return false;
    std::function<void(TreeNode*, int)> walk = [&](TreeNode* n, int depth) {
        for (auto& c : n->children) {
            out->emplace_back(c->handle, n == &d->root ? nullptr : n->handle, depth, c->text, c->state, c->param,
                              c->cChildren);
            walk(c.get(), depth + 1);
        }
    };
    Guard g(Lock());
    walk(&d->root, 0);
    return true;
}

bool TreeUserExpand(HWND hwnd, HTREEITEM item) {
    TreeData* d = Data<TreeData>(hwnd);
    TreeNode* n = d ? Node(d, item) : nullptr;
    if (!n) return false;
    // The button shows only for an item with children or cChildren set.
    if (n->children.empty() && n->cChildren == 0) return false;
    return Expand(hwnd, d, n, TVE_TOGGLE, true);
}

bool TreeUserClick(HWND hwnd, HTREEITEM item, bool onCheckBox) {
    TreeData* d = Data<TreeData>(hwnd);
    TreeNode* n = d ? Node(d, item) : nullptr;
    if (!n) return false;
    NMHDR hdr{};
    hdr.code = NM_CLICK;
    LRESULT r = SendNotify(hwnd, &hdr);
    n = Node(d, item);
    if (!n || r) return n != nullptr;
    if (onCheckBox && (StyleOf(hwnd) & TVS_CHECKBOXES)) ToggleCheck(n);
    else SelectNode(hwnd, d, n, TVC_BYMOUSE);
    return true;
}

bool TreeUserSpace(HWND hwnd, HTREEITEM item) {
    TreeData* d = Data<TreeData>(hwnd);
    TreeNode* n = d ? Node(d, item) : nullptr;
    if (!n) return false;
    SelectNode(hwnd, d, n, TVC_BYKEYBOARD);
    SendMessageA(hwnd, WM_KEYDOWN, VK_SPACE, 0);
    return true;
}

bool ProgressState(HWND hwnd, int* low, int* high, int* pos) {
    ProgressData* d = Data<ProgressData>(hwnd);
    if (!d) return false;
    *low = d->low;
    *high = d->high;
    *pos = d->pos;
    return true;
}

}  // namespace winlayer::ui

void InitCommonControls() {}
BOOL InitCommonControlsEx(const INITCOMMONCONTROLSEX*) { return TRUE; }

namespace {
struct ImageList {
    int count = 0;
};
std::map<HIMAGELIST, ImageList>& Lists() {
    static auto* m = new std::map<HIMAGELIST, ImageList>;
    return *m;
}
}  // namespace

HIMAGELIST ImageList_Create(int, int, UINT, int, int) {
    winlayer::ui::Guard g(winlayer::ui::Lock());
    auto h = reinterpret_cast<HIMAGELIST>(winlayer::ui::NewHandleValue());
    Lists()[h] = {};
    return h;
}
BOOL ImageList_Destroy(HIMAGELIST list) {
    winlayer::ui::Guard g(winlayer::ui::Lock());
    return Lists().erase(list) ? TRUE : FALSE;
}
int ImageList_AddIcon(HIMAGELIST list, HICON) {
    winlayer::ui::Guard g(winlayer::ui::Lock());
    auto it = Lists().find(list);
    return it == Lists().end() ? -1 : it->second.count++;
}
int ImageList_GetImageCount(HIMAGELIST list) {
    winlayer::ui::Guard g(winlayer::ui::Lock());
    auto it = Lists().find(list);
    return it == Lists().end() ? 0 : it->second.count;
}
