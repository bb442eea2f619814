// Sealing and opening 1400-byte datagrams through SealPacket/OpenPacket against a bare OpenSSL EVP AES-256-GCM
// loop on the same buffers; prints the throughput ratio and the heap allocations per packet of our path.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "engine/crypto/crypto_primitives.h"
#include "engine/crypto/packet_header.h"
#include "engine/crypto/packet_sealing.h"

namespace {

// One counter for two sources: OpenSSL's hooks below and the replaced operator new near the end of
// the file. Relaxed order is enough because only the total is read, and no other data is published
// through it. Releases are not counted.
std::atomic<uint64_t> g_allocations{0};

// The two trailing parameters are the source file and line that OpenSSL passes; they are unused
// but belong to the signature CRYPTO_set_mem_functions expects. It calls std::malloc and not
// operator new, so an OpenSSL allocation is counted once, not twice.
void* CountingMalloc(size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
// Counts as one allocation even when the block grows in place.
void* CountingRealloc(void* p, size_t n, const char*, int) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void CountingFree(void* p, const char*, int) { std::free(p); }

constexpr size_t kPlaintextSize = 1400;

// Input common to all the benchmarks, filled from simple formulas so that every run works on the
// same bytes. Values wrap at 256: plaintext[37] is 37 * 7 = 259, stored as 3.
struct Buffers {
  uint8_t key[32];
  std::vector<uint8_t> plaintext = std::vector<uint8_t>(kPlaintextSize);
  qm::NodeAddress source, destination;
  Buffers() {
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i * 11 + 3);
    for (size_t i = 0; i < plaintext.size(); ++i) plaintext[i] = static_cast<uint8_t>(i * 7);
    // The addresses differ in their last byte only, so source and destination are distinct in the
    // header.
    std::memcpy(source.bytes, "\x01\x02\x03\x04\x05", 5);
    std::memcpy(destination.bytes, "\x01\x02\x03\x04\x06", 5);
  }
};

// Built on the first call and only read afterwards. Callers fetch it before their timed loop, so
// filling the buffers never enters a measurement.
Buffers& Shared() {
  static Buffers b;
  return b;
}

// The key object is prepared once outside the loop, which leaves the per-packet cost as the thing
// measured. The counter is raised before each call, so the first packet carries 1 and a number
// repeats within a run only after 32 bits wrap.
void BM_SealPacket(benchmark::State& state) {
  Buffers& b = Shared();
  qm::AesGcmKey key(b.key);
  // Sized for the whole packet up front: header, 1400 bytes of ciphertext, tag. The loop then does
  // not begin with the vector growing.
  std::vector<uint8_t> out(qm::kPacketHeaderSize + kPlaintextSize + qm::kGcmTagSize);
  uint32_t counter = 0;
  for (auto _ : state) {
    bool ok = qm::SealPacket(out, qm::PacketType::Data, 1, b.source, b.destination, ++counter, key,
                             b.plaintext.data(), kPlaintextSize);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
  // Only plaintext bytes count as processed, not the header or tag; the other benchmarks do the
  // same, so their throughput figures can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlaintextSize);
}

// The same work with nothing around it: one context keyed once, nonce and header set per packet.
void BM_BareEvpSeal(benchmark::State& state) {
  Buffers& b = Shared();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Cipher and key are given here without a nonce. The init call in the loop passes null for both,
  // which keeps the expanded key and loads just the new nonce; passing the key again would add key
  // setup to every packet.
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, b.key, nullptr);
  std::vector<uint8_t> out(qm::kPacketHeaderSize + kPlaintextSize + qm::kGcmTagSize);
  uint32_t counter = 0;
  for (auto _ : state) {
    ++counter;
    qm::WritePacketHeader(out.data(), qm::PacketType::Data, 1, b.source, b.destination, counter,
                          kPlaintextSize + qm::kGcmTagSize, qm::kPacketFlagSealed);
    uint8_t nonce[12] = {};
    // The counter fills bytes 4 to 7 in the machine's byte order; bytes 0 to 3 and 8 to 11 stay
    // zero.
    std::memcpy(nonce + 4, &counter, 4);
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    // A null output pointer feeds the header in as additional authenticated data: the tag covers
    // it, but it stays readable. GCM needs this before the first plaintext byte.
    EVP_EncryptUpdate(ctx, nullptr, &n, out.data(), qm::kPacketHeaderSize);
    EVP_EncryptUpdate(ctx, out.data() + qm::kPacketHeaderSize, &n, b.plaintext.data(), kPlaintextSize);
    // GCM is a stream mode, so Final adds no ciphertext; it completes the tag, which can be
    // fetched only after this call. n still holds 1400 from the update when the address is worked
    // out.
    EVP_EncryptFinal_ex(ctx, out.data() + qm::kPacketHeaderSize + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + qm::kPacketHeaderSize + kPlaintextSize);
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlaintextSize);
}

// Makes the packet that the opening benchmarks decrypt over and over. Its counter, 42, is repeated
// in the bare loops when they build their nonce; change one and the tag check there fails. A
// failed seal aborts, since nothing could be measured without the packet.
std::vector<uint8_t> SealedSample(const Buffers& b) {
  std::vector<uint8_t> sealed;
  if (!qm::SealPacket(sealed, qm::PacketType::Data, 1, b.source, b.destination, 42, b.key, b.plaintext.data(),
                      kPlaintextSize)) {
    std::abort();
  }
  return sealed;
}

// Opens one packet repeatedly. Parsing happens once before the loop, so what is timed is
// OpenPacket alone, matching the bare loop, which parses nothing either. sealed lives as long as
// parsed, so it does not matter whether parsed copies the bytes or points into them.
void BM_OpenPacket(benchmark::State& state) {
  Buffers& b = Shared();
  qm::AesGcmKey key(b.key);
  std::vector<uint8_t> sealed = SealedSample(b);
  qm::ParsedPacket parsed;
  if (!qm::ParsePacket(sealed.data(), sealed.size(), parsed)) std::abort();
  std::vector<uint8_t> plain(kPlaintextSize);
  for (auto _ : state) {
    bool ok = qm::OpenPacket(key, parsed, plain);
    if (!ok) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlaintextSize);
}

// The counterpart of BM_OpenPacket: key and nonce are prepared once, and each iteration loads the
// nonce, feeds the header, decrypts and checks the tag.
void BM_BareEvpOpen(benchmark::State& state) {
  Buffers& b = Shared();
  std::vector<uint8_t> sealed = SealedSample(b);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, b.key, nullptr);
  std::vector<uint8_t> plain(kPlaintextSize);
  uint8_t nonce[12];
  // Must be the counter SealedSample used.
  qm::MakeCounterNonce(42, nonce);
  for (auto _ : state) {
    int n = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &n, sealed.data(), qm::kPacketHeaderSize);
    EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data() + qm::kPacketHeaderSize, kPlaintextSize);
    // The expected tag has to be in the context before Final, which compares it with the computed
    // one.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + qm::kPacketHeaderSize + kPlaintextSize);
    // Returns 1 only when the tag matches. The plaintext has already been written to plain by
    // then, so this result alone tells whether it is authentic.
    if (EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlaintextSize);
}

// For reference: the one-call form that sets up the key for every packet.
void BM_SealPacketStatelessKey(benchmark::State& state) {
  Buffers& b = Shared();
  // Starts empty, so the first packet of a run also pays for growing it.
  std::vector<uint8_t> out;
  uint32_t counter = 0;
  for (auto _ : state) {
    bool ok = qm::SealPacket(out, qm::PacketType::Data, 1, b.source, b.destination, ++counter, b.key,
                             b.plaintext.data(), kPlaintextSize);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlaintextSize);
}

// Our path and the bare loop in alternating batches inside one benchmark, so both see the same machine load; the
// ratio counter is the bare loop's time over ours (our throughput relative to the bare loop's).
template <class Ours, class Bare>
void Interleaved(benchmark::State& state, Ours& ours, Bare& bare) {
  using Clock = std::chrono::steady_clock;
  // Packets per clock reading: 64 packets are 89,600 plaintext bytes, enough work to make the two
  // clock calls a small share of the time.
  constexpr int kBatch = 64;
  double oursNs = 0, bareNs = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int pass = 0; pass < 2; ++pass) {
      // Picks the path for this pass. With oursFirst true, pass 0 runs ours and pass 1 the bare
      // loop; with it false the order is reversed. Flipping it after each iteration shares any
      // advantage of going first or second between the two.
      bool runOurs = (pass == 0) == oursFirst;
      auto t0 = Clock::now();
      for (int i = 0; i < kBatch; ++i) {
        if (runOurs) {
          ours();
        } else {
          bare();
        }
      }
      double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      (runOurs ? oursNs : bareNs) += ns;
    }
    oursFirst = !oursFirst;
  }
  // Packets per path, not in total: each iteration sends one batch of 64 through ours and one
  // through the bare loop.
  const double packets = static_cast<double>(state.iterations()) * kBatch;
  state.counters["ours_ns"] = oursNs / packets;
  state.counters["bare_ns"] = bareNs / packets;
  // With 600 ns for the bare loop and 500 ns for ours this gives 1.2, so above 1 ours is faster.
  // It is 0 when no time was recorded for ours.
  state.counters["ratio"] = oursNs > 0 ? bareNs / oursNs : 0;
  // Doubled because both paths' packets fall inside the benchmark's own timing.
  state.SetBytesProcessed(static_cast<int64_t>(2 * packets * kPlaintextSize));
}

// The loop body of BM_SealPacket as a callable for Interleaved, with its state kept between calls.
// Members are initialised in the order they are declared, so b has to stay above key, which reads
// b.key.
struct OursSeal {
  Buffers& b = Shared();
  qm::AesGcmKey key{b.key};
  std::vector<uint8_t> out = std::vector<uint8_t>(qm::kPacketHeaderSize + kPlaintextSize + qm::kGcmTagSize);
  uint32_t counter = 0;
  void operator()() {
    bool ok = qm::SealPacket(out, qm::PacketType::Data, 1, b.source, b.destination, ++counter, key,
                             b.plaintext.data(), kPlaintextSize);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(out.data());
  }
};

// The loop body of BM_BareEvpSeal as a callable. It owns ctx and frees it in the destructor, so it
// is handed to Interleaved by reference; a copy would free the same context a second time.
struct BareSeal {
  Buffers& b = Shared();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> out = std::vector<uint8_t>(qm::kPacketHeaderSize + kPlaintextSize + qm::kGcmTagSize);
  uint32_t counter = 0;
  BareSeal() { EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, b.key, nullptr); }
  ~BareSeal() { EVP_CIPHER_CTX_free(ctx); }
  void operator()() {
    // Raised before the header and the nonce are written, so both carry the same number.
    ++counter;
    qm::WritePacketHeader(out.data(), qm::PacketType::Data, 1, b.source, b.destination, counter,
                          kPlaintextSize + qm::kGcmTagSize, qm::kPacketFlagSealed);
    uint8_t nonce[12] = {};
    std::memcpy(nonce + 4, &counter, 4);
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_EncryptUpdate(ctx, nullptr, &n, out.data(), qm::kPacketHeaderSize);
    EVP_EncryptUpdate(ctx, out.data() + qm::kPacketHeaderSize, &n, b.plaintext.data(), kPlaintextSize);
    EVP_EncryptFinal_ex(ctx, out.data() + qm::kPacketHeaderSize + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + qm::kPacketHeaderSize + kPlaintextSize);
    benchmark::DoNotOptimize(out.data());
  }
};

// Opens one prepared packet again and again. sealed is declared before parsed and so outlives it.
// With no benchmark state at hand to report an error to, a failed open aborts the program.
struct OursOpen {
  Buffers& b = Shared();
  qm::AesGcmKey key{b.key};
  std::vector<uint8_t> sealed = SealedSample(b);
  std::vector<uint8_t> plain = std::vector<uint8_t>(kPlaintextSize);
  qm::ParsedPacket parsed;
  OursOpen() {
    if (!qm::ParsePacket(sealed.data(), sealed.size(), parsed)) std::abort();
  }
  void operator()() {
    if (!qm::OpenPacket(key, parsed, plain)) std::abort();
    benchmark::DoNotOptimize(plain.data());
  }
};

// Bare counterpart of OursOpen on an identically sealed packet. The constructor sets the key and
// computes the nonce once, so a call does per-packet work only. It owns ctx, so it must not be
// copied either.
struct BareOpen {
  Buffers& b = Shared();
  std::vector<uint8_t> sealed = SealedSample(b);
  std::vector<uint8_t> plain = std::vector<uint8_t>(kPlaintextSize);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t nonce[12];
  BareOpen() {
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, b.key, nullptr);
    qm::MakeCounterNonce(42, nonce);
  }
  ~BareOpen() { EVP_CIPHER_CTX_free(ctx); }
  void operator()() {
    int n = 0;
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &n, sealed.data(), qm::kPacketHeaderSize);
    EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data() + qm::kPacketHeaderSize, kPlaintextSize);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + qm::kPacketHeaderSize + kPlaintextSize);
    if (EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) != 1) std::abort();
    benchmark::DoNotOptimize(plain.data());
  }
};

// Both callables are built before the timed loop starts, which keeps key setup and buffer
// allocation out of the ratio.
void BM_SealRatio(benchmark::State& state) {
  OursSeal ours;
  BareSeal bare;
  Interleaved(state, ours, bare);
}

void BM_OpenRatio(benchmark::State& state) {
  OursOpen ours;
  BareOpen bare;
  Interleaved(state, ours, bare);
}

// Absolute figures of each path alone, then the interleaved comparisons (medians of several repetitions).
BENCHMARK(BM_SealPacket);
BENCHMARK(BM_BareEvpSeal);
BENCHMARK(BM_OpenPacket);
BENCHMARK(BM_BareEvpOpen);
BENCHMARK(BM_SealPacketStatelessKey);
// Seven repetitions, of which only the aggregates are reported; RatioReporter picks the median
// among them, so one disturbed repetition hardly moves the result.
BENCHMARK(BM_SealRatio)->Repetitions(7)->ReportAggregatesOnly(true);
BENCHMARK(BM_OpenRatio)->Repetitions(7)->ReportAggregatesOnly(true);

// Keeps each benchmark's time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Ratio by benchmark function name, filled during the run and read by main afterwards.
  std::map<std::string, double> ratio;
  // Called by the library with each group of results. It picks out the ratio counter where there
  // is one, skips failed runs, and hands everything on so that the usual table is still printed.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With repetitions the median stands for the benchmark; a single run stands for itself.
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Iteration || median) {
        auto found = run.counters.find("ratio");
        // function_name leaves out suffixes such as the repetition count, so main can look up
        // plain "BM_SealRatio". A later result of the same name replaces an earlier one.
        if (found != run.counters.end()) ratio[run.run_name.function_name] = found->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

// Heap allocations (OpenSSL's and the program's) per packet on the prepared-key path, after warm-up.
double AllocationsPerPacket() {
  Buffers& b = Shared();
  qm::AesGcmKey key(b.key);
  std::vector<uint8_t> sealed(qm::kPacketHeaderSize + kPlaintextSize + qm::kGcmTagSize);
  std::vector<uint8_t> plain(kPlaintextSize);
  qm::ParsedPacket parsed;
  constexpr int kPackets = 1000;
  uint64_t before = 0;
  for (int i = 0; i <= kPackets; ++i) {
    // Packet 0 is the warm-up: its first-use allocations happen before the counter is read. The
    // loop therefore handles 1001 packets and counts 1000.
    if (i == 1) before = g_allocations.load();
    if (!qm::SealPacket(sealed, qm::PacketType::Data, 1, b.source, b.destination, static_cast<uint32_t>(i), key,
                        b.plaintext.data(), kPlaintextSize) ||
        !qm::ParsePacket(sealed.data(), sealed.size(), parsed) || !qm::OpenPacket(key, parsed, plain)) {
      std::abort();
    }
  }
  // Three allocations over the 1000 packets would give 0.003. Sealing, parsing and opening are all
  // included.
  return static_cast<double>(g_allocations.load() - before) / kPackets;
}

}  // namespace

// Replaces the global operator new for the whole program, so it has to stand outside the
// namespace. The default array form calls it too and is counted with it. A size of 0 is raised to
// 1 because malloc(0) may return null, which would be taken here for lack of memory.
void* operator new(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// The replaced operator new allocates with malloc, so free is the matching release (GCC cannot see that).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may choose the sized form, so it is replaced as well and releases the same way.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, so every one of its allocations is counted.
  CRYPTO_set_mem_functions(CountingMalloc, CountingRealloc, CountingFree);
  // Takes the library's own flags out of argv; whatever remains is unknown and ends the program
  // with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Gives -1 when a benchmark left no ratio, for instance because a filter excluded it or it
  // failed.
  auto ratio = [&](const char* name) {
    auto found = reporter.ratio.find(name);
    return found == reporter.ratio.end() ? -1.0 : found->second;
  };
  std::printf("seal ratio (SealPacket / bare EVP, throughput): %.3f\n", ratio("BM_SealRatio"));
  std::printf("open ratio (OpenPacket / bare EVP, throughput): %.3f\n", ratio("BM_OpenRatio"));
  // Measured after the benchmarks have finished, so none of their allocations fall into the
  // counted span.
  std::printf("heap allocations per sealed+opened packet: %.3f\n", AllocationsPerPacket());
  return 0;
}
