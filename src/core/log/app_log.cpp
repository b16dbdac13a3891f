/*
 * Keeps recent log entries and request records in two bounded queues behind one mutex and offers
 * each new one to an optional hook. Emit and Request take the same path: escape the text, lock,
 * append, then either queue the hook call on the dispatcher under the lock or unlock and call the
 * hook directly. Snapshots and hooks therefore see the same escaped text. A newly set hook gets no
 * earlier items; those are read through the snapshots.
 */
#include "log/app_log.h"

#include <fmt/format.h>

namespace kavro {
namespace {

struct TLogState {
  std::mutex Lock;  // guards every member below
  std::deque<TLogEntry> Entries;
  std::deque<TRequestLog> Requests;
  TAppLog::TEntryHook OnEntry;
  TAppLog::TRequestHook OnRequest;
  TAppLog::TDispatcher Dispatcher;
};

// Built on first use, so code that logs during static initialisation finds it ready.
TLogState& State() {
  static TLogState state;
  return state;
}

template <typename T>
void AppendBounded(std::deque<T>& list, T item) {
  // The caller holds Lock. Item 2001 goes in first, then the oldest one is dropped.
  list.push_back(std::move(item));
  while (list.size() > TAppLog::kCapacity) list.pop_front();
}

}  // namespace

namespace {

// The code point of a character that changes how a line reads without being seen: the C1
// controls (U+0085 among them), the line and paragraph separators and the bidirectional
// embeddings, overrides and isolates; 0 for any other character at `at`.
char32_t HiddenMarkAt(std::string_view text, std::size_t at) {
  // Reads past the end give 0, which fails the range tests below, so a cut-off sequence is no
  // mark.
  const auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
  if (byte(0) == 0xC2 && byte(1) >= 0x80 && byte(1) <= 0x9F) return byte(1);
  if (byte(0) != 0xE2) return 0;
  // The lead byte E2 stands for 0x2000 and each later byte adds six bits: E2 80 AE gives 0x2000 |
  // 0 | 0x2E = U+202E.
  const char32_t point = 0x2000 | ((byte(1) & 0x3Fu) << 6) | (byte(2) & 0x3Fu);
  const bool marks = (byte(1) == 0x80 && byte(2) >= 0xA8 && byte(2) <= 0xAE) ||  // U+2028-U+202E
                     (byte(1) == 0x81 && byte(2) >= 0xA6 && byte(2) <= 0xA9);    // U+2066-U+2069
  return marks ? point : 0;
}

}  // namespace

std::string EscapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (const char32_t mark = byte >= 0xC2 ? HiddenMarkAt(text, i) : 0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(mark));
      // The loop's own ++i passes the lead byte; this skips the one or two bytes after it.
      i += mark < 0x100 ? 1 : 2;
    } else if (byte >= 0x20 && byte != 0x7F) {
      // Other bytes from 0x80 up pass unchanged, which keeps ordinary UTF-8 text intact.
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

std::string LogLevelName(TLogLevel level) {
  switch (level) {
    case llDebug: return "DEBUG";
    case llWarn: return "WARN";
    case llError: return "ERROR";
    default: return "INFO";
  }
}

std::string TLogEntry::Format() const {
  return fmt::format("{} [{}] {}: {}", FormatTimeOfDay(Time), LogLevelName(Level), Source, Text);
}

std::string TLogEntry::ForJournal() const {
  // Indexed by the enum's value, so a new or moved level needs the same change here.
  static const char* const kPrefix[] = {"<7>", "<6>", "<4>", "<3>"};  // by TLogLevel
  return kPrefix[Level] + Format();
}

void TAppLog::Emit(TLogLevel level, const std::string& source, const std::string& text) {
  // One call, one line: nothing a client sent can start a line of its own or steer a terminal.
  TLogEntry entry{NowLocal(), level, EscapeControls(source), EscapeControls(text)};
  auto& s = State();
  std::unique_lock lock(s.Lock);
  AppendBounded(s.Entries, entry);
  if (!s.OnEntry) return;
  // The call owns copies of the hook and the entry, so it stays valid if the hook is replaced or
  // the entry is dropped from the queue.
  auto call = [hook = s.OnEntry, entry = std::move(entry)] { hook(entry); };
  if (s.Dispatcher) {
    // Enqueued under the lock so handlers see the entries in the order they were stored.
    s.Dispatcher(std::move(call));
    return;
  }
  // Lock is not recursive: a hook that takes a snapshot while it is held would deadlock.
  lock.unlock();
  call();
}

void TAppLog::Request(const TRequestLog& given) {
  // Unlike Emit, this keeps the caller's Time.
  TRequestLog record = given;
  for (std::string* field : {&record.Peer, &record.Route, &record.Language, &record.Voice, &record.Note})
    *field = EscapeControls(*field);
  auto& s = State();
  std::unique_lock lock(s.Lock);
  AppendBounded(s.Requests, record);
  if (!s.OnRequest) return;
  auto call = [hook = s.OnRequest, record] { hook(record); };
  if (s.Dispatcher) {
    s.Dispatcher(std::move(call));
    return;
  }
  lock.unlock();
  call();
}

std::vector<TLogEntry> TAppLog::Snapshot() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  return {s.Entries.begin(), s.Entries.end()};
}

std::vector<TRequestLog> TAppLog::RequestSnapshot() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  return {s.Requests.begin(), s.Requests.end()};
}

// Hooks and dispatcher stay set, and calls already queued still deliver their copies.
void TAppLog::Clear() {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  s.Entries.clear();
  s.Requests.clear();
}

void TAppLog::SetOnEntry(TEntryHook hook) {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  s.OnEntry = std::move(hook);
}

void TAppLog::SetOnRequest(TRequestHook hook) {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  s.OnRequest = std::move(hook);
}

void TAppLog::SetDispatcher(TDispatcher dispatcher) {
  auto& s = State();
  std::lock_guard lock(s.Lock);
  s.Dispatcher = std::move(dispatcher);
}

void TAppLog::Post(std::function<void()> call) {
  // Copied out so that the call runs without the lock and may itself log.
  TDispatcher dispatcher;
  {
    auto& s = State();
    std::lock_guard lock(s.Lock);
    dispatcher = s.Dispatcher;
  }
  if (dispatcher)
    dispatcher(std::move(call));
  else
    call();
}

}  // namespace kavro
