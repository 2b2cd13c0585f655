#include <zelko/io/async/TimeoutManager.h>

#include <cerrno>
#include <exception>
#include <typeinfo>

#include <boost/intrusive/list.hpp>
#include <glog/logging.h>

#include <zelko/Exception.h>
#include <zelko/io/async/AsyncTimeout.h>
#include <zelko/io/async/Request.h>

namespace zelko {

class TimeoutManager::CobTimeouts {
 public:
  // A self-deleting timeout that runs one delayed function.
  class CobTimeout : public AsyncTimeout {
   public:
    CobTimeout(TimeoutManager* manager, Function<void()> cob, InternalEnum internal)
        : AsyncTimeout(manager, internal), cob_(std::move(cob)) {}

    void timeoutExpired() noexcept override {
      try {
        cob_();
      } catch (const std::exception& ex) {
        const char* name = typeid(ex).name();
        if (*name == '*') {
          ++name;
        }
        LOG(ERROR) << "TimeoutManager::runAfterDelay() callback threw " << name << " exception: " << ex.what();
      } catch (...) {
        LOG(ERROR) << "TimeoutManager::runAfterDelay() callback threw non-exception type";
      }
      delete this;
    }

    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>> hook;

   private:
    Function<void()> cob_;
  };

  using List = boost::intrusive::list<
      CobTimeout,
      boost::intrusive::member_hook<CobTimeout, decltype(CobTimeout::hook), &CobTimeout::hook>,
      boost::intrusive::constant_time_size<false>>;
  List list;
};

TimeoutManager::TimeoutManager() : cobTimeouts_(std::make_unique<CobTimeouts>()) {}

TimeoutManager::~TimeoutManager() {
  clearCobTimeouts();
  cobTimeouts_.reset();
}

bool TimeoutManager::scheduleTimeoutHighRes(AsyncTimeout* obj, timeout_type_high_res timeout) {
  return scheduleTimeout(obj, std::chrono::ceil<timeout_type>(timeout));
}

void TimeoutManager::runAfterDelay(Function<void()> cob, uint32_t milliseconds, InternalEnum internal) {
  if (!tryRunAfterDelay(std::move(cob), milliseconds, internal)) {
    throwSystemError("error in TimeoutManager::runAfterDelay(), failed to schedule timeout");
  }
}

bool TimeoutManager::tryRunAfterDelay(Function<void()> cob, uint32_t milliseconds, InternalEnum internal) {
  if (!cobTimeouts_) {
    return false;
  }
  auto* timeout = new CobTimeouts::CobTimeout(this, std::move(cob), internal);
  if (!timeout->scheduleTimeout(milliseconds)) {
    delete timeout;
    return false;
  }
  cobTimeouts_->list.push_back(*timeout);
  return true;
}

size_t TimeoutManager::clearCobTimeouts() {
  if (!cobTimeouts_) {
    return 0;
  }
  size_t count = 0;
  while (cobTimeouts_ && !cobTimeouts_->list.empty()) {
    delete &cobTimeouts_->list.front();
    ++count;
  }
  return count;
}

} // namespace zelko
