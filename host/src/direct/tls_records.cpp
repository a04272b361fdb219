/*
 * Turns plaintext into sealed TLS 1.3 records at the end of a growing byte buffer. start picks
 * cipher and hash from the suite and derives key and IV from the traffic secret; after that, seal
 * cuts its input into records and update_key moves on to the next secret. Key, IV and record
 * sequence change together in use_secret, because the peer counts from zero again under a new key.
 * An OpenSSL call that fails here throws.
 */
#include "direct/tls_records.hpp"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dropwave::direct {
namespace {

constexpr std::size_t kMaxPlaintext = 16384;
constexpr std::size_t kTag = 16;
constexpr std::uint8_t kApplicationData = 23, kHandshake = 22, kKeyUpdate = 24;

void need(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("sealing TLS records: ") + what);
}

}  // namespace

// The pointer holds only until the next growth, which may move the block. At least doubling keeps
// repeated appends cheap: with capacity 100 and size 90, grow(20) allocates max(110, 200) = 200.
std::uint8_t* ByteBuffer::grow(std::size_t n) {
  if (size_ + n > capacity_) {
    std::size_t cap = std::max(size_ + n, 2 * capacity_);
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (size_) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = cap;
  }
  auto* at = data_.get() + size_;
  size_ += n;
  return at;
}

void ByteBuffer::append(const std::uint8_t* from, std::size_t n) {
  if (n) std::memcpy(grow(n), from, n);
}

RecordSealer::~RecordSealer() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

std::vector<std::uint8_t> RecordSealer::expand_label(const EVP_MD* md, std::span<const std::uint8_t> secret,
                                                     const char* label, std::size_t length) {
  // HkdfLabel: length, "tls13 " + label, an empty context; then T(1) = HMAC(secret, info || 0x01).
  std::string full = std::string("tls13 ") + label;
  // For "key" and length 16 the bytes are 00 10, 09, "tls13 key", 00, 01. Only one HMAC block is
  // computed, hence the limit to the hash's size below.
  std::vector<std::uint8_t> info{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length),
                                 static_cast<std::uint8_t>(full.size())};
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  info.push_back(1);
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> t{};
  unsigned n = 0;
  need(length <= static_cast<std::size_t>(EVP_MD_get_size(md)) &&
           HMAC(md, secret.data(), static_cast<int>(secret.size()), info.data(), info.size(), t.data(), &n),
       "HKDF-Expand-Label");
  return {t.begin(), t.begin() + static_cast<std::ptrdiff_t>(length)};
}

bool RecordSealer::start(const SSL_CIPHER* suite, std::span<const std::uint8_t> secret) {
  if (suite == nullptr) return false;
  switch (SSL_CIPHER_get_protocol_id(suite)) {
    case 0x1301:
      cipher_ = EVP_aes_128_gcm(), md_ = EVP_sha256(), key_length_ = 16;
      break;
    case 0x1302:
      cipher_ = EVP_aes_256_gcm(), md_ = EVP_sha384(), key_length_ = 32;
      break;
    case 0x1303:
      cipher_ = EVP_chacha20_poly1305(), md_ = EVP_sha256(), key_length_ = 32;
      break;
    default:
      return false;
  }
  // An empty secret, when none was captured, ends here as well: SHA-256 suites need 32 bytes, the
  // SHA-384 suite 48.
  if (secret.size() != static_cast<std::size_t>(EVP_MD_get_size(md_))) return false;
  ctx_ = EVP_CIPHER_CTX_new();
  // Only the cipher is fixed here; use_secret later sets the key alone and record the nonce alone,
  // each keeping the rest of the context.
  need(ctx_ != nullptr && EVP_EncryptInit_ex(ctx_, cipher_, nullptr, nullptr, nullptr) == 1, "cipher");
  secret_.assign(secret.begin(), secret.end());
  use_secret();
  return true;
}

void RecordSealer::use_secret() {
  auto key = expand_label(md_, secret_, "key", key_length_);
  auto iv = expand_label(md_, secret_, "iv", iv_.size());
  std::copy(iv.begin(), iv.end(), iv_.begin());
  need(EVP_EncryptInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr) == 1, "key");
  OPENSSL_cleanse(key.data(), key.size());
  sequence_ = 0;
}

void RecordSealer::record(std::uint8_t type, const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  // A full record of 16384 bytes gives 16401, or 0x4011, so its header reads 17 03 03 40 11 in
  // hex.
  std::size_t length = size + 1 + kTag;  // the inner content type, then the tag
  std::uint8_t* at = out.grow(5 + length);
  const std::uint8_t header[5] = {kApplicationData, 3, 3, static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length)};
  std::memcpy(at, header, 5);
  auto nonce = iv_;
  // The sequence goes big-endian into the last eight nonce bytes: 258 (0x0102) flips nonce[11] by
  // 02 and nonce[10] by 01.
  for (int i = 0; i < 8; ++i) nonce[nonce.size() - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  int n = 0;
  // The order is fixed: nonce, header as authenticated data (no output pointer), content, type
  // byte, then the tag.
  need(EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(ctx_, nullptr, &n, header, 5) == 1 &&
           EVP_EncryptUpdate(ctx_, at + 5, &n, data, static_cast<int>(size)) == 1 &&
           EVP_EncryptUpdate(ctx_, at + 5 + size, &n, &type, 1) == 1 &&
           EVP_EncryptFinal_ex(ctx_, at + 5 + size + 1, &n) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, kTag, at + 5 + size + 1) == 1,
       "encrypt");
  ++sequence_;
}

void RecordSealer::seal(const std::uint8_t* data, std::size_t size, ByteBuffer& out) {
  for (std::size_t done = 0; done < size;) {
    // Checked before each record, so a key change can fall in the middle of one call.
    if (due_for_update()) update_key(out);
    std::size_t n = std::min(kMaxPlaintext, size - done);
    record(kApplicationData, data + done, n, out);
    done += n;
  }
}

void RecordSealer::update_key(ByteBuffer& out) {
  const std::uint8_t message[5] = {kKeyUpdate, 0, 0, 1, 0};  // update_not_requested
  // The announcement must still be sealed under the old key; the peer switches only after reading
  // it.
  record(kHandshake, message, sizeof message, out);
  auto next = expand_label(md_, secret_, "traffic upd", secret_.size());
  OPENSSL_cleanse(secret_.data(), secret_.size());
  secret_ = std::move(next);
  use_secret();
}

}  // namespace dropwave::direct
