// The loop's side of per-loop data: the values by key (loop thread only)
// and the per-loop-data objects that hold one, under their own lock.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include <zelko/container/F14Map.h>
#include <zelko/container/F14Set.h>

namespace zelko::detail {

class EventBaseLocalBase;

struct EventBaseLocalsState {
  F14VectorMap<uint64_t, std::unique_ptr<void, void (*)(void*)>> values;
  std::shared_mutex ownersMutex;
  F14FastSet<EventBaseLocalBase*> owners;
};

} // namespace zelko::detail
