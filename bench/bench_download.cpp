// Streams a large file from a loopback server through the model downloader and reports the
// rate and the peak memory, next to curl fetching the same file. Not a Google Benchmark
// program: one long transfer says more than repetitions of short ones.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <utility>

#include <boost/asio.hpp>

#include "online/model_downloader.h"
#include "platform/clock.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr std::int64_t kBytes = 2LL << 30;

// Answers every connection with kBytes of a repeated 1 MiB pattern.
void Serve(tcp::acceptor& acceptor) {
  const std::string chunk(1 << 20, 'k');
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) return;
    asio::streambuf request;
    asio::read_until(socket, request, "\r\n\r\n", ec);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBytes) + "\r\nConnection: close\r\n\r\n";
    asio::write(socket, asio::buffer(head), ec);
    for (std::int64_t sent = 0; sent < kBytes && !ec; sent += chunk.size()) asio::write(socket, asio::buffer(chunk), ec);
  }
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  using namespace kavro;
  const std::string home = std::filesystem::temp_directory_path() / "kavro-bench-download";
  std::filesystem::remove_all(home);
  setenv("KAVRO_HOME", home.c_str(), 1);
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::thread server([&] { Serve(acceptor); });
  const std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/file";

  const long rssBefore = PeakRssKb();
  TModelVariant item = RecommendedVariant();
  item.Url = url;
  item.SizeBytes = kBytes;
  TModelDownloader downloader{[] { return TOnlineSettings{}; }};
  const auto start = std::chrono::steady_clock::now();
  downloader.Start(item, "", false);
  while (downloader.Busy()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const TDownloadProgress last = downloader.Snapshot();
  std::printf("downloader: %s, %.2f GiB in %.2f s = %.0f MiB/s, peak RSS %ld KiB -> %ld KiB\n",
              last.Stage == dsDone ? "done" : "FAILED", kBytes / 1073741824.0, seconds, kBytes / 1048576.0 / seconds,
              rssBefore, PeakRssKb());
  std::filesystem::remove_all(home);

  const std::string command = "curl -s -o " + home + "-curl.bin " + url;
  const auto curlStart = std::chrono::steady_clock::now();
  const int rc = std::system(command.c_str());
  const double curlSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - curlStart).count();
  std::printf("curl: rc %d, %.2f s = %.0f MiB/s; downloader time / curl time = %.2f\n", rc, curlSeconds,
              kBytes / 1048576.0 / curlSeconds, seconds / curlSeconds);
  std::filesystem::remove(home + "-curl.bin");
  // the server thread stays blocked in accept; end without unwinding it
  std::fflush(stdout);
  std::_Exit(last.Stage == dsDone ? 0 : 1);
}
