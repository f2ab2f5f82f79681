// The order in which the entity stream writes records, and the radix sort
// that makes it.
#include "core/writer/internal.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace plotmill::writer_detail {

namespace {

// Stable sort of `w` by its high 32 bits, of which the low `bits` can be
// set: least significant digit first, 11 bits per pass, a pass skipped when
// all words share its digit. Words whose low halves arrive ascending come out
// ascending as whole words.
void radix_sort_high(std::vector<uint64_t>& w, int bits) {
  constexpr int DIGIT = 11;
  constexpr size_t BUCKETS = size_t{1} << DIGIT;
  std::vector<uint64_t> tmp;
  std::vector<size_t> count(BUCKETS);
  for (int shift = 32; shift < 32 + bits; shift += DIGIT) {
    std::fill(count.begin(), count.end(), 0);
    for (uint64_t x : w) ++count[(x >> shift) & (BUCKETS - 1)];
    if (count[(w.front() >> shift) & (BUCKETS - 1)] == w.size()) continue;
    size_t at = 0;
    for (size_t& c : count) at += std::exchange(c, at);
    if (tmp.empty()) tmp.resize(w.size());
    for (uint64_t x : w) tmp[count[(x >> shift) & (BUCKETS - 1)]++] = x;
    w.swap(tmp);
  }
}

}  // namespace

EntityOrder::EntityOrder(const std::vector<const std::vector<Entity>*>& groups) {
  size_t total = 0, longest = 0;
  for (const auto* recs : groups) {
    total += recs->size();
    longest = std::max(longest, recs->size());
  }
  if (total == 0) return;
  const int group_bits = std::bit_width(groups.size() - 1);
  idx_bits_ = std::bit_width(longest - 1);
  // One pass over the records: paint orders into the words, and their range.
  words_.reserve(total);
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (const auto* recs : groups)
    for (const Entity& e : *recs) {
      words_.push_back(static_cast<uint64_t>(e.seq));
      lo = std::min(lo, e.seq), hi = std::max(hi, e.seq);
    }
  const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
  if (group_bits + idx_bits_ <= 32 && idx_bits_ < 32 && span <= UINT32_MAX) {
    size_t at = 0;
    for (size_t g = 0; g < groups.size(); ++g)
      for (size_t i = 0; i < groups[g]->size(); ++i, ++at)
        words_[at] = (words_[at] - static_cast<uint64_t>(lo)) << 32 | (uint64_t{g} << idx_bits_) | i;
    if (!std::is_sorted(words_.begin(), words_.end())) radix_sort_high(words_, std::bit_width(span));
    return;
  }
  std::vector<uint64_t>().swap(words_);
  keys_.reserve(total);
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& recs = *groups[g];
    for (size_t i = 0; i < recs.size(); ++i)
      keys_.push_back({recs[i].seq, static_cast<uint32_t>(g), static_cast<uint32_t>(i)});
  }
  if (!std::is_sorted(keys_.begin(), keys_.end())) std::sort(keys_.begin(), keys_.end());
}

}  // namespace plotmill::writer_detail
