#include <zelko/io/async/IoUringBackend.h>

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

#include <event2/event.h>
#include <event2/event_struct.h>
#include <glog/logging.h>

#include <zelko/String.h>
#include <zelko/io/async/EventBase.h>
#include <zelko/io/async/detail/IoUringCompat.h>

namespace zelko {

namespace {

constexpr short kEvSignal = 0x08;
constexpr short kEvListInit = 0x80;
constexpr unsigned kEvListAll = 0xF09F;

short& listFlags(EventBaseEvent& ev) {
  return ev.getEvent()->ev_evcallback.evcb_flags;
}
void setRes(EventBaseEvent& ev, int res) {
  ev.getEvent()->ev_res = static_cast<short>(res);
}

void cpuPause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

std::string demangledTypeName(const std::type_info& ti) {
  int status = 0;
  char* name = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name) ? name : ti.name();
  std::free(name);
  return out;
}

// One log line per period across every back end of the process.
bool claimLogSlot(std::atomic<int64_t>& last, std::chrono::milliseconds period) {
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  int64_t prev = last.load(std::memory_order_relaxed);
  return now - prev >= period.count() && last.compare_exchange_strong(prev, now);
}
std::atomic<int64_t> lastEexistLog{0};
std::atomic<int64_t> lastOverflowLog{0};

// ---- process-wide signal registry ----------------------------------------
// The handler runs in signal context: it only tries the spin lock and writes
// one byte, so a signal that races a registry change is dropped.
struct SignalRegistry {
  struct Entry {
    struct sigaction saved {};
    uint64_t count{0};
  };
  std::atomic<bool> lock{false};
  std::map<int, Entry>* map{nullptr};
  std::atomic<int> notifyFd{-1};
};

SignalRegistry& signalRegistry() {
  static SignalRegistry* registry = new SignalRegistry();
  return *registry;
}

void registryLock(SignalRegistry& reg) {
  int spins = 0;
  while (reg.lock.exchange(true, std::memory_order_acquire)) {
    if (++spins < 4096) {
      cpuPause();
      continue;
    }
    timespec ts{0, 500 * 1000};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
  }
}

void registryUnlock(SignalRegistry& reg) {
  reg.lock.store(false, std::memory_order_release);
}

extern "C" void ioUringSignalHandler(int signum) {
  auto& reg = signalRegistry();
  if (reg.lock.exchange(true, std::memory_order_acquire)) {
    return;
  }
  int fd = reg.notifyFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    int savedErrno = errno;
    unsigned char byte = static_cast<unsigned char>(signum);
    ssize_t r = ::write(fd, &byte, 1);
    (void)r;
    errno = savedErrno;
  }
  registryUnlock(reg);
}

void registrySet(int signum, int fd) {
  auto& reg = signalRegistry();
  registryLock(reg);
  if (!reg.map) {
    reg.map = new std::map<int, SignalRegistry::Entry>();
  }
  auto it = reg.map->find(signum);
  if (fd < 0) {
    reg.notifyFd.store(-1);
    if (it != reg.map->end() && --it->second.count == 0) {
      ::sigaction(signum, &it->second.saved, nullptr);
      reg.map->erase(it);
    }
  } else {
    reg.notifyFd.store(fd);
    if (it != reg.map->end()) {
      ++it->second.count;
    } else {
      auto& entry = (*reg.map)[signum];
      entry.count = 1;
      struct sigaction sa {};
      sa.sa_handler = &ioUringSignalHandler;
      sa.sa_flags = SA_RESTART;
      sigfillset(&sa.sa_mask);
      if (::sigaction(signum, &sa, &entry.saved) != 0) {
        PLOG(ERROR) << "IoUringBackend: cannot install the handler of signal " << signum;
        reg.map->erase(signum);
      }
    }
  }
  registryUnlock(reg);
}

// Rings that share kernel submission-polling threads, by group name.
struct SqPollGroup {
  struct Slot {
    std::unordered_set<int> fds;
    size_t count{0};
  };
  std::unordered_map<int, size_t> fdSgMap;
  std::vector<Slot> slots;
  size_t total{0};
  std::vector<uint32_t> cpus;
  size_t nextCpu{0};
};
struct SqPollGroupRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, SqPollGroup> map;
};
SqPollGroupRegistry& sqPollGroups() {
  static auto* registry = new SqPollGroupRegistry();
  return *registry;
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) {
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  }
}

} // namespace

// ---- IoSqeBase and its list ------------------------------------------------

IoSqeBase::~IoSqeBase() {
  if (list_) {
    IoSqeList::unlink(*this);
  }
}

bool IoSqeBase::internalSubmit(io_uring_sqe* sqe) noexcept {
  if (inFlight_) {
    LOG(ERROR) << "cannot resubmit an IoSqe. type=" << demangledTypeName(typeid(*this));
    return false;
  }
  inFlight_ = true;
  processSubmit(sqe);
  io_uring_sqe_set_data(sqe, this);
  return true;
}

void IoSqeBase::internalCallback(const io_uring_cqe* cqe) noexcept {
  if (!(cqe->flags & IORING_CQE_F_MORE)) {
    inFlight_ = false;
  }
  if (evb_) {
    evb_->bumpHandlingTime();
  }
  if (cancelled_) {
    callbackCancelled(cqe);
  } else {
    callback(cqe);
  }
}

void IoSqeList::pushBack(IoSqeBase& e) {
  CHECK(!e.list_);
  e.list_ = this;
  e.prev_ = tail_;
  e.next_ = nullptr;
  if (tail_) {
    tail_->next_ = &e;
  } else {
    head_ = &e;
  }
  tail_ = &e;
  ++size_;
}

void IoSqeList::pushFront(IoSqeBase& e) {
  CHECK(!e.list_);
  e.list_ = this;
  e.next_ = head_;
  e.prev_ = nullptr;
  if (head_) {
    head_->prev_ = &e;
  } else {
    tail_ = &e;
  }
  head_ = &e;
  ++size_;
}

IoSqeBase* IoSqeList::popFront() {
  IoSqeBase* e = head_;
  if (e) {
    unlink(*e);
  }
  return e;
}

void IoSqeList::unlink(IoSqeBase& e) {
  IoSqeList* l = e.list_;
  if (!l) {
    return;
  }
  if (e.prev_) {
    e.prev_->next_ = e.next_;
  } else {
    l->head_ = e.next_;
  }
  if (e.next_) {
    e.next_->prev_ = e.prev_;
  } else {
    l->tail_ = e.prev_;
  }
  e.prev_ = e.next_ = nullptr;
  e.list_ = nullptr;
  --l->size_;
}

void IoSqeList::clear() {
  while (head_) {
    unlink(*head_);
  }
}

void IoSqeList::swap(IoSqeList& other) noexcept {
  std::swap(head_, other.head_);
  std::swap(tail_, other.tail_);
  std::swap(size_, other.size_);
  for (auto* e = head_; e; e = e->next_) {
    e->list_ = this;
  }
  for (auto* e = other.head_; e; e = e->next_) {
    e->list_ = &other;
  }
}

// ---- IoSqe -------------------------------------------------------------------

void IoUringBackend::IoSqe::processSubmit(io_uring_sqe* sqe) noexcept {
  CHECK(sqe);
  if (!event_) {
    io_uring_prep_nop(sqe);
    return;
  }
  short events = event_->eb_ev_events();
  unsigned mask = 0;
  if (events & EventBaseEvent::kWrite) {
    mask |= POLLOUT;
  }
  if (events & EventBaseEvent::kRead) {
    mask |= POLLIN;
  }
  io_uring_prep_poll_add(sqe, event_->eb_ev_fd(), mask);
}

void IoUringBackend::IoSqe::release() noexcept {
  backend_->releaseIoSqe(this);
}

void IoUringBackend::releaseIoSqe(IoSqe* entry) noexcept {
  if (entry->fdRecord_) {
    fdRegistry_.free(entry->fdRecord_);
    entry->fdRecord_ = nullptr;
  }
  IoSqeList::unlink(*entry);
  if (entry->fromPool_) {
    entry->event_ = nullptr;
    entry->cancelled_ = false;
    freeList_.pushFront(*entry);
  } else if (!entry->persistent_) {
    delete entry;
  }
}

// ---- FdRegistry and SocketPair ---------------------------------------------

IoUringBackend::FdRegistry::FdRegistry(io_uring& ring, unsigned int n)
    : ring_(ring), files_(n < (1u << 31) ? n : 0, -1), size_(n), records_(n < (1u << 31) ? n : 0) {
  if (n >= (1u << 31)) {
    throw std::runtime_error("too many registered files");
  }
}

int IoUringBackend::FdRegistry::init() {
  if (size_ == 0) {
    return 0;
  }
  int ret = io_uring_register_files(&ring_, files_.data(), size_);
  if (ret != 0) {
    LOG(ERROR) << "io_uring_register_files(" << size_ << ") " << "failed errno = " << -ret << ":\""
               << errnoStr(-ret) << "\" " << this;
    return ret;
  }
  for (uint32_t i = 0; i < size_; ++i) {
    records_[i].idx = i;
    records_[i].nextFree = free_;
    free_ = &records_[i];
    ++freeCount_;
  }
  return 0;
}

IoUringFdRegistrationRecord* IoUringBackend::FdRegistry::alloc(int fd) noexcept {
  if (err_ || !free_) {
    return nullptr;
  }
  auto* rec = free_;
  int ret = io_uring_register_files_update(&ring_, rec->idx, &fd, 1);
  if (ret != 1) {
    err_ = true;
    LOG(ERROR) << "io_uring_register_files(1) " << "failed errno = " << -ret << ":\"" << errnoStr(-ret) << "\" "
               << this;
    return nullptr;
  }
  free_ = rec->nextFree;
  rec->nextFree = nullptr;
  --freeCount_;
  rec->fd = fd;
  rec->count = 1;
  return rec;
}

bool IoUringBackend::FdRegistry::free(IoUringFdRegistrationRecord* record) {
  if (!record || record->count-- != 1) {
    return false;
  }
  record->fd = -1;
  int fd = -1;
  int ret = io_uring_register_files_update(&ring_, record->idx, &fd, 1);
  record->nextFree = free_;
  free_ = record;
  ++freeCount_;
  return ret == 1;
}

IoUringBackend::SocketPair::SocketPair() {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair error");
  }
  setNonBlocking(fds[0]);
  setNonBlocking(fds[1]);
}

IoUringBackend::SocketPair::~SocketPair() {
  for (int fd : fds) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

// ---- set-up and teardown ----------------------------------------------------

IoUringBackend::IoUringBackend(IoUringOptions options)
    : options_(std::move(options)), numEntries_(options_.capacity), fdRegistry_(ioRing_, options_.registeredFiles) {
  try {
    timerFd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timerFd_ < 0) {
      throw std::runtime_error("timerfd_create error");
    }
    if (options_.zeroCopyRx &&
        (options_.zeroCopyRxIfindex < 0 || options_.zeroCopyRxQueueId == 0xFFFFFFFFu ||
         options_.zeroCopyRxIfname.empty())) {
      throw std::runtime_error("invalid zero copy rx options");
    }
    params_.flags |= IORING_SETUP_CQSIZE;
    params_.cq_entries = options_.capacity;
    if (options_.coopTaskrun) {
      params_.flags |= IORING_SETUP_COOP_TASKRUN;
    }
    if (options_.deferTaskrun) {
      params_.flags |= IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_SUBMIT_ALL |
          IORING_SETUP_R_DISABLED;
      deferTaskrunMode_ = true;
    }
    if (options_.zeroCopyRx || options_.zeroCopyRxRingOnly) {
      params_.flags |= IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_CQE32 |
          IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SUBMIT_ALL | IORING_SETUP_R_DISABLED;
      deferTaskrunMode_ = true;
      if (options_.zeroCopyRx && options_.resolveNapiId) {
        napiId_ = options_.resolveNapiId(options_.zeroCopyRxIfindex, options_.zeroCopyRxQueueId);
      }
    }
    if (options_.flags & IoUringOptions::SQ_POLL) {
      params_.flags |= IORING_SETUP_SQPOLL;
      params_.sq_thread_idle = options_.sqPollIdle;
    }
    if (options_.sqPollGroup.empty()) {
      createRing();
    } else {
      size_t total = 0;
      {
        auto& reg = sqPollGroups();
        std::lock_guard<std::mutex> g(reg.mutex);
        auto [it, created] = reg.map.try_emplace(options_.sqPollGroup);
        auto& group = it->second;
        if (created) {
          group.slots.resize(std::max<uint32_t>(1, options_.sqPollGroupThreads));
          group.cpus.assign(options_.sqPollCpus.begin(), options_.sqPollCpus.end());
        }
        size_t chosen = 0;
        for (size_t i = 0; i < group.slots.size(); ++i) {
          if (group.slots[i].count == 0) {
            chosen = i;
            break;
          }
          if (group.slots[i].count < group.slots[chosen].count) {
            chosen = i;
          }
        }
        auto& slot = group.slots[chosen];
        if (slot.count > 0) {
          params_.wq_fd = static_cast<uint32_t>(*slot.fds.begin());
          params_.flags |= IORING_SETUP_ATTACH_WQ;
        } else if (!group.cpus.empty()) {
          params_.sq_thread_cpu = group.cpus[group.nextCpu];
          group.nextCpu = (group.nextCpu + 1) % group.cpus.size();
          params_.flags |= IORING_SETUP_SQ_AFF;
        }
        try {
          createRing();
        } catch (...) {
          if (created) {
            reg.map.erase(it);
          }
          throw;
        }
        int fd = ioRing_.ring_fd;
        CHECK(!group.fdSgMap.count(fd));
        CHECK(!slot.fds.count(fd));
        group.fdSgMap[fd] = chosen;
        slot.fds.insert(fd);
        ++slot.count;
        total = ++group.total;
      }
      LOG(INFO) << "Adding to SQ poll group \"" << options_.sqPollGroup << "\" ret = " << total
                << " fd = " << ioRing_.ring_fd;
    }
    numEntries_ *= 2;
    poolBudget_ = numEntries_;
    timerEntry_ = std::make_unique<IoSqe>(this, false, true);
    timerEntry_->backendCb_ = &IoUringBackend::processTimerIoSqe;
    signalReadEntry_ = std::make_unique<IoSqe>(this, false, true);
    signalReadEntry_->backendCb_ = &IoUringBackend::processSignalReadIoSqe;
    if (!deferTaskrunMode_) {
      initSubmissionLinked();
    }
  } catch (...) {
    bufferProviders_.clear();
    closeRing();
    if (timerFd_ >= 0) {
      ::close(timerFd_);
      timerFd_ = -1;
    }
    throw;
  }
}

void IoUringBackend::createRing() {
  unsigned entries = options_.sqEntries > 0 ? static_cast<unsigned>(options_.sqEntries) : 2 * options_.maxSubmit;
  while (true) {
    int ret = io_uring_queue_init_params(entries, &ioRing_, &params_);
    if (ret == 0) {
      ringCreated_ = true;
      return;
    }
    options_.capacity /= 2;
    if (options_.minCapacity == 0 || options_.minCapacity - 1 >= options_.capacity) {
      LOG(ERROR) << "io_uring_queue_init_params(" << entries << "," << params_.cq_entries << ") failed ret = " << ret
                 << ":\"" << errnoStr(-ret) << "\" " << this;
      if (ret == -ENOMEM) {
        throw std::runtime_error("io_uring_queue_init error out of memory");
      }
      throw NotAvailable("io_uring_queue_init error");
    }
    LOG(INFO) << "io_uring_queue_init_params(" << entries << "," << params_.cq_entries << ") failed errno = " << -ret
              << ":\"" << errnoStr(-ret) << "\" " << this << " retrying with capacity = " << options_.capacity;
    params_.cq_entries = options_.capacity;
    numEntries_ = options_.capacity;
  }
}

void IoUringBackend::initSubmissionLinked() {
  if (options_.registeredFiles > 0) {
    fdRegistry_.init();
  }
  if (options_.providedBufferCount == 0 || options_.providedBufferRings == 0) {
    return;
  }
  for (uint32_t i = 0; i < options_.providedBufferRings; ++i) {
    try {
      bufferProviders_.push_back(IoUringBufferProvider::create(
          &ioRing_, options_.providedBufferRingKind == IoUringOptions::ProvidedBufferRingKind::DYNAMIC,
          {static_cast<uint16_t>(i), options_.providedBufferCount, options_.providedBufferSize,
           options_.providedBufferIncremental}));
    } catch (const IoUringBufferProvider::LibUringCallError& e) {
      LOG(ERROR) << "failed to make provided buffer ring, buffer count: " << options_.providedBufferCount
                 << ", buffer size: " << options_.providedBufferSize;
      throw NotAvailable(e.what());
    }
  }
}

IoUringBufferProvider* IoUringBackend::bufferProvider() {
  size_t idx = nextProvider_++ & (bufferProviders_.size() - 1);
  return bufferProviders_[idx].get();
}

void IoUringBackend::delayedInit() {
  if (!needsDelayedInit_) {
    return;
  }
  needsDelayedInit_ = false;
  if (deferTaskrunMode_) {
    int r = detail::ioUringEnableRings(&ioRing_);
    if (r != 0) {
      LOG(ERROR) << "io_uring_enable_rings gave " << errnoStr(-r);
    }
    initSubmissionLinked();
  }
  if ((options_.waitTimeout > 0 && options_.waitBatch > 0) || options_.noIoWait) {
    int r = detail::ioUringSetIowait(&ioRing_, false);
    if (r == -EOPNOTSUPP) {
      VLOG(1) << "IoUringBackend: iowait accounting cannot be switched off here";
    } else if (r != 0) {
      LOG(ERROR) << "io_uring_set_iowait gave " << errnoStr(-r);
    }
  }
  if (options_.registerRingFd && io_uring_register_ring_fd(&ioRing_) < 0) {
    LOG(ERROR) << "unable to register io_uring ring fd";
  }
  if (options_.registerFixedBufferArena) {
    const auto& arena = options_.fixedBufferArena;
    rlimit lim{};
    if (::getrlimit(RLIMIT_MEMLOCK, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && arena.iov_len > lim.rlim_cur) {
      LOG(WARNING) << "io_uring fixed-buffer arena of " << (arena.iov_len >> 20) << " MiB exceeds RLIMIT_MEMLOCK of "
                   << (lim.rlim_cur >> 20) << " MiB; io_uring_register_buffers will likely fail with ENOMEM. "
                   << "Raise RLIMIT_MEMLOCK or reduce the arena size.";
    }
    int r = io_uring_register_buffers(&ioRing_, &arena, 1);
    if (r < 0) {
      throw NotAvailable(std::string("io_uring_register_buffers failed for a ") + std::to_string(arena.iov_len >> 20) +
                         " MiB fixed-buffer arena: " + errnoStr(-r) +
                         (r == -ENOMEM ? " (RLIMIT_MEMLOCK too low for the arena; raise it or reduce arena size)" : ""));
    }
  }
  if (!addTimerFd() || !addSignalFds()) {
    cleanup();
    throw NotAvailable("io_uring_submit error");
  }
}

IoUringBackend::~IoUringBackend() {
  shuttingDown_ = true;
  cleanup();
  CHECK(!timerEntry_);
  CHECK(!signalReadEntry_);
  CHECK(freeList_.empty());
  if (timerFd_ >= 0) {
    ::close(timerFd_);
  }
}

void IoUringBackend::cleanup() {
  if (!ringCreated_) {
    return;
  }
  // Our own poll entries never need to reach the kernel now; anything else a
  // caller queued still goes out so that it completes (cancelled) in order.
  auto drainSubmitList = [this] {
    IoSqeList local;
    while (auto* e = submitList_.popFront()) {
      if (auto* own = dynamic_cast<IoSqe*>(e)) {
        releaseIoSqe(own);
      } else {
        local.pushBack(*e);
      }
    }
    prepList(local);
  };
  drainSubmitList();
  // Without a kernel cancel a poll that never fires would hold teardown
  // forever; the wait below is bounded as a last resort all the same.
  auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
  bool cancelSent = false;
  // Every operation is waited for, our own polls included: an entry the
  // kernel still holds at ring exit would never be freed.
  while (waitingToSubmit_ > 0 || !submitList_.empty() || numInFlight_ > 0) {
    drainSubmitList();
    if (!cancelSent && numInFlight_ > 0) {
      if (auto* sqe = io_uring_get_sqe(&ioRing_)) {
        ++waitingToSubmit_;
        io_uring_prep_cancel64(sqe, 0, IORING_ASYNC_CANCEL_ANY);
        io_uring_sqe_set_data64(sqe, 0);
        cancelSent = true;
      }
    }
    int ret = submitEager();
    if (ret == -EBADR) {
      internalProcessCqe(numEntries_, InternalProcessCqeMode::CANCEL_ALL);
      LOG(ERROR) << "Submit resulted in : " << errnoStr(EBADR) << " not cleanly shutting down IoUringBackend";
      break;
    }
    if (ret == -EEXIST) {
      LOG(ERROR) << "using DeferTaskrun, but submitting from the wrong thread";
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      LOG(ERROR) << "IoUringBackend " << this << ": teardown gave up on " << numInFlight_
                 << " operations still in flight";
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now);
    __kernel_timespec ts{};
    ts.tv_sec = left.count() / 1000000000;
    ts.tv_nsec = left.count() % 1000000000;
    io_uring_cqe* cqe = nullptr;
    io_uring_wait_cqe_timeout(&ioRing_, &cqe, &ts);
    internalProcessCqe(numEntries_, InternalProcessCqeMode::CANCEL_ALL);
    if (numInFlight_ > 0) {
      // Operations submitted by callbacks during the drain need their own cancel.
      cancelSent = false;
    }
  }
  while (auto* e = activeEvents_.popFront()) {
    if (auto* own = dynamic_cast<IoSqe*>(e)) {
      releaseIoSqe(own);
    }
  }
  timerEntry_.reset();
  signalReadEntry_.reset();
  while (auto* e = freeList_.popFront()) {
    delete e;
  }
  closeRing();
}

void IoUringBackend::closeRing() {
  if (!ringCreated_) {
    return;
  }
  int fd = ioRing_.ring_fd;
  if (options_.sqPollGroup.empty()) {
    io_uring_queue_exit(&ioRing_);
    ioRing_.ring_fd = -1;
    ringCreated_ = false;
    return;
  }
  size_t total = 0;
  {
    auto& reg = sqPollGroups();
    std::lock_guard<std::mutex> g(reg.mutex);
    io_uring_queue_exit(&ioRing_);
    ioRing_.ring_fd = -1;
    ringCreated_ = false;
    auto iter = reg.map.find(options_.sqPollGroup);
    CHECK(iter != reg.map.end());
    auto& group = iter->second;
    auto fdIter = group.fdSgMap.find(fd);
    CHECK(fdIter != group.fdSgMap.end());
    auto& slot = group.slots[fdIter->second];
    auto slotIter = slot.fds.find(fd);
    CHECK(slotIter != slot.fds.end());
    slot.fds.erase(slotIter);
    group.fdSgMap.erase(fdIter);
    --slot.count;
    total = --group.total;
    if (total == 0) {
      reg.map.erase(iter);
    }
  }
  LOG(INFO) << "Removing from SQ poll group \"" << options_.sqPollGroup << "\" ret = " << total << " fd = " << fd;
}

bool IoUringBackend::isAvailable() {
  static std::mutex mutex;
  static std::atomic<bool> done{false};
  static bool answer = false;
  if (done.load(std::memory_order_acquire)) {
    return answer;
  }
  std::lock_guard<std::mutex> g(mutex);
  if (!done.load(std::memory_order_relaxed)) {
    try {
      IoUringBackend probe{IoUringOptions{}};
      answer = true;
    } catch (const NotAvailable&) {
      answer = false;
    }
    done.store(true, std::memory_order_release);
  }
  return answer;
}

// ---- submission ---------------------------------------------------------------

io_uring_sqe* IoUringBackend::getSqe() {
  io_uring_sqe* sqe = io_uring_get_sqe(&ioRing_);
  if (!sqe) {
    if (options_.flags & IoUringOptions::SQ_POLL) {
      while (!(sqe = io_uring_get_sqe(&ioRing_))) {
        cpuPause();
      }
    } else {
      submitEager();
      sqe = io_uring_get_sqe(&ioRing_);
      // The kernel may refuse new work for a while (its completion queue is
      // overflowing): give it time to catch up and push again.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      bool logged = false;
      while (!sqe) {
        if (!logged) {
          LOG(WARNING) << "IoUringBackend " << this << ": submission ring still full after a push; waiting";
          logged = true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          throw std::runtime_error("io_uring submission ring stays full");
        }
        __kernel_timespec ts{0, 1000000};
        io_uring_cqe* cqe = nullptr;
        io_uring_wait_cqe_timeout(&ioRing_, &cqe, &ts);
        submitEager();
        sqe = io_uring_get_sqe(&ioRing_);
      }
    }
  }
  ++waitingToSubmit_;
  return sqe;
}

void IoUringBackend::internalSubmit(IoSqeBase& entry) {
  ++numInFlight_;
  io_uring_sqe* sqe = getSqe();
  if (!entry.internalSubmit(sqe)) {
    // The claimed slot must not carry a stale operation.
    io_uring_prep_nop(sqe);
    io_uring_sqe_set_data64(sqe, 0);
    --numInFlight_;
    return;
  }
  if (entry.kind() == IoSqeBase::Kind::WRITE) {
    ++numWritesInFlight_;
  }
}

int IoUringBackend::prepList(IoSqeList& list) {
  int i = 0;
  while (auto* e = list.front()) {
    if (i == static_cast<int>(options_.maxSubmit)) {
      int num = submitBusyCheck(i, WaitForEventsMode::DONT_WAIT);
      CHECK(num == i);
      i = 0;
    }
    IoSqeList::unlink(*e);
    internalSubmit(*e);
    ++i;
  }
  return i;
}

int IoUringBackend::submitEager() {
  int res;
  do {
    res = io_uring_submit(&ioRing_);
  } while (res == -EINTR);
  VLOG(2) << "IoUringBackend::submitEager() " << waitingToSubmit_;
  if (res >= 0) {
    waitingToSubmit_ -= std::min<uint32_t>(waitingToSubmit_, static_cast<uint32_t>(res));
  }
  return res;
}

int IoUringBackend::submitBusyCheck(int num, WaitForEventsMode mode) {
  if (num == 0) {
    return 0;
  }
  int done = 0;
  while (done < num) {
    VLOG(2) << "IoUringBackend::submit() " << waitingToSubmit_;
    int res;
    if (mode == WaitForEventsMode::DONT_WAIT) {
      if (deferTaskrunMode_) {
        res = io_uring_submit_and_get_events(&ioRing_);
        if (res >= 0) {
          waitingToSubmit_ = 0;
          return num;
        }
      } else {
        res = io_uring_submit(&ioRing_);
      }
    } else if (options_.flags & IoUringOptions::CQ_POLL) {
      res = io_uring_submit(&ioRing_);
    } else if (options_.waitTimeout > 0 && options_.waitBatch > 0) {
      io_uring_cqe* cqe = nullptr;
      __kernel_timespec ts{0, options_.waitTimeout * 1000};
      res = io_uring_submit_and_wait_timeout(&ioRing_, &cqe, options_.waitBatch + numWritesInFlight_, &ts, nullptr);
      if (res >= 0) {
        mode = WaitForEventsMode::DONT_WAIT;
      }
    } else {
      res = io_uring_submit_and_wait(&ioRing_, 1);
      if (res >= 0) {
        mode = WaitForEventsMode::DONT_WAIT;
      }
    }
    if (res < 0) {
      if (res == -EINTR || errno == EINTR) {
        errno = 0;
        continue;
      }
      CHECK(res != -EBADR);
      if (res == -EEXIST) {
        if (claimLogSlot(lastEexistLog, std::chrono::milliseconds(1000))) {
          LOG(ERROR) << "Received -EEXIST, likely calling get_events/submit "
                     << " from the wrong thread with DeferTaskrun enabled";
        }
      }
      return res;
    }
    if (res == 0) {
      break;
    }
    done += res;
    if (mode == WaitForEventsMode::WAIT && done >= num) {
      io_uring_cqe* cqe = nullptr;
      while (io_uring_peek_cqe(&ioRing_, &cqe) != 0) {
        __io_uring_get_cqe(&ioRing_, &cqe, 0, 0, nullptr);
        if (cqe) {
          break;
        }
        cpuPause();
      }
    }
  }
  waitingToSubmit_ -= std::min<uint32_t>(waitingToSubmit_, static_cast<uint32_t>(done));
  return num;
}

void IoUringBackend::submitNextLoop(IoSqeBase& entry) noexcept {
  submitList_.pushBack(entry);
}

void IoUringBackend::submitImmediateIoSqe(IoSqeBase& entry) noexcept {
  if (options_.flags & (IoUringOptions::SQ_POLL | IoUringOptions::SUBMIT_IMMEDIATE)) {
    submitNow(entry);
  } else {
    submitNextLoop(entry);
  }
}

int IoUringBackend::submitNow(IoSqeBase& entry) {
  internalSubmit(entry);
  return submitBusyCheck(static_cast<int>(waitingToSubmit_), WaitForEventsMode::DONT_WAIT);
}

void IoUringBackend::submitSoon(IoSqeBase& entry) {
  internalSubmit(entry);
  if (waitingToSubmit_ >= options_.maxSubmit) {
    submitBusyCheck(static_cast<int>(waitingToSubmit_), WaitForEventsMode::DONT_WAIT);
  }
}

void IoUringBackend::cancel(IoSqeBase* entry) {
  entry->cancelled_ = true;
  io_uring_sqe* sqe = getSqe();
  io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(entry), 0);
  io_uring_sqe_set_data64(sqe, 0);
  bool skip = (params_.features & IORING_FEAT_CQE_SKIP) != 0;
  if (skip) {
    sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
  }
  VLOG(4) << "Cancel " << entry << " skip=" << (skip ? 1 : 0);
}

int IoUringBackend::submitOutstanding() {
  delayedInit();
  prepSubmitList();
  return submitEager();
}

int IoUringBackend::submitOne() {
  return submitBusyCheck(1, WaitForEventsMode::DONT_WAIT);
}

int IoUringBackend::processCompleted() {
  return internalProcessCqe(options_.maxGet, InternalProcessCqeMode::AVAILABLE);
}

int IoUringBackend::loopPoll() {
  delayedInit();
  prepSubmitList();
  int n = getActiveEvents(WaitForEventsMode::DONT_WAIT);
  processActiveEvents();
  return n;
}

bool IoUringBackend::useReceiveBundles() const {
  return options_.recvBundles && (params_.features & IORING_FEAT_RECVSEND_BUNDLE);
}

int IoUringBackend::computeSrcPortForQueueId(const IPAddress& destination, uint16_t port, uint16_t a, uint16_t b,
                                             uint16_t c) const {
  if (!options_.srcPortForQueueId || napiId_ < 0) {
    return -1;
  }
  return options_.srcPortForQueueId(destination, port, static_cast<int>(options_.zeroCopyRxQueueId),
                                    options_.zeroCopyRxIfname.c_str(), a, b, c);
}

// ---- reaping and waiting ------------------------------------------------------

void IoUringBackend::deliverCqe(const io_uring_cqe* cqe, InternalProcessCqeMode mode, unsigned& delivered,
                                unsigned& writesDone) {
  auto* entry = reinterpret_cast<IoSqeBase*>(static_cast<uintptr_t>(cqe->user_data));
  bool final = !(cqe->flags & IORING_CQE_F_MORE);
  if (mode == InternalProcessCqeMode::CANCEL_ALL) {
    entry->cancelled_ = true;
  }
  if (final) {
    --numInFlight_;
    // Each write is counted once, from submission to its final completion,
    // so the count cannot wrap.
    if (entry->kind() == IoSqeBase::Kind::WRITE && numWritesInFlight_ > 0) {
      ++writesDone;
    }
  }
  ++delivered;
  entry->internalCallback(cqe);
}

int IoUringBackend::internalProcessCqe(unsigned int max, InternalProcessCqeMode mode) noexcept {
  if (IO_URING_READ_ONCE(*ioRing_.sq.kflags) & IORING_SQ_CQ_OVERFLOW) {
    if (claimLogSlot(lastOverflowLog, std::chrono::milliseconds(10000))) {
      LOG(ERROR) << "IoUringBackend " << &ioRing_ << " cq overflow";
    }
  }
  unsigned delivered = 0;
  unsigned writesDone = 0;
  while (true) {
    unsigned head;
    io_uring_cqe* cqe;
    unsigned seen = 0;
    io_uring_for_each_cqe(&ioRing_, head, cqe) {
      ++seen;
      if (cqe->user_data != 0) {
        deliverCqe(cqe, mode, delivered, writesDone);
      }
      if (delivered >= options_.maxGet) {
        break;
      }
    }
    io_uring_cq_advance(&ioRing_, seen);
    if (delivered >= max) {
      break;
    }
    if (seen == 0) {
      if (mode == InternalProcessCqeMode::AVAILABLE) {
        break;
      }
      io_uring_cqe* next = nullptr;
      int r = __io_uring_get_cqe(&ioRing_, &next, 0, 0, nullptr);
      if (r == -EBADR) {
        LOG(FATAL) << "BADR";
      }
      if (r != 0 || !next) {
        break;
      }
    }
  }
  numWritesInFlight_ -= std::min(numWritesInFlight_, writesDone);
  return static_cast<int>(delivered);
}

int IoUringBackend::doPeek(io_uring_cqe** cqe) {
  if (deferTaskrunMode_) {
    return io_uring_get_events(&ioRing_);
  }
  if (io_uring_peek_cqe(&ioRing_, cqe) == 0) {
    return 0;
  }
  return __io_uring_get_cqe(&ioRing_, cqe, 0, 0, nullptr);
}

int IoUringBackend::doWait(io_uring_cqe** cqe) {
  if (waitingToSubmit_ > 0) {
    int r = submitBusyCheck(static_cast<int>(waitingToSubmit_), WaitForEventsMode::WAIT);
    if (r < 0) {
      return r;
    }
    if (io_uring_peek_cqe(&ioRing_, cqe) == 0) {
      return 0;
    }
    return __io_uring_get_cqe(&ioRing_, cqe, 0, 0, nullptr);
  }
  if (options_.waitTimeout > 0 && options_.waitBatch > 0) {
    __kernel_timespec ts{0, options_.waitTimeout * 1000};
    return io_uring_wait_cqes(&ioRing_, cqe, static_cast<unsigned>(options_.waitBatch), &ts, nullptr);
  }
  if (io_uring_peek_cqe(&ioRing_, cqe) == 0) {
    return 0;
  }
  return io_uring_wait_cqe(&ioRing_, cqe);
}

int IoUringBackend::getActiveEvents(WaitForEventsMode mode) {
  gettingEvents_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{gettingEvents_};
  io_uring_cqe* cqe = nullptr;
  int ret;
  if (mode == WaitForEventsMode::DONT_WAIT) {
    do {
      ret = waitingToSubmit_ ? submitBusyCheck(static_cast<int>(waitingToSubmit_), WaitForEventsMode::DONT_WAIT)
                             : doPeek(&cqe);
    } while (ret == -EINTR);
  } else if (options_.flags & IoUringOptions::CQ_POLL) {
    if (waitingToSubmit_) {
      submitBusyCheck(static_cast<int>(waitingToSubmit_), WaitForEventsMode::DONT_WAIT);
    }
    while (io_uring_peek_cqe(&ioRing_, &cqe) != 0) {
      __io_uring_get_cqe(&ioRing_, &cqe, 0, 0, nullptr);
      if (cqe) {
        break;
      }
      cpuPause();
    }
    return internalProcessCqe(options_.maxGet, InternalProcessCqeMode::NORMAL);
  } else {
    do {
      ret = doWait(&cqe);
    } while (ret == -EINTR);
  }
  if (ret == -ETIME) {
    return cqe ? internalProcessCqe(options_.maxGet, InternalProcessCqeMode::NORMAL) : 0;
  }
  if (ret == -EAGAIN) {
    return 0;
  }
  if (ret == -EBADR) {
    LOG(FATAL) << "BADR";
  }
  if (ret < 0) {
    LOG(ERROR) << "wait_cqe error: " << ret;
    return 0;
  }
  return internalProcessCqe(options_.maxGet, InternalProcessCqeMode::NORMAL);
}

// ---- the loop -------------------------------------------------------------------

int IoUringBackend::eb_event_base_loop(int flags) {
  delayedInit();
  const bool once = flags & kLoopOnce;
  const bool nonBlock = flags & kLoopNonBlock;
  while (true) {
    if (timerChanged_) {
      scheduleTimeout();
    }
    if (loopBreak_) {
      loopBreak_ = false;
      return 0;
    }
    prepSubmitList();
    // Entries left undispatched by a loop break are still work: they must
    // neither be reported as "nothing to do" nor wait behind a blocking call.
    bool leftOver = !activeEvents_.empty();
    if (!leftOver && numInternalEvents_ == numInFlight_ && !timerArmed_ && signalEvents_.empty()) {
      VLOG(2) << "IoUringBackend::eb_event_base_loop nothing to do";
      return 1;
    }
    int delivered =
        getActiveEvents(nonBlock || leftOver ? WaitForEventsMode::DONT_WAIT : WaitForEventsMode::WAIT);
    if (leftOver) {
      delivered += static_cast<int>(activeEvents_.size());
    }
    bool timerFired = false;
    size_t timersRun = 0;
    if (!loopBreak_) {
      if (timerPending_) {
        timerPending_ = false;
        timerFired = true;
        timersRun = processTimers();
      }
      if (signalPending_) {
        signalPending_ = false;
        processSignals();
      }
    }
    bool done;
    if (!activeEvents_.empty() && !loopBreak_) {
      processActiveEvents();
      done = once;
    } else {
      done = nonBlock && signalEvents_.empty();
    }
    if (once && (delivered > 0 || timersRun > 0)) {
      done = true;
    }
    VLOG(2) << "IoUringBackend::eb_event_base_loop processedEvents=" << delivered << " numProcessedSignals=" << 0
            << " numProcessedTimers=" << timersRun << " done=" << done;
    if (timerFired) {
      addTimerFd();
    }
    if (done) {
      return (delivered > 0 || timersRun > 0) ? 0 : 2;
    }
  }
}

bool IoUringBackend::eb_event_base_loopbreak() {
  loopBreak_ = true;
  return true;
}

// ---- descriptor events ----------------------------------------------------------

IoUringBackend::IoSqe* IoUringBackend::allocIoSqe() {
  IoSqe* entry;
  if (!freeList_.empty()) {
    entry = static_cast<IoSqe*>(freeList_.popFront());
  } else {
    bool fromPool = poolBudget_ > 0;
    if (fromPool) {
      --poolBudget_;
    }
    entry = new IoSqe(this, fromPool, false);
  }
  entry->backendCb_ = &IoUringBackend::processPollIoSqe;
  entry->useCount_ = 0;
  return entry;
}

int IoUringBackend::eb_event_add(Event& ev, const timeval* tv) {
  VLOG(4) << "Add event " << &ev;
  CHECK_EQ(static_cast<unsigned>(static_cast<uint16_t>(listFlags(ev))) & ~kEvListAll, 0u);
  if (tv) {
    listFlags(ev) |= EventBaseEvent::kListTimeout;
    addTimerEvent(ev, tv);
    return 0;
  }
  short events = ev.getEvent()->ev_events;
  if (events & kEvSignal) {
    listFlags(ev) |= EventBaseEvent::kListInserted;
    addSignalEvent(ev);
    return 0;
  }
  if (!(listFlags(ev) & (EventBaseEvent::kListInserted | EventBaseEvent::kListActive)) &&
      (events & (EventBaseEvent::kRead | EventBaseEvent::kWrite))) {
    IoSqe* entry = allocIoSqe();
    entry->event_ = &ev;
    entry->setEventBase(ev.eb_ev_loop());
    submitList_.pushBack(*entry);
    if (listFlags(ev) & EventBaseEvent::kListInternal) {
      ++numInternalEvents_;
    }
    listFlags(ev) |= EventBaseEvent::kListInserted;
    ev.setUserData(entry);
  }
  return 0;
}

void IoUringBackend::eb_event_modify_inserted(EventBaseEvent& ev, IoSqe* entry) {
  VLOG(4) << "Modify event " << &ev;
  IoSqeList::unlink(*entry);
  if (listFlags(ev) & EventBaseEvent::kListInternal) {
    ++numInternalEvents_;
  }
  submitList_.pushBack(*entry);
  ev.setUserData(entry);
}

int IoUringBackend::eb_event_del(Event& ev) {
  VLOG(4) << "Del event " << &ev;
  if (!ev.eb_ev_loop()) {
    return -1;
  }
  if (listFlags(ev) & EventBaseEvent::kListTimeout) {
    listFlags(ev) &= ~EventBaseEvent::kListTimeout;
    removeTimerEvent(ev);
    return 1;
  }
  if (!(listFlags(ev) & (EventBaseEvent::kListInserted | EventBaseEvent::kListActive))) {
    return -1;
  }
  if (ev.getEvent()->ev_events & kEvSignal) {
    listFlags(ev) &=
        ~(EventBaseEvent::kListTimeout | EventBaseEvent::kListInserted | EventBaseEvent::kListActive);
    removeSignalEvent(ev);
    return 0;
  }
  auto* entry = static_cast<IoSqe*>(ev.getUserData());
  bool wasLinked = entry->isLinked();
  IoSqeList::unlink(*entry);
  entry->setEventBase(nullptr);
  if (entry->event_) {
    ev.setUserData(nullptr);
    entry->event_ = nullptr;
  }
  listFlags(ev) &= ~EventBaseEvent::kListActive;
  if (listFlags(ev) & EventBaseEvent::kListInserted) {
    listFlags(ev) &= ~EventBaseEvent::kListInserted;
    if (wasLinked || entry->useCount_ > 0) {
      if (entry->useCount_ == 0) {
        releaseIoSqe(entry);
      }
    } else if (cancelOne(entry) < 0) {
      releaseIoSqe(entry);
    }
    if (listFlags(ev) & EventBaseEvent::kListInternal) {
      --numInternalEvents_;
    }
    return 0;
  }
  releaseIoSqe(entry);
  return -1;
}

int IoUringBackend::cancelOne(IoSqe* target) {
  IoSqe* carrier = allocIoSqe();
  ++numInFlight_;
  io_uring_sqe* sqe = getSqe();
  carrier->inFlight_ = true;
  io_uring_prep_cancel64(sqe, reinterpret_cast<uint64_t>(target), 0);
  io_uring_sqe_set_data(sqe, carrier);
  int r = submitBusyCheck(static_cast<int>(waitingToSubmit_), WaitForEventsMode::DONT_WAIT);
  if (r < 0) {
    // The slot stays claimed but empty of meaning: the carrier is gone, so its
    // completion must not find it.
    io_uring_sqe_set_data64(sqe, 0);
    --numInFlight_;
    carrier->inFlight_ = false;
    releaseIoSqe(carrier);
  }
  return r;
}

void IoUringBackend::processPollIoSqe(IoUringBackend* backend, IoSqe* entry, const io_uring_cqe* cqe) {
  backend->processPollIo(entry, cqe->res, cqe->flags);
}

void IoUringBackend::processPollIo(IoSqe* entry, int res, uint32_t flags) noexcept {
  if (EventBaseEvent* ev = entry->event_) {
    if (!(ev->getEvent()->ev_events & EventBaseEvent::kPersist)) {
      listFlags(*ev) &= ~EventBaseEvent::kListInserted;
    }
    if (listFlags(*ev) & EventBaseEvent::kListInternal) {
      --numInternalEvents_;
    }
    listFlags(*ev) |= EventBaseEvent::kListActive;
    setRes(*ev, static_cast<int16_t>(std::min(res, 0x7FFF)));
    entry->res_ = res;
    entry->cqeFlags_ = flags;
    activeEvents_.pushBack(*entry);
  } else {
    releaseIoSqe(entry);
  }
}

size_t IoUringBackend::processActiveEvents() {
  size_t count = 0;
  while (!activeEvents_.empty() && !loopBreak_) {
    auto* entry = static_cast<IoSqe*>(activeEvents_.popFront());
    ++count;
    if (EventBaseEvent* ev = entry->event_) {
      short old = listFlags(*ev);
      listFlags(*ev) &= ~EventBaseEvent::kListActive;
      ++entry->useCount_;
      short events;
      if (entry->res_ & (POLLERR | POLLHUP)) {
        events = EventBaseEvent::kRead | EventBaseEvent::kWrite;
      } else {
        events = 0;
        if (entry->res_ & POLLOUT) {
          events |= EventBaseEvent::kWrite;
        }
        if (entry->res_ & POLLIN) {
          events |= EventBaseEvent::kRead;
        }
      }
      events &= ev->getEvent()->ev_events;
      setRes(*ev, events);
      if (events) {
        ev->eb_ev_callback()(ev->eb_ev_fd(), events, ev->eb_ev_arg());
      }
      if (entry->event_ && (old & EventBaseEvent::kListInserted) &&
          (listFlags(*entry->event_) & EventBaseEvent::kListInserted) && !shuttingDown_) {
        eb_event_modify_inserted(*entry->event_, entry);
        --entry->useCount_;
        continue;
      }
      --entry->useCount_;
    } else {
      entry->processActive();
    }
    releaseIoSqe(entry);
  }
  return count;
}

// ---- timers -------------------------------------------------------------------

void IoUringBackend::timerUserDataFreeFunction(void* data) {
  delete static_cast<TimerUserData*>(data);
}

bool IoUringBackend::addInternalPoll(int fd, IoSqe* entry) {
  delayedInit();
  prepSubmitList();
  submitEager();
  ++numInFlight_;
  io_uring_sqe* sqe = getSqe();
  io_uring_prep_poll_add(sqe, fd, POLLIN);
  entry->inFlight_ = true;
  io_uring_sqe_set_data(sqe, entry);
  ++numInternalEvents_;
  return submitBusyCheck(1, WaitForEventsMode::DONT_WAIT) == 1;
}

bool IoUringBackend::addTimerFd() {
  return addInternalPoll(timerFd_, timerEntry_.get());
}

void IoUringBackend::processTimerIoSqe(IoUringBackend* backend, IoSqe* /* entry */, const io_uring_cqe* /* cqe */) {
  backend->timerPending_ = true;
  --backend->numInternalEvents_;
}

void IoUringBackend::scheduleTimeout() {
  if (!timerChanged_) {
    return;
  }
  timerChanged_ = false;
  if (!timers_.empty()) {
    auto delay =
        std::chrono::duration_cast<std::chrono::microseconds>(timers_.begin()->first - std::chrono::steady_clock::now());
    if (delay.count() <= 1000) {
      delay = std::chrono::microseconds(1000);
    }
    scheduleTimeout(delay);
  } else if (timerArmed_) {
    scheduleTimeout(std::chrono::microseconds(0));
  }
}

void IoUringBackend::scheduleTimeout(std::chrono::microseconds us) {
  timerArmed_ = us.count() != 0;
  itimerspec val{};
  val.it_value.tv_sec = us.count() / 1000000;
  val.it_value.tv_nsec = (us.count() * 1000) % 1000000000;
  CHECK(::timerfd_settime(timerFd_, 0, &val, nullptr) == 0);
}

void IoUringBackend::addTimerEvent(EventBaseEvent& ev, const timeval* tv) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(tv->tv_sec) +
      std::chrono::microseconds(tv->tv_usec);
  auto* td = static_cast<TimerUserData*>(ev.getUserData());
  VLOG(6) << "addTimerEvent this=" << this << " event=" << &ev << " td=" << td << " changed_=" << timerChanged_
          << " u=" << tv->tv_usec;
  if (td) {
    CHECK(ev.getFreeFunction() == &IoUringBackend::timerUserDataFreeFunction);
    if (td->iter != timers_.end()) {
      bool wasFirst = td->iter == timers_.begin();
      timers_.erase(td->iter);
      if (wasFirst) {
        timerChanged_ = true;
      }
    }
    td->iter = timers_.emplace(deadline, &ev);
  } else {
    td = new TimerUserData{timers_.emplace(deadline, &ev)};
    VLOG(6) << "addTimerEvent::alloc " << td << " event=" << &ev;
    ev.setUserData(td, &IoUringBackend::timerUserDataFreeFunction);
  }
  if (td->iter == timers_.begin()) {
    timerChanged_ = true;
  }
}

void IoUringBackend::removeTimerEvent(EventBaseEvent& ev) {
  auto* td = static_cast<TimerUserData*>(ev.getUserData());
  VLOG(6) << "removeTimerEvent this=" << this << " event=" << &ev << " td=" << td;
  CHECK(td && ev.getFreeFunction() == &IoUringBackend::timerUserDataFreeFunction);
  if (td->iter != timers_.end()) {
    if (td->iter == timers_.begin()) {
      timerChanged_ = true;
    }
    timers_.erase(td->iter);
  }
  ev.setUserData(nullptr, nullptr);
  delete td;
}

size_t IoUringBackend::processTimers() {
  VLOG(3) << "IoUringBackend::processTimers " << timers_.size();
  uint64_t expirations = 0;
  ssize_t r = ::read(timerFd_, &expirations, sizeof(expirations));
  (void)r;
  size_t count = 0;
  auto now = std::chrono::steady_clock::now();
  while (!timers_.empty() && timers_.begin()->first <= now) {
    timerChanged_ = true;
    EventBaseEvent* e = timers_.begin()->second;
    auto* td = static_cast<TimerUserData*>(e->getUserData());
    VLOG(5) << "processTimer " << e << " td=" << td;
    CHECK(td && e->getFreeFunction() == &IoUringBackend::timerUserDataFreeFunction);
    td->iter = timers_.end();
    timers_.erase(timers_.begin());
    setRes(*e, EventBaseEvent::kTimeout);
    listFlags(*e) = kEvListInit;
    e->eb_ev_callback()(e->eb_ev_fd(), EventBaseEvent::kTimeout, e->eb_ev_arg());
    ++count;
  }
  VLOG(3) << "IoUringBackend::processTimers done, changed= " << timerChanged_ << " count=" << count;
  return count;
}

// ---- signals ------------------------------------------------------------------

bool IoUringBackend::addSignalFds() {
  return addInternalPoll(signalPair_.fds[1], signalReadEntry_.get());
}

void IoUringBackend::processSignalReadIoSqe(IoUringBackend* backend, IoSqe* /* entry */,
                                            const io_uring_cqe* /* cqe */) {
  backend->signalPending_ = true;
  --backend->numInternalEvents_;
}

void IoUringBackend::addSignalEvent(EventBaseEvent& ev) {
  auto& set = signalEvents_[ev.eb_ev_fd()];
  bool first = set.empty();
  set.insert(&ev);
  // One registry reference per signal and back end, so that removing the last
  // event of a signal gives the previous handler back.
  if (first) {
    registrySet(ev.eb_ev_fd(), signalPair_.fds[0]);
  }
}

void IoUringBackend::removeSignalEvent(EventBaseEvent& ev) {
  auto it = signalEvents_.find(ev.eb_ev_fd());
  if (it == signalEvents_.end()) {
    return;
  }
  it->second.erase(&ev);
  if (it->second.empty()) {
    int signum = it->first;
    signalEvents_.erase(it);
    registrySet(signum, -1);
  }
}

void IoUringBackend::processSignals() {
  unsigned char buf[130];
  ssize_t n = ::read(signalPair_.fds[1], buf, sizeof(buf));
  bool seen[65] = {};
  for (ssize_t i = 0; i < n; ++i) {
    int signum = buf[i];
    if (signum > 64 || seen[signum]) {
      continue;
    }
    seen[signum] = true;
    auto it = signalEvents_.find(signum);
    if (it == signalEvents_.end()) {
      continue;
    }
    // A callback may remove events of this signal: walk a copy.
    std::vector<EventBaseEvent*> events(it->second.begin(), it->second.end());
    for (auto* ev : events) {
      auto cur = signalEvents_.find(signum);
      if (cur == signalEvents_.end() || !cur->second.count(ev)) {
        continue;
      }
      setRes(*ev, 0);
      listFlags(*ev) |= EventBaseEvent::kListActive;
      ev->eb_ev_callback()(ev->eb_ev_fd(), 0, ev->eb_ev_arg());
      listFlags(*ev) &= ~EventBaseEvent::kListActive;
    }
  }
  addSignalFds();
}

} // namespace zelko
