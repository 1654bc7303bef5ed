#pragma once
// ImageFormat: recognises an uploaded file as a BMP, GIF, WEBP, PNG or JPEG
// image from its first bytes. The capture service calls it for every
// upload and refuses anything else with the error's message.
//
// ImageInfo is the recognised image: its bytes with the media type and the
// file name extension (leading dot included) under which it is stored. It
// lives here, below ai/ and capture/, because the detector produces it; the AI
// client and the capture service use the same type.

#include <stdexcept>
#include <string>
#include <string_view>

namespace quelo {

struct ImageInfo {
  std::string Bytes;  // the file's bytes (binary)
  std::string MimeType;
  std::string Extension;

  bool operator==(const ImageInfo&) const = default;
};

// The one error kind of the detector; its message is meant for the user.
class UnsupportedImageError : public std::runtime_error {
 public:
  explicit UnsupportedImageError(const std::string& message) : std::runtime_error(message) {}
};

class ImageFormat {
 public:
  ImageFormat() = delete;

  static constexpr std::size_t MinimumLength = 12;
  static constexpr std::string_view TooShortImageText = "The file is too short to be an image.";
  static constexpr std::string_view UnsupportedFormatText =
      "The file is not a supported image (BMP, GIF, WEBP, PNG or JPEG).";

  // Takes the bytes over (no copy: the result's Bytes is the given buffer)
  // and returns them with the format's media type and extension. Throws
  // UnsupportedImageError for fewer than 12 bytes or an unknown signature;
  // the caller's buffer is left untouched then.
  static ImageInfo Detect(std::string&& bytes);
};

}  // namespace quelo
