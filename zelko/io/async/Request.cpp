#include <zelko/io/async/Request.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <glog/logging.h>

#include <zelko/SingletonThreadLocal.h>
#include <zelko/ThreadLocal.h>
#include <zelko/container/F14Map.h>

#include <mutex>
#include <stdexcept>

namespace zelko {

// ---- ids and tokens ---------------------------------------------------------

uint64_t processLocalUniqueId() {
  static std::atomic<uint64_t> blocks{0};
  static thread_local uint64_t counter = 0;
  if ((counter & 0xFFFF) == 0) {
    counter = blocks.fetch_add(1, std::memory_order_relaxed) << 16;
    if (counter == 0) {
      counter = 1;
    }
  }
  return counter++;
}

namespace {

struct TokenRegistry {
  SharedMutex mutex;
  F14FastMap<std::string, uint32_t> ids;  // guarded by mutex
  uint32_t nextId = 1;                            // guarded by mutex
};

TokenRegistry& tokenRegistry() {
  static auto* r = new TokenRegistry();
  return *r;
}

std::atomic<bool> gWarnedDoubleSet{false};

} // namespace

RequestToken::RequestToken(const std::string& str) {
  auto& reg = tokenRegistry();
  {
    std::shared_lock lock(reg.mutex);
    auto it = reg.ids.find(str);
    if (it != reg.ids.end()) {
      token_ = it->second;
      return;
    }
  }
  std::unique_lock lock(reg.mutex);
  auto it = reg.ids.find(str);
  if (it != reg.ids.end()) {
    token_ = it->second;
    return;
  }
  token_ = reg.nextId++;
  reg.ids.emplace(str, token_);
}

std::string RequestToken::getDebugString() const {
  auto& reg = tokenRegistry();
  std::shared_lock lock(reg.mutex);
  for (auto& [name, id] : reg.ids) {
    if (id == token_) {
      return name;
    }
  }
  throw std::logic_error("Could not find debug string in RequestToken");
}

// ---- data references --------------------------------------------------------

void RequestData::releaseRefClearOnly() {
  if (refCount_.fetch_sub(kClearCount, std::memory_order_acq_rel) < 2 * kClearCount) {
    onCleared();
  }
}

void RequestData::releaseRefDeleteOnly() {
  if (refCount_.fetch_sub(kDeleteCount, std::memory_order_acq_rel) == 1) {
    delete this;
  }
}

void RequestData::releaseRefClearDeleteSlow() {
  releaseRefClearOnly();
  releaseRefDeleteOnly();
}

void RequestData::releaseRefClearDelete() {
  int c = refCount_.load(std::memory_order_acquire);
  if (c == kCDCount) {
    onCleared();
    delete this;
    return;
  }
  if (c > 2 * kClearCount && refCount_.compare_exchange_strong(c, c - kCDCount, std::memory_order_acq_rel)) {
    return;
  }
  releaseRefClearDeleteSlow();
}

// ---- snapshots --------------------------------------------------------------

RequestContext::Combined::~Combined() { releaseDataRefs(); }

void RequestContext::Combined::acquireDataRefs() {
  requestData_.forEach([](RequestToken, RequestData* d) {
    if (d) {
      d->acquireRef();
    }
  });
}

void RequestContext::Combined::releaseDataRefs() {
  for (auto& [token, data] : cleared_) {
    data->releaseRefDeleteOnly();
    requestData_.erase(token);
  }
  cleared_.clear();
  requestData_.forEach([](RequestToken, RequestData* d) {
    if (d) {
      d->releaseRefClearDelete();
    }
  });
}

// ---- state ------------------------------------------------------------------

namespace {

// Exclusive writer section; refreshes the write stamp on release.
class LockGuard {
 public:
  LockGuard(SharedMutex& m, uint64_t& stamp, bool lock) : m_(m), stamp_(stamp), locked_(lock) {
    if (locked_) {
      m_.lock();
    }
  }
  ~LockGuard() {
    if (locked_) {
      stamp_ = processLocalUniqueId();
      m_.unlock();
    }
  }

 private:
  SharedMutex& m_;
  uint64_t& stamp_;
  bool locked_;
};

} // namespace

RequestContext::State::State() : writeStamp_(processLocalUniqueId()) {}

RequestContext::State::State(const State& o) : writeStamp_(processLocalUniqueId()) {
  std::shared_lock lock(o.mutex_);
  if (Combined* oc = o.combined()) {
    auto* c = new Combined(*oc);
    c->acquireDataRefs();
    setCombined(c);
  }
}

RequestContext::State::~State() {
  cohort_.shutdown_and_reclaim();
  delete combined_.load(std::memory_order_acquire);
}

void RequestContext::State::setCombined(Combined* c) {
  c->set_cohort_tag(&cohort_);
  combined_.store(c, std::memory_order_release);
}

void RequestContext::State::retire(Combined* c) { c->retire(); }

RequestContext::Combined* RequestContext::State::expand(Combined* c) {
  size_t rd = c->requestData_.capacity();
  size_t cd = c->callbackData_.capacity();
  if (c->requestData_.needsGrowth()) {
    rd *= 2;
  }
  if (c->callbackData_.needsGrowth()) {
    cd *= 2;
  }
  auto* n = new Combined(rd, cd, *c);
  n->acquireDataRefs();
  return n;
}

bool RequestContext::State::doSetContextData(const RequestToken& token, std::unique_ptr<RequestData>& data,
                                             DoSetBehaviour behaviour, bool exclusiveAccess) {
  Combined* retired = nullptr;
  bool changed = false;
  bool warn = false;
  {
    LockGuard guard(mutex_, writeStamp_, !exclusiveAccess);
    Combined* cur = combined();
    if (cur == nullptr) {
      cur = new Combined();
      setCombined(cur);
    }
    bool present = cur->requestData_.contains(token);
    if (!present) {
      Combined* target = cur->needExpand() ? expand(cur) : cur;
      RequestData* p = data.get();
      if (p) {
        if (p->wantsNotifications()) {
          target->callbackData_.insert(p, true);
          p->onContextSet();
        }
        p->acquireRef();
      }
      data.release();
      target->requestData_.insert(token, p);
      if (target != cur) {
        setCombined(target);
        retired = cur;
      }
      changed = true;
    } else if (behaviour == DoSetBehaviour::SetIfAbsent) {
      changed = false;
    } else if (behaviour == DoSetBehaviour::Set) {
      RequestData* old = cur->requestData_.at(token);
      if (old) {
        if (old->wantsNotifications()) {
          old->onContextUnset();
          cur->callbackData_.erase(old);
        }
        auto* copy = new Combined(*cur);
        copy->requestData_.erase(token);
        copy->acquireDataRefs();
        copy->requestData_.insert(token, nullptr);
        setCombined(copy);
        retired = cur;
      } else {
        cur->requestData_.erase(token);
        cur->requestData_.insert(token, nullptr);
      }
      warn = true;
      changed = true;
    } else {
      RequestData* old = cur->requestData_.at(token);
      Combined* working = cur;
      if (old) {
        if (old->wantsNotifications()) {
          old->onContextUnset();
          cur->callbackData_.erase(old);
        }
        if (exclusiveAccess) {
          cur->requestData_.erase(token);
          old->releaseRefClearDelete();
        } else {
          working = new Combined(*cur);
          working->requestData_.erase(token);
          working->acquireDataRefs();
        }
      } else {
        cur->requestData_.erase(token);
      }
      RequestData* p = data.get();
      bool mayGrow = p && p->wantsNotifications() && !working->callbackData_.contains(p);
      if (mayGrow && working->needExpand()) {
        Combined* e = expand(working);
        if (working != cur) {
          delete working;  // never seen by a reader
        }
        working = e;
      }
      if (p) {
        if (p->wantsNotifications()) {
          working->callbackData_.insert(p, true);
          p->onContextSet();
        }
        p->acquireRef();
      }
      data.release();
      working->requestData_.insert(token, p);
      if (working != cur) {
        setCombined(working);
        retired = cur;
      }
      changed = true;
    }
  }
  if (warn && !gWarnedDoubleSet.exchange(true)) {
    LOG(WARNING) << "Calling RequestContext::setContextData for " << token.getDebugString()
                 << " but it is already set";
  }
  if (retired) {
    retire(retired);
  }
  return changed;
}

void RequestContext::State::clearContextData(const RequestToken& token) {
  RequestData* data = nullptr;
  Combined* old = nullptr;
  {
    LockGuard guard(mutex_, writeStamp_, true);
    Combined* cur = combined();
    if (cur == nullptr || !cur->requestData_.contains(token)) {
      return;
    }
    data = cur->requestData_.at(token);
    if (data == nullptr) {
      cur->requestData_.erase(token);
      return;
    }
    if (data->wantsNotifications()) {
      data->onContextUnset();
      cur->callbackData_.erase(data);
    }
    auto* copy = new Combined(*cur);
    copy->requestData_.erase(token);
    copy->acquireDataRefs();
    setCombined(copy);
    old = cur;
  }
  data->releaseRefClearOnly();
  old->cleared_.emplace_back(token, data);
  retire(old);
}

bool RequestContext::State::hasContextData(const RequestToken& token) const {
  auto h = make_hazard_pointer();
  Combined* c = h.protect(combined_);
  return c != nullptr && c->requestData_.contains(token);
}

RequestData* RequestContext::State::getContextData(const RequestToken& token) {
  auto h = make_hazard_pointer();
  Combined* c = h.protect(combined_);
  return c ? c->requestData_.at(token) : nullptr;
}

const RequestData* RequestContext::State::getContextData(const RequestToken& token) const {
  auto h = make_hazard_pointer();
  Combined* c = h.protect(combined_);
  return c ? c->requestData_.at(token) : nullptr;
}

void RequestContext::State::onSet() {
  // A context without data (the common case) needs no hazard pointer.
  if (combined() == nullptr) {
    return;
  }
  auto h = make_hazard_pointer();
  if (Combined* c = h.protect(combined_)) {
    c->callbackData_.forEach([](RequestData* d, bool) { d->onContextSet(); });
  }
}

void RequestContext::State::onUnset() {
  if (combined() == nullptr) {
    return;
  }
  auto h = make_hazard_pointer();
  if (Combined* c = h.protect(combined_)) {
    c->callbackData_.forEach([](RequestData* d, bool) { d->onContextUnset(); });
  }
}

// ---- context ----------------------------------------------------------------

RequestContext::RequestContext() : rootId_(reinterpret_cast<intptr_t>(this)) {}
RequestContext::RequestContext(intptr_t rootId) : rootId_(rootId) {}
RequestContext::RequestContext(const RequestContext& ctx) : state_(ctx.state_), rootId_(ctx.rootId_) {}
RequestContext::RequestContext(const RequestContext& ctx, Tag) : RequestContext(ctx) {}
RequestContext::RequestContext(const RequestContext& ctx, intptr_t rootId, Tag) : state_(ctx.state_), rootId_(rootId) {}
RequestContext::~RequestContext() = default;

std::shared_ptr<RequestContext> RequestContext::copyAsRoot(const RequestContext& ctx, intptr_t rootId) {
  return std::make_shared<RequestContext>(ctx, rootId, Tag{});
}

std::shared_ptr<RequestContext> RequestContext::copyAsChild(const RequestContext& ctx) {
  return std::make_shared<RequestContext>(ctx, Tag{});
}

void RequestContext::setContextData(const RequestToken& token, std::unique_ptr<RequestData> data) {
  state_.doSetContextData(token, data, DoSetBehaviour::Set, false);
}

bool RequestContext::setContextDataIfAbsent(const RequestToken& token, std::unique_ptr<RequestData> data) {
  return state_.doSetContextData(token, data, DoSetBehaviour::SetIfAbsent, false);
}

void RequestContext::overwriteContextData(const RequestToken& token, std::unique_ptr<RequestData> data,
                                          bool exclusiveAccess) {
  state_.doSetContextData(token, data, DoSetBehaviour::Overwrite, exclusiveAccess);
}

bool RequestContext::hasContextData(const RequestToken& token) const { return state_.hasContextData(token); }
RequestData* RequestContext::getContextData(const RequestToken& token) { return state_.getContextData(token); }
const RequestData* RequestContext::getContextData(const RequestToken& token) const {
  return state_.getContextData(token);
}
void RequestContext::clearContextData(const RequestToken& token) { state_.clearContextData(token); }
void RequestContext::onSet() { state_.onSet(); }
void RequestContext::onUnset() { state_.onUnset(); }

// ---- per-thread state -----------------------------------------------------

namespace {

thread_local RequestContext* gAsyncSignalSafeRequestContextCache = nullptr;

// Each thread's StaticContext, under a tag of its own so that other threads
// can walk every thread's state and the thread-local facility destroys it at
// thread exit.
struct ThreadStaticContext : RequestContext::StaticContext {
  ThreadStaticContext() {
    thread = ::pthread_self();
    osThreadId = static_cast<uint64_t>(::syscall(SYS_gettid));
  }
  // The raw pointer must not outlive the reference about to be dropped.
  ~ThreadStaticContext() { gAsyncSignalSafeRequestContextCache = nullptr; }
};
using StaticContextTL = SingletonThreadLocal<ThreadStaticContext, RequestContext>;

struct WatcherNode {
  RequestContext::Watcher watcher;
  WatcherNode* next;
};
std::atomic<WatcherNode*> gWatchers{nullptr};

} // namespace

RequestContext::StaticContext& RequestContext::getStaticContext() {
  return StaticContextTL::get();
}

RequestContext::StaticContext* RequestContext::tryGetStaticContext() {
  if (threadlocal_detail::StaticMetaBase::dying()) {
    return nullptr;
  }
  return StaticContextTL::try_get();
}

RequestContext* getCachedRequestContext() { return gAsyncSignalSafeRequestContextCache; }

std::shared_ptr<RequestContext> RequestContext::saveContext() {
  StaticContext* sc = tryGetStaticContext();
  return sc ? sc->requestContext : std::shared_ptr<RequestContext>();
}

RequestContext* RequestContext::try_get() {
  StaticContext* sc = tryGetStaticContext();
  return sc ? sc->requestContext.get() : nullptr;
}

RequestContext* RequestContext::get() {
  if (RequestContext* c = try_get()) {
    return c;
  }
  static RequestContext defaultContext(0);
  return &defaultContext;
}

void RequestContext::addSetContextWatcher(Watcher watcher) {
  auto* node = new WatcherNode{watcher, gWatchers.load(std::memory_order_acquire)};
  while (!gWatchers.compare_exchange_weak(node->next, node, std::memory_order_acq_rel)) {
  }
}

namespace {
void callWatchers(const std::shared_ptr<RequestContext>& prev, const std::shared_ptr<RequestContext>& cur) {
  for (WatcherNode* n = gWatchers.load(std::memory_order_acquire); n != nullptr; n = n->next) {
    n->watcher(prev, cur);
  }
}
} // namespace

std::shared_ptr<RequestContext> RequestContext::setContext(std::shared_ptr<RequestContext>&& newCtx) {
  StaticContext& sc = getStaticContext();
  if (newCtx == sc.requestContext) {
    return std::move(newCtx);
  }
  RequestContext* curCtx = sc.requestContext.get();
  Combined* curC = curCtx ? curCtx->state_.combined() : nullptr;
  Combined* newC = newCtx ? newCtx->state_.combined() : nullptr;
  std::shared_ptr<RequestContext> prev;
  if (curC && newC) {
    auto hs = make_hazard_pointer_array<2>();
    curC = hs[0].protect(curCtx->state_.combined_);
    newC = hs[1].protect(newCtx->state_.combined_);
    curC->callbackData_.forEach([&](RequestData* d, bool) {
      if (!newC->callbackData_.contains(d)) {
        d->onContextUnset();
      }
    });
    prev = std::move(sc.requestContext);
    sc.requestContext = std::move(newCtx);
    sc.rootId.store(sc.requestContext->rootId_, std::memory_order_relaxed);
    newC->callbackData_.forEach([&](RequestData* d, bool) {
      if (!curC->callbackData_.contains(d)) {
        d->onContextSet();
      }
    });
  } else {
    if (curCtx) {
      curCtx->onUnset();
    }
    prev = std::move(sc.requestContext);
    sc.requestContext = std::move(newCtx);
    sc.rootId.store(sc.requestContext ? sc.requestContext->rootId_ : 0, std::memory_order_relaxed);
    if (sc.requestContext) {
      sc.requestContext->onSet();
    }
  }
  gAsyncSignalSafeRequestContextCache = sc.requestContext.get();
  callWatchers(prev, sc.requestContext);
  return prev;
}

std::shared_ptr<RequestContext> RequestContext::setShallowCopyContext() {
  StaticContext& sc = getStaticContext();
  std::shared_ptr<RequestContext> next;
  if (sc.requestContext) {
    next = std::make_shared<RequestContext>(*sc.requestContext, Tag{});
  } else {
    next = std::make_shared<RequestContext>();
    next->rootId_ = 0;
  }
  auto prev = std::move(sc.requestContext);
  sc.requestContext = std::move(next);
  gAsyncSignalSafeRequestContextCache = sc.requestContext.get();
  callWatchers(prev, sc.requestContext);
  return prev;
}

std::vector<ThreadRootId> RequestContext::getRootIdsFromAllThreads() {
  std::vector<ThreadRootId> out;
  auto all = StaticContextTL::accessAllThreads();
  for (auto it = all.begin(); it != all.end(); ++it) {
    out.push_back({it->rootId.load(std::memory_order_relaxed), it.getThreadId(), it.getOSThreadId()});
  }
  return out;
}

} // namespace zelko
