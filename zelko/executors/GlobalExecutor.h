// The process's shared executors, for components that need a pool but do
// not own one. The global CPU pool ("GlobalCPUThreadPool" threads) and IO pool
// ("GlobalIOThreadPool" threads) are made on first use and destroyed at
// process exit; the mutable slots answer with an executor a program set (held
// weakly) or, by default, with one that runs each task on the caller's thread
// (CPU) or with the global IO pool (IO).
//   zelko::getGlobalCPUExecutor()->add([] { work(); });
//   auto weak = zelko::getGlobalCPUExecutorWeakRef();  // drops work after exit
#pragma once

#include <cstddef>
#include <memory>

#include <zelko/Executor.h>

namespace zelko {

class EventBase;
class IOExecutor;

// A keep-alive on the global CPU pool, which it holds open. Throws
// std::runtime_error once the process has begun its shutdown.
ExecutorKeepAlive<Executor> getGlobalCPUExecutor();

// A weak reference to the global CPU pool: tasks given to it after the pool
// has shut down are dropped unrun. Throws like getGlobalCPUExecutor.
ExecutorKeepAlive<Executor> getGlobalCPUExecutorWeakRef();

struct GlobalCpuPoolCounters {
  size_t threadCount = 0;
  size_t activeThreadCount = 0;
  size_t pendingTaskCount = 0;
};
// Read one after another, not as one snapshot. Throws like getGlobalCPUExecutor.
GlobalCpuPoolCounters getGlobalCPUExecutorCounters();

namespace detail {
// The global CPU pool, or empty during shutdown; never throws for that.
std::shared_ptr<Executor> tryGetImmutableCPUPtr();
} // namespace detail

// The executor set with setUnsafeMutableGlobalCPUExecutor while it lives,
// else the slot's default (empty during shutdown).
std::shared_ptr<Executor> getUnsafeMutableGlobalCPUExecutor();
std::shared_ptr<Executor> getCPUExecutor();

void setUnsafeMutableGlobalCPUExecutor(std::weak_ptr<Executor> executor);
void setCPUExecutor(std::weak_ptr<Executor> executor);

// Makes the global CPU pool the slot's default and clears any override.
void setUnsafeMutableGlobalCPUExecutorToGlobalCPUExecutor();
void setCPUExecutorToGlobalCPUExecutor();

// A keep-alive on the global IO pool. Throws std::runtime_error once the
// process has begun its shutdown.
ExecutorKeepAlive<IOExecutor> getGlobalIOExecutor();

// The IO executor set with setUnsafeMutableGlobalIOExecutor while it lives,
// else the global IO pool (empty during shutdown).
std::shared_ptr<IOExecutor> getUnsafeMutableGlobalIOExecutor();
std::shared_ptr<IOExecutor> getIOExecutor();

void setUnsafeMutableGlobalIOExecutor(std::weak_ptr<IOExecutor> executor);
void setIOExecutor(std::weak_ptr<IOExecutor> executor);

// A loop of the mutable IO executor, or null when the slot yields nothing.
// Not owned by the caller; use it only on its own thread.
EventBase* getUnsafeMutableGlobalEventBase();
EventBase* getEventBase();

} // namespace zelko
