// GET /metrics: the service's counters and gauges in the Prometheus text format.
#include "http/tts_http_server.h"
#include "metrics/prometheus_text.h"

namespace kavro {

// Builds the whole page in one pass from counters the server and its parts already keep, so a
// scrape starts no work of its own. A family has to be opened with Family before its samples;
// Single is for a metric with one value and no labels.
THttpReply TTtsHttpServer::HandleMetrics() {
  TPrometheusText out;
  out.Family("kavro_requests_total", "counter", "HTTP answers by route and status.");
  // The key pairs a route with a status code, so one route answered with 200 and with 404 gives
  // two samples in the same family.
  for (const auto& [key, count] : FRequests.Snapshot())
    out.Sample("kavro_requests_total", static_cast<double>(count),
               {{"route", key.first}, {"status", std::to_string(key.second)}});

  // Read once, so the cache hits, queue depth and placeholder flag below come from the same
  // reading; the other service figures are read one by one and may be slightly newer.
  const TServiceStats stats = FService.Stats();
  out.Single("kavro_cache_hits_total", "counter", "Speech answers served from the memory or disk cache.",
             static_cast<double>(stats.CacheHits));
  out.Single("kavro_cache_misses_total", "counter",
             "Lines that had to be synthesised, once per line however many asked.",
             static_cast<double>(FService.CacheMisses()));
  out.Single("kavro_memory_cache_hits_total", "counter", "Speech answers served from memory.",
             static_cast<double>(FService.MemoryHits()));
  out.Single("kavro_coalesced_requests_total", "counter",
             "Requests that waited for a synthesis an identical request had started.",
             static_cast<double>(FService.Coalesced()));
  out.Single("kavro_open_connections", "gauge", "Client connections open now.", FListener.OpenConnections());
  out.Single("kavro_auth_failures_total", "counter", "Requests refused for a missing or wrong API key.",
             static_cast<double>(FAuthFailures.load()));
  out.Single("kavro_queue_depth", "gauge", "Syntheses waiting for the engine.", stats.QueueDepth);

  // Indexed by the numeric value of the engine's state, so the order of these names has to follow
  // that enum.
  static const char* const kStates[] = {"missing", "loading", "ready", "failed", "unloaded"};
  const auto local = FParts.Engines.Local();
  // Without a local engine the state is 0, which reports "missing".
  const int state = local ? static_cast<int>(local->State()) : 0;
  out.Family("kavro_engine_state", "gauge", "The inference engine's state: 1 for the current one.");
  // Writes a sample for every name, not just the current one: state 2 gives ready 1 and the other
  // four 0, so a state that has been left drops to 0.
  for (int i = 0; i < static_cast<int>(std::size(kStates)); ++i)
    out.Sample("kavro_engine_state", i == state ? 1 : 0, {{"state", kStates[i]}});
  out.Single("kavro_engine_placeholder", "gauge", "1 while answers are the placeholder waveform.",
             stats.Placeholder ? 1 : 0);
  out.Single("kavro_engine_restarts_total", "counter", "Automatic restarts of the inference process.",
             local ? local->Restarts() : 0);

  const TLatencyHistogram& times = FService.SynthesisTimes();
  out.Family("kavro_synthesis_seconds", "histogram", "Time the engine took per synthesis.");
  out.Histogram("kavro_synthesis_seconds", TLatencyHistogram::Bounds(), times.Counts(), times.SumSeconds());
  // A negative result means there is no outcome to report; the family is then left out, since a 0
  // would read as a failed test.
  if (const int selfTest = FService.LastSelfTest(); selfTest >= 0) {
    out.Family("kavro_selftest_passed", "gauge", "1 when the last self-test passed, 0 when it failed.");
    out.Sample("kavro_selftest_passed", selfTest);
  }
  // The library gauges appear only on a node that uses a shared library.
  if (const TLibraryState library = FConfig.LibraryState(); library.Shared) {
    out.Single("kavro_library_connected", "gauge", "1 while the shared voice library's database answers.",
               library.Connected ? 1 : 0);
    out.Single("kavro_library_problem", "gauge",
               "1 while the database holds no library, another one, or one this node will not take by itself.",
               library.Problem.empty() ? 0 : 1);
    out.Single("kavro_library_version", "gauge", "The shared library's version this node has.",
               static_cast<double>(library.Version));
    // A negative age is no measurement, so the gauge is omitted rather than exported below zero.
    if (library.SyncAgeS >= 0)
      out.Single("kavro_library_sync_age_seconds", "gauge", "Seconds since the shared library's database last answered.",
                 library.SyncAgeS);
  }
  return MakeReply(200, "text/plain; version=0.0.4; charset=utf-8", out.Text());
}

}  // namespace kavro
