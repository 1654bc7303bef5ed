#pragma once
// MediaFiles: the one road from a stored media name (MemoryItem::MediaPath)
// to a file in the media folder. A media name is a plain file name: no
// path separator, not "." or "..", not empty, no NUL. Every read, delete,
// upload and serve of a media file goes through PathFor, so a name that
// arrived from elsewhere (the sync server, an old row) can never reach a
// file outside the media folder: such a name counts as no media.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

  // A new media file is first a pending file (a temp name of its final
  // name) and takes its final name only after the item that names it is
  // stored (Publish), so a crash never leaves an image that no item names
  // nor an item whose image is missing (see RecoverInterrupted).
  //
  // Writes the bytes as a pending file of final_name; its path.
  static std::string WritePending(std::string_view media_directory, std::string_view final_name,
                                  std::string_view bytes);
  // A pending file of final_name holding the same bytes as the existing
  // file (a hard link, or a copy where links are refused); its path.
  static std::string LinkPending(std::string_view media_directory, const std::string& existing_path,
                                 std::string_view final_name);
  // Gives the pending file its final name.
  static void Publish(std::string_view media_directory, const std::string& pending_path, std::string_view final_name);

  // Start-up, before anything writes media: a pending or temp file whose
  // final name a stored item names (named_by_item) and that does not exist
  // yet takes that name; every other one is removed. Returns how many were
  // finished and removed.
  static std::pair<int, int> RecoverInterrupted(const std::string& media_directory,
                                                const std::function<bool(const std::string&)>& named_by_item);
};

}  // namespace quelo
