#include <zelko/observer/detail/Core.h>

#include <glog/logging.h>

#include <stdexcept>

#include <zelko/detail/ExceptionHelpers.h>
#include <zelko/observer/detail/ObserverManager.h>

namespace zelko::observer_detail {

Core::Core(Creator creator, CreatorContext context) : creator_(std::move(creator)), context_(std::move(context)) {}

Core::Ptr Core::create(Creator creator, CreatorContext context) {
  return Ptr(new Core(std::move(creator), std::move(context)));
}

Core::~Core() {
  auto deps = dependencies_.wlock();
  for (auto& dependency : *deps) {
    dependency->maybeRemoveStaleDependents();
  }
}

Core::VersionedData Core::getData() {
  if (ObserverManager::DependencyRecorder::isActive()) {
    ObserverManager::DependencyRecorder::markDependency(shared_from_this());
    auto current = ObserverManager::getInstance().getVersion();
    if (version_.load() < current) {
      refresh(current);
    }
  }
  return data_.copy();
}

uint64_t Core::refresh(uint64_t version) {
  CHECK(ObserverManager::inManagerThread());
  if (version_.load() >= version) {
    return lastChangeVersion_.load();
  }
  std::unique_lock<SharedMutexImpl<false>> refreshLock(refreshMutex_);
  if (version_.load() >= version) {
    return lastChangeVersion_.load();
  }

  bool needRefresh = forceRefresh_.exchange(false) || version_.load() == 0;
  ObserverManager::DependencyRecorder recorder;

  {
    auto deps = dependencies_.rlock();
    for (auto& dependency : *deps) {
      try {
        if (dependency->refresh(version) > version_.load()) {
          needRefresh = true;
          break;
        }
      } catch (...) {
        LOG(ERROR) << "Exception while checking dependencies for updates: "
                   << exceptionStr(std::current_exception());
        needRefresh = true;
        break;
      }
    }
  }

  if (!needRefresh) {
    version_.exchange(version);
    return lastChangeVersion_.load();
  }

  try {
    VersionedData fresh;
    fresh.data = creator_();
    fresh.version = version;
    fresh.time = std::chrono::system_clock::now();
    if (!fresh.data) {
      throw std::logic_error("Observer creator returned nullptr.");
    }
    bool changed = data_.rlock()->data != fresh.data;
    if (changed) {
      data_.exchange(std::move(fresh));
      lastChangeVersion_.exchange(version);
    }
  } catch (...) {
    LOG(ERROR) << "Exception while refreshing Observer: " << exceptionStr(std::current_exception());
    if (version_.load() == 0) {
      throw;
    }
  }

  version_.exchange(version);

  if (lastChangeVersion_.load() != version) {
    return lastChangeVersion_.load();
  }

  auto newDependencies = recorder.release();
  {
    auto deps = dependencies_.wlock();
    for (auto& dependency : newDependencies) {
      if (!deps->count(dependency)) {
        dependency->addDependent(shared_from_this());
      }
    }
    for (auto& dependency : *deps) {
      if (!newDependencies.count(dependency)) {
        dependency->maybeRemoveStaleDependents();
      }
    }
    *deps = std::move(newDependencies);
  }
  refreshLock.unlock();

  auto entries = dependents_.rlock()->entries;
  for (auto& weak : entries) {
    if (auto dependent = weak.lock()) {
      ObserverManager::scheduleRefresh(std::move(dependent), version);
    }
  }
  return lastChangeVersion_.load();
}

void Core::addDependent(WeakPtr dependent) {
  dependents_.wlock()->entries.push_back(std::move(dependent));
}

void Core::maybeRemoveStaleDependents() {
  auto d = dependents_.wlock();
  if (++d->hintsSinceCleanup < d->entries.size() / 4) {
    return;
  }
  std::erase_if(d->entries, [](const WeakPtr& w) { return w.expired(); });
  d->hintsSinceCleanup = 0;
}

} // namespace zelko::observer_detail
