// Cost of one pipe exchange (connect, owner check, request, reply) by reply size, against the fake service.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "backend/backend_constants.h"
#include "backend/service_backend.h"
#include "platform/known_folders.h"
#include "tests/support/service/fake_service.h"

namespace {

// Sets the socket path in the environment before the backend is built, scripts a fake service
// there, and has SelectMode settle on it by a hello. Only GetStatus runs in the timed loop, so
// setup and teardown are not measured.
void BM_PipeExchange(benchmark::State& state) {
  std::string tmpl = (platform::TempDir() / "qm-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = tmpl + "/service.sock";
  setenv(backend::kServicePipePathVariable, path.c_str(), 1);
  qmtest::FakeService fake;
  std::string error;
  if (!fake.Start(path, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  const size_t pad = static_cast<size_t>(state.range(0));
  std::string status = R"({"ok":true,"status":")" + std::string(pad, 's') + "\"}";
  fake.Script("status", qmtest::ServiceAction::Reply(status));
  fake.Script("hello", qmtest::ServiceAction::Reply(R"({"address":"0a1b2c3d4e","ok":true})"));
  ServiceBackend b;
  if (!b.SelectMode()) {
    state.SkipWithError("hello failed");
    return;
  }
  for (auto _ : state) {
    QString s = b.GetStatus();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(status.size()));
  fake.Stop();
  std::filesystem::remove_all(tmpl);
}
// The largest pad is 4194240 bytes; the 23 bytes of JSON around it make a reply of 4194263, 41
// short of 4 MiB. Real time also counts the waiting, which CPU time would miss.
BENCHMARK(BM_PipeExchange)->Arg(64)->Arg(64 << 10)->Arg((4 << 20) - 64)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
