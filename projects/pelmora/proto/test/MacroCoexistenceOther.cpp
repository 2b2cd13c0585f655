// Schema first, then the C libraries; the enumerators are used before the
// macros exist.
#include <projects/pelmora/proto/Schema.h>

#include <string>

namespace {
std::string serializeTrue() {
  pelmora_proto::SubGhzConfig config;
  config.set_cross_device_camera_sync(pelmora_proto::TRUE);
  return config.SerializeAsString();
}
} // namespace

#include <dbus/dbus.h>
#ifdef PELMORA_TEST_WITH_GLIB
#include <glib.h>
#endif

static_assert(TRUE == 1 && FALSE == 0, "the C libraries' macros stay defined");

std::string serializeSyncConfigAfterSchema() {
  return serializeTrue();
}
