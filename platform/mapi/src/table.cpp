// IMAPITable: columns, cursor, bookmarks, restrictions and sorting.
#include "table.h"

#include "winlayer/unknown.h"

#include <algorithm>

namespace winlayer::mapi::detail {

// Row handles are plain positions in rows_, so a source holding three rows yields {0,1,2}, and
// Values takes that same number back as an index.
std::vector<int64_t> MemoryRows::Rows() {
    std::vector<int64_t> v(rows_.size());
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(i);
    return v;
}

// Returns false only for a handle outside rows_. A known row that has none of the requested ids
// still returns true and leaves out untouched, so callers can tell a missing row from missing
// properties.
bool MemoryRows::Values(int64_t row, const std::set<ULONG>& pids, PropMap& out) {
    if (row < 0 || static_cast<size_t>(row) >= rows_.size()) return false;
    for (ULONG pid : pids) {
        auto it = rows_[row].find(pid);
        // Only ids present in the row are written, and an absent id leaves no entry, which callers
        // later read as not found.
        if (it != rows_[row].end()) out[pid] = it->second;
    }
    return true;
}

// ---- restrictions ----

void RestrictionTags(const SRestriction& r, std::set<ULONG>& pids) {
    // Walks the restriction tree and collects each property id it tests, with the type part of the
    // tag dropped, so Matches can ask the row source for just those values.
    switch (r.rt) {
        case RES_AND:
        case RES_OR:
            // RES_AND and RES_OR are read through resAnd for both kinds.
            for (ULONG i = 0; i < r.res.resAnd.cRes; ++i)
                RestrictionTags(r.res.resAnd.lpRes[i], pids);
            break;
        case RES_NOT:
            if (r.res.resNot.lpRes) RestrictionTags(*r.res.resNot.lpRes, pids);
            break;
        case RES_CONTENT:
            pids.insert(PROP_ID(r.res.resContent.ulPropTag));
            break;
        case RES_PROPERTY:
            pids.insert(PROP_ID(r.res.resProperty.ulPropTag));
            break;
        case RES_COMPAREPROPS:
            pids.insert(PROP_ID(r.res.resCompareProps.ulPropTag1));
            // Both compared properties must later be fetched, so both ids are added.
            pids.insert(PROP_ID(r.res.resCompareProps.ulPropTag2));
            break;
        case RES_BITMASK:
            pids.insert(PROP_ID(r.res.resBitMask.ulPropTag));
            break;
        case RES_SIZE:
            pids.insert(PROP_ID(r.res.resSize.ulPropTag));
            break;
        case RES_EXIST:
            pids.insert(PROP_ID(r.res.resExist.ulPropTag));
            break;
        case RES_COMMENT:
            if (r.res.resComment.lpRes) RestrictionTags(*r.res.resComment.lpRes, pids);
            break;
        // Any other kind, such as RES_SUBRESTRICTION, contributes no ids.
        default:
            break;
    }
}

namespace {
// Maps a three-way comparison result c (negative, zero or positive) onto a MAPI relational
// operator; for example RELOP_LE with c = -1 yields true. ok is false only for an operator outside
// the six handled, which callers turn into MAPI_E_TOO_COMPLEX.
bool Relop(ULONG relop, int c, bool& ok) {
    ok = true;
    switch (relop) {
        case RELOP_LT:
            return c < 0;
        case RELOP_LE:
            return c <= 0;
        case RELOP_GT:
            return c > 0;
        case RELOP_GE:
            return c >= 0;
        case RELOP_EQ:
            return c == 0;
        case RELOP_NE:
            return c != 0;
        default:
            ok = false;
            return false;
    }
}
}  // namespace

// Evaluates a restriction node recursively against a row that is reached only through get. get
// fills v for a tag, returns false when the row lacks it, and receives scratch as the parent for
// any memory it decodes. The HRESULT reports malformed or unsupported restrictions; a non-match is
// S_OK with result false.
HRESULT EvaluateRestriction(const SRestriction& r,
                            const std::function<bool(ULONG, SPropValue&, void*)>& get,
                            void* scratch, bool& result) {
    SPropValue v, w;
    bool ok;
    switch (r.rt) {
        case RES_AND:
        case RES_OR: {
            bool isAnd = r.rt == RES_AND;
            // An empty AND is true and an empty OR is false. The loop stops at the first child
            // that decides the answer, so children after it are not evaluated or checked at all.
            result = isAnd;
            for (ULONG i = 0; i < r.res.resAnd.cRes; ++i) {
                bool sub;
                HRESULT hr = EvaluateRestriction(r.res.resAnd.lpRes[i], get, scratch, sub);
                if (FAILED(hr)) return hr;
                if (isAnd && !sub) return result = false, S_OK;
                if (!isAnd && sub) return result = true, S_OK;
            }
            return S_OK;
        }
        case RES_NOT: {
            if (!r.res.resNot.lpRes) return MAPI_E_INVALID_PARAMETER;
            bool sub;
            HRESULT hr = EvaluateRestriction(*r.res.resNot.lpRes, get, scratch, sub);
            result = !sub;
            return hr;
        }
        case RES_CONTENT: {
            const auto& c = r.res.resContent;
            if (!c.lpProp) return MAPI_E_INVALID_PARAMETER;
            result = false;
            // A property the row lacks means no match, not an error.
            if (!get(c.ulPropTag, v, scratch)) return S_OK;
            ULONG t = PROP_TYPE(v.ulPropTag);
            // Only string and binary values can be content-matched, and any other type simply does
            // not match.
            if (t != PT_STRING8 && t != PT_UNICODE && t != PT_BINARY) return S_OK;
            std::string hay = ValueBytes(v), needle = ValueBytes(*c.lpProp);
            if (c.ulFuzzyLevel & (FL_IGNORECASE | FL_LOOSE)) {
                hay = FoldCase(hay);
                needle = FoldCase(needle);
            }
            // The low 16 bits choose the match mode, while the high bits carry the case flags
            // tested above; FL_PREFIX|FL_IGNORECASE, for example, gives a case-folded prefix test.
            switch (c.ulFuzzyLevel & 0xFFFF) {
                case FL_SUBSTRING:
                    result = hay.find(needle) != std::string::npos;
                    break;
                case FL_PREFIX:
                    // If needle is longer than hay, the compared slice is clamped to hay's length:
                    // hay "ab" against needle "abc" compares unequal, so there is no match.
                    result = hay.compare(0, needle.size(), needle) == 0;
                    break;
                default:
                    result = hay == needle;
                    break;
            }
            return S_OK;
        }
        case RES_PROPERTY: {
            const auto& p = r.res.resProperty;
            if (!p.lpProp) return MAPI_E_INVALID_PARAMETER;
            result = false;
            if (!get(p.ulPropTag, v, scratch)) return S_OK;
            // The row's value is the left operand, so RELOP_LT matches rows whose value is below
            // the restriction's constant.
            result = Relop(p.relop, CompareValues(v, *p.lpProp), ok);
            return ok ? S_OK : MAPI_E_TOO_COMPLEX;
        }
        case RES_COMPAREPROPS: {
            const auto& p = r.res.resCompareProps;
            result = false;
            // Both properties must exist in the row before anything is compared.
            if (!get(p.ulPropTag1, v, scratch) || !get(p.ulPropTag2, w, scratch)) return S_OK;
            result = Relop(p.relop, CompareValues(v, w), ok);
            return ok ? S_OK : MAPI_E_TOO_COMPLEX;
        }
        case RES_BITMASK: {
            const auto& b = r.res.resBitMask;
            result = false;
            if (!get(b.ulPropTag, v, scratch)) return S_OK;
            // The value is read as a 32-bit long whatever its type. BMR_NEZ matches when any mask
            // bit is set, and every other relBMR matches when none is.
            bool set = (static_cast<ULONG>(v.Value.l) & b.ulMask) != 0;
            result = b.relBMR == BMR_NEZ ? set : !set;
            return S_OK;
        }
        case RES_SIZE: {
            const auto& s = r.res.resSize;
            result = false;
            if (!get(s.ulPropTag, v, scratch)) return S_OK;
            PropVal pv;
            // Size is measured on the encoded PropVal form, and a value that fails to encode does
            // not match.
            if (FAILED(Encode(v, pv))) return S_OK;
            ULONG size = ValueSize(pv);
            // Turns the size into a three-way result; for example size 10 against cb 8 gives 1, so
            // RELOP_GT matches.
            result = Relop(s.relop, size < s.cb ? -1 : (size > s.cb ? 1 : 0), ok);
            return ok ? S_OK : MAPI_E_TOO_COMPLEX;
        }
        case RES_EXIST:
            result = get(r.res.resExist.ulPropTag, v, scratch);
            return S_OK;
        case RES_COMMENT:
            // A comment node without a child restricts nothing and matches every row.
            if (!r.res.resComment.lpRes) return result = true, S_OK;
            return EvaluateRestriction(*r.res.resComment.lpRes, get, scratch, result);
        default:
            // RES_SUBRESTRICTION and unknown kinds are reported as too complex.
            return MAPI_E_TOO_COMPLEX;
    }
}

namespace {

// Deep copy of a restriction into MAPI memory chained to parent.
HRESULT CopyRestriction(SRestriction& dst, const SRestriction& src, void* parent) {
    // The shallow copy brings over kinds and scalar fields. The pointer members are then replaced
    // with copies allocated under parent, so freeing parent releases the whole tree.
    dst = src;
    // A null value pointer is left as it is; otherwise dst's pointer is redirected to the new copy
    // even when CopyValue returns a failure.
    auto copyVal = [&](LPSPropValue& p) -> HRESULT {
        if (!p) return S_OK;
        auto* n = AllocMore<SPropValue>(sizeof(SPropValue), parent);
        if (!n) return MAPI_E_NOT_ENOUGH_MEMORY;
        HRESULT hr = CopyValue(*n, *p, parent);
        p = n;
        return hr;
    };
    // Child nodes are copied recursively into one array. list is overwritten only after every
    // child succeeds, so on failure dst still points at the caller's children.
    auto copyList = [&](ULONG n, LPSRestriction& list) -> HRESULT {
        if (!n) return S_OK;
        auto* a = AllocMore<SRestriction>(sizeof(SRestriction) * n, parent);
        if (!a) return MAPI_E_NOT_ENOUGH_MEMORY;
        for (ULONG i = 0; i < n; ++i) {
            HRESULT hr = CopyRestriction(a[i], list[i], parent);
            if (FAILED(hr)) return hr;
        }
        list = a;
        return S_OK;
    };
    switch (src.rt) {
        case RES_AND:
        case RES_OR:
            return copyList(src.res.resAnd.cRes, dst.res.resAnd.lpRes);
        case RES_NOT:
            // NOT and COMMENT hold a single child pointer, copied as a list of one entry, or of
            // none when it is null.
            return copyList(src.res.resNot.lpRes ? 1 : 0, dst.res.resNot.lpRes);
        case RES_CONTENT:
            return copyVal(dst.res.resContent.lpProp);
        case RES_PROPERTY:
            return copyVal(dst.res.resProperty.lpProp);
        case RES_COMMENT: {
            HRESULT hr = copyList(src.res.resComment.lpRes ? 1 : 0, dst.res.resComment.lpRes);
            // The comment's own property values are not copied, so they are cleared to keep the
            // copy from pointing into the caller's memory.
            dst.res.resComment.cValues = 0;
            dst.res.resComment.lpProp = nullptr;
            return hr;
        }
        case RES_SUBRESTRICTION:
            // Restrict passes this failure back to its caller.
            return MAPI_E_TOO_COMPLEX;
        default:
            // The remaining kinds hold only scalars and tags, so the shallow copy is already
            // complete.
            return S_OK;
    }
}

// Snapshot IMAPITable over a RowSource. rows_ lists the visible row handles in their current
// order, and cursor_ and bookmarks_ are indexes into rows_. Restrict rebuilds rows_ from the
// source and then reapplies any stored sort, while SortTable only reorders rows_. Both reset the
// cursor and drop bookmarks, because old indexes no longer name the same rows.
class Table final : public winlayer::com::Unknown<IMAPITable, IID_IMAPITable> {
public:
    explicit Table(std::shared_ptr<RowSource> src) : src_(std::move(src)) {
        // The table starts with every source row, no restriction, no sort and the source's default
        // columns.
        columns_ = src_->DefaultColumns();
        all_ = src_->Rows();
        rows_ = all_;
    }
    ~Table() override {
        MAPIFreeBuffer(restriction_);
        MAPIFreeBuffer(sort_);
    }

    STDMETHODIMP GetLastError(HRESULT hr, ULONG, LPMAPIERROR* out) override {
        return MakeMapiError(hr, out);
    }
    STDMETHODIMP Advise(ULONG, LPMAPIADVISESINK, ULONG_PTR*) override {
        return Call("Advise", MAPI_E_NO_SUPPORT);
    }
    STDMETHODIMP Unadvise(ULONG_PTR) override { return Call("Unadvise", MAPI_E_NO_SUPPORT); }
    STDMETHODIMP GetStatus(ULONG* status, ULONG* type) override {
        HRESULT hr = Call("GetStatus");
        if (FAILED(hr)) return hr;
        if (!status || !type) return MAPI_E_INVALID_PARAMETER;
        *status = TBLSTAT_COMPLETE;
        *type = TBLTYPE_SNAPSHOT;
        return S_OK;
    }
    STDMETHODIMP SetColumns(LPSPropTagArray tags, ULONG) override {
        // The first requested tag is passed to the seam, or 0 when the array is null or empty.
        HRESULT hr = Call("SetColumns", S_OK, tags && tags->cValues ? tags->aulPropTag[0] : 0);
        if (FAILED(hr)) return hr;
        if (!tags) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mu_);
        columns_ = Tags(tags);
        return S_OK;
    }
    STDMETHODIMP QueryColumns(ULONG, LPSPropTagArray* out) override {
        HRESULT hr = Call("QueryColumns");
        if (FAILED(hr)) return hr;
        if (!out) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mu_);
        *out = MakeTagArray(columns_);
        return *out ? S_OK : MAPI_E_NOT_ENOUGH_MEMORY;
    }
    STDMETHODIMP GetRowCount(ULONG, ULONG* count) override {
        HRESULT hr = Call("GetRowCount");
        if (FAILED(hr)) return hr;
        if (!count) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mu_);
        *count = static_cast<ULONG>(rows_.size());
        return S_OK;
    }
    STDMETHODIMP SeekRow(BOOKMARK origin, LONG count, LONG* sought) override {
        HRESULT hr = Call("SeekRow");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mu_);
        LONGLONG base;
        // The origin is resolved before anything moves, so an unknown bookmark leaves the cursor
        // unchanged.
        if (!Origin(origin, base)) return MAPI_E_INVALID_BOOKMARK;
        LONGLONG target =
            std::clamp<LONGLONG>(base + count, 0, static_cast<LONGLONG>(rows_.size()));
        if (sought) *sought = static_cast<LONG>(target - base);
        cursor_ = static_cast<size_t>(target);
        return S_OK;
    }
    STDMETHODIMP SeekRowApprox(ULONG num, ULONG den) override {
        HRESULT hr = Call("SeekRowApprox");
        if (FAILED(hr)) return hr;
        if (!den) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mu_);
        // The product is taken in 64 bits and divided with the fraction floored: 10 rows at 1/3
        // gives row 3. A fraction above 1 is clamped to the end.
        cursor_ = std::min(rows_.size(),
                           static_cast<size_t>(static_cast<ULONGLONG>(rows_.size()) * num / den));
        return S_OK;
    }
    STDMETHODIMP QueryPosition(ULONG* row, ULONG* num, ULONG* den) override {
        HRESULT hr = Call("QueryPosition");
        if (FAILED(hr)) return hr;
        if (!row || !num || !den) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mu_);
        *row = static_cast<ULONG>(cursor_);
        *num = static_cast<ULONG>(cursor_);
        *den = static_cast<ULONG>(std::max<size_t>(rows_.size(), 1));
        return S_OK;
    }
    STDMETHODIMP FindRow(LPSRestriction res, BOOKMARK origin, ULONG flags) override {
        HRESULT hr = Call("FindRow");
        if (FAILED(hr)) return hr;
        if (!res) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mu_);
        LONGLONG base;
        if (!Origin(origin, base)) return MAPI_E_INVALID_BOOKMARK;
        // A backward search starts at the row before the origin and a forward search at the origin
        // itself; from BOOKMARK_END backward, the last row is checked first.
        bool back = flags & DIR_BACKWARD;
        for (LONGLONG i = back ? base - 1 : base; i >= 0 && i < static_cast<LONGLONG>(rows_.size());
             i += back ? -1 : 1) {
            bool match;
            hr = Matches(*res, rows_[i], match);
            if (FAILED(hr)) return hr;
            if (match) {
                // Only a match moves the cursor; when nothing is found, the cursor stays where it
                // was.
                cursor_ = static_cast<size_t>(i);
                return S_OK;
            }
        }
        return MAPI_E_NOT_FOUND;
    }
    STDMETHODIMP Restrict(LPSRestriction res, ULONG) override {
        HRESULT hr = Call("Restrict");
        if (FAILED(hr)) return hr;
        std::lock_guard<std::mutex> lock(mu_);
        LPSRestriction copy = nullptr;
        if (res) {
            // The copy is its own allocation parent, so a single MAPIFreeBuffer releases it
            // together with all nested nodes and values.
            copy = AllocRoot<SRestriction>(sizeof(SRestriction));
            if (!copy) return MAPI_E_NOT_ENOUGH_MEMORY;
            hr = CopyRestriction(*copy, *res, copy);
            if (FAILED(hr)) {
                MAPIFreeBuffer(copy);
                return hr;
            }
        }
        // Handles are re-read from the source, so each restriction filters all rows rather than
        // those left by an earlier one. A null res shows every row.
        all_ = src_->Rows();
        std::vector<int64_t> rows;
        for (int64_t r : all_) {
            bool match = true;
            // An evaluation failure discards the copy and returns before rows_, restriction_ or
            // the cursor change.
            if (copy && FAILED(hr = Matches(*copy, r, match))) {
                MAPIFreeBuffer(copy);
                return hr;
            }
            if (match) rows.push_back(r);
        }
        MAPIFreeBuffer(restriction_);
        restriction_ = copy;
        rows_ = std::move(rows);
        cursor_ = 0;
        bookmarks_.clear();
        // A stored sort order is reapplied to the newly filtered rows.
        return sort_ ? Sort() : S_OK;
    }
    STDMETHODIMP CreateBookmark(BOOKMARK* pos) override {
        HRESULT hr = Call("CreateBookmark");
        if (FAILED(hr)) return hr;
        if (!pos) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mu_);
        // Ids start at 16 and only increase, so they never collide with the predefined
        // BOOKMARK_BEGINNING, BOOKMARK_CURRENT and BOOKMARK_END values.
        BOOKMARK b = nextBookmark_++;
        bookmarks_[b] = cursor_;
        *pos = b;
        return S_OK;
    }
    STDMETHODIMP FreeBookmark(BOOKMARK b) override {
        std::lock_guard<std::mutex> lock(mu_);
        // Predefined bookmarks are accepted silently, and this method does not go through Call.
        if (b <= BOOKMARK_END) return S_OK;
        return bookmarks_.erase(b) ? S_OK : MAPI_E_INVALID_BOOKMARK;
    }
    STDMETHODIMP SortTable(LPSSortOrderSet order, ULONG) override {
        HRESULT hr = Call("SortTable");
        if (FAILED(hr)) return hr;
        if (!order) return MAPI_E_INVALID_PARAMETER;
        // Categorized sort orders are rejected.
        if (order->cCategories) return MAPI_E_TOO_COMPLEX;
        std::lock_guard<std::mutex> lock(mu_);
        // The size covers the header plus cSorts keys, so exactly the caller's keys are copied.
        size_t bytes = CbNewSSortOrderSet(order->cSorts);
        auto* copy = AllocRoot<SSortOrderSet>(bytes);
        if (!copy) return MAPI_E_NOT_ENOUGH_MEMORY;
        std::memcpy(copy, order, bytes);
        MAPIFreeBuffer(sort_);
        sort_ = copy;
        return Sort();
    }
    STDMETHODIMP QuerySortOrder(LPSSortOrderSet* out) override {
        HRESULT hr = Call("QuerySortOrder");
        if (FAILED(hr)) return hr;
        if (!out) return MAPI_E_INVALID_PARAMETER;
        std::lock_guard<std::mutex> lock(mu_);
        ULONG n = sort_ ? sort_->cSorts : 0;
        *out = AllocRoot<SSortOrderSet>(CbNewSSortOrderSet(n ? n : 1));
        if (!*out) return MAPI_E_NOT_ENOUGH_MEMORY;
        if (sort_) std::memcpy(*out, sort_, CbNewSSortOrderSet(n));
        return S_OK;
    }
    STDMETHODIMP QueryRows(LONG count, ULONG flags, LPSRowSet* out) override {
        HRESULT hr = Call("QueryRows");
        if (FAILED(hr)) return hr;
        if (!out) return MAPI_E_INVALID_PARAMETER;
        *out = nullptr;
        std::lock_guard<std::mutex> lock(mu_);
        size_t begin, end;
        if (count >= 0) {
            begin = cursor_;
            // A forward read takes up to count rows from the cursor: cursor 8, 10 rows and count 5
            // give [8,10), which is two rows.
            end = std::min(rows_.size(), cursor_ + static_cast<size_t>(count));
        } else {
            end = cursor_;
            // A negative count reads the rows before the cursor: cursor 3 and count -5 give [0,3).
            // Negating in LONGLONG keeps the lowest LONG value representable.
            size_t back = static_cast<size_t>(-static_cast<LONGLONG>(count));
            begin = cursor_ > back ? cursor_ - back : 0;
        }
        size_t n = end > begin ? end - begin : 0;
        // At least one slot is allocated, so an empty result is still a valid set with cRows 0.
        auto* set = AllocRoot<SRowSet>(CbNewSRowSet(n ? n : 1));
        if (!set) return MAPI_E_NOT_ENOUGH_MEMORY;
        std::set<ULONG> pids;
        for (ULONG t : columns_) pids.insert(PROP_ID(t));
        for (size_t i = 0; i < n; ++i) {
            // Rows are written at cRows rather than i, so skipped rows leave no gaps in the set.
            SRow& row = set->aRow[set->cRows];
            PropMap values;
            if (!src_->Values(rows_[begin + i], pids, values))
                continue;  // deleted since the table was made
            row.cValues = static_cast<ULONG>(columns_.size());
            row.lpProps =
                AllocRoot<SPropValue>(sizeof(SPropValue) * std::max<size_t>(columns_.size(), 1));
            if (!row.lpProps) {
                FreeProws(set);
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            for (size_t c = 0; c < columns_.size(); ++c)
                Cell(values, columns_[c], row.lpProps[c], row.lpProps);
            ++set->cRows;
        }
        // Forward reads leave the cursor after the last returned row, and backward reads leave it
        // on the first returned row, so repeated negative reads keep moving backward.
        // TBL_NOADVANCE leaves the cursor where it was.
        if (!(flags & TBL_NOADVANCE)) cursor_ = count >= 0 ? end : begin;
        *out = set;
        return S_OK;
    }
    STDMETHODIMP Abort() override { return S_OK; }
    STDMETHODIMP ExpandRow(ULONG, LPBYTE, ULONG, ULONG, LPSRowSet*, ULONG*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP CollapseRow(ULONG, LPBYTE, ULONG, ULONG*) override { return MAPI_E_NO_SUPPORT; }
    STDMETHODIMP WaitForCompletion(ULONG, ULONG, ULONG* status) override {
        // Nothing runs in the background, so completion is reported at once.
        if (status) *status = TBLSTAT_COMPLETE;
        return S_OK;
    }
    STDMETHODIMP GetCollapseState(ULONG, ULONG, LPBYTE, ULONG*, LPBYTE*) override {
        return MAPI_E_NO_SUPPORT;
    }
    STDMETHODIMP SetCollapseState(ULONG, ULONG, LPBYTE, BOOKMARK*) override {
        return MAPI_E_NO_SUPPORT;
    }

private:
    HRESULT Call(const char* method, HRESULT otherwise = S_OK, ULONG tag = 0) {
        // A failure from Seam is returned unchanged; otherwise the caller's default is returned,
        // which lets Advise report MAPI_E_NO_SUPPORT.
        HRESULT hr = Seam(src_->Name(), method, tag);
        return FAILED(hr) ? hr : otherwise;
    }
    bool Origin(BOOKMARK b, LONGLONG& pos) {
        if (b == BOOKMARK_BEGINNING) {
            pos = 0;
        } else if (b == BOOKMARK_CURRENT) {
            pos = static_cast<LONGLONG>(cursor_);
        } else if (b == BOOKMARK_END) {
            pos = static_cast<LONGLONG>(rows_.size());
        } else {
            auto it = bookmarks_.find(b);
            if (it == bookmarks_.end()) return false;
            // A stored index is clamped to the current row count, so a bookmark never points past
            // the end.
            pos = static_cast<LONGLONG>(std::min(it->second, rows_.size()));
        }
        return true;
    }
    static void Cell(const PropMap& values, ULONG tag, SPropValue& out, void* parent) {
        // A PR_NULL or PT_NULL column gives a zeroed cell that keeps its tag, never a not-found
        // error.
        if (tag == PR_NULL || PROP_TYPE(tag) == PT_NULL) {
            std::memset(&out, 0, sizeof out);
            out.ulPropTag = tag;
            return;
        }
        auto it = values.find(PROP_ID(tag));
        // A property that is missing or fails to decode becomes an error cell with
        // MAPI_E_NOT_FOUND.
        if (it == values.end() || !Decode(it->second, tag, false, out, parent))
            SetError(out, tag, MAPI_E_NOT_FOUND);
    }
    HRESULT Matches(const SRestriction& res, int64_t row, bool& match) {
        std::set<ULONG> pids;
        RestrictionTags(res, pids);
        PropMap values;
        // Only the ids the restriction tests are fetched, and a row the source no longer knows
        // counts as a non-match rather than an error.
        if (!src_->Values(row, pids, values)) return match = false, S_OK;
        void* scratch = nullptr;
        // This small root buffer is the parent for all memory decoded during evaluation, and
        // freeing it afterwards releases that memory in one call.
        if (FAILED(MAPIAllocateBuffer(8, &scratch))) return MAPI_E_NOT_ENOUGH_MEMORY;
        auto get = [&](ULONG tag, SPropValue& v, void* parent) {
            auto it = values.find(PROP_ID(tag));
            return it != values.end() && Decode(it->second, tag, false, v, parent);
        };
        HRESULT hr = EvaluateRestriction(res, get, scratch, match);
        MAPIFreeBuffer(scratch);
        return hr;
    }
    HRESULT Sort() {
        std::set<ULONG> pids;
        for (ULONG i = 0; i < sort_->cSorts; ++i) pids.insert(PROP_ID(sort_->aSort[i].ulPropTag));
        struct Keyed {
            int64_t row;
            LPSPropValue vals;
        };
        std::vector<Keyed> keyed;
        for (int64_t r : rows_) {
            PropMap values;
            // The return value is ignored, so a vanished row gets error cells for every key and is
            // still sorted.
            src_->Values(r, pids, values);
            auto* vals =
                AllocRoot<SPropValue>(sizeof(SPropValue) * std::max<ULONG>(sort_->cSorts, 1));
            if (!vals) {
                for (auto& k : keyed) MAPIFreeBuffer(k.vals);
                return MAPI_E_NOT_ENOUGH_MEMORY;
            }
            for (ULONG i = 0; i < sort_->cSorts; ++i)
                Cell(values, sort_->aSort[i].ulPropTag, vals[i], vals);
            keyed.push_back({r, vals});
        }
        // A stable sort keeps rows with equal keys in their filtered order.
        std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
            for (ULONG i = 0; i < sort_->cSorts; ++i) {
                bool ma = PROP_TYPE(a.vals[i].ulPropTag) == PT_ERROR,
                     mb = PROP_TYPE(b.vals[i].ulPropTag) == PT_ERROR;
                // Missing keys (error cells) rank below present ones and tie with each other.
                // Ascending, a row without the property comes first; descending flips this and
                // sends it last.
                int c =
                    ma || mb ? (ma == mb ? 0 : (ma ? -1 : 1)) : CompareValues(a.vals[i], b.vals[i]);
                if (sort_->aSort[i].ulOrder == TABLE_SORT_DESCEND) c = -c;
                // The first key that differs decides, and later keys only break ties.
                if (c) return c < 0;
            }
            return false;
        });
        for (size_t i = 0; i < keyed.size(); ++i) {
            // keyed holds exactly one entry per row of rows_, so rows_ is overwritten in place.
            rows_[i] = keyed[i].row;
            MAPIFreeBuffer(keyed[i].vals);
        }
        cursor_ = 0;
        bookmarks_.clear();
        return S_OK;
    }

    // Guards all the state below; public methods lock it before reading or changing that state.
    std::mutex mu_;
    std::shared_ptr<RowSource> src_;
    std::vector<ULONG> columns_;
    // all_ holds the source handles as last read, and rows_ the subset passing restriction_, in
    // sort_ order.
    std::vector<int64_t> all_, rows_;
    // An index into rows_ in [0, rows_.size()], where size means past the last row.
    size_t cursor_ = 0;
    // Root MAPI allocations owned by the table, freed when replaced or in the destructor.
    LPSRestriction restriction_ = nullptr;
    LPSSortOrderSet sort_ = nullptr;
    std::map<BOOKMARK, size_t> bookmarks_;
    // The next id CreateBookmark hands out.
    BOOKMARK nextBookmark_ = 16;
};

}  // namespace

// The source is moved into the new table, which is handed to the caller through out.
HRESULT CreateTable(std::shared_ptr<RowSource> source, IMAPITable** out) {
    if (!out) return MAPI_E_INVALID_PARAMETER;
    *out = new Table(std::move(source));
    return S_OK;
}

}  // namespace winlayer::mapi::detail
