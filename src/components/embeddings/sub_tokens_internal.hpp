// Internals shared by the built-in lexical embedders (this folder and its
// tests only): the splitting of a text into identifier sub-tokens and the
// fixed 64-bit feature hash. Pure functions and values; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace trevik::embeddings::detail {

// 64-bit FNV-1a, finished with the splitmix64 mixer so that every bit of the
// result depends on every byte.
constexpr std::uint64_t FNV_OFFSET = 0xcbf29ce484222325ULL;
constexpr std::uint64_t FNV_PRIME = 0x100000001b3ULL;

class FeatureHash {
 public:
  explicit FeatureHash(unsigned char kind) { byte(kind); }
  void byte(unsigned char b) { h_ = (h_ ^ b) * FNV_PRIME; }
  void lowered(std::string_view bytes) {
    for (unsigned char b : bytes) byte(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
  }
  std::uint64_t finish() const {
    std::uint64_t x = h_;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x == 0 ? 1 : x;  // 0 marks a free slot of the feature table
  }

 private:
  std::uint64_t h_ = FNV_OFFSET;
};

enum class CharClass : unsigned char { Other, Lower, Upper, Digit, Underscore };

// Bytes of multi-byte UTF-8 sequences count as lower-case letters, so words of
// other scripts are features too (without case folding).
// The class of every byte, looked up rather than tested range by range.
inline constexpr std::array<CharClass, 256> CHAR_CLASSES = [] {
  std::array<CharClass, 256> classes{};
  for (unsigned c = 0; c < 256; ++c) {
    if (c >= 'a' && c <= 'z') classes[c] = CharClass::Lower;
    else if (c >= 'A' && c <= 'Z') classes[c] = CharClass::Upper;
    else if (c >= '0' && c <= '9') classes[c] = CharClass::Digit;
    else if (c == '_') classes[c] = CharClass::Underscore;
    else if (c >= 0x80) classes[c] = CharClass::Lower;
    else classes[c] = CharClass::Other;
  }
  return classes;
}();

inline CharClass class_of(unsigned char c) { return CHAR_CLASSES[c]; }

inline bool is_letter(CharClass c) { return c == CharClass::Lower || c == CharClass::Upper; }

struct SubToken {
  std::string_view text;
  std::uint32_t identifier;  // index of the identifier run it belongs to
};

// The sub-tokens of `text` in order (split at "_", at camelCase and at
// letter/digit boundaries, case kept), at most `limit` of them into `out`
// (none when `out` is null); returns the total count, which may exceed the
// limit. With `plural_acronyms` a lone "s" after two capitals or more is a
// sub-token of its own ("URLs" gives "URL" and "s", "listAPIsFor" "list",
// "API", "s" and "For"), where otherwise it takes the last capital with it
// ("UR" and "Ls").
std::size_t split_sub_tokens(std::string_view text, std::size_t limit, std::vector<SubToken>* out,
                             bool plural_acronyms = false);

}  // namespace trevik::embeddings::detail
