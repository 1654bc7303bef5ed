// Damaged vector index files: a journal record whose checksum holds but
// whose counts do not ends the journal there without allocating for them,
// whatever a load drops is reported (with the time since when), a load
// that failed writes no snapshot, every snapshot not used says why in the
// log, and a journal of the earlier version stays readable.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/app_services.h"
#include "tests/support/temp_dir.h"
#include "util/files.h"
#include "vectors/vector_checksum.h"
#include "vectors/vector_index_store.h"
#include "vectors/vector_journal.h"

namespace quelo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class ByteEmbedder : public TextEmbedder {
 public:
  std::vector<std::vector<float>> EmbedRequiredAsync(const std::vector<std::string>& texts,
                                                     const CancellationToken&) override {
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      std::vector<float> v(4, 0.125f);
      for (std::size_t i = 0; i < t.size(); ++i) v[i % 4] += static_cast<unsigned char>(t[i]) / 256.0f;
      out.push_back(v);
    }
    return out;
  }
};

template <typename T>
void Raw(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

void Text(std::string& out, std::string_view value) {
  Raw(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

// A put payload for item "x" whose first record is given by `record`.
std::string PutPayload(uint32_t count, const std::string& record) {
  std::string payload(1, static_cast<char>(vectors::kJournalPut));
  Text(payload, "x");
  Raw(payload, count);
  return payload + record;
}

// One record in the journal's form: no id, no model.
std::string Record(uint32_t text_length, uint32_t vector_length) {
  std::string record(1, '\0');
  Raw(record, int32_t{0});
  Raw(record, text_length);
  record += "t";
  Raw(record, int32_t{1});
  Raw(record, vector_length);
  Raw(record, 1.0f);
  return record;
}

class VectorDamageTest : public ::testing::Test {
 protected:
  void SetUp() override { AppServices::SetLogPath(tmp_.File("app.log")); }
  void TearDown() override { AppServices::SetLogPath(""); }

  VectorIndexOptions Options() {
    VectorIndexOptions options;
    options.write_delay = 1h;
    options.journal_fold_bytes = 1;  // every data file counts as large: no fold at the end
    options.on_dropped = [this](const std::string& collection, std::optional<UtcTime> since) {
      EXPECT_EQ(collection, "acc");
      dropped_.push_back(since);
    };
    return options;
  }
  std::string LogText() { return files::Read(tmp_.File("app.log")).value_or(""); }
  // Items that make the data file large beside the journal (no fold when
  // a store goes).
  void AddFillers(VectorIndexStore& store) {
    for (int i = 0; i < 20; ++i) store.UpsertAsync(ai_, "acc", fmt::format("f{}", i), std::string(200, 'f'), {}, "m", 1);
  }

  testing::TempDir tmp_;
  ByteEmbedder ai_;
  std::vector<std::optional<UtcTime>> dropped_;
};

TEST_F(VectorDamageTest, ARecordWhoseCountsExceedItsBytesEndsTheJournalThere) {
  // "a" in the data file, then a journal: put "b", the damaged record, put "c".
  std::string path;
  {
    VectorIndexStore store(tmp_.path(), Options());
    store.UpsertAsync(ai_, "acc", "a", "Alpha text.", {}, "m", 1);
    AddFillers(store);
    store.Flush();
    path = store.GetJournalPath("acc");
  }
  VectorCollection before_damage;
  std::string head;  // the journal up to the end of "b"
  {
    VectorIndexStore store(tmp_.path(), Options());
    store.UpsertAsync(ai_, "acc", "b", "Beta text.", {}, "m", 1);
    before_damage = store.LoadCollectionAsync("acc");
    head = *files::Read(path);
  }
  ASSERT_EQ(before_damage.Items.size(), 22u);
  std::string tail_record;
  {
    std::vector<VectorRecord> c{VectorRecord{"c:0", 0, "Gamma.", {1, 2, 3, 4}, "m", 1}};
    vectors::AppendJournalPut(tail_record, "c", c);
  }
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case cases[] = {
      {"20,000,000 records", PutPayload(20000000, Record(1, 1))},
      {"0xFFFFFFF0 records", PutPayload(0xFFFFFFF0u, Record(1, 1))},
      {"a text longer than the record", PutPayload(1, Record(0xFFFFFFF0u, 1))},
      {"a vector longer than the record", PutPayload(1, Record(1, 0x40000000u))},
      {"an unknown kind", std::string(1, '\x07') + "x"},
      {"bytes after the change", PutPayload(1, Record(1, 1)) + "extra"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string journal = head;
    vectors::AppendJournalFrame(journal, c.payload);
    journal += tail_record;
    files::WriteAtomic(path, journal);
    dropped_.clear();
    {
      VectorIndexStore store(tmp_.path(), Options());
      EXPECT_EQ(store.LoadCollectionAsync("acc"), before_damage);
      ASSERT_EQ(dropped_.size(), 1u);
      EXPECT_TRUE(dropped_[0].has_value());  // the changes since the journal's base
    }
    EXPECT_EQ(*files::Read(path), head);  // cut where the damage began
    dropped_.clear();
    VectorIndexStore again(tmp_.path(), Options());
    EXPECT_EQ(again.LoadCollectionAsync("acc"), before_damage);
    EXPECT_TRUE(dropped_.empty());
  }
}

TEST_F(VectorDamageTest, WhatALoadDropsIsReportedOnceAndAFailedLoadWritesNothing) {
  std::string data, snapshot, journal;
  UtcTime base;
  {
    VectorIndexStore store(tmp_.path(), Options());
    for (int i = 0; i < 10; ++i) store.UpsertAsync(ai_, "acc", fmt::format("i{}", i), fmt::format("Text {}.", i), {}, "m", 1);
    store.Flush();
    base = UtcTime::Now();
    store.UpsertAsync(ai_, "acc", "late", "Late text.", {}, "m", 1);
    data = store.GetCollectionPath("acc");
    snapshot = store.GetSnapshotPath("acc");
    journal = store.GetJournalPath("acc");
  }
  const std::string json = *files::Read(data);
  std::string damaged_journal = *files::Read(journal);
  damaged_journal[damaged_journal.size() - 5] ^= 0x20;

  // A load whose report fails: nothing is cut, no snapshot is written, and
  // the next load finds the same damage.
  fs::remove(snapshot);
  files::WriteAtomic(journal, damaged_journal);
  {
    VectorIndexOptions options = Options();
    options.on_dropped = [](const std::string&, std::optional<UtcTime>) { throw std::runtime_error("no database"); };
    VectorIndexStore store(tmp_.path(), options);
    EXPECT_THROW(store.LoadCollectionAsync("acc"), std::runtime_error);
    EXPECT_FALSE(store.IsLoaded("acc"));
  }
  EXPECT_FALSE(files::Exists(snapshot));
  EXPECT_EQ(*files::Read(journal), damaged_journal);
  {
    VectorIndexStore store(tmp_.path(), Options());
    EXPECT_EQ(store.LoadCollectionAsync("acc").Items.size(), 10u);
    ASSERT_EQ(dropped_.size(), 1u);
    ASSERT_TRUE(dropped_[0].has_value());
    EXPECT_LE(*dropped_[0], base);  // the journal began at the fold, before "late"
  }
  EXPECT_TRUE(files::Exists(snapshot));  // written once the load succeeded
  EXPECT_NE(LogText().find("its journal ends in a damaged record"), std::string::npos);

  // The data file cut in half and no snapshot beside it: every vector may
  // be gone.
  dropped_.clear();
  files::WriteAtomic(data, json.substr(0, json.size() / 2));
  fs::remove(snapshot);
  {
    VectorIndexStore store(tmp_.path(), Options());
    EXPECT_TRUE(store.IsCollectionEmptyAsync("acc"));
    ASSERT_EQ(dropped_.size(), 1u);
    EXPECT_FALSE(dropped_[0].has_value());
  }
  EXPECT_NE(LogText().find("acc lost its vectors: its data file cannot be read (" + data + ": "), std::string::npos);
}

// The data file damaged or lost while the snapshot beside it is whole:
// the snapshot's vectors are kept (with the journal's changes over them),
// only what changed since the snapshot was made is looked at again, and
// the data file is written again from them, the damaged one moved aside.
// Where the snapshot is damaged too, every vector is gone.
TEST_F(VectorDamageTest, ADamagedDataFileBesideAWholeSnapshotKeepsItsVectorsAndIsWrittenAgain) {
  struct Case {
    const char* name;
    std::function<void(const std::string& data, const std::string& snapshot)> damage;
    bool kept;
  };
  const auto cut = [](const std::string& path) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(fs::file_size(path) / 2)), 0);
  };
  const Case cases[] = {
      {"data file cut in half", [&](const std::string& data, const std::string&) { cut(data); }, true},
      {"data file all zero bytes",
       [](const std::string& data, const std::string&) {
         files::WriteAtomic(data, std::string(fs::file_size(data), '\0'));
       },
       true},
      {"data file taken away", [](const std::string& data, const std::string&) { fs::remove(data); }, true},
      {"data file and snapshot cut",
       [&](const std::string& data, const std::string& snapshot) {
         cut(data);
         cut(snapshot);
       },
       false},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dropped_.clear();
    const std::string dir = tmp_.File("case" + std::to_string(round++));
    std::string data, snapshot;
    VectorCollection expected;
    {
      VectorIndexStore store(dir, Options());
      AddFillers(store);
      store.Flush();
      store.UpsertAsync(ai_, "acc", "late", "Late text.", {}, "m", 1);  // in the journal only
      data = store.GetCollectionPath("acc");
      snapshot = store.GetSnapshotPath("acc");
      expected = store.LoadCollectionAsync("acc");
    }
    ASSERT_EQ(expected.Items.size(), 21u);
    c.damage(data, snapshot);
    {
      VectorIndexStore store(dir, Options());
      const VectorCollection loaded = store.LoadCollectionAsync("acc");
      ASSERT_EQ(dropped_.size(), 1u);
      if (!c.kept) {
        EXPECT_TRUE(loaded.Items.empty() || loaded.Items.size() == 1u);  // at most the journal's item
        EXPECT_FALSE(dropped_[0].has_value());  // every item is indexed again
        continue;
      }
      EXPECT_EQ(loaded, expected);
      // Not every item: those changed since the snapshot's data file was
      // written (here all of them, a moment ago).
      EXPECT_TRUE(dropped_[0].has_value());
      EXPECT_NE(LogText().find("its snapshot " + snapshot + " is used"), std::string::npos) << LogText();
      store.Flush();
    }
    // Written again, whole; the damaged file kept aside.
    EXPECT_EQ(VectorIndexStore::Parse(*files::Read(data)), expected);
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(fs::path(data).parent_path())) {
      aside += entry.path().filename().string().find(".damaged-") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(aside, std::string(c.name) == "data file taken away" ? 0 : 1);
    // The next start takes the new data file's own snapshot.
    dropped_.clear();
    EXPECT_EQ(VectorIndexStore(dir, Options()).LoadCollectionAsync("acc"), expected);
    EXPECT_TRUE(dropped_.empty());
  }
}

TEST_F(VectorDamageTest, EverySnapshotNotUsedSaysWhy) {
  std::string data, snapshot, other_snapshot;
  {
    VectorIndexStore store(tmp_.path(), Options());
    for (int i = 0; i < 10; ++i) {
      store.UpsertAsync(ai_, "acc", fmt::format("i{}", i), fmt::format("Text {}.", i), {}, "m", 1);
      store.UpsertAsync(ai_, "other", fmt::format("o{}", i), fmt::format("Other {}.", i), {}, "m", 1);
    }
    store.Flush();
    data = store.GetCollectionPath("acc");
    snapshot = store.GetSnapshotPath("acc");
    other_snapshot = store.GetSnapshotPath("other");
  }
  const std::string snap = *files::Read(snapshot);
  std::string version2 = snap;
  version2.replace(0, 8, "QVSNAP2\n");
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* says;
  };
  const Case cases[] = {
      {"cut", [&] { ASSERT_EQ(::truncate(snapshot.c_str(), static_cast<off_t>(snap.size() / 2)), 0); },
       "it is cut short"},
      {"JSON touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), nullptr, 0), 0); },
       "it was made from another data file"},
      {"another collection's snapshot", [&] { fs::copy_file(other_snapshot, snapshot, fs::copy_options::overwrite_existing); },
       "it was made from another data file"},
      {"an earlier version", [&] { files::WriteAtomic(snapshot, version2); }, "it was written by an earlier version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a snapshot that matches.
    VectorIndexStore(tmp_.path(), Options()).LoadCollectionAsync("acc");
    AppServices::SetLogPath(tmp_.File(std::string(c.name) + ".log"));
    c.change();
    VectorCollection loaded = VectorIndexStore(tmp_.path(), Options()).LoadCollectionAsync("acc");
    EXPECT_EQ(loaded.Items.size(), 10u);
    const std::string log = files::Read(tmp_.File(std::string(c.name) + ".log")).value_or("");
    EXPECT_NE(log.find("is not used: " + std::string(c.says)), std::string::npos) << log;
  }
  EXPECT_TRUE(dropped_.empty());  // the JSON file holds everything: nothing was dropped
}

TEST_F(VectorDamageTest, AJournalOfTheEarlierVersionIsReadAndWrittenAgainInThisOne) {
  std::string journal_path;
  {
    VectorIndexStore store(tmp_.path(), Options());
    store.UpsertAsync(ai_, "acc", "a", "Alpha text.", {}, "m", 1);
    AddFillers(store);
    store.Flush();
    journal_path = store.GetJournalPath("acc");
  }
  // Version 1: the magic alone, records framed with the earlier checksum.
  std::string changes;
  std::vector<VectorRecord> b{VectorRecord{"b:0", 0, "Beta.", {1, 2, 3, 4}, "m", 1}};
  vectors::AppendJournalPut(changes, "b", b);
  vectors::AppendJournalRemove(changes, "a");
  std::string v1(vectors::kJournalMagicVersion1);
  for (std::size_t at = 0; at < changes.size();) {
    uint32_t length;
    std::memcpy(&length, changes.data() + at, sizeof length);
    const std::string_view payload(changes.data() + at + vectors::kJournalRecordHeader, length);
    Raw(v1, length);
    Raw(v1, vectors::EarlierChecksum(payload));
    v1.append(payload);
    at += vectors::kJournalRecordHeader + length;
  }

  VectorCollection expected = VectorIndexStore(tmp_.path(), Options()).LoadCollectionAsync("acc");
  files::WriteAtomic(journal_path, v1);
  expected.Items.erase("a");
  expected.Items["b"] = b;
  {
    VectorIndexStore store(tmp_.path(), Options());
    EXPECT_EQ(store.LoadCollectionAsync("acc"), expected);
    EXPECT_EQ(files::Read(journal_path)->substr(0, 8), vectors::kJournalMagic);
  }
  {
    VectorIndexStore store(tmp_.path(), Options());
    EXPECT_EQ(store.LoadCollectionAsync("acc"), expected);
    store.UpsertAsync(ai_, "acc", "c", "Gamma text.", {}, "m", 1);
    expected = store.LoadCollectionAsync("acc");
  }
  EXPECT_EQ(VectorIndexStore(tmp_.path(), Options()).LoadCollectionAsync("acc"), expected);
  EXPECT_TRUE(dropped_.empty());
}

}  // namespace
}  // namespace quelo
