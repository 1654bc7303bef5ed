#pragma once
// Digests, random bytes, GUIDs and constant-time comparison on OpenSSL.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelo::crypto {

// Lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string Sha256Hex(std::string_view bytes);
// The first 32 characters of Sha256Hex: the system's derived ids.
std::string DerivedId(std::string_view text);
std::vector<uint8_t> Sha256(std::string_view bytes);

// Cryptographically secure random bytes; throws when the generator fails.
std::vector<uint8_t> RandomBytes(std::size_t count);
// A random (version 4) GUID, lower case, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewGuid();

std::string HexLower(const uint8_t* data, std::size_t size);
inline std::string HexLower(const std::vector<uint8_t>& bytes) { return HexLower(bytes.data(), bytes.size()); }

// Standard Base64 (RFC 4648, with padding) of the bytes.
std::string Base64Encode(std::string_view bytes);

// Compares in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

inline std::string Base64Encode(const std::vector<uint8_t>& bytes) {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Strict decoding: throws std::invalid_argument on any character outside
// the alphabet, bad padding or a length that is not a multiple of four.
std::vector<uint8_t> Base64Decode(std::string_view text);

// PBKDF2 with HMAC-SHA-256 (RFC 8018); throws when OpenSSL fails.
std::vector<uint8_t> Pbkdf2HmacSha256(std::string_view password, const std::vector<uint8_t>& salt,
                                      int iterations, std::size_t length);

// AES-256-GCM without associated data: a 32-byte key, a 12-byte nonce and
// a 16-byte tag. Seal returns the ciphertext and writes the tag; Open
// returns none when the tag does not match (wrong key or changed bytes).
// Both throw std::invalid_argument on wrong key, nonce or tag sizes.
std::vector<uint8_t> AesGcmSeal(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                                std::string_view plaintext, std::vector<uint8_t>* tag);
std::optional<std::vector<uint8_t>> AesGcmOpen(const std::vector<uint8_t>& key, const std::vector<uint8_t>& nonce,
                                               const std::vector<uint8_t>& ciphertext,
                                               const std::vector<uint8_t>& tag);

}  // namespace quelo::crypto
