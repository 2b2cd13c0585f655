// Compiled by a build test (see zelko/CMakeLists.txt), never linked: value
// and vector storage must refuse items whose move may throw at compile time;
// node storage, which never moves an item, takes them.
#include <zelko/container/F14Map.h>

struct MoveMayThrow {
  MoveMayThrow() = default;
  MoveMayThrow(MoveMayThrow&&) noexcept(false) {}
};

struct MoveUnderTest {
  MoveUnderTest() = default;
  MoveUnderTest(MoveUnderTest&&) noexcept(F14_ITEM_MOVE_NOEXCEPT) {}
};

int main() {
  zelko::F14ValueMap<int, MoveUnderTest> value;
  value[1];
  zelko::F14VectorMap<int, MoveUnderTest> vector;
  vector[1];
  zelko::F14NodeMap<int, MoveMayThrow> node;
  node[1];
  return 0;
}
