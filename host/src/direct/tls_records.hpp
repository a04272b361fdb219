// TLS 1.3 records of our own sending direction, sealed straight from the
// caller's bytes into the output buffer (RFC 8446 5.2, 7.1, 7.2): OpenSSL's
// SSL_write copies every record twice more on its way (into its record buffer,
// then out through the BIO). The records are the ones OpenSSL would write.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace dropwave::direct {

// Bytes that grow without being cleared first.
class ByteBuffer {
 public:
  std::uint8_t* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  std::uint8_t* grow(std::size_t n);  // n more bytes at the end, uninitialised
  void append(const std::uint8_t* from, std::size_t n);
  void swap(ByteBuffer& other) noexcept {
    data_.swap(other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0, capacity_ = 0;
};

class RecordSealer {
 public:
  RecordSealer() = default;
  ~RecordSealer();
  RecordSealer(const RecordSealer&) = delete;
  RecordSealer& operator=(const RecordSealer&) = delete;

  // The suite's cipher and hash, and the application traffic secret of our
  // direction; false for a suite we do not seal (OpenSSL then writes).
  bool start(const SSL_CIPHER* suite, std::span<const std::uint8_t> secret);
  // Application data, in records of at most 16 KiB.
  void seal(const std::uint8_t* data, std::size_t size, ByteBuffer& out);
  // Our KeyUpdate (not asking the peer for one), then our next secret.
  void update_key(ByteBuffer& out);
  bool due_for_update() const { return sequence_ >= kRecordsPerKey; }

  // HKDF-Expand-Label with an empty context, for outputs up to the hash's size.
  static std::vector<std::uint8_t> expand_label(const EVP_MD* md, std::span<const std::uint8_t> secret,
                                                const char* label, std::size_t length);

 private:
  // Well inside AES-GCM's limit per key (RFC 8446 5.5).
  static constexpr std::uint64_t kRecordsPerKey = std::uint64_t{1} << 24;
  void use_secret();
  void record(std::uint8_t type, const std::uint8_t* data, std::size_t size, ByteBuffer& out);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  const EVP_CIPHER* cipher_ = nullptr;
  const EVP_MD* md_ = nullptr;
  std::size_t key_length_ = 0;
  std::vector<std::uint8_t> secret_;
  std::array<std::uint8_t, 12> iv_{};
  std::uint64_t sequence_ = 0;
};

}  // namespace dropwave::direct
