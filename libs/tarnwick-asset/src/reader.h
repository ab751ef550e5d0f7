#pragma once
// Checked little-endian reads over a byte span: every read first checks the
// bytes left and reports failure instead of reading past the end.

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace tarnwick::asset::detail {

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t left() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ == bytes_.size(); }

  template <class T>
  bool value(T& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (left() < sizeof(T)) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return true;
  }

  bool bytes(std::uint64_t n, std::span<const std::uint8_t>& out) {
    if (n > left()) return false;
    out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  bool skip(std::uint64_t n) {
    if (n > left()) return false;
    pos_ += static_cast<std::size_t>(n);
    return true;
  }

  // `count` records of T; fails when their size overflows or exceeds what is left.
  template <class T>
  bool records(std::uint64_t count, std::vector<T>& out) {
    static_assert(std::is_trivially_copyable_v<T>);
    if (count > left() / sizeof(T)) return false;
    out.resize(static_cast<std::size_t>(count));
    if (count) std::memcpy(out.data(), bytes_.data() + pos_, static_cast<std::size_t>(count) * sizeof(T));
    pos_ += static_cast<std::size_t>(count) * sizeof(T);
    return true;
  }

  // A u64 count, then that many records.
  template <class T>
  bool table(std::vector<T>& out) {
    std::uint64_t count = 0;
    return value(count) && records(count, out);
  }

  // A u64 length, then that many bytes.
  bool blob(std::span<const std::uint8_t>& out) {
    std::uint64_t n = 0;
    return value(n) && bytes(n, out);
  }
  bool blob(std::vector<std::uint8_t>& out) {
    std::span<const std::uint8_t> s;
    if (!blob(s)) return false;
    out.assign(s.begin(), s.end());
    return true;
  }

  std::span<const std::uint8_t> rest() {
    auto s = bytes_.subspan(pos_);
    pos_ = bytes_.size();
    return s;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

bool is_utf8(std::span<const std::uint8_t> bytes);

inline std::string to_string(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// a + b, or false when it overflows 64 bits.
inline bool add_u64(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace tarnwick::asset::detail
