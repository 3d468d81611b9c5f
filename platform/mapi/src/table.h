// IMAPITable over a row source. A table shows the rows of its source as they
// were when it was made, restricted or sorted last (rows deleted since are
// left out when queried); columns are read when a row is queried.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "internal.h"

namespace winlayer::mapi::detail {

class RowSource {
public:
    virtual ~RowSource() = default;
    // The row keys in the source's own order.
    virtual std::vector<int64_t> Rows() = 0;
    // The values of the given property identifiers of one row (missing ones
    // are left out). False when the row is gone.
    virtual bool Values(int64_t row, const std::set<ULONG>& pids, PropMap& out) = 0;
    // The columns a new table starts with.
    virtual std::vector<ULONG> DefaultColumns() = 0;
    virtual const char* Name() { return "IMAPITable"; }
};

// Rows held in memory.
class MemoryRows : public RowSource {
public:
    MemoryRows(std::vector<PropMap> rows, std::vector<ULONG> columns)
        : rows_(std::move(rows)), columns_(std::move(columns)) {}
    std::vector<int64_t> Rows() override;
    bool Values(int64_t row, const std::set<ULONG>& pids, PropMap& out) override;
    std::vector<ULONG> DefaultColumns() override { return columns_; }

private:
    std::vector<PropMap> rows_;
    std::vector<ULONG> columns_;
};

HRESULT CreateTable(std::shared_ptr<RowSource> source, IMAPITable** out);

// Evaluates a restriction against one row's values, fetching through get.
// MAPI_E_TOO_COMPLEX for restrictions this layer does not evaluate.
HRESULT EvaluateRestriction(const SRestriction& r,
                            const std::function<bool(ULONG tag, SPropValue&, void*)>& get,
                            void* scratch, bool& result);
void RestrictionTags(const SRestriction& r, std::set<ULONG>& pids);

}  // namespace winlayer::mapi::detail
