/*
 * Hashes bytes with nettle and makes random ids, with to_hex turning both into text. All SHA-256
 * work goes through the Sha256 class, whose context lives on the heap, while SHA-1 uses a context
 * local to each call. For ids, random_bytes fills a buffer first and uuid4_of then sets the fixed
 * bits and prints it.
 */
#include "common/digest.hpp"

#include <nettle/sha1.h>
#include <nettle/sha2.h>
#include <sys/random.h>

#include <cerrno>

#include "common/error.hpp"

namespace trevik::common {
namespace {

std::string to_hex(const unsigned char* data, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0x0F];
  }
  return out;
}

}  // namespace

Sha256::Sha256() : ctx_(std::make_unique<sha256_ctx>()) { sha256_init(ctx_.get()); }

// Defined here because the header only declares sha256_ctx, and unique_ptr needs the complete type
// to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  sha256_update(ctx_.get(), bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
}

std::string Sha256::hex_digest() {
  std::uint8_t md[SHA256_DIGEST_SIZE];
  sha256_digest(ctx_.get(), sizeof md, md);  // also starts the context over
  return to_hex(md, sizeof md);
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex_digest();
}

std::string git_object_id(std::string_view type, std::string_view content, std::size_t digits) {
  // The NUL is added as a one-character string, since a "\0" literal would append nothing. "blob"
  // with content "hello" gives "blob 5" and the NUL, 7 bytes.
  const std::string header = std::string(type) + " " + std::to_string(content.size()) + std::string(1, '\0');
  const auto* header_bytes = reinterpret_cast<const std::uint8_t*>(header.data());
  const auto* content_bytes = reinterpret_cast<const std::uint8_t*>(content.data());
  if (digits == 2 * SHA256_DIGEST_SIZE) {
    Sha256 h;
    h.update(header);
    h.update(content);
    return h.hex_digest();
  }
  sha1_ctx ctx;
  sha1_init(&ctx);
  // Two updates hash the same as one joined string, so the content is not copied.
  sha1_update(&ctx, header.size(), header_bytes);
  sha1_update(&ctx, content.size(), content_bytes);
  std::uint8_t md[SHA1_DIGEST_SIZE];
  sha1_digest(&ctx, sizeof md, md);
  return to_hex(md, sizeof md);
}

std::string sha1_bytes(std::string_view bytes) {
  sha1_ctx ctx;
  sha1_init(&ctx);
  sha1_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  // The digest is raw bytes and may contain NULs, so its length is size(), not strlen.
  std::string md(SHA1_DIGEST_SIZE, '\0');
  sha1_digest(&ctx, md.size(), reinterpret_cast<std::uint8_t*>(md.data()));
  return md;
}

namespace {

// Fills `bytes` from the kernel's random source.
void random_bytes(unsigned char* bytes, std::size_t size) {
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop goes on from where it stopped. A size
  // of 0 asks for nothing.
  while (got < size) {
    const ssize_t n = ::getrandom(bytes + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("random bytes unavailable");
    got += static_cast<std::size_t>(n);
  }
}

// The UUID of 16 random bytes.
std::string uuid4_of(unsigned char* b) {
  // Changes the caller's buffer: 0xAB here becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return to_hex(b, 16);
}

}  // namespace

std::string uuid4_hex() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  return uuid4_of(b);
}

std::vector<std::string> uuid4_hexes(std::size_t count) {
  std::vector<unsigned char> bytes(count * 16);
  random_bytes(bytes.data(), bytes.size());
  std::vector<std::string> out;
  out.reserve(count);
  // Each id has its own 16 bytes: the one at index 2 uses bytes 32 to 47.
  for (std::size_t i = 0; i < count; ++i) out.push_back(uuid4_of(bytes.data() + i * 16));
  return out;
}

}  // namespace trevik::common
