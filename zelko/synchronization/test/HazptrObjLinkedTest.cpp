#include <zelko/synchronization/Hazptr.h>

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace {

// A node with one link of each kind, counting deletions per object.
struct Obj;
struct ObjDeleter {
  void operator()(Obj* o) const;
};
struct Obj : zelko::hazptr_obj_base_linked<Obj, ObjDeleter> {
  explicit Obj(int* deletions) : deletions(deletions) {}
  void push_links(bool mutableLinks, std::vector<Obj*>& s) const {
    Obj* target = mutableLinks ? mutableNext : immutableNext;
    if (target != nullptr) {
      s.push_back(target);
    }
  }
  Obj* mutableNext = nullptr;
  Obj* immutableNext = nullptr;
  int* deletions;
};
void ObjDeleter::operator()(Obj* o) const {
  ++*o->deletions;
  delete o;
}

constexpr uint64_t kLink = uint64_t(1) << 32;

void reclaim() {
  for (int i = 0; i < 4; ++i) {
    zelko::default_hazptr_domain().cleanup();
  }
}

TEST(HazptrObjLinked, LastUnlinkRetiresAndAReferenceOnlyDropsTheLink) {
  int deleted = 0;
  auto* twice = new Obj(&deleted);  // linked from two chains
  twice->acquire_link_safe();
  twice->acquire_link_safe();
  twice->unlink();
  EXPECT_EQ(twice->count(), kLink);
  reclaim();
  EXPECT_EQ(deleted, 0);
  twice->unlink();
  reclaim();
  EXPECT_EQ(deleted, 1);

  int refDeleted = 0;
  auto* referenced = new Obj(&refDeleted);
  referenced->set_count(kLink + 1);
  referenced->unlink();  // a reference is outstanding: not retired
  EXPECT_EQ(referenced->count(), 1u);
  reclaim();
  EXPECT_EQ(refDeleted, 0);
  delete referenced;
}

TEST(HazptrObjLinked, ReclaimingAChainHeadReleasesItsSuccessor) {
  int deleted = 0;
  // A -> B, B also linked from elsewhere: removing A leaves B linked.
  auto* a = new Obj(&deleted);
  auto* b = new Obj(&deleted);
  a->acquire_link_safe();
  b->set_count(2 * kLink);
  a->mutableNext = b;
  a->unlink();
  reclaim();
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(b->count(), kLink);
  // Now B's last link goes through the same kind of reclamation.
  auto* c = new Obj(&deleted);
  c->acquire_link_safe();
  c->mutableNext = b;
  b->set_count(2 * kLink);
  b->unlink();   // the link of the old A
  c->unlink();   // reclaiming C releases B's last link: B follows
  reclaim();
  EXPECT_EQ(deleted, 3);
}

TEST(HazptrObjLinked, ProtectedSuccessorOutlivesItsReleasedLink) {
  int deleted = 0;
  auto* a = new Obj(&deleted);
  auto* b = new Obj(&deleted);
  a->acquire_link_safe();
  b->acquire_link_safe();
  a->mutableNext = b;
  auto h = zelko::make_hazard_pointer();
  h.reset_protection(b);
  a->unlink();
  reclaim();  // A goes; B becomes a retired child but is protected
  EXPECT_EQ(deleted, 1);
  h.reset_protection();
  reclaim();
  EXPECT_EQ(deleted, 2);
}

TEST(HazptrObjLinked, ImmutableLinkBecomesAReferenceAndTheTargetIsDeletedOnce) {
  // S -> T through an immutable link, T linked by S alone. Retiring S turns
  // the link into a reference and retires T; whichever is reclaimed first
  // only releases that reference.
  for (bool sourceFirst : {true, false}) {
    int deleted = 0;
    auto* s = new Obj(&deleted);
    auto* t = new Obj(&deleted);
    s->acquire_link_safe();
    t->acquire_link_safe();
    s->immutableNext = t;
    // Both protected while the counts are checked: a pass may run at any
    // retirement.
    auto hs = zelko::make_hazard_pointer();
    auto ht = zelko::make_hazard_pointer();
    hs.reset_protection(s);
    ht.reset_protection(t);
    s->unlink();
    EXPECT_EQ(t->count(), 1u);  // one reference, no link
    auto& h = sourceFirst ? ht : hs;
    (sourceFirst ? hs : ht).reset_protection();
    reclaim();
    // S reclaimed first is deleted at once; T reclaimed first only drops
    // S's reference and waits for S.
    EXPECT_EQ(deleted, sourceFirst ? 1 : 0);
    h.reset_protection();
    reclaim();
    EXPECT_EQ(deleted, 2);
  }
}

TEST(HazptrObjLinked, DowngradeOfAMultiplyLinkedTargetKeepsItLinked) {
  int deleted = 0;
  auto* s = new Obj(&deleted);
  auto* t = new Obj(&deleted);
  s->acquire_link_safe();
  t->set_count(2 * kLink);  // also linked from its owner
  s->immutableNext = t;
  auto h = zelko::make_hazard_pointer();
  h.reset_protection(s);  // no pass may reclaim S before the check
  s->unlink();
  EXPECT_EQ(t->count(), kLink + 1);  // one link left, plus S's reference
  h.reset_protection();
  reclaim();
  EXPECT_EQ(deleted, 1);  // S; T's reference released
  EXPECT_EQ(t->count(), kLink);
  t->unlink();
  reclaim();
  EXPECT_EQ(deleted, 2);
}

TEST(HazptrObjLinked, ReleaseLinkReportsTheLastOne) {
  int deleted = 0;
  Obj o(&deleted);
  o.set_count(2 * kLink);
  EXPECT_FALSE(o.release_link());
  EXPECT_EQ(o.count(), kLink);
  EXPECT_TRUE(o.release_link());
  EXPECT_EQ(o.count(), 0u);
  EXPECT_EQ(deleted, 0);
}

} // namespace
