// The schema headers beside C libraries that define TRUE/FALSE as macros:
// this file includes D-Bus (and GLib when present) first, the other
// translation unit after the schema.
#include <dbus/dbus.h>
#ifdef PELMORA_TEST_WITH_GLIB
#include <glib.h>
#endif

#include <projects/pelmora/proto/Schema.h>

#include <gtest/gtest.h>

#include <string>

std::string serializeSyncConfigAfterSchema();

namespace {

TEST(MacroCoexistence, SchemaAfterDbusKeepsMacrosAndValues) {
  // The C libraries' macros are untouched after the schema was read.
  EXPECT_EQ(TRUE, 1);
  EXPECT_EQ(FALSE, 0);
  EXPECT_EQ(static_cast<int>(pelmora::proto::kOptionalBoolTrue), 1);
  EXPECT_EQ(static_cast<int>(pelmora::proto::kOptionalBoolFalse), 2);

  pelmora_proto::SubGhzConfig config;
  config.set_cross_device_camera_sync(pelmora::proto::kOptionalBoolFalse);
  EXPECT_EQ(config.SerializeAsString(), std::string("\x28\x02", 2));
}

TEST(MacroCoexistence, SchemaBeforeDbusBuildsTheSameBytes) {
  EXPECT_EQ(serializeSyncConfigAfterSchema(), std::string("\x28\x01", 2));
}

} // namespace
