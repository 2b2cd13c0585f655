#include <zelko/ObserverContainer.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelko {
namespace {

struct Thing;

struct Iface {
  enum class Events { A = 0 };
  virtual ~Iface() = default;
  virtual void ping(Thing*) noexcept {}
};

struct Thing {
  int id;
};

using Container = ObserverContainer<Iface, Thing, ObserverContainerBasePolicyDefault<Iface::Events, 32>>;

struct Recorder : Container::Observer {
  explicit Recorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void ping(Thing*) noexcept override {
    log->push_back(name + ":ping");
    if (onPing) {
      onPing();
    }
  }
  void onAttached(Thing*) noexcept override { log->push_back(name + ":attached"); }
  void onDetached(Thing*) noexcept override { log->push_back(name + ":detached"); }
  void onDestroyed(Thing*, void*) noexcept override { log->push_back(name + ":destroyed"); }
  void onMoved(Thing* a, Thing* b, void*) noexcept override {
    log->push_back(name + ":moved " + std::to_string(a->id) + "->" + std::to_string(b->id));
  }
  void afterInterfaceMethod(Thing*, std::optional<Iface::Events>) noexcept override { log->push_back(name + ":after"); }
  void onAddedToContainer(Container*) noexcept override { log->push_back(name + ":added"); }
  void onRemovedFromContainer(Container*) noexcept override { log->push_back(name + ":removed"); }
  void onMovedToContainer(Container*, Container*) noexcept override { log->push_back(name + ":tocontainer"); }
  std::string name;
  std::vector<std::string>* log;
  std::function<void()> onPing;
};

using V = std::vector<std::string>;

TEST(ObserverContainer, AddRemoveAndDuplicates) {
  std::vector<std::string> log;
  Thing t{1};
  auto a = std::make_shared<Recorder>("a", &log);
  {
    Container c(&t);
    c.addObserver(a);
    c.addObserver(a); // already present: nothing happens
    EXPECT_EQ(c.numObservers(), 1u);
    c.invokeInterfaceMethodAllObservers([](Iface* o, Thing* th) { o->ping(th); });
    EXPECT_TRUE(c.removeObserver(a));
    EXPECT_FALSE(c.removeObserver(a));
    c.addObserver(a);
  }
  EXPECT_EQ(log, (V{"a:added", "a:attached", "a:ping", "a:after", "a:detached", "a:removed", "a:added", "a:attached",
                    "a:destroyed", "a:removed"}));
}

TEST(ObserverContainer, ChangesDuringAPass) {
  std::vector<std::string> log;
  Thing t{1};
  Container c(&t);
  Recorder a("a", &log), b("b", &log), late("late", &log);
  c.addObserver(&a);
  c.addObserver(&b);
  // a removes b during the pass: b hears nothing more of it; a adds late,
  // which the including pass visits but the excluding after-pass does not.
  a.onPing = [&] {
    c.removeObserver(&b);
    c.addObserver(&late);
  };
  log.clear();
  c.invokeInterfaceMethodAllObservers([](Iface* o, Thing* th) { o->ping(th); });
  EXPECT_EQ(log, (V{"a:ping", "b:detached", "b:removed", "late:added", "late:attached", "late:ping", "a:after",
                    "late:after"}));
  EXPECT_EQ(c.numObservers(), 2u);
  a.onPing = nullptr;
  c.removeObserver(&a);
  c.removeObserver(&late);
}

TEST(ObserverContainer, MoveKeepsOrderAndTellsEachObserver) {
  std::vector<std::string> log;
  Thing oldThing{1}, newThing{2};
  Recorder a("a", &log), b("b", &log), d("c", &log);
  Container old(&oldThing);
  old.addObserver(&a);
  old.addObserver(&b);
  old.addObserver(&d);
  log.clear();
  Container moved(&newThing, std::move(old));
  EXPECT_EQ(old.numObservers(), 0u);
  EXPECT_EQ(moved.numObservers(), 3u);
  EXPECT_EQ(log, (V{"a:tocontainer", "a:moved 1->2", "b:tocontainer", "b:moved 1->2", "c:tocontainer",
                    "c:moved 1->2"}));
  log.clear();
  moved.invokeInterfaceMethodAllObservers([](Iface* o, Thing* th) { o->ping(th); });
  EXPECT_EQ(log[0], "a:ping");
  EXPECT_EQ(log[2], "c:ping");
  moved.removeObserver(&a);
  moved.removeObserver(&b);
  moved.removeObserver(&d);
}

TEST(ObserverContainer, ObserverDyingInsideItsCallGetsNothingMore) {
  std::vector<std::string> log;
  Thing t{1};
  Container c(&t);
  struct SelfDestroying : Container::Observer {
    void onAddedToContainer(Container* c) noexcept override {
      c->removeObserver(this);
      delete this;
    }
    void onAttached(Thing*) noexcept override { std::abort(); }
  };
  c.addObserver(new SelfDestroying());
  EXPECT_EQ(c.numObservers(), 0u);
}

TEST(ObserverContainerDeathTest, NestedPassIsRefused) {
  std::vector<std::string> log;
  Thing t{1};
  Container c(&t);
  Recorder a("a", &log);
  c.addObserver(&a);
  a.onPing = [&] { c.invokeInterfaceMethodAllObservers([](Iface*, Thing*) {}); };
  EXPECT_DEATH(c.invokeInterfaceMethodAllObservers([](Iface* o, Thing* th) { o->ping(th); }),
               "Nested iteration of ObserverContainer is prohibited.");
  a.onPing = nullptr;
  c.removeObserver(&a);
}

// A container type of its own: callback registrations are process-wide and
// permanent, and must not reach the containers of the other tests.
struct Gadget {
  int id;
};
using GadgetContainer = ObserverContainer<Iface, Gadget, ObserverContainerBasePolicyDefault<Iface::Events, 32>,
                                          ObserverContainerStorePolicyDefault<2>, 2>;

struct GadgetRecorder : GadgetContainer::Observer {
  GadgetRecorder(std::string n, std::vector<std::string>* l) : name(std::move(n)), log(l) {}
  void onAttached(Gadget* g) noexcept override { log->push_back(name + ":attached " + std::to_string(g->id)); }
  void onMoved(Gadget*, Gadget* g, void*) noexcept override { log->push_back(name + ":moved " + std::to_string(g->id)); }
  std::string name;
  std::vector<std::string>* log;
};

TEST(ObserverContainer, ConstructorCallbacksRunOnEveryNewContainerInOrder) {
  static std::vector<std::string> log;
  GadgetContainer::ConstructorCallbacks::addCallback([](GadgetContainer* c) {
    log.push_back("first on " + std::to_string(c->getObject()->id) + " with " + std::to_string(c->numObservers()));
  });
  GadgetContainer::ConstructorCallbacks::addCallback([](GadgetContainer* c) {
    log.push_back("second");
    c->addObserver(std::make_shared<GadgetRecorder>("cb" + std::to_string(c->getObject()->id), &log));
  });
  // Capacity 2: a third is refused and the two keep running.
  EXPECT_THROW(GadgetContainer::ConstructorCallbacks::addCallback([](GadgetContainer*) { log.push_back("third"); }),
               std::length_error);

  Gadget g1{1};
  auto c1 = std::make_unique<GadgetContainer>(&g1);
  EXPECT_EQ(log, (V{"first on 1 with 0", "second", "cb1:attached 1"}));
  GadgetRecorder own("own", &log);
  c1->addObserver(&own);

  // Moving: the callbacks see the new, empty container before the old
  // observers arrive, which keep their order behind the callback's own.
  log.clear();
  Gadget g2{2};
  GadgetContainer c2(&g2, std::move(*c1));
  EXPECT_EQ(log, (V{"first on 2 with 0", "second", "cb2:attached 2", "cb1:moved 2", "own:moved 2"}));
  EXPECT_EQ(c2.numObservers(), 3u);
  EXPECT_EQ(c1->numObservers(), 0u);
  c1.reset();
  c2.removeObserver(&own);
}

} // namespace
} // namespace zelko
