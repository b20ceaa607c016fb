// The near-duplicate join: which 64-bit hashes lie within a number of
// differing bits of each other, as components, without comparing all pairs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrix::audit::kernels {

struct NearJoinOptions {
    int distance = 8;          // bits two hashes may differ by, 0..64
    std::uint64_t budget = 0;  // candidate pairs compared at most; 0: automatic
    unsigned part = 0;         // this call does the share `part` of `parts`
    unsigned parts = 1;
    unsigned threads = 0;  // 0: one per core
};

struct NearJoinResult {
    std::uint64_t candidates = 0;  // pairs of distinct hashes compared
    std::uint64_t budget = 0;      // the budget in force
    bool complete = true;          // false: stopped at the budget, labels unset
    // The plan: tables of `bits` bits, each searched within its radius.
    int tables = 0;
    int bits = 0;
    int radii[8] = {};
};

// Components of rows whose hashes are within `distance` bits, carried over to
// the records that own them: `owners[row]` is the record of each row (nullptr:
// row i is record i), every owner below `records`. labels[record] gets the
// smallest record of its component (itself when alone). Exact: every pair
// within the distance is joined. With parts > 1 only a share of the search is
// done; merge_labels joins the shares' labels into the whole answer.
NearJoinResult near_components(const std::uint64_t *hashes, std::size_t rows, const std::int32_t *owners,
                               std::size_t records, const NearJoinOptions &options, std::int32_t *labels);

// The components of two partitions taken together: `a` and `b` give each of
// n items a label below n (items with one label are together); out[i] gets
// the smallest item of i's joint component. `out` may be `a` or `b`.
void merge_labels(const std::int32_t *a, const std::int32_t *b, std::size_t n, std::int32_t *out);

}  // namespace kestrix::audit::kernels
