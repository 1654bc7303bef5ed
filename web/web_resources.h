#pragma once
// The web application's files, built into the program. Each entry is named
// "app/" followed by its path under web/app/ (for example
// "app/index.html"); the API server loads them into its file table.

#include <cstddef>
#include <span>

namespace quelo {

struct EmbeddedFile {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};

std::span<const EmbeddedFile> WebResources();

}  // namespace quelo
