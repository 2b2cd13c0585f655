// An object that says on standard error when it is made and when it goes,
// for tests of creation and destruction order (in child processes).
#pragma once

#include <cstdio>

namespace zelko::test {

template <int N>
struct Noisy {
  Noisy() { std::fprintf(stderr, "create %d\n", N); }
  ~Noisy() { std::fprintf(stderr, "destroy %d\n", N); }
  Noisy(Noisy const&) = delete;
  Noisy& operator=(Noisy const&) = delete;
};

} // namespace zelko::test
