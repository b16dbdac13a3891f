// Stand-in for the local inference server: takes its command line, "loads" (prints device
// lines, waits), then listens on 127.0.0.1 and answers POST /generate with real speech
// from espeak-ng. Accepting a connection is the sign of readiness; there is no health route.
//
// Fault switches (environment):
//   S2_STANDIN_LOAD_MS=n        wait n ms before listening
//   S2_STANDIN_EXIT_CODE=n      exit with code n while loading
//   S2_STANDIN_SIGNAL=n         die of signal n while loading
//   S2_STANDIN_EXIT_WHILE=path  exit with code 3 while loading as long as that file exists
//   S2_STANDIN_DIE_AFTER=n      exit after sending n answers
//   S2_STANDIN_PORT_3030=1      listen on 3030 whatever --port says (another number: that port)
//   S2_STANDIN_FAIL_500=text    answer 500 with that text
//   S2_STANDIN_NOT_WAV=1        answer 200 with a JSON body
//   S2_STANDIN_SLOW_MS=n        take n ms more for every answer
//   S2_STANDIN_RTF=x            take x times as long as the speech it returns (1.0: real time),
//                               as a model on a CPU or a small GPU would
//   S2_STANDIN_RATE=44100       answer at 44,100 Hz instead of espeak's 22,050 Hz
//   S2_STANDIN_RECORD=dir       write every part of the last form to dir/<i>-<name>.head|.data
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "audio/wav.h"
#include "engine/espeak_voice.h"
#include "types/text.h"

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::mutex gSynthLock;  // one synthesis at a time, like the real server
// Shared by the connection threads, so the count runs over all connections. It moves only while
// S2_STANDIN_DIE_AFTER is above 0.
std::atomic<int> gAnswers{0};

// Unset and empty both give the fallback, but text that is no number gives 0, as strtol does.
long EnvNumber(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::string EnvText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Head keeps the raw header lines of a form part. Name is cut out of them and stays empty when
// they carry none.
struct TPart {
  std::string Head;
  std::string Name;
  std::string Data;
};

// Walks from delimiter to delimiter. At the first piece that is not complete it stops and returns
// the parts found so far, so a broken form shows up as missing parts and not as an error.
std::vector<TPart> ParseMultipart(const std::string& contentType, const std::string& body) {
  std::vector<TPart> parts;
  const auto at = contentType.find("boundary=");
  if (at == std::string::npos) return parts;
  std::string boundary = contentType.substr(at + 9);
  if (const auto semi = boundary.find(';'); semi != std::string::npos) boundary.resize(semi);
  // The boundary may come in quotes, which are not part of the delimiter in the body.
  if (boundary.size() > 1 && boundary.front() == '"') boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after a delimiter mark the end of the form.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    const std::size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    // The CRLF before a delimiter belongs to the delimiter and not to the data, so binary data
    // keeps its own line ends. The search starts right after the head, which lets an empty part
    // match with length 0.
    const std::size_t next = body.find("\r\n" + delimiter, headEnd + 4);
    if (next == std::string::npos) break;
    TPart part{body.substr(pos, headEnd - pos), "", body.substr(headEnd + 4, next - headEnd - 4)};
    if (const auto n = part.Head.find("name=\""); n != std::string::npos)
      part.Name = part.Head.substr(n + 6, part.Head.find('"', n + 6) - n - 6);
    parts.push_back(std::move(part));
    // Steps over the CRLF and lands on the delimiter itself, where the top of the loop expects to
    // be.
    pos = next + 2;
  }
  return parts;
}

// Empties the folder first, so parts of an earlier, longer form can't mix with this one. Answer
// calls it while holding gSynthLock, so two requests never write here at once.
void Record(const std::vector<TPart>& parts) {
  const std::string dir = EnvText("S2_STANDIN_RECORD");
  if (dir.empty()) return;
  std::filesystem::create_directories(dir);
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string base = dir + "/" + std::to_string(i) + "-" + parts[i].Name;
    std::ofstream(base + ".head", std::ios::binary) << parts[i].Head;
    std::ofstream(base + ".data", std::ios::binary) << parts[i].Data;
  }
}

// The speech as WAV, with its length in `durationMs`.
kavro::TBytes Speak(const std::string& text, int& durationMs) {
  kavro::TPcmBuffer pcm = kavro::EspeakSpeak(text, "auto", kavro::tgAuto);
  durationMs = pcm.DurationMs();
  // Doubles the rate by putting the mean between neighbours and repeating the last sample: 0, 0.4
  // becomes 0, 0.2, 0.4, 0.4. Samples and rate double together, so the duration taken above still
  // holds. Speech at another rate passes unchanged.
  if (EnvNumber("S2_STANDIN_RATE", 0) == 44100 && pcm.SampleRate == 22050) {
    std::vector<float> doubled;
    for (std::size_t i = 0; i < pcm.Data.size(); ++i) {
      doubled.push_back(pcm.Data[i]);
      doubled.push_back(i + 1 < pcm.Data.size() ? (pcm.Data[i] + pcm.Data[i + 1]) / 2 : pcm.Data[i]);
    }
    pcm.Data = std::move(doubled);
    pcm.SampleRate = 44100;
  }
  return kavro::PcmToWav(pcm);
}

http::response<http::string_body> Answer(const http::request<http::string_body>& req) {
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(req.keep_alive());
  // prepare_payload derives the content length from the body, so it has to come after the body is
  // set.
  const auto reply = [&](http::status status, const std::string& type, std::string body) {
    res.result(status);
    res.set(http::field::content_type, type);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
  };
  if (req.method() != http::verb::post || req.target() != "/generate")
    return reply(http::status::not_found, "text/plain", "not found");
  // A second request is turned away with 503 at once instead of waiting. The lock is held until
  // the function returns, so the delays below count as busy time.
  std::unique_lock busy(gSynthLock, std::try_to_lock);
  if (!busy.owns_lock()) return reply(http::status::service_unavailable, "text/plain", "busy: one synthesis at a time");

  const auto parts = ParseMultipart(std::string(req[http::field::content_type]), req.body());
  Record(parts);
  // Comes before the fault switches, so the 500 and the JSON answer are slowed too; 404 and 503
  // are not.
  if (const long slow = EnvNumber("S2_STANDIN_SLOW_MS", 0); slow > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(slow));
  if (const std::string fail = EnvText("S2_STANDIN_FAIL_500"); !fail.empty())
    return reply(http::status::internal_server_error, "text/plain", fail);
  if (EnvNumber("S2_STANDIN_NOT_WAV", 0) == 1)
    return reply(http::status::ok, "application/json", R"({"error":"model exploded","code":42})");
  std::string text;
  // If several parts are named "text", the last one wins.
  for (const auto& p : parts)
    if (p.Name == "text") text = p.Data;
  if (text.empty()) return reply(http::status::bad_request, "text/plain", "missing text");
  // Taken before the synthesis, so the time spent there counts towards the S2_STANDIN_RTF target.
  const auto started = std::chrono::steady_clock::now();
  int durationMs = 0;
  const kavro::TBytes wav = Speak(text, durationMs);
  // With a factor of 1.5, speech of 2000 ms is answered 3000 ms after the start. If the synthesis
  // alone took longer, there is no further wait.
  if (const char* rtf = std::getenv("S2_STANDIN_RTF"); rtf && *rtf)
    std::this_thread::sleep_until(started + std::chrono::milliseconds(static_cast<long>(std::strtod(rtf, nullptr) * durationMs)));
  std::cout << "s2-standin: spoke " << text.size() << " bytes of text" << std::endl;  // one line per synthesis
  return reply(http::status::ok, "audio/wav", std::string(wav.begin(), wav.end()));
}

// Runs on a thread of its own, one per connection, and answers requests until the peer stops, an
// error occurs or keep-alive ends.
void Serve(tcp::socket socket) {
  beast::error_code ec;
  beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round needs a new one. The buffer outlives the
    // rounds because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    // Beast's default limit for a request body is 1 MB, too little for forms with larger audio
    // parts.
    parser.body_limit(64u * 1024 * 1024);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    auto res = Answer(parser.get());
    http::write(socket, res, ec);
    // Counted after the write, so the last answer has been handed to the socket before the process
    // ends. Only status 200 counts, which includes the JSON body of S2_STANDIN_NOT_WAV.
    if (res.result() == http::status::ok) {
      const long dieAfter = EnvNumber("S2_STANDIN_DIE_AFTER", 0);
      if (dieAfter > 0 && ++gAnswers >= dieAfter) {
        std::cerr << "s2-standin: dying after " << dieAfter << " answer(s)" << std::endl;
        // Ends the whole process from this thread at once, without destructors and without waiting
        // for other connections.
        std::_Exit(3);
      }
    }
    if (ec || !res.keep_alive()) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string model;
  int port = 3030;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--model" && i + 1 < argc) model = argv[++i];
    else if ((arg == "--port" || arg == "-P") && i + 1 < argc) port = std::atoi(argv[++i]);
  }
  std::cout << "s2-standin: model " << model << std::endl;
  std::cout << "ggml_cuda_init: found 1 CUDA devices:\n"
               "  Device 0: Standin RTX 4060, compute capability 8.9, VMM: yes\n"
               "ggml_vulkan: Found 1 Vulkan devices:\n"
               "ggml_vulkan: 0 = Standin Vulkan GPU (standin driver) | uma: 0 | fp16: 1 | warp size: 32"
            << std::endl;
  if (model.empty() || !std::filesystem::exists(model)) {
    std::cerr << "error: cannot open model file '" << model << "'" << std::endl;
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(EnvNumber("S2_STANDIN_LOAD_MS", 0)));
  if (const long code = EnvNumber("S2_STANDIN_EXIT_CODE", -1); code >= 0) {
    std::cerr << "s2-standin: exiting with code " << code << " while loading" << std::endl;
    return static_cast<int>(code);
  }
  if (const std::string path = EnvText("S2_STANDIN_EXIT_WHILE"); !path.empty() && std::filesystem::exists(path)) {
    std::cerr << "s2-standin: exiting with code 3 while loading: " << path << " exists" << std::endl;
    return 3;
  }
  if (const long sig = EnvNumber("S2_STANDIN_SIGNAL", 0); sig > 0) {
    std::signal(static_cast<int>(sig), SIG_DFL);
    std::raise(static_cast<int>(sig));
  }
  try {
    kavro::EspeakSpeak(" ", "en", kavro::tgAuto);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << std::endl;
    return 1;
  }
  if (const long fixed = EnvNumber("S2_STANDIN_PORT_3030", 0); fixed > 0) port = fixed == 1 ? 3030 : static_cast<int>(fixed);

  boost::asio::io_context io;
  beast::error_code ec;
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(boost::asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "error: cannot listen on 127.0.0.1:" << port << ": " << ec.message() << std::endl;
    return 1;
  }
  std::cout << "s2-standin: listening on 127.0.0.1:" << port << std::endl;
  for (;;) {
    tcp::socket socket(io);
    acceptor.accept(socket, ec);
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    std::thread(Serve, std::move(socket)).detach();
  }
}
