// An event-loop back end on one Linux io_uring instance. An EventBase built
// with it runs its descriptor handlers as one-shot poll submissions (re-armed
// for persistent handlers), its timers on one timer descriptor and its signals
// through a socket pair; other code submits its own operations (IoSqeBase).
//
//   EventBase::Options opts;
//   opts.setBackendFactory([] { return std::make_unique<IoUringBackend>(IoUringOptions{}); });
//   EventBase evb(std::move(opts));
//
// Everything but construction runs in the loop thread.
#pragma once

#include <liburing.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

struct open_how;
struct msghdr;
#include <zelko/Function.h>
#include <zelko/Range.h>
#include <zelko/io/async/EventBaseBackendBase.h>
#include <zelko/io/async/IoUringOptions.h>
#include <zelko/io/async/IoUringProvidedBufferRing.h>
#include <zelko/io/async/IoUringZeroCopyBufferPool.h>

namespace zelko {

class IoSqeList;

// One in-flight kernel operation: knows how to fill one submission entry and
// how to react to its completions.
class IoSqeBase {
 public:
  enum class Kind : int32_t { OTHER = 0, READ = 1, WRITE = 2, FAST_OPEN = 3, CLOSE = 4, CONNECT = 5, CANCEL = 6 };

  IoSqeBase() = default;
  explicit IoSqeBase(Kind kind) : kind_(kind) {}
  IoSqeBase(const IoSqeBase&) = delete;
  IoSqeBase& operator=(const IoSqeBase&) = delete;
  // Unlinks the entry from whatever list holds it.
  virtual ~IoSqeBase();

  virtual void processSubmit(io_uring_sqe* sqe) noexcept = 0;
  virtual void callback(const io_uring_cqe* cqe) noexcept = 0;
  // A completion after cancel(): teardown delivers every late completion here.
  virtual void callbackCancelled(const io_uring_cqe* cqe) noexcept = 0;

  bool inFlight() const { return inFlight_; }
  bool cancelled() const { return cancelled_; }
  Kind kind() const { return kind_; }
  void setEventBase(EventBase* evb) { evb_ = evb; }
  bool isLinked() const { return list_ != nullptr; }

  // Fills `sqe` unless the entry is still in flight (then logs and leaves the
  // slot to the caller).
  bool internalSubmit(io_uring_sqe* sqe) noexcept;
  // Delivers one completion the way the back end's reaping loop does.
  void internalCallback(const io_uring_cqe* cqe) noexcept;

 protected:
  // For entries that resubmit themselves from a completion that still
  // carried IORING_CQE_F_MORE, or that replay completions recorded elsewhere.
  void setInFlight(bool inFlight) { inFlight_ = inFlight; }
  // Routes later completions to callbackCancelled without asking the kernel.
  void setCancelled() { cancelled_ = true; }

 private:
  friend class IoSqeList;
  friend class IoUringBackend;

  IoSqeBase* prev_{nullptr};
  IoSqeBase* next_{nullptr};
  IoSqeList* list_{nullptr};
  bool inFlight_{false};
  bool cancelled_{false};
  EventBase* evb_{nullptr};
  Kind kind_{Kind::OTHER};
};

// Intrusive FIFO of entries; an entry sits in at most one list.
class IoSqeList {
 public:
  IoSqeList() = default;
  IoSqeList(const IoSqeList&) = delete;
  IoSqeList& operator=(const IoSqeList&) = delete;
  ~IoSqeList() { clear(); }

  bool empty() const { return head_ == nullptr; }
  size_t size() const { return size_; }
  IoSqeBase* front() const { return head_; }
  void pushBack(IoSqeBase& e);
  void pushFront(IoSqeBase& e);
  IoSqeBase* popFront();
  static void unlink(IoSqeBase& e);
  // Unlinks every entry without touching it otherwise.
  void clear();
  void swap(IoSqeList& other) noexcept;

 private:
  IoSqeBase* head_{nullptr};
  IoSqeBase* tail_{nullptr};
  size_t size_{0};
};

// One slot of the fixed-file table.
struct IoUringFdRegistrationRecord {
  IoUringFdRegistrationRecord* nextFree{nullptr};
  int32_t count{0};
  int32_t fd{-1};
  uint32_t idx{0};
};

class IoUringBackend : public EventBaseBackendBase {
 public:
  class NotAvailable : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
  };

  enum class WaitForEventsMode { WAIT = 0, DONT_WAIT = 1 };
  enum class InternalProcessCqeMode { NORMAL = 0, AVAILABLE = 1, CANCEL_ALL = 2 };

  // The back end's own entry type: poll entries of event records, the timer
  // and signal polls.
  class IoSqe : public IoSqeBase {
   public:
    using BackendCb = void (*)(IoUringBackend* backend, IoSqe* entry, const io_uring_cqe* cqe);
    IoSqe(IoUringBackend* backend, bool fromPool, bool persistent)
        : backend_(backend), fromPool_(fromPool), persistent_(persistent) {}

    void processSubmit(io_uring_sqe* sqe) noexcept override;
    void callback(const io_uring_cqe* cqe) noexcept override { backendCb_(backend_, this, cqe); }
    void callbackCancelled(const io_uring_cqe* /* cqe */) noexcept override { release(); }
    virtual void release() noexcept;
    virtual void processActive() {}

    IoUringBackend* backend_;
    BackendCb backendCb_{nullptr};
    bool fromPool_;
    bool persistent_;
    EventBaseEvent* event_{nullptr};
    IoUringFdRegistrationRecord* fdRecord_{nullptr};
    uint64_t useCount_{0};
    int32_t res_{0};
    uint32_t cqeFlags_{0};
  };

  // The fixed-file table registered with the ring.
  class FdRegistry {
   public:
    // Throws std::runtime_error "too many registered files" for n >= 2^31.
    FdRegistry(io_uring& ring, unsigned int n);
    // Registers the table; 0 on success or for an empty table.
    int init();
    // A slot holding `fd`, or null (none free, or the table broke earlier).
    IoUringFdRegistrationRecord* alloc(int fd) noexcept;
    // Drops one reference; true when the slot was emptied and the kernel agreed.
    bool free(IoUringFdRegistrationRecord* record);

   private:
    bool err_{false};
    io_uring& ring_;
    std::vector<int> files_;
    uint32_t size_;
    std::vector<IoUringFdRegistrationRecord> records_;
    IoUringFdRegistrationRecord* free_{nullptr};
    size_t freeCount_{0};
  };

  struct SocketPair {
    // Throws std::runtime_error "socketpair error".
    SocketPair();
    ~SocketPair();
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    int fds[2]{-1, -1};
  };

  // One-shot file and message operations. Each runs its callback once, in the
  // loop thread, with the kernel's result (a count, a descriptor, 0 or a
  // negative errno); a cancelled one never runs it. The caller keeps buffers,
  // iovec targets, the statx result, the msghdr and the paths of statx,
  // rename and unlink alive until then (openat and openat2 copy theirs).
  enum class FSyncFlags : uint32_t { ORDINARY = 0, DATASYNC = 1 };
  using FileOpCallback = Function<void(int)>;
  class FileOpIoSqe;
  class ReadWriteIoSqe;
  class RecvzcIoSqe;

  void queueRead(int fd, void* buf, size_t nbytes, off_t offset, FileOpCallback&& cb);
  void queueWrite(int fd, const void* buf, size_t nbytes, off_t offset, FileOpCallback&& cb);
  void queueReadv(int fd, Range<const iovec*> iovecs, off_t offset, FileOpCallback&& cb);
  void queueWritev(int fd, Range<const iovec*> iovecs, off_t offset, FileOpCallback&& cb);
  void queueFsync(int fd, FSyncFlags flags, FileOpCallback&& cb);
  void queueFsync(int fd, FileOpCallback&& cb) { queueFsync(fd, FSyncFlags::ORDINARY, std::move(cb)); }
  void queueFdatasync(int fd, FileOpCallback&& cb) { queueFsync(fd, FSyncFlags::DATASYNC, std::move(cb)); }
  // A null path throws std::logic_error before anything is queued.
  void queueOpenat(int dfd, const char* path, int flags, mode_t mode, FileOpCallback&& cb);
  void queueOpenat2(int dfd, const char* path, open_how* how, FileOpCallback&& cb);
  void queueClose(int fd, FileOpCallback&& cb);
  void queueStatx(int dfd, const char* path, int flags, unsigned int mask, struct statx* statxbuf,
                  FileOpCallback&& cb);
  void queueRename(const char* oldPath, const char* newPath, FileOpCallback&& cb);
  void queueUnlinkat(int dfd, const char* path, int flags, FileOpCallback&& cb);
  void queueUnlink(const char* path, FileOpCallback&& cb) { queueUnlinkat(AT_FDCWD, path, 0, std::move(cb)); }
  void queueFallocate(int fd, int mode, off_t offset, off_t len, FileOpCallback&& cb);
  void queueSendmsg(int fd, const msghdr* msg, unsigned int flags, FileOpCallback&& cb);
  void queueRecvmsg(int fd, msghdr* msg, unsigned int flags, FileOpCallback&& cb);
  // Multishot zero-copy receive of exactly `length` bytes into `buf`; the
  // callback gets the count received (short when the peer ended early) or a
  // negative errno. Needs a zero-copy receive pool, which this build's back
  // end never holds: the callback then gets -EOPNOTSUPP.
  void queueRecvZc(int fd, void* buf, size_t length, Function<void(long)>&& cb) override;
  // Stores `res` and queues the entry for dispatch, as its completion would.
  void processFileOp(IoSqe* entry, int res) noexcept;
  // The zero-copy receive completion routine; `copyFrom` holds `available`
  // received bytes of a data completion (null for the others).
  static void processRecvZc(RecvzcIoSqe* entry, const io_uring_cqe* cqe, const void* copyFrom,
                            size_t available) noexcept;

  // Throws NotAvailable when the kernel refuses io_uring, std::runtime_error
  // for other set-up failures; nothing built so far leaks.
  explicit IoUringBackend(IoUringOptions options);
  ~IoUringBackend() override;

  // Once per process: can a back end with default options be built here?
  static bool isAvailable();

  int getPollableFd() const override { return ioRing_.ring_fd; }
  int getNapiId() const override { return napiId_; }
  event_base* getEventBase() override { return nullptr; }
  int eb_event_base_loop(int flags) override;
  bool eb_event_base_loopbreak() override;
  int eb_event_add(Event& event, const timeval* timeout) override;
  int eb_event_del(Event& event) override;
  // Direct activation is not offered: false, so callers fall back.
  bool eb_event_active(Event& /* event */, int /* res */) override { return false; }

  // Submission interface (loop thread only).
  void submitNextLoop(IoSqeBase& entry) noexcept;
  void submitImmediateIoSqe(IoSqeBase& entry) noexcept;
  int submitNow(IoSqeBase& entry);
  void submitSoon(IoSqeBase& entry);
  // Asks the kernel to cancel `entry`; its final completion reaches
  // callbackCancelled.
  void cancel(IoSqeBase* entry);
  int submitOutstanding();
  int submitOne();
  int processCompleted();
  int loopPoll();

  // Provided-buffer rings in turn (index = counter AND (rings - 1)); check
  // hasBufferProvider() first.
  IoUringBufferProvider* bufferProvider();
  bool hasBufferProvider() const { return !bufferProviders_.empty(); }
  FdRegistry& fdRegistry() { return fdRegistry_; }
  // Signals completions through `fd` as well; 0 or a negative errno.
  int registerEventFd(int fd) { return io_uring_register_eventfd(&ioRing_, fd); }
  const IoUringOptions& options() const { return options_; }
  const io_uring_params& params() const { return params_; }
  bool useReceiveBundles() const;
  // The zero-copy receive pool, or null (none made or imported).
  IoUringZeroCopyBufferPool* zcBufferPool() const { return zcBufferPool_.get(); }
  // Makes the pool from the options; false (with a warning) when one exists
  // or the kernel or card refuses, in which case receives keep using
  // provided buffers.
  bool createZcBufferPool();
  bool importZcBufferPool(IoUringZeroCopyBufferPool::ExportHandle handle);
  // Fatal without a pool.
  IoUringZeroCopyBufferPool::ExportHandle exportZcBufferPool();
  int computeSrcPortForQueueId(const IPAddress& destination, uint16_t port, uint16_t a, uint16_t b,
                               uint16_t c) const;

  // Counters, read by tests and diagnostics.
  uint32_t numInFlight() const { return numInFlight_; }
  uint32_t numInternalEvents() const { return numInternalEvents_; }
  uint32_t numWritesInFlight() const { return numWritesInFlight_; }
  uint32_t waitingToSubmit() const { return waitingToSubmit_; }
  bool deferTaskrunMode() const { return deferTaskrunMode_; }
  // Longest time teardown waits for the kernel to finish cancelled work.
  static constexpr std::chrono::milliseconds kTeardownWait{2000};

 private:
  using TimerMap = std::multimap<std::chrono::steady_clock::time_point, EventBaseEvent*>;
  struct TimerUserData {
    TimerMap::iterator iter;
  };
  static void timerUserDataFreeFunction(void* data);

  void queueFileOp(IoSqe* entry);
  static void processFileOpCB(IoUringBackend* backend, IoSqe* entry, const io_uring_cqe* cqe);

  void createRing();
  // Closes the ring and takes it out of its polling group.
  void closeRing();
  void initSubmissionLinked();
  void delayedInit();
  void cleanup();

  io_uring_sqe* getSqe();
  void internalSubmit(IoSqeBase& entry);
  int prepList(IoSqeList& list);
  int prepSubmitList() { return prepList(submitList_); }
  int submitEager();
  int submitBusyCheck(int num, WaitForEventsMode mode);
  int internalProcessCqe(unsigned int max, InternalProcessCqeMode mode) noexcept;
  void deliverCqe(const io_uring_cqe* cqe, InternalProcessCqeMode mode, unsigned& delivered, unsigned& writesDone);
  int getActiveEvents(WaitForEventsMode mode);
  int doWait(io_uring_cqe** cqe);
  int doPeek(io_uring_cqe** cqe);

  IoSqe* allocIoSqe();
  void releaseIoSqe(IoSqe* entry) noexcept;
  int cancelOne(IoSqe* target);
  void eb_event_modify_inserted(EventBaseEvent& event, IoSqe* entry);
  void processPollIo(IoSqe* entry, int res, uint32_t flags) noexcept;
  static void processPollIoSqe(IoUringBackend* backend, IoSqe* entry, const io_uring_cqe* cqe);
  size_t processActiveEvents();

  bool addTimerFd();
  void scheduleTimeout();
  void scheduleTimeout(std::chrono::microseconds us);
  void addTimerEvent(EventBaseEvent& event, const timeval* tv);
  void removeTimerEvent(EventBaseEvent& event);
  size_t processTimers();
  static void processTimerIoSqe(IoUringBackend* backend, IoSqe* entry, const io_uring_cqe* cqe);

  bool addSignalFds();
  void addSignalEvent(EventBaseEvent& event);
  void removeSignalEvent(EventBaseEvent& event);
  void processSignals();
  static void processSignalReadIoSqe(IoUringBackend* backend, IoSqe* entry, const io_uring_cqe* cqe);
  bool addInternalPoll(int fd, IoSqe* entry);

  IoUringOptions options_;
  uint32_t numEntries_;
  std::unique_ptr<IoSqe> timerEntry_;
  std::unique_ptr<IoSqe> signalReadEntry_;
  IoSqeList freeList_;
  bool deferTaskrunMode_{false};
  int napiId_{-1};
  int timerFd_{-1};
  bool timerChanged_{false};
  bool timerArmed_{false};
  TimerMap timers_;
  SocketPair signalPair_;
  std::map<int, std::set<EventBaseEvent*>> signalEvents_;
  IoSqeList submitList_;
  uint16_t nextBufferGroupId_{0};
  std::vector<std::unique_ptr<IoUringBufferProvider>> bufferProviders_;
  uint64_t nextProvider_{0};
  bool loopBreak_{false};
  bool shuttingDown_{false};
  bool timerPending_{false};
  bool signalPending_{false};
  bool gettingEvents_{false};
  IoSqeList activeEvents_;
  uint32_t waitingToSubmit_{0};
  uint32_t numInFlight_{0};
  uint32_t numInternalEvents_{0};
  uint32_t numWritesInFlight_{0};
  io_uring_params params_{};
  io_uring ioRing_{};
  bool ringCreated_{false};
  FdRegistry fdRegistry_;
  uint32_t poolBudget_{0};
  std::unique_ptr<IoUringZeroCopyBufferPool> zcBufferPool_;
  bool needsDelayedInit_{true};
};

} // namespace zelko
