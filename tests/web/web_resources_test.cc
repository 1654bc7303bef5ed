/*
 * Compares each embedded web resource with its source on disk under QUELO_SOURCE_DIR, which must
 * be set.
 */
#include "web/web_resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace quelo {
namespace {

TEST(WebResourcesTest, EmbedsEveryFileByteForByte) {
  const std::string root = std::string(std::getenv("QUELO_SOURCE_DIR")) + "/web/app/";
  bool found_start_page = false;
  for (const EmbeddedFile& file : WebResources()) {
    const std::string name = file.name;
    ASSERT_EQ(name.rfind("app/", 0), 0u) << name;
    // Root already ends in "web/app/", so "app/index.html" loses its first four characters and
    // opens as "index.html" there.
    std::ifstream in(root + name.substr(4), std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), std::string(reinterpret_cast<const char*>(file.data), file.size)) << name;
    if (name == "app/index.html") found_start_page = true;
  }
  // An empty resource list would skip the loop and pass without this.
  EXPECT_TRUE(found_start_page);
}

}  // namespace
}  // namespace quelo
