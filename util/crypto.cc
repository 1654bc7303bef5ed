/*
 * Wraps OpenSSL's one-shot calls for hashing, key derivation and AES-256-GCM, and does
 * hexadecimal, Base64 decoding and GUID layout by hand. Text ids are built in steps: bytes are
 * hashed or drawn at random, written as lower-case hex, then cut or grouped. Sealing yields a
 * ciphertext and a separate tag, and opening needs both with the same key and nonce. No state is
 * kept between calls. Failures of the library or the kernel throw, while a tag that does not match
 * is reported as an empty result.
 */
#include "util/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

namespace quelo::crypto {

std::vector<uint8_t> Sha256(std::string_view bytes) {
  // Room for the largest digest OpenSSL has; the resize below cuts it to the 32 bytes SHA-256
  // reports.
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 failed");
  }
  digest.resize(size);
  return digest;
}

std::string Sha256Hex(std::string_view bytes) { return HexLower(Sha256(bytes)); }

// Two hex digits stand for a byte, so the id keeps the first 16 bytes of the digest.
std::string DerivedId(std::string_view text) { return Sha256Hex(text).substr(0, 32); }

std::string Base64Encode(std::string_view bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  // EVP_EncodeBlock also writes a closing NUL that its result does not count; it lands on the
  // string's own terminator.
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()),
                                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// Straight from the kernel's generator: OpenSSL's would keep a generator
// per calling thread, which pool threads would hold until the process ends.
std::vector<uint8_t> RandomBytes(std::size_t count) {
  std::vector<uint8_t> bytes(count);
  std::size_t filled = 0;
  while (filled < count) {
    const ssize_t n = ::getrandom(bytes.data() + filled, count - filled, 0);
    if (n < 0) {
      // A signal came before any byte was delivered, so the same request is made again.
      if (errno == EINTR) continue;
      throw std::runtime_error("the random number generator failed");
    }
    // The kernel may deliver fewer bytes than asked for; the loop goes on from where this call
    // stopped.
    filled += static_cast<std::size_t>(n);
  }
  return bytes;
}

std::string NewGuid() {
  std::vector<uint8_t> b = RandomBytes(16);
  // The high half of byte 6 becomes 4, the GUID version: 0xAB turns into 0x4B.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  // The top two bits of byte 8 become 10, the variant, so its first hex digit is 8, 9, a or b.
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = HexLower(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string HexLower(const uint8_t* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // Only a difference in length returns early; the contents play no part in it.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}


// Strict decoding: line breaks, spaces and the URL alphabet are refused with
// std::invalid_argument. Empty text gives no bytes.
std::vector<uint8_t> Base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) throw std::invalid_argument("Base64 text has a length that is not a multiple of 4.");
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Padding counts only at the end of the last group. Any other '=' reaches value(), gets -1 and
    // throws.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int d = 0;
      if (k >= 4 - pad) {
        d = 0;
      } else {
        d = value(text[i + k]);
        if (d < 0) throw std::invalid_argument("Base64 text holds a character outside the alphabet.");
      }
      // Four 6-bit values fill 24 bits, the first one highest; padded places add zeros to keep the
      // others in position.
      v = (v << 6) | uint32_t(d);
    }
    // "TWE=" has the values 19, 22, 4 and one pad, so v is 0x4D6100: 0x4D and 0x61 are kept and
    // the third byte is dropped.
    out.push_back(uint8_t(v >> 16));
    if (pad < 2) out.push_back(uint8_t(v >> 8));
    if (pad < 1) out.push_back(uint8_t(v));
  }
  return out;
}

// The same password, salt, iterations and length give the same key, so all but the password must
// be kept to derive it again.
std::vector<uint8_t> Pbkdf2HmacSha256(std::string_view password, const std::vector<uint8_t>& salt,
                                      int iterations, std::size_t length) {
  std::vector<uint8_t> key(length);
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(), static_cast<int>(length),
                        key.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return key;
}

namespace {

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// OpenSSL takes the key and the nonce as bare pointers and reads the cipher's full sizes, so a
// shorter vector would be read past its end. Both directions check here before making a context.
void CheckGcmSizes(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce) {
  if (key.size() != 32) throw std::invalid_argument("AES-256-GCM needs a 32-byte key.");
  if (nonce.size() != 12) throw std::invalid_argument("AES-GCM needs a 12-byte nonce.");
}

}  // namespace

// The caller must use a fresh nonce for each message under one key: GCM loses both secrecy and
// authenticity when a pair repeats. The tag pointer must not be null, and its old contents are
// replaced.
std::vector<uint8_t> AesGcmSeal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                                std::string_view plaintext, std::vector<uint8_t>* tag) {
  CheckGcmSizes(key, nonce);
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES-GCM: no cipher context");
  std::vector<uint8_t> out(plaintext.size());
  int len = 0;
  int total = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) != 1) {
    throw std::runtime_error("AES-GCM encryption failed");
  }
  total = len;
  // GCM is a stream mode and adds no padding, so this adds no bytes, but it completes the tag and
  // must come before the tag is read.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) {
    throw std::runtime_error("AES-GCM encryption failed");
  }
  total += len;
  out.resize(static_cast<std::size_t>(total));
  tag->assign(16, 0);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag->data()) != 1) {
    throw std::runtime_error("AES-GCM: cannot read the tag");
  }
  return out;
}

// An empty result means the tag did not match: a wrong key or nonce, or changed data. Wrong sizes
// and library failures throw instead, so callers can tell the two apart.
std::optional<std::vector<uint8_t>> AesGcmOpen(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                                               const std::vector<uint8_t>& ciphertext,
                                               const std::vector<uint8_t>& tag) {
  CheckGcmSizes(key, nonce);
  if (tag.size() != 16) throw std::invalid_argument("AES-GCM needs a 16-byte tag.");
  CipherPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::runtime_error("AES-GCM: no cipher context");
  std::vector<uint8_t> out(ciphertext.size());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext.data(), static_cast<int>(ciphertext.size())) != 1) {
    throw std::runtime_error("AES-GCM decryption failed");
  }
  int total = len;
  // The control call takes a pointer to non-const data, hence the copy.
  std::vector<uint8_t> tag_copy = tag;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag_copy.data()) != 1) {
    throw std::runtime_error("AES-GCM: cannot set the tag");
  }
  // The tag is compared only here. Until then out holds unverified plaintext, so a mismatch drops
  // it instead of returning it.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + total, &len) != 1) return std::nullopt;
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

}  // namespace quelo::crypto
