// A node of the observer graph: a value computed by a creator from other
// nodes and outside sources, recomputed on the observer threads when
// something it read has changed. The typed observer classes are built on top;
// this is the untyped machinery they share.
//   auto core = Core::create([] { return std::shared_ptr<const void>(std::make_shared<int>(read())); }, {});
//   ObserverManager::initCore(core);          // first computation, here
//   auto snapshot = core->getData();           // the value and its version
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <typeindex>
#include <unordered_set>
#include <vector>

#include <zelko/Function.h>
#include <zelko/Synchronized.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko::observer_detail {

class Core : public std::enable_shared_from_this<Core> {
 public:
  using Ptr = std::shared_ptr<Core>;
  using WeakPtr = std::weak_ptr<Core>;

  struct VersionedData {
    std::shared_ptr<const void> data;
    uint64_t version = 0;
    std::chrono::system_clock::time_point time;
  };

  // What the typed side tells about the creator; kept, never read here.
  struct CreatorContext {
    std::type_index creatorType{typeid(void)};
    std::type_index resultType{typeid(void)};
    std::string name;
  };

  using Creator = Function<std::shared_ptr<const void>()>;

  // A core with no value yet: ObserverManager::initCore computes it.
  static Ptr create(Creator creator, CreatorContext context);

  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A copy of the current value. Inside a creator it records this core as a
  // dependency and first brings it up to the manager's version.
  VersionedData getData();

  // Brings the core up to version `version`; returns the version of its last
  // change. Only on a manager thread (fatal otherwise). The first computation
  // rethrows what the creator threw; later failures keep the old value.
  uint64_t refresh(uint64_t version);

  // The next refresh runs the creator even if no dependency changed.
  void setForceRefresh() { forceRefresh_.store(true, std::memory_order_seq_cst); }

  void addDependent(WeakPtr dependent);
  // Counts a hint; cleans dead entries once hints reach a quarter of the list.
  void maybeRemoveStaleDependents();

  uint64_t getVersion() const { return version_.load(); }
  uint64_t getLastChangeVersion() const { return lastChangeVersion_.load(); }

  // For tests of the dependency bookkeeping.
  size_t dependentEntriesForTesting() { return dependents_.rlock()->entries.size(); }
  size_t dependenciesForTesting() { return dependencies_.rlock()->size(); }

 private:
  Core(Creator creator, CreatorContext context);

  struct Dependents {
    uint64_t hintsSinceCleanup = 0;
    std::vector<WeakPtr> entries;
  };
  using Dependencies = std::unordered_set<Ptr>;

  Synchronized<Dependents, SharedMutexImpl<false>> dependents_;
  Synchronized<Dependencies, SharedMutexImpl<false>> dependencies_;
  std::atomic<uint64_t> version_{0};
  std::atomic<uint64_t> lastChangeVersion_{0};
  Synchronized<VersionedData, SharedMutexImpl<false>> data_;
  Creator creator_;
  CreatorContext context_;
  // Serialises refreshes of this core; taken before any dependency's.
  SharedMutexImpl<false> refreshMutex_;
  std::atomic<bool> forceRefresh_{false};
};

} // namespace zelko::observer_detail
