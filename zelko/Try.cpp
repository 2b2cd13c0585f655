#include <zelko/Try.h>

namespace zelko::detail {

void throwUsingUninitializedTry() { throw UsingUninitializedTry(); }

void throwTryDoesNotContainException() { throw TryException("Try does not contain an exception"); }

} // namespace zelko::detail
