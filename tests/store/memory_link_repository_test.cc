/*
 * Checks links between items: how their ids are formed, which links are refused, and how deletion,
 * revival and remote changes act on one stored row. The fixture saves items for two accounts and
 * scopes links_ to alice, so a test can try ends of either account. Deleting marks a row and keeps
 * it, so ListForItem no longer shows the link while ListChangedSince still does. Ids are compared
 * with a digest made by an outside command.
 */
#include "store/memory_link_repository.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "store/memory_item_repository.h"
#include "tests/store/store_fixture.h"

namespace quelo {
namespace {

using testing::StoreTest;
constexpr std::string_view kType = MemoryLinkTypes::LinkType1;

// SHA-256 by the system's sha256sum, independent of our own digest code.
std::string Sha256Sum(const std::string& path) {
  // pclose is the deleter, so the pipe is closed on every way out of the function.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(("sha256sum '" + path + "'").c_str(), "r"), ::pclose);
  // An empty result does not pass unnoticed: the caller asserts a length of 32 before it compares
  // ids.
  if (!pipe) return "";
  char buffer[128] = {};
  const size_t n = std::fread(buffer, 1, sizeof buffer - 1, pipe.get());
  // The command prints 64 hex digits followed by the file name, so the name is cut off here.
  return std::string(buffer, n).substr(0, 64);
}

class LinkRepositoryTest : public StoreTest {
 protected:
  // Saves six items, from "alice-a" to "bob-c". After the loop items_ is still scoped to bob; only
  // links_ is set to alice.
  LinkRepositoryTest() {
    for (const char* owner : {"alice", "bob"}) {
      items_.SetScope(owner);
      for (const char* id : {"a", "b", "c"}) {
        auto item = Item(std::string(owner) + "-" + id, id);
        items_.Save(item);
      }
    }
    links_.SetScope("alice");
  }
  MemoryItemRepository items_;
  MemoryLinkRepository links_;
};

TEST_F(LinkRepositoryTest, LinkIdIsTheSha256PrefixOfScopeEndsAndType) {
  // The digest covers scope, from, to and type, separated by line feeds and with none at the end;
  // any other layout would give different ids.
  const std::string joined = "alice\nalice-a\nalice-b\n" + std::string(kType);
  files::WriteAtomic(dir_.File("joined"), joined);
  // The id is the first 32 of the 64 hex digits.
  const std::string expected = Sha256Sum(dir_.File("joined")).substr(0, 32);
  ASSERT_EQ(expected.size(), 32u);
  const std::string id = links_.LinkId("alice-a", "alice-b", kType);
  EXPECT_EQ(id, expected);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The direction is part of the id, so swapping the ends gives another link.
  EXPECT_NE(links_.LinkId("alice-b", "alice-a", kType), id);
  MemoryLinkRepository bob;
  bob.SetScope("bob");
  // The scope is part of it too, so two accounts never share an id merely by naming the same ends.
  EXPECT_NE(bob.LinkId("alice-a", "alice-b", kType), id);
  const auto link = links_.AddLink("alice-a", "alice-b", kType, std::string("l1"), std::nullopt);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Id, id);
  EXPECT_EQ(link->OwnerId, "alice");
}

TEST_F(LinkRepositoryTest, AddLinkRefusesBadInput) {
  EXPECT_FALSE(links_.AddLink("alice-a", "alice-a", kType, std::nullopt, std::nullopt));
  EXPECT_FALSE(links_.AddLink(" ", "alice-b", kType, std::nullopt, std::nullopt));
  EXPECT_FALSE(links_.AddLink("alice-a", "alice-b", "unknown", std::nullopt, std::nullopt));
  EXPECT_FALSE(links_.AddLink("alice-a", "alice-b", "RELATED", std::nullopt, std::nullopt));
  EXPECT_FALSE(links_.AddLink("alice-a", "bob-b", kType, std::nullopt, std::nullopt));  // another account's item
  EXPECT_FALSE(links_.AddLink("alice-a", "missing", kType, std::nullopt, std::nullopt));
  // Deleted links would be listed here as well, so an empty result shows that no refused call left
  // a row behind.
  EXPECT_TRUE(links_.ListChangedSince(UtcTime::Min(), 100).empty());
  for (auto type : MemoryLinkTypes::All) EXPECT_TRUE(MemoryLinkTypes::IsValid(type));
  EXPECT_FALSE(MemoryLinkTypes::IsValid(std::optional<std::string>()));
  // The type is not trimmed before it is checked.
  EXPECT_FALSE(MemoryLinkTypes::IsValid(std::string(kType) + " "));
}

TEST_F(LinkRepositoryTest, AddDeleteRevive) {
  const auto first = links_.AddLink("alice-a", "alice-b", kType, std::string("x"), std::string("y"));
  ASSERT_TRUE(first);
  const auto again = links_.AddLink("alice-a", "alice-b", kType, std::string("other"), std::nullopt);
  EXPECT_EQ(again, first);  // existing live link unchanged, labels ignored

  EXPECT_TRUE(links_.DeleteLink(first->Id));
  // False means that nothing changed: the link is already deleted.
  EXPECT_FALSE(links_.DeleteLink(first->Id));
  EXPECT_FALSE(links_.DeleteLink("unknown"));
  EXPECT_TRUE(links_.ListForItem("alice-a").empty());
  const auto changed = links_.ListChangedSince(UtcTime::Min(), 10);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_TRUE(changed[0].DeletedAt);  // deletions are synchronised

  // Adding the same ends and type again revives the deleted row. It keeps its creation time and,
  // since no labels are given, its old label "x"; its update time moves forward.
  const auto revived = links_.AddLink("alice-a", "alice-b", kType, std::nullopt, std::nullopt);
  ASSERT_TRUE(revived);
  EXPECT_FALSE(revived->DeletedAt);
  EXPECT_EQ(revived->CreatedAt, first->CreatedAt);
  EXPECT_GT(revived->UpdatedAt, first->UpdatedAt);
  EXPECT_EQ(revived->LabelA, "x");
  // The link is listed from its far end as well.
  EXPECT_EQ(links_.ListForItem("alice-b").size(), 1u);

  MemoryLinkRepository bob;
  bob.SetScope("bob");
  EXPECT_FALSE(bob.DeleteLink(first->Id));
  EXPECT_TRUE(bob.ListForItem("alice-a").empty());
}

TEST_F(LinkRepositoryTest, LabelCountsAndLatestChange) {
  EXPECT_EQ(links_.LatestChange(), UtcTime::Min());
  // The blank second label is not counted, so the second list holds only "2024".
  ASSERT_TRUE(links_.AddLink("alice-a", "alice-b", kType, std::string("trip"), std::string(" ")));
  ASSERT_TRUE(links_.AddLink("alice-b", "alice-c", kType, std::string("trip"), std::string("2024")));
  ASSERT_TRUE(links_.AddLink("alice-a", "alice-c", kType, std::string("home"), std::nullopt));
  const auto [a, b] = links_.LabelCounts();
  // The most frequent label comes first.
  EXPECT_EQ(a, (std::vector<KeyCount>{{"trip", 2}, {"home", 1}}));
  EXPECT_EQ(b, (std::vector<KeyCount>{{"2024", 1}}));
  EXPECT_GT(links_.LatestChange(), UtcTime::FromCivil(2024, 1, 1));

  // With no update time, the creation time is read in its place.
  Exec("UPDATE memory_links SET updated_at = NULL, created_at = '2024-02-03T04:05:06.000000Z' WHERE label_a = 'home'");
  // Without this flag the test would pass even if the loop never met the link.
  bool found = false;
  for (const auto& link : links_.ListForItem("alice-c")) {
    if (link.LabelA == "home") {
      found = true;
      EXPECT_EQ(link.UpdatedAt, UtcTime::FromCivil(2024, 2, 3, 4, 5, 6));
    }
  }
  EXPECT_TRUE(found);
}

TEST_F(LinkRepositoryTest, ApplyRemoteMergesByEndsAndNeverCrossesAccounts) {
  const auto local = links_.AddLink("alice-a", "alice-b", kType, std::string("old"), std::nullopt);
  ASSERT_TRUE(local);

  // The same ends and type under the server's id: the row takes that id.
  MemoryLink remote = *local;
  remote.Id = "server-id";
  remote.OwnerId.reset();
  // One microsecond older than the stored copy, so the content is refused, yet the row still takes
  // the server's id. False from ApplyRemote therefore does not mean that the row is untouched.
  remote.UpdatedAt = local->UpdatedAt - Micros(1);
  EXPECT_FALSE(links_.ApplyRemote(remote));  // stored copy is newer
  EXPECT_EQ(remote.OwnerId, "alice");
  ASSERT_EQ(links_.ListForItem("alice-a").size(), 1u);
  EXPECT_EQ(links_.ListForItem("alice-a")[0].Id, "server-id");

  // One microsecond newer wins, and the deletion comes with it: the link leaves the listing while
  // its row remains, which is why the label is read from the column.
  remote.UpdatedAt = local->UpdatedAt + Micros(1);
  remote.LabelA = "new";
  remote.DeletedAt = remote.UpdatedAt;
  EXPECT_TRUE(links_.ApplyRemote(remote));
  EXPECT_TRUE(links_.ListForItem("alice-a").empty());
  EXPECT_EQ(Column("memory_links", "label_a", "id", "server-id"), "new");
  EXPECT_FALSE(links_.ApplyRemote(remote));  // equal time: stored wins

  // Bob receiving a link whose id is Alice's row changes nothing.
  MemoryLinkRepository bob;
  bob.SetScope("bob");
  MemoryLink takeover;
  takeover.Id = "server-id";
  takeover.FromItemId = "bob-a";
  takeover.ToItemId = "bob-b";
  // The time is far ahead of the stored one, so age cannot be the reason for the refusal.
  takeover.UpdatedAt = UtcTime::FromCivil(2099, 1, 1);
  EXPECT_FALSE(bob.ApplyRemote(takeover));
  // Alice's row must keep both its owner and its ends.
  EXPECT_EQ(Column("memory_links", "owner_id", "id", "server-id"), "alice");
  EXPECT_EQ(Column("memory_links", "from_item_id", "id", "server-id"), "alice-a");
}

}  // namespace
}  // namespace quelo
