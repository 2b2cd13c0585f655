// Generated-code parsing and serialization against the runtime's reflection
// path (DynamicMessage over a separate descriptor pool built from the same
// schema), on identical bytes. No other library does the generated code's
// job, so the reflection path is the baseline.
#include <projects/pelmora/proto/Envelope.h>
#include <projects/pelmora/proto/Schema.h>

#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

namespace gp = google::protobuf;

// A pool of its own, so that the dynamic factory cannot hand back the
// generated classes.
struct ReflectionBaseline {
  gp::DescriptorPool pool;
  gp::DynamicMessageFactory factory{&pool};
  ReflectionBaseline() {
    const gp::FileDescriptor* main = pelmora::proto::schemaFile();
    for (int i = 0; i < main->dependency_count(); ++i) {
      add(main->dependency(i));
    }
    add(main);
  }
  void add(const gp::FileDescriptor* file) {
    gp::FileDescriptorProto proto;
    file->CopyTo(&proto);
    pool.BuildFile(proto);
  }
  std::unique_ptr<gp::Message> make(const std::string& fullName) {
    const gp::Descriptor* d = pool.FindMessageTypeByName(fullName);
    return std::unique_ptr<gp::Message>(factory.GetPrototype(d)->New());
  }
};

ReflectionBaseline& baseline() {
  static ReflectionBaseline instance;
  return instance;
}

std::string typedBody() {
  pelmora_proto::StartSessionRequest start;
  start.set_source(pelmora_proto::SDK);
  auto* recording = start.mutable_recording();
  recording->set_profile_name("profile9");
  recording->set_recording_name("walk in the park");
  recording->mutable_metadata()->set_app_metadata("{\n      \"agent\": \"SDK\",\n      \"name\": \"walk\"\n    }");
  return start.SerializeAsString();
}

std::string envelopeBytes() {
  return pelmora::proto::serializeEnvelope(
      pelmora::proto::makeRequest(pelmora_proto::START_SESSION, 12345, typedBody()));
}

void BM_Ours_EnvelopeRoundTrip(benchmark::State& state) {
  const std::string body = typedBody();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    auto request = pelmora::proto::makeRequest(pelmora_proto::START_SESSION, counter++, body);
    std::string wire = pelmora::proto::serializeEnvelope(request);
    pelmora_proto::Request back;
    back.ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    benchmark::DoNotOptimize(back.seq());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(envelopeBytes().size()));
}
BENCHMARK(BM_Ours_EnvelopeRoundTrip)->Name("BM_Ours/EnvelopeRoundTrip/body:" + std::to_string(typedBody().size()));

void BM_Anchor_EnvelopeRoundTrip(benchmark::State& state) {
  const std::string body = typedBody();
  auto request = baseline().make("pelmora_proto.Request");
  const gp::Descriptor* d = request->GetDescriptor();
  const gp::Reflection* r = request->GetReflection();
  std::uint64_t counter = 0;
  for (auto _ : state) {
    request->Clear();
    r->SetUInt32(request.get(), d->FindFieldByNumber(1), 1);
    r->SetEnumValue(request.get(), d->FindFieldByNumber(2), pelmora_proto::START_SESSION);
    r->SetUInt32(request.get(), d->FindFieldByNumber(3), static_cast<std::uint32_t>(counter++));
    r->SetString(request.get(), d->FindFieldByNumber(4), body);
    std::string wire(request->ByteSizeLong(), '\0');
    request->SerializeToArray(wire.data(), static_cast<int>(wire.size()));
    auto back = baseline().make("pelmora_proto.Request");
    back->ParseFromArray(wire.data(), static_cast<int>(wire.size()));
    benchmark::DoNotOptimize(back->ByteSizeLong());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(envelopeBytes().size()));
}
BENCHMARK(BM_Anchor_EnvelopeRoundTrip)->Name("BM_Anchor/EnvelopeRoundTrip/body:" + std::to_string(typedBody().size()));

std::string recordingsList(int count) {
  pelmora_proto::ListRecordingsResponse list;
  for (int i = 0; i < count; ++i) {
    auto* r = list.add_recording();
    char name[40];
    std::snprintf(name, sizeof name, "6f1c2a9e-0b7d-4c1e-9a53-%012d", i);
    r->set_name(name);
    r->set_size(1'000'000'000ull + static_cast<unsigned>(i) * 4096u);
    r->set_metadata(R"({"recording":{"start_time":1700000000,"type":"prototype","profile_name":"profile9"},"client":{"name":"sdk"}})");
  }
  return list.SerializeAsString();
}

void BM_Ours_RecordingsListParse(benchmark::State& state) {
  const std::string bytes = recordingsList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    pelmora_proto::ListRecordingsResponse list;
    list.ParseFromString(bytes);
    benchmark::DoNotOptimize(list.recording_size());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Ours_RecordingsListParse)->Name("BM_Ours/RecordingsListParse")->Arg(1000);

void BM_Anchor_RecordingsListParse(benchmark::State& state) {
  const std::string bytes = recordingsList(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto list = baseline().make("pelmora_proto.ListRecordingsResponse");
    list->ParseFromString(bytes);
    benchmark::DoNotOptimize(list->ByteSizeLong());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_Anchor_RecordingsListParse)->Name("BM_Anchor/RecordingsListParse")->Arg(1000);

} // namespace
