#include <zelko/io/async/AsyncTransport.h>

#include <sys/socket.h>

#include <zelko/io/IOBuf.h>

namespace zelko {

std::unique_ptr<IOBuf> AsyncReader::takePreReceivedData() {
  return nullptr;
}

const SocketAddress& AsyncSocketTransport::anyAddress() {
  // Never destroyed, so it stays usable while the process shuts down.
  static const SocketAddress* any = new SocketAddress("0.0.0.0", 0);
  return *any;
}

int AsyncSocketTransport::getNapiId() const {
  int id = -1;
  socklen_t len = sizeof(id);
  // Directly, not through the dispatcher: this is a query of our own.
  if (::getsockopt(getNetworkSocket().toFd(), SOL_SOCKET, SO_INCOMING_NAPI_ID, &id, &len) != 0 || id <= 0) {
    return -1;
  }
  return id;
}

} // namespace zelko
