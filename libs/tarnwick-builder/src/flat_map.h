#pragma once
// A small open-addressing hash map for integer-like keys. Only key equality
// matters to its users; iteration order is never used for a decision.

#include <cstdint>
#include <vector>

namespace tarnwick::builder::detail {

inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

template <class V>
class FlatMap {
 public:
  explicit FlatMap(std::size_t expected = 16) { rehash(expected * 2 + 16); }

  // The value for key, inserting `fresh` when the key is new. Returns the
  // slot's value and whether it was inserted.
  std::pair<V*, bool> insert(std::uint64_t key, const V& fresh) {
    if ((size_ + 1) * 4 > keys_.size() * 3) rehash(keys_.size() * 2);
    std::size_t i = mix64(key) & mask_;
    while (used_[i]) {
      if (keys_[i] == key) return {&values_[i], false};
      i = (i + 1) & mask_;
    }
    used_[i] = 1;
    keys_[i] = key;
    values_[i] = fresh;
    ++size_;
    return {&values_[i], true};
  }

  V* find(std::uint64_t key) {
    std::size_t i = mix64(key) & mask_;
    while (used_[i]) {
      if (keys_[i] == key) return &values_[i];
      i = (i + 1) & mask_;
    }
    return nullptr;
  }

  std::size_t size() const { return size_; }

 private:
  void rehash(std::size_t want) {
    std::size_t cap = 16;
    while (cap < want) cap *= 2;
    std::vector<std::uint64_t> keys(cap);
    std::vector<V> values(cap);
    std::vector<std::uint8_t> used(cap, 0);
    const std::size_t mask = cap - 1;
    for (std::size_t j = 0; j < keys_.size(); ++j) {
      if (!used_[j]) continue;
      std::size_t i = mix64(keys_[j]) & mask;
      while (used[i]) i = (i + 1) & mask;
      used[i] = 1;
      keys[i] = keys_[j];
      values[i] = std::move(values_[j]);
    }
    keys_.swap(keys);
    values_.swap(values);
    used_.swap(used);
    mask_ = mask;
  }

  std::vector<std::uint64_t> keys_;
  std::vector<V> values_;
  std::vector<std::uint8_t> used_;
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tarnwick::builder::detail
