// The member storage of parsed documents: members and tables come from one
// arena per document, and every value of the document must behave as if it
// had its own heap allocations (run under ASan and TSan: a member released
// too early or an arena freed twice shows there).
#include <zelko/json/detail/DocumentArena.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <zelko/Conv.h>
#include <zelko/Portability.h>
#include <zelko/json/json.h>

namespace zelko {
namespace {

using D = dynamic;

std::string records(int count) {
  std::string text = "[";
  for (int i = 0; i < count; ++i) {
    if (i != 0) {
      text += ',';
    }
    text += R"({"id":)" + to<std::string>(i) + R"(,"name":"record number )" + to<std::string>(i) +
        R"( with a name too long for inline storage","tags":{"kind":"k","n":)" + to<std::string>(i % 7) +
        R"(},"list":[{"a":1},{"b":[2,{"c":3}]}]})";
  }
  return text + "]";
}

TEST(DocumentArena, ValuesMovedOutOutliveTheirDocument) {
  D kept;
  D* deep = nullptr;
  {
    D doc = parseJson(records(50));
    kept = std::move(doc[D(17)]);
    deep = &kept["list"][D(1)]["b"][D(1)]["c"];
  }
  // The rest of the document is gone; what was moved out is whole and
  // still changes like any object.
  EXPECT_EQ(*deep, D(3));
  for (int i = 0; i < 200; ++i) {
    kept["tags"][to<std::string>(i)] = i;
  }
  kept["tags"].erase(StringPiece("kind"));
  EXPECT_EQ(kept["id"], D(17));
  EXPECT_EQ(kept["tags"]["n"], D(3));
  EXPECT_EQ(kept["tags"].size(), 201u);
  EXPECT_EQ(*deep, D(3));
}

TEST(DocumentArena, ArraysMovedOutGrowAndOutliveTheirDocument) {
  D list;
  D copy;
  {
    D doc = parseJson(records(30));
    list = std::move(doc[D(4)]["list"]);
    copy = doc[D(5)]["list"];
    doc[D(6)]["list"].push_back(7); // regrows out of the arena while it lives
    EXPECT_EQ(doc[D(6)]["list"].size(), 3u);
  }
  // Growth moves the elements to the heap and releases their arena storage.
  for (int i = 0; i < 1000; ++i) {
    list.push_back(i);
  }
  list.erase(list.begin(), list.begin() + 1);
  EXPECT_EQ(list.size(), 1001u);
  EXPECT_EQ(list[D(0)]["b"][D(1)]["c"], D(3));
  EXPECT_EQ(list[D(1000)], D(999));
  copy.resize(1);
  EXPECT_EQ(copy, parseJson(R"([{"a":1}])"));
}

TEST(DocumentArena, MemberReferencesSurviveGrowthOfAParsedObject) {
  D doc = parseJson(R"({"a": {"x": [1, 2]}, "b": "two"})");
  D& a = doc["a"];
  D& x = a["x"];
  for (int i = 0; i < 5000; ++i) {
    doc[to<std::string>(i)] = i;
  }
  doc.erase(StringPiece("b"));
  EXPECT_EQ(&doc["a"], &a);
  EXPECT_EQ(x, D::array(1, 2));
  EXPECT_EQ(doc.size(), 5001u);
}

TEST(DocumentArena, CopiesAreIndependentOfTheDocument) {
  D copy;
  D assigned = D::object("old", 1);
  {
    D doc = parseJson(records(20));
    copy = doc;
    assigned = doc[D(3)];
    EXPECT_EQ(copy, doc);
  }
  EXPECT_EQ(copy.size(), 20u);
  EXPECT_EQ(copy[D(19)]["tags"]["n"], D(5));
  EXPECT_EQ(assigned["id"], D(3));
}

TEST(DocumentArena, FailedParsesReleaseWhatTheyBuilt) {
  // Every prefix of a document fails somewhere else inside its objects.
  std::string const text = records(3);
  for (std::size_t n = 1; n < text.size(); ++n) {
    EXPECT_THROW(parseJson(StringPiece(text.data(), n)), json::parse_error) << n;
  }
  // A duplicate key fails after the members before it were built.
  json::serialization_opts strict;
  strict.reject_duplicate_keys = true;
  EXPECT_THROW(parseJson(R"({"a": {"b": [1]}, "c": {"d": 2}, "a": {"e": 3}})", strict), json::parse_error);
}

TEST(DocumentArena, LargeDocumentsAndTables) {
  // Tens of megabytes of members (past the switch to mapped blocks) and a
  // table too large to share a block.
  std::string big = "{\"records\":" + records(40000) + ",\"wide\":{";
  for (int i = 0; i < 20000; ++i) {
    big += (i == 0 ? "\"k" : ",\"k") + to<std::string>(i) + "\":" + to<std::string>(i);
  }
  big += "}}";
  D kept;
  {
    D doc = parseJson(big);
    ASSERT_EQ(doc["records"].size(), 40000u);
    EXPECT_EQ(doc["records"][D(39999)]["tags"]["n"], D(39999 % 7));
    EXPECT_EQ(doc["wide"]["k12345"], D(12345));
    kept = std::move(doc["wide"]);
  }
  EXPECT_EQ(kept.size(), 20000u);
  EXPECT_EQ(kept["k19999"], D(19999));
}

TEST(DocumentArena, ReleasesInsideAnotherScopeOnTheSameThread) {
  // Storage of one document released while another is being built.
  D outerValue;
  {
    detail::DocumentArenaScope outer(64);
    outerValue = D::object("a", D::object("b", 1));
    D temporary = D::object("t", 2);
    EXPECT_NE(outer.arena(), nullptr);
    {
      detail::DocumentArenaScope inner(64);
      D innerValue = D::object("c", 3);
      temporary = nullptr;
      D again = parseJson(R"({"d": {"e": 4}})");
      EXPECT_EQ(again["d"]["e"], D(4));
      EXPECT_NE(inner.arena(), outer.arena());
    }
  }
  EXPECT_EQ(outerValue["a"]["b"], D(1));
  outerValue["a"]["z"] = 26;
  EXPECT_EQ(outerValue["a"].size(), 2u);
}

TEST(DocumentArena, MembersOfOneDocumentReleasedOnManyThreads) {
  // Members of one document go to different threads, which change and drop
  // them while the parsing thread drops the rest.
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  std::string const text = records(64);
  constexpr int kThreads = 8;
  int rounds = 0;
  while (rounds < 30 && std::chrono::steady_clock::now() < deadline) {
    D doc = parseJson(text);
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < kThreads; ++t) {
      D mine = std::move(doc[D(t)]);
      threads.emplace_back([mine = std::move(mine), t, &good]() mutable {
        for (int i = 0; i < 50; ++i) {
          mine["tags"][to<std::string>(i)] = i;
        }
        mine["list"] = nullptr;
        if (mine["id"] == D(t) && mine["tags"].size() == 52) {
          good.fetch_add(1);
        }
        mine = nullptr;
      });
    }
    doc = nullptr;
    for (auto& th : threads) {
      th.join();
    }
    EXPECT_EQ(good.load(), kThreads);
    ++rounds;
  }
  EXPECT_GT(rounds, 0);
}

// Tens of megabytes of storage: more than the block cache may keep.
std::string const& largeText() {
  static std::string const text = records(50000);
  return text;
}

TEST(DocumentArena, BlocksOfReleasedDocumentsAreKeptUpToTheCap) {
  detail::trimDocumentArenaCache();
  EXPECT_EQ(detail::documentArenaCacheBytes(), 0u);
  parseJson(largeText());
  std::size_t const held = detail::documentArenaCacheBytes();
  EXPECT_EQ(held, detail::kDocumentArenaCacheCap);
  {
    // The next large document takes them back.
    D doc = parseJson(largeText());
    EXPECT_EQ(detail::documentArenaCacheBytes(), 0u);
    EXPECT_EQ(doc[D(49999)]["tags"]["n"], D(49999 % 7));
  }
  EXPECT_EQ(detail::documentArenaCacheBytes(), detail::kDocumentArenaCacheCap);
  // Small documents neither take nor return blocks.
  EXPECT_EQ(parseJson(records(10)).size(), 10u);
  EXPECT_EQ(detail::documentArenaCacheBytes(), detail::kDocumentArenaCacheCap);
  detail::trimDocumentArenaCache();
  EXPECT_EQ(detail::documentArenaCacheBytes(), 0u);
}

TEST(DocumentArena, KeptBlocksGoBackAfterIdling) {
  parseJson(largeText());
  EXPECT_GT(detail::documentArenaCacheBytes(), 0u);
  std::this_thread::sleep_for(detail::kDocumentArenaCacheIdle + std::chrono::milliseconds(100));
  EXPECT_EQ(detail::documentArenaCacheBytes(), 0u);
}

TEST(DocumentArena, LargeDocumentsParsedOnOneThreadAndReleasedOnAnother) {
  // Each thread parses documents large enough to take kept blocks and drops
  // the ones another thread parsed, so that blocks move between threads
  // through the cache while it is in use everywhere.
  std::string const text = records(4000);
  constexpr int kThreads = 6;
  std::mutex mutex;
  std::vector<D> handedOver; // guarded by mutex
  std::atomic<int> bad{0};
  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 8 && std::chrono::steady_clock::now() < deadline; ++round) {
        D doc = parseJson(text);
        std::optional<D> other;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (!handedOver.empty()) {
            other = std::move(handedOver.back());
            handedOver.pop_back();
          }
          handedOver.push_back(std::move(doc));
        }
        if (other && (*other)[D(3999)]["list"][D(1)]["b"][D(1)]["c"] != D(3)) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  handedOver.clear();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(detail::documentArenaCacheBytes(), detail::kDocumentArenaCacheCap);
}

TEST(DocumentArenaDeathTest, ReadingAReleasedDocumentIsCaught) {
  if (!kIsSanitizeAddress) {
    GTEST_SKIP() << "released storage is poisoned only under ASan";
  }
  // A member of a small document (heap block) and one of a large document
  // (a block now kept for reuse).
  for (int count : {5, 20000}) {
    EXPECT_DEATH(
        {
          D const* stale;
          {
            D doc = parseJson(records(count));
            stale = &doc[D(count - 1)]["tags"]["n"];
          }
          volatile bool isInt = stale->isInt();
          (void)isInt;
        },
        "use-after-(poison|free)")
        << count;
  }
}

} // namespace
} // namespace zelko
