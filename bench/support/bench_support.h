#pragma once
// Shared pieces of the benchmark programs: a data directory of their own,
// seeded vectors with an embedder that answers from them in process (so a
// figure never includes the AI service), and the statement that bulk-loads
// generated items.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ai_chat_client.h"

namespace quelo::bench {

// A fresh directory under the temp folder, removed with its content by the
// destructor unless QUELO_BENCH_KEEP is set (to look at the data).
class BenchDirectory {
 public:
  explicit BenchDirectory(std::string_view prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~BenchDirectory() {
    std::error_code ec;
    if (!std::getenv("QUELO_BENCH_KEEP")) std::filesystem::remove_all(path_, ec);
  }
  BenchDirectory(const BenchDirectory&) = delete;
  BenchDirectory& operator=(const BenchDirectory&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The default embedding model's size.
inline constexpr std::size_t kDimensions = 1536;

// A vector of values in [-1, 1] from a xorshift sequence of the seed.
inline std::vector<float> SeededVector(uint64_t seed) {
  std::vector<float> v(kDimensions);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (float& f : v) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    f = static_cast<float>(static_cast<int64_t>(x % 20001) - 10000) / 10000.0f;
  }
  return v;
}

// Embeds each text as the seeded vector of its hash.
class DeterministicEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) out.push_back(SeededVector(std::hash<std::string>{}(t)));
    return out;
  }
};

// Inserts one row of memory_items with every column; bind it with
// MemoryItemRepository::BindItemParameters.
inline constexpr const char* kInsertItemSql =
    "INSERT INTO memory_items (id, title, content, summary, tags, keywords, time_hint, follow_up, file_name, "
    "media_path, content_type, status, content_kind, source_type, index_status, indexed_at, index_error, "
    "created_at, updated_at, source, source_ref, owner_id) VALUES (:id, :title, :content, :summary, :tags, "
    ":keywords, :time_hint, :follow_up, :file_name, :media_path, :content_type, :status, :content_kind, "
    ":source_type, :index_status, :indexed_at, :index_error, :created_at, :updated_at, :source, :source_ref, "
    ":owner_id)";

}  // namespace quelo::bench
