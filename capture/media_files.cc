/*
 * Turns stored media names into paths inside the media folder and brings new media files into
 * place in two steps. A file is first written or linked under a temp name derived from its final
 * name, then Publish renames it once the caller has stored the item. After a crash the temp name
 * still tells which final name was meant, and RecoverInterrupted uses that to finish or drop each
 * leftover.
 */
#include "capture/media_files.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "util/files.h"
#include "util/text.h"

namespace quelo {

bool MediaFiles::IsPlainName(std::string_view name) {
  if (text::IsBlank(name)) return false;
  if (name == "." || name == "..") return false;
  for (const char c : name) {
    // NUL is refused because paths reach the system as C strings: a name made of "a", NUL and "b"
    // would be cut short and reach the file "a".
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

std::optional<std::string> MediaFiles::PathFor(std::string_view media_directory, std::string_view name) {
  if (!IsPlainName(name)) return std::nullopt;
  return files::Join(media_directory, name);
}

std::optional<std::string> MediaFiles::PathFor(std::string_view media_directory,
                                               const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return PathFor(media_directory, std::string_view(*name));
}

bool MediaFiles::Remove(std::string_view media_directory, const std::optional<std::string>& name) {
  const auto path = PathFor(media_directory, name);
  if (!path) return false;
  return std::remove(path->c_str()) == 0;
}

std::string MediaFiles::WritePending(std::string_view media_directory, std::string_view final_name,
                                     std::string_view bytes) {
  const std::string pending = files::TempPathFor(files::Join(media_directory, final_name));
  files::WriteNew(pending, bytes, 0600);
  return pending;
}

std::string MediaFiles::LinkPending(std::string_view media_directory, const std::string& existing_path,
                                    std::string_view final_name) {
  const std::string pending = files::TempPathFor(files::Join(media_directory, final_name));
  // A hard link shares the stored bytes, so nothing is copied; whatever the reason a link fails,
  // the copy below is tried.
  if (::link(existing_path.c_str(), pending.c_str()) == 0) return pending;
  const auto bytes = files::Read(existing_path);
  if (!bytes) throw std::system_error(errno, std::generic_category(), "cannot read " + existing_path);
  files::WriteNew(pending, *bytes, 0600);
  return pending;
}

void MediaFiles::Publish(std::string_view media_directory, const std::string& pending_path,
                         std::string_view final_name) {
  const std::string target = files::Join(media_directory, final_name);
  if (std::rename(pending_path.c_str(), target.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot name " + target);
  }
  // The new name is durable only once the folder itself is synced; until then a crash could bring
  // the temp name back.
  files::SyncDirectory(std::string(media_directory));
}

std::pair<int, int> MediaFiles::RecoverInterrupted(const std::string& media_directory,
                                                   const std::function<bool(const std::string&)>& named_by_item) {
  int finished = 0, removed = 0;
  for (const std::string& name : files::ListTempFiles(media_directory)) {
    const std::string path = files::Join(media_directory, name);
    const std::string target = *files::TempTarget(name);
    bool done = false;
    // If two temp files share a target, the first one renamed makes Exists true for the second,
    // which is then removed. A failed rename also falls through to the removal.
    if (IsPlainName(target) && !files::Exists(files::Join(media_directory, target)) && named_by_item(target)) {
      done = std::rename(path.c_str(), files::Join(media_directory, target).c_str()) == 0;
      finished += done ? 1 : 0;
    }
    if (!done && std::remove(path.c_str()) == 0) ++removed;
  }
  if (finished + removed > 0) files::SyncDirectory(media_directory);
  return {finished, removed};
}

}  // namespace quelo
