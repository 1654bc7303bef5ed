#pragma once
// MediaFiles: the one road from a stored media name (MemoryItem::MediaPath)
// to a file in the media folder. A media name is a plain file name: no
// path separator, not "." or "..", not empty, no NUL. Every read, delete,
// upload and serve of a media file goes through PathFor, so a name that
// arrived from elsewhere (the sync server, an old row) can never reach a
// file outside the media folder: such a name counts as no media.

#include <optional>
#include <string>
#include <string_view>

namespace quelo {

class MediaFiles {
 public:
  MediaFiles() = delete;

  // True for a plain file name as described above (blank counts as not).
  static bool IsPlainName(std::string_view name);
  // media_directory joined with name, or none when name is not plain.
  static std::optional<std::string> PathFor(std::string_view media_directory, std::string_view name);
  static std::optional<std::string> PathFor(std::string_view media_directory, const std::optional<std::string>& name);
  static std::optional<std::string> PathFor(std::string_view media_directory, const std::string& name) {
    return PathFor(media_directory, std::string_view(name));
  }
  static std::optional<std::string> PathFor(std::string_view media_directory, const char* name) {
    return PathFor(media_directory, std::string_view(name));
  }
  // Removes the media file of name; a missing file or a name that is not
  // plain is no error. Returns true when a file was removed.
  static bool Remove(std::string_view media_directory, const std::optional<std::string>& name);
};

}  // namespace quelo
