#include <libraries/kelbo_analyzer/kelbo/analyzer/StaticString.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kelbo::analyzer {
namespace {

using StringSet = std::set<std::string, std::less<>>;

// Sets of threads that have ended wait here for the next thread. Sets are
// never freed, which is what keeps every handed-out view valid.
struct InternPool {
  std::mutex mutex;
  int setsCreated = 0;                          // guarded by mutex
  std::vector<std::unique_ptr<StringSet>> free; // guarded by mutex
};

InternPool& pool() {
  static InternPool* p = new InternPool();
  return *p;
}

class ThreadInterner {
 public:
  ~ThreadInterner() {
    if (set_ != nullptr) {
      InternPool& p = pool();
      std::lock_guard<std::mutex> lock(p.mutex);
      p.free.push_back(std::move(set_));
    }
  }

  StringSet& set() {
    if (set_ == nullptr) {
      InternPool& p = pool();
      {
        std::lock_guard<std::mutex> lock(p.mutex);
        if (!p.free.empty()) {
          set_ = std::move(p.free.back());
          p.free.pop_back();
        } else {
          ++p.setsCreated;
        }
      }
      if (set_ == nullptr) {
        set_ = std::make_unique<StringSet>();
      }
    }
    return *set_;
  }

 private:
  std::unique_ptr<StringSet> set_;
};

} // namespace

StaticString StaticString::makeStatic(std::string_view text) {
  thread_local ThreadInterner interner;
  StringSet& set = interner.set();
  auto it = set.find(text);
  if (it == set.end()) {
    it = set.emplace(text).first;
  }
  return StaticString(it->c_str(), it->size());
}

} // namespace kelbo::analyzer
