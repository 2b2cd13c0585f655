#include <zelko/synchronization/HazptrDomain.h>

#include <gflags/gflags.h>
#include <glog/logging.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <deque>

#include <zelko/ExceptionWrapper.h>
#include <zelko/container/F14Set.h>
#include <zelko/synchronization/AsymmetricThreadFence.h>

DEFINE_bool(zelko_hazptr_use_executor, true, "Use an executor for hazptr asynchronous reclamation");

namespace zelko {

bool hazptr_use_executor() { return FLAGS_zelko_hazptr_use_executor; }

hazptr_domain& default_hazptr_domain() {
  // Never destroyed: threads may still cache its records at exit.
  static hazptr_domain* d = new hazptr_domain(true);
  return *d;
}

hazptr_domain default_domain;

namespace {

uint64_t steadyNowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void sleepMicros(long us) {
  timespec ts{0, us * 1000};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

thread_local std::deque<Function<void()>>* tInlineQueue = nullptr;

void runInlineTask(Function<void()>& task) noexcept {
  try {
    task();
  } catch (...) {
    LOG(ERROR) << "HazptrDomain threw unhandled " << exceptionStr(exception_wrapper(std::current_exception()));
  }
}

std::atomic<uint64_t> gBacklogWarnings{0};
std::atomic<uint64_t> gListTooLargeWarnings{0};

} // namespace

namespace detail {

void hazptr_inline_executor_add(Function<void()> task) {
  if (tInlineQueue != nullptr) {
    tInlineQueue->push_back(std::move(task));
    return;
  }
  std::deque<Function<void()>> queue;
  tInlineQueue = &queue;
  runInlineTask(task);
  while (!queue.empty()) {
    auto next = std::move(queue.front());
    queue.pop_front();
    runInlineTask(next);
  }
  tInlineQueue = nullptr;
}

} // namespace detail

// ---- objects and cohorts -------------------------------------------------

void hazptr_obj::set_cohort_tag(hazptr_obj_cohort* cohort) noexcept {
  cohort_tag_ = reinterpret_cast<uintptr_t>(cohort) | 1;
}

void hazptr_obj::set_cohort_no_tag(hazptr_obj_cohort* cohort) noexcept {
  cohort_tag_ = reinterpret_cast<uintptr_t>(cohort);
}

void hazptr_obj::pre_retire_check_fail() noexcept {
  LOG(FATAL) << "Check failed: next_ == this (" << next_ << " vs. " << this << ")";
  __builtin_unreachable();
}

void hazptr_obj::push_obj(hazptr_domain& domain) {
  if (hazptr_obj_cohort* c = cohort()) {
    c->push_obj(this);
    return;
  }
  next_ = nullptr;
  hazptr_obj_list l(this);
  domain.push_list(l);
}

void hazptr_reclaim_chain(hazptr_obj* head, hazptr_obj_cohort* cohort) {
  while (head != nullptr) {
    hazptr_obj_list children;
    for (hazptr_obj* obj = head; obj != nullptr;) {
      hazptr_obj* next = obj->next();
      (*obj->reclaim())(obj, children);
      obj = next;
    }
    if (children.empty()) {
      return;
    }
    if (cohort != nullptr && cohort->active()) {
      default_hazptr_domain().push_list(children);
      return;
    }
    head = children.head();
  }
}

hazptr_obj_cohort::~hazptr_obj_cohort() {
  if (active()) {
    shutdown_and_reclaim();
  }
}

void hazptr_obj_cohort::push_obj(hazptr_obj* obj) {
  if (!active()) {
    obj->set_next(nullptr);
    hazptr_reclaim_chain(obj, this);
    return;
  }
  while (true) {
    hazptr_obj* tail = l_tail_.load(std::memory_order_acquire);
    if (tail == nullptr) {
      obj->set_next(nullptr);
      if (l_tail_.compare_exchange_strong(tail, obj, std::memory_order_acq_rel)) {
        l_head_.store(obj, std::memory_order_release);
        break;
      }
      continue;
    }
    hazptr_obj* head = l_head_.load(std::memory_order_acquire);
    if (head == nullptr) {
      continue;  // the first push is still publishing its head
    }
    obj->set_next(head);
    if (l_head_.compare_exchange_strong(head, obj, std::memory_order_acq_rel)) {
      break;
    }
  }
  int c = count_.fetch_add(1, std::memory_order_acq_rel) + 1;
  while (c >= kThreshold) {
    if (count_.compare_exchange_weak(c, 0, std::memory_order_acq_rel)) {
      hazptr_obj* head = l_head_.exchange(nullptr, std::memory_order_acq_rel);
      hazptr_obj* tail = l_tail_.exchange(nullptr, std::memory_order_acq_rel);
      if (head != nullptr) {
        if (head->tagged()) {
          pushed_to_domain_tagged_.store(true, std::memory_order_release);
        }
        hazptr_obj_list l(head, tail, c);
        default_hazptr_domain().push_list(l);
      }
      break;
    }
  }
  if (safe_list_top_.load(std::memory_order_acquire) != nullptr) {
    reclaim_safe_list();
  }
}

void hazptr_obj_cohort::push_safe_obj(hazptr_obj* obj) noexcept {
  hazptr_obj* top = safe_list_top_.load(std::memory_order_acquire);
  do {
    obj->set_next(top);
  } while (!safe_list_top_.compare_exchange_weak(top, obj, std::memory_order_acq_rel));
}

void hazptr_obj_cohort::reclaim_safe_list() {
  hazptr_obj* top = safe_list_top_.exchange(nullptr, std::memory_order_acq_rel);
  hazptr_reclaim_chain(top, this);
}

void hazptr_obj_cohort::shutdown_and_reclaim() {
  active_.store(false, std::memory_order_release);
  if (pushed_to_domain_tagged_.load(std::memory_order_acquire)) {
    default_hazptr_domain().cleanup_cohort_tag(this);
  }
  reclaim_safe_list();
  if (l_head_.load(std::memory_order_acquire) != nullptr) {
    hazptr_obj* head = l_head_.exchange(nullptr, std::memory_order_acq_rel);
    if (head == nullptr) {
      count_.store(0, std::memory_order_release);
      return;
    }
    l_tail_.exchange(nullptr, std::memory_order_acq_rel);
    count_.store(0, std::memory_order_release);
    hazptr_reclaim_chain(head, this);
  }
}

// ---- domain: records -----------------------------------------------------

hazptr_domain::~hazptr_domain() {
  tearingDown_ = true;
  reclaim_all_objects();
  free_hazptr_recs();
}

void hazptr_domain::reclaim_all_objects() {
  for (int s = 0; s < kNumShards; ++s) {
    hazptr_reclaim_chain(untagged_[s].exchange(nullptr, std::memory_order_acq_rel), nullptr);
  }
}

void hazptr_domain::free_hazptr_recs() {
  if (isDefault_) {
    return;
  }
  delete hprecs_.exchange(nullptr, std::memory_order_acq_rel);
}

hazptr_domain::HazptrRecArray& hazptr_domain::get_or_create_hprecs_slow() {
  auto* fresh = new HazptrRecArray();
  HazptrRecArray* expected = nullptr;
  if (hprecs_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel, std::memory_order_acquire)) {
    return *fresh;
  }
  delete fresh;
  return *expected;
}

hazptr_rec* hazptr_domain::create_rec() {
  HazptrRecArray& recs = hprecs();
  // The index is this thread's alone, so nobody else touches the record
  // before it is handed out.
  auto index = static_cast<size_t>(hcount_.fetch_add(1, std::memory_order_acq_rel));
  hazptr_rec* rec = recs.at(index);
  rec->domain_ = this;
  return rec;
}

void hazptr_domain::lock_free_list_wait() const noexcept {
  int spins = 0;
  while (avail_.load(std::memory_order_acquire) & 1) {
    if (++spins < 4096) {
      __builtin_ia32_pause();
    } else {
      sleepMicros(500);
    }
  }
}

hazptr_rec* hazptr_domain::acquire_hprecs(size_t n) {
  hazptr_rec* taken = nullptr;
  size_t have = 0;
  while (n > 0 && (avail_.load(std::memory_order_acquire) & ~uintptr_t(1)) != 0) {
    uintptr_t head = avail_.load(std::memory_order_acquire);
    if (head & 1) {
      lock_free_list_wait();
      continue;
    }
    if (head == 0) {
      break;
    }
    if (!avail_.compare_exchange_weak(head, head | 1, std::memory_order_acq_rel)) {
      continue;
    }
    auto* first = reinterpret_cast<hazptr_rec*>(head);
    hazptr_rec* last = first;
    have = 1;
    while (have < n && last->nextAvail_ != nullptr) {
      last = last->nextAvail_;
      ++have;
    }
    hazptr_rec* rest = last->nextAvail_;
    last->nextAvail_ = nullptr;
    avail_.store(reinterpret_cast<uintptr_t>(rest), std::memory_order_release);
    taken = first;
    break;
  }
  for (; have < n; ++have) {
    hazptr_rec* rec = create_rec();
    rec->nextAvail_ = taken;
    taken = rec;
  }
  return taken;
}

void hazptr_domain::release_hprecs(hazptr_rec* head, hazptr_rec* tail) noexcept {
  while (true) {
    uintptr_t cur = avail_.load(std::memory_order_acquire);
    if (cur & 1) {
      lock_free_list_wait();
      continue;
    }
    tail->nextAvail_ = reinterpret_cast<hazptr_rec*>(cur);
    if (avail_.compare_exchange_weak(cur, reinterpret_cast<uintptr_t>(head), std::memory_order_acq_rel)) {
      return;
    }
  }
}

void hazptr_domain::release_hprec(hazptr_rec* rec) noexcept {
  rec->reset_hazptr();
  release_hprecs(rec, rec);
}

// ---- domain: retiring and reclaiming --------------------------------------

void hazptr_domain::push_untagged(hazptr_obj* head, hazptr_obj* tail) {
  int shard = static_cast<int>((reinterpret_cast<uintptr_t>(head) >> 8) & (kNumShards - 1));
  auto& list = untagged_[shard];
  hazptr_obj* cur = list.load(std::memory_order_acquire);
  do {
    tail->set_next(cur);
  } while (!list.compare_exchange_weak(cur, head, std::memory_order_acq_rel));
}

void hazptr_domain::push_tagged(int shard, hazptr_obj* head, hazptr_obj* tail) {
  auto& list = tagged_[shard].head;
  uintptr_t cur = list.load(std::memory_order_acquire);
  do {
    tail->set_next(reinterpret_cast<hazptr_obj*>(cur & ~uintptr_t(1)));
  } while (!list.compare_exchange_weak(cur, reinterpret_cast<uintptr_t>(head) | (cur & 1), std::memory_order_acq_rel));
}

void hazptr_domain::push_list(hazptr_obj_list& l) {
  if (l.empty()) {
    return;
  }
  hazptr_obj* head = l.head();
  if (head->tagged()) {
    int shard = static_cast<int>((head->cohort_tag() >> 8) & (kNumShards - 1));
    push_tagged(shard, head, l.tail());
  } else {
    push_untagged(head, l.tail());
  }
  int n = l.count();
  l.clear();
  int c = count_.fetch_add(n, std::memory_order_acq_rel) + n;
  while (c >= threshold()) {
    if (count_.compare_exchange_weak(c, 0, std::memory_order_acq_rel)) {
      due_time_.store(steadyNowNs() + kSyncTimePeriodNs, std::memory_order_release);
      schedule_reclamation(c);
      return;
    }
  }
  uint64_t now = steadyNowNs();
  uint64_t due = due_time_.load(std::memory_order_acquire);
  if (now < due) {
    return;
  }
  if (!due_time_.compare_exchange_strong(due, now + kSyncTimePeriodNs, std::memory_order_acq_rel)) {
    return;
  }
  int taken = count_.exchange(0, std::memory_order_acq_rel);
  if (taken < 0) {
    count_.fetch_add(taken, std::memory_order_acq_rel);
  } else if (taken > 0) {
    schedule_reclamation(taken);
  }
}

void hazptr_domain::schedule_reclamation(int count) {
  int backlog = exec_backlog_.fetch_add(1, std::memory_order_acq_rel);
  if (backlog >= 10 && gBacklogWarnings.fetch_add(1, std::memory_order_relaxed) % 10000 == 0) {
    LOG(WARNING) << backlog << " request backlog for hazptr asynchronous reclamation executor";
  }
  Function<void()> job = [this, count] {
    exec_backlog_.store(0, std::memory_order_release);
    do_reclamation(count);
  };
  if (isDefault_ && hazptr_use_executor()) {
    ExecFn fn = exec_.load(std::memory_order_acquire);
    if (fn(std::move(job))) {
      return;
    }
  }
  detail::hazptr_inline_executor_add(std::move(job));
}

void hazptr_domain::cleanup() {
  int c = count_.exchange(0, std::memory_order_acq_rel);
  do_reclamation(c);
}

struct hazptr_domain::HazptrSet {
  F14FastSet<const void*> set;
};

void hazptr_domain::load_hazptr_vals(HazptrSet& hs) const {
  HazptrRecArray* recs = hprecs_.load(std::memory_order_acquire);
  if (recs == nullptr) {
    return;
  }
  // A record whose index is counted but not yet in a block has not been
  // handed out, so it protects nothing.
  size_t n = std::min(static_cast<size_t>(std::max(0, hprec_count())), recs->size());
  constexpr size_t kBatch = 8;
  const void* vals[kBatch];
  for (size_t i = 0; i < n; i += kBatch) {
    size_t m = std::min(kBatch, n - i);
    for (size_t j = 0; j < m; ++j) {
      vals[j] = recs->at(i + j)->hazptr_.load(std::memory_order_acquire);
    }
    for (size_t j = 0; j < m; ++j) {
      if (vals[j] != nullptr) {
        hs.set.insert(vals[j]);
      }
    }
  }
}

bool hazptr_domain::extract_retired_objects(hazptr_obj* untagged[kNumShards], hazptr_obj* tagged[kNumShards]) {
  bool any = false;
  for (int s = 0; s < kNumShards; ++s) {
    untagged[s] = untagged_[s].exchange(nullptr, std::memory_order_acq_rel);
    any |= untagged[s] != nullptr;
  }
  for (int s = 0; s < kNumShards; ++s) {
    tagged[s] = nullptr;
    uintptr_t h = tagged_[s].head.load(std::memory_order_acquire);
    if (h & 1) {
      continue;  // locked by another thread: not waited for
    }
    if (h == 0) {
      continue;
    }
    if (tagged_[s].head.compare_exchange_strong(h, 1, std::memory_order_acq_rel)) {
      tagged_[s].owner.store(pthread_self(), std::memory_order_relaxed);
      tagged[s] = reinterpret_cast<hazptr_obj*>(h);
      any = true;
    }
  }
  return any;
}

namespace {
bool protectedBy(const F14FastSet<const void*>& hs, const void* p) { return hs.count(p) != 0; }

// Visits the objects of the shard chains round-robin, one object of each
// non-empty chain per round, so a pass works through every shard evenly
// instead of finishing one before starting the next. Each object's link is
// read before `visit` sees it.
template <int N, typename F>
void list_walk_sharded(hazptr_obj* const* chains, F&& visit) {
  hazptr_obj* at[N];
  for (int s = 0; s < N; ++s) {
    at[s] = chains[s];
  }
  for (bool any = true; any;) {
    any = false;
    for (int s = 0; s < N; ++s) {
      if (hazptr_obj* obj = at[s]) {
        at[s] = obj->next();
        visit(s, obj);
        any = true;
      }
    }
  }
}
} // namespace

int hazptr_domain::match_reclaim_untagged(hazptr_obj* untagged[kNumShards], HazptrSet& hs,
                                          bool& done) {
  done = true;
  int reclaimed = 0;
  hazptr_obj_list keptLists[kNumShards];
  list_walk_sharded<kNumShards>(untagged, [&](int s, hazptr_obj* obj) {
    if (protectedBy(hs.set, obj)) {
      keptLists[s].push(obj);
      return;
    }
    hazptr_obj_list children;
    (*obj->reclaim())(obj, children);
    ++reclaimed;
    if (!children.empty()) {
      done = false;
      keptLists[s].splice(children);
    }
  });
  // New retirements that arrived during the walk need another pass; the
  // protected objects about to go back do not.
  for (int s = 0; s < kNumShards; ++s) {
    if (untagged_[s].load(std::memory_order_acquire) != nullptr) {
      done = false;
    }
  }
  for (int s = 0; s < kNumShards; ++s) {
    if (!keptLists[s].empty()) {
      push_untagged(keptLists[s].head(), keptLists[s].tail());
    }
  }
  return reclaimed;
}

int hazptr_domain::match_tagged(hazptr_obj* tagged[kNumShards], HazptrSet& hs) {
  int handed = 0;
  for (int s = 0; s < kNumShards; ++s) {
    if (tagged[s] == nullptr) {
      continue;
    }
    hazptr_obj_list kept;
    for (hazptr_obj* obj = tagged[s]; obj != nullptr;) {
      hazptr_obj* next = obj->next();
      if (protectedBy(hs.set, obj)) {
        kept.push(obj);
      } else {
        obj->cohort()->push_safe_obj(obj);
        ++handed;
      }
      obj = next;
    }
    unlock_tagged(s, kept.head(), kept.tail());
  }
  return handed;
}

hazptr_obj* hazptr_domain::lock_tagged(int shard) {
  auto& tl = tagged_[shard];
  while (true) {
    uintptr_t h = tl.head.load(std::memory_order_acquire);
    if (!(h & 1)) {
      if (tl.head.compare_exchange_weak(h, 1, std::memory_order_acq_rel)) {
        tl.owner.store(pthread_self(), std::memory_order_relaxed);
        return reinterpret_cast<hazptr_obj*>(h);
      }
      continue;
    }
    if (pthread_equal(tl.owner.load(std::memory_order_relaxed), pthread_self())) {
      if (tl.head.compare_exchange_weak(h, 1, std::memory_order_acq_rel)) {
        ++tl.reentrance;
        return reinterpret_cast<hazptr_obj*>(h & ~uintptr_t(1));
      }
      continue;
    }
    sleepMicros(500);
  }
}

void hazptr_domain::unlock_tagged(int shard, hazptr_obj* head, hazptr_obj* tail) {
  auto& tl = tagged_[shard];
  uintptr_t keepBit = 0;
  if (tl.reentrance > 0) {
    --tl.reentrance;
    keepBit = 1;
  } else {
    tl.owner.store(pthread_t{}, std::memory_order_relaxed);
  }
  uintptr_t cur = tl.head.load(std::memory_order_acquire);
  while (true) {
    uintptr_t next;
    if (head != nullptr) {
      tail->set_next(reinterpret_cast<hazptr_obj*>(cur & ~uintptr_t(1)));
      next = reinterpret_cast<uintptr_t>(head) | keepBit;
    } else {
      next = (cur & ~uintptr_t(1)) | keepBit;
    }
    if (tl.head.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) {
      return;
    }
  }
}

void hazptr_domain::do_reclamation(int count) {
  while (true) {
    bool done = true;
    hazptr_obj* untagged[kNumShards];
    hazptr_obj* tagged[kNumShards];
    if (extract_retired_objects(untagged, tagged)) {
      // Pairs with the readers' light fence between publishing and re-reading.
      asymmetric_thread_fence_heavy(std::memory_order_seq_cst);
      HazptrSet hs;
      load_hazptr_vals(hs);
      count -= match_tagged(tagged, hs);
      count -= match_reclaim_untagged(untagged, hs, done);
    }
    if (count != 0) {
      count_.fetch_add(count, std::memory_order_acq_rel);
    }
    count = 0;
    int c = count_.load(std::memory_order_acquire);
    bool again = false;
    while (c >= threshold()) {
      if (count_.compare_exchange_weak(c, 0, std::memory_order_acq_rel)) {
        due_time_.store(steadyNowNs() + kSyncTimePeriodNs, std::memory_order_release);
        count = c;
        again = true;
        break;
      }
    }
    if (again) {
      continue;
    }
    if (!done) {
      continue;
    }
    return;
  }
}

void hazptr_domain::cleanup_cohort_tag(const hazptr_obj_cohort* cohort) noexcept {
  uintptr_t tag = reinterpret_cast<uintptr_t>(cohort) + 1;
  int shard = static_cast<int>((tag >> 8) & (kNumShards - 1));
  hazptr_obj* chain = lock_tagged(shard);
  hazptr_obj_list mine;
  hazptr_obj_list others;
  for (hazptr_obj* obj = chain; obj != nullptr;) {
    hazptr_obj* next = obj->next();
    if (obj->cohort_tag() == tag) {
      mine.push(obj);
    } else {
      others.push(obj);
    }
    obj = next;
  }
  int total = mine.count() + others.count();
  unlock_tagged(shard, others.head(), others.tail());
  count_.fetch_sub(mine.count(), std::memory_order_acq_rel);
  hazptr_reclaim_chain(mine.head(), nullptr);
  if (total > 100000 && gListTooLargeWarnings.fetch_add(1, std::memory_order_relaxed) % 10000 == 0) {
    LOG(WARNING) << "Hazptr retired list too large:"
                 << " ftag=" << tag << " shard=" << shard << " count=" << total;
  }
}

} // namespace zelko
