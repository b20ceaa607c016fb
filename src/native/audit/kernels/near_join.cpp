// Multi-index join. The distinct hashes are put into `t` tables, each keyed by
// `b` of their bits (disjoint sets of bits). Two hashes within d bits differ,
// in some table j, by at most r_j bits of its key whenever the radii satisfy
// sum(r_j + 1) > d (pigeonhole), so walking each table's bucket pairs whose
// keys differ by at most r_j bits meets every pair within d. Buckets of about
// one hash each (b near log2 n) keep the candidates near-linear in n. Found
// pairs go straight into a union-find shared by the threads, so memory stays
// a few arrays of n whatever the hashes, and a crowded bucket pair whose
// hashes are already one component is not compared again.
#include "near_join.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrix::audit::kernels {

namespace {

using u64 = std::uint64_t;
using u32 = std::uint32_t;

constexpr int max_tables = 8;
constexpr int max_bits = 24;  // a table's bucket offsets: 64 MB at most
constexpr double max_flips = 1 << 20;

// Union-find over 0..n-1 shared by threads without locks: a root is linked
// only by a compare-and-swap that finds it still a root, always under a
// smaller index, so every path descends and each root is its set's smallest
// member. Path halving may store a stale ancestor, which is still one.
class UnionFind {
public:
    explicit UnionFind(std::size_t n) : parent_(new std::atomic<u32>[n]) {
        for (std::size_t i = 0; i < n; ++i) parent_[i].store(static_cast<u32>(i), std::memory_order_relaxed);
    }

    u32 find(u32 x) const {
        for (;;) {
            const u32 p = parent_[x].load(std::memory_order_relaxed);
            if (p == x) return x;
            const u32 g = parent_[p].load(std::memory_order_relaxed);
            if (g != p) parent_[x].store(g, std::memory_order_relaxed);
            x = g;
        }
    }

    void unite(u32 a, u32 b) {
        for (;;) {
            a = find(a);
            b = find(b);
            if (a == b) return;
            if (a > b) std::swap(a, b);
            u32 expected = b;
            if (parent_[b].compare_exchange_weak(expected, a, std::memory_order_relaxed)) return;
        }
    }

private:
    std::unique_ptr<std::atomic<u32>[]> parent_;
};

// Single-threaded union-find in a caller's array, roots the smallest member.
template <typename Int>
Int find_in(Int *parent, Int x) {
    while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
    }
    return x;
}

template <typename Int>
void unite_in(Int *parent, Int a, Int b) {
    a = find_in(parent, a);
    b = find_in(parent, b);
    if (a < b)
        parent[b] = a;
    else if (b < a)
        parent[a] = b;
}

// The distinct hashes, sorted, and the rows holding each:
// rows[starts[u]..starts[u + 1]) hold values[u].
struct Distinct {
    std::vector<u64> values;
    std::vector<u32> rows;
    std::vector<u32> starts;
};

// LSD radix sort by 16-bit digits, skipping digits that all hashes share.
Distinct distinct_of(const u64 *hashes, std::size_t n) {
    Distinct out;
    std::vector<u64> keys(hashes, hashes + n);
    std::vector<u32> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<u32>(i);
    {
        std::vector<u32> counts(4 << 16, 0);
        for (u64 key : keys)
            for (int d = 0; d < 4; ++d) ++counts[(d << 16) + ((key >> (16 * d)) & 0xffff)];
        std::vector<u64> key_out(n);
        std::vector<u32> row_out(n);
        for (int d = 0; d < 4 && n; ++d) {
            u32 *count = counts.data() + (d << 16);
            if (count[(keys[0] >> (16 * d)) & 0xffff] == n) continue;
            u32 at = 0;
            for (int v = 0; v < 1 << 16; ++v) {
                const u32 c = count[v];
                count[v] = at;
                at += c;
            }
            for (std::size_t i = 0; i < n; ++i) {
                const u32 to = count[(keys[i] >> (16 * d)) & 0xffff]++;
                key_out[to] = keys[i];
                row_out[to] = rows[i];
            }
            keys.swap(key_out);
            rows.swap(row_out);
        }
    }
    std::size_t distinct = 0;
    for (std::size_t i = 0; i < n; ++i) distinct += i == 0 || keys[i] != keys[i - 1];
    out.values.reserve(distinct);
    out.starts.reserve(distinct + 1);
    for (std::size_t i = 0; i < n; ++i)
        if (i == 0 || keys[i] != keys[i - 1]) {
            out.values.push_back(keys[i]);
            out.starts.push_back(static_cast<u32>(i));
        }
    out.starts.push_back(static_cast<u32>(n));
    out.rows = std::move(rows);
    return out;
}

// Keys whose b bits hold at most r ones: sum of C(b, i), i <= r.
double ball(int b, int r) {
    double total = 0, term = 1;
    for (int i = 0; i <= std::min(b, r); ++i) {
        total += term;
        term = term * (b - i) / (i + 1);
    }
    return total;
}

struct Plan {
    int tables = 1;
    int bits = 0;
    int radii[max_tables] = {};
    double candidates = 0;  // expected for uniform hashes
    double cost = 0;
};

// The cheapest plan for n distinct uniform hashes over `usable` varying bits:
// walking a bucket's neighbours costs about two comparisons each.
Plan choose_plan(std::size_t n, int usable, int distance) {
    Plan best;
    best.cost = -1;
    const double count = static_cast<double>(n);
    for (int t = 1; t <= std::min(max_tables, std::max(1, usable)); ++t) {
        Plan plan;
        plan.tables = t;
        const int spare = std::max(0, distance + 1 - t);  // sum(r_j) needed
        for (int j = 0; j < t; ++j) plan.radii[j] = spare / t + (j < spare % t ? 1 : 0);
        for (int b = t == 1 ? 0 : 1; b <= std::min(max_bits, usable / t); ++b) {
            double walk = 0, candidates = 0;
            bool fits = true;
            for (int j = 0; j < t; ++j) {
                const double flips = ball(b, plan.radii[j]);
                fits = fits && flips <= max_flips;
                walk += flips * std::min(std::ldexp(1.0, b), count);
                candidates += flips * count * count / std::ldexp(2.0, b);
            }
            const double cost = 2 * walk + candidates + 4.0 * t * count;
            if (fits && (best.cost < 0 || cost < best.cost)) {
                plan.bits = b;
                plan.candidates = candidates;
                plan.cost = cost;
                best = plan;
            }
        }
    }
    return best;
}

// Bits in order of how evenly they split the hashes, without the bits that
// never vary (they cannot tell hashes apart).
std::vector<int> useful_bits(const std::vector<u64> &values) {
    std::vector<std::uint64_t> bytes(8 * 256, 0);
    for (u64 v : values)
        for (int i = 0; i < 8; ++i) ++bytes[i * 256 + ((v >> (8 * i)) & 0xff)];
    std::uint64_t ones[64] = {};
    for (int i = 0; i < 8; ++i)
        for (int v = 0; v < 256; ++v)
            for (int bit = 0; bit < 8; ++bit)
                if (v >> bit & 1) ones[8 * i + bit] += bytes[i * 256 + v];
    const std::uint64_t n = values.size();
    std::vector<int> bits;
    for (int bit = 0; bit < 64; ++bit)
        if (ones[bit] && ones[bit] < n) bits.push_back(bit);
    auto skew = [&](int bit) {
        const std::uint64_t one = ones[bit], zero = n - one;
        return one > zero ? one - zero : zero - one;
    };
    std::stable_sort(bits.begin(), bits.end(), [&](int a, int b) { return skew(a) < skew(b); });
    return bits;
}

// A table's key of a hash: its chosen bits gathered, one lookup per byte.
struct KeyOf {
    u32 lut[8][256] = {};

    explicit KeyOf(const std::vector<int> &bits) {
        for (std::size_t k = 0; k < bits.size(); ++k) {
            const int byte = bits[k] / 8, shift = bits[k] % 8;
            for (int v = 0; v < 256; ++v)
                if (v >> shift & 1) lut[byte][v] |= u32(1) << k;
        }
    }

    u32 operator()(u64 h) const {
        u32 key = 0;
        for (int i = 0; i < 8; ++i) key |= lut[i][(h >> (8 * i)) & 0xff];
        return key;
    }
};

// Keys of b bits with at most r ones, fewest ones first (so 0 first).
std::vector<u32> flips_of(int b, int r) {
    std::vector<u32> flips;
    for (int w = 0; w <= std::min(b, r); ++w) {
        if (w == 0) {
            flips.push_back(0);
            continue;
        }
        u64 m = (u64(1) << w) - 1;
        while (m < (u64(1) << b)) {
            flips.push_back(static_cast<u32>(m));
            const u64 low = m & (~m + 1), ripple = m + low;  // next with as many ones
            m = (((ripple ^ m) >> 2) / low) | ripple;
        }
    }
    return flips;
}

// Hashes copied at once from a neighbouring bucket, whatever its size, so
// that the copy takes no branch; the table's arrays are padded by as many.
constexpr std::size_t copy_width = 8;
// A neighbouring bucket larger than this is compared where it lies.
constexpr std::size_t gather_limit = 64;
// No hash, no component.
constexpr u32 none = ~u32(0);
// Rows compared as one block against another in crowded buckets.
constexpr u32 block = 64;
// Gathered neighbours compared at once.
constexpr std::size_t gather_size = 2048;

// One table laid out by bucket: hashes and their distinct indices in key
// order; the flips of its radius but 0, in groups by their highest bit.
struct Table {
    std::vector<u32> offsets;  // bucket k: [offsets[k], offsets[k + 1])
    // For a large bucket found to be one component: one of its hashes (its
    // component only grows); `none` until then.
    std::unique_ptr<std::atomic<u32>[]> whole;
    std::vector<u64> hashes;
    std::vector<u32> ids;
    std::vector<u32> flips;
    std::vector<u32> flips_from;  // flips with highest bit t: [flips_from[t], flips_from[t + 1])
    int bits = 0;
};

void fill_table(Table &table, const std::vector<u64> &values, const std::vector<int> &bits, int radius) {
    const KeyOf key_of(bits);
    const std::size_t n = values.size(), buckets = std::size_t(1) << bits.size();
    std::vector<u32> keys(n);
    table.offsets.assign(buckets + 1, 0);
    for (std::size_t i = 0; i < n; ++i) ++table.offsets[(keys[i] = key_of(values[i])) + 1];
    for (std::size_t k = 0; k < buckets; ++k) table.offsets[k + 1] += table.offsets[k];
    table.hashes.assign(n + copy_width, 0);
    table.ids.assign(n + copy_width, 0);
    std::vector<u32> at(table.offsets.begin(), table.offsets.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const u32 to = at[keys[i]]++;
        table.hashes[to] = values[i];
        table.ids[to] = static_cast<u32>(i);
    }
    table.whole.reset(new std::atomic<u32>[buckets]);
    for (std::size_t k = 0; k < buckets; ++k) table.whole[k].store(none, std::memory_order_relaxed);
    table.bits = static_cast<int>(bits.size());
    std::vector<u32> flips = flips_of(table.bits, radius);
    flips.erase(flips.begin());
    auto top = [](u32 f) { return 31 - __builtin_clz(f); };
    std::stable_sort(flips.begin(), flips.end(), [&](u32 a, u32 b) { return top(a) < top(b); });
    table.flips = flips;
    table.flips_from.assign(static_cast<std::size_t>(table.bits) + 1, 0);
    for (u32 f : flips) ++table.flips_from[static_cast<std::size_t>(top(f)) + 1];
    for (int t = 0; t < table.bits; ++t) table.flips_from[t + 1] += table.flips_from[t];
}

// What the threads share while they walk one table.
struct Walk {
    const Table *table;
    UnionFind *uf;
    int distance;
    const std::vector<u32> *units;  // first bucket of each unit of this share
    u32 unit_buckets;
    std::atomic<std::size_t> next{0};
    std::atomic<u64> *candidates;
    u64 budget;
    std::atomic<bool> *stop;
};

// Compared pairs are counted into the shared total in steps this large.
constexpr u64 count_step = 1 << 20;

// One thread's walk over buckets: each bucket against itself, then against
// its neighbours of higher key (each pair of buckets once), the small ones
// gathered into one list so that the comparisons run as one long loop.
class Walker {
public:
    explicit Walker(Walk &walk)
        : w_(walk), t_(*walk.table), hashes_(t_.hashes.data()), ids_(t_.ids.data()), d_(walk.distance) {}

    __attribute__((always_inline)) inline void run() {
        const u32 *offsets = t_.offsets.data();
        const u32 buckets = static_cast<u32>(t_.offsets.size() - 1), all = buckets - 1;
        for (;;) {
            const std::size_t unit = w_.next.fetch_add(1, std::memory_order_relaxed);
            if (unit >= w_.units->size() || w_.stop->load(std::memory_order_relaxed)) break;
            const u32 first = (*w_.units)[unit];
            const u32 last = static_cast<u32>(std::min<u64>(u64(first) + w_.unit_buckets, buckets));
            for (u32 k = first; k < last; ++k) {
                const u32 a0 = offsets[k], na = offsets[k + 1] - a0;
                if (!na) continue;
                if (na > 1 && !compare_self(k, a0, na)) return;
                std::size_t gathered = 0;
                // Neighbours of higher key: flips whose highest bit is clear in k.
                for (u32 zeros = ~k & all; zeros; zeros &= zeros - 1) {
                    const int top = __builtin_ctz(zeros);
                    for (u32 f = t_.flips_from[top]; f < t_.flips_from[top + 1]; ++f) {
                        const u32 k2 = k ^ t_.flips[f];
                        const u32 b0 = offsets[k2], nb = offsets[k2 + 1] - b0;
                        if (nb > gather_limit) {
                            if (!compare_bucket(a0, na, k2, b0, nb)) return;
                            continue;
                        }
                        for (std::size_t c = 0; c < copy_width; ++c) {
                            hash_list_[gathered + c] = hashes_[b0 + c];
                            row_list_[gathered + c] = b0 + static_cast<u32>(c);
                        }
                        for (std::size_t c = copy_width; c < nb; ++c) {
                            hash_list_[gathered + c] = hashes_[b0 + c];
                            row_list_[gathered + c] = b0 + static_cast<u32>(c);
                        }
                        gathered += nb;
                        if (gathered + gather_limit + copy_width > gather_size) {
                            if (!compare_gathered(a0, na, gathered)) return;
                            gathered = 0;
                        }
                    }
                }
                if (gathered && !compare_gathered(a0, na, gathered)) return;
            }
        }
        flush();
    }

private:
    // Rows a0..a0+na of the table against nb rows given by their hashes and
    // rows; `Self`: against themselves (b's rows are a's), each pair once;
    // `Bucket`: b is one bucket. Large sets go by blocks, and what is
    // already one component is not compared: a pair of blocks all in one
    // component, or a row already in the component that a whole block of a
    // large bucket is in. In a crowd of near-identical hashes the first
    // comparisons join it, and the rest cost a look-up per hash rather than
    // a comparison per pair.
    template <bool Self, bool Bucket, typename HashOf, typename RowOf>
    __attribute__((always_inline)) inline bool compare(u32 a0, u32 na, std::size_t nb, HashOf hash_of, RowOf row_of) {
        const bool crowded = na >= block / 2 && nb >= block / 2;
        const bool by_rows = Bucket && nb >= block / 2;
        for (u32 i0 = 0; i0 < na; i0 += block) {
            const u32 i1 = std::min<u32>(na, i0 + block);
            for (std::size_t j0 = Self ? i0 : 0; j0 < nb; j0 += block) {
                const std::size_t j1 = std::min<std::size_t>(nb, j0 + block);
                u32 root = none;
                if (by_rows)
                    root = common_root(j0, j1, row_of);
                else if (crowded && one_component(a0 + i0, a0 + i1, j0, j1, row_of))
                    continue;
                u64 pairs = 0;
                for (u32 i = i0; i < i1; ++i) {
                    if (root != none && w_.uf->find(ids_[a0 + i]) == root) continue;
                    const u64 h = hashes_[a0 + i];
                    const std::size_t from = Self ? std::max<std::size_t>(j0, i + 1) : j0;
                    for (std::size_t j = from; j < j1; ++j)
                        if (__builtin_popcountll(h ^ hash_of(j)) <= d_) w_.uf->unite(ids_[a0 + i], ids_[row_of(j)]);
                    pairs += j1 - std::min(from, j1);
                }
                if (!count(pairs)) return false;
            }
        }
        return true;
    }

    // The component of all the listed rows j0..j1, or `none`.
    template <typename RowOf>
    u32 common_root(std::size_t j0, std::size_t j1, RowOf row_of) const {
        const UnionFind &uf = *w_.uf;
        const u32 root = uf.find(ids_[row_of(j0)]);
        for (std::size_t j = j0 + 1; j < j1; ++j)
            if (uf.find(ids_[row_of(j)]) != root) return none;
        return root;
    }

    // Whether table rows a0..a1 and the listed rows j0..j1 all are one component.
    template <typename RowOf>
    bool one_component(u32 a0, u32 a1, std::size_t j0, std::size_t j1, RowOf row_of) const {
        const UnionFind &uf = *w_.uf;
        const u32 root = uf.find(ids_[a0]);
        for (u32 i = a0 + 1; i < a1; ++i)
            if (uf.find(ids_[i]) != root) return false;
        for (std::size_t j = j0; j < j1; ++j)
            if (uf.find(ids_[row_of(j)]) != root) return false;
        return true;
    }

    // The component of large bucket k if all its hashes are in one, else
    // `none`; remembered once found, since components only grow.
    u32 whole_root(u32 k, u32 b0, u32 nb) {
        const u32 known = t_.whole[k].load(std::memory_order_relaxed);
        if (known != none) return w_.uf->find(known);
        const u32 root = common_root(0, nb, [b0](std::size_t j) { return b0 + static_cast<u32>(j); });
        if (root != none) t_.whole[k].store(ids_[b0], std::memory_order_relaxed);
        return root;
    }

    __attribute__((always_inline)) inline bool compare_self(u32 k, u32 a0, u32 na) {
        if (na > gather_limit && whole_root(k, a0, na) != none) return true;
        return compare<true, true>(
            a0, na, na, [&](std::size_t j) { return hashes_[a0 + j]; },
            [&](std::size_t j) { return a0 + static_cast<u32>(j); });
    }

    // Against a large bucket: when it is one component, each row not in it
    // is compared only until it meets one of its hashes.
    __attribute__((always_inline)) inline bool compare_bucket(u32 a0, u32 na, u32 k2, u32 b0, u32 nb) {
        const u32 root = whole_root(k2, b0, nb);
        if (root == none)
            return compare<false, true>(
                a0, na, nb, [&](std::size_t j) { return hashes_[b0 + j]; },
                [&](std::size_t j) { return b0 + static_cast<u32>(j); });
        for (u32 i = a0; i < a0 + na; ++i) {
            if (w_.uf->find(ids_[i]) == root) continue;
            const u64 h = hashes_[i];
            u32 j = b0;
            while (j < b0 + nb && __builtin_popcountll(h ^ hashes_[j]) > d_) ++j;
            if (j < b0 + nb) w_.uf->unite(ids_[i], ids_[j]);
            if (!count(std::min(j + 1, b0 + nb) - b0)) return false;
        }
        return true;
    }

    __attribute__((always_inline)) inline bool compare_gathered(u32 a0, u32 na, std::size_t nb) {
        return compare<false, false>(
            a0, na, nb, [&](std::size_t j) { return hash_list_[j]; }, [&](std::size_t j) { return row_list_[j]; });
    }

    bool count(u64 pairs) {
        counted_ += pairs;
        return counted_ < count_step || flush();
    }

    // Adds the pairs counted here to the total; false once over the budget.
    bool flush() {
        const u64 total = w_.candidates->fetch_add(counted_, std::memory_order_relaxed) + counted_;
        counted_ = 0;
        if (total > w_.budget) w_.stop->store(true, std::memory_order_relaxed);
        return !w_.stop->load(std::memory_order_relaxed);
    }

    Walk &w_;
    const Table &t_;
    const u64 *hashes_;
    const u32 *ids_;
    const int d_;
    u64 counted_ = 0;
    std::array<u64, gather_size> hash_list_{};
    std::array<u32, gather_size> row_list_{};
};

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("popcnt"))) void walk_popcnt(Walker &walker) { walker.run(); }
#endif

void walk_plain(Walker &walker) { walker.run(); }

// Walks the units on `threads` threads (fewer if the system gives no more);
// everything they need is allocated before they start.
void run_walk(Walk &w, unsigned threads) {
    void (*body)(Walker &) = walk_plain;
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("popcnt")) body = walk_popcnt;
#endif
    std::vector<std::unique_ptr<Walker>> walkers;
    for (unsigned i = 0; i < threads; ++i) walkers.push_back(std::make_unique<Walker>(w));
    std::vector<std::thread> helpers;
    helpers.reserve(threads);
    for (unsigned i = 1; i < threads; ++i) {
        try {
            helpers.emplace_back(body, std::ref(*walkers[i]));
        } catch (const std::system_error &) {
            break;  // the threads started take the units left
        }
    }
    body(*walkers[0]);
    for (auto &helper : helpers) helper.join();
}

}  // namespace

NearJoinResult near_components(const std::uint64_t *hashes, std::size_t rows, const std::int32_t *owners,
                               std::size_t records, const NearJoinOptions &options, std::int32_t *labels) {
    NearJoinResult result;
    Distinct distinct = distinct_of(hashes, rows);
    const std::size_t n = distinct.values.size();
    UnionFind uf(n);

    // Hashes with equally many ones (as a median split makes them) differ by
    // an even number of bits.
    int distance = std::clamp(options.distance, 0, 64);
    bool even = distance % 2 == 1;
    for (std::size_t i = 1; i < n && even; ++i)
        even = __builtin_popcountll(distinct.values[i] ^ distinct.values[0]) % 2 == 0;
    if (even) distance &= ~1;

    const std::vector<int> bits = n > 1 && distance > 0 ? useful_bits(distinct.values) : std::vector<int>();
    if (distance >= static_cast<int>(bits.size())) {
        // Hashes differ only in the varying bits: all of them are within reach.
        if (!bits.empty() && options.part == 0)
            for (std::size_t i = 1; i < n; ++i) uf.unite(0, static_cast<u32>(i));
    } else if (distance > 0) {
        const Plan plan = choose_plan(n, static_cast<int>(bits.size()), distance);
        result.tables = plan.tables;
        result.bits = plan.bits;
        std::copy(plan.radii, plan.radii + max_tables, result.radii);
        result.budget =
            options.budget ? options.budget : static_cast<u64>(std::max(1e9, std::min(16 * plan.candidates, 1e18)));
        const unsigned parts = std::max(1u, options.parts);
        unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
        if (plan.cost < 1e6) threads = 1;
        // Units of buckets, dealt round-robin over the shares of all tables.
        const u32 buckets = u32(1) << plan.bits;
        const u32 per_table = std::min<u32>(buckets, 1024);
        const u32 unit_buckets = buckets / per_table;
        std::atomic<u64> candidates{0};
        std::atomic<bool> stop{false};
        Table table;
        for (int j = 0; j < plan.tables && !stop.load(); ++j) {
            std::vector<u32> units;
            for (u32 u = 0; u < per_table; ++u)
                if ((u64(j) * per_table + u) % parts == options.part) units.push_back(u * unit_buckets);
            if (units.empty()) continue;
            // Bits dealt to the tables in turn, back and forth, so that each
            // table gets as many of the evenly splitting bits.
            std::vector<int> mine;
            for (int k = 0; k < plan.bits; ++k) {
                const int round = k, slot = round % 2 ? plan.tables - 1 - j : j;
                mine.push_back(bits[static_cast<std::size_t>(round) * plan.tables + slot]);
            }
            fill_table(table, distinct.values, mine, plan.radii[j]);
            Walk walk{&table, &uf, distance, &units, unit_buckets, {}, &candidates, result.budget, &stop};
            run_walk(walk, threads);
        }
        result.candidates = candidates.load();
        result.complete = !stop.load();
        if (!result.complete) return result;
    }

    // Records take their rows' components: owner labels as a union-find in
    // `labels`, each component tied to the first owner met in it.
    for (std::size_t i = 0; i < records; ++i) labels[i] = static_cast<std::int32_t>(i);
    std::vector<std::int32_t> owner_of(n, -1);
    for (std::size_t u = 0; u < n; ++u) {
        std::int32_t &first = owner_of[uf.find(static_cast<u32>(u))];
        for (u32 r = distinct.starts[u]; r < distinct.starts[u + 1]; ++r) {
            const u32 row = distinct.rows[r];
            const std::int32_t owner = owners ? owners[row] : static_cast<std::int32_t>(row);
            if (first < 0)
                first = owner;
            else
                unite_in(labels, owner, first);
        }
    }
    for (std::size_t i = 0; i < records; ++i) labels[i] = find_in(labels, static_cast<std::int32_t>(i));
    return result;
}

void merge_labels(const std::int32_t *a, const std::int32_t *b, std::size_t n, std::int32_t *out) {
    std::vector<std::int32_t> parent(n);
    for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<std::int32_t>(i);
    for (std::size_t i = 0; i < n; ++i) {
        unite_in(parent.data(), static_cast<std::int32_t>(i), a[i]);
        unite_in(parent.data(), static_cast<std::int32_t>(i), b[i]);
    }
    for (std::size_t i = 0; i < n; ++i) out[i] = find_in(parent.data(), static_cast<std::int32_t>(i));
}

}  // namespace kestrix::audit::kernels
