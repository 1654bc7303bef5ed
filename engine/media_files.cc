/*
 * Checks a stored name character by character and joins it to the media folder only if it passes;
 * an unset or refused name gives no path, and Remove then touches nothing.
 */
#include "engine/media_files.h"

#include <cerrno>
#include <cstdio>

#include "util/files.h"
#include "util/text.h"

namespace quelo {

bool MediaFiles::IsPlainName(std::string_view name) {
  if (text::IsBlank(name)) return false;
  if (name == "." || name == "..") return false;
  for (const char c : name) {
    // Both slashes are refused on every platform; a NUL would cut the path short at c_str() in
    // Remove.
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

}  // namespace quelo
