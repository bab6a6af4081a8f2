// Check-in QR images per second (one thread), beside the bare libqrencode symbol so the
// PNG share is visible; multipart reading of an upload body beside a plain copy of it.
//   build/bench/biz/biz_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <qrencode.h>

#include <cstring>
#include <random>
#include <string>

#include "pkg/http/multipart.h"
#include "pkg/qrcode/qrcode.h"

namespace {

void GenerateStoreQR(benchmark::State& st) {
  std::string png;
  uint64_t id = 1;
  for (auto _ : st) {
    auto made = qrcode::GenerateStoreQR(id++ % 100000);
    if (!made.ok()) {
      st.SkipWithError("encode failed");
      break;
    }
    png = std::move(made).value();
    benchmark::DoNotOptimize(png);
  }
  st.SetItemsProcessed(st.iterations());
  st.counters["png_bytes"] = static_cast<double>(png.size());
}
BENCHMARK(GenerateStoreQR);

// The symbol alone, without drawing or PNG writing.
void SymbolOnly(benchmark::State& st) {
  uint64_t id = 1;
  for (auto _ : st) {
    const std::string text = "checkin:reception_center_id=" + std::to_string(id++ % 100000);
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (code == nullptr) st.SkipWithError("encode failed");
    benchmark::DoNotOptimize(code);
    QRcode_free(code);
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(SymbolOnly);

std::string UploadBody(size_t file_size) {
  std::mt19937 rng(7);
  std::string file(file_size, '\0');
  for (auto& c : file) c = static_cast<char>(rng());
  const std::string b = "------------------------d74496d66958873e";
  return "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"photo.png\"\r\n" +
         "Content-Type: image/png\r\n\r\n" + file + "\r\n--" + b +
         "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--" + b + "--\r\n";
}

void MultipartParse(benchmark::State& st) {
  const std::string body = UploadBody(static_cast<size_t>(st.range(0)));
  const std::string ct = "multipart/form-data; boundary=------------------------d74496d66958873e";
  for (auto _ : st) {
    auto form = multipart::Parse(ct, body, {});
    if (!form.ok() || form->File("file") == nullptr) st.SkipWithError("parse failed");
    benchmark::DoNotOptimize(form);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}
BENCHMARK(MultipartParse)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

// One copy of the same body: what reading would cost if it copied the file out.
void BodyCopy(benchmark::State& st) {
  const std::string body = UploadBody(static_cast<size_t>(st.range(0)));
  std::string copy(body.size(), '\0');
  for (auto _ : st) {
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::ClobberMemory();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * body.size()));
}
BENCHMARK(BodyCopy)->Arg(64 << 10)->Arg(1 << 20)->Arg(16 << 20);

}  // namespace

BENCHMARK_MAIN();
