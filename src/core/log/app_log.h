#pragma once
// The process-wide in-memory log: levelled lines with a source tag, and HTTP request
// records. Nothing here touches a file or the console.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "platform/clock.h"

namespace kavro {

enum TLogLevel : std::uint8_t { llDebug, llInfo, llWarn, llError };
// The text with every control character written out ("\n", "\x1b", "\u2028", "\u202e"): one line
// that reads as it is, safe on a terminal.
std::string EscapeControls(std::string_view text);
std::string LogLevelName(TLogLevel level);

struct TLogEntry {
  TDateTime Time = 0;
  TLogLevel Level = llInfo;
  std::string Source;
  std::string Text;

  // "hh:nn:ss.zzz [LEVEL] source: text"
  std::string Format() const;
  // The same after the journal's syslog level prefix, "<3>" for an error to "<7>" for debug.
  std::string ForJournal() const;
};

struct TRequestLog {
  TDateTime Time = 0;
  std::string Peer;
  std::string Route;
  std::string Language;
  std::string Voice;
  float Speed = 1.0f;
  int Status = 0;
  int ElapsedMs = 0;
  int AudioMs = 0;
  bool CacheHit = false;
  std::string Note;
};

class TAppLog {
 public:
  using TEntryHook = std::function<void(const TLogEntry&)>;
  using TRequestHook = std::function<void(const TRequestLog&)>;
  // Hands a call to the UI thread. It must only enqueue the call, never run it at once.
  using TDispatcher = std::function<void(std::function<void()>)>;

  static constexpr std::size_t kCapacity = 2000;

  static void Emit(TLogLevel level, const std::string& source, const std::string& text);
  static void Info(const std::string& source, const std::string& text) { Emit(llInfo, source, text); }
  static void Warn(const std::string& source, const std::string& text) { Emit(llWarn, source, text); }
  // The formats are printf-style; a missing or mismatched argument throws fmt::format_error.
  template <typename... Args>
  static void InfoFmt(const std::string& source, std::string_view format, const Args&... args) {
    Emit(llInfo, source, fmt::sprintf(format, args...));
  }
  template <typename... Args>
  static void WarnFmt(const std::string& source, std::string_view format, const Args&... args) {
    Emit(llWarn, source, fmt::sprintf(format, args...));
  }
  template <typename... Args>
  static void ErrorFmt(const std::string& source, std::string_view format, const Args&... args) {
    Emit(llError, source, fmt::sprintf(format, args...));
  }

  static void Request(const TRequestLog& record);
  static std::vector<TLogEntry> Snapshot();
  static std::vector<TRequestLog> RequestSnapshot();
  static void Clear();

  // Set by the host: the window, or the headless server for its console echo.
  static void SetOnEntry(TEntryHook hook);
  static void SetOnRequest(TRequestHook hook);
  // Without a dispatcher, hooks run on the emitting thread after the lock is released.
  static void SetDispatcher(TDispatcher dispatcher);
  // Hands a call to the host the same way as the hooks: through the dispatcher when one is
  // set, else at once on the calling thread.
  static void Post(std::function<void()> call);
};

}  // namespace kavro
