// SPDX-License-Identifier: Apache-2.0
// The work sharing of the CPU reductions (dbuff_sum, dbuff_minmax on the host backend): the
// strips of partial slots the workers start on, the per-call slots through which a worker
// that is done takes half of another's strip, and the prefetch of rows ahead. Included by
// quvcuda/quvcuarray_dops.hpp on the host backend only; a GPU runs the plain grid-stride
// kernels instead.
#pragma once

#include <quvcuda/config.hpp>
#if QUVCUDA_BACKEND_CUDA || defined(__CUDACC__)
#error "quvcuda/detail/cpu_share.hpp belongs to the host backend"
#endif

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace quvcuda {
namespace detail {
constexpr int kRowsAtOnce = 8;
// Groups of rows ahead whose pieces are prefetched while a group is added, when a worker's
// piece of a row is shorter than a page: the hardware then cannot run ahead on its own (it
// starts again on every piece), while on longer pieces the requests only cost time.
constexpr int kGroupsAhead = 2;
template <class T>
constexpr long long prefetch_distance(long long piece, long long P) {
    return piece * static_cast<long long>(sizeof(T)) < 4096 ? kGroupsAhead * kRowsAtOnce * P : 0;
}
// Asks for the n elements at base + ahead of each row of the group of kRowsAtOnce rows
// there (stride P), when ahead > 0 and the group lies inside the N elements of buffer: one
// request every cache line's width (a piece that starts inside a line may miss its last
// line); a hint only, so nothing is read and no result changes.
template <class T>
inline void prefetch_rows(const T* buffer, long long base, long long ahead, long long n, long long P,
                                        long long N) {
#if defined(__GNUC__) || defined(__clang__)
    if (ahead <= 0 || base + ahead + (kRowsAtOnce - 1) * P + n > N) return;
    constexpr long long line = 64 / sizeof(T) > 0 ? 64 / sizeof(T) : 1;
    const T* row = buffer + base + ahead;
    for (int r = 0; r < kRowsAtOnce; ++r)
        for (long long t = 0; t < n; t += line) __builtin_prefetch(row + r * P + t, 0, 3);
#else
    (void)buffer, (void)base, (void)ahead, (void)n, (void)P, (void)N;
#endif
}

// Work sharing of the CPU reductions. Each worker starts on the strip of slots [lo, hi) it
// was given and adds the rows to it group after group (kRowsAtOnce rows), claiming each
// group in its strip's word first. A worker whose strip is done takes the upper half of the
// slots left in the strip with the most work left, from that strip's next group on, once
// its owner has finished the group it is on. Every slot still gets every row, in row order,
// exactly once, so no result depends on who added what: only the balance does (the cores
// of a shared machine do not all stream memory at the same speed). The strips keep their
// first owners, so a call repeated over the same buffer still finds most of it in the
// caches it left it in.
struct alignas(64) strip_slot {
    unsigned long long tag;   // the call's tag, once word and done are this call's
    unsigned long long word;  // lo, hi and the next group, kStripBits bits each
    unsigned long long done;  // groups its current owner has finished
};
constexpr int kStripBits = 20;
constexpr unsigned long long kStripMask = (1ULL << kStripBits) - 1;
// A slot's word: the strip [lo, hi) and its next group g.
struct strip_state {
    long long lo, hi, g;
};
inline unsigned long long strip_word(long long lo, long long hi, long long g) {
    return static_cast<unsigned long long>(lo) << (2 * kStripBits) | static_cast<unsigned long long>(hi) << kStripBits |
           static_cast<unsigned long long>(g);
}
inline strip_state strip_of(unsigned long long w) {
    return {static_cast<long long>(w >> (2 * kStripBits) & kStripMask),
            static_cast<long long>(w >> kStripBits & kStripMask), static_cast<long long>(w & kStripMask)};
}
// A tag no earlier call has used: the strip slots live in device scratch that is not
// cleared, and a worker reads the slots of strips whose owners have not started yet, so
// old contents (an earlier call's slots, a user's integers) must not pass for this call's.
// A count from a start that differs from run to run (the clock at first use and where the
// count lives), spread over all 64 bits by splitmix64's finalizer, which is one to one:
// earlier calls' tags never match, and other contents are as unlikely to as random words.
inline unsigned long long next_strip_tag() {
    static std::atomic<unsigned long long> count{0};
    static const unsigned long long start =
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&count)) << 20;
    unsigned long long z = start + count.fetch_add(1) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}
// Where the slots start in T scratch that first holds n elements: the next cache line.
template <class T>
inline std::size_t strip_slots_offset(std::size_t n) {
    return (n * sizeof(T) + 63) / 64 * 64;
}
// Elements of T scratch that hold n elements and then the slots of `strips` strips.
template <class T>
inline std::size_t with_strip_slots(std::size_t n, long long strips) {
    return (strip_slots_offset<T>(n) + static_cast<std::size_t>(strips) * sizeof(strip_slot) + sizeof(T) - 1) /
           sizeof(T);
}
template <class T>
inline strip_slot* strip_slots_after(T* scratch, std::size_t n) {
    return reinterpret_cast<strip_slot*>(reinterpret_cast<char*>(scratch) + strip_slots_offset<T>(n));
}
// Whole groups of rows of P elements in N, after the first `skip` rows.
inline long long whole_groups(long long N, long long P, long long skip) {
    const long long rows = N / P - skip;
    return rows > 0 ? rows / kRowsAtOnce : 0;
}
// Runs group(a, b, g) for every group g below `groups` of the worker's strip [lo, hi) and
// of the strips it takes, then tail(a, b) for each strip once its groups are done.
template <class Group, class Tail>
inline void share_strips(strip_slot* slots, int strips, int me, unsigned long long tag, long long lo,
                                       long long hi, long long groups, long long line, Group group, Tail tail) {
    if (strips < 2 || hi > static_cast<long long>(kStripMask) || groups > static_cast<long long>(kStripMask)) {
        for (long long g = 0; g < groups; ++g) group(lo, hi, g);
        tail(lo, hi);
        return;
    }
    strip_slot& mine = slots[me];
    __atomic_store_n(&mine.done, 0ULL, __ATOMIC_RELAXED);
    __atomic_store_n(&mine.word, strip_word(lo, hi, 0), __ATOMIC_RELAXED);
    __atomic_store_n(&mine.tag, tag, __ATOMIC_RELEASE);
    for (;;) {
        strip_state s{};
        for (;;) {
            unsigned long long w = __atomic_load_n(&mine.word, __ATOMIC_ACQUIRE);
            s = strip_of(w);
            if (s.g >= groups) break;
            if (!__atomic_compare_exchange_n(&mine.word, &w, strip_word(s.lo, s.hi, s.g + 1), false,
                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                continue;  // a taker halved the strip: claim again with the new end
            group(s.lo, s.hi, s.g);
            __atomic_store_n(&mine.done, static_cast<unsigned long long>(s.g + 1), __ATOMIC_RELEASE);
        }
        tail(s.lo, s.hi);
        // Take half of what is left where the most is left; stop when no strip has two
        // groups and four cache lines of slots left. Strips not started yet are left to
        // their owners: a launch may run its blocks one after another, so none waits for one.
        for (;;) {
            int victim = -1;
            unsigned long long seen = 0;
            long long most = 0;
            for (int k = 0; k < strips; ++k) {
                if (k == me || __atomic_load_n(&slots[k].tag, __ATOMIC_ACQUIRE) != tag) continue;
                const unsigned long long w = __atomic_load_n(&slots[k].word, __ATOMIC_ACQUIRE);
                const strip_state v = strip_of(w);
                const long long left = (v.hi - v.lo) * (groups - v.g);
                if (v.hi - v.lo >= 4 * line && groups - v.g >= 2 && left > most) {
                    victim = k;
                    seen = w;
                    most = left;
                }
            }
            if (victim < 0) return;
            const strip_state v = strip_of(seen);
            const long long mid = v.lo + (v.hi - v.lo) / 2 / line * line;
            if (!__atomic_compare_exchange_n(&slots[victim].word, &seen, strip_word(v.lo, mid, v.g), false,
                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                continue;
            // The owner may still be adding group v.g - 1 to the slots taken.
            for (int spins = 0; __atomic_load_n(&slots[victim].done, __ATOMIC_ACQUIRE) <
                                static_cast<unsigned long long>(v.g);
                 ++spins) {
                if (spins > 1024) std::this_thread::yield();
            }
            __atomic_store_n(&mine.done, static_cast<unsigned long long>(v.g), __ATOMIC_RELEASE);
            __atomic_store_n(&mine.word, strip_word(mid, v.hi, v.g), __ATOMIC_RELEASE);
            break;
        }
    }
}
// The CPU reductions' walk over their strips, shared as share_strips shares them: for slots
// [a, a + n) group_op(a, n, row) takes the kRowsAtOnce rows from `row` on (stride P), and
// row_op(a, m, row) one row's first m elements; the walk starts `skip` rows into the buffer.
template <class T, class GroupOp, class RowOp>
inline void reduce_strips(const T* buffer, long long N, long long P, long long lo, long long hi,
                                        long long skip, strip_slot* slots, int strips, int me,
                                        unsigned long long tag, GroupOp group_op, RowOp row_op) {
    constexpr long long R = kRowsAtOnce;
    const long long groups = whole_groups(N, P, skip);
    // The rows from base on, below stop: R at a time while they are whole, then one by one.
    const auto rows = [&](long long a, long long b, long long base, long long stop) {
        const long long n = b - a;
        const long long ahead = prefetch_distance<T>(n, P);
        for (; base + (R - 1) * P + n <= stop; base += R * P) {
            prefetch_rows(buffer, base, ahead, n, P, N);
            group_op(a, n, buffer + base);
        }
        for (; base < stop; base += P) row_op(a, stop - base < n ? stop - base : n, buffer + base);
    };
    share_strips(
        slots, strips, me, tag, lo, hi, groups, static_cast<long long>(64 / sizeof(T)),
        [&](long long a, long long b, long long g) {
            const long long base = a + (skip + g * R) * P;
            rows(a, b, base, base + (R - 1) * P + (b - a));
        },
        [&](long long a, long long b) { rows(a, b, a + (skip + groups * R) * P, N); });
}
}  // namespace detail

}  // namespace quvcuda
