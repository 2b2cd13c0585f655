// The schema's types are registered before main, descriptors are built once on
// first use from any thread, and every type has a factory and New.
#include <projects/pelmora/proto/Schema.h>

#include <google/protobuf/arena.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using google::protobuf::Arena;
using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::MessageFactory;

// Looked up by an ordinary static initialiser, before main.
struct BeforeMain {
  std::vector<std::string> found;
  BeforeMain() {
    for (const char* name : {"pelmora_proto.RecordingProfile", "pelmora_proto.DataFlowProfileListResponse",
                             "pelmora_proto.ErrorDetails"}) {
      const auto* d = DescriptorPool::generated_pool()->FindMessageTypeByName(name);
      if (d != nullptr && MessageFactory::generated_factory()->GetPrototype(d) != nullptr) {
        found.push_back(name);
      }
    }
    if (DescriptorPool::generated_pool()->FindEnumTypeByName("pelmora_proto.error.ErrorCodeV2") != nullptr) {
      found.push_back("pelmora_proto.error.ErrorCodeV2");
    }
  }
};
const BeforeMain beforeMain;

TEST(Registration, TypesAreFoundBeforeMain) {
  EXPECT_EQ(beforeMain.found.size(), 4u);
}

TEST(Registration, DescriptorsAreBuiltOnceFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<const FileDescriptor*> seen[8] = {};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &seen] {
      seen[i] = i % 2 == 0 ? pelmora_proto::Method_descriptor()->file()
                           : pelmora_proto::StartSessionRequest::descriptor()->file();
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto& s : seen) {
    EXPECT_EQ(s.load(), pelmora::proto::schemaFile());
  }
  EXPECT_EQ(pelmora::proto::schemaFile()->name(), "vesk_pelmora.proto");
}

TEST(Registration, EveryTypeHasAFactoryAndNew) {
  int types = 0;
  Arena arena;
  for (const char* fileName : {"vesk_pelmora.proto", "vesk_pelmora_recording_profiles.proto"}) {
    const FileDescriptor* f = DescriptorPool::generated_pool()->FindFileByName(fileName);
    ASSERT_NE(f, nullptr);
    std::vector<const google::protobuf::Descriptor*> all;
    for (int i = 0; i < f->message_type_count(); ++i) {
      all.push_back(f->message_type(i));
      for (int j = 0; j < f->message_type(i)->nested_type_count(); ++j) {
        all.push_back(f->message_type(i)->nested_type(j));
      }
    }
    for (const auto* d : all) {
      const Message* prototype = MessageFactory::generated_factory()->GetPrototype(d);
      ASSERT_NE(prototype, nullptr) << d->full_name();
      std::unique_ptr<Message> heap(prototype->New());
      EXPECT_EQ(heap->GetDescriptor(), d);
      EXPECT_EQ(heap->GetArena(), nullptr);
      Message* onArena = prototype->New(&arena);
      EXPECT_EQ(onArena->GetDescriptor(), d);
      EXPECT_EQ(onArena->GetArena(), &arena);
      ++types;
    }
  }
  EXPECT_EQ(types, 219 + 57);
}

TEST(Registration, ZeroFieldMessagesKeepWhatTheyRead) {
  pelmora_proto::AiSessionConfig empty;
  const std::string bytes("\x08\x01\x12\x01x", 5);
  ASSERT_TRUE(empty.ParseFromString(bytes));
  EXPECT_TRUE(empty.IsInitialized());
  EXPECT_EQ(empty.SerializeAsString(), bytes);
}

} // namespace
