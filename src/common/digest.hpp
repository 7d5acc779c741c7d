// SHA-256 and uuid4.
#pragma once

#include <string>
#include <string_view>

namespace trevik::common {

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for large inputs.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();  // finishes the digest

 private:
  void* ctx_;
};

// Random (version 4) UUID as 32 lower-case hex digits (uuid.uuid4().hex).
std::string uuid4_hex();

}  // namespace trevik::common
