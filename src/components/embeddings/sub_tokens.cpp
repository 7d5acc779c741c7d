#include "components/embeddings/sub_tokens_internal.hpp"

#include <algorithm>

namespace trevik::embeddings::detail {

std::size_t split_sub_tokens(std::string_view text, std::size_t limit, std::vector<SubToken>* out,
                             bool plural_acronyms) {
  std::size_t count = 0;
  std::uint32_t identifier = 0;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Whether text[at] is the lone "s" of a plural after two capitals or
  // more ("URLs", "IDs").
  auto plural_s = [&](std::size_t at) {
    return text[at] == 's' && at >= 2 &&
           class_of(static_cast<unsigned char>(text[at - 1])) == CharClass::Upper &&
           class_of(static_cast<unsigned char>(text[at - 2])) == CharClass::Upper &&
           (at + 1 >= n || class_of(static_cast<unsigned char>(text[at + 1])) != CharClass::Lower);
  };
  // Room for every sub-token kept (each holds a byte of its own).
  if (out != nullptr) out->reserve(out->size() + std::min(n, limit));
  auto emit = [&](std::size_t begin, std::size_t end) __attribute__((always_inline)) {
    if (out != nullptr && count < limit)
      out->push_back({std::string_view(text.data() + begin, end - begin), identifier});
    ++count;
  };
  while (i < n) {
    while (i < n && class_of(static_cast<unsigned char>(text[i])) == CharClass::Other) ++i;
    if (i >= n) break;
    std::size_t start = std::string_view::npos;
    CharClass prev = CharClass::Other;
    for (; i < n; ++i) {
      const CharClass c = class_of(static_cast<unsigned char>(text[i]));
      // The common case, a run of lower-case letters or of digits (or of
      // "_"), goes on without a boundary; only upper case looks ahead.
      if (c == prev && c != CharClass::Upper) continue;
      if (c == CharClass::Other) break;
      if (c == CharClass::Underscore) {
        if (start != std::string_view::npos) emit(start, i);
        start = std::string_view::npos;
        prev = c;
        continue;
      }
      if (start == std::string_view::npos) {
        start = i;
      } else {
        const bool next_lower = i + 1 < n &&
                                class_of(static_cast<unsigned char>(text[i + 1])) == CharClass::Lower &&
                                !(plural_acronyms && plural_s(i + 1));
        const bool boundary = (prev == CharClass::Lower && c == CharClass::Upper) ||
                              (is_letter(prev) && c == CharClass::Digit) ||
                              (prev == CharClass::Digit && is_letter(c)) ||
                              (prev == CharClass::Upper && c == CharClass::Upper && next_lower) ||
                              (plural_acronyms && prev == CharClass::Upper && plural_s(i));
        if (boundary) {
          emit(start, i);
          start = i;
        }
      }
      prev = c;
    }
    if (start != std::string_view::npos) emit(start, i);
    ++identifier;
  }
  return count;
}

}  // namespace trevik::embeddings::detail
