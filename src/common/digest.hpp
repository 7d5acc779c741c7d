// SHA-256 (over nettle, which picks the CPU's SHA instructions when it has
// them), git's object ids, and uuid4 (from the kernel's random source).
// Errors: uuid4_hex and uuid4_hexes raise common::Error when the kernel gives no random
// bytes; the digests raise nothing but std::bad_alloc.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct sha256_ctx;

namespace trevik::common {

// 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256 for large inputs. One object hashes one input at a
// time: hex_digest gives the digest of everything updated since construction
// (or the previous hex_digest) and starts over.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  std::string hex_digest();

 private:
  std::unique_ptr<sha256_ctx> ctx_;
};

// The id git gives an object of `type` ("blob", "tree", ...) holding
// `content`: the lower-case hex digest of "<type> <size>\0<content>",
// SHA-256 (64 digits) when `digits` is 64, else SHA-1 (40 digits), as a
// repository of either object format names it.
std::string git_object_id(std::string_view type, std::string_view content, std::size_t digits = 40);

// The 20 bytes of the SHA-1 digest of `bytes`, as git ends its index file with.
std::string sha1_bytes(std::string_view bytes);

// Random (version 4) UUID as 32 lower-case hex digits (uuid.uuid4().hex).
std::string uuid4_hex();
// `count` such UUIDs, from one read of the kernel's random source.
std::vector<std::string> uuid4_hexes(std::size_t count);

}  // namespace trevik::common
