// Per-request data that travels with work from thread to thread. Every
// thread has a current context (possibly none); whoever hands work to another
// thread captures it with saveContext() and makes it current again while the
// work runs.
//   auto ctx = zelko::RequestContext::saveContext();
//   executor.add([ctx] { zelko::RequestContextScopeGuard g(ctx); handle(); });
//   zelko::RequestContext::get()->setContextData("trace", std::make_unique<MyData>());
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pthread.h>

#include <zelko/concurrency/container/SingleWriterFixedHashMap.h>
#include <zelko/synchronization/Hazptr.h>
#include <zelko/synchronization/SharedMutex.h>

namespace zelko {

// A process-unique, non-zero 64-bit id (handed out in per-thread blocks).
uint64_t processLocalUniqueId();

// A name interned to a 32-bit id (1, 2, 3, ... in order of first use).
class RequestToken {
 public:
  RequestToken() = default;
  explicit RequestToken(const std::string& str);
  // Throws std::logic_error when the id was never registered.
  std::string getDebugString() const;
  uint32_t getId() const { return token_; }

  friend bool operator==(RequestToken a, RequestToken b) { return a.token_ == b.token_; }
  friend bool operator!=(RequestToken a, RequestToken b) { return a.token_ != b.token_; }

 private:
  uint32_t token_ = 0;
};

// Base of values stored in a context. A snapshot holds one clear and one
// delete reference on each value it stores; onCleared() runs when no
// snapshot holds the value as live data, deletion when none can still be read.
class RequestData {
 public:
  virtual ~RequestData() = default;
  // Whether onContextSet/onContextUnset are wanted when the context switches.
  virtual bool wantsNotifications() { return false; }
  virtual void onContextSet() {}
  virtual void onContextUnset() {}
  // The last snapshot holding this value as live data let go of it.
  virtual void onCleared() {}

  static constexpr int kDeleteCount = 0x1;
  static constexpr int kClearCount = 0x1000;
  static constexpr int kCDCount = kClearCount + kDeleteCount;

 private:
  friend class RequestContext;
  void acquireRef() { refCount_.fetch_add(kCDCount, std::memory_order_relaxed); }
  void releaseRefClearOnly();
  void releaseRefDeleteOnly();
  void releaseRefClearDelete();
  void releaseRefClearDeleteSlow();

  std::atomic<int> refCount_{0};
};

class RequestContext;

struct ThreadRootId {
  intptr_t rootId;
  pthread_t thread;
  uint64_t osThreadId;
};

class RequestContext {
 public:
  struct Tag {};

  RequestContext();
  explicit RequestContext(intptr_t rootId);
  RequestContext(const RequestContext& ctx);
  RequestContext(const RequestContext& ctx, Tag);
  RequestContext(const RequestContext& ctx, intptr_t rootId, Tag);
  RequestContext& operator=(const RequestContext&) = delete;
  ~RequestContext();

  static std::shared_ptr<RequestContext> copyAsRoot(const RequestContext& ctx, intptr_t rootId);
  static std::shared_ptr<RequestContext> copyAsChild(const RequestContext& ctx);

  // The current context, or the process-wide default one (root id 0).
  static RequestContext* get();
  // The current context or null; never creates per-thread state.
  static RequestContext* try_get();

  // Stores data under the token; a second set of one token leaves it null
  // (and warns once per process).
  void setContextData(const RequestToken& token, std::unique_ptr<RequestData> data);
  void setContextData(const std::string& name, std::unique_ptr<RequestData> data) {
    setContextData(RequestToken(name), std::move(data));
  }
  // Stores the data only when the token is absent; reports whether it did.
  bool setContextDataIfAbsent(const RequestToken& token, std::unique_ptr<RequestData> data);
  bool setContextDataIfAbsent(const std::string& name, std::unique_ptr<RequestData> data) {
    return setContextDataIfAbsent(RequestToken(name), std::move(data));
  }
  // Replaces whatever the token held. With exclusiveAccess the caller
  // guarantees nobody else touches this context meanwhile.
  void overwriteContextData(const RequestToken& token, std::unique_ptr<RequestData> data,
                            bool exclusiveAccess = false);
  void overwriteContextData(const std::string& name, std::unique_ptr<RequestData> data) {
    overwriteContextData(RequestToken(name), std::move(data));
  }
  bool hasContextData(const RequestToken& token) const;
  bool hasContextData(const std::string& name) const { return hasContextData(RequestToken(name)); }
  RequestData* getContextData(const RequestToken& token);
  const RequestData* getContextData(const RequestToken& token) const;
  RequestData* getContextData(const std::string& name) { return getContextData(RequestToken(name)); }
  void clearContextData(const RequestToken& token);
  void clearContextData(const std::string& name) { clearContextData(RequestToken(name)); }

  void onSet();
  void onUnset();

  intptr_t getRootId() const { return rootId_; }

  // Makes ctx current (with notifications and watchers); returns the previous one.
  static std::shared_ptr<RequestContext> setContext(std::shared_ptr<RequestContext>&& ctx);
  static std::shared_ptr<RequestContext> setContext(const std::shared_ptr<RequestContext>& ctx) {
    auto copy = ctx;
    return setContext(std::move(copy));
  }
  // The current context pointer (empty when none); never creates state.
  static std::shared_ptr<RequestContext> saveContext();
  // Makes a shallow copy of the current context current, without notifications.
  static std::shared_ptr<RequestContext> setShallowCopyContext();

  using Watcher = void (*)(const std::shared_ptr<RequestContext>&, const std::shared_ptr<RequestContext>&);
  static void addSetContextWatcher(Watcher watcher);

  static std::vector<ThreadRootId> getRootIdsFromAllThreads();

  struct StaticContext {
    std::shared_ptr<RequestContext> requestContext;
    std::atomic<intptr_t> rootId{0};
    pthread_t thread{};
    uint64_t osThreadId = 0;
  };
  static StaticContext& getStaticContext();
  static StaticContext* tryGetStaticContext();

  // A snapshot of the data; replaced (copy on write) when a value leaves.
  struct Combined : hazptr_obj_base<Combined> {
    static constexpr size_t kInitialCapacity = 4;
    SingleWriterFixedHashMap<RequestToken, RequestData*> requestData_;
    SingleWriterFixedHashMap<RequestData*, bool> callbackData_;
    std::vector<std::pair<RequestToken, RequestData*>> cleared_;

    Combined() : requestData_(kInitialCapacity), callbackData_(kInitialCapacity) {}
    Combined(size_t rdCap, size_t cdCap, const Combined& o)
        : requestData_(rdCap, o.requestData_), callbackData_(cdCap, o.callbackData_) {}
    Combined(const Combined& o) : Combined(o.requestData_.capacity(), o.callbackData_.capacity(), o) {}
    ~Combined();
    void acquireDataRefs();
    void releaseDataRefs();
    bool needExpand() const { return requestData_.needsGrowth() || callbackData_.needsGrowth(); }
  };

  enum class DoSetBehaviour { Set, SetIfAbsent, Overwrite };

  class State {
   public:
    State();
    State(const State& o);
    ~State();
    bool doSetContextData(const RequestToken& token, std::unique_ptr<RequestData>& data, DoSetBehaviour behaviour,
                          bool exclusiveAccess);
    bool hasContextData(const RequestToken& token) const;
    RequestData* getContextData(const RequestToken& token);
    const RequestData* getContextData(const RequestToken& token) const;
    void onSet();
    void onUnset();
    void clearContextData(const RequestToken& token);

    Combined* combined() const { return combined_.load(std::memory_order_acquire); }
    hazptr_obj_cohort* cohort() { return &cohort_; }
    uint64_t writeStamp() const { return writeStamp_; }

   private:
    Combined* expand(Combined* c);
    void setCombined(Combined* c);
    void retire(Combined* c);

    hazptr_obj_cohort cohort_;
    std::atomic<Combined*> combined_{nullptr};
    uint64_t writeStamp_;
    mutable SharedMutex mutex_;  // writers exclusive, copies shared
    friend class RequestContext;
  };

 private:
  State state_;
  intptr_t rootId_;
};

// Signal-safe read of the thread's current context (no reference counting).
RequestContext* getCachedRequestContext();

// Restores the context that was current when it was made. Made with a
// context, it first makes that one current.
class RequestContextSaverScopeGuard {
 public:
  RequestContextSaverScopeGuard() : prev_(RequestContext::saveContext()) {}
  explicit RequestContextSaverScopeGuard(std::shared_ptr<RequestContext>&& ctx)
      : prev_(RequestContext::setContext(std::move(ctx))) {}
  explicit RequestContextSaverScopeGuard(const std::shared_ptr<RequestContext>& ctx)
      : prev_(RequestContext::setContext(ctx)) {}
  ~RequestContextSaverScopeGuard() { RequestContext::setContext(std::move(prev_)); }
  RequestContextSaverScopeGuard(const RequestContextSaverScopeGuard&) = delete;
  RequestContextSaverScopeGuard& operator=(const RequestContextSaverScopeGuard&) = delete;

 private:
  std::shared_ptr<RequestContext> prev_;
};

using RequestContextScopeGuard = RequestContextSaverScopeGuard;

} // namespace zelko

template <>
struct std::hash<zelko::RequestToken> {
  size_t operator()(const zelko::RequestToken& t) const noexcept { return t.getId(); }
};
