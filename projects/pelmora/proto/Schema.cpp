#include <projects/pelmora/proto/Schema.h>

namespace pelmora::proto {

const google::protobuf::FileDescriptor* schemaFile() {
  return pelmora_proto::Request::descriptor()->file();
}

} // namespace pelmora::proto
