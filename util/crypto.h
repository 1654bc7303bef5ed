#pragma once
// Digests, random bytes, GUIDs and constant-time comparison on OpenSSL.

#include <cstddef>
#include <cstdint>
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

}  // namespace quelo::crypto
