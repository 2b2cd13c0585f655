#include <zelko/io/async/AsyncTransport.h>

#include <zelko/io/IOBuf.h>

namespace zelko {

std::unique_ptr<IOBuf> AsyncReader::takePreReceivedData() {
  return nullptr;
}

} // namespace zelko
